#include "csc.h"
#include "csc_packed.h"
#include "csc_reference.h"
#include "display.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"
#include "test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <tuple>
#include <vector>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

class Display : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
    void TearDown() override {
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
    std::shared_ptr<sim::FbNode> add(sim::FbConfig c) {
        fb = sim::add_fb("/dev/fb0", c);
        return fb;
    }
    int setup(int w, int h, std::string *out = nullptr) {
        display.reset();
        int r = 0;
        std::string o = capture_stdout([&] {
            display = open_screen(pixel_format_find(FOURCC_YUYV), w, h);
            r = display ? 0 : -1;
        });
        if (out != nullptr) {
            *out = o;
        } else {
            EXPECT_EQ(o, "");
        }
        return r;
    }

    // The framebuffer screen that setup chose.
    fb_screen &fbs() {
        EXPECT_EQ(display->kind(), screen_kind::framebuffer);
        return dynamic_cast<fb_screen &>(*display);
    }
    // A picture of w x h pixels of fmt in one buffer, its lines `line`
    // bytes apart (0: w pixels).
    void show(const unsigned char *frame, int w, int h, int fmt = FOURCC_YUYV, size_t line = 0) {
        display->show_frame(
            one_buffer_view(pixel_format_find(static_cast<uint32_t>(fmt)), w, h, line, frame));
    }

    std::shared_ptr<sim::FbNode> fb;
    std::unique_ptr<screen> display;
};

