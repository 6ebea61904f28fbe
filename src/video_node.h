// The requests on a V4L2 video node that both capture setup and the
// media-controller pipeline make: what kind of capture node it is, and its
// format read, asked for and read back, through either buffer API.
#pragma once

#include <cstdint>
#include <linux/videodev2.h>
#include <string>

namespace lumograb {

// The tool holds at most this many memory planes of a buffer.
constexpr int MAX_BUFFER_PLANES = 3;

// On a device with several nodes, `capabilities` describes the whole
// device and `device_caps` the node that was opened.
uint32_t node_caps(const v4l2_capability &cap);

// The buffer type a capture node is driven with, 0 for a node that is none.
// A node that offers both APIs keeps the single-planar one.
uint32_t capture_type_of(const v4l2_capability &cap);

inline bool multiplanar(uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// A format as either API states it: the multi-planar one with each of its
// memory planes (up to the tool's three; `planes` is the driver's count).
struct frame_format {
    uint32_t width;
    uint32_t height;
    uint32_t pixelformat;
    uint32_t bytesperline;
    uint32_t sizeimage;
    uint32_t planes;
    uint32_t plane_bytesperline[MAX_BUFFER_PLANES];
    uint32_t plane_sizeimage[MAX_BUFFER_PLANES];
};

frame_format format_of(const v4l2_format &f);

// A cleared format request of `type` for a size and pixel format.
void format_request(v4l2_format *f, uint32_t type, uint32_t width, uint32_t height,
                    uint32_t pixelformat);

// VIDIOC_G_FMT of `type` into *out: the request's own result (0 or -1).
int get_node_format(int fd, uint32_t type, frame_format *out);
// VIDIOC_S_FMT of `type` for the size and pixel format; the driver's
// answer into *out. The request's own result (0 or -1).
int set_node_format(int fd, uint32_t type, uint32_t width, uint32_t height, uint32_t pixelformat,
                    frame_format *out);

} // namespace lumograb
