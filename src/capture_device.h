// The V4L2 capture device: setup, streaming buffers and the listing.
#pragma once

#include <cstddef>
#include <cstdint>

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

struct testbuffer {
    unsigned char *start;
    size_t offset;
    uint32_t length;
};

// The driver's buffers 0..2 as mapped into the process, by buffer index.
extern testbuffer buffers[CAPTURE_BUFFER_COUNT];

// Requests, maps and queues the buffers and starts the stream: 0 or -1.
int start_capturing(int fd_v4l);
// Stops the stream and releases the buffers: the stop request's own result.
int stop_capturing(int fd_v4l);
// Unmaps the buffers that the last start_capturing mapped and hands them
// back to the driver. Nothing happens when none are held.
void release_buffers(int fd_v4l);

} // namespace lumograb
