// Software conversion of captured pictures to the screen's RGB565 and
// 32-bit RGB layouts.
//
// What every format becomes, to the bit:
//
// YUV (packed, semi-planar and planar alike): with u = U - 128 and
// v = V - 128, each term a sum of arithmetic shifts (rounding toward minus
// infinity), summed exactly:
//   R = sat(Y + v + (v >> 2) + (v >> 3) + (v >> 5))
//   G = sat(Y - ((u >> 2) + (u >> 4) + (u >> 5)) - ((v >> 1) + (v >> 3) + (v >> 4) + (v >> 5)))
//   B = sat(Y + u + (u >> 1) + (u >> 2) + (u >> 6))
// sat() saturating to 0..255. A pixel takes the U and V of its block (2x2
// in 4:2:0, 2x1 in 4:2:2, its own in 4:4:4) unchanged, with no
// interpolation between blocks. At an odd width the chroma planes of 4:2:0
// and 4:2:2 hold ceil(w / 2) samples a line and the last column uses its
// half block. In packed 4:2:2 a line of odd width ends in half a unit,
// which gives its luma and the chroma sample stored there; the other
// sample comes from the pair before it (128, no colour, in a line one
// pixel wide).
//
// Luma alone: R = G = B = the top 8 bits of the sample. 16-bit words are
// little-endian; a `bits`-bit sample is their low `bits` bits (the bits
// above are ignored) shifted right by bits - 8.
//
// RGB: the channels as they are; 5-, 6- and 4-bit channels are widened to
// 8 bits by repeating their top bits ((c << 3) | (c >> 2), (c << 2) | (c >> 4),
// c * 17), so RGB565 comes out unchanged on an RGB565 screen. Alpha and
// padding are ignored.
//
// Bayer: 8 bits a sample (deeper samples first cut to their top 8 bits as
// for luma; MIPI-packed 10-bit groups of 5 bytes hold the top 8 bits of 4
// pixels in bytes 0-3 and their low bits, which are dropped, in byte 4),
// then bilinear in integers:
//   red site:   R = s, G = (N + S + W + E + 2) >> 2, B = (NW + NE + SW + SE + 2) >> 2
//   blue site:  B = s, G as at red, R = (NW + NE + SW + SE + 2) >> 2
//   green site of a red line:  G = s, R = (W + E + 1) >> 1, B = (N + S + 1) >> 1
//   green site of a blue line: G = s, B = (W + E + 1) >> 1, R = (N + S + 1) >> 1
// Neighbours outside the picture are reflected into it (-1 is 1, n is
// n - 2); along a side of length 1 every neighbour is the sample itself.
//
// Every layout is packed from the same 8-bit R, G, B: RGB565 keeps their top
// 5, 6 and 5 bits.
#pragma once

#include "pixel_format.h"
#include "settings.h"

#include <cstddef>

namespace lumograb {

// What a converted pixel looks like in memory. RGB565: 2 bytes, little
// endian. XRGB8888: 4 bytes B, G, R, X (red in bits 16-23 of a little-endian
// word, as DRM's XR24 and a 32 bpp framebuffer with red at offset 16).
// XBGR8888: 4 bytes R, G, B, X (red at offset 0). All three come from the
// same clamped R, G and B; X is written as 0xFF (opaque to a reader that
// takes it for alpha).
enum csc_layout { CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888 };

// Converts the picture of a frame (in.width x in.height pixels of
// in.format) into `layout` at out, whose lines start every out_stride
// bytes, in one pass. Writes nothing outside the picture's pixels of each
// line and reads nothing outside the lengths of the view's planes. True
// when the picture was converted (an empty one converts nothing). False
// when nothing was converted: for a format that cannot be shown (not in the
// table, or compressed) after printing software_csc's line for an unknown
// format, and without a line for a view whose planes do not hold the
// picture. in and out must not overlap.
bool csc_convert_frame(const frame_view &in, unsigned char *out, std::size_t out_stride,
                       csc_layout layout);

// Converts a picture of w x h pixels in the packed format fmt (a FourCC:
// YUYV, UYVY or YUV4) whose lines start every in_stride bytes into `layout`
// at out, whose lines start every out_stride bytes. Touches nothing outside
// the w pixels of each of the h lines, on either side. Each line is
// converted on its own: in YUYV and UYVY a line of odd width ends in half a
// unit, whose pixel takes its luma and U from there and V from the pair
// before it (128, no colour, in a line one pixel wide). An empty picture
// converts nothing; a format other than the three prints software_csc's
// line for an unknown format and converts nothing. in and out must not
// overlap.
void csc_convert(const unsigned char *in, std::size_t in_stride, unsigned char *out,
                 std::size_t out_stride, int w, int h, int fmt, csc_layout layout);

// Bytes a pixel takes in the packed format fmt: 2 for YUYV and UYVY, 4 for
// YUV4, 0 for a format the conversion does not know.
inline int csc_bytes_per_pixel(int fmt) {
    return fmt == FOURCC_YUYV || fmt == FOURCC_UYVY ? 2 : (fmt == FOURCC_YUV4 ? 4 : 0);
}

// Converts a whole frame of xres x yres pixels in the layout g_cap_fmt
// names into RGB565 (2 bytes a pixel, little-endian) at outbuf.
void software_csc(unsigned char *inbuf, unsigned char *outbuf, int xres, int yres);

// One unit each: two pixels for YUYV and UYVY, one pixel for YUV4.
void yuyvtorgb565(unsigned char *yuyv, unsigned char *dst);
void uyvytorgb565(unsigned char *uyvy, unsigned char *dst);
void yuv32torgb565(unsigned char *yuv, unsigned char *dst);

} // namespace lumograb
