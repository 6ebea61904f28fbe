// The still picture a run leaves behind (-snap): a PNG of 8-bit R, G, B
// at the frame's size, or, for a compressed format, the frame's own bytes.
// A file is written whole or not at all: it is made under a temporary
// name beside the target and renamed onto it only once every byte is out.
#pragma once

#include "capture_device.h"
#include "pixel_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumograb {

// The frame a run keeps for its still picture. The run hands it the last
// frame of each pass before the buffer goes back to the driver; it is
// converted once there, with the screen's own arithmetic but at 8 bits a
// channel, so that converting costs nothing on the frames in between.
// A compressed JPEG frame is kept as it is and written as a .jpg.
class still_picture {
  public:
    // Prepares to keep frames of `format` for `path`: 0, or -1 after its
    // line when the format has no picture or the memory is short.
    int prepare(const capture_format &format, const char *path);
    // Keeps this frame in place of the one kept before. `view` is its
    // picture for the conversion (null when the frame does not hold the
    // whole picture), `bytes` and `size` its first plane as delivered.
    void keep(const frame_view *view, const unsigned char *bytes, size_t size);
    // Writes the kept frame and prints the line that names the file: 0, or
    // -1 after its line (no frame was kept, or the write failed).
    int write() const;

  private:
    std::string path_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool jpeg_ = false;
    bool kept_ = false;
    std::unique_ptr<unsigned char[]> pixels_;
    size_t size_ = 0;
    size_t used_ = 0;
};

} // namespace lumograb
