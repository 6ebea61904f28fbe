// process_cmdline over arbitrary argument vectors. The input is split at
// NUL bytes into the arguments after the program name; "-l" lists against
// a simulator without any node.
#include "fuzz_support.h"
#include "options.h"
#include "settings.h"
#include "sim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace lumograb;

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

bool text_setting_ok(const char (&s)[TEXT_SETTING_SIZE]) {
    return ::strnlen(s, TEXT_SETTING_SIZE) < TEXT_SETTING_SIZE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    settings_reset();
    sim::reset();

    // Each argument gets an allocation of exactly its length and NUL, so a
    // read past an argument's end is caught.
    std::vector<char *> argv;
    argv.push_back(::strdup("lumograb"));
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            if (i == size && i == start) {
                break;
            }
            auto *arg = static_cast<char *>(std::malloc(i - start + 1));
            std::memcpy(arg, data + start, i - start);
            arg[i - start] = 0;
            argv.push_back(arg);
            start = i + 1;
        }
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    int r = process_cmdline(argc, argv.data());

    check(r == 0 || r == -1, "result is 0 or -1");
    check(text_setting_ok(g_v4l_device), "device path fits its buffer");
    check(text_setting_ok(g_saved_filename), "file name fits its buffer");
    check(text_setting_ok(g_snap_filename), "picture file name fits its buffer");
    check(g_saved_to_file == 0 || g_saved_to_file == 1, "recording flag is 0 or 1");
    check(::strnlen(g_controls, CONTROL_LIST_SIZE) < CONTROL_LIST_SIZE,
          "control list fits its buffer");
    check(g_list_controls == 0 || g_list_controls == 1, "controls listing flag is 0 or 1");
    // Every name must have had its value: an odd count of arguments
    // cannot be accepted, unless -ctrls, the one name without a value,
    // took one place.
    check(r != 0 || g_list_controls == 1 || (argc - 1) % 2 == 0,
          "accepted command lines come in pairs");
    check(sim::leak_report().empty(), "the listing releases every descriptor");
    check(quitflag.load() == 0, "options leave the stop request alone");

    for (char *a : argv) {
        std::free(a);
    }
    return 0;
}
