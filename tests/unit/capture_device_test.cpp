/*
 * Runs device setup and the capture-device listing against simulated video nodes and compares the
 * exact text printed, the return value and the negotiated format with what each node should lead
 * to. A test describes a node in a VideoConfig, registers it with the simulator, optionally arms a
 * fault or changes the g_ settings, then goes through the fixture's run(), which captures standard
 * output. Settings and simulator are state shared across tests, so the Setup fixture resets both,
 * and table-driven tests reset again in each round before they register the node. On teardown both
 * fixtures require the simulator to report nothing still held.
 */
#include "capture_device.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

// A YUYV camera whose sizes are one step-wise range (16x16 to 1920x1080),
// set to 1280x720 at 60 fps, as an HDMI input is.
void add_stepwise_camera() {
    sim::VideoConfig cfg;
    // The discrete width and height stay 0 because the type set next makes the range the source of
    // sizes. The one interval, 1/60 s, stands for 60 fps.
    sim::FrameSize range{0, 0, {{1, 60}}};
    range.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    // The order is smallest, largest and step, first for the width and then for the height, so
    // both dimensions must be even.
    range.stepwise = {16, 1920, 2, 16, 1080, 2};
    cfg.formats.push_back(sim::Format{V4L2_PIX_FMT_YUYV, {range}});
    auto node = sim::add_video("/dev/video0", cfg);
    // The size is set on the registered node, not in the configuration. A range names no single
    // size to pick, so the tests that use this camera expect 1280x720 to come from the node's
    // current format.
    node->fmt.fmt.pix.width = 1280;
    node->fmt.fmt.pix.height = 720;
}

// Fixture for v4l_capture_setup. A test registers its node first and then calls run(), which
// leaves the negotiated values in format for the checks that follow.
class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
    // run() closes the descriptor that setup returns, so anything still held here was left open or
    // mapped by setup itself.
    void TearDown() override { EXPECT_EQ(sim::leak_report(), ""); }

    // What the last run of setup negotiated.
    capture_format format;

    // Runs setup, closes what it returned, and gives its output.
    std::string run(int *result) {
        // The lambda stores the return value through result while the output is being captured, so
        // both are ready for the check below. A failed setup returns a negative value and leaves
        // nothing for run() to close.
        std::string out = capture_stdout([&] { *result = v4l_capture_setup(&format); });
        if (*result >= 0) {
            // Counted before the close: a successful setup must hold exactly the one descriptor it
            // returns, with no second one left from probing the node.
            EXPECT_EQ(sim::open_fd_count(), 1);
            kio::close(*result);
        }
        return out;
    }
};

// Setup ends this line with a full stop; the listing prints a similar line without one, so the
// constant does not fit the Listing tests.
const std::string FOUND = "Found v4l2 capture device /dev/video0.\n";
const std::string PIXFMT = "pixelformat (output by camera): YUYV\n";

// One refused step: the request to fail, the whole output expected, and whether setup still
// succeeds.
struct FailCase {
    const char *what;
    unsigned long request; // 0: the open fails
    std::string out;
    bool ok;
};

// The expected texts also pin the order of the steps. A refused S_PARM or ENUM_FMT comes after the
// found line but before the pixel format line, while a refused S_FMT or G_FMT comes after both.
TEST_F(Setup, EachFailingStepPrintsItsLine) {
    const FailCase cases[] = {
        {"open", 0,
         "unable to open /dev/video0 for capture device.\nUnable to open v4l2 capture device.\n",
         false},
        {"QUERYCAP", VIDIOC_QUERYCAP, "Unable to open v4l2 capture device.\n", false},
        {"S_PARM", VIDIOC_S_PARM, FOUND + "VIDIOC_S_PARM failed\n", false},
        {"ENUM_FMT", VIDIOC_ENUM_FMT, FOUND + "VIDIOC ENUM FMT failed \n", false},
        {"ENUM_FRAMESIZES", VIDIOC_ENUM_FRAMESIZES,
         FOUND + PIXFMT + "get capture mode 0 framesize failed\n", false},
        {"S_FMT", VIDIOC_S_FMT, FOUND + PIXFMT + "set format failed\n", false},
        {"G_FMT", VIDIOC_G_FMT, FOUND + PIXFMT + "get format failed\n", false},
        // The device would settle on 15 fps; with G_PARM refused the
        // requested 30 is shown and setup succeeds.
        {"G_PARM", VIDIOC_G_PARM,
         FOUND + PIXFMT + "VIDIOC_G_PARM failed\n\t WxH@fps = 640x480@30\t Image size = 614400\n",
         true},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test body, so each round has to clear the settings, the
        // previous node and its armed fault by itself.
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        // 15 fps differs from the 30 asked for, so the G_PARM case can tell the requested rate
        // from the device's own.
        cfg.timeperframe = {1, 15};
        sim::add_video("/dev/video0", cfg);
        if (c.request == 0) {
            sim::fail(sim::Op::open, 0, 1, ENOENT);
        } else {
            // EINVAL is a plain refusal and ends setup for S_PARM and ENUM_FRAMESIZES. The same
            // two requests answered with ENOTTY are tolerated, as NodeWithoutRateControlOrSizeList
            // checks.
            sim::fail(sim::Op::ioctl, c.request, 1, EINVAL);
        }
        int result = 0;
        EXPECT_EQ(run(&result), c.out);
        EXPECT_EQ(result >= 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(result, -1);
        }
        // This holds for both outcomes: after a success run() has closed the descriptor, and after
        // a failure setup must have closed it before returning -1.
        EXPECT_EQ(sim::open_fd_count(), 0);
    }
}

