// The DRM/KMS display against the simulated card: which card, connector,
// mode, CRTC and format it takes, what reaches the buffers on view, the
// CRTC put back on every way out, and nothing left behind.
#include "csc.h"
#include "csc_packed.h"
#include "csc_reference.h"
#include "display.h"
#include "kernel_io.h"
#include "kms.h"
#include "settings.h"
#include "sim.h"
#include "sim_drm.h"
#include "sim_fb.h"
#include "test_support.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <vector>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

constexpr uint32_t XR24 = 0x34325258;
constexpr uint32_t RG16 = 0x36314752;
constexpr uint32_t AR24 = 0x34325241;

bool same_crtcs(const std::vector<sim::DrmCrtc> &a, const std::vector<sim::DrmCrtc> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].fb != b[i].fb || a[i].x != b[i].x || a[i].y != b[i].y ||
            a[i].mode_valid != b[i].mode_valid || a[i].connectors != b[i].connectors ||
            (a[i].mode_valid && std::memcmp(&a[i].mode, &b[i].mode, sizeof a[i].mode) != 0)) {
            return false;
        }
    }
    return true;
}

class Kms : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
    void TearDown() override {
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
        if (card) {
            EXPECT_EQ(card->freed_at_close, 0);
            EXPECT_EQ(card->torn, 0);
            EXPECT_TRUE(same_crtcs(card->config.crtcs, card->initial_crtcs));
        }
    }
    int setup(int w, int h, std::string *out) {
        display.reset();
        int r = 0;
        *out = capture_stdout([&] {
            display = open_screen(pixel_format_find(FOURCC_YUYV), w, h);
            r = display ? 0 : -1;
        });
        return r;
    }
    bool kms() const { return display != nullptr && display->kind() == screen_kind::kms; }
    // The KMS screen that setup chose.
    kms_screen &kmss() {
        EXPECT_TRUE(kms());
        return dynamic_cast<kms_screen &>(*display);
    }
    // A YUYV picture of w x h pixels in one buffer, its lines `line` bytes
    // apart (0: w pixels).
    void show(const unsigned char *frame, int w, int h, size_t line = 0) {
        display->show_frame(one_buffer_view(pixel_format_find(FOURCC_YUYV), w, h, line, frame));
    }
    // The frame converted to `layout` as whole lines of w pixels.
    static std::vector<unsigned char> converted(const std::vector<unsigned char> &frame, int w,
                                                int h, csc_layout layout) {
        const size_t px = layout == CSC_RGB565 ? 2 : 4;
        std::vector<unsigned char> out(w * h * px);
        csc_convert(frame.data(), w * 2, out.data(), w * px, w, h, FOURCC_YUYV, layout);
        return out;
    }
    // The picture at the top-left of the buffer behind fb_id, the rest black.
    void expect_shown(uint32_t fb_id, const std::vector<unsigned char> &pic, int w, int h,
                      size_t px) {
        sim::DrmNode::Dumb *d = card->dumb_of_fb(fb_id);
        ASSERT_NE(d, nullptr);
        for (uint32_t y = 0; y < d->height; ++y) {
            const unsigned char *row = d->memory.get() + static_cast<size_t>(y) * d->pitch;
            const size_t drawn = y < static_cast<uint32_t>(h) ? w * px : 0;
            if (drawn != 0) {
                ASSERT_EQ(std::memcmp(row, &pic[y * w * px], drawn), 0) << "line " << y;
            }
            for (size_t x = drawn; x < d->pitch; ++x) {
                ASSERT_EQ(row[x], 0) << "line " << y << " byte " << x;
            }
        }
    }

    std::shared_ptr<sim::DrmNode> card;
    std::unique_ptr<screen> display;
};

