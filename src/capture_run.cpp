#include "capture_run.h"

#include "capture_device.h"
#include "csc.h"
#include "display.h"
#include "frame_stats.h"
#include "kernel_io.h"
#include "pixel_format.h"
#include "scanout.h"
#include "screen.h"
#include "settings.h"
#include "snapshot.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <memory>

namespace lumograb {

static_assert(SCANOUT_BUFFERS <= CAPTURE_BUFFERS_MAX, "a pass shown directly asks for more "
                                                      "buffers than it can hold");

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

// The image size of memory plane p, as setup negotiated it.
uint64_t plane_image_size(const capture_format &f, int p) {
    return f.plane[p].sizeimage;
}

// How the frames of the run are read, worked out once before the first
// pass from what setup negotiated: where the colour planes lie in the
// memory planes (when the format is one the tool can lay out), and how
// many bytes of each memory plane a frame is read from past its
// data_offset: the recorded image size, or what the screen reads.
struct frame_reading {
    const capture_format *format = nullptr;
    bool record = false;
    bool laid_out = false;
    plane_layout layout[3]{};
    uint64_t needed[MAX_BUFFER_PLANES]{};
    // What the conversion reads of each memory plane past its data_offset.
    uint64_t shown[MAX_BUFFER_PLANES]{};
};

frame_reading frame_reading_of(const capture_format &f, bool record) {
    frame_reading r;
    r.format = &f;
    r.record = record;
    uint32_t strides[MAX_BUFFER_PLANES];
    // Setup has checked the image sizes; the buffers are checked at every
    // pass against what the layout reads.
    uint64_t bytes[MAX_BUFFER_PLANES];
    for (int p = 0; p < MAX_BUFFER_PLANES; ++p) {
        strides[p] = f.plane[p].bytesperline;
        bytes[p] = UINT64_MAX;
    }
    r.laid_out = f.info != nullptr &&
                 frame_layout_of(*f.info, f.width, f.height, strides, bytes, f.planes, r.layout);
    for (int p = 0; p < f.planes; ++p) {
        r.needed[p] = record ? plane_image_size(f, p) : 0;
    }
    if (r.laid_out) {
        for (int c = 0; c < f.info->planes; ++c) {
            const plane_layout &l = r.layout[c];
            const uint64_t end = plane_end(l);
            r.shown[l.mem] = end > r.shown[l.mem] ? end : r.shown[l.mem];
        }
    }
    if (!record) {
        for (int p = 0; p < f.planes; ++p) {
            r.needed[p] = r.shown[p];
        }
    }
    return r;
}

bool buffers_hold_frames(const frame_reading &r, const capture_buffers &bufs) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(bufs.count()); ++i) {
        for (int p = 0; p < bufs.planes(); ++p) {
            if (r.needed[p] > bufs.buffer(i).plane[p].length) {
                return false;
            }
        }
    }
    return true;
}

// The bytes of a dequeued frame that the sink takes: per memory plane,
// where they start in its mapping and how many there are.
struct frame_bytes {
    int planes = 0;
    // The longest plane of any buffer: what a copy on the way to the
    // recording must hold at most.
    size_t copy_size = 0;
    unsigned char *start[MAX_BUFFER_PLANES]{};
    size_t size[MAX_BUFFER_PLANES]{};
    // The bytes the driver delivered (as a recording takes them), and
    // those its mapping holds, from the start on.
    size_t delivered[MAX_BUFFER_PLANES]{};
    size_t room[MAX_BUFFER_PLANES]{};
};

