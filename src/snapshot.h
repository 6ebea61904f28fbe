// The still picture a run leaves behind (-snap): a PNG of 8-bit R, G, B
// at the frame's size, or, for a compressed format, the frame's own bytes.
// A file is written whole or not at all: it is made under a temporary
// name beside the target and renamed onto it only once every byte is out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumograb {

// Writes `height` rows of `width` pixels, 3 bytes each (R, G, B), whose
// rows start every `stride` bytes at `rgb`, as an 8-bit RGB PNG at `path`.
// 0, or -1 after one line.
int write_png_file(const char *path, const unsigned char *rgb, uint32_t width, uint32_t height,
                   size_t stride);

// Writes `size` bytes at `bytes` as the whole file at `path`. 0, or -1
// after one line.
int write_frame_file(const char *path, const unsigned char *bytes, size_t size);

} // namespace lumograb
