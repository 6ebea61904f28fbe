// Sets up the simulator of the simulator-backed tool from the scenario named
// in LUMOGRAB_SIM_SCENARIO, before main runs. Test-only: the real tool reads
// no environment.
#include "sim.h"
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

struct Scenario {
    const char *name;
    void (*setup)();
};

const Scenario scenarios[] = {
    {"none", [] {}},
    {"camera", [] { sim::add_video("/dev/video0", sim::simple_camera()); }},
    {"slow-nodes", slow_nodes},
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
