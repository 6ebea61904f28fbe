// The V4L2 capture device: setup, streaming buffers and the listing.
#pragma once

#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <linux/videodev2.h>
#include <sys/time.h>

namespace lumograb {

// Opens g_v4l_device and queries it; the open descriptor or -1.
int open_video_device();
// Opens and configures the capture device; the open descriptor or -1.
int v4l_capture_setup();
// Prints "<prefix>: ABCD" with the four bytes of the FourCC, lowest first.
void print_pixelformat(const char *prefix, int val);
// Lists what /dev/video0 to /dev/video4 offer.
void vl42_device_cap_list();

constexpr int CAPTURE_BUFFER_COUNT = 3;

// One memory plane of a capture buffer as mapped into the process.
struct buffer_plane {
    unsigned char *start;
    size_t offset;
    uint32_t length;
};

// A capture buffer: its first (or only) memory plane, and the further ones
// of a format whose colour planes lie in separate buffers (g_planes says
// how many there are). All of them are mapped, queued and released as one.
struct testbuffer {
    unsigned char *start;
    size_t offset;
    uint32_t length;
    buffer_plane more[MAX_BUFFER_PLANES - 1];

    buffer_plane plane(int p) const {
        return p == 0 ? buffer_plane{start, offset, length} : more[p - 1];
    }
    void set_plane(int p, const buffer_plane &b);
};

// The driver's buffers 0..2 as mapped into the process, by buffer index.
extern testbuffer buffers[CAPTURE_BUFFER_COUNT];

// The buffer record of one query, queueing or dequeue, for the buffer type
// g_buf_type: on the multi-planar type the record carries a plane array of
// g_planes entries, and the accessors read the planes' fields there, so the
// callers never look at the API. Single-planar frames start at offset 0.
class buffer_record {
  public:
    // Cleared, with `index`, the type g_buf_type and the memory g_mem_type.
    explicit buffer_record(uint32_t index = 0);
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
};

// Requests, maps and queues the buffers and starts the stream: 0 or -1.
int start_capturing(int fd_v4l);
// Stops the stream and releases the buffers: the stop request's own result.
int stop_capturing(int fd_v4l);
// Unmaps the buffers that the last start_capturing mapped and hands them
// back to the driver. Nothing happens when none are held.
void release_buffers(int fd_v4l);
// Memory planes a buffer of the negotiated format has (1 to
// MAX_BUFFER_PLANES).
int buffer_planes();

} // namespace lumograb
