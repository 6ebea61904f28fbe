// Process-wide settings of the tool: what the command line asked for, and
// the stop request. What setup finds out is not kept here; it is the value
// setup returns (capture_format).
#pragma once

#include <atomic>
#include <csignal>

namespace lumograb {

// Text settings are fixed buffers that hold at most this many characters
// plus the terminating NUL.
constexpr int TEXT_SETTING_SIZE = 100;

// -ow and -oh: accepted, and kept, but the frame size always comes from
// the device.
extern int g_out_width;
extern int g_out_height;
// -m: the capture mode handed to the driver, and the index of the frame
// size taken.
extern int g_capture_mode;
// -t: seconds a pass lasts.
extern int g_timeout;
// -fr: the rate asked of the driver.
extern int g_camera_framerate;
// -loop: passes still to run after the current one.
extern int g_loop;
// -d and -of.
extern char g_v4l_device[TEXT_SETTING_SIZE];
extern char g_saved_filename[TEXT_SETTING_SIZE];
// 1 once -of has named a file: record instead of showing.
extern int g_saved_to_file;
// -stats: 1 prints the frame statistics after every pass.
extern int g_stats;
// 0: every frame is converted, even where the screen could show the
// camera's buffers themselves (to compare both ways on the same frames).
extern int g_zerocopy;
// -snap: the file the last frame of the run goes to as a picture; empty
// when none was asked for.
extern char g_snap_filename[TEXT_SETTING_SIZE];
// -fmt: the pixel format to take instead of the default choice (a FourCC,
// first letter in the lowest byte), 0 when none was asked for.
extern int g_requested_fmt;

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

// FourCC codes (first letter in the lowest byte).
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
