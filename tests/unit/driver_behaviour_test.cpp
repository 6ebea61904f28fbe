// Setup against simulated devices that behave as the kernel's vivid does
// under QEMU: the same lines the real driver gave there.
#include "capture_device.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

const std::string FOUND = "Found v4l2 capture device /dev/video0.\n";
const std::string PIXFMT = "pixelformat (output by camera): YUYV\n";

class DriverBehaviour : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
    void TearDown() override { EXPECT_EQ(sim::leak_report(), ""); }

    capture_format format;

    // One run of setup with a capture mode and a rate, as "-m" and "-fr".
    std::string setup(int mode, int rate, int *result) {
        settings_reset();
        g_capture_mode = mode;
        g_camera_framerate = rate;
        std::string out = capture_stdout([&] { *result = v4l_capture_setup(&format); });
        if (*result >= 0) {
            kio::close(*result);
        }
        return out;
    }
};

// vivid's webcam input: six sizes; size i offers the first 2 * (6 - i) of
// twelve intervals, from 1/1 down to 1/60.
sim::VideoConfig vivid_webcam() {
    const std::vector<sim::Interval> intervals = {{1, 1},  {1, 2},  {1, 4},  {1, 5},
                                                  {1, 10}, {2, 25}, {1, 15}, {1, 25},
                                                  {1, 30}, {1, 40}, {1, 50}, {1, 60}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{320, 180},  {640, 360},   {640, 480},
                                                   {1280, 720}, {1920, 1080}, {3840, 2160}};
    sim::Format f{V4L2_PIX_FMT_YUYV, {}};
    for (size_t i = 0; i < 6; ++i) {
        f.sizes.push_back(sim::FrameSize{
            sizes[i].first, sizes[i].second,
            std::vector<sim::Interval>(intervals.begin(), intervals.begin() + 2 * (6 - i))});
    }
    sim::VideoConfig c;
    c.formats.push_back(f);
    c.rate_follows_size = true;
    return c;
}

// The rate is asked before the size is set, so it is chosen among the
// intervals of the size the device had before, and the new size may then
// cut it: the line shows what the device settled on.
TEST_F(DriverBehaviour, RateSettlesAfterTheSizeAsVividDoes) {
    sim::add_video("/dev/video0", vivid_webcam());
    const struct {
        int mode, rate;
        const char *line;
    } runs[] = {
        {0, 30, "\t WxH@fps = 320x180@30\t Image size = 115200\n"},
        {1, 30, "\t WxH@fps = 640x360@30\t Image size = 460800\n"},
        {2, 30, "\t WxH@fps = 640x480@25\t Image size = 614400\n"},
        // 12.5 fps is 2/25, shown rounded half up.
        {3, 30, "\t WxH@fps = 1280x720@13\t Image size = 1843200\n"},
        {4, 30, "\t WxH@fps = 1920x1080@5\t Image size = 4147200\n"},
        {5, 30, "\t WxH@fps = 3840x2160@2\t Image size = 16588800\n"},
        // 5 fps is not offered at 3840x2160, the size when it is asked.
        {1, 5, "\t WxH@fps = 640x360@2\t Image size = 460800\n"},
        {1, 60, "\t WxH@fps = 640x360@40\t Image size = 460800\n"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(std::to_string(r.mode) + " at " + std::to_string(r.rate));
        int result = -1;
        EXPECT_EQ(setup(r.mode, r.rate, &result), FOUND + PIXFMT + r.line);
        EXPECT_GE(result, 0);
    }
}

// vivid's output node: not a capture node, and the core refuses its
// capture-type requests, so setup ends at the streaming parameters.
TEST_F(DriverBehaviour, OutputNodeRefusesTheCaptureParameters) {
    sim::VideoConfig c = sim::simple_camera();
    c.capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    c.device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    c.refuse_foreign_type = true;
    sim::add_video("/dev/video0", c);
    int result = 0;
    EXPECT_EQ(setup(0, 30, &result), "VIDIOC_S_PARM failed\n");
    EXPECT_EQ(result, -1);
}

} // namespace
