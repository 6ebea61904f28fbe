// A simulated V4L2 node: capabilities, a table of formats, frame sizes and
// intervals, streaming parameters and formats.
#pragma once

#include "sim.h"
#include "sim_controls.h"

#include <array>
#include <functional>
#include <linux/videodev2.h>
#include <map>
#include <memory>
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
    // Non-zero: the memory planes the multi-planar API reports and hands
    // out, whatever the format has (a driver whose count is wrong); 0: as
    // the tool's format table says (NV12M and the like have 2).
    uint32_t planes = 0;
    // Flags VIDIOC_ENUM_FMT reports beside V4L2_FMT_FLAG_COMPRESSED, which
    // the compressed formats of the table always carry.
    uint32_t flags = 0;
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
    // Non-zero: the sizeimage reported (of the first memory plane),
    // whatever the format needs.
    uint32_t sizeimage = 0;
    // Non-zero: the distance from one line to the next that the format
    // reports for its first memory plane (lines padded for alignment);
    // else the line the format table gives for the width.
    uint32_t bytesperline = 0;
    // Multi-planar API: bytes of header before the picture in the first
    // plane, reported as data_offset of every frame and counted in
    // sizeimage (as vivid's multi-planar mode does with 128 bytes).
    uint32_t data_offset = 0;
    // The same for the second and third memory planes of a format whose
    // colour planes lie in separate buffers.
    uint32_t later_sizeimage = 0;
    uint32_t later_bytesperline = 0;
    uint32_t later_data_offset = 0;
    // Non-zero: the time per frame the device settles on after S_PARM.
    v4l2_fract timeperframe{0, 0};

    // Streaming.
    // Non-zero: the number of buffers VIDIOC_REQBUFS grants, whatever was
    // asked (capped at MAX_BUFFERS).
    uint32_t grant_buffers = 0;
    // Non-zero: at most this many buffers are granted, fewer than asked
    // where more are asked for (a driver short of memory for them).
    uint32_t buffer_limit = 0;
    // Non-zero: the length of every buffer (of its first memory plane);
    // else the sizeimage of the format. The memory behind a buffer is
    // exactly this long. later_buffer_length: the further memory planes.
    uint32_t buffer_length = 0;
    uint32_t later_buffer_length = 0;
    // Microseconds of clock that every dequeued frame takes: the virtual
    // clock moves on by it, or with the real clock the dequeue sleeps it.
    long frame_period_us = 33333;
    // After this many frames no further frame is ever ready (a sensor
    // that stops delivering); 0 means frames never stop.
    long stop_after_frames = 0;
    // The nth dequeue (1-based) reports a buffer index no queued buffer has.
    long bad_index_at = 0;
    // Off: dequeued buffers keep their bytes (a benchmark measures the
    // tool, not the simulated sensor).
    bool fill_frames = true;
    // Every dequeued frame reports bytesused 0.
    bool zero_bytesused = false;
    // Non-zero: every dequeued frame reports this bytesused / data_offset,
    // whatever the buffer holds (a driver that reports nonsense).
    uint32_t report_bytesused = 0;
    uint32_t report_data_offset = 0;
    // Non-zero: the plane count every multi-planar dequeue reports.
    uint32_t report_planes = 0;
    // The same for the second and third memory planes.
    uint32_t report_later_bytesused = 0;
    uint32_t report_later_data_offset = 0;
    // Like buffers of videobuf2-dma-contig written to a 9p or NFS file: a
    // write() straight from a mapping of this node fails with EFAULT.
    bool efault_on_write = false;
    // Like older videobuf2: a buffer request while buffers of the queue
    // are still mapped is refused with EBUSY.
    bool refuse_reqbufs_while_mapped = true;
    // Non-zero: VIDIOC_EXPBUF fails with this error (a driver whose
    // buffers cannot be exported).
    int expbuf_error = 0;
    // Called after each dequeue with the frame's sequence number (0-based
    // over the node's life), e.g. to request a stop in the middle of a pass.
    std::function<void(long)> on_dequeue;
    // Called after each successful queueing with the buffer's index.
    std::function<void(uint32_t)> on_qbuf;

    // What a frame's record tells beyond its bytes, scripted per frame by
    // its 0-based count over the node's life.
    struct FrameNote {
        // Sequence numbers the sensor used up before this frame, as for
        // frames it dropped; each takes a frame period of clock.
        uint32_t skipped = 0;
        bool error = false; // flagged V4L2_BUF_FLAG_ERROR
        // Added to this frame's timestamp only (negative: a clock step back).
        long long timestamp_shift_us = 0;
    };
    std::map<long, FrameNote> frame_notes;
    // The sequence number of the node's first frame; the count goes on from
    // it and wraps at 32 bits.
    uint32_t first_sequence = 0;

    // Seen on the real kernel (vivid under QEMU):
    // Like the V4L2 core: a request of a buffer type the node does not
    // offer fails with EINVAL (vivid's output node refuses a capture S_PARM).
    bool refuse_foreign_type = false;
    // Like vivid's webcam input: the rate is an index into the current
    // size's intervals that survives closing the node. S_PARM takes the
    // first interval not longer than asked, or the size's shortest; S_FMT
    // then cuts the index to the intervals of the new size.
    bool rate_follows_size = false;

    // Media-controller capture nodes (vimc):
    // No streaming parameters at all: S_PARM and G_PARM answer ENOTTY.
    bool no_parm = false;
    // The pixel formats the node makes of each media bus code, answered by
    // VIDIOC_ENUM_FMT with mbus_code set.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> mbus_formats;
    // Asked at STREAMON: false fails it with EPIPE (the pipeline's pads do
    // not agree).
    std::function<bool()> pipeline_valid;
};