TEST_F(Setup, SuccessReturnsTheNegotiatedFormatAndLeavesTheSettings) {
    sim::VideoConfig cfg = sim::simple_camera();
    // The fraction is deliberately not reduced: 60 / 2 gives the 30 shown in the output, whereas
    // printing the denominator alone would give 60.
    cfg.timeperframe = {2, 60}; // 30 frames a second
    sim::add_video("/dev/video0", cfg);
    // A size unlike the camera's 640x480, so that a setup which wrote the negotiated size back
    // into the settings would be caught by the last two checks.
    g_out_width = 320;
    g_out_height = 240;
    int result = 0;
    EXPECT_EQ(run(&result), FOUND + PIXFMT + "\t WxH@fps = 640x480@30\t Image size = 614400\n");
    EXPECT_GE(result, 0);
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(format.height, 480u);
    // YUYV takes two bytes a pixel: 640 * 480 * 2 = 614400.
    EXPECT_EQ(format.frame_size(), 614400u);
    EXPECT_EQ(format.fourcc, static_cast<uint32_t>(FOURCC_YUYV));
    // An ASSERT rather than an EXPECT, because the next line dereferences the pointer and would
    // crash the test program if it were null.
    ASSERT_NE(format.info, nullptr);
    EXPECT_EQ(format.info->fourcc, static_cast<uint32_t>(FOURCC_YUYV));
    EXPECT_EQ(format.buf_type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_FALSE(format.compressed);
    // What the command line asked for stays what it asked for.
    EXPECT_EQ(g_out_width, 320);
    EXPECT_EQ(g_out_height, 240);
}

TEST_F(Setup, RequestsCarryTheModeAndRate) {
    auto node = sim::add_video("/dev/video0", sim::simple_camera());
    // The capture mode is an index into the node's size list. Mode 1 is the second size, 320x240,
    // which gives 320 * 240 * 2 = 153600 bytes.
    g_capture_mode = 1;
    g_camera_framerate = 15;
    int result = 0;
    EXPECT_EQ(run(&result), FOUND + PIXFMT + "\t WxH@fps = 320x240@15\t Image size = 153600\n");
    // These read the state of the node, so they show what setup sent to the driver, not just what
    // it printed. A rate of 15 travels as a time per frame of 1/15.
    EXPECT_EQ(node->parm.parm.capture.capturemode, 1u);
    EXPECT_EQ(node->parm.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(node->parm.parm.capture.timeperframe.denominator, 15u);
    EXPECT_EQ(node->fmt.fmt.pix.width, 320u);
    EXPECT_EQ(node->fmt.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
}

// The size and line distance the driver settled on are what the frames
// are read with, whether it adjusted the size down or up.
TEST_F(Setup, AdjustedSizeAndLineDistanceAreTaken) {
    // A 0 means the driver leaves that value alone. Image size is line distance times height: 632
    // * 2 * 472 = 596608 and 656 * 2 * 496 = 650752, while lines padded to 1536 bytes give 1536 *
    // 480 = 737280 instead of 614400.
    const struct {
        const char *what;
        uint32_t w, h, bytesperline;
        std::string line;
    } cases[] = {
        {"adjusted down", 632, 472, 0, "\t WxH@fps = 632x472@30\t Image size = 596608\n"},
        {"adjusted up", 656, 496, 0, "\t WxH@fps = 656x496@30\t Image size = 650752\n"},
        {"padded lines", 0, 0, 1536, "\t WxH@fps = 640x480@30\t Image size = 737280\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.adjust_width = c.w;
        cfg.adjust_height = c.h;
        cfg.bytesperline = c.bytesperline;
        sim::add_video("/dev/video0", cfg);
        int result = 0;
        EXPECT_EQ(run(&result), FOUND + PIXFMT + c.line);
        EXPECT_GE(result, 0);
        const int w = c.w != 0 ? static_cast<int>(c.w) : 640;
        const int h = c.h != 0 ? static_cast<int>(c.h) : 480;
        // Without padding a YUYV line is two bytes for each pixel of the adjusted width, so 632
        // pixels make 1264 bytes.
        const int bpl = c.bytesperline != 0 ? static_cast<int>(c.bytesperline) : w * 2;
        EXPECT_EQ(format.width, static_cast<uint32_t>(w));
        EXPECT_EQ(format.height, static_cast<uint32_t>(h));
        EXPECT_EQ(format.plane[0].bytesperline, static_cast<uint32_t>(bpl));
        EXPECT_EQ(format.frame_size(), static_cast<uint64_t>(bpl) * h);
    }
}

// The rate shown is the time per frame turned over and rounded half up.
TEST_F(Setup, RateIsTheTimePerFrameTurnedOver) {
    // Worked values: 25/2 = 12.5 becomes 13, 30000/1001 = 29.97 becomes 30, 742500/12375 is
    // exactly 60, 100/3 = 33.3 becomes 33 and 1/4 = 0.25 becomes 0. The numerator 0 case guards
    // against a division by zero.
    const struct {
        v4l2_fract tpf;
        int shown;
    } cases[] = {
        {{1, 30}, 30},       {{2, 60}, 30},         {{2, 25}, 13}, // 12.5
        {{1001, 30000}, 30}, {{12375, 742500}, 60}, {{3, 100}, 33},
        {{2, 5}, 3},         {{3, 5}, 2},   // 2.5 up, 1.67 to 2
        {{4, 1}, 0},         {{0, 30}, 30}, // a numerator 0 names no rate
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tpf.numerator) + "/" + std::to_string(c.tpf.denominator));
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.timeperframe = c.tpf;
        sim::add_video("/dev/video0", cfg);
        int result = 0;
        EXPECT_EQ(run(&result), FOUND + PIXFMT + "\t WxH@fps = 640x480@" + std::to_string(c.shown) +
                                    "\t Image size = 614400\n");
    }
}

// A node that offers only the multi-planar API (most SoC capture drivers)
// is set up through it: the same lines, the plane's numbers, the
// multi-planar buffer type for the run. A node with both keeps the
// single-planar API.
TEST_F(Setup, MultiPlanarNodes) {
    // V4L2_CAP_VIDEO_CAPTURE is left out, so a node with these capabilities can be reached through
    // the multi-planar calls alone.
    const uint32_t mplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    const struct {
        const char *what;
        uint32_t caps, device_caps;
        int type;
        std::string line;
    } cases[] = {
        {"multi-planar only", mplane, 0, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
         "\t WxH@fps = 640x480@15\t Image size = 614528\n"},
        {"multi-planar node of a multi-node device",
         mplane | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS, mplane,
         V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, "\t WxH@fps = 640x480@15\t Image size = 614528\n"},
        {"both APIs", mplane | V4L2_CAP_VIDEO_CAPTURE, 0, V4L2_BUF_TYPE_VIDEO_CAPTURE,
         "\t WxH@fps = 640x480@15\t Image size = 614400\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.capabilities = c.caps;
        // When V4L2_CAP_DEVICE_CAPS is set, capabilities covers the whole device and device_caps
        // describes this node. The second case therefore has to be judged by device_caps; in the
        // other two the flag is absent and device_caps stays 0.
        cfg.device_caps = c.device_caps;
        // The header counts towards the image size on the multi-planar API alone: 614400 + 128 =
        // 614528 there, and plain 614400 in the case that keeps the single-planar API.
        cfg.data_offset = 128;
        cfg.timeperframe = {1, 15};
        auto node = sim::add_video("/dev/video0", cfg);
        int result = 0;
        EXPECT_EQ(run(&result), FOUND + PIXFMT + c.line);
        EXPECT_GE(result, 0);
        EXPECT_EQ(format.buf_type, static_cast<uint32_t>(c.type));
        // The streaming parameters carry a buffer type too, and it has to be the one the format
        // was negotiated with.
        EXPECT_EQ(node->parm.type, static_cast<uint32_t>(c.type));
        EXPECT_EQ(format.width, 640u);
        // The header adds to the image size but not to the line distance, which stays 640 * 2.
        EXPECT_EQ(format.plane[0].bytesperline, 1280u);
    }
}

// Formats whose colour planes lie in separate buffers are taken through
// the multi-planar API, each plane with its own numbers; the image size
// shown is what a frame takes in all. A format the driver's numbers cannot
// hold ends the setup with one line that names the fault.
TEST_F(Setup, FormatsOfSeveralBuffers) {
    // The two capability sets decide which API setup uses. The same pixel format can pass on one
    // and fail on the other: NM12 needs two memory planes, and the single-planar API can describe
    // one.
    const uint32_t mplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    const uint32_t single = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    const struct {
        const char *what;
        uint32_t caps;
        uint32_t pixelformat;
        // Changes the configuration to what this driver reports. The lambdas capture nothing,
        // which is what lets them convert to a plain function pointer.
        void (*driver)(sim::VideoConfig &);
        std::string line;
        // Line distance and image size of each memory plane, when set up.
        std::vector<std::pair<int, int>> planes;
    } cases[] = {
        {"NM12",
         mplane,
         V4L2_PIX_FMT_NV12M,
         [](sim::VideoConfig &) {},
         "\t WxH@fps = 640x480@15\t Image size = 460800\n",
         {{640, 307200}, {640, 153600}}},
        {"NM16 with a header on each plane",
         mplane,
         V4L2_PIX_FMT_NV16M,
         [](sim::VideoConfig &c) {
             // Each header is added to its own plane: 640 * 480 + 128 = 307328 for luma and 640 *
             // 480 + 64 = 307264 for chroma, since this format keeps the full chroma height.
             // Together they make 614592.
             c.data_offset = 128;
             c.later_data_offset = 64;
         },
         "\t WxH@fps = 640x480@15\t Image size = 614592\n",
         {{640, 307328}, {640, 307264}}},
        {"YM12 with padded lines",
         mplane,
         V4L2_PIX_FMT_YUV420M,
         [](sim::VideoConfig &c) {
             // The chroma planes have half the height and their own line distance: 704 * 480 =
             // 337920, then 384 * 240 = 92160 twice, 522240 in total.
             c.bytesperline = 704;
             c.later_bytesperline = 384;
         },
         "\t WxH@fps = 640x480@15\t Image size = 522240\n",
         {{704, 337920}, {384, 92160}, {384, 92160}}},
        {"NV12 in one buffer",
         single,
         V4L2_PIX_FMT_NV12,
         [](sim::VideoConfig &) {},
         "\t WxH@fps = 640x480@15\t Image size = 460800\n",
         {{640, 460800}}},
        {"NV12 in one buffer, multi-planar API",
         mplane,
         V4L2_PIX_FMT_NV12,
         [](sim::VideoConfig &) {},
         "\t WxH@fps = 640x480@15\t Image size = 460800\n",
         {{640, 460800}}},
        {"a format the tool does not know, in two buffers",
         mplane,
         v4l2_fourcc('Q', 'Q', 'Q', 'Q'),
         [](sim::VideoConfig &c) { c.formats[0].planes = 2; },
         "\t WxH@fps = 640x480@15\t Image size = 1228800\n",
         {{1280, 614400}, {1280, 614400}}},
        {"NM12 on the single-planar API",
         single,
         V4L2_PIX_FMT_NV12M,
         [](sim::VideoConfig &) {},
         "Pixel format NM12 640x480 comes in 1 planes, not 2\n",
         {}},
        {"NM12 in one plane",
         mplane,
         V4L2_PIX_FMT_NV12M,
         [](sim::VideoConfig &c) { c.formats[0].planes = 1; },
         "Pixel format NM12 640x480 comes in 1 planes, not 2\n",
         {}},
        {"YUYV in two planes",
         mplane,
         V4L2_PIX_FMT_YUYV,
         [](sim::VideoConfig &c) { c.formats[0].planes = 2; },
         "Pixel format YUYV 640x480 comes in 2 planes, not 1\n",
         {}},
        {"unknown format in four planes",
         mplane,
         v4l2_fourcc('Q', 'Q', 'Q', 'Q'),
         [](sim::VideoConfig &c) { c.formats[0].planes = 4; },
         "Pixel format QQQQ 640x480 comes in 4 planes, not 1 to 3\n",
         {}},
        {"YUYV line shorter than the width",
         single,
         V4L2_PIX_FMT_YUYV,
         [](sim::VideoConfig &c) { c.bytesperline = 1279; },
         "Pixel format YUYV 640x480 does not fit in its line length\n",
         {}},
        {"NM12 chroma line shorter than the width",
         mplane,
         V4L2_PIX_FMT_NV12M,
         [](sim::VideoConfig &c) { c.later_bytesperline = 320; },
         "Pixel format NM12 640x480 does not fit in its line length\n",
         {}},
        {"NV12 image size without its chroma",
         single,
         V4L2_PIX_FMT_NV12,
         [](sim::VideoConfig &c) { c.sizeimage = 640 * 480; },
         "Pixel format NV12 640x480 does not fit in its image size\n",
         {}},
        {"YM12 chroma image size one byte short",
         mplane,
         V4L2_PIX_FMT_YUV420M,
         [](sim::VideoConfig &c) { c.later_sizeimage = 320 * 240 - 1; },
         "Pixel format YM12 640x480 does not fit in its image size\n",
         {}},
        {"GREY image size one line short",
         single,
         V4L2_PIX_FMT_GREY,
         [](sim::VideoConfig &c) { c.sizeimage = 640 * 479; },
         "Pixel format GREY 640x480 does not fit in its image size\n",
         {}},
    };
    // In the refused cases the expected output still starts with the found line and the pixel
    // format line, because the plane numbers are judged after the format has been chosen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.capabilities = c.caps;
        cfg.timeperframe = {1, 15};
        cfg.formats[0].pixelformat = c.pixelformat;
        // Called after the common fields are filled in and before the node is registered, so its
        // values replace the defaults and are part of what the simulator is given.
        c.driver(cfg);
        sim::add_video("/dev/video0", cfg);
        // The fifth byte stays 0 and ends the string. The copy yields the characters in reading
        // order on a little-endian host, where the lowest byte of the code comes first.
        char name[5] = {};
        std::memcpy(name, &c.pixelformat, 4);
        int result = 0;
        EXPECT_EQ(run(&result), FOUND + "pixelformat (output by camera): " + name + "\n" + c.line);
        // An empty plane list marks a case in which setup must refuse the format.
        EXPECT_EQ(result >= 0, !c.planes.empty());
        if (result >= 0) {
            EXPECT_EQ(format.planes, static_cast<int>(c.planes.size()));
            int total = 0;
            for (size_t p = 0; p < c.planes.size(); ++p) {
                EXPECT_EQ(format.plane[p].bytesperline, static_cast<uint32_t>(c.planes[p].first)) << p;
                EXPECT_EQ(format.plane[p].sizeimage, static_cast<uint32_t>(c.planes[p].second)) << p;
                total += c.planes[p].second;
            }
            // The frame size is the sum over the memory planes. For NM12 that is 307200 + 153600 =
            // 460800, the same figure the printed line shows.
            EXPECT_EQ(format.frame_size(), static_cast<uint64_t>(total));
        } else {
            // run() closes nothing after a failure, so a refusal this late in setup must still
            // release the descriptor.
            EXPECT_EQ(sim::open_fd_count(), 0);
        }
    }
}

TEST_F(Setup, DeviceFirstFormatWins) {
    // UYVY is put ahead of the camera's usual YUYV. Both use two bytes a pixel, so the image size
    // could not reveal a wrong choice; the printed name and the fourcc do.
    sim::VideoConfig cfg = sim::simple_camera();
    cfg.formats[0].pixelformat = V4L2_PIX_FMT_UYVY;
    cfg.formats.push_back(sim::simple_camera().formats[0]);
    sim::add_video("/dev/video0", cfg);
    int result = 0;
    std::string out = run(&result);
    EXPECT_NE(out.find("pixelformat (output by camera): UYVY\n"), std::string::npos);
    EXPECT_EQ(format.fourcc, static_cast<uint32_t>(FOURCC_UYVY));
}

// Capture nodes whose rate belongs to the sensor answer S_PARM with ENOTTY,
// and some list no frame sizes either: setup goes on with the rate asked
// for and the node's current size.
TEST_F(Setup, NodeWithoutRateControlOrSizeList) {
    // The printed numbers tell the sources apart: 640x480 comes from the size list and 800x600
    // from the current format, 30 is the rate asked for and 15 the node's own. 800 * 600 * 2 =
    // 960000.
    const struct {
        const char *what;
        bool no_parm, no_sizes, no_g_fmt;
        std::string out;
        bool ok;
    } cases[] = {
        {"no streaming parameters", true, false, false,
         FOUND + PIXFMT + "\t WxH@fps = 640x480@30\t Image size = 614400\n", true},
        {"no size list", false, true, false,
         FOUND + PIXFMT + "\t WxH@fps = 800x600@15\t Image size = 960000\n", true},
        {"neither", true, true, false,
         FOUND + PIXFMT + "\t WxH@fps = 800x600@30\t Image size = 960000\n", true},
        {"no size list and no current format", false, true, true,
         FOUND + PIXFMT + "get capture mode 0 framesize failed\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.timeperframe = {1, 15};
        auto node = sim::add_video("/dev/video0", cfg);
        node->fmt.fmt.pix.width = 800;
        node->fmt.fmt.pix.height = 600;
        if (c.no_parm) {
            // ENOTTY is how V4L2 says that a node does not implement a request. G_PARM is armed as
            // well, although the count further down requires that setup does not issue it.
            sim::fail(sim::Op::ioctl, VIDIOC_S_PARM, 1, ENOTTY, -1);
            sim::fail(sim::Op::ioctl, VIDIOC_G_PARM, 1, ENOTTY, -1);
        }
        if (c.no_sizes) {
            sim::fail(sim::Op::ioctl, VIDIOC_ENUM_FRAMESIZES, 1, ENOTTY, -1);
        }
        if (c.no_g_fmt) {
            // Without a size list the current format is the fallback, so refusing this read leaves
            // no size at all. The message is then that of the frame size step, not the "get format
            // failed" of a later read.
            sim::fail(sim::Op::ioctl, VIDIOC_G_FMT, 1, EINVAL);
        }
        int result = 0;
        EXPECT_EQ(run(&result), c.out);
        EXPECT_EQ(result >= 0, c.ok);
        // A node without streaming parameters is not asked for them again.
        if (c.no_parm) {
            EXPECT_EQ(sim::count_of(VIDIOC_G_PARM), 0);
        }
        if (c.ok) {
            EXPECT_EQ(format.width, c.no_sizes ? 800u : 640u);
        }
    }
}

// Which format the run takes: -fmt names one; a recording takes the first;
// the screen takes the first it can show, or the first when it can show none.
TEST_F(Setup, PixelFormatChoice) {
    // Among these the cases treat NV12, RGGB and YUYV as formats the screen can show, and MJPG and
    // H264 as ones it cannot.
    const uint32_t MJPG = V4L2_PIX_FMT_MJPEG, H264 = V4L2_PIX_FMT_H264, NV12 = V4L2_PIX_FMT_NV12,
                   RGGB = V4L2_PIX_FMT_SRGGB8, YUYV = V4L2_PIX_FMT_YUYV;
    const struct {
        const char *what;
        std::vector<uint32_t> formats;
        bool record;
        const char *fmt;
        uint32_t taken; // 0: setup fails
        std::string line;
    } cases[] = {
        {"screen, first shown", {YUYV, NV12}, false, nullptr, YUYV, ""},
        {"screen, first not shown", {MJPG, H264, RGGB, YUYV}, false, nullptr, RGGB, ""},
        {"screen, none shown", {MJPG, H264}, false, nullptr, MJPG, ""},
        {"recording takes the first", {MJPG, YUYV}, true, nullptr, MJPG, ""},
        {"-fmt on the screen", {YUYV, MJPG, NV12}, false, "NV12", NV12, ""},
        {"-fmt in a recording", {YUYV, MJPG, NV12}, true, "MJPG", MJPG, ""},
        {"-fmt names the first", {NV12, YUYV}, false, "NV12", NV12, ""},
        {"-fmt not offered",
         {YUYV, NV12},
         false,
         "GREY",
         0,
         "Pixel format GREY is not offered by /dev/video0\n"},
        {"-fmt padded, not offered",
         {YUYV},
         true,
         "Y10",
         0,
         "Pixel format Y10  is not offered by /dev/video0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings_reset();
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        // Copied before the list is cleared, so that each format added below keeps the camera's
        // sizes and intervals and differs in its code alone.
        const sim::Format model = cfg.formats[0];
        cfg.formats.clear();
        for (uint32_t f : c.formats) {
            sim::Format one = model;
            one.pixelformat = f;
            cfg.formats.push_back(one);
        }
        auto node = sim::add_video("/dev/video0", cfg);
        // Set after settings_reset(), which would otherwise wipe it. The same holds for
        // g_requested_fmt below.
        g_saved_to_file = c.record ? 1 : 0;
        if (c.fmt != nullptr) {
            // Short names are filled up with spaces to four characters, so "Y10" becomes "Y10 "
            // and the expected message has two spaces before "is". The names in the table must not
            // exceed four characters, or the copy would overrun the array.
            char pad[4] = {' ', ' ', ' ', ' '};
            std::memcpy(pad, c.fmt, std::strlen(c.fmt));
            g_requested_fmt = fourcc(pad[0], pad[1], pad[2], pad[3]);
        }
        int result = 0;
        std::string out = run(&result);
        if (c.taken == 0) {
            EXPECT_EQ(out, FOUND + c.line);
            EXPECT_EQ(result, -1);
            // A refused format leaves nothing negotiated, so the checks on format and on the node
            // are skipped.
            continue;
        }
        char name[5] = {};
        std::memcpy(name, &c.taken, 4);
        // 37 is the length of the pixel format line: 32 characters of label, 4 of name and the
        // newline. The size line that follows is left out of the comparison.
        EXPECT_EQ(out.substr(0, FOUND.size() + 37),
                  FOUND + "pixelformat (output by camera): " + name + "\n");
        EXPECT_GE(result, 0);
        EXPECT_EQ(format.fourcc, c.taken);
        // The recording and the screen take a compressed frame at its length.
        EXPECT_EQ(format.compressed, c.taken == MJPG || c.taken == H264);
        EXPECT_EQ(node->fmt.fmt.pix.pixelformat, c.taken);
    }
}

// A node whose format list never ends is not asked forever.
TEST_F(Setup, EndlessFormatListEndsTheSearch) {
    sim::VideoConfig cfg = sim::simple_camera();
    const sim::Format model = cfg.formats[0];
    // No entry matches the NV12 asked for, so a search without a limit would walk the whole list
    // and take at least 5000 requests. The count at the end shows that setup gave up earlier, with
    // the same message as for a list that ends normally.
    cfg.formats.assign(5000, model);
    for (sim::Format &f : cfg.formats) {
        f.pixelformat = V4L2_PIX_FMT_MJPEG;
    }
    sim::add_video("/dev/video0", cfg);
    g_requested_fmt = fourcc('N', 'V', '1', '2');
    int result = 0;
    EXPECT_EQ(run(&result), FOUND + "Pixel format NV12 is not offered by /dev/video0\n");
    EXPECT_EQ(result, -1);
    EXPECT_LT(sim::count_of(VIDIOC_ENUM_FMT), 5000);
}

TEST_F(Setup, ModeWithoutFrameSize) {
    sim::add_video("/dev/video0", sim::simple_camera());
    // The camera lists sizes for modes 0 and 1, so index 9 lies past the end. Setup must report it
    // with the mode number instead of falling back to another size.
    g_capture_mode = 9;
    int result = 0;
    EXPECT_EQ(run(&result), FOUND + PIXFMT + "get capture mode 9 framesize failed\n");
    EXPECT_EQ(result, -1);
}

TEST_F(Setup, NodeThatIsNotCaptureGoesOnWithoutTheFoundLine) {
    // The capabilities of a whole device that has both capture and output nodes. Because the set
    // includes V4L2_CAP_DEVICE_CAPS, device_caps decides whether the found line is printed.
    const uint32_t multi = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS;
    struct {
        const char *what;
        uint32_t caps, device_caps;
        bool found;
    } cases[] = {
        {"output only", V4L2_CAP_VIDEO_OUTPUT, 0, false},
        {"output node of a capture device", multi, V4L2_CAP_VIDEO_OUTPUT, false},
        {"capture node of a multi-node device", multi, V4L2_CAP_VIDEO_CAPTURE, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.capabilities = c.caps;
        cfg.device_caps = c.device_caps;
        sim::add_video("/dev/video0", cfg);
        int result = 0;
        std::string out = run(&result);
        // The conditional yields a std::string because FOUND is one, which is what makes the
        // following + join text. Apart from the found line the output is the same in the three
        // cases.
        EXPECT_EQ(out, (c.found ? FOUND : "") + PIXFMT +
                           "\t WxH@fps = 640x480@30\t Image size = 614400\n");
    }
}

TEST_F(Setup, StepwiseSizeTakesTheCurrentFormat) {
    add_stepwise_camera();
    int result = 0;
    // The size is the node's current one, while the rate is the 30 asked for and not the camera's
    // 60. 1280 * 720 * 2 = 1843200.
    EXPECT_EQ(run(&result), FOUND + PIXFMT + "\t WxH@fps = 1280x720@30\t Image size = 1843200\n");
    EXPECT_EQ(format.width, 1280u);
    EXPECT_EQ(format.height, 720u);
}

// The code is written byte by byte without checking for printable characters. 0x80FF0A41 comes out
// as 0x41 ('A'), 0x0A (a newline), 0xFF and 0x80; with the top bit set the int argument is
// negative, which must not disturb the bytes.
TEST(PrintPixelformat, FourBytesLowestFirstWhateverTheirValue) {
    std::string out = capture_stdout([] {
        print_pixelformat("pixelformat (output by camera)", FOURCC_YUYV);
        print_pixelformat("p", static_cast<int>(0x80FF0A41u));
    });
    const char odd[] = {'p', ':', ' ', 'A', '\n', '\xFF', '\x80', '\n'};
    // The array has no terminating zero, so its size is passed to the string constructor.
    EXPECT_EQ(out, "pixelformat (output by camera): YUYV\n" + std::string(odd, sizeof odd));
}

// The listing.

class Listing : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    // run() closes nothing here, since the listing returns no descriptor; it has to close each
    // node it opened, including those it skips.
    void TearDown() override { EXPECT_EQ(sim::leak_report(), ""); }
    std::string run() {
        return capture_stdout([] { vl42_device_cap_list(); });
    }
};

// The line the listing prints for a node that cannot be opened, with its leading blank line.
// Joining these in number order gives the expected text for gaps.
std::string missing(int n) {
    return "\nunable to open /dev/video" + std::to_string(n) + " for capture device.\n";
}

TEST_F(Listing, NoNodesAtAll) {
    // The listing tries the five nodes 0 to 4 and goes on after a failed open, so an empty system
    // gives five such lines.
    EXPECT_EQ(run(), missing(0) + missing(1) + missing(2) + missing(3) + missing(4));
}

TEST_F(Listing, CaptureAndNonCaptureNodes) {
    sim::add_video("/dev/video0", sim::simple_camera());
    sim::VideoConfig out_node;
    out_node.capabilities = V4L2_CAP_VIDEO_OUTPUT;
    sim::add_video("/dev/video1", out_node);
    // A node of a multi-node device whose own capabilities are not capture.
    sim::VideoConfig meta;
    // The device as a whole can capture video but this node delivers metadata, so the listing must
    // go by device_caps and report it as not supporting capture.
    meta.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    meta.device_caps = V4L2_CAP_META_CAPTURE;
    sim::add_video("/dev/video2", meta);
    // CaptureMode is the index of the size within its format, and each interval of a size gets its
    // own line: 1/30 s prints as 30.000 fps and 1/15 s as 15.000.
    EXPECT_EQ(run(), "\nopen video device /dev/video0 \n"
                     "Found v4l2 capture device /dev/video0\n"
                     "pixelformat (output by camera): YUYV\n"
                     "CaptureMode=0, Width=640, Height=480 30.000 fps\n"
                     "CaptureMode=0, Width=640, Height=480 15.000 fps\n"
                     "CaptureMode=1, Width=320, Height=240 30.000 fps\n"
                     "CaptureMode=1, Width=320, Height=240 15.000 fps\n"
                     "\nopen video device /dev/video1 \n"
                     "Video device /dev/video1 not support v4l2 capture\n"
                     "\nopen video device /dev/video2 \n"
                     "Video device /dev/video2 not support v4l2 capture\n" +
                         missing(3) + missing(4));
}

// A multi-planar node is listed through its own API, with the formats only
// that API offers.
TEST_F(Listing, MultiPlanarNode) {
    sim::VideoConfig cfg = sim::simple_camera({{640, 480}});
    cfg.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    // The trailing 2 is the number of memory planes, and 2/25 s per frame is 12.5 fps. With two
    // formats on the node, three ENUM_FMT requests are expected: indexes 0 and 1, and the refused
    // one that ends the list.
    cfg.formats.push_back(
        sim::Format{V4L2_PIX_FMT_NV12M, {sim::FrameSize{320, 240, {{2, 25}}}}, 2});
    sim::add_video("/dev/video1", cfg);
    EXPECT_EQ(run(), missing(0) +
                         "\nopen video device /dev/video1 \n"
                         "Found v4l2 capture device /dev/video1\n"
                         "pixelformat (output by camera): YUYV\n"
                         "CaptureMode=0, Width=640, Height=480 30.000 fps\n"
                         "CaptureMode=0, Width=640, Height=480 15.000 fps\n"
                         "pixelformat (output by camera): NM12\n"
                         "CaptureMode=0, Width=320, Height=240 12.500 fps\n" +
                         missing(2) + missing(3) + missing(4));
    // The node refuses the single-planar type: the formats came through
    // the multi-planar one, until the end of the list.
    EXPECT_EQ(sim::count_of(VIDIOC_ENUM_FMT), 3);
}

TEST_F(Listing, EmptyEnumerationsAndOddIntervals) {
    sim::VideoConfig cfg;
    // The first size has no intervals, so it prints nothing but still takes index 0, and the
    // second is listed as mode 1. Its 0/30 interval is divided in floating point and prints as
    // inf, where setup shows a whole number instead.
    cfg.formats.push_back(
        sim::Format{V4L2_PIX_FMT_UYVY,
                    {sim::FrameSize{352, 288, {}}, sim::FrameSize{176, 144, {{0, 30}, {2, 25}}}}});
    // A format without sizes still gets its pixel format line.
    cfg.formats.push_back(sim::Format{V4L2_PIX_FMT_YUYV, {}});
    sim::add_video("/dev/video4", cfg);
    // A node whose capability query fails is closed and skipped silently.
    sim::add_video("/dev/video3", sim::simple_camera());
    // Nodes 0 to 2 do not open, so the first capability query is the one for /dev/video3, although
    // /dev/video4 was registered earlier. The fault is used up there and /dev/video4 is listed
    // normally.
    sim::fail(sim::Op::ioctl, VIDIOC_QUERYCAP, 1, EIO);
    EXPECT_EQ(run(), missing(0) + missing(1) + missing(2) +
                         "\nopen video device /dev/video3 \n"
                         "\nopen video device /dev/video4 \n"
                         "Found v4l2 capture device /dev/video4\n"
                         "pixelformat (output by camera): UYVY\n"
                         "CaptureMode=1, Width=176, Height=144 inf fps\n"
                         "CaptureMode=1, Width=176, Height=144 12.500 fps\n"
                         "pixelformat (output by camera): YUYV\n");
}

TEST_F(Listing, StepwiseSizeIsListedAtTheCurrentFormat) {
    add_stepwise_camera();
    std::string out = run();
    // The start of the /dev/video1 line is part of the pattern to prove that the range produced a
    // single size line. The rate is the camera's 60, since the listing shows what the node offers
    // and not the rate asked for.
    EXPECT_NE(out.find("pixelformat (output by camera): YUYV\n"
                       "CaptureMode=0, Width=1280, Height=720 60.000 fps\n"
                       "\nunable to open /dev/video1"),
              std::string::npos)
        << out;
}

} // namespace
