// -snap: the last frame of a run as a PNG (or, for JPEG frames, as a .jpg),
// checked against the recording of the same run, and what is left behind
// when any step fails.
#include "csc.h"
#include "pixel_format.h"
#include "sim.h"
#include "sim_drm.h"
#include "sim_fb.h"
#include "sim_v4l2.h"
#include "tool_run.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumograb;

namespace {

constexpr uint32_t W = 64;
constexpr uint32_t H = 48;

std::string temp_path(const char *name) {
    return ::testing::TempDir() + "lumograb-snap-" + std::to_string(::getpid()) + "-" + name;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PNG's pixels as R, G, B; empty when it does not decode whole.
std::vector<unsigned char> png_pixels(const std::string &path, uint32_t *w, uint32_t *h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, px.data(), 0, nullptr) == 0) {
        return {};
    }
    *w = image.width;
    *h = image.height;
    return px;
}

// What the screen's conversion makes of the last frame of a recording of
// frames `frame_size` bytes long, at 8 bits a channel.
std::vector<unsigned char> expected_pixels(const std::vector<unsigned char> &recording,
                                           uint32_t fourcc, size_t frame_size) {
    const pixel_format_info *f = pixel_format_find(fourcc);
    EXPECT_NE(f, nullptr);
    EXPECT_GE(recording.size(), frame_size);
    if (f == nullptr || recording.size() < frame_size) {
        return {};
    }
    const unsigned char *frame = recording.data() + recording.size() - frame_size;
    // The recording holds the planes one after another, without padding.
    const uint32_t strides[3] = {0, 0, 0};
    const uint64_t bytes[3] = {W * H * f->block_bytes / f->block_px, W * H / 2, 0};
    plane_layout layout[3];
    EXPECT_TRUE(frame_layout_of(*f, W, H, strides, bytes, f->mem_planes, layout));
    const unsigned char *mem[3] = {frame, frame + bytes[0], nullptr};
    const frame_view view = frame_view_of(*f, W, H, mem, layout);
    std::vector<unsigned char> xbgr(W * H * 4);
    EXPECT_TRUE(csc_convert_frame(view, xbgr.data(), W * 4, CSC_XBGR8888));
    std::vector<unsigned char> rgb;
    for (size_t i = 0; i < xbgr.size(); i += 4) {
        rgb.insert(rgb.end(), xbgr.begin() + static_cast<long>(i),
                   xbgr.begin() + static_cast<long>(i) + 3);
    }
    return rgb;
}

// A 64x48 camera at four frames a second, whose frames differ from one
// another, in `pixelformat`; on the multi-planar API for formats of
// several buffers.
void camera(uint32_t pixelformat, bool screen) {
    sim::VideoConfig cfg = sim::simple_camera({{W, H}});
    cfg.frame_period_us = 250000;
    cfg.formats[0].pixelformat = pixelformat;
    if (pixelformat == V4L2_PIX_FMT_NV12M) {
        cfg.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        cfg.data_offset = 128;
        cfg.later_data_offset = 32;
    }
    sim::add_video("/dev/video0", cfg);
    if (screen) {
        sim::FbConfig fb;
        fb.xres = W;
        fb.yres = H;
        sim::add_fb("/dev/fb0", fb);
    }
}

class Snapshot : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string &p : {rec, png, jpg, png + ".part", jpg + ".part"}) {
            ::unlink(p.c_str());
        }
    }
    std::string rec = temp_path("rec.yuv");
    std::string png = temp_path("shot.png");
    std::string jpg = temp_path("shot.jpg");
};

