#include "capture_run.h"

#include "capture_device.h"
#include "csc.h"
#include "display.h"
#include "frame_stats.h"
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
// what the conversion reads (nothing for a format it cannot show).
uint64_t frame_bytes_read(bool record, const picture_layout &shown) {
    if (record) {
        return g_frame_size < 0 ? UINT64_MAX : static_cast<uint64_t>(g_frame_size);
    }
    return shown.bytes;
}

bool buffers_hold_frames(uint64_t bytes) {
    for (const testbuffer &b : buffers) {
        if (bytes > b.length) {
            return false;
        }
    }
    return true;
}

// Where the picture of a dequeued frame lies in its buffer's mapping. A
// single-planar frame is the first g_frame_size bytes, as the buffers were
// checked to hold. A multi-planar frame starts data_offset bytes into its
// plane (after a header) and, in a recording, ends at its bytesused (the
// image size when the driver leaves that 0). False when the driver's
// numbers put any byte that is to be read outside the mapping.
bool picture_of(const buffer_record &rec, bool record, uint64_t display_bytes,
                unsigned char **start, size_t *bytes) {
    const testbuffer &b = buffers[rec.index()];
    const uint64_t begin = rec.data_offset();
    uint64_t end = 0;
    if (!record) {
        end = begin + display_bytes;
    } else if (g_buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        end = rec.bytesused() != 0 ? rec.bytesused() : static_cast<uint64_t>(g_frame_size);
    } else {
        end = static_cast<uint64_t>(g_frame_size);
    }
    if (begin > end || end > b.length) {
        return false;
    }
    *start = b.start + begin;
    *bytes = static_cast<size_t>(end - begin);
    return true;
}

// The recording file. Frames are written with write() from where they lie,
// without a copy. Some memory cannot be handed to a file system directly:
// a write from the DMA buffers that many capture drivers hand out fails
// with EFAULT on 9p, NFS and the like. From the first such frame on, every
// frame goes through one copy in ordinary memory, made once for the run.
class recording_file {
  public:
    explicit recording_file(std::FILE *f) : file_(f) {}

    bool is_open() const { return file_ != nullptr; }

    // 0 when all bytes reached the file; -1 on any failure.
    int write_frame(const unsigned char *p, size_t bytes) {
        size_t done = 0;
        if (!through_copy_) {
            if (write_all(p, bytes, &done) == 0) {
                return 0;
            }
            if (errno != EFAULT) {
                return -1;
            }
            through_copy_ = true;
        }
        const size_t rest = bytes - done;
        if (rest > copy_size_) {
            size_t size = rest;
            for (const testbuffer &b : buffers) {
                size = b.length > size ? b.length : size;
            }
            copy_.reset(new (std::nothrow) unsigned char[size]);
            copy_size_ = copy_ ? size : 0;
            if (!copy_) {
                return -1;
            }
        }
        std::memcpy(copy_.get(), p + done, rest);
        size_t copied = 0;
        return write_all(copy_.get(), rest, &copied);
    }

    // Closes the file: 0, or -1 when the close reports the loss of data
    // (network file systems report write errors there).
    int close() { return std::fclose(file_.release()) == 0 ? 0 : -1; }

  private:
    int write_all(const unsigned char *p, size_t bytes, size_t *done) {
        const int fd = fileno(file_.get());
        while (*done < bytes) {
            ssize_t n = kio::write(fd, p + *done, bytes - *done);
            if (n > 0) {
                *done += static_cast<size_t>(n);
            } else if (n == 0) {
                errno = EIO;
                return -1;
            } else if (errno != EINTR) {
                return -1;
            }
        }
        return 0;
    }

    File file_;
    bool through_copy_ = false;
    std::unique_ptr<unsigned char[]> copy_;
    size_t copy_size_ = 0;
};

} // namespace

int v4l_capture_test(int fd_v4l) {
    UniqueFd fd(fd_v4l);
    const bool record = g_saved_to_file == 1;
    fb_display display;
    int out_w = 0;
    int out_h = 0;

    // The stream only creates (or empties) the file and closes it; the
    // frames go to its descriptor directly.
    recording_file fd_y_file(record ? std::fopen(g_saved_filename, "wb") : nullptr);
    if (record) {
        if (!fd_y_file.is_open()) {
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
    const picture_layout shown = record ? picture_layout{} : picture_layout_of(out_w, out_h);
    const uint64_t frame_bytes = frame_bytes_read(record, shown);
    BufferRelease release_on_exit(fd.get());
    bool write_failed = false;
    // Any line that reports a failure of the run makes its result -1.
    bool failed = false;
    int pass = 0;

    for (;;) {
        FrameStats stats;
        ++pass;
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
            buffer_record buf;
            if (!wait_for_frame(fd.get(), tv1)) {
                std::puts("No frame from the capture device");
                failed = true;
                break;
            }
            // An index outside the three buffers, or a picture that the
            // driver places (partly) outside its buffer, is a driver fault:
            // there is no mapping to read it from.
            unsigned char *picture = nullptr;
            size_t picture_size = 0;
            if (xioctl(fd.get(), VIDIOC_DQBUF, buf.get()) < 0 ||
                buf.index() >= CAPTURE_BUFFER_COUNT ||
                !picture_of(buf, record, frame_bytes, &picture, &picture_size)) {
                std::puts("VIDIOC_DQBUF failed.");
                failed = true;
                break;
            }
            stats.add(buf.sequence(), buf.timestamp(), buf.flags());
            if (record) {
                if (picture_size > 0 && fd_y_file.write_frame(picture, picture_size) < 0) {
                    std::puts("Unable to write y frame recording file");
                    write_failed = true;
                    failed = true;
                }
            } else {
                // One conversion, straight into the page drawn next.
                display.fb_show_frame(picture_view(shown, picture, out_w, out_h));
            }
            if (xioctl(fd.get(), VIDIOC_QBUF, buf.get()) < 0) {
                std::puts("VIDIOC_QBUF failed");
                failed = true;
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
            failed = true;
        }
        if (g_stats != 0) {
            print_frame_stats(pass, stats);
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
        // A pan or flip that failed let the run go on, but the screen did
        // not show what it should have.
        failed = failed || display.failure_reported();
    } else if (fd_y_file.close() < 0 && !write_failed) {
        // A failure reported now is data lost just the same.
        std::puts("Unable to write y frame recording file");
        failed = true;
    }
    fd.reset();
    return failed ? -1 : 0;
}

} // namespace lumograb
