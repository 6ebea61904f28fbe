// Zero-copy display: a screen whose plane scans out the capture format
// shows the camera's buffers themselves, exported by the camera and
// imported by the screen, instead of converting each frame. The run asks
// its screen for this side (screen::scanout) and hands it the buffers of
// every pass; the screen says which buffers it still holds and gives them
// back once nothing scans them out any more.
#pragma once

#include "pixel_format.h"

#include <cstdint>

namespace lumograb {

// Buffers a pass shown directly asks the camera for. The screen holds up
// to two (one on view, one a flip is under way to), and the run one more
// from its dequeue until the flip to it, which first waits for the flip
// before it; the camera must still have two queued, one to fill and the
// next ready when that frame ends, or it drops frames while the screen
// waits for its vertical blank: 2 + 1 + 2. With fewer the frames are
// converted, which needs the capture run's usual three.
constexpr int SCANOUT_BUFFERS = 5;
// Memory planes a buffer has at most.
constexpr int SCANOUT_PLANES = 3;

// How the run's frames lie in their buffers, as setup negotiated them:
// the V4L2 format, the size, the memory planes of a buffer and where each
// colour plane lies in them (before any data_offset).
struct scanout_frames {
    uint32_t v4l2_fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int mem_planes = 1;
    int colour_planes = 1;
    plane_layout layout[3]{};
};

class camera_scanout {
  public:
    virtual ~camera_scanout() = default;

    // True while the frames are to be shown as they are: the screen's
    // line said so, and nothing has refused it since.
    virtual bool direct() const = 0;
    // At the start of a pass: takes the buffers, dmabuf[i][p] the dma-buf
    // of memory plane p of buffer i (descriptors that stay the caller's).
    // False after its line: the frames are converted from now on.
    virtual bool import_buffers(const int (*dmabuf)[SCANOUT_PLANES], int count) = 0;
    // The camera cannot export its buffers (`why`, e.g. "VIDIOC_EXPBUF
    // failed"): prints the line, and the frames are converted from now on.
    virtual void refuse(const char *why) = 0;
    // Shows buffer `index`, whose memory planes start data_offset[p] bytes
    // into their buffers, by a flip to it. True: the screen holds the
    // buffer until given_back() names it. False: it is not shown and not
    // held (a refusal has printed its line): convert the frame instead.
    virtual bool show_buffer(uint32_t index, const uint32_t *data_offset) = 0;
    // Whether the screen holds buffer `index` (on view, or a flip to it
    // under way).
    virtual bool holds(uint32_t index) const = 0;
    // The buffers the screen has given up since the last call, each once:
    // nothing scans them out any more. Their count; their indices in out.
    virtual int given_back(uint32_t out[SCANOUT_BUFFERS]) = 0;
    // The buffers that came on view since the last call, each with the
    // time it did (CLOCK_MONOTONIC microseconds: the page-flip event's, or
    // the end of the mode set): their count.
    virtual int came_on_view(uint32_t index[SCANOUT_BUFFERS], int64_t us[SCANOUT_BUFFERS]) = 0;

  protected:
    camera_scanout() = default;
};

} // namespace lumograb