// The picture is the last frame the run took, converted as the screen
// converts it, in display and in record runs, over two passes.
TEST_F(Snapshot, LastFrameOfTheRunAsTheScreenConvertsIt) {
    const struct {
        const char *what;
        uint32_t fourcc;
        size_t frame_size;
    } cases[] = {
        {"packed 4:2:2", V4L2_PIX_FMT_YUYV, W * H * 2},
        {"two buffers with headers", V4L2_PIX_FMT_NV12M, W * H * 3 / 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_run::Result r = tool_run::run(
            {"-t", "1", "-loop", "1", "-of", rec, "-snap", png}, [&] { camera(c.fourcc, false); });
        EXPECT_EQ(r.status(), 0) << r.out;
        EXPECT_NE(r.out.find("loop 1 done!\nSnapshot: " + png + " 64x48\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.leaks, "");
        uint32_t w = 0;
        uint32_t h = 0;
        const std::vector<unsigned char> got = png_pixels(png, &w, &h);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, H);
        const std::vector<unsigned char> want =
            expected_pixels(file_bytes(rec), c.fourcc, c.frame_size);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want);
        // Not the first frame: the frames differ, and the picture is of the
        // one the recording ends with.
        const std::vector<unsigned char> all = file_bytes(rec);
        const std::vector<unsigned char> first(all.begin(),
                                               all.begin() + static_cast<long>(c.frame_size));
        EXPECT_FALSE(got == expected_pixels(first, c.fourcc, c.frame_size));
        ::unlink(png.c_str());
    }

    // A display run keeps what it showed last, as the same conversion.
    const tool_run::Result shown =
        tool_run::run({"-t", "1", "-snap", png}, [] { camera(V4L2_PIX_FMT_YUYV, true); });
    EXPECT_EQ(shown.status(), 0) << shown.out;
    uint32_t w = 0;
    uint32_t h = 0;
    EXPECT_EQ(png_pixels(png, &w, &h).size(), W * H * 3);
}

// A board with no screen at all still gives its picture: the display run
// goes on without showing, and ends well. A screen that exists but cannot
// be used is still a failure.
TEST_F(Snapshot, WithoutAnyScreenTheRunGoesOnForThePicture) {
    const struct {
        const char *what;
        void (*screen)();
        bool snap;
        std::string line;
        int status;
    } cases[] = {
        {"no framebuffer, no card", [] {}, true, "Display: no screen, the frames are not shown\n",
         0},
        {"a card with nothing connected",
         [] {
             sim::DrmConfig d = sim::virtual_card();
             d.connectors[0].connected = false;
             sim::add_drm("/dev/dri/card0", d);
         },
         true, "Display: no screen, the frames are not shown\n", 0},
        {"no screen, no picture asked for", [] {}, false, "Unable to open frame buffer\n", 1},
        {"nothing connected, no picture asked for",
         [] {
             sim::DrmConfig d = sim::virtual_card();
             d.connectors[0].connected = false;
             sim::add_drm("/dev/dri/card0", d);
         },
         false, "Display: no DRM card has a connected screen\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-t", "1"};
        if (c.snap) {
            args.insert(args.end(), {"-snap", png});
        }
        const tool_run::Result r = tool_run::run(args, [&] {
            camera(V4L2_PIX_FMT_YUYV, false);
            c.screen();
        });
        EXPECT_EQ(r.status(), c.status) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(exists(png), c.snap);
        if (c.snap) {
            uint32_t w = 0;
            uint32_t h = 0;
            EXPECT_EQ(png_pixels(png, &w, &h).size(), W * H * 3);
            EXPECT_NE(r.out.find("Snapshot: " + png + " 64x48\n"), std::string::npos);
        }
        EXPECT_EQ(r.leaks, "");
        ::unlink(png.c_str());
    }
}

// A file system that takes a few bytes a write still gets the whole
// picture, the same as one that takes all at once.
TEST_F(Snapshot, ShortWritesGiveTheSamePicture) {
    const std::vector<std::string> args = {"-t", "1", "-of", rec, "-snap", png};
    auto arrange = [] { camera(V4L2_PIX_FMT_YUYV, false); };
    const tool_run::Result whole = tool_run::run(args, arrange);
    ASSERT_EQ(whole.status(), 0) << whole.out;
    const std::vector<unsigned char> at_once = file_bytes(png);
    ::unlink(png.c_str());
    const tool_run::Result shorts = tool_run::run(args, [&] {
        arrange();
        sim::set_max_write(7);
    });
    EXPECT_EQ(shorts.out, whole.out);
    EXPECT_EQ(shorts.status(), 0);
    ASSERT_FALSE(at_once.empty());
    EXPECT_TRUE(file_bytes(png) == at_once);
}

// JPEG frames are a picture as they are: written as a .jpg, byte for byte
// the last frame of the recording.
TEST_F(Snapshot, JpegFramesAreWrittenAsTheyCame) {
    const tool_run::Result r = tool_run::run({"-t", "1", "-of", rec, "-snap", png},
                                             [] { camera(V4L2_PIX_FMT_MJPEG, false); });
    EXPECT_EQ(r.status(), 0) << r.out;
    EXPECT_NE(r.out.find("Snapshot: " + jpg + " 64x48\n"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(png));
    const std::vector<unsigned char> frame = file_bytes(jpg);
    const std::vector<unsigned char> all = file_bytes(rec);
    ASSERT_FALSE(frame.empty());
    ASSERT_GE(all.size(), frame.size());
    EXPECT_TRUE(
        std::equal(frame.begin(), frame.end(), all.end() - static_cast<long>(frame.size())));
}

// A failure gives one line and status 1, and no file, whole or partial.
TEST_F(Snapshot, FailuresLeaveNoFile) {
    const std::string missing_dir = temp_path("no-such-dir") + "/shot.png";
    const struct {
        const char *what;
        std::string path;
        uint32_t fourcc;
        std::string line;
    } cases[] = {
        {"folder missing", missing_dir, V4L2_PIX_FMT_YUYV,
         "Unable to write snapshot file " + missing_dir + "\n"},
        {"compressed, not JPEG", png, V4L2_PIX_FMT_H264,
         "Pixel format H264 cannot be written as a picture\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_run::Result r = tool_run::run({"-t", "1", "-of", rec, "-snap", c.path},
                                                 [&] { camera(c.fourcc, false); });
        EXPECT_EQ(r.status(), 1);
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.line.size())), c.line);
        EXPECT_FALSE(exists(c.path));
        EXPECT_FALSE(exists(c.path + ".part"));
        EXPECT_EQ(r.leaks, "");
    }
}

