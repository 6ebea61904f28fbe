#include "pixel_format.h"

#include "settings.h"

namespace lumograb {

namespace {

constexpr uint32_t fcc(const char (&s)[5]) {
    return static_cast<uint32_t>(fourcc(s[0], s[1], s[2], s[3]));
}

// fourcc, family, memory planes, colour planes, chroma subsampling
// (horizontal, vertical), bits, luma block (pixels, bytes), sample order.
constexpr pixel_format_info TABLE[] = {
    {fcc("YUYV"), PIX_PACKED_422, 1, 1, 2, 1, 8, 2, 4, {0, 1, 2, 3}},
    {fcc("UYVY"), PIX_PACKED_422, 1, 1, 2, 1, 8, 2, 4, {1, 0, 3, 2}},
    {fcc("YVYU"), PIX_PACKED_422, 1, 1, 2, 1, 8, 2, 4, {0, 3, 2, 1}},
    {fcc("VYUY"), PIX_PACKED_422, 1, 1, 2, 1, 8, 2, 4, {1, 2, 3, 0}},

    {fcc("YUV4"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},
    {fcc("AYUV"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {1, 2, 3, 0}},
    {fcc("XYUV"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {1, 2, 3, 0}},
    {fcc("VUYA"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},
    {fcc("VUYX"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},
    {fcc("YUVA"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {0, 1, 2, 0}},
    {fcc("YUVX"), PIX_PACKED_444, 1, 1, 1, 1, 8, 1, 4, {0, 1, 2, 0}},

    {fcc("NV12"), PIX_SEMI_PLANAR, 1, 2, 2, 2, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("NV21"), PIX_SEMI_PLANAR, 1, 2, 2, 2, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("NV16"), PIX_SEMI_PLANAR, 1, 2, 2, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("NV61"), PIX_SEMI_PLANAR, 1, 2, 2, 1, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("NV24"), PIX_SEMI_PLANAR, 1, 2, 1, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("NV42"), PIX_SEMI_PLANAR, 1, 2, 1, 1, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("NM12"), PIX_SEMI_PLANAR, 2, 2, 2, 2, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("NM21"), PIX_SEMI_PLANAR, 2, 2, 2, 2, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("NM16"), PIX_SEMI_PLANAR, 2, 2, 2, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("NM61"), PIX_SEMI_PLANAR, 2, 2, 2, 1, 8, 1, 1, {1, 0, 0, 0}},

    {fcc("YU12"), PIX_PLANAR, 1, 3, 2, 2, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("YV12"), PIX_PLANAR, 1, 3, 2, 2, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("422P"), PIX_PLANAR, 1, 3, 2, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("YM12"), PIX_PLANAR, 3, 3, 2, 2, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("YM21"), PIX_PLANAR, 3, 3, 2, 2, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("YM16"), PIX_PLANAR, 3, 3, 2, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("YM61"), PIX_PLANAR, 3, 3, 2, 1, 8, 1, 1, {1, 0, 0, 0}},

    {fcc("GREY"), PIX_LUMA, 1, 1, 1, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("Y10 "), PIX_LUMA, 1, 1, 1, 1, 10, 1, 2, {0, 0, 0, 0}},
    {fcc("Y12 "), PIX_LUMA, 1, 1, 1, 1, 12, 1, 2, {0, 0, 0, 0}},
    {fcc("Y16 "), PIX_LUMA, 1, 1, 1, 1, 16, 1, 2, {0, 0, 0, 0}},

    {fcc("RGBP"), PIX_RGB, 1, 1, 1, 1, 5, 1, 2, {0, 0, 0, 0}},
    {fcc("AR12"), PIX_RGB, 1, 1, 1, 1, 4, 1, 2, {0, 0, 0, 0}},
    {fcc("XR12"), PIX_RGB, 1, 1, 1, 1, 4, 1, 2, {0, 0, 0, 0}},
    {fcc("RGB3"), PIX_RGB, 1, 1, 1, 1, 8, 1, 3, {0, 1, 2, 0}},
    {fcc("BGR3"), PIX_RGB, 1, 1, 1, 1, 8, 1, 3, {2, 1, 0, 0}},
    {fcc("BA24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {1, 2, 3, 0}},
    {fcc("BX24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {1, 2, 3, 0}},
    {fcc("AR24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},
    {fcc("XR24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},
    {fcc("RA24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {3, 2, 1, 0}},
    {fcc("RX24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {3, 2, 1, 0}},
    {fcc("AB24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {0, 1, 2, 0}},
    {fcc("XB24"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {0, 1, 2, 0}},
    {fcc("RGB4"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {1, 2, 3, 0}},
    {fcc("BGR4"), PIX_RGB, 1, 1, 1, 1, 8, 1, 4, {2, 1, 0, 0}},

    {fcc("RGGB"), PIX_BAYER, 1, 1, 1, 1, 8, 1, 1, {0, 0, 0, 0}},
    {fcc("GRBG"), PIX_BAYER, 1, 1, 1, 1, 8, 1, 1, {1, 0, 0, 0}},
    {fcc("GBRG"), PIX_BAYER, 1, 1, 1, 1, 8, 1, 1, {2, 0, 0, 0}},
    {fcc("BA81"), PIX_BAYER, 1, 1, 1, 1, 8, 1, 1, {3, 0, 0, 0}},
    {fcc("RG10"), PIX_BAYER, 1, 1, 1, 1, 10, 1, 2, {0, 0, 0, 0}},
    {fcc("BA10"), PIX_BAYER, 1, 1, 1, 1, 10, 1, 2, {1, 0, 0, 0}},
    {fcc("GB10"), PIX_BAYER, 1, 1, 1, 1, 10, 1, 2, {2, 0, 0, 0}},
    {fcc("BG10"), PIX_BAYER, 1, 1, 1, 1, 10, 1, 2, {3, 0, 0, 0}},
    {fcc("RG12"), PIX_BAYER, 1, 1, 1, 1, 12, 1, 2, {0, 0, 0, 0}},
    {fcc("BA12"), PIX_BAYER, 1, 1, 1, 1, 12, 1, 2, {1, 0, 0, 0}},
    {fcc("GB12"), PIX_BAYER, 1, 1, 1, 1, 12, 1, 2, {2, 0, 0, 0}},
    {fcc("BG12"), PIX_BAYER, 1, 1, 1, 1, 12, 1, 2, {3, 0, 0, 0}},
    {fcc("RG16"), PIX_BAYER, 1, 1, 1, 1, 16, 1, 2, {0, 0, 0, 0}},
    {fcc("GR16"), PIX_BAYER, 1, 1, 1, 1, 16, 1, 2, {1, 0, 0, 0}},
    {fcc("GB16"), PIX_BAYER, 1, 1, 1, 1, 16, 1, 2, {2, 0, 0, 0}},
    {fcc("BYR2"), PIX_BAYER, 1, 1, 1, 1, 16, 1, 2, {3, 0, 0, 0}},
    {fcc("pRAA"), PIX_BAYER, 1, 1, 1, 1, 10, 4, 5, {0, 0, 0, 0}},
    {fcc("pgAA"), PIX_BAYER, 1, 1, 1, 1, 10, 4, 5, {1, 0, 0, 0}},
    {fcc("pGAA"), PIX_BAYER, 1, 1, 1, 1, 10, 4, 5, {2, 0, 0, 0}},
    {fcc("pBAA"), PIX_BAYER, 1, 1, 1, 1, 10, 4, 5, {3, 0, 0, 0}},

    {fcc("MJPG"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
    {fcc("JPEG"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
    {fcc("H264"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
    {fcc("HEVC"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
    {fcc("VP80"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
    {fcc("VP90"), PIX_COMPRESSED, 1, 1, 1, 1, 8, 0, 0, {0, 0, 0, 0}},
};

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Chroma bytes a sample position takes: a U and V pair in one plane, or one
// sample in each of two.
uint64_t chroma_bytes(const pixel_format_info &f) {
    return f.planes == 2 ? 2 : 1;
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

uint64_t plane_line_bytes(const pixel_format_info &f, int plane, uint32_t width) {
    if (f.family == PIX_COMPRESSED || f.block_px == 0) {
        return 0;
    }
    if (plane == 0) {
        return ceil_div(uint64_t{width} * f.block_bytes, f.block_px);
    }
    return ceil_div(width, f.h_sub) * chroma_bytes(f);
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
            stride = ceil_div(first, f.h_sub) * chroma_bytes(f);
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

} // namespace lumograb
