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

#include "csc_rows.h"
#include "pixel_format.h"

#include <cstddef>

namespace lumograb {

// What a converted pixel looks like in memory. RGB565: 2 bytes, little
// endian. XRGB8888: 4 bytes B, G, R, X (red in bits 16-23 of a little-endian
// word, as DRM's XR24 and a 32 bpp framebuffer with red at offset 16).
// XBGR8888: 4 bytes R, G, B, X (red at offset 0). All three come from the
// same clamped R, G and B; X is written as 0xFF (opaque to a reader that
// takes it for alpha).
//
// A further layout (say 8-bit RGB for a snapshot file) is one more value
// here, its packing in csc.cpp's put() and pixel_bytes(), one more case in
// csc_plan_for, and its rows in each kernel set (the reference rows serve
// a set without its own): every format reaches it through the same family
// converters, with no function of its own.
enum csc_layout { CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888 };

struct csc_plan;

// A family converter: the whole picture of a frame the plan was made for.
using csc_frame_fn = void (*)(const csc_plan &plan, const frame_view &in, unsigned char *out,
                              std::size_t out_stride);

// How the frames of one format become one output layout, decided once:
// the family converter for the format's row, the row kernel it hands lines
// to, taken from the kernel set picked for this CPU (the others stay null),
// and the row itself, whose components say where the samples lie. A few
// pointers and no resources: a screen makes one when it learns the format
// and its layout (csc_plan_for), keeps it by value beside its buffers, and
// converts every frame with csc_run, with no further choice per frame:
//
//   plan_ = csc_plan_for(format_row, CSC_XRGB8888);   // at setup
//   csc_run(plan_, view, page, line_length);          // every frame
struct csc_plan {
    const pixel_format_info *format = nullptr;
    csc_layout layout = CSC_RGB565;
    // Null when the format cannot be shown (unknown or compressed).
    csc_frame_fn convert = nullptr;
    // Packed 4:2:2 in the kernel's sample order, YUV4.
    csc_kernels::RunFn run = nullptr;
    // 4:2:0 semi-planar, two lines at a time.
    csc_kernels::Nv12Fn row_pair = nullptr;
    // 8-bit luma.
    csc_kernels::GreyFn grey = nullptr;
    // 8-bit Bayer.
    csc_kernels::BayerFn bayer = nullptr;

    bool shows() const { return convert != nullptr; }
};

// The plan for frames of `format` (null: a format the tool does not know)
// into `layout`. Any layout value other than the three is taken as RGB565.
csc_plan csc_plan_for(const pixel_format_info *format, csc_layout layout);

// Converts the picture of a frame (in.width x in.height pixels of the
// plan's format) into the plan's layout at out, whose lines start every
// out_stride bytes, in one pass. Writes nothing outside the picture's
// pixels of each line and reads nothing outside the lengths of the view's
// planes. True when the picture was converted (an empty one converts
// nothing). False when nothing was converted: for a plan that cannot show
// its format after printing software_csc's line for an unknown format,
// and without a line for a view of another format or whose planes do not
// hold the picture. in and out must not overlap.
bool csc_run(const csc_plan &plan, const frame_view &in, unsigned char *out,
             std::size_t out_stride);

// The plan for in.format and layout, run once: csc_run(csc_plan_for(...)).
// For a caller that converts one frame; a screen keeps the plan instead.
bool csc_convert_frame(const frame_view &in, unsigned char *out, std::size_t out_stride,
                       csc_layout layout);

} // namespace lumograb