// A frame's view of three planes, each in memory of its own, goes into the
// buffer straight from there; a view of a format that cannot be shown
// prints the conversion's line, leaves the buffer, and counts as a failure.
TEST_F(Kms, ShowsAFrameViewOfSeveralPlanesAndFailsOnOneItCannotShow) {
    for (bool rgb565 : {false, true}) {
        SCOPED_TRACE(rgb565 ? "RG16" : "XR24");
        sim::reset();
        card = sim::add_drm("/dev/dri/card0",
                            sim::virtual_card(320, 200,
                                              rgb565 ? std::vector<uint32_t>{XR24, RG16}
                                                     : std::vector<uint32_t>{AR24, XR24}));
        std::string out;
        ASSERT_EQ(setup(37, 21, &out), 0);
        const csc_layout layout = rgb565 ? CSC_RGB565 : CSC_XRGB8888;
        const size_t px = rgb565 ? 2 : 4;
        const pixel_format_info &f = *pixel_format_find(csc_reference::code("YM12"));
        std::vector<unsigned char> y(40 * 21), u(20 * 11 - 1), v(24 * 11 - 5);
        for (auto *p : {&y, &u, &v}) {
            for (size_t i = 0; i < p->size(); ++i) {
                (*p)[i] = static_cast<unsigned char>(i * 13 + p->size());
            }
        }
        const frame_view view{
            &f,
            37,
            21,
            3,
            {{y.data(), 40, y.size()}, {u.data(), 20, u.size()}, {v.data(), 24, v.size()}}};
        display->begin_pass();
        EXPECT_EQ(capture_stdout([&] { display->show_frame(view); }), "");
        EXPECT_FALSE(display->failure_reported());
        ASSERT_EQ(card->setcrtcs.size(), 1u);
        expect_shown(card->setcrtcs.back(),
                     csc_reference::convert(view, layout, std::vector<unsigned char>(37 * 21 * px),
                                            0, 37 * px),
                     37, 21, px);

        frame_view mjpg = view;
        mjpg.format = pixel_format_find(V4L2_PIX_FMT_MJPEG);
        sim::advance_clock_us(20000);
        EXPECT_EQ(capture_stdout([&] { display->show_frame(mjpg); }),
                  "Unsupport format in software_csc\n");
        EXPECT_TRUE(display->failure_reported());
        display->restore_view();
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

TEST_F(Kms, SetupTakesTheConnectedScreenAndChangesNothingYet) {
    card = sim::add_drm("/dev/dri/card0", sim::virtual_card());
    std::string out;
    ASSERT_EQ(setup(640, 480, &out), 0);
    EXPECT_EQ(out, "Display: /dev/dri/card0 Virtual-1 1280x800 XR24\n");
    EXPECT_TRUE(kms());
    EXPECT_EQ(display->layout(), CSC_XRGB8888);
    EXPECT_EQ(card->dumbs.size(), 3u);
    EXPECT_EQ(card->fbs.size(), 3u);
    for (auto &[h, d] : card->dumbs) {
        EXPECT_EQ(d.width, 1280u);
        EXPECT_EQ(d.height, 800u);
        EXPECT_EQ(d.bpp, 32u);
    }
    EXPECT_TRUE(card->setcrtcs.empty());
    EXPECT_TRUE(same_crtcs(card->config.crtcs, card->initial_crtcs));
    EXPECT_EQ(sim::mapping_count(), 3);
    display->release();
    EXPECT_EQ(sim::open_fd_count(), 0);
    EXPECT_EQ(sim::mapping_count(), 0);
}

// Two passes of five pictures: each pass sets the mode with its first
// picture and flips to every later one, waiting for the flip before the
// next; every buffer on view holds its picture whole (the card counts
// writes to a buffer on view or under way), and each pass ends with the
// console's CRTC back exactly as it was.
TEST_F(Kms, PassesShowEveryPictureAndPutTheCrtcBack) {
    for (bool rgb565 : {false, true}) {
        SCOPED_TRACE(rgb565 ? "RG16" : "XR24");
        sim::reset();
        card = sim::add_drm("/dev/dri/card0",
                            sim::virtual_card(320, 200,
                                              rgb565 ? std::vector<uint32_t>{XR24, RG16}
                                                     : std::vector<uint32_t>{AR24, XR24}));
        std::string out;
        ASSERT_EQ(setup(64, 48, &out), 0);
        EXPECT_EQ(out, rgb565 ? "Display: /dev/dri/card0 Virtual-1 320x200 RG16\n"
                              : "Display: /dev/dri/card0 Virtual-1 320x200 XR24\n");
        const csc_layout layout = rgb565 ? CSC_RGB565 : CSC_XRGB8888;
        const size_t px = rgb565 ? 2 : 4;
        std::vector<unsigned char> frame(64 * 48 * 2);
        size_t flips = 0;
        for (int pass = 0; pass < 2; ++pass) {
            display->begin_pass();
            for (int k = 0; k < 5; ++k) {
                SCOPED_TRACE("pass " + std::to_string(pass) + " picture " + std::to_string(k));
                for (size_t i = 0; i < frame.size(); ++i) {
                    frame[i] = static_cast<unsigned char>(i * 7 + k * 31 + pass * 101);
                }
                EXPECT_EQ(capture_stdout([&] { show(frame.data(), 64, 48); }), "");
                // A flip lands at the next vertical blank.
                sim::advance_clock_us(20000);
                if (k == 0) {
                    ASSERT_EQ(card->setcrtcs.size(), static_cast<size_t>(2 * pass + 1));
                    expect_shown(card->setcrtcs.back(), converted(frame, 64, 48, layout), 64, 48,
                                 px);
                } else {
                    ASSERT_EQ(card->flips.size(), ++flips);
                    expect_shown(card->flips.back(), converted(frame, 64, 48, layout), 64, 48, px);
                }
            }
            EXPECT_EQ(capture_stdout([&] { display->restore_view(); }), "");
            EXPECT_TRUE(same_crtcs(card->config.crtcs, card->initial_crtcs));
            EXPECT_EQ(card->pending_fb, 0u);
        }
        EXPECT_EQ(card->flip_while_pending, 0);
        EXPECT_EQ(card->torn, 0);
        display.reset();
        EXPECT_EQ(card->freed_at_close, 0);
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// Frames whose lines are padded are read from each line's start.
TEST_F(Kms, PaddedFrameLinesAreReadFromEachLineStart) {
    card = sim::add_drm("/dev/dri/card0", sim::virtual_card(320, 200));
    std::string out;
    ASSERT_EQ(setup(30, 4, &out), 0);
    std::vector<unsigned char> frame(64 * 4, 0xEE);
    std::vector<unsigned char> packed(30 * 4 * 2);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 60; ++x) {
            frame[y * 64 + x] = packed[y * 60 + x] = static_cast<unsigned char>(y * 50 + x);
        }
    }
    display->begin_pass();
    show(frame.data(), 30, 4, 64);
    expect_shown(card->setcrtcs.back(), converted(packed, 30, 4, CSC_XRGB8888), 30, 4, 4);
    display->restore_view();
}

// How the card, the connector, the mode and the CRTC are chosen.
TEST_F(Kms, ChoosesTheFirstDrivableCardAndTheModeOnView) {
    // A render-only GPU first, then a card with nothing connected, then
    // the screen on card2.
    sim::DrmConfig gpu;
    auto render = sim::add_drm("/dev/dri/card0", gpu);
    sim::DrmConfig empty = sim::virtual_card();
    empty.connectors[0].connected = false;
    sim::add_drm("/dev/dri/card1", empty);
    // The screen is on HDMI-A-2, its CRTC off: the preferred mode (not the
    // first) on the one CRTC that is free.
    sim::DrmConfig c = sim::virtual_card();
    c.connectors[0].type = DRM_MODE_CONNECTOR_HDMIA;
    c.connectors[0].type_id = 2;
    c.connectors[0].modes = {sim::drm_mode(1920, 1080), sim::drm_mode(1024, 600, true)};
    c.connectors[0].encoder = 0;
    c.encoders[0].crtc = 0;
    c.encoders[0].possible_crtcs = 3;
    sim::DrmCrtc busy;
    busy.id = 38;
    busy.fb = 50;
    busy.mode_valid = true;
    busy.mode = sim::drm_mode(800, 600);
    busy.connectors = {99};
    c.crtcs = {busy, sim::DrmCrtc{}};
    c.crtcs[1].id = 37;
    c.planes = {sim::DrmPlane{30, 1, 1, {XR24}}, sim::DrmPlane{31, 2, 0, {RG16}},
                sim::DrmPlane{32, 2, 1, {XR24}}};
    card = sim::add_drm("/dev/dri/card2", c);
    std::string out;
    ASSERT_EQ(setup(640, 480, &out), 0);
    // The overlay plane offers RG16, but only the primary plane counts.
    EXPECT_EQ(out, "Display: /dev/dri/card2 HDMI-A-2 1024x600 XR24\n");
    EXPECT_EQ(kmss().crtc_id(), 37u);
    std::vector<unsigned char> frame(640 * 480 * 2, 0x80);
    display->begin_pass();
    show(frame.data(), 640, 480);
    EXPECT_EQ(card->config.crtcs[1].mode.hdisplay, 1024);
    EXPECT_EQ(card->config.crtcs[1].connectors, std::vector<uint32_t>{35});
    // The CRTC that was off is switched off again; the other one was never
    // touched.
    display->restore_view();
    EXPECT_EQ(card->setcrtcs.back(), 0u);
    EXPECT_TRUE(render->setcrtcs.empty());
}

// The framebuffer is kept wherever it can show its pages; a DRM driver's
// emulation, or a framebuffer that refuses the layout, hands over to the
// card.
TEST_F(Kms, TheCardTakesOverOnlyWhereTheFramebufferCannotShowPages) {
    const struct {
        const char *what;
        sim::FbConfig fb;
        void (*arm)();
        bool kms;
    } cases[] = {
        {"a classic framebuffer", {}, [] {}, false},
        {"a DRM emulation",
         [] {
             sim::FbConfig f;
             f.id = "virtio_gpudrmfb";
             return f;
         }(),
         [] {}, true},
        {"the three pages refused",
         {},
         [] { sim::fail(sim::Op::ioctl, FBIOPUT_VSCREENINFO, 1, EINVAL); },
         true},
        {"the virtual height cut",
         [] {
             sim::FbConfig f;
             f.max_yres_virtual = 800;
             return f;
         }(),
         [] {}, true},
        {"24 bits a pixel",
         [] {
             sim::FbConfig f;
             f.bits_per_pixel = 24;
             return f;
         }(),
         [] {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        auto fb = sim::add_fb("/dev/fb0", c.fb);
        card = sim::add_drm("/dev/dri/card0", sim::virtual_card());
        c.arm();
        std::string out;
        ASSERT_EQ(setup(640, 480, &out), 0);
        EXPECT_EQ(kms(), c.kms);
        EXPECT_EQ(out, c.kms ? "Display: /dev/dri/card0 Virtual-1 1280x800 XR24\n" : "");
        if (c.kms) {
            // The framebuffer is left as it was found, and closed.
            EXPECT_EQ(std::memcmp(&fb->var, &fb->initial, sizeof fb->var), 0);
            EXPECT_EQ(sim::open_fd_count(), 1);
        }
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// An emulation with no card behind it (the card node missing) is a
// framebuffer like any other, refusals included.
TEST_F(Kms, AnEmulationWithoutACardIsDrivenAsAFramebuffer) {
    for (uint32_t bpp : {16u, 24u}) {
        SCOPED_TRACE(bpp);
        sim::reset();
        sim::FbConfig f;
        f.id = "virtio_gpudrmfb";
        f.bits_per_pixel = bpp;
        auto fb = sim::add_fb("/dev/fb0", f);
        std::string out;
        EXPECT_EQ(setup(640, 480, &out), bpp == 16 ? 0 : -1);
        EXPECT_EQ(out, bpp == 16 ? ""
                                 : "Frame buffer depth of 24 bits per pixel is not supported, 16 "
                                   "is needed\n");
        EXPECT_EQ(display == nullptr, bpp != 16);
        EXPECT_FALSE(kms());
        EXPECT_EQ(fb->var.yres_virtual, bpp == 16 ? 3 * 480u : 480u);
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

TEST_F(Kms, CardsThatCannotBeDrivenGetOneLine) {
    const struct {
        const char *what;
        bool fb;
        bool card;
        void (*edit)(sim::DrmConfig &);
        int w, h;
        const char *out;
    } cases[] = {
        {"neither a framebuffer nor a card", false, false, nullptr, 640, 480,
         "Unable to open frame buffer\n"},
        {"no screen connected", false, true,
         [](sim::DrmConfig &c) { c.connectors[0].connected = false; }, 640, 480,
         "Display: no DRM card has a connected screen\n"},
        {"no usable format", false, true, [](sim::DrmConfig &c) { c.planes[0].formats = {AR24}; },
         640, 480, "Display: /dev/dri/card0 Virtual-1 offers neither RG16 nor XR24\n"},
        {"a display server holds the card", false, true,
         [](sim::DrmConfig &c) { c.master_held = true; }, 640, 480,
         "Display: /dev/dri/card0 is in use by another program: mode setting refused\n"},
        {"no free CRTC", false, true,
         [](sim::DrmConfig &c) {
             c.connectors[0].encoder = 0;
             c.crtcs[0].connectors = {99};
         },
         640, 480, "Display: /dev/dri/card0 Virtual-1 has no free CRTC to drive it\n"},
        {"no primary plane", false, true, [](sim::DrmConfig &c) { c.planes[0].type = 0; }, 640, 480,
         "Display: /dev/dri/card0 Virtual-1 has no primary plane for its CRTC\n"},
        {"picture larger than the mode", false, true, nullptr, 1281, 800,
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: 1281x800, screen wxh: 1280x800\n"},
        {"a dumb buffer short of its lines", false, true,
         [](sim::DrmConfig &c) { c.size_short = 1; }, 640, 480,
         "Display: /dev/dri/card0: a dumb buffer of 4095999 bytes does not hold 1280x800 "
         "pixels\n"},
        {"a framebuffer of the wrong depth and no card", true, false, nullptr, 640, 480,
         "Frame buffer depth of 24 bits per pixel is not supported, 16 is needed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        card = nullptr;
        std::shared_ptr<sim::FbNode> fb;
        if (c.fb) {
            sim::FbConfig f;
            f.bits_per_pixel = 24;
            fb = sim::add_fb("/dev/fb0", f);
        }
        if (c.card) {
            sim::DrmConfig d = sim::virtual_card();
            if (c.edit != nullptr) {
                c.edit(d);
            }
            card = sim::add_drm("/dev/dri/card0", d);
        }
        std::string out;
        EXPECT_EQ(setup(c.w, c.h, &out), -1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(display, nullptr);
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
        if (fb) {
            EXPECT_EQ(std::memcmp(&fb->var, &fb->initial, sizeof fb->var), 0);
        }
        if (card) {
            EXPECT_EQ(card->freed_at_close, 0);
            EXPECT_TRUE(card->setcrtcs.empty());
        }
    }
    card = nullptr;
}

// A flip whose event never comes holds the run for a bounded time only,
// says so once, and the buffers it may still show are not drawn into.
TEST_F(Kms, AFlipThatNeverCompletesIsWaitedForABoundedTime) {
    sim::DrmConfig c = sim::virtual_card(320, 200);
    c.flips_never_complete = true;
    card = sim::add_drm("/dev/dri/card0", c);
    std::string out;
    ASSERT_EQ(setup(64, 48, &out), 0);
    std::vector<unsigned char> frame(64 * 48 * 2, 0x40);
    display->begin_pass();
    const long long t0 = sim::clock_us();
    out = capture_stdout([&] {
        for (int k = 0; k < 3; ++k) {
            show(frame.data(), 64, 48);
        }
        display->restore_view();
    });
    // Frame 2 flips, frame 3 waits in vain and its flip is refused (the
    // card is still busy); the pass end finds nothing under way.
    EXPECT_EQ(out, "DRM page flip did not complete\nDRM_IOCTL_MODE_PAGE_FLIP failed\n");
    EXPECT_LE(sim::clock_us() - t0, 1100000);
    EXPECT_TRUE(same_crtcs(card->config.crtcs, card->initial_crtcs));
}

// The CRTC refused back at the end of a pass is asked once more at
// release; refused again, one line says the screen stays changed.
TEST_F(Kms, ARefusedCrtcRestoreIsTriedOnceMore) {
    for (int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        sim::reset();
        card = sim::add_drm("/dev/dri/card0", sim::virtual_card(320, 200));
        std::string out;
        ASSERT_EQ(setup(64, 48, &out), 0);
        std::vector<unsigned char> frame(64 * 48 * 2, 0x40);
        out = capture_stdout([&] {
            display->begin_pass();
            show(frame.data(), 64, 48);
            show(frame.data(), 64, 48);
            // The next mode set is the pass end's.
            sim::fail(sim::Op::ioctl, DRM_IOCTL_MODE_SETCRTC, 1, EINVAL, refusals);
            display->restore_view();
            display->release();
        });
        if (refusals == 1) {
            EXPECT_EQ(out, "DRM_IOCTL_MODE_SETCRTC failed\n");
            EXPECT_TRUE(same_crtcs(card->config.crtcs, card->initial_crtcs));
        } else {
            EXPECT_EQ(out, "DRM_IOCTL_MODE_SETCRTC failed\n"
                           "The screen could not be put back as it was found\n");
            // Our buffers went with the release; the kernel's console takes
            // over from there.
            EXPECT_EQ(card->config.crtcs[0].fb, 0u);
            card = nullptr;
        }
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A dumb buffer owns whatever its creation came to make: the dumb buffer,
// its framebuffer and its mapping go when it is reset or goes, however
// far the creation came, and a moved one hands them on whole. Nothing is
// left for the closing of the card to free.
TEST_F(Kms, ADumbFramebufferFreesWhatItMadeOnEveryWayOut) {
    const struct {
        const char *what;
        sim::Op op;
        unsigned long request;
        const char *line;
        size_t dumbs, fbs;
        int maps;
    } cases[] = {
        {"made whole", sim::Op::ioctl, 0, "", 1, 1, 1},
        {"no dumb buffer", sim::Op::ioctl, DRM_IOCTL_MODE_CREATE_DUMB,
         "Display: /dev/dri/card0: DRM_IOCTL_MODE_CREATE_DUMB failed\n", 0, 0, 0},
        {"no framebuffer", sim::Op::ioctl, DRM_IOCTL_MODE_ADDFB2,
         "Display: /dev/dri/card0: DRM_IOCTL_MODE_ADDFB2 failed\n", 1, 0, 0},
        {"no map offset", sim::Op::ioctl, DRM_IOCTL_MODE_MAP_DUMB,
         "Display: /dev/dri/card0: DRM_IOCTL_MODE_MAP_DUMB failed\n", 1, 1, 0},
        {"no mapping", sim::Op::mmap, 0, "Display: /dev/dri/card0: mapping a dumb buffer failed\n",
         1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        card = sim::add_drm("/dev/dri/card0", sim::virtual_card(64, 32));
        const int fd = kio::open("/dev/dri/card0", O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.request != 0 || c.op == sim::Op::mmap) {
            sim::fail(c.op, c.request, 1, EINVAL);
        }
        dumb_framebuffer b;
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = b.create(fd, "/dev/dri/card0", 64, 32, 4, XR24); }),
                  c.line);
        EXPECT_EQ(r, *c.line == '\0' ? 0 : -1);
        EXPECT_EQ(card->dumbs.size(), c.dumbs);
        EXPECT_EQ(card->fbs.size(), c.fbs);
        EXPECT_EQ(sim::mapping_count(), c.maps);
        if (r == 0) {
            ASSERT_NE(b.map(), nullptr);
            sim::DrmNode::Dumb *d = card->dumb_of_fb(b.fb_id());
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(b.map(), d->memory.get());
            EXPECT_EQ(b.pitch(), d->pitch);
            EXPECT_EQ(b.size(), d->size);
            EXPECT_EQ(d->width, 64u);
            EXPECT_EQ(d->bpp, 32u);
        }

        dumb_framebuffer moved(std::move(b));
        b.reset();
        EXPECT_EQ(card->dumbs.size(), c.dumbs) << "the moved-from buffer holds nothing";
        EXPECT_EQ(card->fbs.size(), c.fbs);
        EXPECT_EQ(sim::mapping_count(), c.maps);
        { dumb_framebuffer last = std::move(moved); }
        EXPECT_EQ(card->live_objects(), 0u);
        EXPECT_EQ(sim::mapping_count(), 0);
        kio::close(fd);
        EXPECT_EQ(card->freed_at_close, 0);
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// Without any card node, or with cards that show nothing, the KMS screen
// says nothing and tells its caller which: the caller reports the
// framebuffer's own failure for the one and the card's line for the other
// (or goes on without a screen, where that is wanted).
TEST_F(Kms, NoCardAtAllIsToldApartFromACardWithoutAScreen) {
    std::unique_ptr<kms_screen> s;
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = kms_screen::open(640, 480, &s); }), "");
    EXPECT_EQ(r, KMS_NO_CARD);
    EXPECT_EQ(s, nullptr);

    sim::DrmConfig empty = sim::virtual_card();
    empty.connectors[0].connected = false;
    card = sim::add_drm("/dev/dri/card1", empty);
    EXPECT_EQ(capture_stdout([&] { r = kms_screen::open(640, 480, &s); }), "");
    EXPECT_EQ(r, KMS_NO_SCREEN);
    EXPECT_EQ(s, nullptr);

    card->config.connectors[0].connected = true;
    EXPECT_EQ(capture_stdout([&] { r = kms_screen::open(640, 480, &s); }),
              "Display: /dev/dri/card1 Virtual-1 1280x800 XR24\n");
    EXPECT_EQ(r, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind(), screen_kind::kms);
    EXPECT_EQ(s->layout(), CSC_XRGB8888);
    EXPECT_EQ(s->front(), -1);
    EXPECT_EQ(sim::mapping_count(), 3);
    s.reset();
    EXPECT_EQ(card->live_objects(), 0u);
    EXPECT_EQ(sim::open_fd_count(), 0);
}

} // namespace