bool same_var(const fb_var_screeninfo &a, const fb_var_screeninfo &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(Display, SetupMakesThreePagesAndLeavesTheRestOfTheScreenInfo) {
    add(sim::FbConfig{});
    ASSERT_EQ(setup(640, 480), 0);
    fb_var_screeninfo want = fb->initial;
    want.xres_virtual = 640;
    want.yres_virtual = 3 * 480;
    EXPECT_TRUE(same_var(fb->var, want));
    EXPECT_TRUE(same_var(fbs().screen_info(), want));
    EXPECT_EQ(fbs().memory_size(), 6u * 640 * 480);
    EXPECT_EQ(fbs().memory(), fb->memory());
    EXPECT_EQ(display->layout(), CSC_RGB565);
    EXPECT_TRUE(fb->pans.empty());
    EXPECT_EQ(fb->changed_total(), 0u);

    display->release();
    EXPECT_EQ(sim::open_fd_count(), 0);
    EXPECT_EQ(sim::mapping_count(), 0);
    EXPECT_EQ(fb->var.yres_virtual, 3u * 480);
}

// The picture may be exactly as large as the screen, not one pixel more.
TEST_F(Display, FitCheck) {
    const struct {
        int w, h;
        const char *out;
    } cases[] = {
        {640, 480, ""},
        {320, 200, ""},
        {641, 480,
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: 641x480, screen wxh: 640x480\n"},
        {640, 481,
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: 640x481, screen wxh: 640x480\n"},
        {-1, 10,
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: -1x10, screen wxh: 640x480\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        sim::reset();
        add(sim::FbConfig{});
        std::string out;
        int r = setup(c.w, c.h, &out);
        EXPECT_EQ(out, c.out);
        bool refused = *c.out != '\0';
        EXPECT_EQ(r, refused ? -1 : 0);
        if (refused) {
            EXPECT_EQ(fb->puts, 0);
            EXPECT_TRUE(same_var(fb->var, fb->initial));
            EXPECT_EQ(sim::mapping_count(), 0);
        }
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A frame's view of two planes in memory of their own goes into the back
// page at 16 and 32 bpp, lines of the page padded; a view of a format that
// cannot be shown prints the conversion's line, leaves the page, and counts
// as a failure.
TEST_F(Display, ShowsAFrameViewOfTwoPlanesAndFailsOnOneItCannotShow) {
    const struct {
        const char *what;
        uint32_t bpp;
        fb_bitfield red, blue;
        csc_layout layout;
    } cases[] = {
        {"RGB565", 16, {11, 5, 0}, {0, 5, 0}, CSC_RGB565},
        {"XRGB", 32, {16, 8, 0}, {0, 8, 0}, CSC_XRGB8888},
        {"XBGR", 32, {0, 8, 0}, {16, 8, 0}, CSC_XBGR8888},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        sim::FbConfig cfg;
        cfg.xres = 12;
        cfg.yres = 8;
        cfg.bits_per_pixel = c.bpp;
        cfg.line_length = 12 * c.bpp / 8 + 8;
        if (c.bpp == 32) {
            cfg.red = c.red;
            cfg.green = {8, 8, 0};
            cfg.blue = c.blue;
        }
        add(cfg);
        ASSERT_EQ(setup(11, 7), 0);
        ASSERT_EQ(display->layout(), c.layout);
        const size_t line = fbs().line_length();
        const pixel_format_info &f = *pixel_format_find(csc_reference::code("NV21"));
        std::vector<unsigned char> y(16 * 6 + 11), uv(14 * 3 + 12);
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] = static_cast<unsigned char>(i * 23 + 5);
        }
        for (size_t i = 0; i < uv.size(); ++i) {
            uv[i] = static_cast<unsigned char>(i * 41 + 9);
        }
        const frame_view view{&f, 11, 7, 2, {{y.data(), 16, y.size()}, {uv.data(), 14, uv.size()}}};
        display->begin_pass();
        EXPECT_EQ(capture_stdout([&] { display->show_frame(view); }), "");
        EXPECT_FALSE(display->failure_reported());
        const size_t page = 8 * line;
        std::vector<unsigned char> want(fb->memory(), fb->memory() + fb->memory_size());
        want = csc_reference::convert(view, c.layout, want, page, line);
        const std::vector<unsigned char> shown(fb->memory(), fb->memory() + fb->memory_size());
        EXPECT_EQ(shown, want);

        frame_view mjpg = view;
        mjpg.format = pixel_format_find(V4L2_PIX_FMT_MJPEG);
        EXPECT_EQ(capture_stdout([&] { display->show_frame(mjpg); }),
                  "Unsupport format in software_csc\n");
        EXPECT_TRUE(display->failure_reported());
        EXPECT_EQ(std::vector<unsigned char>(fb->memory(), fb->memory() + fb->memory_size()), shown)
            << "the page not drawn into";
        display->restore_view();
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// The picture as it was shown before the conversion went straight into the
// page: the whole frame into a packed RGB565 buffer.
std::vector<unsigned char> packed_rgb565(const std::vector<unsigned char> &frame, int w, int h) {
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * 2);
    packed_run_to_rgb565(FOURCC_YUYV, frame.data(), out.data(), w, h);
    return out;
}

// Draws numbered frames and checks the whole framebuffer memory against a
// model after each: the frame converted into a buffer and its rows copied
// to the top-left of the back page, as the display did before it converted
// straight into the page; nothing else touched, page 0 never. Parameters:
// the page's line length (0: unpadded) and the frame's line length.
class Pages : public Display, public ::testing::WithParamInterface<std::tuple<uint32_t, int>> {};

TEST_P(Pages, AlternateOneTwoAndStartAgainAtPageOneEveryPass) {
    sim::FbConfig c;
    c.xres = 8;
    c.yres = 4;
    c.line_length = std::get<0>(GetParam());
    add(c);
    const int w = 6;
    const int h = 3;
    const int in_line = std::get<1>(GetParam());
    ASSERT_EQ(setup(w, h), 0);
    const size_t line = fbs().line_length();
    ASSERT_EQ(line, c.line_length == 0 ? 16u : c.line_length);
    std::vector<unsigned char> model(fb->memory(), fb->memory() + fb->memory_size());
    std::vector<unsigned char> frame(static_cast<size_t>(in_line) * h + w * h * 2);
    std::vector<unsigned char> packed(w * h * 2);
    unsigned char n = 0;
    std::vector<uint32_t> want_pans;
    for (int pass = 0; pass < 2; ++pass) {
        display->begin_pass();
        for (int page : {1, 2, 1, 2, 1}) {
            SCOPED_TRACE("pass " + std::to_string(pass) + " picture " + std::to_string(n));
            for (size_t k = 0; k < frame.size(); ++k) {
                frame[k] = static_cast<unsigned char>(n * 37 + k * 11);
            }
            ++n;
            // The model reads each line from its start, then packs them.
            for (int j = 0; j < h; ++j) {
                std::memcpy(&packed[j * w * 2], &frame[j * (in_line != 0 ? in_line : w * 2)],
                            w * 2);
            }
            std::vector<unsigned char> pic = packed_rgb565(packed, w, h);
            EXPECT_EQ(capture_stdout([&] { show(frame.data(), w, h, FOURCC_YUYV, in_line); }), "");
            for (int j = 0; j < h; ++j) {
                std::memcpy(&model[page * 4 * line + j * line], &pic[j * w * 2], w * 2);
            }
            ASSERT_EQ(std::vector<unsigned char>(fb->memory(), fb->memory() + fb->memory_size()),
                      model);
            want_pans.push_back(static_cast<uint32_t>(page * 4));
        }
        EXPECT_EQ(capture_stdout([&] { display->restore_view(); }), "");
        want_pans.push_back(0);
        EXPECT_EQ(fb->var.yoffset, 0u);
    }
    EXPECT_EQ(fb->pans, want_pans);
    EXPECT_EQ(fb->changed(0, 4 * line), 0u);
    EXPECT_EQ(fb->pan_record_mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(LineLength, Pages,
                         ::testing::Combine(::testing::Values(0u, 24u), ::testing::Values(0, 16)));

TEST_F(Display, RestoreAfterAPassWithoutPicturesStillPansBack) {
    add(sim::FbConfig{});
    ASSERT_EQ(setup(640, 480), 0);
    display->begin_pass();
    display->restore_view();
    EXPECT_EQ(fb->pans, std::vector<uint32_t>{0});
    // Once on page 0 nothing more is asked of the device.
    display->restore_view();
    EXPECT_EQ(fb->pans, std::vector<uint32_t>{0});
}

TEST_F(Display, FailedPanPrintsItsLineAndTheAlternationGoesOn) {
    const struct {
        int nth;
        const char *line;
        std::vector<uint32_t> pans; // the pans the device carried out
    } cases[] = {
        {1, "FBIOPAN_DISPLAY1 failed\n", {8, 4, 0}},
        {2, "FBIOPAN_DISPLAY2 failed\n", {4, 4, 0}},
        {4, "FBIOPAN_DISPLAY failed\n", {4, 8, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        sim::reset();
        sim::FbConfig cfg;
        cfg.xres = 8;
        cfg.yres = 4;
        add(cfg);
        ASSERT_EQ(setup(8, 4), 0);
        sim::fail(sim::Op::ioctl, FBIOPAN_DISPLAY, c.nth, EINVAL);
        std::vector<unsigned char> frames[3];
        std::string out = capture_stdout([&] {
            display->begin_pass();
            for (int k = 0; k < 3; ++k) {
                frames[k].assign(8 * 4 * 2, static_cast<unsigned char>(0x30 * (k + 1)));
                show(frames[k].data(), 8, 4);
            }
            display->restore_view();
        });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(fb->pans, c.pans);
        // Pictures 1, 2, 3 went to pages 1, 2, 1 whatever the pans did.
        const size_t page = 8 * 4 * 2;
        EXPECT_EQ(fb->changed(0, page), 0u);
        EXPECT_EQ(std::vector<unsigned char>(fb->memory() + page, fb->memory() + 2 * page),
                  packed_rgb565(frames[2], 8, 4));
        EXPECT_EQ(std::vector<unsigned char>(fb->memory() + 2 * page, fb->memory() + 3 * page),
                  packed_rgb565(frames[1], 8, 4));
        EXPECT_EQ(fbs().screen_info().yoffset, 0u);
        display.reset();
        // A refused pan back is asked once more at release, which succeeds.
        EXPECT_EQ(fb->var.yoffset, 0u);
    }
}

struct Refusal {
    const char *what;
    sim::FbConfig config;
    void (*arm)();
    int w, h;
    const char *out;
};

sim::FbConfig fb_with(void (*edit)(sim::FbConfig &)) {
    sim::FbConfig c;
    edit(c);
    return c;
}

TEST_F(Display, SetupFailuresAndUnsafeDevicesAreRefusedWithoutAMapping) {
    const Refusal cases[] = {
        {"no device", {}, [] { sim::reset(); }, 640, 480, "Unable to open frame buffer\n"},
        {"screen info unreadable",
         {},
         [] { sim::fail(sim::Op::ioctl, FBIOGET_VSCREENINFO, 1, EIO); },
         640,
         480,
         "FBIOPUT_VSCREENINFO failed\n"},
        {"screen info write fails",
         {},
         [] { sim::fail(sim::Op::ioctl, FBIOPUT_VSCREENINFO, 1, EINVAL); },
         640,
         480,
         "FBIOPUT_VSCREENINFO failed\n"},
        {"fixed info unreadable",
         {},
         [] { sim::fail(sim::Op::ioctl, FBIOGET_FSCREENINFO, 1, EIO); },
         640,
         480,
         "FBIOGET_FSCREENINFO failed\n"},
        {"mapping fails",
         {},
         [] { sim::fail(sim::Op::mmap, 0, 1, ENOMEM); },
         640,
         480,
         "Error: failed to map framebuffer device 0 to memory.\n"},
        {"32 bits per pixel", fb_with([](sim::FbConfig &c) { c.bits_per_pixel = 32; }), [] {}, 640,
         480, "Frame buffer depth of 32 bits per pixel is not supported, 16 is needed\n"},
        {"virtual height cut to two screens",
         fb_with([](sim::FbConfig &c) { c.max_yres_virtual = 960; }), [] {}, 640, 480,
         "Frame buffer virtual height 960 is below three screens of 480 lines\n"},
        {"memory below three pages", fb_with([](sim::FbConfig &c) { c.smem_len = 640 * 2 * 1439; }),
         [] {}, 640, 480,
         "Frame buffer memory of 1841920 bytes does not hold three pages of 614400 bytes\n"},
        {"write settles on a smaller screen", fb_with([](sim::FbConfig &c) { c.put_yres = 400; }),
         [] {}, 640, 480,
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: 640x480, screen wxh: 640x400\n"},
        {"lines shorter than the width", fb_with([](sim::FbConfig &c) { c.line_length = 1000; }),
         [] {}, 640, 480, "Frame buffer line length 1000 is shorter than a line of 640 pixels\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        add(c.config);
        c.arm();
        std::string out;
        EXPECT_EQ(setup(c.w, c.h, &out), -1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(sim::mapping_count(), 0);
        EXPECT_EQ(display, nullptr);
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A panel with padded lines and more memory than three pages: the picture
// lands at the real line starts and nothing is drawn past the mapping.
TEST_F(Display, PaddedLinesUseTheRealLineLength) {
    sim::FbConfig c;
    c.xres = 100;
    c.yres = 10;
    c.line_length = 256;
    add(c);
    ASSERT_EQ(setup(100, 10), 0);
    EXPECT_EQ(fbs().memory_size(), 256u * 30);
    std::vector<unsigned char> pic(100 * 10 * 2, 0x42);
    display->begin_pass();
    show(pic.data(), 100, 10);
    show(pic.data(), 100, 10);
    for (int page = 1; page <= 2; ++page) {
        for (int j = 0; j < 10; ++j) {
            size_t row = (page * 10 + j) * 256;
            EXPECT_EQ(fb->changed(row, 200), 200u) << page << "/" << j;
            EXPECT_EQ(fb->changed(row + 200, 56), 0u) << page << "/" << j;
        }
    }
    EXPECT_EQ(fb->changed(0, 2560), 0u);
}

} // namespace

namespace {

// The last pan of a run refused: the view is asked back once more at
// release; refused again, the screen info found at setup is put back,
// which moves the view to the console as well; only when that is refused
// too does one line say the screen stays changed.
TEST_F(Display, ARefusedFinalPanIsMendedAtRelease) {
    const struct {
        int pan_refusals;
        bool put_refused;
        const char *release_line;
        uint32_t yres_virtual; // after the release
    } cases[] = {
        {1, false, "", 3 * 4},
        {2, false, "", 4},
        {2, true, "The screen could not be put back as it was found\n", 3 * 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pan_refusals) + (c.put_refused ? " put refused" : ""));
        sim::reset();
        sim::FbConfig cfg;
        cfg.xres = 8;
        cfg.yres = 4;
        add(cfg);
        ASSERT_EQ(setup(8, 4), 0);
        std::vector<unsigned char> frame(8 * 4 * 2, 0x50);
        std::string out = capture_stdout([&] {
            display->begin_pass();
            show(frame.data(), 8, 4);
            show(frame.data(), 8, 4);
            sim::fail(sim::Op::ioctl, FBIOPAN_DISPLAY, 1, EINVAL, c.pan_refusals);
            if (c.put_refused) {
                sim::fail(sim::Op::ioctl, FBIOPUT_VSCREENINFO, 1, EINVAL);
            }
            display->restore_view();
            display->release();
        });
        EXPECT_EQ(out, std::string("FBIOPAN_DISPLAY failed\n") + c.release_line);
        EXPECT_EQ(fb->var.yoffset, c.put_refused ? 8u : 0u);
        EXPECT_EQ(fb->var.yres_virtual, c.yres_virtual);
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A run that ends on a failure after its passes began still gets its view
// back when the display goes away.
TEST_F(Display, TheViewComesBackWhenTheDisplayGoesAwayMidPass) {
    sim::FbConfig cfg;
    cfg.xres = 8;
    cfg.yres = 4;
    add(cfg);
    ASSERT_EQ(setup(8, 4), 0);
    std::vector<unsigned char> frame(8 * 4 * 2, 0x50);
    display->begin_pass();
    show(frame.data(), 8, 4);
    EXPECT_EQ(fb->var.yoffset, 4u);
    display.reset();
    EXPECT_EQ(fb->var.yoffset, 0u);
}

// 32 bits a pixel with 8-bit fields in either order is shown through the
// three pages, each pixel the same R, G, B as the 16 bpp picture before
// packing; other 32 bpp layouts keep their refusal.
TEST_F(Display, ThirtyTwoBitFramebuffersWithEightBitFields) {
    const struct {
        const char *what;
        fb_bitfield red, green, blue;
        csc_layout layout;
    } cases[] = {
        {"XRGB", {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, CSC_XRGB8888},
        {"XBGR", {0, 8, 0}, {8, 8, 0}, {16, 8, 0}, CSC_XBGR8888},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        sim::FbConfig cfg;
        cfg.xres = 8;
        cfg.yres = 4;
        cfg.bits_per_pixel = 32;
        cfg.red = c.red;
        cfg.green = c.green;
        cfg.blue = c.blue;
        add(cfg);
        ASSERT_EQ(setup(6, 3), 0);
        EXPECT_EQ(display->layout(), c.layout);
        EXPECT_EQ(fbs().line_length(), 32u);
        std::vector<unsigned char> frame(6 * 3 * 2);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<unsigned char>(i * 29 + 3);
        }
        display->begin_pass();
        show(frame.data(), 6, 3, FOURCC_UYVY);
        std::vector<unsigned char> want(6 * 3 * 4);
        csc_convert(frame.data(), 12, want.data(), 24, 6, 3, FOURCC_UYVY, c.layout);
        for (int y = 0; y < 4; ++y) {
            const unsigned char *row = fb->memory() + (4 + y) * 32;
            if (y < 3) {
                EXPECT_EQ(std::memcmp(row, &want[y * 24], 24), 0) << y;
            }
            EXPECT_EQ(fb->changed((4 + y) * 32 + (y < 3 ? 24 : 0), y < 3 ? 8 : 32), 0u) << y;
        }
        // The field named red holds the red channel.
        const int r = c.layout == CSC_XRGB8888 ? 2 : 0;
        const int b = 2 - r;
        for (int i = 0; i < 6 * 3; ++i) {
            unsigned char rgb565[4];
            std::vector<unsigned char> unit(frame.begin() + (i / 2) * 4,
                                            frame.begin() + (i / 2) * 4 + 4);
            packed_run_to_rgb565(FOURCC_UYVY, unit.data(), rgb565, 2, 1);
            const unsigned v = rgb565[(i % 2) * 2] | rgb565[(i % 2) * 2 + 1] << 8;
            EXPECT_EQ(want[i * 4 + r] >> 3, v >> 11) << i;
            EXPECT_EQ(want[i * 4 + 1] >> 2, (v >> 5) & 63) << i;
            EXPECT_EQ(want[i * 4 + b] >> 3, v & 31) << i;
        }
        display->restore_view();
        display.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
}

} // namespace
