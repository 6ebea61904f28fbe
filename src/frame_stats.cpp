/*
 * Reduces each frame's sequence number, timestamp and flags to running counts and extremes, so
 * memory use does not grow with the pass. add takes frames in the order they were dequeued, while
 * shown separately collects latencies for those that reached a screen. Span, rate and jitter are
 * worked out from these only when asked for, and print_frame_stats joins them into one line.
 */
#include "frame_stats.h"

#include <cinttypes>
#include <cstdio>
#include <linux/videodev2.h>

namespace lumograb {

namespace {

int64_t to_us(const timeval &tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

} // namespace

void FrameStats::add(uint32_t sequence, const timeval &timestamp, uint32_t flags) {
    const int64_t us = to_us(timestamp);
    if (frames_ == 0) {
        first_us_ = us;
    } else {
        // Unsigned subtraction carries across the wrap: from 0xFFFFFFFE to 1 the step is 3, so 2
        // frames were dropped. A restart from 500 to 0 gives a step above 2^31 and is ignored.
        const uint32_t step = sequence - last_sequence_;
        if (step != 0 && step < 0x80000000u) {
            dropped_ += step - 1;
        }
    }
    if (frames_ > 0) {
        const int64_t interval = us - last_us_;
        // frames_ is still 1 when the second frame arrives, so the first interval replaces the
        // initial zeros in both extremes.
        if (frames_ == 1 || interval < interval_min_) {
            interval_min_ = interval;
        }
        if (frames_ == 1 || interval > interval_max_) {
            interval_max_ = interval;
        }
    }
    if ((flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        // Nothing sets this back, so one frame with another clock marks the whole pass.
        monotonic_ = false;
    }
    last_sequence_ = sequence;
    last_us_ = us;
    if ((flags & V4L2_BUF_FLAG_ERROR) != 0) {
        ++broken_;
    }
    ++frames_;
}

int64_t FrameStats::span_us() const {
    if (frames_ < 2 || last_us_ < first_us_) {
        return 0;
    }
    return last_us_ - first_us_;
}

void FrameStats::shown(const timeval &captured, int64_t shown_us) {
    const int64_t l = shown_us - to_us(captured);
    if (latencies_ == 0 || l < latency_min_) {
        latency_min_ = l;
    }
    if (latencies_ == 0 || l > latency_max_) {
        latency_max_ = l;
    }
    latency_sum_ += l;
    ++latencies_;
}

int64_t FrameStats::latency_mean_us() const {
    return latencies_ == 0 ? 0 : latency_sum_ / static_cast<int64_t>(latencies_);
}

int64_t FrameStats::jitter_min_us() const {
    if (frames_ < 2) {
        return 0;
    }
    // The intervals add up to last minus first, so their mean needs no stored sum. Timestamps of
    // 0, 33 and 70 ms give intervals of 33 and 37, a mean of 35 and jitter of -2 and +2 ms.
    return interval_min_ - (last_us_ - first_us_) / static_cast<int64_t>(frames_ - 1);
}

int64_t FrameStats::jitter_max_us() const {
    if (frames_ < 2) {
        return 0;
    }
    return interval_max_ - (last_us_ - first_us_) / static_cast<int64_t>(frames_ - 1);
}

double FrameStats::fps() const {
    const int64_t span = span_us();
    if (span <= 0) {
        return 0.0;
    }
    // 31 frames over one second enclose 30 intervals, hence 30 fps.
    return static_cast<double>(frames_ - 1) * 1e6 / static_cast<double>(span);
}

void print_frame_stats(int pass, const FrameStats &stats) {
    // Milliseconds rounded to the nearest, in integers: the seconds print
    // exactly as the timestamps give them, whatever the width of a double.
    const int64_t ms = (stats.span_us() + 500) / 1000;
    // A span of 1234567 us rounds to 1235 ms and prints as 1.235.
    std::printf("pass %d: %" PRIu64 " frames in %" PRId64 ".%03" PRId64 " s, %.2f fps, %" PRIu64
                " dropped, %" PRIu64 " broken",
                pass, stats.frames(), ms / 1000, ms % 1000, stats.fps(), stats.dropped(),
                stats.broken());
    const auto ms2 = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    if (stats.frames() == 0) {
        std::putchar('\n');
        return;
    }
    if (!stats.monotonic()) {
        std::puts(", timestamps not monotonic");
        return;
    }
    if (stats.latencies() > 0) {
        std::printf(", latency %.1f/%.1f/%.1f ms", ms2(stats.latency_min_us()),
                    ms2(stats.latency_mean_us()), ms2(stats.latency_max_us()));
    }
    if (stats.frames() >= 2) {
        std::printf(", jitter %+.1f/%+.1f ms", ms2(stats.jitter_min_us()),
                    ms2(stats.jitter_max_us()));
    }
    std::putchar('\n');
}

} // namespace lumograb
