// Zero-copy display against the simulated camera and card: the camera's
// buffers shown as they are where the primary plane takes their format, a
// buffer back with the camera only once the flip away from it has
// completed, the CRTC put back before any buffer is released, and the
// conversion, with its line, wherever anything refuses.
#include "pixel_format.h"
#include "scanout.h"
#include "settings.h"
#include "sim.h"
#include "sim_drm.h"
#include "sim_v4l2.h"
#include "tool_run.h"

#include <algorithm>
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t XR24 = 0x34325258;
constexpr uint32_t RG16 = 0x36314752;
constexpr uint32_t NV12 = 0x3231564E;
// The buffers a pass shown directly has.
constexpr long N = lumograb::SCANOUT_BUFFERS;

const char *const SETUP_XR24 = "Found v4l2 capture device /dev/video0.\n"
                               "pixelformat (output by camera): XR24\n"
                               "\t WxH@fps = 640x480@30\t Image size = 1228800\n";
const char *const DIRECT_LINE =
    "Display: /dev/dri/card0 Virtual-1 640x480 XR24, camera buffers shown directly\n";
const char *const CONVERTED_LINE = "Display: /dev/dri/card0 Virtual-1 1280x800 XR24\n";

// What a run saw, kept beyond the run: the nodes stay alive with it.
struct Rig {
    std::shared_ptr<sim::VideoNode> camera;
    std::shared_ptr<sim::DrmNode> card;
    // Queueings of a buffer that the card still scanned out, and
    // queueings in all.
    long queued_on_view = 0;
    long queued = 0;
    // Buffers neither queued nor on the card right after a dequeue, beyond
    // the one dequeued: lost ones (the most seen).
    long lost = 0;
};

// A 640x480 camera of `fourcc` at 30 fps, and a card showing its console
// at 1280x800 whose connector also offers 1024x768 and 640x480.
std::function<void()>
camera_and_card(Rig &rig, uint32_t fourcc = XR24, std::vector<uint32_t> plane_formats = {XR24},
                const std::function<void(sim::VideoConfig &, sim::DrmConfig &)> &tweak = {}) {
    return [&rig, fourcc, plane_formats, tweak] {
        sim::VideoConfig cam = sim::simple_camera({{640, 480}});
        cam.formats[0].pixelformat = fourcc;
        sim::DrmConfig card = sim::virtual_card(1280, 800, plane_formats);
        rig.lost = 0;
        cam.on_dequeue = [&rig](long) {
            long idle = 0;
            for (const auto &b : rig.camera->bufs) {
                idle += !b.queued && !rig.card->scans_out(b.mem.get()) ? 1 : 0;
            }
            rig.lost = std::max(rig.lost, idle - 1);
        };
        if (tweak) {
            tweak(cam, card);
        }
        rig.queued_on_view = 0;
        rig.queued = 0;
        cam.on_qbuf = [&rig](uint32_t index) {
            ++rig.queued;
            if (rig.card && rig.card->scans_out(rig.camera->bufs[index].mem.get())) {
                ++rig.queued_on_view;
            }
        };
        rig.camera = sim::add_video("/dev/video0", cam);
        rig.card = sim::add_drm("/dev/dri/card0", card);
    };
}

bool crtc_as_found(const sim::DrmNode &card) {
    const sim::DrmCrtc &c = card.config.crtcs[0];
    return c.fb == 50 && c.mode_valid && c.mode.hdisplay == 1280 &&
           c.connectors == std::vector<uint32_t>{35};
}

// What every run leaves, whichever way it showed its frames: nothing
// held, the console back, no camera buffer written while on view, every
// buffer released to the camera after each pass.
void expect_left_in_order(const tool_run::Result &r, const Rig &rig, long passes) {
    EXPECT_EQ(r.leaks, "");
    EXPECT_TRUE(crtc_as_found(*rig.card));
    EXPECT_EQ(rig.card->torn, 0);
    EXPECT_EQ(rig.card->freed_at_close, 0);
    EXPECT_TRUE(rig.card->imports.empty());
    EXPECT_EQ(rig.card->flip_while_pending, 0);
    EXPECT_EQ(rig.queued_on_view, 0);
    EXPECT_EQ(rig.camera->queued_twice, 0);
    EXPECT_EQ(rig.lost, 0);
    EXPECT_EQ(rig.camera->buffer_releases, passes);
    EXPECT_FALSE(rig.camera->buffers_in_use());
}

