#include "settings.h"

#include <cstring>

namespace lumograb {

int g_out_width = 640;
int g_out_height = 480;
int g_cap_fmt = FOURCC_YUYV;
int g_capture_mode = 0;
int g_timeout = 10;
int g_camera_framerate = 30;
int g_loop = 0;
int g_mem_type = 1; // V4L2_MEMORY_MMAP
int g_frame_size = 0;
char g_v4l_device[TEXT_SETTING_SIZE] = "/dev/video0";
char g_saved_filename[TEXT_SETTING_SIZE] = "1.yuv";
int g_saved_to_file = 0;
int g_buf_type = 1; // V4L2_BUF_TYPE_VIDEO_CAPTURE
int g_bytesperline = 0;
int g_stats = 0;
int g_requested_fmt = 0;
int g_planes = 1;
int g_plane_bytesperline[MAX_BUFFER_PLANES] = {};
int g_plane_sizeimage[MAX_BUFFER_PLANES] = {};
int g_compressed = 0;
char g_controls[CONTROL_LIST_SIZE] = "";
int g_list_controls = 0;

std::atomic<int> quitflag{0};
sigset_t sigset;

void settings_reset() {
    g_out_width = 640;
    g_out_height = 480;
    g_cap_fmt = FOURCC_YUYV;
    g_capture_mode = 0;
    g_timeout = 10;
    g_camera_framerate = 30;
    g_loop = 0;
    g_mem_type = 1;
    g_frame_size = 0;
    std::memset(g_v4l_device, 0, sizeof g_v4l_device);
    std::strcpy(g_v4l_device, "/dev/video0");
    std::memset(g_saved_filename, 0, sizeof g_saved_filename);
    std::strcpy(g_saved_filename, "1.yuv");
    g_saved_to_file = 0;
    g_buf_type = 1;
    g_bytesperline = 0;
    g_stats = 0;
    g_requested_fmt = 0;
    g_planes = 1;
    std::memset(g_plane_bytesperline, 0, sizeof g_plane_bytesperline);
    std::memset(g_plane_sizeimage, 0, sizeof g_plane_sizeimage);
    g_compressed = 0;
    std::memset(g_controls, 0, sizeof g_controls);
    g_list_controls = 0;
    quitflag.store(0);
}

} // namespace lumograb
