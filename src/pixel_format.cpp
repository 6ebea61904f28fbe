#include "pixel_format.h"

namespace lumograb {

namespace {

constexpr uint32_t fcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

constexpr pixel_format_info row(uint32_t fourcc, const char *name, pixel_family family,
                                uint8_t mem_planes, uint8_t planes, uint8_t h_sub, uint8_t v_sub,
                                uint8_t block_px, uint8_t block_bytes, pixel_component c0,
                                pixel_component c1, pixel_component c2, uint8_t bayer_red) {
    return pixel_format_info{fourcc, name,     family,      mem_planes,   planes,   h_sub,
                             v_sub,  block_px, block_bytes, {c0, c1, c2}, bayer_red};
}

// The rows by family: each builder fills in what its family's formats
// share, and the table below gives each format's own sample positions,
// planes and depths, which the builders put into its components.

// Two pixels in a unit of four bytes: Y0 at y and Y1 two bytes on, one U
// and one V a unit.
constexpr pixel_format_info packed422(const char (&f)[5], const char *name, uint8_t y, uint8_t u,
                                      uint8_t v) {
    return row(fcc(f), name, PIX_PACKED_422, 1, 1, 2, 1, 2, 4, {0, 2, y, 8, 0}, {0, 4, u, 8, 0},
               {0, 4, v, 8, 0}, 0);
}

constexpr pixel_format_info packed444(const char (&f)[5], const char *name, uint8_t y, uint8_t u,
                                      uint8_t v) {
    return row(fcc(f), name, PIX_PACKED_444, 1, 1, 1, 1, 1, 4, {0, 4, y, 8, 0}, {0, 4, u, 8, 0},
               {0, 4, v, 8, 0}, 0);
}

// Luma, then interleaved chroma pairs whose first byte is U (u = 0) or V.
constexpr pixel_format_info semi_planar(const char (&f)[5], const char *name, uint8_t mem,
                                        uint8_t h_sub, uint8_t v_sub, uint8_t u) {
    return row(fcc(f), name, PIX_SEMI_PLANAR, mem, 2, h_sub, v_sub, 1, 1, {0, 1, 0, 8, 0},
               {1, 2, u, 8, 0}, {1, 2, static_cast<uint8_t>(1 - u), 8, 0}, 0);
}

// Luma, then the U and V planes: U in plane u (1 or 2), V in the other.
constexpr pixel_format_info planar(const char (&f)[5], const char *name, uint8_t mem, uint8_t h_sub,
                                   uint8_t v_sub, uint8_t u) {
    return row(fcc(f), name, PIX_PLANAR, mem, 3, h_sub, v_sub, 1, 1, {0, 1, 0, 8, 0},
               {u, 1, 0, 8, 0}, {static_cast<uint8_t>(3 - u), 1, 0, 8, 0}, 0);
}

constexpr uint8_t sample_bytes(uint8_t depth) {
    return depth == 8 ? 1 : 2;
}

constexpr pixel_format_info luma(const char (&f)[5], const char *name, uint8_t depth) {
    return row(fcc(f), name, PIX_LUMA, 1, 1, 1, 1, 1, sample_bytes(depth),
               {0, sample_bytes(depth), 0, depth, 0}, {}, {}, 0);
}

// R, G and B in a little-endian 16-bit word: their depths, from the top
// down to bit 0 (the bits above red are alpha or padding).
constexpr pixel_format_info rgb16(const char (&f)[5], const char *name, uint8_t r, uint8_t g,
                                  uint8_t b) {
    return row(fcc(f), name, PIX_RGB, 1, 1, 1, 1, 1, 2, {0, 2, 0, r, static_cast<uint8_t>(g + b)},
               {0, 2, 0, g, b}, {0, 2, 0, b, 0}, 0);
}

// R, G and B a byte each, at their offsets in a pixel of `bytes` bytes.
constexpr pixel_format_info rgb(const char (&f)[5], const char *name, uint8_t bytes, uint8_t r,
                                uint8_t g, uint8_t b) {
    return row(fcc(f), name, PIX_RGB, 1, 1, 1, 1, 1, bytes, {0, bytes, r, 8, 0},
               {0, bytes, g, 8, 0}, {0, bytes, b, 8, 0}, 0);
}

constexpr pixel_format_info bayer(const char (&f)[5], const char *name, uint8_t depth,
                                  uint8_t red) {
    return row(fcc(f), name, PIX_BAYER, 1, 1, 1, 1, 1, sample_bytes(depth),
               {0, sample_bytes(depth), 0, depth, 0}, {}, {}, red);
}

// MIPI CSI-2 10-bit: four samples' top bytes, then a byte of their low bits.
constexpr pixel_format_info bayer_mipi10(const char (&f)[5], const char *name, uint8_t red) {
    return row(fcc(f), name, PIX_BAYER, 1, 1, 1, 1, 4, 5, {0, 1, 0, 10, 0}, {}, {}, red);
}

constexpr pixel_format_info compressed(const char (&f)[5], const char *name) {
    return row(fcc(f), name, PIX_COMPRESSED, 1, 1, 1, 1, 0, 0, {}, {}, {}, 0);
}

constexpr pixel_format_info TABLE[] = {
    // Y0, U, V positions in the unit (Y1 two bytes after Y0).
    packed422("YUYV", "YUYV", 0, 1, 3),
    packed422("UYVY", "UYVY", 1, 0, 2),
    packed422("YVYU", "YVYU", 0, 3, 1),
    packed422("VYUY", "VYUY", 1, 2, 0),

    // Y, U, V positions in the pixel.
    packed444("YUV4", "YUV32", 2, 1, 0),
    packed444("AYUV", "AYUV32", 1, 2, 3),
    packed444("XYUV", "XYUV32", 1, 2, 3),
    packed444("VUYA", "VUYA32", 2, 1, 0),
    packed444("VUYX", "VUYX32", 2, 1, 0),
    packed444("YUVA", "YUVA32", 0, 1, 2),
    packed444("YUVX", "YUVX32", 0, 1, 2),

    // Memory planes, subsampling, where U sits in a pair.
    semi_planar("NV12", "NV12", 1, 2, 2, 0),
    semi_planar("NV21", "NV21", 1, 2, 2, 1),
    semi_planar("NV16", "NV16", 1, 2, 1, 0),
    semi_planar("NV61", "NV61", 1, 2, 1, 1),
    semi_planar("NV24", "NV24", 1, 1, 1, 0),
    semi_planar("NV42", "NV42", 1, 1, 1, 1),
    semi_planar("NM12", "NV12M", 2, 2, 2, 0),
    semi_planar("NM21", "NV21M", 2, 2, 2, 1),
    semi_planar("NM16", "NV16M", 2, 2, 1, 0),
    semi_planar("NM61", "NV61M", 2, 2, 1, 1),

    // Memory planes, subsampling, the plane of U.
    planar("YU12", "YUV420", 1, 2, 2, 1),
    planar("YV12", "YVU420", 1, 2, 2, 2),
    planar("422P", "YUV422P", 1, 2, 1, 1),
    planar("YM12", "YUV420M", 3, 2, 2, 1),
    planar("YM21", "YVU420M", 3, 2, 2, 2),
    planar("YM16", "YUV422M", 3, 2, 1, 1),
    planar("YM61", "YVU422M", 3, 2, 1, 2),

    luma("GREY", "GREY", 8),
    luma("Y10 ", "Y10", 10),
    luma("Y12 ", "Y12", 12),
    luma("Y16 ", "Y16", 16),

    // 16 bits: the depths of R, G, B. Wider: bytes a pixel, then the
    // positions of R, G, B.
    rgb16("RGBP", "RGB565", 5, 6, 5),
    rgb16("AR12", "ARGB444", 4, 4, 4),
    rgb16("XR12", "XRGB444", 4, 4, 4),
    rgb("RGB3", "RGB24", 3, 0, 1, 2),
    rgb("BGR3", "BGR24", 3, 2, 1, 0),
    rgb("BA24", "ARGB32", 4, 1, 2, 3),
    rgb("BX24", "XRGB32", 4, 1, 2, 3),
    rgb("AR24", "ABGR32", 4, 2, 1, 0),
    rgb("XR24", "XBGR32", 4, 2, 1, 0),
    rgb("RA24", "BGRA32", 4, 3, 2, 1),
    rgb("RX24", "BGRX32", 4, 3, 2, 1),
    rgb("AB24", "RGBA32", 4, 0, 1, 2),
    rgb("XB24", "RGBX32", 4, 0, 1, 2),
    rgb("RGB4", "RGB32", 4, 1, 2, 3),
    rgb("BGR4", "BGR32", 4, 2, 1, 0),

    // Depth, where red sits.
    bayer("RGGB", "SRGGB8", 8, 0),
    bayer("GRBG", "SGRBG8", 8, 1),
    bayer("GBRG", "SGBRG8", 8, 2),
    bayer("BA81", "SBGGR8", 8, 3),
    bayer("RG10", "SRGGB10", 10, 0),
    bayer("BA10", "SGRBG10", 10, 1),
    bayer("GB10", "SGBRG10", 10, 2),
    bayer("BG10", "SBGGR10", 10, 3),
    bayer("RG12", "SRGGB12", 12, 0),
    bayer("BA12", "SGRBG12", 12, 1),
    bayer("GB12", "SGBRG12", 12, 2),
    bayer("BG12", "SBGGR12", 12, 3),
    bayer("RG16", "SRGGB16", 16, 0),
    bayer("GR16", "SGRBG16", 16, 1),
    bayer("GB16", "SGBRG16", 16, 2),
    bayer("BYR2", "SBGGR16", 16, 3),
    bayer_mipi10("pRAA", "SRGGB10P", 0),
    bayer_mipi10("pgAA", "SGRBG10P", 1),
    bayer_mipi10("pGAA", "SGBRG10P", 2),
    bayer_mipi10("pBAA", "SBGGR10P", 3),

    compressed("MJPG", "MJPEG"),
    compressed("JPEG", "JPEG"),
    compressed("H264", "H264"),
    compressed("HEVC", "HEVC"),
    compressed("VP80", "VP8"),
    compressed("VP90", "VP9"),
};

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Bytes from one chroma sample position to the next: a U and V pair in one
// plane, or one sample in each of two.
uint64_t chroma_step(const pixel_format_info &f) {
    return f.comp[COMP_U].step;
}

} // namespace

const pixel_format_info *pixel_format_find(uint32_t fourcc) {
    for (const pixel_format_info &f : TABLE) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return nullptr;
}

bool pixel_format_shown(uint32_t fourcc) {
    const pixel_format_info *f = pixel_format_find(fourcc);
    return f != nullptr && f->family != PIX_COMPRESSED;
}

const pixel_format_info *pixel_format_table(std::size_t *count) {
    *count = sizeof TABLE / sizeof TABLE[0];
    return TABLE;
}

fourcc_chars fourcc_text(uint32_t fourcc) {
    fourcc_chars t{};
    for (int i = 0; i < 4; ++i) {
        t.text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    }
    t.text[4] = '\0';
    return t;
}

uint64_t plane_line_bytes(const pixel_format_info &f, int plane, uint32_t width) {
    if (f.family == PIX_COMPRESSED || f.block_px == 0) {
        return 0;
    }
    if (plane == 0) {
        return ceil_div(uint64_t{width} * f.block_bytes, f.block_px);
    }
    return ceil_div(width, f.h_sub) * chroma_step(f);
}

uint32_t plane_rows(const pixel_format_info &f, int plane, uint32_t height) {
    return plane == 0 ? height : static_cast<uint32_t>(ceil_div(height, f.v_sub));
}

bool frame_layout_of(const pixel_format_info &f, uint32_t width, uint32_t height,
                     const uint32_t *mem_strides, const uint64_t *mem_bytes, int mem_count,
                     plane_layout out[3]) {
    if (mem_count != f.mem_planes || f.family == PIX_COMPRESSED) {
        return false;
    }
    uint64_t offset = 0;
    for (int p = 0; p < f.planes; ++p) {
        const uint64_t line = plane_line_bytes(f, p, width);
        const uint64_t rows = plane_rows(f, p, height);
        const int mem = f.mem_planes == 1 ? 0 : p;
        uint64_t stride = 0;
        if (mem == p) {
            // A plane of its own: its own line distance, from its start.
            stride = mem_strides[mem] != 0 ? mem_strides[mem] : line;
            offset = 0;
        } else {
            // A further plane in the first plane's buffer: right after the
            // plane before it, its lines as far apart as the single-buffer
            // layouts make them (NV12: the luma's, YU12: half of it, NV24:
            // twice it). Half of an odd luma line distance is rounded up
            // before the samples are counted, as the kernel sizes the chroma
            // lines of an odd width (ceil(w / 2) sample positions), so a
            // tightly packed odd-width frame is laid out as it was written.
            const uint64_t first = out[0].stride;
            stride = ceil_div(first, f.h_sub) * chroma_step(f);
            offset += out[p - 1].stride * out[p - 1].rows;
        }
        if (stride < line) {
            return false;
        }
        const uint64_t end = rows == 0 ? offset : offset + (rows - 1) * stride + line;
        if (end > mem_bytes[mem] || end < offset) {
            return false;
        }
        out[p] =
            plane_layout{mem, static_cast<std::size_t>(offset), static_cast<std::size_t>(stride),
                         static_cast<std::size_t>(line), static_cast<std::size_t>(rows)};
    }
    return true;
}

uint64_t picture_read_bytes(const pixel_format_info &f, uint32_t width, uint32_t height,
                            uint32_t stride) {
    if (width == 0 || height == 0 || f.mem_planes != 1 || f.family == PIX_COMPRESSED) {
        return 0;
    }
    const uint64_t line = plane_line_bytes(f, 0, width);
    const uint32_t strides[1] = {stride >= line ? stride : static_cast<uint32_t>(line)};
    const uint64_t bytes[1] = {UINT64_MAX};
    plane_layout l[3];
    if (line > UINT32_MAX || !frame_layout_of(f, width, height, strides, bytes, 1, l)) {
        return 0;
    }
    uint64_t end = 0;
    for (int p = 0; p < f.planes; ++p) {
        end = plane_end(l[p]) > end ? plane_end(l[p]) : end;
    }
    return end;
}

frame_view frame_view_of(const pixel_format_info &f, int width, int height,
                         const unsigned char *const *mem, const plane_layout layout[3]) {
    frame_view v{};
    v.format = &f;
    v.width = width;
    v.height = height;
    v.planes = f.planes;
    for (int p = 0; p < f.planes; ++p) {
        const plane_layout &l = layout[p];
        v.plane[p].data = mem[l.mem] + l.offset;
        v.plane[p].stride = l.stride;
        v.plane[p].length = static_cast<std::size_t>(plane_bytes(l));
    }
    return v;
}

frame_view one_buffer_view(const pixel_format_info *f, int width, int height,
                           std::size_t line_bytes, const unsigned char *start) {
    frame_view v{};
    v.format = f;
    v.width = width;
    v.height = height;
    if (f == nullptr || !pixel_format_shown(f->fourcc) || width <= 0 || height <= 0) {
        return v;
    }
    const uint64_t line = plane_line_bytes(*f, 0, static_cast<uint32_t>(width));
    const uint64_t stride = line_bytes > line ? line_bytes : line;
    if (stride > UINT32_MAX) {
        return v;
    }
    const uint32_t strides[1] = {static_cast<uint32_t>(stride)};
    const uint64_t unbounded[1] = {UINT64_MAX};
    plane_layout planes[3];
    if (!frame_layout_of(*f, static_cast<uint32_t>(width), static_cast<uint32_t>(height), strides,
                         unbounded, 1, planes)) {
        return v;
    }
    const unsigned char *const mem[1] = {start};
    return frame_view_of(*f, width, height, mem, planes);
}

namespace {

constexpr uint32_t code(const char (&c)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(c[3])) << 24;
}

struct drm_name {
    uint32_t v4l2;
    uint32_t drm;
};

// Byte for byte the same layout: V4L2 names packed RGB by its bytes in
// memory, DRM by a little-endian word.
constexpr drm_name DRM_NAMES[] = {
    {code("RGBP"), code("RG16")}, {code("XR24"), code("XR24")}, {code("AR24"), code("AR24")},
    {code("BA24"), code("BA24")}, {code("XB24"), code("XB24")}, {code("AB24"), code("AB24")},
    {code("RGB3"), code("BG24")}, {code("BGR3"), code("RG24")}, {code("YUYV"), code("YUYV")},
    {code("UYVY"), code("UYVY")}, {code("YVYU"), code("YVYU")}, {code("VYUY"), code("VYUY")},
    {code("NV12"), code("NV12")}, {code("NV21"), code("NV21")}, {code("NV16"), code("NV16")},
    {code("NV61"), code("NV61")}, {code("YU12"), code("YU12")}, {code("YV12"), code("YV12")},
    {code("NM12"), code("NV12")}, {code("NM21"), code("NV21")}, {code("NM16"), code("NV16")},
    {code("NM61"), code("NV61")}, {code("YM12"), code("YU12")}, {code("YM21"), code("YV12")},
};

} // namespace

uint32_t drm_fourcc_of(uint32_t v4l2_fourcc) {
    for (const drm_name &n : DRM_NAMES) {
        if (n.v4l2 == v4l2_fourcc) {
            return n.drm;
        }
    }
    return 0;
}

} // namespace lumograb