long count_between(const std::vector<sim::Call> &calls, size_t from, size_t to,
                   unsigned long request) {
    long n = 0;
    for (size_t i = from; i < to && i < calls.size(); ++i) {
        n += calls[i].op == sim::Op::ioctl && calls[i].request == request ? 1 : 0;
    }
    return n;
}

// Two passes shown directly: five exports and imports a pass, every
// frame's buffer on the screen and none converted, each buffer queued
// again only once nothing scans it out, and at each pass end the CRTC put
// back, the framebuffers and handles gone, before the buffers are.
TEST(ZeroCopy, CameraBuffersShownAndGivenBackAfterTheFlipAway) {
    Rig rig;
    const tool_run::Result r = tool_run::run({"-t", "1", "-loop", "1"}, camera_and_card(rig));
    EXPECT_EQ(r.out, std::string(SETUP_XR24) + DIRECT_LINE + "loop 1 done!\n");
    EXPECT_EQ(r.run, 0);
    expect_left_in_order(r, rig, 2);
    EXPECT_EQ(rig.camera->exports, 2 * N);
    EXPECT_EQ(rig.card->prime_imports, 2 * N);
    // Enough buffers for the screen's two and the camera's two queued.
    EXPECT_EQ(rig.camera->buffers_asked, (std::vector<uint32_t>{5, 5}));
    const long frames = rig.camera->frames;
    ASSERT_GT(frames, 8);
    // One mode set and then flips, per pass: every frame, from its buffer.
    EXPECT_EQ(rig.card->direct_shows, frames);
    // The mode the frames have, while they are shown.
    ASSERT_GE(rig.card->setcrtcs.size(), 4u);
    // Held buffers are queued again, never twice: the initial five per
    // pass, and one for every frame but the ones still on view or under
    // way when the pass ended.
    EXPECT_GE(rig.queued, 2 * N + frames - 4);
    EXPECT_LE(rig.queued, 2 * N + frames - 2);

    // The order at each pass end: the last flip, then the CRTC put back,
    // then the framebuffers and handles, then the stream stop.
    std::vector<size_t> stops;
    for (size_t i = 0; i < r.calls.size(); ++i) {
        if (r.calls[i].op == sim::Op::ioctl && r.calls[i].request == VIDIOC_STREAMOFF) {
            stops.push_back(i);
        }
    }
    ASSERT_EQ(stops.size(), 2u);
    for (size_t stop : stops) {
        size_t last_flip = 0;
        for (size_t i = 0; i < stop; ++i) {
            if (r.calls[i].op == sim::Op::ioctl && r.calls[i].request == DRM_IOCTL_MODE_PAGE_FLIP) {
                last_flip = i;
            }
        }
        size_t put_back = 0;
        for (size_t i = last_flip; i < stop; ++i) {
            if (r.calls[i].op == sim::Op::ioctl && r.calls[i].request == DRM_IOCTL_MODE_SETCRTC) {
                put_back = i;
            }
        }
        ASSERT_GT(put_back, last_flip);
        EXPECT_EQ(count_between(r.calls, put_back, stop, DRM_IOCTL_MODE_RMFB), N);
        EXPECT_EQ(count_between(r.calls, put_back, stop, DRM_IOCTL_GEM_CLOSE), N);
        EXPECT_EQ(count_between(r.calls, last_flip, put_back, DRM_IOCTL_MODE_RMFB), 0);
    }
}

// The same frames converted with -zerocopy 0: today's line and screens,
// nothing exported.
TEST(ZeroCopy, TurnedOffConvertsEveryFrame) {
    Rig rig;
    const tool_run::Result r = tool_run::run({"-t", "1", "-zerocopy", "0"}, camera_and_card(rig));
    EXPECT_EQ(r.out, std::string(SETUP_XR24) + CONVERTED_LINE);
    EXPECT_EQ(r.run, 0);
    expect_left_in_order(r, rig, 1);
    EXPECT_EQ(rig.camera->exports, 0);
    EXPECT_EQ(rig.card->direct_shows, 0);
    EXPECT_GT(rig.card->flips.size(), 0u);
    // The conversion's three buffers, as ever.
    EXPECT_EQ(rig.camera->buffers_asked, std::vector<uint32_t>{3});
}

