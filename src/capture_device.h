// The V4L2 capture device: setup, streaming buffers and the listing.
#pragma once

#include "pixel_format.h"
#include "video_node.h"

#include <cstddef>
#include <cstdint>
#include <linux/videodev2.h>
#include <sys/time.h>

namespace lumograb {

// What setup negotiated with the driver, handed to the run, the screen and
// the recording: the buffer type the node is driven with (single-planar,
// or multi-planar on a node that offers only that API), the pixel format
// and its row in the format table (null for a format the tool does not
// know), the size the driver settled on, each memory plane's line distance
// and image size as the driver reported them, and whether the frames are a
// compressed stream (as long as bytesused says rather than the image size).
struct capture_plane_format {
    uint32_t bytesperline;
    uint32_t sizeimage;
};

struct capture_format {
    uint32_t buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    uint32_t fourcc = 0;
    const pixel_format_info *info = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    // Memory planes of a buffer: 1, or 2 and 3 for the formats whose
    // colour planes lie in separate buffers on the multi-planar API.
    int planes = 1;
    capture_plane_format plane[MAX_BUFFER_PLANES]{};
    bool compressed = false;

    // The bytes one frame takes in all: the sum of the planes' image sizes.
    uint64_t frame_size() const;
};

// Opens g_v4l_device and queries it; the open descriptor or -1. *caps gets
// the node's capabilities and *type the buffer type it is driven with.
int open_video_device(uint32_t *caps, uint32_t *type);
// Opens and configures the capture device; the open descriptor or -1.
// *negotiated gets what the driver settled on.
int v4l_capture_setup(capture_format *negotiated);
// Prints "<prefix>: ABCD" with the four bytes of the FourCC, lowest first.
void print_pixelformat(const char *prefix, int val);
// Lists what /dev/video0 to /dev/video4 offer.
void vl42_device_cap_list();

// The buffers a pass asks for: three, enough to keep the camera filling
// one while the run reads another; a screen that holds buffers of its own
// asks for more (up to CAPTURE_BUFFERS_MAX).
constexpr int CAPTURE_BUFFER_COUNT = 3;
constexpr int CAPTURE_BUFFERS_MAX = 5;

// One memory plane of a capture buffer as mapped into the process.
struct buffer_plane {
    unsigned char *start;
    size_t offset;
    uint32_t length;
};

// A capture buffer: its memory planes (as many as the format has), all
// mapped, queued and released as one.
struct testbuffer {
    buffer_plane plane[MAX_BUFFER_PLANES];
};

// The buffer record of one query, queueing or dequeue, for the format's
// buffer type: on the multi-planar type the record carries a plane array
// of the format's plane count, and the accessors read the planes' fields
// there, so the callers never look at the API. Single-planar frames start
// at offset 0.
class buffer_record {
  public:
    // Cleared, with `index`, the format's type and memory-mapped buffers.
    explicit buffer_record(const capture_format &format, uint32_t index = 0);
    buffer_record(const buffer_record &) = delete;
    buffer_record &operator=(const buffer_record &) = delete;

    // The record to hand to an ioctl, its plane array pointing here.
    v4l2_buffer *get();
    // Sets what a queueing of an mmap buffer names for memory plane p: its
    // length and offset.
    void set_buffer(int p, uint32_t length, uint32_t offset);

    uint32_t index() const { return buf_.index; }
    // The memory planes the driver says the buffer has (1 single-planar).
    uint32_t planes() const { return multiplanar() ? buf_.length : 1; }
    uint32_t offset(int p = 0) const;
    uint32_t length(int p = 0) const;
    uint32_t bytesused(int p = 0) const;
    uint32_t data_offset(int p = 0) const;
    uint32_t sequence() const { return buf_.sequence; }
    timeval timestamp() const { return buf_.timestamp; }
    uint32_t flags() const { return buf_.flags; }

  private:
    bool multiplanar() const;
    v4l2_buffer buf_;
    v4l2_plane planes_[MAX_BUFFER_PLANES];
    uint32_t plane_count_;
};

// The driver's buffers of one capture descriptor (0..2, or more where the
// pass asks for more), as mapped into the process. It requests and maps
// them when a pass starts, hands out the mapping of each dequeued buffer,
// and releases them (the mappings, then the driver's buffers with
// VIDIOC_REQBUFS 0) when the pass stops, on a failed start, and at the
// latest when it goes.
class capture_buffers {
  public:
    capture_buffers(int fd_v4l, const capture_format &format);
    ~capture_buffers();
    capture_buffers(const capture_buffers &) = delete;
    capture_buffers &operator=(const capture_buffers &) = delete;

    // Requests `wanted` buffers (CAPTURE_BUFFER_COUNT up to
    // CAPTURE_BUFFERS_MAX), maps and queues them and starts the stream: 0
    // or -1 after its line. Where more than CAPTURE_BUFFER_COUNT were asked
    // for and the driver grants fewer, the pass goes on with those it
    // granted, CAPTURE_BUFFER_COUNT at least (count() says how many,
    // granted() what the driver answered); nothing is printed for that.
    int start_capturing(int wanted = CAPTURE_BUFFER_COUNT);
    // Stops the stream and releases the buffers: the stop request's own
    // result.
    int stop_capturing();
    // Unmaps the buffers and hands them back to the driver. Nothing
    // happens when none are held.
    void release();

    // Exports memory plane `plane` of buffer `index` as a dma-buf
    // (VIDIOC_EXPBUF): its descriptor, or -1 with errno. Nothing printed.
    int export_plane(uint32_t index, int plane) const;
    // Hands buffer `index` back to the driver (VIDIOC_QBUF): the request's
    // result. Nothing printed.
    int queue(uint32_t index) const;

    // The mapping of buffer `index` (below count()).
    const testbuffer &buffer(uint32_t index) const { return bufs_[index]; }
    // The buffers of the pass: mapped and queued at its start.
    int count() const { return count_; }
    // The buffers the driver granted when the pass asked.
    uint32_t granted() const { return granted_; }
    // Memory planes each buffer has (1 to MAX_BUFFER_PLANES).
    int planes() const { return planes_; }
    // The longest memory plane of any buffer held.
    uint32_t longest_plane() const;

  private:
    void unmap();

    int fd_;
    capture_format format_;
    int planes_;
    testbuffer bufs_[CAPTURE_BUFFERS_MAX]{};
    int count_ = CAPTURE_BUFFER_COUNT;
    uint32_t granted_ = 0;
    // Whether the driver holds buffers that this owner requested.
    bool requested_ = false;
};

} // namespace lumograb