// Where the bytes of memory plane p of a dequeued frame lie in its
// mapping. A single-planar frame is the first image size bytes, as the
// buffers were checked to hold; a compressed one ends at its bytesused. A
// multi-planar frame's plane starts data_offset bytes into the plane
// (after a header) and, in a recording, ends at its bytesused (the image
// size when the driver leaves that 0). False when the driver's numbers put
// any byte that is to be read outside the mapping.
bool plane_of(const buffer_record &rec, const buffer_plane &b, int p, const frame_reading &r,
              frame_bytes *out) {
    const capture_format &f = *r.format;
    const uint64_t used = rec.bytesused(p);
    const uint64_t begin = rec.data_offset(p);
    uint64_t end = 0;
    if (multiplanar(f.buf_type) || f.compressed) {
        end = used != 0 ? used : plane_image_size(f, p);
        if (used > b.length) {
            return false;
        }
    } else {
        end = plane_image_size(f, p);
    }
    if (begin > end) {
        return false;
    }
    const uint64_t delivered = end > b.length ? 0 : end - begin;
    if (!r.record) {
        end = begin + r.needed[p];
    }
    if (end > b.length) {
        return false;
    }
    out->start[p] = b.start + begin;
    out->size[p] = static_cast<size_t>(end - begin);
    out->delivered[p] = static_cast<size_t>(delivered);
    out->room[p] = static_cast<size_t>(b.length - begin);
    return true;
}

// The frame a dequeued buffer holds, or false when the driver handed back
// an index outside the pass's buffers, a plane count that is not the
// format's, or a picture that it places (partly) outside its buffer: there
// is no mapping to read it from.
bool frame_of(const buffer_record &rec, const capture_buffers &bufs, const frame_reading &r,
              frame_bytes *out) {
    if (rec.index() >= static_cast<uint32_t>(bufs.count()) ||
        rec.planes() != static_cast<uint32_t>(bufs.planes())) {
        return false;
    }
    out->planes = bufs.planes();
    for (int p = 0; p < out->planes; ++p) {
        if (!plane_of(rec, bufs.buffer(rec.index()).plane[p], p, r, out)) {
            return false;
        }
    }
    return true;
}