// The plane's format list decides, and the output says so: a format with
// a DRM name that the plane does not list is converted after the line that
// says why (by its DRM name: NM12 is NV12 in two buffers); a format no
// plane could scan out, and any format with -zerocopy 0, is converted
// without a word; RGBP is the plane's RG16 under another name.
TEST(ZeroCopy, ThePlanesFormatListDecides) {
    struct Case {
        const char *name;
        uint32_t fourcc;
        std::vector<uint32_t> plane;
        std::vector<std::string> args;
        bool mplane;
        // What follows the setup's lines.
        std::string out;
        bool direct;
    };
    const std::string not_yuyv =
        "Display: camera buffers not shown directly: the primary plane of Virtual-1 does not "
        "take YUYV\n";
    const Case cases[] = {
        {"YUYV, a plane of XR24",
         V4L2_PIX_FMT_YUYV,
         {XR24},
         {},
         false,
         CONVERTED_LINE + not_yuyv,
         false},
        {"YUYV, a plane of XR24 and RG16",
         V4L2_PIX_FMT_YUYV,
         {XR24, RG16},
         {},
         false,
         "Display: /dev/dri/card0 Virtual-1 1280x800 RG16\n" + not_yuyv,
         false},
        {"NV12 in two buffers",
         V4L2_PIX_FMT_NV12M,
         {XR24},
         {},
         true,
         CONVERTED_LINE +
             std::string("Display: camera buffers not shown directly: the primary plane of "
                         "Virtual-1 does not take NV12\n"),
         false},
        {"YUYV with zero-copy off",
         V4L2_PIX_FMT_YUYV,
         {XR24},
         {"-zerocopy", "0"},
         false,
         CONVERTED_LINE,
         false},
        {"GREY, which has no DRM name",
         V4L2_PIX_FMT_GREY,
         {XR24},
         {},
         false,
         CONVERTED_LINE,
         false},
        {"RGBP, the plane's RG16",
         V4L2_PIX_FMT_RGB565,
         {XR24, RG16},
         {},
         false,
         "Display: /dev/dri/card0 Virtual-1 640x480 RG16, camera buffers shown directly\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<std::string> args = {"-t", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_run::Result r = tool_run::run(
            args,
            camera_and_card(rig, c.fourcc, c.plane, [&c](sim::VideoConfig &v, sim::DrmConfig &) {
                if (c.mplane) {
                    v.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
                }
            }));
        const size_t setup_end = r.out.find("Display: ");
        ASSERT_NE(setup_end, std::string::npos) << r.out;
        // The setup's three lines, then the display's.
        EXPECT_EQ(std::count(r.out.begin(), r.out.begin() + static_cast<long>(setup_end), '\n'), 3)
            << r.out;
        EXPECT_EQ(r.out.substr(setup_end), c.out);
        EXPECT_EQ(r.run, 0);
        expect_left_in_order(r, rig, 1);
        EXPECT_EQ(rig.camera->exports, c.direct ? N : 0);
        EXPECT_EQ(rig.camera->buffers_asked, std::vector<uint32_t>{c.direct ? 5u : 3u});
        EXPECT_EQ(rig.card->direct_shows, c.direct ? rig.camera->frames : 0);
        EXPECT_GT(rig.camera->frames, 0);
    }
}

