#include "capture_run.h"

#include "capture_device.h"
#include "csc.h"
#include "display.h"
#include "frame_stats.h"
#include "kernel_io.h"
#include "pixel_format.h"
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

// The distance in bytes from one line of a captured frame to the next:
// the driver's line distance, but never less than a line of out_w pixels.
// A line distance shorter than a line (lines that overlap) is no layout a
// driver may report; stepping by whole lines keeps every read inside what
// the capture buffers were checked to hold.
size_t frame_line_bytes(int out_w) {
    const pixel_format_info *f = pixel_format_find(static_cast<uint32_t>(g_cap_fmt));
    const size_t line =
        out_w > 0 && f != nullptr
            ? static_cast<size_t>(plane_line_bytes(*f, 0, static_cast<uint32_t>(out_w)))
            : 0;
    const size_t stride = g_bytesperline > 0 ? static_cast<size_t>(g_bytesperline) : 0;
    return stride > line ? stride : line;
}

// Bytes a picture of out_w x out_h pixels takes in a buffer as the driver
// lays it out: every line but the last up to the start of the next, which
// may be padded, and the last up to its last pixel. A format the
// conversion does not know is not read at all.
uint64_t picture_bytes(int out_w, int out_h) {
    const int bpp = csc_bytes_per_pixel(g_cap_fmt);
    if (bpp == 0 || out_w <= 0 || out_h <= 0) {
        return 0;
    }
    const uint64_t line = static_cast<uint64_t>(out_w) * static_cast<uint64_t>(bpp);
    return (static_cast<uint64_t>(out_h) - 1) * frame_line_bytes(out_w) + line;
}

// The image size of memory plane p, as setup negotiated it.
uint64_t plane_image_size(int p) {
    const int size = buffer_planes() == 1 ? g_frame_size : g_plane_sizeimage[p];
    return size < 0 ? UINT64_MAX : static_cast<uint64_t>(size);
}

// How the frames of the run are read, worked out once before the first
// pass from what setup negotiated: where the colour planes lie in the
// memory planes (when the format is one the tool can lay out), and how
// many bytes of each memory plane a frame is read from past its
// data_offset: the recorded image size, or what the screen reads.
struct frame_reading {
    const pixel_format_info *format = nullptr;
    bool laid_out = false;
    plane_layout layout[3]{};
    uint64_t needed[MAX_BUFFER_PLANES]{};
};

frame_reading frame_reading_of(bool record, int out_w, int out_h) {
    frame_reading r;
    r.format = pixel_format_find(static_cast<uint32_t>(g_cap_fmt));
    const int planes = buffer_planes();
    uint32_t strides[MAX_BUFFER_PLANES];
    // Setup has checked the image sizes; the buffers are checked at every
    // pass against what the layout reads.
    uint64_t bytes[MAX_BUFFER_PLANES];
    for (int p = 0; p < MAX_BUFFER_PLANES; ++p) {
        const int stride = p == 0 ? g_bytesperline : g_plane_bytesperline[p];
        strides[p] = stride > 0 ? static_cast<uint32_t>(stride) : 0;
        bytes[p] = UINT64_MAX;
    }
    r.laid_out = r.format != nullptr && out_w >= 0 && out_h >= 0 &&
                 frame_layout_of(*r.format, static_cast<uint32_t>(out_w),
                                 static_cast<uint32_t>(out_h), strides, bytes, planes, r.layout);
    for (int p = 0; p < planes; ++p) {
        r.needed[p] = record ? plane_image_size(p) : 0;
    }
    if (!record) {
        if (r.laid_out) {
            for (int c = 0; c < r.format->planes; ++c) {
                const plane_layout &l = r.layout[c];
                const uint64_t end = plane_end(l);
                r.needed[l.mem] = end > r.needed[l.mem] ? end : r.needed[l.mem];
            }
        }
        const uint64_t packed = picture_bytes(out_w, out_h);
        r.needed[0] = packed > r.needed[0] ? packed : r.needed[0];
    }
    return r;
}

bool buffers_hold_frames(const frame_reading &r) {
    for (const testbuffer &b : buffers) {
        for (int p = 0; p < buffer_planes(); ++p) {
            if (r.needed[p] > b.plane(p).length) {
                return false;
            }
        }
    }
    return true;
}

