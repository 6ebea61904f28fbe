// Software colour-space conversion of packed YUV frames to RGB565.
#pragma once

namespace lumograb {

// Converts a whole frame of xres x yres pixels in the layout g_cap_fmt
// names into RGB565 (2 bytes a pixel, little-endian) at outbuf.
void software_csc(unsigned char *inbuf, unsigned char *outbuf, int xres, int yres);

// One unit each: two pixels for YUYV and UYVY, one pixel for YUV4.
void yuyvtorgb565(unsigned char *yuyv, unsigned char *dst);
void uyvytorgb565(unsigned char *uyvy, unsigned char *dst);
void yuv32torgb565(unsigned char *yuv, unsigned char *dst);

} // namespace lumograb
