// Software colour-space conversion of packed YUV frames to RGB565 and to
// 32-bit RGB.
#pragma once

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
// Bytes a pixel takes in the packed format fmt: 2 for YUYV and UYVY, 4 for
// YUV4, 0 for a format the conversion does not know.
inline int csc_bytes_per_pixel(int fmt) {
    return fmt == FOURCC_YUYV || fmt == FOURCC_UYVY ? 2 : (fmt == FOURCC_YUV4 ? 4 : 0);
}

void csc_convert(const unsigned char *in, std::size_t in_stride, unsigned char *out,
                 std::size_t out_stride, int w, int h, int fmt, csc_layout layout);

// Converts a whole frame of xres x yres pixels in the layout g_cap_fmt
// names into RGB565 (2 bytes a pixel, little-endian) at outbuf.
void software_csc(unsigned char *inbuf, unsigned char *outbuf, int xres, int yres);

// One unit each: two pixels for YUYV and UYVY, one pixel for YUV4.
void yuyvtorgb565(unsigned char *yuyv, unsigned char *dst);
void uyvytorgb565(unsigned char *uyvy, unsigned char *dst);
void yuv32torgb565(unsigned char *yuv, unsigned char *dst);

} // namespace lumograb
