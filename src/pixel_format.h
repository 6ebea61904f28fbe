// One description of every pixel format the tool knows: its planes, its
// subsampling, the order of its samples and their depth. The conversion,
// the setup's size checks, the display's read bound and the recording all
// ask this table; adding a format means adding a row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumograb {

enum pixel_family : uint8_t {
    // Two pixels in four bytes, Y0 U Y1 V in some order.
    PIX_PACKED_422,
    // One pixel in four bytes: Y, U, V and a byte that is not used.
    PIX_PACKED_444,
    // A luma plane, then one plane of interleaved chroma pairs.
    PIX_SEMI_PLANAR,
    // A luma plane, then a U and a V plane (in either order).
    PIX_PLANAR,
    // Luma alone: 8 bits, or the low `depth` bits of 16-bit words.
    PIX_LUMA,
    // Packed RGB of 16, 24 or 32 bits a pixel.
    PIX_RGB,
    // Raw Bayer samples: 8 bits, 16-bit words, or MIPI-packed 10 bits.
    PIX_BAYER,
    // A compressed stream: recorded as delivered, never converted.
    PIX_COMPRESSED,
};

// Where the samples of one component (Y, U or V; R, G or B; a Bayer or
// luma sample) lie, as FFmpeg's AVComponentDescriptor places them, in bytes:
// in colour plane `plane`, the first one `offset` bytes into a line and each
// next one `step` bytes after it. A sample has `depth` significant bits,
// `shift` bits up in its little-endian word (a 16-bit step), or the top 8 of
// them in its byte (a step of 1). Lines packed in blocks of several pixels
// (`block_px` pixels in `block_bytes` bytes, below) count the offset and the
// step inside a block, blocks following each other: MIPI CSI-2 10-bit holds
// the top bytes of four samples, step 1, and then their low bits in each
// block of five bytes.
struct pixel_component {
    uint8_t plane;
    uint8_t step;
    uint8_t offset;
    uint8_t depth;
    uint8_t shift;
};

// The components of a row, in the order of its family's colour model.
enum pixel_component_index : uint8_t {
    COMP_Y = 0,
    COMP_U = 1,
    COMP_V = 2,
    COMP_R = 0,
    COMP_G = 1,
    COMP_B = 2,
    // Luma alone and raw Bayer have their one sample here.
    COMP_SAMPLE = 0,
};

struct pixel_format_info {
    uint32_t fourcc;
    // The format's V4L2 name (V4L2_PIX_FMT_ without the prefix): "NV12",
    // "SBGGR10P", "RGB565".
    const char *name;
    pixel_family family;
    // Buffers a frame takes on the multi-planar API: 1 for a format whose
    // planes follow each other in one buffer, 2 or 3 for the M variants.
    uint8_t mem_planes;
    // Colour planes: 1 packed, 2 semi-planar, 3 planar.
    uint8_t planes;
    // Chroma subsampling, horizontal and vertical: 1 or 2.
    uint8_t h_sub;
    uint8_t v_sub;
    // The luma (or only) plane holds `block_bytes` bytes for every
    // `block_px` pixels: YUYV 4 for 2, MIPI-packed 10-bit 5 for 4.
    uint8_t block_px;
    uint8_t block_bytes;
    // Y, U, V (YUV), R, G, B (RGB), or the one sample (luma, Bayer) in
    // comp[0]; alpha and padding are not described, as nothing reads them.
    // A compressed format describes none.
    pixel_component comp[3];
    // Raw Bayer: where red sits in the 2x2 tile at the picture's top-left
    // corner, x + 2 * y: 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR. 0 for the others.
    uint8_t bayer_red;
};

// The row of `fourcc`, or null for a format the tool does not know.
const pixel_format_info *pixel_format_find(uint32_t fourcc);

// True when the display can convert frames of `fourcc` to the screen.
bool pixel_format_shown(uint32_t fourcc);

// The whole table, for tests and benchmarks that walk every format.
const pixel_format_info *pixel_format_table(std::size_t *count);

