// Soak: 100,000 simulated frames in each mode (display, recording, and a
// recording of a format in two buffers) in one run of two passes, as
// fast as the simulator delivers them. Resident memory, the process's open
// descriptors and mappings, and the simulator's descriptors and mappings
// are taken at the first frame of the second pass and at the last frame of
// the run; the counts must be equal and the memory must not grow. Prints
// the figures; exits 1 when a count differs or memory grew.
#include "capture_device.h"
#include "capture_run.h"
#include "options.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"
#include "sim_v4l2.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr long FRAMES_PER_PASS = 50000;
constexpr long FRAMES = 2 * FRAMES_PER_PASS;
constexpr uint32_t W = 64;
constexpr uint32_t H = 48;
// Growth of resident memory that still counts as none: allocator and
// stdio noise, far below what a leak of a few bytes a frame would add.
constexpr long RSS_SLACK_KB = 256;

struct Figures {
    long rss_kb = 0;
    int fds = 0;      // the process's own descriptors
    int maps = 0;     // the process's own mappings
    int sim_fds = 0;  // simulated device descriptors
    int sim_maps = 0; // simulated buffer and framebuffer mappings
};

int count_dir(const char *path) {
    DIR *d = opendir(path);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n - 3; // ".", ".." and the descriptor of the listing itself
}

int count_lines(const char *path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

Figures take() {
    Figures f;
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    f.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    f.fds = count_dir("/proc/self/fd");
    f.maps = count_lines("/proc/self/maps");
    f.sim_fds = sim::open_fd_count();
    f.sim_maps = sim::mapping_count();
    return f;
}

struct Outcome {
    Figures after_first_pass;
    Figures at_end;
    long frames = 0;
    int run = 0;
};

// two_buffers: NM12 in two buffers on a multi-planar node, each plane with
// a header, every frame written plane by plane.
Outcome soak(bool record, bool two_buffers = false) {
    lumograb::settings_reset();
    sim::reset();
    sim::set_logging(false);
    Outcome o;
    sim::VideoConfig cfg = sim::simple_camera({{W, H}});
    cfg.frame_period_us = 1000;
    cfg.fill_frames = false;
    if (two_buffers) {
        cfg.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        cfg.formats[0].pixelformat = V4L2_PIX_FMT_NV12M;
        cfg.data_offset = 128;
        cfg.later_data_offset = 64;
    }
    std::shared_ptr<sim::VideoNode> cam;
    cfg.on_dequeue = [&](long seq) {
        if (seq == FRAMES_PER_PASS) {
            o.after_first_pass = take();
        } else if (seq == FRAMES - 1) {
            o.at_end = take();
        }
    };
    cam = sim::add_video("/dev/video0", cfg);
    if (!record) {
        sim::FbConfig fb;
        fb.xres = W;
        fb.yres = H;
        fb.keep_pan_log = false;
        sim::add_fb("/dev/fb0", fb);
    }
    std::vector<std::string> args = {"lumograb", "-t", std::to_string(FRAMES_PER_PASS / 1000),
                                     "-loop", "1"};
    if (record) {
        args.insert(args.end(), {"-of", "/dev/null"});
    }
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    int fd = -1;
    lumograb::capture_format format;
    if (lumograb::process_cmdline(static_cast<int>(args.size()), argv.data()) == 0) {
        fd = lumograb::v4l_capture_setup(&format);
    }
    o.run = fd >= 0 ? lumograb::v4l_capture_test(fd, format) : -2;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    o.frames = cam->frames;
    return o;
}

bool report(const char *mode, const Outcome &o) {
    const Figures &a = o.after_first_pass;
    const Figures &b = o.at_end;
    std::printf("%-8s frames %ld, run %d\n", mode, o.frames, o.run);
    std::printf("  %-22s %10s %10s\n", "", "pass 1 end", "run end");
    std::printf("  %-22s %10ld %10ld\n", "resident memory (KiB)", a.rss_kb, b.rss_kb);
    std::printf("  %-22s %10d %10d\n", "process descriptors", a.fds, b.fds);
    std::printf("  %-22s %10d %10d\n", "process mappings", a.maps, b.maps);
    std::printf("  %-22s %10d %10d\n", "device descriptors", a.sim_fds, b.sim_fds);
    std::printf("  %-22s %10d %10d\n", "device mappings", a.sim_maps, b.sim_maps);
    bool ok = o.frames == FRAMES && o.run == 0 && a.fds == b.fds && a.maps == b.maps &&
              a.sim_fds == b.sim_fds && a.sim_maps == b.sim_maps &&
              b.rss_kb - a.rss_kb <= RSS_SLACK_KB;
    std::printf("  %s\n", ok ? "steady" : "NOT STEADY");
    std::string leaks = sim::leak_report();
    if (!leaks.empty()) {
        std::printf("  still held after the run:\n%s", leaks.c_str());
        ok = false;
    }
    return ok;
}

} // namespace

int main() {
    // The first look at /proc allocates for itself; it must not count.
    take();
    bool ok = report("display", soak(false));
    ok = report("record", soak(true)) && ok;
    ok = report("NM12 rec", soak(true, true)) && ok;
    return ok ? 0 : 1;
}