// The byte at `pos` of the frame with sequence number `seq`: the first four
// bytes hold the sequence number (little-endian), the rest a running count.
unsigned char frame_byte(long seq, size_t pos);
// The byte at `pos` of memory plane `plane` of that frame: frame_byte for
// the first plane, told apart from it in the others.
unsigned char plane_byte(long seq, int plane, size_t pos);
// The bytesused of the frame `seq` of a compressed format whose image size
// is `sizeimage`: between a quarter and three quarters of it, varying from
// frame to frame as a compressed stream does, never 0.
uint32_t compressed_bytesused(long seq, uint32_t sizeimage);

class VideoNode : public Node {
  public:
    explicit VideoNode(VideoConfig config);
    int ioctl(unsigned long request, void *arg) override;

    VideoConfig config;
    // The node's controls (none unless a test adds them).
    ControlTable controls;
    // What the tool last set.
    v4l2_streamparm parm{};
    bool parm_set = false;
    v4l2_format fmt{};

    static constexpr uint32_t MAX_BUFFERS = 8;
    struct Memory {
        std::shared_ptr<unsigned char> mem;
        uint32_t length = 0;
        uint32_t offset = 0;
        // Held by every dma-buf exported of this plane and by whatever
        // imported one: like videobuf2, the queue's buffers cannot be
        // freed (VIDIOC_REQBUFS: EBUSY) while any is in use elsewhere.
        std::shared_ptr<int> users = std::make_shared<int>(0);
    };
    // A buffer: its first memory plane, and the further ones of a format
    // whose colour planes lie in separate buffers.
    struct Buffer {
        std::shared_ptr<unsigned char> mem;
        uint32_t length = 0;
        uint32_t offset = 0;
        bool queued = false;
        std::vector<Memory> more;
        std::shared_ptr<int> users = std::make_shared<int>(0);
    };
    // The current format's memory planes (1 on the single-planar queue),
    // and each one's line distance and picture bytes (without a header).
    uint32_t mem_planes = 1;
    std::array<uint32_t, VIDEO_MAX_PLANES> plane_bytesperline{};
    std::array<uint32_t, VIDEO_MAX_PLANES> plane_sizeimage{};
    std::vector<Buffer> bufs;
    bool streaming = false;
    long frames = 0;   // frames dequeued over the node's life
    long dequeues = 0; // VIDIOC_DQBUF requests answered by the node
    long streamons = 0;
    long streamoffs = 0;
    long buffer_releases = 0; // VIDIOC_REQBUFS with count 0
    // The count of every other VIDIOC_REQBUFS.
    std::vector<uint32_t> buffers_asked;
    long exports = 0;      // VIDIOC_EXPBUF requests answered
    long queued_twice = 0; // VIDIOC_QBUF of a buffer already queued
    // Whether a buffer of the queue is still held by a dma-buf.
    bool buffers_in_use() const;
    uint32_t skipped_sequences = 0; // frame_notes' skips so far
    // Mappings of the node's buffers still alive, current and orphaned.
    int live_buffer_mappings() const;

