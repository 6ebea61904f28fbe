/*
 * Defines the program-wide settings and puts them back to their start-up values. The integer list
 * macro is expanded twice, into definitions and into assignments, so an entry added there gets
 * both. A text setting needs its own definition and its own set_text call. These are plain globals
 * without a lock; quitflag alone is atomic.
 */
#include "settings.h"

#include <cstring>

namespace lumograb {

namespace {

// Every default, written once: the definitions below and settings_reset
// both take them from here.
#define LUMOGRAB_INT_SETTINGS(X)                                                                  \
    X(g_out_width, 640)                                                                            \
    X(g_out_height, 480)                                                                           \
    X(g_capture_mode, 0)                                                                           \
    X(g_timeout, 10)                                                                               \
    X(g_camera_framerate, 30)                                                                      \
    X(g_loop, 0)                                                                                   \
    X(g_saved_to_file, 0)                                                                          \
    X(g_stats, 0)                                                                                  \
    X(g_requested_fmt, 0)                                                                          \
    X(g_list_controls, 0)                                                                          \
    X(g_zerocopy, 1)

// The texts are macros so that the arrays can be initialised from them.
#define LUMOGRAB_DEFAULT_DEVICE "/dev/video0"
#define LUMOGRAB_DEFAULT_SAVED_FILENAME "1.yuv"
#define LUMOGRAB_DEFAULT_SNAP_FILENAME ""
#define LUMOGRAB_DEFAULT_CONTROLS ""

// N is deduced from the array, so sizeof covers the whole buffer and a bare pointer does not
// compile. The copy is unbounded: value must have at most N - 1 characters.
template <size_t N> void set_text(char (&setting)[N], const char *value) {
    // Clears the tail as static initialisation does: "1.yuv" fills 6 of 100 bytes with its NUL,
    // and the other 94 become zero instead of keeping an earlier, longer name.
    std::memset(setting, 0, sizeof setting);
    std::strcpy(setting, value);
}

} // namespace

#define LUMOGRAB_DEFINE(name, value) int name = value;
LUMOGRAB_INT_SETTINGS(LUMOGRAB_DEFINE)
#undef LUMOGRAB_DEFINE
char g_v4l_device[TEXT_SETTING_SIZE] = LUMOGRAB_DEFAULT_DEVICE;
char g_saved_filename[TEXT_SETTING_SIZE] = LUMOGRAB_DEFAULT_SAVED_FILENAME;
char g_snap_filename[TEXT_SETTING_SIZE] = LUMOGRAB_DEFAULT_SNAP_FILENAME;
char g_controls[CONTROL_LIST_SIZE] = LUMOGRAB_DEFAULT_CONTROLS;

std::atomic<int> quitflag{0};
sigset_t sigset;

// Leaves sigset as it is.
void settings_reset() {
#define LUMOGRAB_RESET(name, value) name = value;
    LUMOGRAB_INT_SETTINGS(LUMOGRAB_RESET)
#undef LUMOGRAB_RESET
    set_text(g_v4l_device, LUMOGRAB_DEFAULT_DEVICE);
    set_text(g_saved_filename, LUMOGRAB_DEFAULT_SAVED_FILENAME);
    set_text(g_snap_filename, LUMOGRAB_DEFAULT_SNAP_FILENAME);
    set_text(g_controls, LUMOGRAB_DEFAULT_CONTROLS);
    // Not in the integer list because it is atomic; left set, a stop request would carry over into
    // the next case.
    quitflag.store(0);
}

} // namespace lumograb
