// A simulated V4L2 node: capabilities, a table of formats, frame sizes and
// intervals, streaming parameters and formats.
#pragma once

#include "sim.h"

#include <linux/videodev2.h>
#include <vector>

namespace sim {

struct Interval {
    uint32_t numerator;
    uint32_t denominator;
};

struct FrameSize {
    uint32_t width;
    uint32_t height;
    std::vector<Interval> intervals;
    // V4L2_FRMSIZE_TYPE_DISCRETE, or STEPWISE / CONTINUOUS with the range
    // below (only index 0 is answered then, as drivers do).
    uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
    v4l2_frmsize_stepwise stepwise{};
};

struct Format {
    uint32_t pixelformat;
    std::vector<FrameSize> sizes;
};

struct VideoConfig {
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Reported only when capabilities has V4L2_CAP_DEVICE_CAPS.
    uint32_t device_caps = 0;
    std::vector<Format> formats;
    bool refuse_g_parm = false;
    // Non-zero: the size VIDIOC_S_FMT settles on, whatever was asked.
    uint32_t adjust_width = 0;
    uint32_t adjust_height = 0;
    // Non-zero: the sizeimage reported, whatever the format needs.
    uint32_t sizeimage = 0;
    // Non-zero: the time per frame the device settles on after S_PARM.
    v4l2_fract timeperframe{0, 0};
};

class VideoNode : public Node {
  public:
    explicit VideoNode(VideoConfig config);
    int ioctl(unsigned long request, void *arg) override;

    VideoConfig config;
    // What the tool last set.
    v4l2_streamparm parm{};
    bool parm_set = false;
    v4l2_format fmt{};

  private:
    const Format *find_format(uint32_t pixelformat) const;
    void fill_format(uint32_t pixelformat, uint32_t width, uint32_t height);
};

// Bytes a pixel of the simulated layouts take (YUV4 4, everything else 2).
uint32_t bytes_per_pixel(uint32_t pixelformat);

// A capture device with one YUYV format and the given discrete sizes, each
// with intervals 1/30 and 1/15.
VideoConfig simple_camera(std::vector<std::pair<uint32_t, uint32_t>> sizes = {{640, 480},
                                                                              {320, 240}});

// Adds a VideoNode at path and returns it.
std::shared_ptr<VideoNode> add_video(const std::string &path, VideoConfig config);

} // namespace sim
