// Sets up the simulator of the simulator-backed tool from the scenario named
// in LUMOGRAB_SIM_SCENARIO, before main runs. Test-only: the real tool reads
// no environment.
#include "settings.h"
#include "sim.h"
#include "sim_drm.h"
#include "sim_fb.h"
#include "sim_media.h"
#include "sim_v4l2.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A camera that raises SIGINT on its own process when the tool makes the
// nth `request` of it, and answers only once the watcher has taken the
// signal: the stop request is then known to have come while the tool was
// inside that request. `more` further SIGINTs follow the first.
class InterruptingCamera : public sim::VideoNode {
  public:
    InterruptingCamera(sim::VideoConfig c, unsigned long request, int nth = 1, int more = 0)
        : VideoNode(std::move(c)), request_(request), nth_(nth), more_(more) {}
    int ioctl(unsigned long request, void *arg) override {
        if (request == request_ && ++seen_ == nth_) {
            ::kill(::getpid(), SIGINT);
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (lumograb::quitflag.load() == 0 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int i = 0; i < more_; ++i) {
                ::kill(::getpid(), SIGINT);
            }
        }
        return VideoNode::ioctl(request, arg);
    }

  private:
    unsigned long request_;
    int nth_;
    int more_;
    int seen_ = 0;
};

void interrupting_camera(const std::string &path, unsigned long request, int nth = 1,
                         int more = 0) {
    sim::add_node(path,
                  std::make_shared<InterruptingCamera>(sim::simple_camera(), request, nth, more));
}

// The camera interrupts at the nth `request`; a screen of its size exists.
void interrupted_run(unsigned long request, int nth, int more = 0) {
    interrupting_camera("/dev/video0", request, nth, more);
    sim::add_fb("/dev/fb0", sim::FbConfig{});
}

// The same with a DRM card of QEMU's virtio-gpu kind instead of the
// framebuffer.
void interrupted_run_on_card(unsigned long request, int nth) {
    interrupting_camera("/dev/video0", request, nth);
    sim::add_drm("/dev/dri/card0", sim::virtual_card());
}

void interrupted_listing() {
    sim::add_video("/dev/video0", sim::simple_camera());
    interrupting_camera("/dev/video1", VIDIOC_QUERYCAP);
}

