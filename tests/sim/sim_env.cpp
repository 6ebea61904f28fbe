// Sets up the simulator of the simulator-backed tool from the scenario named
// in LUMOGRAB_SIM_SCENARIO, before main runs. Test-only: the real tool reads
// no environment.
#include "settings.h"
#include "sim.h"
#include "sim_v4l2.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// A camera that raises SIGINT on its own process the first time the tool
// makes `request` of it, and answers only once the watcher has taken the
// signal: the stop request is then known to have come while the tool was
// inside that request's phase.
class InterruptingCamera : public sim::VideoNode {
  public:
    InterruptingCamera(sim::VideoConfig c, unsigned long request)
        : VideoNode(std::move(c)), request_(request) {}
    int ioctl(unsigned long request, void *arg) override {
        if (request == request_ && !sent_) {
            sent_ = true;
            ::kill(::getpid(), SIGINT);
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (lumograb::quitflag.load() == 0 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return VideoNode::ioctl(request, arg);
    }

  private:
    unsigned long request_;
    bool sent_ = false;
};

void interrupting_camera(const std::string &path, unsigned long request) {
    sim::add_node(path, std::make_shared<InterruptingCamera>(sim::simple_camera(), request));
}

void interrupted_listing() {
    sim::add_video("/dev/video0", sim::simple_camera());
    interrupting_camera("/dev/video1", VIDIOC_QUERYCAP);
}

// LUMOGRAB_SIM_REPORT names a file that receives, when the process ends,
// what the simulator still holds.
void write_report() {
    const char *path = std::getenv("LUMOGRAB_SIM_REPORT");
    if (path == nullptr) {
        return;
    }
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "descriptors=%d\nmappings=%d\nstreamon=%ld\n%s", sim::open_fd_count(),
                 sim::mapping_count(), sim::count_of(VIDIOC_STREAMON), sim::leak_report().c_str());
    std::fclose(f);
}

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
    {"slow-camera",
     [] { sim::add_video("/dev/video0", sim::simple_camera())->open_delay_ms = 300; }},
    {"sigint-in-listing", interrupted_listing},
    {"sigint-in-setup", [] { interrupting_camera("/dev/video0", VIDIOC_S_PARM); }},
};

struct FromEnv {
    FromEnv() {
        sim::reset();
        sim::set_real_clock(true);
        sim::set_logging(false);
        std::atexit(write_report);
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
