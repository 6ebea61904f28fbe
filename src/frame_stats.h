// Frame statistics of one capture pass, from what the driver tells about
// each frame it hands back: its sequence number, its timestamp and its
// flags. Asked for with -stats 1.
#pragma once

#include <cstdint>
#include <sys/time.h>

namespace lumograb {

// A pure accumulator: fed every successfully dequeued buffer of a pass, it
// keeps four numbers and allocates nothing.
class FrameStats {
  public:
    void add(uint32_t sequence, const timeval &timestamp, uint32_t flags);

    uint64_t frames() const { return frames_; }
    // Sequence numbers missing between the first frame and the last: a step
    // of k from one frame to the next counts k - 1. Sequence numbers are
    // 32-bit and wrap, so the step is taken modulo 2^32; a step of 2^31 or
    // more is the counter going back (a driver restarting it), not four
    // billion lost frames, and counts nothing, nor does a repeated number.
    uint64_t dropped() const { return dropped_; }
    // Frames the driver flagged with V4L2_BUF_FLAG_ERROR.
    uint64_t broken() const { return broken_; }
    // Microseconds from the first frame's timestamp to the last one's; 0
    // with fewer than two frames, and 0 when the last timestamp is earlier
    // than the first (a clock that went back gives no duration to trust).
    int64_t span_us() const;
    // (frames - 1) / span; 0 when there is no span to divide by.
    double fps() const;

  private:
    uint64_t frames_ = 0;
    uint64_t dropped_ = 0;
    uint64_t broken_ = 0;
    uint32_t last_sequence_ = 0;
    int64_t first_us_ = 0;
    int64_t last_us_ = 0;
};

// Prints "pass N: F frames in S.SSS s, R.RR fps, D dropped, E broken".
void print_frame_stats(int pass, const FrameStats &stats);

} // namespace lumograb