// Every call of a run with a still picture failed in turn: the picture is
// either there whole (and its line printed) or absent with a failure line,
// and never left half written; an interrupted call changes nothing.
TEST_F(Snapshot, EveryFailingCallLeavesAWholePictureOrNone) {
    const std::vector<std::string> args = {"-t", "1", "-of", rec, "-snap", png};
    auto arrange = [] { camera(V4L2_PIX_FMT_YUYV, false); };
    const tool_run::Result clean = tool_run::run(args, arrange);
    ASSERT_EQ(clean.status(), 0) << clean.out;
    long writes = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const sim::Call &c = clean.calls[i];
        writes += c.op == sim::Op::write ? 1 : 0;
        for (int err : tool_run::fault_errnos(c.op)) {
            const long k = static_cast<long>(i) + 1;
            SCOPED_TRACE(tool_run::describe(k, c, err));
            ::unlink(png.c_str());
            const tool_run::Result r = tool_run::run(args, arrange, k, err);
            EXPECT_EQ(r.leaks, "");
            EXPECT_FALSE(exists(png + ".part"));
            const bool said = r.out.find("Snapshot: " + png + " 64x48\n") != std::string::npos;
            EXPECT_EQ(exists(png), said);
            if (said) {
                uint32_t w = 0;
                uint32_t h = 0;
                EXPECT_EQ(png_pixels(png, &w, &h).size(), W * H * 3);
            } else {
                EXPECT_NE(r.status(), 0) << r.out;
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        if (tool_run::interruptible(c.op)) {
            const tool_run::Result r =
                tool_run::run(args, arrange, static_cast<long>(i) + 1, EINTR);
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.status(), 0);
        }
    }
    // The picture's own writes were among the calls failed.
    EXPECT_GT(writes, 4);
}

} // namespace
