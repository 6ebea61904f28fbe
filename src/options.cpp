#include "options.h"

#include "capture_device.h"
#include "settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumograb {

namespace {

// atoi semantics, clamped to the 32-bit range: on a 64-bit host strtol
// gives a long, and a cast alone would wrap.
int to_int(const char *value) {
    long v = std::strtol(value, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

int *numeric_setting(const char *name) {
    struct Entry {
        const char *name;
        int *setting;
    };
    static const Entry table[] = {
        {"-m", &g_capture_mode}, {"-ow", &g_out_width},      {"-oh", &g_out_height},
        {"-t", &g_timeout},      {"-loop", &g_loop},         {"-fr", &g_camera_framerate},
        {"-stats", &g_stats},    {"-zerocopy", &g_zerocopy},
    };
    for (const Entry &e : table) {
        if (std::strcmp(name, e.name) == 0) {
            return e.setting;
        }
    }
    return nullptr;
}

// A text value longer than the buffer is refused, not cut: a shortened path
// would open or create a file the user never named.
template <size_t N> bool store_text(char (&setting)[N], const char *value) {
    size_t len = std::strlen(value);
    if (len >= N) {
        return false;
    }
    std::memset(setting, 0, N);
    std::memcpy(setting, value, len);
    return true;
}

// A FourCC as the listing prints it: one to four letters, padded with
// spaces ("Y10" is "Y10 "). Anything else names no pixel format.
bool store_fourcc(int &setting, const char *value) {
    size_t len = std::strlen(value);
    if (len == 0 || len > 4) {
        return false;
    }
    char c[4] = {' ', ' ', ' ', ' '};
    std::memcpy(c, value, len);
    setting = fourcc(c[0], c[1], c[2], c[3]);
    return true;
}

int bad_command_line() {
    print_help();
    return -1;
}

} // namespace

void print_help() {
    std::puts("CSI Video4Linux capture Device Test\n"
              "Syntax: ./lumograb\n"
              " -ow <capture output width>\n"
              " -oh <capture output height>\n"
              " -m <capture mode, 0-640x480, 1-320x240, etc>\n"
              " -t <time> -fr <framerate>\n"
              " -d <camera select, /dev/video0, /dev/video1> \n"
              " -of <save_to_file>\n"
              " -l <device support list>");
}

int process_cmdline(int argc, char **argv) {
    if (argc < 2) {
        return 0;
    }
    // Arguments pair up by position: argv[i] is a name and argv[i + 1] its
    // value, whatever the value looks like.
    for (int i = 1; i < argc; i += 2) {
        const char *name = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(name, "-help") == 0) {
            return bad_command_line();
        }
        if (std::strcmp(name, "-l") == 0) {
            vl42_device_cap_list();
            return -1;
        }
        // Controls. -ctrls takes no value: the argument after it is the
        // next name (one step back here, two forward in the loop).
        if (std::strcmp(name, "-ctrls") == 0) {
            g_list_controls = 1;
            --i;
            continue;
        }
        if (std::strcmp(name, "-ctrl") == 0) {
            if (value == nullptr || value[0] == '\0' || !store_text(g_controls, value)) {
                return bad_command_line();
            }
            continue;
        }
        int *setting = numeric_setting(name);
        bool takes_text = std::strcmp(name, "-d") == 0 || std::strcmp(name, "-of") == 0 ||
                          std::strcmp(name, "-fmt") == 0 || std::strcmp(name, "-snap") == 0;
        if ((setting == nullptr && !takes_text) || value == nullptr) {
            return bad_command_line();
        }
        if (setting != nullptr) {
            *setting = to_int(value);
        } else if (std::strcmp(name, "-d") == 0) {
            if (!store_text(g_v4l_device, value)) {
                return bad_command_line();
            }
        } else if (std::strcmp(name, "-fmt") == 0) {
            if (!store_fourcc(g_requested_fmt, value)) {
                return bad_command_line();
            }
        } else if (std::strcmp(name, "-snap") == 0) {
            if (!store_text(g_snap_filename, value) || value[0] == '\0') {
                return bad_command_line();
            }
        } else {
            if (!store_text(g_saved_filename, value)) {
                return bad_command_line();
            }
            g_saved_to_file = 1;
        }
    }
    return 0;
}

} // namespace lumograb