// A FourCC as V4L2 and DRM print it: its four characters, the lowest byte
// first, padding included ("Y10 "), in a NUL-terminated array a caller can
// hand to printf or append to a string.
struct fourcc_chars {
    char text[5];
    const char *c_str() const { return text; }
};
fourcc_chars fourcc_text(uint32_t fourcc);

// Where one colour plane of a frame lies: in memory plane `mem`, starting
// `offset` bytes in, `rows` lines `stride` bytes apart, each line `line`
// bytes long. The plane's bytes end at (rows - 1) * stride + line.
struct plane_layout {
    int mem;
    std::size_t offset;
    std::size_t stride;
    std::size_t line;
    std::size_t rows;
};

// Bytes the plane takes from its start: every line but the last up to the
// start of the next, and the last up to its end.
inline uint64_t plane_bytes(const plane_layout &l) {
    return l.rows == 0 ? 0 : (uint64_t{l.rows} - 1) * l.stride + l.line;
}
// Where the plane ends in its memory plane.
inline uint64_t plane_end(const plane_layout &l) {
    return l.offset + plane_bytes(l);
}

// Bytes a line of `width` pixels takes in colour plane `plane`, and how
// many lines a picture `height` high has there.
uint64_t plane_line_bytes(const pixel_format_info &f, int plane, uint32_t width);
uint32_t plane_rows(const pixel_format_info &f, int plane, uint32_t height);

// Lays the colour planes of a width x height frame of format f over its
// memory planes. mem_strides[i] is the line distance the driver gives
// memory plane i (0: lines follow each other without a gap) and
// mem_bytes[i] the bytes it holds for the picture. A format whose planes
// share one buffer has its further planes right after the first, with the
// line distance the V4L2 single-buffer layouts derive from the first.
// False when mem_count is not the format's mem_planes, a line distance is
// shorter than a line, or any plane would end past its memory plane.
bool frame_layout_of(const pixel_format_info &f, uint32_t width, uint32_t height,
                     const uint32_t *mem_strides, const uint64_t *mem_bytes, int mem_count,
                     plane_layout out[3]);

// Bytes a screen reads of a width x height picture of format f in one
// buffer, from the buffer's start: every colour plane, laid out as
// frame_layout_of lays a one-buffer format, with lines `stride` bytes apart
// (0, or less than a line: a line's own length). 0 for an empty picture, a
// format in several buffers, or a compressed one (never converted).
uint64_t picture_read_bytes(const pixel_format_info &f, uint32_t width, uint32_t height,
                            uint32_t stride);

// The picture a frame carries, as handed from the dequeue to the screen:
// its format, its size, and up to three colour planes.
struct frame_plane {
    const unsigned char *data;
    std::size_t stride;
    std::size_t length;
};

struct frame_view {
    const pixel_format_info *format;
    int width;
    int height;
    int planes;
    frame_plane plane[3];
};

// The view of a frame whose memory planes start at mem[i], laid out as
// frame_layout_of found.
frame_view frame_view_of(const pixel_format_info &f, int width, int height,
                         const unsigned char *const *mem, const plane_layout layout[3]);

// The view of a picture of width x height pixels of format f (null: a
// format the tool does not know) that starts at `start` in one buffer, its
// lines `line_bytes` apart; a distance shorter than a line (0 among them)
// steps by whole lines. No planes for a format that is unknown, cannot be
// shown or takes more than one buffer, nor for an empty picture: nothing
// of it is then read.
frame_view one_buffer_view(const pixel_format_info *f, int width, int height,
                           std::size_t line_bytes, const unsigned char *start);

// The DRM FourCC that scans out the bytes of a V4L2 pixel format as they
// lie, or 0 where DRM has none. The two name some formats differently
// (V4L2 RGBP is DRM RG16, V4L2 RGB3 is DRM BG24), and a format whose
// planes lie in separate buffers is the DRM format of the same planes
// (NM12 is NV12 with a buffer handle per plane).
uint32_t drm_fourcc_of(uint32_t v4l2_fourcc);

} // namespace lumograb