// LUMOGRAB_SIM_REPORT names a file that receives, when the process ends,
// what the simulator still holds and, in `ops`, one letter for each seam
// call made (o open, c close, i ioctl, m mmap, u munmap, p poll, t clock,
// w write, h thread start, r read, s stat, f fstat).
void write_report() {
    const char *path = std::getenv("LUMOGRAB_SIM_REPORT");
    if (path == nullptr) {
        return;
    }
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "descriptors=%d\nmappings=%d\nstreamon=%ld\n", sim::open_fd_count(),
                 sim::mapping_count(), sim::count_of(VIDIOC_STREAMON));
    if (auto cam = std::dynamic_pointer_cast<sim::VideoNode>(sim::node_at("/dev/video0"))) {
        std::fprintf(f, "frames=%ld\n", cam->frames);
    }
    if (auto fb = std::dynamic_pointer_cast<sim::FbNode>(sim::node_at("/dev/fb0"))) {
        std::fprintf(f, "yoffset=%u\n", fb->var.yoffset);
    }
    // On a card: whether every CRTC is as the card held it before, and the
    // buffers and framebuffers the tool left behind.
    if (auto card = std::dynamic_pointer_cast<sim::DrmNode>(sim::node_at("/dev/dri/card0"))) {
        bool same = card->config.crtcs.size() == card->initial_crtcs.size();
        for (size_t i = 0; same && i < card->initial_crtcs.size(); ++i) {
            const sim::DrmCrtc &a = card->config.crtcs[i];
            const sim::DrmCrtc &b = card->initial_crtcs[i];
            same = a.fb == b.fb && a.mode_valid == b.mode_valid && a.connectors == b.connectors &&
                   a.x == b.x && a.y == b.y;
        }
        std::fprintf(f, "crtc_restored=%d\ndrm_objects=%zu\ndrm_freed_at_close=%ld\n", same ? 1 : 0,
                     card->live_objects(), card->freed_at_close);
    }
    std::string ops;
    for (const sim::Call &c : sim::calls()) {
        ops += sim::OP_LETTERS[static_cast<int>(c.op)];
    }
    std::fprintf(f, "ops=%s\n", ops.c_str());
    std::fputs(sim::leak_report().c_str(), f);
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
    // Says on standard output when the last frame has gone out, so that a
    // test can signal the tool once it is really waiting in vain.
    c.on_dequeue = [](long seq) {
        if (seq == 4) {
            std::printf("(simulated sensor stops)\n");
            std::fflush(stdout);
        }
    };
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
    {"tiny-camera",
     [] {
         sim::add_video("/dev/video0", sim::simple_camera({{8, 4}}));
     }},
    {"slow-camera-fb",
     [] {
         sim::add_video("/dev/video0", sim::simple_camera())->open_delay_ms = 300;
         sim::add_fb("/dev/fb0", sim::FbConfig{});
     }},
    {"sigint-in-listing", interrupted_listing},
    {"sigint-in-setup", [] { interrupted_run(VIDIOC_S_PARM, 1); }},
    {"sigint-first-frame", [] { interrupted_run(VIDIOC_DQBUF, 1); }},
    {"sigint-mid-pass", [] { interrupted_run(VIDIOC_DQBUF, 3); }},
    {"sigint-pass-end", [] { interrupted_run(VIDIOC_STREAMOFF, 1); }},
    // The buffer request of the second pass: the first pass's start and
    // its release came before.
    {"sigint-second-pass-start", [] { interrupted_run(VIDIOC_REQBUFS, 3); }},
    {"sigint-three-times", [] { interrupted_run(VIDIOC_DQBUF, 2, 2); }},
    {"sigint-mid-pass-card", [] { interrupted_run_on_card(VIDIOC_DQBUF, 3); }},
    {"camera-fb", camera_fb},
    // A small camera and screen on the virtual clock: a pass takes as long
    // as its frames take to process.
    {"small-camera-fb-virtual",
     [] {
         sim::add_video("/dev/video0", sim::simple_camera({{64, 48}}));
         sim::FbConfig fb;
         fb.xres = 64;
         fb.yres = 48;
         sim::add_fb("/dev/fb0", fb);
         sim::set_real_clock(false);
     }},
    // A small camera and a DRM card, no framebuffer, on the virtual clock.
    {"small-camera-card-virtual",
     [] {
         sim::add_video("/dev/video0", sim::simple_camera({{64, 48}}));
         sim::add_drm("/dev/dri/card0", sim::virtual_card(320, 200));
         sim::set_real_clock(false);
     }},
    // As small-camera-fb-virtual, with a camera that offers only the
    // multi-planar API and puts a header before each picture.
    {"small-mplane-camera-fb-virtual",
     [] {
         sim::VideoConfig c = sim::simple_camera({{64, 48}});
         c.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
         c.data_offset = 128;
         sim::add_video("/dev/video0", c);
         sim::FbConfig fb;
         fb.xres = 64;
         fb.yres = 48;
         sim::add_fb("/dev/fb0", fb);
         sim::set_real_clock(false);
     }},
    // A small camera that offers only the multi-planar API and lists
    // formats of one, two and three buffers and a compressed one, each
    // plane with a header, on the virtual clock (-fmt picks one).
    {"small-formats-camera-virtual",
     [] {
         sim::VideoConfig c = sim::simple_camera({{64, 48}});
         c.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
         c.data_offset = 128;
         c.later_data_offset = 32;
         for (uint32_t f : {V4L2_PIX_FMT_NV12M, V4L2_PIX_FMT_YUV420M, V4L2_PIX_FMT_MJPEG}) {
             sim::Format more = c.formats[0];
             more.pixelformat = f;
             c.formats.push_back(more);
         }
         sim::add_video("/dev/video0", c);
         sim::set_real_clock(false);
     }},
    // As camera-fb, on the virtual clock: a pass takes as long as its
    // frames take to process (for runs under valgrind).
    {"camera-fb-virtual",
     [] {
         camera_fb();
         sim::set_real_clock(false);
     }},
    {"camera-fb-stalled", camera_fb_stalled},
    // Controls: a camera whose node has a sensor's controls, and vimc
    // with them on Sensor A's subdevice (its capture nodes have none).
    {"camera-controls",
     [] {
         sim::add_video("/dev/video0", sim::simple_camera())->controls.controls =
             sim::sensor_controls();
     }},
    {"vimc-controls",
     [] {
         sim::Vimc v = sim::add_vimc();
         v.subdevs[sim::SENSOR_A]->controls.controls = sim::sensor_controls();
     }},
};

struct FromEnv {
    FromEnv() {
        sim::reset();
        sim::set_real_clock(true);
        sim::set_logging(std::getenv("LUMOGRAB_SIM_REPORT") != nullptr);
        std::atexit(write_report);
        const char *name = std::getenv("LUMOGRAB_SIM_SCENARIO");
        if (name == nullptr) {
            return;
        }
        const Scenario *found = nullptr;
        for (const Scenario &s : scenarios) {
            if (std::strcmp(s.name, name) == 0) {
                found = &s;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "unknown simulator scenario %s\n", name);
            std::exit(99);
        }
        found->setup();
        // LUMOGRAB_SIM_FAIL_CALL=k,errno fails the k-th seam call.
        if (const char *fail = std::getenv("LUMOGRAB_SIM_FAIL_CALL")) {
            long k = 0;
            int err = 0;
            if (std::sscanf(fail, "%ld,%d", &k, &err) != 2) {
                std::fprintf(stderr, "bad LUMOGRAB_SIM_FAIL_CALL %s\n", fail);
                std::exit(99);
            }
            sim::fail_call(k, err);
        }
    }
};

const FromEnv from_env;

} // namespace
