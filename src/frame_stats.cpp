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
        const uint32_t step = sequence - last_sequence_;
        if (step != 0 && step < 0x80000000u) {
            dropped_ += step - 1;
        }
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

double FrameStats::fps() const {
    const int64_t span = span_us();
    if (span <= 0) {
        return 0.0;
    }
    return static_cast<double>(frames_ - 1) * 1e6 / static_cast<double>(span);
}

void print_frame_stats(int pass, const FrameStats &stats) {
    // Milliseconds rounded to the nearest, in integers: the seconds print
    // exactly as the timestamps give them, whatever the width of a double.
    const int64_t ms = (stats.span_us() + 500) / 1000;
    std::printf("pass %d: %" PRIu64 " frames in %" PRId64 ".%03" PRId64 " s, %.2f fps, %" PRIu64
                " dropped, %" PRIu64 " broken\n",
                pass, stats.frames(), ms / 1000, ms % 1000, stats.fps(), stats.dropped(),
                stats.broken());
}

} // namespace lumograb
