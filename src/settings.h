// Process-wide settings of the tool, the stop request and the signal set.
#pragma once

#include <atomic>
#include <csignal>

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
