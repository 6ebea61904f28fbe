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
    // Luma alone: 8 bits, or the low `bits` bits of 16-bit words.
    PIX_LUMA,
    // Packed RGB of 16, 24 or 32 bits a pixel.
    PIX_RGB,
    // Raw Bayer samples: 8 bits, 16-bit words, or MIPI-packed 10 bits.
    PIX_BAYER,
    // A compressed stream: recorded as delivered, never converted.
    PIX_COMPRESSED,
};

struct pixel_format_info {
    uint32_t fourcc;
    pixel_family family;
    // Buffers a frame takes on the multi-planar API: 1 for a format whose
    // planes follow each other in one buffer, 2 or 3 for the M variants.
    uint8_t mem_planes;
    // Colour planes: 1 packed, 2 semi-planar, 3 planar.
    uint8_t planes;
    // Chroma subsampling, horizontal and vertical: 1 or 2.
    uint8_t h_sub;
    uint8_t v_sub;
    // Significant bits of a sample (8, 10, 12 or 16). For 16-bit RGB: the
    // bits of red and blue (5 in RGB565, 4 in the 4:4:4 formats).
    uint8_t bits;
    // The luma (or only) plane holds `block_bytes` bytes for every
    // `block_px` pixels: YUYV 4 for 2, MIPI-packed 10-bit 5 for 4.
    uint8_t block_px;
    uint8_t block_bytes;
    // Where the samples lie, by family:
    //   PIX_PACKED_422: byte positions of Y0, U, Y1, V in the 4-byte unit;
    //   PIX_PACKED_444: byte positions of Y, U, V in the pixel;
    //   PIX_SEMI_PLANAR: [0] is 0 when U comes first in a pair, 1 for V;
    //   PIX_PLANAR: [0] is 0 when the second plane is U, 1 when it is V;
    //   PIX_RGB (24 and 32 bits): byte positions of R, G, B;
    //   PIX_BAYER: [0] is where red sits in the 2x2 tile, x + 2 * y:
    //              0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR.
    uint8_t order[4];
};

// The row of `fourcc`, or null for a format the tool does not know.
const pixel_format_info *pixel_format_find(uint32_t fourcc);

// True when the display can convert frames of `fourcc` to the screen.
bool pixel_format_shown(uint32_t fourcc);

// The whole table, for tests and benchmarks that walk every format.
const pixel_format_info *pixel_format_table(std::size_t *count);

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

} // namespace lumograb
