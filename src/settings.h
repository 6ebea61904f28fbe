// Process-wide settings of the tool, the stop request and the signal set.
#pragma once

#include <atomic>
#include <csignal>

#include "video_node.h"

namespace lumograb {

// Text settings are fixed buffers that hold at most this many characters
// plus the terminating NUL.
constexpr int TEXT_SETTING_SIZE = 100;

extern int g_out_width;
extern int g_out_height;
extern int g_cap_fmt;
extern int g_capture_mode;
extern int g_timeout;
extern int g_camera_framerate;
extern int g_loop;
extern int g_mem_type;
extern int g_frame_size;
extern char g_v4l_device[TEXT_SETTING_SIZE];
extern char g_saved_filename[TEXT_SETTING_SIZE];
extern int g_saved_to_file;
// Written by the setup beside the four negotiated values: the buffer type
// the node is driven with (V4L2_BUF_TYPE_VIDEO_CAPTURE, or the multi-planar
// type on nodes that offer only that API), the distance in bytes from one
// line of a frame to the next as the driver lays frames out (0 until setup
// has read it: lines follow each other without a gap), and -stats.
extern int g_buf_type;
extern int g_bytesperline;
extern int g_stats;
// -fmt: the pixel format to take instead of the first (a FourCC as the
// settings hold them), 0 when none was asked for.
extern int g_requested_fmt;
// Written by the setup for the buffers of the negotiated format: the
// memory planes a buffer has (1, or 2 and 3 for the formats whose colour
// planes lie in separate buffers on the multi-planar API), and each one's
// line distance and image size as the driver reported them. g_bytesperline
// is the first plane's; g_frame_size is the sum of the image sizes.
extern int g_planes;
extern int g_plane_bytesperline[MAX_BUFFER_PLANES];
extern int g_plane_sizeimage[MAX_BUFFER_PLANES];
// 1 when the format is a compressed stream, whose frames are as long as
// the driver's bytesused says rather than the image size.
extern int g_compressed;

// -ctrl and -ctrls.
// The controls to set once the format is set up and before the stream
// starts, as written ("name=value[,name=value...]"), empty for none. A
// list can name many controls and menu items, so it has its own, larger
// buffer: at most CONTROL_LIST_SIZE - 1 characters.
constexpr int CONTROL_LIST_SIZE = 1024;
extern char g_controls[CONTROL_LIST_SIZE];
// 1: list the controls of the node and of its pipeline, then end.
extern int g_list_controls;

// Set once by the interrupt watcher, read by the capture run.
extern std::atomic<int> quitflag;
// Holds SIGINT alone; written before the watcher starts, read-only after.
extern sigset_t sigset;

// FourCC codes as the settings hold them (first letter in the lowest byte).
constexpr int fourcc(char a, char b, char c, char d) {
    return static_cast<int>(static_cast<unsigned>(static_cast<unsigned char>(a)) |
                            static_cast<unsigned>(static_cast<unsigned char>(b)) << 8 |
                            static_cast<unsigned>(static_cast<unsigned char>(c)) << 16 |
                            static_cast<unsigned>(static_cast<unsigned char>(d)) << 24);
}
constexpr int FOURCC_YUYV = fourcc('Y', 'U', 'Y', 'V');
constexpr int FOURCC_UYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr int FOURCC_YUV4 = fourcc('Y', 'U', 'V', '4');

// Restores every setting and the stop request to its start-up value.
// The program itself never needs it; tests call it between cases.
void settings_reset();

} // namespace lumograb
