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

    // A frame captured at `captured` (its buffer's timestamp) came on the
    // screen at `shown_us` (CLOCK_MONOTONIC microseconds).
    void shown(const timeval &captured, int64_t shown_us);
    // Whether every frame's timestamp was CLOCK_MONOTONIC (flagged
    // V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC); only then do the latency and the
    // intervals mean anything.
    bool monotonic() const { return frames_ > 0 && monotonic_; }
    uint64_t latencies() const { return latencies_; }
    int64_t latency_min_us() const { return latency_min_; }
    int64_t latency_max_us() const { return latency_max_; }
    int64_t latency_mean_us() const;
    // The intervals from each frame's timestamp to the next one's, less
    // their mean: the earliest and the latest frame against the steady
    // rate. 0 with fewer than two frames.
    int64_t jitter_min_us() const;
    int64_t jitter_max_us() const;

  private:
    uint64_t frames_ = 0;
    uint64_t dropped_ = 0;
    uint64_t broken_ = 0;
    uint32_t last_sequence_ = 0;
    int64_t first_us_ = 0;
    int64_t last_us_ = 0;
    bool monotonic_ = true;
    int64_t interval_min_ = 0;
    int64_t interval_max_ = 0;
    uint64_t latencies_ = 0;
    int64_t latency_min_ = 0;
    int64_t latency_max_ = 0;
    int64_t latency_sum_ = 0;
};

// Prints "pass N: F frames in S.SSS s, R.RR fps, D dropped, E broken",
// then, with monotonic timestamps, ", latency A/B/C ms" (min, mean, max;
// frames shown on a screen) and ", jitter -D/+E ms" (two frames or more),
// else ", timestamps not monotonic" (a pass with frames).
void print_frame_stats(int pass, const FrameStats &stats);

} // namespace lumograb