// Every refusal on the way: its line, then the frames converted, the run
// not failed, and the screen and the buffers left in order. A refusal
// once frames were shown directly hands the screen over to a converted
// picture, which gives the camera back its buffer.
TEST(ZeroCopy, EveryRefusalFallsBackToTheConversion) {
    struct Case {
        const char *name;
        std::function<void(sim::VideoConfig &, sim::DrmConfig &)> tweak;
        std::function<void()> arm;
        const char *line;
        bool some_direct;
    };
    const Case cases[] = {
        {"export refused",
         [](sim::VideoConfig &v, sim::DrmConfig &) { v.expbuf_error = ENOTTY; },
         {},
         "Display: camera buffers not shown directly: VIDIOC_EXPBUF failed\n",
         false},
        // A driver short of memory grants four of the five: the pass
        // converts, with the four.
        {"too few buffers granted",
         [](sim::VideoConfig &v, sim::DrmConfig &) { v.buffer_limit = 4; },
         {},
         "Display: camera buffers not shown directly: VIDIOC_REQBUFS granted 4 of 5 buffers\n",
         false},
        {"import refused (virtio-gpu)",
         [](sim::VideoConfig &, sim::DrmConfig &d) { d.prime_import_error = ENODEV; },
         {},
         "Display: camera buffers not shown directly: DRM_IOCTL_PRIME_FD_TO_HANDLE failed\n",
         false},
        {"import refused (bochs)",
         [](sim::VideoConfig &, sim::DrmConfig &d) { d.prime_import_error = ENOSYS; },
         {},
         "Display: camera buffers not shown directly: DRM_IOCTL_PRIME_FD_TO_HANDLE failed\n",
         false},
        // The three dumb buffers come first.
        {"framebuffer refused",
         {},
         [] { sim::fail(sim::Op::ioctl, DRM_IOCTL_MODE_ADDFB2, 4, EINVAL); },
         "Display: camera buffers not shown directly: DRM_IOCTL_MODE_ADDFB2 failed\n",
         false},
        {"second framebuffer refused",
         {},
         [] { sim::fail(sim::Op::ioctl, DRM_IOCTL_MODE_ADDFB2, 5, EINVAL); },
         "Display: camera buffers not shown directly: DRM_IOCTL_MODE_ADDFB2 failed\n",
         true},
        {"mode set refused",
         {},
         [] { sim::fail(sim::Op::ioctl, DRM_IOCTL_MODE_SETCRTC, 1, EINVAL); },
         "Display: camera buffers not shown directly: DRM_IOCTL_MODE_SETCRTC failed\n",
         false},
        {"flip refused",
         {},
         [] { sim::fail(sim::Op::ioctl, DRM_IOCTL_MODE_PAGE_FLIP, 2, EINVAL); },
         "Display: camera buffers not shown directly: DRM_IOCTL_MODE_PAGE_FLIP failed\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto arrange = camera_and_card(rig, XR24, {XR24}, c.tweak);
        const tool_run::Result r = tool_run::run({"-t", "1"}, [&] {
            arrange();
            if (c.arm) {
                c.arm();
            }
        });
        EXPECT_EQ(r.out, std::string(SETUP_XR24) + DIRECT_LINE + c.line);
        EXPECT_EQ(r.run, 0);
        expect_left_in_order(r, rig, 1);
        EXPECT_EQ(rig.card->direct_shows > 0, c.some_direct);
        // The frames after the refusal were converted into dumb buffers.
        EXPECT_GT(rig.card->flips.size(), 0u);
        EXPECT_LT(rig.card->direct_shows, rig.camera->frames);
    }
}

// A plane that takes the format but no mode of the frame's size: converted
// at the mode on view, with the line that says why.
TEST(ZeroCopy, NoModeOfTheFramesSizeConverts) {
    Rig rig;
    const auto arrange =
        camera_and_card(rig, XR24, {XR24}, [](sim::VideoConfig &v, sim::DrmConfig &) {
            v.formats[0].sizes = {{800, 600, {{1, 30}}}};
        });
    const tool_run::Result r = tool_run::run({"-t", "1"}, arrange);
    EXPECT_EQ(r.out, "Found v4l2 capture device /dev/video0.\n"
                     "pixelformat (output by camera): XR24\n"
                     "\t WxH@fps = 800x600@30\t Image size = 1920000\n" +
                         std::string(CONVERTED_LINE) +
                         "Display: camera buffers not shown directly: Virtual-1 has no 800x600 "
                         "mode\n");
    EXPECT_EQ(r.run, 0);
    expect_left_in_order(r, rig, 1);
    EXPECT_EQ(rig.camera->exports, 0);
}

// Ctrl-C with a flip under way: the flip is waited for, the CRTC put back
// and the camera's framebuffers gone before the buffers are released.
TEST(ZeroCopy, CtrlCMidFlipPutsTheScreenBackFirst) {
    Rig rig;
    const auto arrange =
        camera_and_card(rig, XR24, {XR24}, [](sim::VideoConfig &v, sim::DrmConfig &) {
            v.on_dequeue = [](long seq) {
                if (seq == 4) {
                    lumograb::quitflag.store(1);
                }
            };
        });
    const tool_run::Result r = tool_run::run({"-t", "10", "-loop", "3"}, arrange);
    EXPECT_EQ(r.out, std::string(SETUP_XR24) + DIRECT_LINE);
    EXPECT_EQ(r.run, 0);
    expect_left_in_order(r, rig, 1);
    EXPECT_EQ(rig.camera->frames, 5);
    EXPECT_EQ(rig.card->direct_shows, 5);
    lumograb::quitflag.store(0);
}

// The framebuffers carry the negotiated layout: the driver's line
// distance, each colour plane in its own buffer's handle, and each
// plane's data_offset (the multi-planar API's header before the picture).
TEST(ZeroCopy, FramebuffersTakeTheNegotiatedLayout) {
    struct Case {
        const char *name;
        uint32_t fourcc;
        uint32_t drm;
        bool mplane;
        uint32_t pitch;
        uint32_t data_offset;
        uint32_t later_data_offset;
    };
    const Case cases[] = {
        {"XR24, padded lines", XR24, XR24, false, 640 * 4 + 64, 0, 0},
        {"XR24 multi-planar, with a header", XR24, XR24, true, 640 * 4, 128, 0},
        {"NM12, two buffers with headers", V4L2_PIX_FMT_NV12M, NV12, true, 640, 128, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto arrange = camera_and_card(
            rig, c.fourcc, {XR24, c.drm}, [&c](sim::VideoConfig &v, sim::DrmConfig &) {
                if (c.mplane) {
                    v.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
                }
                v.bytesperline = c.pitch;
                v.data_offset = c.data_offset;
                v.later_data_offset = c.later_data_offset;
            });
        const tool_run::Result r = tool_run::run({"-t", "1"}, arrange);
        EXPECT_EQ(r.run, 0) << r.out;
        EXPECT_NE(r.out.find("camera buffers shown directly\n"), std::string::npos) << r.out;
        expect_left_in_order(r, rig, 1);
        EXPECT_EQ(rig.card->direct_shows, rig.camera->frames);
        ASSERT_EQ(rig.card->direct_fbs.size(), static_cast<size_t>(N));
        for (const sim::DrmNode::Fb &f : rig.card->direct_fbs) {
            EXPECT_EQ(f.format, c.drm);
            EXPECT_EQ(f.width, 640u);
            EXPECT_EQ(f.height, 480u);
            EXPECT_EQ(f.pitch, c.pitch);
            EXPECT_EQ(f.offsets[0], c.data_offset);
            if (c.drm == NV12) {
                EXPECT_NE(f.handles[1], f.handles[0]);
                EXPECT_EQ(f.offsets[1], c.later_data_offset);
                EXPECT_EQ(f.pitches[1], 640u);
            }
        }
    }
}

// -stats 1 on both paths: the latency from each frame's timestamp to the
// flip event that showed its buffer, or to the end of its conversion, at
// least 0 and below the pass length; the frames' jitter after it.
TEST(ZeroCopy, StatisticsCarryTheLatencyToTheScreen) {
    for (const char *zerocopy : {"1", "0"}) {
        SCOPED_TRACE(std::string("-zerocopy ") + zerocopy);
        Rig rig;
        const tool_run::Result r =
            tool_run::run({"-t", "1", "-stats", "1", "-zerocopy", zerocopy}, camera_and_card(rig));
        EXPECT_EQ(r.run, 0);
        expect_left_in_order(r, rig, 1);
        std::smatch m;
        static const std::regex line(
            R"(pass 1: ([0-9]+) frames in [0-9.]+ s, [0-9.]+ fps, 0 dropped, 0 broken, latency )"
            R"(([0-9.]+)/([0-9.]+)/([0-9.]+) ms, jitter [-+][0-9.]+/[-+][0-9.]+ ms\n)");
        ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
        EXPECT_EQ(std::stol(m[1]), rig.camera->frames);
        const double lo = std::stod(m[2]);
        const double mean = std::stod(m[3]);
        const double hi = std::stod(m[4]);
        EXPECT_LE(0.0, lo);
        EXPECT_LE(lo, mean);
        EXPECT_LE(mean, hi);
        EXPECT_LT(hi, 1000.0);
        if (zerocopy[0] == '1') {
            // A flip completes at the vertical blank after its frame: the
            // simulated card takes it when the tool next waits, a frame
            // period later.
            EXPECT_GT(hi, 0.0);
        }
    }
}

// A driver that makes its vblanks with a timer stamps a flip's event with
// the time the vblank was due, which on a loaded machine can come before
// the flip was asked for, and so before the frame was captured: a buffer
// cannot come on view before the flip to it is asked for.
TEST(ZeroCopy, LatencyIsNeverBeforeTheFlipWasAskedFor) {
    Rig rig;
    const tool_run::Result r =
        tool_run::run({"-t", "1", "-stats", "1"},
                      camera_and_card(rig, XR24, {XR24}, [](sim::VideoConfig &, sim::DrmConfig &d) {
                          d.event_time_behind_us = 200000;
                      }));
    EXPECT_EQ(r.run, 0);
    EXPECT_GT(rig.card->direct_shows, 1);
    std::smatch m;
    static const std::regex line(R"(, latency (-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+) ms)");
    ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
    EXPECT_LE(0.0, std::stod(m[1])) << r.out;
}

// What a frame costs in system calls once a pass runs, on both paths: one
// wait for the frame, its dequeue, one read that takes the event of the
// flip before (it completed a frame ago, so no wait for it), the flip,
// the queueing of the buffer the screen gave back, and the clock read for
// the pass's end. Nothing else, every frame.
TEST(ZeroCopy, AFrameCostsItsFewCallsAndNoMore) {
    for (const char *zerocopy : {"1", "0"}) {
        SCOPED_TRACE(std::string("-zerocopy ") + zerocopy);
        Rig rig;
        const tool_run::Result r =
            tool_run::run({"-t", "2", "-zerocopy", zerocopy}, camera_and_card(rig));
        EXPECT_EQ(r.run, 0);
        // From the 10th dequeue to the 40th: thirty frames.
        std::vector<size_t> dequeues;
        for (size_t i = 0; i < r.calls.size(); ++i) {
            if (r.calls[i].op == sim::Op::ioctl && r.calls[i].request == VIDIOC_DQBUF) {
                dequeues.push_back(i);
            }
        }
        ASSERT_GT(dequeues.size(), 40u);
        std::map<std::pair<sim::Op, unsigned long>, long> calls;
        for (size_t i = dequeues[9]; i < dequeues[39]; ++i) {
            const sim::Call &c = r.calls[i];
            ++calls[{c.op, c.op == sim::Op::ioctl ? c.request : 0}];
        }
        const std::map<std::pair<sim::Op, unsigned long>, long> per_30_frames = {
            {{sim::Op::poll, 0}, 30},
            {{sim::Op::ioctl, VIDIOC_DQBUF}, 30},
            {{sim::Op::read, 0}, 30},
            {{sim::Op::ioctl, DRM_IOCTL_MODE_PAGE_FLIP}, 30},
            {{sim::Op::ioctl, VIDIOC_QBUF}, 30},
            {{sim::Op::clock, 0}, 30},
        };
        EXPECT_EQ(calls, per_30_frames);
    }
}

// Drivers that misbehave while their buffers are shown directly: each run
// ends with its defined lines and result, and leaves no buffer queued while
// on view or twice, the CRTC put back and nothing held.
TEST(ZeroCopy, HostileDrivers) {
    struct Case {
        const char *what;
        std::function<void(sim::VideoConfig &, sim::DrmConfig &)> tweak;
        // Lines after the display's line, and the run's result.
        std::string after;
        int run;
        // Whether a buffer may stay held until the pass ends (a flip that
        // never reported back may still be on view).
        bool held_to_the_end = false;
        // Buffers granted beyond those the pass takes: never queued.
        long unused = 0;
    };
    const Case cases[] = {
        // More than asked: the five asked for are shown, the rest unused.
        {"more buffers granted than asked",
         [](sim::VideoConfig &v, sim::DrmConfig &) { v.grant_buffers = 8; }, "", 0, false, 3},
        // Too few even for the conversion: the pass cannot start, as a
        // pass that asked for three cannot.
        {"two buffers granted", [](sim::VideoConfig &v, sim::DrmConfig &) { v.grant_buffers = 2; },
         "VIDIOC_QUERYBUF error\nstart_capturing failed\n", -1},
        {"dequeued index outside the pass's buffers",
         [](sim::VideoConfig &v, sim::DrmConfig &) { v.bad_index_at = 3; },
         "VIDIOC_DQBUF failed.\n", -1},
        {"multi-planar bytesused past the buffer",
         [](sim::VideoConfig &v, sim::DrmConfig &) {
             v.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
             v.report_bytesused = 640 * 480 * 4 + 1;
         },
         "VIDIOC_DQBUF failed.\n", -1},
        // The flip never completes: the wait gives up with its line, the
        // card refuses the next flip while the first is under way, and the
        // conversion takes over with a mode set.
        {"flips that never complete",
         [](sim::VideoConfig &, sim::DrmConfig &d) { d.flips_never_complete = true; },
         "DRM page flip did not complete\n"
         "Display: camera buffers not shown directly: DRM page flip did not complete\n",
         -1, true},
        {"flip events of length 0",
         [](sim::VideoConfig &, sim::DrmConfig &d) { d.broken_events = true; },
         "DRM page flip did not complete\n"
         "Display: camera buffers not shown directly: DRM page flip did not complete\n",
         -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const tool_run::Result r =
            tool_run::run({"-t", "1"}, camera_and_card(rig, XR24, {XR24}, c.tweak));
        // After a flip that never reported back, the conversion's own
        // flips may give the same line again.
        const std::string want = std::string(SETUP_XR24) + DIRECT_LINE + c.after;
        if (c.held_to_the_end) {
            EXPECT_EQ(r.out.substr(0, want.size()), want);
            EXPECT_EQ(r.out.find("No frame from the capture device"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, want);
        }
        EXPECT_EQ(r.run, c.run);
        EXPECT_EQ(r.leaks, "");
        EXPECT_TRUE(crtc_as_found(*rig.card));
        EXPECT_EQ(rig.card->torn, 0);
        EXPECT_EQ(rig.card->freed_at_close, 0);
        EXPECT_TRUE(rig.card->imports.empty());
        EXPECT_EQ(rig.queued_on_view, 0);
        EXPECT_EQ(rig.camera->queued_twice, 0);
        EXPECT_FALSE(rig.camera->buffers_in_use());
        EXPECT_EQ(rig.camera->buffer_releases, 1);
        if (!c.held_to_the_end) {
            EXPECT_EQ(rig.lost, c.unused);
        } else {
            EXPECT_LE(rig.lost, 1);
        }
    }
}

uint32_t code(const char *c) {
    return static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
           static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24;
}

// V4L2 and DRM name some layouts differently: the pairs that scan out the
// same bytes, and formats DRM has no plane format of.
TEST(ZeroCopy, V4l2NamesToDrmNames) {
    const std::pair<const char *, const char *> same_bytes[] = {
        {"RGBP", "RG16"}, {"XR24", "XR24"}, {"AR24", "AR24"}, {"BA24", "BA24"}, {"RGB3", "BG24"},
        {"BGR3", "RG24"}, {"YUYV", "YUYV"}, {"UYVY", "UYVY"}, {"NV12", "NV12"}, {"NM12", "NV12"},
        {"NM61", "NV61"}, {"YU12", "YU12"}, {"YM12", "YU12"}, {"YV12", "YV12"}, {"YM21", "YV12"},
    };
    for (const auto &[v4l2, drm] : same_bytes) {
        SCOPED_TRACE(v4l2);
        EXPECT_EQ(lumograb::drm_fourcc_of(code(v4l2)), code(drm));
        // Every one is a format the tool lays out.
        EXPECT_NE(lumograb::pixel_format_find(code(v4l2)), nullptr);
    }
    for (const char *none : {"GREY", "MJPG", "BA81", "Y10 ", "RGBR", "XR15"}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(lumograb::drm_fourcc_of(code(none)), 0u);
    }
}

} // namespace
