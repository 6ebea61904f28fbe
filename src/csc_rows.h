// The row kernels' signatures: what a conversion plan holds of the kernel
// set it picked (csc.h), and what every set provides (csc_kernels.h).
#pragma once

#include <cstddef>

namespace lumograb {
namespace csc_kernels {

// Converts `units` consecutive units (pixel pairs for YUYV and UYVY, pixels
// for YUV4) from `in` to one output layout at `out`. Reads 4 bytes per unit
// and writes 2 (RGB565) or 4 (32-bit) bytes per pixel, nothing outside
// those. No alignment needed.
using RunFn = void (*)(const unsigned char *in, unsigned char *out, std::size_t units);

// Two luma rows that share one row of interleaved chroma pairs (4:2:0
// semi-planar: U V for NV12, V U for NV21), `pairs` whole pixel pairs of
// each: reads 2 bytes a pair from y0, y1 and uv, writes two pixels a pair to
// out0 and out1. y1 and out1 may be y0 and out0 themselves (the odd last row
// of a picture): the same pixels are then written twice.
using Nv12Fn = void (*)(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                        unsigned char *out0, unsigned char *out1, std::size_t pairs);

// `pixels` 8-bit luma samples, each shown as grey (R = G = B = the sample).
using GreyFn = void (*)(const unsigned char *y, unsigned char *out, std::size_t pixels);

// One whole output row of 8-bit Bayer, `width` pixels, its two edge
// columns included: the kernel reflects columns itself (-1 is column 1,
// width is width - 2; a row one pixel wide takes column 0 for both), and
// the caller hands the rows above and below already reflected the same
// way. `phase` is where red sits in the 2x2 tile that starts at this row,
// x + 2 * y: 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR. Integer bilinear:
//   red site:   R = s, G = (N + S + W + E + 2) >> 2, B = (NW + NE + SW + SE + 2) >> 2;
//   blue site:  the same with R and B swapped;
//   green site of a red row:  R = (W + E + 1) >> 1, B = (N + S + 1) >> 1;
//   green site of a blue row: B = (W + E + 1) >> 1, R = (N + S + 1) >> 1.
using BayerFn = void (*)(const unsigned char *above, const unsigned char *row,
                         const unsigned char *below, unsigned char *out, std::size_t width,
                         unsigned phase);

} // namespace csc_kernels
} // namespace lumograb
