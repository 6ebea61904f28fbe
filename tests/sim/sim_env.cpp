// Sets up the simulator of the simulator-backed tool from the scenario named
// in LUMOGRAB_SIM_SCENARIO, before main runs. Test-only: the real tool reads
// no environment.
#include "sim.h"
#include "sim_fb.h"
#include "sim_v4l2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void slow_nodes() {
    // Every node takes a while to open, so a listing or a setup lasts long
    // enough for a test to signal the process in the middle of it.
    for (int n = 0; n < 5; ++n) {
        auto node = sim::add_video("/dev/video" + std::to_string(n), sim::simple_camera());
        node->open_delay_ms = 300;
    }
}

// A camera at 30 frames per second and a framebuffer of the same size, on
// the real clock: a pass runs for real, long enough to be interrupted.
void camera_fb() {
    sim::add_video("/dev/video0", sim::simple_camera());
    sim::add_fb("/dev/fb0", sim::FbConfig{});
}

// As camera_fb, but the sensor stops after a few frames.
void camera_fb_stalled() {
    sim::VideoConfig c = sim::simple_camera();
    c.stop_after_frames = 5;
    sim::add_video("/dev/video0", c);
    sim::add_fb("/dev/fb0", sim::FbConfig{});
}

struct Scenario {
    const char *name;
    void (*setup)();
};

const Scenario scenarios[] = {
    {"none", [] {}},
    {"camera", [] { sim::add_video("/dev/video0", sim::simple_camera()); }},
    {"slow-nodes", slow_nodes},
    {"camera-fb", camera_fb},
    {"camera-fb-stalled", camera_fb_stalled},
};

struct FromEnv {
    FromEnv() {
        sim::reset();
        sim::set_real_clock(true);
        sim::set_logging(false);
        const char *name = std::getenv("LUMOGRAB_SIM_SCENARIO");
        if (name == nullptr) {
            return;
        }
        for (const Scenario &s : scenarios) {
            if (std::strcmp(s.name, name) == 0) {
                s.setup();
                return;
            }
        }
        std::fprintf(stderr, "unknown simulator scenario %s\n", name);
        std::exit(99);
    }
};

const FromEnv from_env;

} // namespace