// Where the bytes of memory plane p of a dequeued frame lie in its
// mapping. A single-planar frame is the first g_frame_size bytes, as the
// buffers were checked to hold; a compressed one ends at its bytesused. A
// multi-planar frame's plane starts data_offset bytes into the plane
// (after a header) and, in a recording, ends at its bytesused (the image
// size when the driver leaves that 0). False when the driver's numbers put
// any byte that is to be read outside the mapping.
bool plane_of(const buffer_record &rec, int p, bool record, const frame_reading &r,
              unsigned char **start, size_t *bytes) {
    const buffer_plane b = buffers[rec.index()].plane(p);
    const bool mplane = g_buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    const uint64_t used = rec.bytesused(p);
    const uint64_t begin = rec.data_offset(p);
    uint64_t end = 0;
    if (mplane || g_compressed != 0) {
        end = used != 0 ? used : plane_image_size(p);
        if (used > b.length) {
            return false;
        }
    } else {
        end = plane_image_size(p);
    }
    if (begin > end) {
        return false;
    }
    if (!record) {
        end = begin + r.needed[p];
    }
    if (end > b.length) {
        return false;
    }
    *start = b.start + begin;
    *bytes = static_cast<size_t>(end - begin);
    return true;
}

// The picture a dequeued frame carries, for the screen: its colour planes
// where the layout puts them, each memory plane from its data_offset on.
// A format without a layout hands on its first plane alone, which the
// screen does not convert.
frame_view view_of(const frame_reading &r, unsigned char *const *mem, int out_w, int out_h) {
    if (r.laid_out) {
        return frame_view_of(*r.format, out_w, out_h, mem, r.layout);
    }
    frame_view v{};
    v.format = r.format;
    v.width = out_w;
    v.height = out_h;
    v.planes = 1;
    v.plane[0] = frame_plane{mem[0], frame_line_bytes(out_w), static_cast<size_t>(r.needed[0])};
    return v;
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
                for (int p = 0; p < MAX_BUFFER_PLANES; ++p) {
                    size = b.plane(p).length > size ? b.plane(p).length : size;
                }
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
    std::unique_ptr<screen> display;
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
        display = open_screen(out_w, out_h);
        if (!display) {
            return -1;
        }
    }
    const frame_reading reading = frame_reading_of(record, out_w, out_h);
    BufferRelease release_on_exit(fd.get());
    bool write_failed = false;
    // Any line that reports a failure of the run makes its result -1.
    bool failed = false;
    int pass = 0;

    for (;;) {
        FrameStats stats;
        ++pass;
        if (!record) {
            display->begin_pass();
        }
        if (start_capturing(fd.get()) < 0) {
            std::puts("start_capturing failed");
            return -1;
        }
        if (!buffers_hold_frames(reading)) {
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
            // An index outside the three buffers, a plane count that is not
            // the format's, or a picture that the driver places (partly)
            // outside its buffer, is a driver fault: there is no mapping to
            // read it from.
            unsigned char *plane_start[MAX_BUFFER_PLANES] = {};
            size_t plane_size[MAX_BUFFER_PLANES] = {};
            bool bad = xioctl(fd.get(), VIDIOC_DQBUF, buf.get()) < 0 ||
                       buf.index() >= CAPTURE_BUFFER_COUNT ||
                       buf.planes() != static_cast<uint32_t>(buffer_planes());
            for (int p = 0; !bad && p < buffer_planes(); ++p) {
                bad = !plane_of(buf, p, record, reading, &plane_start[p], &plane_size[p]);
            }
            if (bad) {
                std::puts("VIDIOC_DQBUF failed.");
                failed = true;
                break;
            }
            stats.add(buf.sequence(), buf.timestamp(), buf.flags());
            if (record) {
                // The planes one after another, each as the driver filled it.
                for (int p = 0; p < buffer_planes() && !write_failed; ++p) {
                    if (plane_size[p] > 0 &&
                        fd_y_file.write_frame(plane_start[p], plane_size[p]) < 0) {
                        std::puts("Unable to write y frame recording file");
                        write_failed = true;
                        failed = true;
                    }
                }
            } else {
                // One conversion, straight into the page drawn next.
                display->show_frame(view_of(reading, plane_start, out_w, out_h));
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
            display->restore_view();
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
        display->release();
        // A pan or flip that failed let the run go on, but the screen did
        // not show what it should have.
        failed = failed || display->failure_reported();
    } else if (fd_y_file.close() < 0 && !write_failed) {
        // A failure reported now is data lost just the same.
        std::puts("Unable to write y frame recording file");
        failed = true;
    }
    fd.reset();
    return failed ? -1 : 0;
}

} // namespace lumograb