    void *map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) override;
    short poll_events(short events) override;
    void on_close() override;
    bool write_from_mapping_faults() const override { return config.efault_on_write; }
    // Whether the node answers requests of this buffer type: the
    // single-planar type unless it offers only the multi-planar API, the
    // multi-planar type when it offers that.
    bool accepts(uint32_t type) const;

  private:
    const Format *find_format(uint32_t pixelformat) const;
    int reqbufs(v4l2_requestbuffers *req);
    int querybuf(v4l2_buffer *b);
    int qbuf(v4l2_buffer *b);
    int dqbuf(v4l2_buffer *b);
    int expbuf(v4l2_exportbuffer *e);
    void stream_off();
    // Queued buffer indices in the order they were queued.
    std::array<uint32_t, MAX_BUFFERS> ring_{};
    size_t ring_head_ = 0;
    size_t ring_size_ = 0;
    // Memory of every buffer ever allocated, to tell live mappings.
    std::vector<std::weak_ptr<unsigned char>> all_mem_;
    void fill_format(uint32_t pixelformat, uint32_t width, uint32_t height);
    // The format as a request of `type` sees it.
    void format_for(uint32_t type, v4l2_format *f) const;
    uint32_t node_caps() const;
    // The bytes of memory plane p of a frame in a buffer of the queue: the
    // image size, plus the header on the multi-planar queue.
    uint32_t frame_length(uint32_t p = 0) const;
    uint32_t header(uint32_t p) const;
    // Memory planes a buffer of the queue has.
    uint32_t queue_planes() const;
    bool compressed() const;
    uint32_t queue_type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bool is_capture_node() const;
    // The discrete size of the current format, if the table has it.
    const FrameSize *current_size() const;
    // With rate_follows_size: cuts rate_index_ to the current size's
    // intervals and reports the interval it names as the streaming rate.
    void settle_rate();
    size_t rate_index_ = 0;
};

// A dma-buf of one memory plane of a capture buffer, as VIDIOC_EXPBUF hands
// it out: its memory, its length and the buffer's use count, which it
// holds as long as it (or an import of it) exists.
class DmabufNode : public Node {
  public:
    DmabufNode(std::shared_ptr<unsigned char> memory, uint32_t length, std::shared_ptr<int> users)
        : memory(std::move(memory)), length(length), users(std::move(users)) {}
    int ioctl(unsigned long, void *) override {
        errno = ENOTTY;
        return -1;
    }
    std::shared_ptr<unsigned char> memory;
    uint32_t length;
    std::shared_ptr<int> users;
};

// A capture device with one YUYV format and the given discrete sizes, each
// with intervals 1/30 and 1/15.
VideoConfig simple_camera(std::vector<std::pair<uint32_t, uint32_t>> sizes = {{640, 480},
                                                                              {320, 240}});

// Adds a VideoNode at path and returns it.
std::shared_ptr<VideoNode> add_video(const std::string &path, VideoConfig config);

} // namespace sim