// The picture a dequeued frame carries, for the screen: its colour planes
// where the layout puts them, each memory plane from its data_offset on.
// A format without a layout hands on its first plane alone, which the
// screen does not convert.
frame_view view_of(const frame_reading &r, const frame_bytes &frame) {
    const capture_format &f = *r.format;
    const int w = static_cast<int>(f.width);
    const int h = static_cast<int>(f.height);
    if (r.laid_out) {
        return frame_view_of(*f.info, w, h, frame.start, r.layout);
    }
    frame_view v{};
    v.format = f.info;
    v.width = w;
    v.height = h;
    v.planes = 1;
    v.plane[0] = frame_plane{frame.start[0], f.plane[0].bytesperline, frame.size[0]};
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

    // 0 when all bytes reached the file; -1 on any failure. A copy, when
    // one is needed, is made big enough for `copy_size` bytes at once (the
    // longest plane a buffer has), so that it is made once for the run.
    int write_frame(const unsigned char *p, size_t bytes, size_t copy_size) {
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
            const size_t size = copy_size > rest ? copy_size : rest;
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

// Where the frames of a run go: a recording or a screen, chosen once when
// the run starts.
class frame_sink {
  public:
    virtual ~frame_sink() = default;
    virtual void begin_pass() {}
    // The buffers the pass is to ask the camera for.
    virtual int buffers_wanted() const { return CAPTURE_BUFFER_COUNT; }
    // The buffers of a pass have been requested and queued.
    virtual void buffers_ready(const capture_buffers &) {}
    // Takes one frame, dequeued as `rec`. False when the run must end
    // after it (its line is printed): the recording has lost data.
    virtual bool take(const frame_bytes &frame, const buffer_record &rec) = 0;
    // Whether the sink keeps buffer `index` for now: it goes back to the
    // camera when given_back() names it, not after its frame.
    virtual bool holds(uint32_t) const { return false; }
    // The buffers kept before that the sink no longer needs: their count,
    // their indices in out.
    virtual int given_back(uint32_t[SCANOUT_BUFFERS]) { return 0; }
    // Whether the frames go to a screen (their latency is measured).
    virtual bool shows() const { return false; }
    // Held buffers that came on view since the last call, and when.
    virtual int came_on_view(uint32_t[SCANOUT_BUFFERS], int64_t[SCANOUT_BUFFERS]) { return 0; }
    virtual void end_pass() {}
    // Ends the run's use of the sink: 0, or -1 when a failure was reported
    // that the run went on through, or data was lost at the end.
    virtual int finish() = 0;
};

// Appends every frame, its planes one after another, each as the driver
// filled it.
class recording_sink final : public frame_sink {
  public:
    explicit recording_sink(std::FILE *f) : file_(f) {}
    bool is_open() const { return file_.is_open(); }

    bool take(const frame_bytes &frame, const buffer_record &) override {
        for (int p = 0; p < frame.planes; ++p) {
            if (frame.size[p] > 0 &&
                file_.write_frame(frame.start[p], frame.size[p], frame.copy_size) < 0) {
                std::puts("Unable to write y frame recording file");
                write_failed_ = true;
                return false;
            }
        }
        return true;
    }

    int finish() override {
        // A failure reported by the close is data lost just the same.
        if (file_.close() < 0 && !write_failed_) {
            std::puts("Unable to write y frame recording file");
            return -1;
        }
        return 0;
    }

  private:
    recording_file file_;
    bool write_failed_ = false;
};

// Shows every frame: the buffer itself where the screen scans out its
// format, else one conversion, straight into the page drawn next.
class screen_sink final : public frame_sink {
  public:
    screen_sink(std::unique_ptr<screen> s, const frame_reading &r)
        : screen_(std::move(s)), reading_(r), scanout_(screen_->scanout()) {}

    void begin_pass() override { screen_->begin_pass(); }

    // Enough for the screen to hold its two while the camera goes on, where
    // the buffers are shown as they are; else the usual three.
    int buffers_wanted() const override {
        return scanout_ != nullptr && scanout_->direct() ? SCANOUT_BUFFERS : CAPTURE_BUFFER_COUNT;
    }

    // Exports every memory plane of every buffer and hands them to the
    // screen, which keeps its own references: the descriptors are closed
    // here. Where the camera granted too few for that, the frames are
    // converted from now on.
    void buffers_ready(const capture_buffers &bufs) override {
        if (scanout_ == nullptr || !scanout_->direct()) {
            return;
        }
        if (bufs.count() < SCANOUT_BUFFERS) {
            char why[64];
            std::snprintf(why, sizeof why, "VIDIOC_REQBUFS granted %u of %d buffers",
                          bufs.granted(), SCANOUT_BUFFERS);
            scanout_->refuse(why);
            return;
        }
        UniqueFd owned[SCANOUT_BUFFERS][SCANOUT_PLANES];
        int fds[SCANOUT_BUFFERS][SCANOUT_PLANES];
        for (int i = 0; i < SCANOUT_BUFFERS; ++i) {
            for (int p = 0; p < SCANOUT_PLANES; ++p) {
                fds[i][p] = -1;
                if (p >= bufs.planes()) {
                    continue;
                }
                owned[i][p].reset(bufs.export_plane(static_cast<uint32_t>(i), p));
                if (!owned[i][p].valid()) {
                    scanout_->refuse("VIDIOC_EXPBUF failed");
                    return;
                }
                fds[i][p] = owned[i][p].get();
            }
        }
        scanout_->import_buffers(fds, SCANOUT_BUFFERS);
    }

    bool take(const frame_bytes &frame, const buffer_record &rec) override {
        if (scanout_ != nullptr && scanout_->direct()) {
            uint32_t offsets[SCANOUT_PLANES]{};
            for (int p = 0; p < frame.planes && p < SCANOUT_PLANES; ++p) {
                offsets[p] = rec.data_offset(p);
            }
            if (scanout_->show_buffer(rec.index(), offsets)) {
                return true;
            }
        }
        screen_->show_frame(view_of(reading_, frame));
        return true;
    }
    bool holds(uint32_t index) const override {
        return scanout_ != nullptr && scanout_->holds(index);
    }
    int given_back(uint32_t out[SCANOUT_BUFFERS]) override {
        return scanout_ != nullptr ? scanout_->given_back(out) : 0;
    }
    bool shows() const override { return true; }
    int came_on_view(uint32_t index[SCANOUT_BUFFERS], int64_t us[SCANOUT_BUFFERS]) override {
        return scanout_ != nullptr ? scanout_->came_on_view(index, us) : 0;
    }
    void end_pass() override { screen_->restore_view(); }
    int finish() override {
        screen_->release();
        // A pan or flip that failed let the run go on, but the screen did
        // not show what it should have.
        return screen_->failure_reported() ? -1 : 0;
    }

  private:
    std::unique_ptr<screen> screen_;
    const frame_reading &reading_;
    camera_scanout *scanout_;
};

// Takes the frames and shows them nowhere: a board without a screen whose
// run is there for its still picture.
class no_screen_sink final : public frame_sink {
  public:
    bool take(const frame_bytes &, const buffer_record &) override { return true; }
    int finish() override { return 0; }
};

// Opens the sink the settings ask for: nullptr after its line.
std::unique_ptr<frame_sink> open_sink(bool record, const capture_format &format,
                                      const frame_reading &reading, bool snap) {
    if (record) {
        // The stream only creates (or empties) the file and closes it; the
        // frames go to its descriptor directly.
        auto sink = std::make_unique<recording_sink>(std::fopen(g_saved_filename, "wb"));
        if (!sink->is_open()) {
            std::puts("Unable to create y frame recording file");
            return nullptr;
        }
        return sink;
    }
    // Without any screen a run that keeps its last frame goes on: the
    // picture is what it is for.
    bool none = false;
    // The frames as the screen would scan them out, where they can be laid
    // out and zero-copy is not turned off.
    scanout_frames frames;
    const bool offer = g_zerocopy != 0 && reading.laid_out && !format.compressed &&
                       format.planes <= SCANOUT_PLANES && format.info->planes <= 3;
    if (offer) {
        frames.v4l2_fourcc = format.fourcc;
        frames.width = format.width;
        frames.height = format.height;
        frames.mem_planes = format.planes;
        frames.colour_planes = format.info->planes;
        for (int c = 0; c < frames.colour_planes; ++c) {
            frames.layout[c] = reading.layout[c];
        }
    }
    std::unique_ptr<screen> s =
        open_screen(format.info, static_cast<int>(format.width), static_cast<int>(format.height),
                    snap ? &none : nullptr, offer ? &frames : nullptr);
    if (none) {
        std::puts("Display: no screen, the frames are not shown");
        return std::make_unique<no_screen_sink>();
    }
    if (!s) {
        return nullptr;
    }
    return std::make_unique<screen_sink>(std::move(s), reading);
}

// The latency of frames shown since the last call: those converted end
// their way to the screen when the conversion does (now); those shown as
// they are when the flip to them completed.
void note_shown(FrameStats &stats, frame_sink &sink, const timeval *captured) {
    uint32_t index[SCANOUT_BUFFERS];
    int64_t us[SCANOUT_BUFFERS];
    const int n = sink.came_on_view(index, us);
    for (int i = 0; i < n; ++i) {
        if (index[i] < SCANOUT_BUFFERS) {
            stats.shown(captured[index[i]], us[i]);
        }
    }
}

int64_t monotonic_us() {
    timespec now{};
    if (kio::clock_monotonic(&now) < 0) {
        return -1;
    }
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// Hands the frame to the still picture: its picture when the conversion
// can read the whole of it, and its first plane as delivered.
void keep_still(still_picture &still, const frame_reading &r, const frame_bytes &frame) {
    bool whole = r.laid_out;
    for (int p = 0; whole && p < frame.planes; ++p) {
        whole = r.shown[p] <= frame.room[p];
    }
    const frame_view view = view_of(r, frame);
    still.keep(whole ? &view : nullptr, frame.start[0], frame.delivered[0]);
}

} // namespace

int v4l_capture_test(int fd_v4l, const capture_format &format) {
    UniqueFd fd(fd_v4l);
    const bool record = g_saved_to_file == 1;
    const frame_reading reading = frame_reading_of(format, record);
    const bool snap = g_snap_filename[0] != '\0';
    std::unique_ptr<frame_sink> sink = open_sink(record, format, reading, snap);
    if (!sink) {
        return -1;
    }
    still_picture still;
    if (snap && still.prepare(format, g_snap_filename) < 0) {
        return -1;
    }
    // Goes before the sink, and before the descriptor is closed.
    capture_buffers bufs(fd.get(), format);
    // Any line that reports a failure of the run makes its result -1.
    bool failed = false;
    bool sink_ended = false;
    int pass = 0;

    for (;;) {
        FrameStats stats;
        ++pass;
        sink->begin_pass();
        if (bufs.start_capturing(sink->buffers_wanted()) < 0) {
            std::puts("start_capturing failed");
            return -1;
        }
        if (!buffers_hold_frames(reading, bufs)) {
            std::puts("Image size exceeds the capture buffer size");
            bufs.stop_capturing();
            return -1;
        }
        sink->buffers_ready(bufs);
        frame_bytes frame;
        frame.copy_size = bufs.longest_plane();
        // The capture time of each buffer the screen holds.
        timeval captured[SCANOUT_BUFFERS]{};
        timeval tv1{};
        kio::gettimeofday(&tv1);

        for (;;) {
            buffer_record buf(format);
            if (!wait_for_frame(fd.get(), tv1)) {
                std::puts("No frame from the capture device");
                failed = true;
                break;
            }
            if (xioctl(fd.get(), VIDIOC_DQBUF, buf.get()) < 0 ||
                !frame_of(buf, bufs, reading, &frame)) {
                std::puts("VIDIOC_DQBUF failed.");
                failed = true;
                break;
            }
            stats.add(buf.sequence(), buf.timestamp(), buf.flags());
            if (!sink->take(frame, buf)) {
                sink_ended = true;
                failed = true;
            }
            if (g_stats != 0 && sink->shows()) {
                if (sink->holds(buf.index())) {
                    captured[buf.index()] = buf.timestamp();
                } else if (const int64_t now = monotonic_us(); now >= 0) {
                    stats.shown(buf.timestamp(), now);
                }
                note_shown(stats, *sink, captured);
            }
            // With a still picture to keep, the end of the pass is known
            // before the buffer goes back, so that its last frame is the
            // one converted, once.
            timeval tv2{};
            bool pass_over = false;
            if (snap) {
                kio::gettimeofday(&tv2);
                pass_over = !pass_time_left(tv1, tv2) || quitflag.load() != 0;
                if (pass_over || sink_ended) {
                    keep_still(still, reading, frame);
                }
            }
            // A buffer the screen shows stays with it until the flip away
            // from it has completed; those it has given up go back now.
            if (!sink->holds(buf.index()) && xioctl(fd.get(), VIDIOC_QBUF, buf.get()) < 0) {
                std::puts("VIDIOC_QBUF failed");
                failed = true;
                break;
            }
            uint32_t back[SCANOUT_BUFFERS];
            const int nback = sink->given_back(back);
            bool requeued = true;
            for (int i = 0; i < nback && requeued; ++i) {
                requeued = bufs.queue(back[i]) == 0;
            }
            if (!requeued) {
                std::puts("VIDIOC_QBUF failed");
                failed = true;
                break;
            }
            if (sink_ended) {
                break;
            }
            if (!snap) {
                kio::gettimeofday(&tv2);
                pass_over = !pass_time_left(tv1, tv2) || quitflag.load() != 0;
            }
            if (pass_over) {
                break;
            }
        }

        sink->end_pass();
        if (g_stats != 0) {
            note_shown(stats, *sink, captured);
        }
        if (bufs.stop_capturing() < 0) {
            std::puts("stop_capturing failed");
            failed = true;
        }
        if (g_stats != 0) {
            print_frame_stats(pass, stats);
        }
        if (!sink_ended && g_loop > 0 && quitflag.load() == 0) {
            std::printf("loop %d done!\n", g_loop);
            --g_loop;
            continue;
        }
        break;
    }

    failed = sink->finish() < 0 || failed;
    if (snap) {
        failed = still.write() < 0 || failed;
    }
    fd.reset();
    return failed ? -1 : 0;
}

} // namespace lumograb
