#include "capture_run.h"

#include "capture_device.h"
#include "display.h"
#include "kernel_io.h"
#include "settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <memory>

namespace lumograb {

namespace {

// The wait for a frame is cut into slices so that a sensor that stops
// delivering cannot hold the run forever. While frames flow, a slice never
// runs out and nothing differs from a plain blocking dequeue.
constexpr int FRAME_WAIT_SLICE_MS = 100;
// A wait is given up only after this many empty slices (2 s) and only
// once the pass is over or a stop is requested: a slow sensor still
// delivers the pass's last frame.
constexpr int FRAME_WAIT_GIVE_UP_SLICES = 20;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Releases the capture buffers of the current pass on every way out of
// the run, before the descriptor is closed.
class BufferRelease {
  public:
    explicit BufferRelease(int fd) : fd_(fd) {}
    ~BufferRelease() { release_buffers(fd_); }
    BufferRelease(const BufferRelease &) = delete;
    BufferRelease &operator=(const BufferRelease &) = delete;

  private:
    int fd_;
};

bool pass_time_left(const timeval &tv1, const timeval &tv2) {
    return static_cast<int32_t>(tv2.tv_sec - tv1.tv_sec) < g_timeout;
}

// True when a frame can be dequeued (or the descriptor cannot be waited
// on, so the dequeue itself has to wait); false when the wait was given up.
bool wait_for_frame(int fd_v4l, const timeval &tv1) {
    pollfd p;
    p.fd = fd_v4l;
    p.events = POLLIN;
    p.revents = 0;
    int empty = 0;
    for (;;) {
        int r = kio::poll(&p, 1, FRAME_WAIT_SLICE_MS);
        if (r > 0) {
            return true;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (++empty < FRAME_WAIT_GIVE_UP_SLICES) {
            continue;
        }
        timeval now{};
        kio::gettimeofday(&now);
        if (quitflag.load() != 0 || !pass_time_left(tv1, now)) {
            return false;
        }
    }
}

// Bytes of a buffer that one frame is read from: the recorded bytes, or
// what the conversion reads.
uint64_t frame_bytes_read(bool record, int out_w, int out_h) {
    if (record) {
        return g_frame_size < 0 ? UINT64_MAX : static_cast<uint64_t>(g_frame_size);
    }
    uint64_t bpp = 0;
    if (g_cap_fmt == FOURCC_YUYV || g_cap_fmt == FOURCC_UYVY) {
        bpp = 2;
    } else if (g_cap_fmt == FOURCC_YUV4) {
        bpp = 4;
    }
    return static_cast<uint64_t>(out_w) * static_cast<uint64_t>(out_h) * bpp;
}

bool buffers_hold_frames(uint64_t bytes) {
    for (const testbuffer &b : buffers) {
        if (bytes > b.length) {
            return false;
        }
    }
    return true;
}

} // namespace

int v4l_capture_test(int fd_v4l) {
    UniqueFd fd(fd_v4l);
    const bool record = g_saved_to_file == 1;
    File fd_y_file;
    fb_display display;
    int out_w = 0;
    int out_h = 0;

    if (record) {
        fd_y_file.reset(std::fopen(g_saved_filename, "wb"));
        if (!fd_y_file) {
            std::puts("Unable to create y frame recording file");
            return -1;
        }
    } else {
        out_w = g_out_width;
        out_h = g_out_height;
        if (display.fb_setup(out_w, out_h) < 0) {
            return -1;
        }
    }
    const uint64_t frame_bytes = frame_bytes_read(record, out_w, out_h);
    BufferRelease release_on_exit(fd.get());
    bool write_failed = false;

    for (;;) {
        if (!record) {
            display.fb_begin_pass();
        }
        if (start_capturing(fd.get()) < 0) {
            std::puts("start_capturing failed");
            return -1;
        }
        if (!buffers_hold_frames(frame_bytes)) {
            std::puts("Image size exceeds the capture buffer size");
            stop_capturing(fd.get());
            return -1;
        }
        timeval tv1{};
        kio::gettimeofday(&tv1);

        for (;;) {
            v4l2_buffer buf;
            std::memset(&buf, 0, sizeof buf);
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = static_cast<uint32_t>(g_mem_type);
            if (!wait_for_frame(fd.get(), tv1)) {
                std::puts("No frame from the capture device");
                break;
            }
            // An index outside the three buffers is a driver fault: there is
            // no mapping to read it from.
            if (xioctl(fd.get(), VIDIOC_DQBUF, &buf) < 0 || buf.index >= CAPTURE_BUFFER_COUNT) {
                std::puts("VIDIOC_DQBUF failed.");
                break;
            }
            unsigned char *frame = buffers[buf.index].start;
            if (record) {
                if (g_frame_size > 0 && std::fwrite(frame, static_cast<size_t>(g_frame_size), 1,
                                                    fd_y_file.get()) != 1) {
                    std::puts("Unable to write y frame recording file");
                    write_failed = true;
                }
            } else {
                // One conversion, straight into the page drawn next.
                display.fb_show_frame(frame, out_w, out_h);
            }
            if (xioctl(fd.get(), VIDIOC_QBUF, &buf) < 0) {
                std::puts("VIDIOC_QBUF failed");
                break;
            }
            if (write_failed) {
                break;
            }
            timeval tv2{};
            kio::gettimeofday(&tv2);
            if (!pass_time_left(tv1, tv2) || quitflag.load() != 0) {
                break;
            }
        }

        if (!record) {
            display.fb_restore_view();
        }
        if (stop_capturing(fd.get()) < 0) {
            std::puts("stop_capturing failed");
        }
        if (!write_failed && g_loop > 0 && quitflag.load() == 0) {
            std::printf("loop %d done!\n", g_loop);
            --g_loop;
            continue;
        }
        break;
    }

    if (!record) {
        display.fb_release();
    } else {
        // The stream's buffer is written out here; a failure now is data
        // lost just the same.
        std::FILE *f = fd_y_file.release();
        if (std::fclose(f) != 0 && !write_failed) {
            std::puts("Unable to write y frame recording file");
            write_failed = true;
        }
    }
    fd.reset();
    return write_failed ? -1 : 0;
}

} // namespace lumograb
