#include "capture_device.h"
#include "capture_run.h"
#include "csc_reference.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/videodev2.h>
#include <unistd.h>
#include <vector>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

constexpr uint32_t W = 64;
constexpr uint32_t H = 48;
constexpr uint32_t FRAME = W * H * 2;
constexpr uint32_t PAGE = W * H * 2;

// A 64x48 YUYV camera at four frames per second on the virtual clock, so
// a pass of one second takes four frames; a framebuffer of the same size.
class Run : public ::testing::Test {
  public:
    void SetUp() override {
        settings_reset();
        sim::reset();
        camera = sim::simple_camera({{W, H}});
        camera.frame_period_us = 250000;
        g_timeout = 1;
        file = ::testing::TempDir() + "lumograb-run-" + std::to_string(getpid()) + ".yuv";
    }
    void TearDown() override {
        EXPECT_EQ(sim::leak_report(), "");
        EXPECT_EQ(node->live_buffer_mappings(), 0);
        std::remove(file.c_str());
    }
    void add_fb(sim::FbConfig c = {}) {
        if (c.xres == 640 && c.yres == 480) {
            c.xres = W;
            c.yres = H;
        }
        fb = sim::add_fb("/dev/fb0", c);
    }
    void record() {
        g_saved_to_file = 1;
        std::strcpy(g_saved_filename, file.c_str());
    }
    // Sets the device up as the program does, then runs the capture with
    // its output captured.
    std::string run() {
        node = sim::add_video("/dev/video0", camera);
        int fd = -1;
        capture_format format;
        std::string setup_out = capture_stdout([&] { fd = v4l_capture_setup(&format); });
        EXPECT_GE(fd, 0) << setup_out;
        return capture_stdout([&] { result = v4l_capture_test(fd, format); });
    }
    std::string recorded() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The frames with these sequence numbers, back to back.
    static std::string frames(long first, long count) {
        std::string s;
        for (long seq = first; seq < first + count; ++seq) {
            for (size_t k = 0; k < FRAME; ++k) {
                s.push_back(static_cast<char>(sim::frame_byte(seq, k)));
            }
        }
        return s;
    }
    // Pans of a display pass that showed n pictures.
    static std::vector<uint32_t> pass_pans(int n) {
        std::vector<uint32_t> p;
        for (int k = 0; k < n; ++k) {
            p.push_back(k % 2 == 0 ? H : 2 * H);
        }
        p.push_back(0);
        return p;
    }
    static std::vector<uint32_t> concat(std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> all;
        for (const auto &p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    sim::VideoConfig camera;
    std::shared_ptr<sim::VideoNode> node;
    std::shared_ptr<sim::FbNode> fb;
    std::string file;
    int result = 99;
};

TEST_F(Run, DisplayPassesAlternatePagesAndCountDown) {
    add_fb();
    g_loop = 2;
    EXPECT_EQ(run(), "loop 2 done!\nloop 1 done!\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_loop, 0);
    EXPECT_EQ(node->frames, 12);
    EXPECT_EQ(node->streamons, 3);
    EXPECT_EQ(node->streamoffs, 3);
    EXPECT_EQ(fb->pans, concat({pass_pans(4), pass_pans(4), pass_pans(4)}));
    EXPECT_EQ(fb->pan_record_mismatches, 0);
    // Page 0 never written; the device keeps three screens, on page 0.
    EXPECT_EQ(fb->changed(0, PAGE), 0u);
    EXPECT_GT(fb->changed(PAGE, 2 * PAGE), 0u);
    EXPECT_EQ(fb->var.yres_virtual, 3 * H);
    EXPECT_EQ(fb->var.yoffset, 0u);
}

// Formats beyond the classic three are shown as well: each frame converted
// from its view into the page, its lines as the driver spaces them (128
// bytes, padded for the narrower formats, unless the case says otherwise)
// and further planes where the single-buffer layouts put them. The page of
// the last picture holds exactly the model's conversion of that frame.
TEST_F(Run, DisplayShowsTheTableFormatsFromTheirView) {
    // A stride of 0: the lines as tight as the format allows.
    struct Plane {
        size_t offset, stride;
    };
    const struct {
        const char *name;
        uint32_t bytesperline, sizeimage;
        std::vector<Plane> planes;
    } cases[] = {
        {"GREY", 0, 0, {{0, 0}}},
        {"Y10 ", 0, 0, {{0, 0}}},
        {"BA81", 0, 0, {{0, 0}}},
        {"BG10", 0, 0, {{0, 0}}},
        {"RGBP", 0, 0, {{0, 0}}},
        {"YVYU", 0, 0, {{0, 0}}},
        {"VYUY", 0, 0, {{0, 0}}},
        {"NV12", 64, W * H * 3 / 2, {{0, 64}, {W * H, 64}}},
        {"NV61", 80, 80 * H * 2, {{0, 80}, {80 * H, 80}}},
        {"YU12", 64, W * H * 3 / 2, {{0, 64}, {W * H, 32}, {W * H * 5 / 4, 32}}},
        {"422P", 72, 72 * H * 2, {{0, 72}, {72 * H, 36}, {72 * H * 3 / 2, 36}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        settings_reset();
        g_timeout = 1;
        camera.formats[0].pixelformat = csc_reference::code(c.name);
        camera.bytesperline = c.bytesperline;
        camera.sizeimage = c.sizeimage;
        add_fb();
        EXPECT_EQ(run(), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fb->pans, pass_pans(4));
        const pixel_format_info &f = *pixel_format_find(csc_reference::code(c.name));
        // Without numbers of its own the camera lays lines out tight, as the
        // table says a line of the format is long.
        const size_t tight = static_cast<size_t>(plane_line_bytes(f, 0, W));
        std::vector<unsigned char> frame(c.sizeimage != 0 ? c.sizeimage : tight * H);
        for (size_t k = 0; k < frame.size(); ++k) {
            frame[k] = sim::frame_byte(3, k);
        }
        frame_view v{&f, static_cast<int>(W), static_cast<int>(H), f.planes, {}};
        for (size_t p = 0; p < c.planes.size(); ++p) {
            const size_t stride = c.planes[p].stride != 0 ? c.planes[p].stride : tight;
            v.plane[p] = frame_plane{frame.data() + c.planes[p].offset, stride,
                                     frame.size() - c.planes[p].offset};
        }
        const std::vector<unsigned char> page(fb->memory() + 2 * PAGE, fb->memory() + 3 * PAGE);
        EXPECT_EQ(page, csc_reference::convert(v, CSC_RGB565, std::vector<unsigned char>(PAGE), 0,
                                               W * 2));
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// Formats of several buffers reach the screen plane by plane, each from
// its own mapping past its own header.
TEST_F(Run, DisplayShowsFormatsOfSeveralBuffers) {
    const struct {
        const char *name;
        uint32_t header;
        std::vector<size_t> strides, rows;
    } cases[] = {
        {"NM12", 128, {W, W}, {H, H / 2}},
        {"NM61", 0, {W, W}, {H, H}},
        {"YM12", 64, {W, W / 2, W / 2}, {H, H / 2, H / 2}},
        {"YM16", 32, {W, W / 2, W / 2}, {H, H, H}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        settings_reset();
        g_timeout = 1;
        camera.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        camera.formats[0].pixelformat = csc_reference::code(c.name);
        camera.data_offset = c.header;
        camera.later_data_offset = c.header / 2;
        add_fb();
        EXPECT_EQ(run(), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fb->pans, pass_pans(4));
        const pixel_format_info &f = *pixel_format_find(csc_reference::code(c.name));
        // The fourth frame (sequence 3) is the one on page 2.
        std::vector<std::vector<unsigned char>> planes(c.strides.size());
        frame_view v{&f, static_cast<int>(W), static_cast<int>(H), f.planes, {}};
        for (size_t p = 0; p < planes.size(); ++p) {
            planes[p].resize(c.strides[p] * c.rows[p]);
            for (size_t k = 0; k < planes[p].size(); ++k) {
                planes[p][k] = sim::plane_byte(3, static_cast<int>(p), k);
            }
            v.plane[p] = frame_plane{planes[p].data(), c.strides[p], planes[p].size()};
        }
        const std::vector<unsigned char> page(fb->memory() + 2 * PAGE, fb->memory() + 3 * PAGE);
        EXPECT_EQ(page, csc_reference::convert(v, CSC_RGB565, std::vector<unsigned char>(PAGE), 0,
                                               W * 2));
    }
}

// A format the screen cannot show (the only one the camera offers): every
// frame prints the conversion's line, nothing is shown, and the run fails.
TEST_F(Run, DisplayOfAFormatItCannotShowFails) {
    camera.formats[0].pixelformat = V4L2_PIX_FMT_MJPEG;
    add_fb();
    EXPECT_EQ(run(), "Unsupport format in software_csc\n"
                     "Unsupport format in software_csc\n"
                     "Unsupport format in software_csc\n"
                     "Unsupport format in software_csc\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(node->frames, 4);
}

// The last frame of a pass is the first to complete at or after the
// start of second s + timeout, s being the second the pass began in.
TEST_F(Run, PassLengthCountsWholeSeconds) {
    const struct {
        int timeout;
        long begin_us; // into the second
        long frames;
    } cases[] = {
        {2, 0, 8},      // frames complete at .25, .5, ... 2.0
        {2, 900000, 5}, // begins at .9: 1.15, 1.4, 1.65, 1.9, 2.15
        {0, 0, 1},
        {-3, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.begin_us));
        sim::reset();
        add_fb();
        g_timeout = c.timeout;
        sim::advance_clock_us(c.begin_us);
        EXPECT_EQ(run(), "");
        EXPECT_EQ(node->frames, c.frames);
        EXPECT_EQ(fb->pans, pass_pans(static_cast<int>(c.frames)));
        EXPECT_EQ(sim::leak_report(), "");
    }
}

TEST_F(Run, TimeoutZeroTakesOneFrameEveryPass) {
    record();
    g_timeout = 0;
    g_loop = 2;
    EXPECT_EQ(run(), "loop 2 done!\nloop 1 done!\n");
    EXPECT_EQ(node->frames, 3);
    EXPECT_EQ(recorded(), frames(0, 3));
}

TEST_F(Run, StopBeforeTheRunGivesOneFrameAndNoFurtherPass) {
    add_fb();
    g_loop = 3;
    quitflag.store(1);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(node->frames, 1);
    EXPECT_EQ(node->streamons, 1);
    EXPECT_EQ(fb->pans, pass_pans(1));
}

TEST_F(Run, StopDuringAPassEndsItAfterTheCurrentFrame) {
    add_fb();
    g_loop = 3;
    g_timeout = 10;
    camera.on_dequeue = [](long seq) {
        if (seq == 2) {
            quitflag.store(1);
        }
    };
    EXPECT_EQ(run(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(node->frames, 3);
    // The third frame was still shown and handed back.
    EXPECT_EQ(fb->pans, pass_pans(3));
    EXPECT_EQ(sim::count_of(VIDIOC_QBUF), 3 + 3);
    EXPECT_EQ(node->streamoffs, 1);
}

// Faults inside a pass end that pass only: the view goes back to page 0,
// the stream stops, and the next pass still comes, from page 1. The run's
// result tells that a failure was reported.
TEST_F(Run, FaultsInsideAPassEndOnlyThatPass) {
    // The display reports its own pan failures and gives the run no result
    // to see them by: its result is not looked at there.
    constexpr int UNSEEN = 1;
    const struct {
        const char *what;
        void (*arm)(sim::VideoConfig &);
        const char *out;
        long shown; // pictures shown in the first pass
        int result;
    } cases[] = {
        {"first dequeue fails",
         [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_DQBUF, 1, EIO); },
         "VIDIOC_DQBUF failed.\nloop 1 done!\n", 0, -1},
        {"third dequeue fails",
         [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_DQBUF, 3, EIO); },
         "VIDIOC_DQBUF failed.\nloop 1 done!\n", 2, -1},
        {"dequeue names an unknown buffer", [](sim::VideoConfig &c) { c.bad_index_at = 2; },
         "VIDIOC_DQBUF failed.\nloop 1 done!\n", 1, -1},
        // The first three queueings are the pass start's own.
        {"first queueing of a frame fails",
         [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_QBUF, 4, EIO); },
         "VIDIOC_QBUF failed\nloop 1 done!\n", 1, -1},
        {"interrupted dequeue is asked again",
         [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_DQBUF, 2, EINTR); },
         "loop 1 done!\n", 4, 0},
        {"interrupted wait is waited again",
         [](sim::VideoConfig &) { sim::fail(sim::Op::poll, 0, 1, EINTR); }, "loop 1 done!\n", 4, 0},
        {"pan to page 1 fails",
         [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, FBIOPAN_DISPLAY, 1, EINVAL); },
         "FBIOPAN_DISPLAY1 failed\nloop 1 done!\n", 4, UNSEEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        add_fb();
        g_loop = 1;
        camera = sim::simple_camera({{W, H}});
        camera.frame_period_us = 250000;
        c.arm(camera);
        EXPECT_EQ(run(), c.out);
        if (c.result != UNSEEN) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(node->streamons, 2);
        EXPECT_EQ(node->streamoffs, 2);
        std::vector<uint32_t> first = pass_pans(static_cast<int>(c.shown));
        if (std::strstr(c.what, "pan to page 1") != nullptr) {
            first.erase(first.begin()); // the device did not carry it out
        }
        // The second pass may begin within a second and take fewer frames.
        long second = node->frames - c.shown;
        EXPECT_GE(second, 1);
        EXPECT_EQ(fb->pans, concat({first, pass_pans(static_cast<int>(second))}));
        EXPECT_EQ(fb->changed(0, PAGE), 0u);
        EXPECT_EQ(sim::leak_report(), "");
        settings_reset();
        g_timeout = 1;
    }
}

TEST_F(Run, FailedStopIsReportedAndTheRunGoesOn) {
    record();
    sim::fail(sim::Op::ioctl, VIDIOC_STREAMOFF, 1, EIO);
    EXPECT_EQ(run(), "stop_capturing failed\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(recorded(), frames(0, 4));
}

// A sensor that stops delivering cannot hold the pass beyond its time.
TEST_F(Run, PassWithoutFramesEndsWhenItsTimeIsUp) {
    add_fb();
    g_loop = 1;
    camera.stop_after_frames = 2;
    EXPECT_EQ(run(), "No frame from the capture device\nloop 1 done!\n"
                     "No frame from the capture device\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(node->frames, 2);
    EXPECT_EQ(fb->pans, concat({pass_pans(2), {0}}));
    // Frames flowing until the stall, then at least two seconds of waiting.
    EXPECT_GE(sim::clock_us(), 1000LL * 1000000 + 500000 + 2000000 * 2);
}

TEST_F(Run, RecordModeWritesWholeFramesOfEveryPassToOneFile) {
    {
        std::ofstream old(file, std::ios::binary);
        old << std::string(10 * FRAME + 17, 'x');
    }
    record();
    g_loop = 1;
    // What the device says a frame used does not matter: a frame is the
    // image size.
    camera.zero_bytesused = true;
    EXPECT_EQ(run(), "loop 1 done!\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(recorded(), frames(0, 8));
    // No framebuffer was needed: none exists.
    EXPECT_EQ(sim::node_at("/dev/fb0"), nullptr);
}

// Whatever memory the buffers are and however the file takes its writes,
// the recording comes out whole: a write from the mapping that fails with
// EFAULT goes through a copy, from then on for every frame (one refused
// write in the whole run), and short writes go on where they stopped. A
// multi-planar frame is recorded without the header before its picture.
// Each frame as the driver delivered it: a format of several buffers as
// its planes one after another, each from its data_offset; a compressed
// one as long as its bytesused; whether the mapping can be written from
// directly or not, in whole writes or short ones.
TEST_F(Run, RecordingsFromAnyBufferComeOutWhole) {
    const uint32_t YUYV = V4L2_PIX_FMT_YUYV, NM12 = V4L2_PIX_FMT_NV12M, YM12 = V4L2_PIX_FMT_YUV420M,
                   MJPG = V4L2_PIX_FMT_MJPEG;
    const struct {
        const char *what;
        uint32_t pixelformat;
        bool efault;
        uint32_t header;
        size_t max_write;
        long refused;
        bool mplane = false;
    } cases[] = {
        {"EFAULT from the mapping", YUYV, true, 0, 0, 1},
        {"EFAULT, multi-planar with a header", YUYV, true, 128, 0, 1, true},
        {"short writes", YUYV, false, 0, 1000, 0},
        {"short writes, then EFAULT", YUYV, true, 0, 1000, 1},
        {"multi-planar with a header", YUYV, false, 128, 0, 0, true},
        {"two buffers with headers", NM12, false, 128, 0, 0, true},
        {"two buffers, EFAULT", NM12, true, 128, 0, 1, true},
        {"three buffers, short writes, then EFAULT", YM12, true, 0, 700, 1, true},
        {"three buffers with headers", YM12, false, 64, 0, 0, true},
        {"compressed", MJPG, false, 0, 0, 0},
        {"compressed, EFAULT, multi-planar with a header", MJPG, true, 128, 0, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        settings_reset();
        g_timeout = 1;
        g_loop = 1;
        record();
        camera = sim::simple_camera({{W, H}});
        camera.frame_period_us = 250000;
        camera.efault_on_write = c.efault;
        camera.formats[0].pixelformat = c.pixelformat;
        if (c.mplane) {
            camera.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
            camera.data_offset = c.header;
            // The further planes' headers differ from the first's.
            camera.later_data_offset = c.header / 2;
        }
        // The picture bytes of each memory plane.
        std::vector<uint32_t> planes = {FRAME};
        if (c.pixelformat == NM12) {
            planes = {W * H, W * H / 2};
        } else if (c.pixelformat == YM12) {
            planes = {W * H, W * H / 4, W * H / 4};
        }
        std::string expected;
        for (long seq = 0; seq < 8; ++seq) {
            for (size_t p = 0; p < planes.size(); ++p) {
                const uint32_t n =
                    c.pixelformat == MJPG ? sim::compressed_bytesused(seq, W * H) : planes[p];
                for (uint32_t k = 0; k < n; ++k) {
                    expected.push_back(
                        static_cast<char>(sim::plane_byte(seq, static_cast<int>(p), k)));
                }
            }
        }
        sim::set_max_write(c.max_write);
        EXPECT_EQ(run(), "loop 1 done!\n");
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(recorded() == expected)
            << recorded().size() << " bytes, " << expected.size() << " expected";
        if (c.pixelformat == YUYV) {
            EXPECT_TRUE(expected == frames(0, 8));
        }
        EXPECT_EQ(sim::efault_writes(), c.refused);
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A pass that cannot start takes the failure exit: no further pass, and
// what was recorded before is in the file.
TEST_F(Run, PassThatCannotStartEndsTheRun) {
    for (bool rec : {true, false}) {
        SCOPED_TRACE(rec ? "record" : "display");
        sim::reset();
        settings_reset();
        g_timeout = 1;
        g_loop = 3;
        if (rec) {
            record();
        } else {
            add_fb();
        }
        // Requests: pass 1, its release, pass 2.
        sim::fail(sim::Op::ioctl, VIDIOC_REQBUFS, 3, ENOMEM);
        EXPECT_EQ(run(), "loop 3 done!\nVIDIOC_REQBUFS failed\nstart_capturing failed\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(node->streamons, 1);
        if (rec) {
            EXPECT_EQ(recorded(), frames(0, 4));
        } else {
            EXPECT_EQ(fb->pans, pass_pans(4));
            EXPECT_EQ(fb->var.yoffset, 0u);
        }
        EXPECT_EQ(sim::leak_report(), "");
        EXPECT_EQ(node->live_buffer_mappings(), 0);
    }
}

TEST_F(Run, PreparationFailuresTakeTheFailureExit) {
    const struct {
        const char *what;
        void (*arm)(Run &);
        const char *out;
    } cases[] = {
        {"no framebuffer", [](Run &) {}, "Unable to open frame buffer\n"},
        {"picture larger than the screen",
         [](Run &r) {
             sim::FbConfig c;
             c.xres = W - 1;
             c.yres = H;
             r.add_fb(c);
         },
         "The output width or height is exceeding the resolution of the screen.\n"
         "wxh: 64x48, screen wxh: 63x48\n"},
        {"recording file cannot be created",
         [](Run &r) {
             r.record();
             std::strcpy(g_saved_filename, "/nonexistent-dir/1.yuv");
         },
         "Unable to create y frame recording file\n"},
        {"recorded image larger than the buffers",
         [](Run &r) {
             r.record();
             r.camera.buffer_length = FRAME - 1;
         },
         "Image size exceeds the capture buffer size\n"},
        {"converted frame larger than the buffers",
         [](Run &r) {
             r.add_fb();
             r.camera.buffer_length = FRAME - 2;
         },
         "Image size exceeds the capture buffer size\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        settings_reset();
        camera = sim::simple_camera({{W, H}});
        c.arm(*this);
        EXPECT_EQ(run(), c.out);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(node->dequeues, 0);
        // The capture descriptor, the framebuffer and the buffers are all
        // released on the way out.
        EXPECT_EQ(sim::leak_report(), "");
        EXPECT_EQ(node->live_buffer_mappings(), 0);
    }
}

// Lost recording data is reported, and no further pass starts.
TEST_F(Run, FailedWritesOfTheRecordingAreReported) {
    const struct {
        const char *what;
        uint32_t w, h;
        const char *out;
    } cases[] = {
        // Every frame goes to the file at once, however small: the first
        // write that fails is reported and ends the run.
        {"write of a frame", W, H, "Unable to write y frame recording file\n"},
        {"write of a small frame", 8, 4, "Unable to write y frame recording file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        settings_reset();
        g_timeout = 1;
        g_loop = 2;
        record();
        std::strcpy(g_saved_filename, "/dev/full");
        camera = sim::simple_camera({{c.w, c.h}});
        camera.frame_period_us = 250000;
        EXPECT_EQ(run(), c.out);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(sim::leak_report(), "");
    }
}

// A real Ctrl-C to the running tool: the pass ends after its frame, the
// watcher's line comes once, no further pass starts, and the exit is 0, or
// 1 when the pass reported that no frame came.
TEST(RunProcess, CtrlCEndsTheRunInOrder) {
    const struct {
        const char *scenario;
        const char *signal_after; // what the tool must have printed first
        const char *last_line;
        int status;
    } cases[] = {
        {"camera-fb", "Image size", "Ctrl-C received. Exiting.\n", 0},
        {"camera-fb-stalled", "(simulated sensor stops)\n", "No frame from the capture device\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        testing_support::ToolProcess tool(c.scenario, {"-loop", "2"});
        ASSERT_TRUE(tool.wait_for_output(c.signal_after, 20000));
        // Frames flow (or the wait goes on) for a while before the signal.
        usleep(300 * 1000);
        ASSERT_TRUE(tool.running());
        tool.signal(SIGINT);
        // Well before the ten seconds of the pass.
        testing_support::ChildResult r = tool.finish(6000);
        EXPECT_EQ(r.status, c.status) << r.out;
        size_t first = r.out.find("Ctrl-C received. Exiting.\n");
        EXPECT_NE(first, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Ctrl-C", first + 1), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("loop"), std::string::npos) << r.out;
        const std::string tail = c.last_line;
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    }
}

} // namespace
