// -ctrl and -ctrls in the tool's setup: where the controls are set (the
// node, or the pipeline's subdevices), when (after the format, before any
// buffer), and what a failure or a listing leaves behind.
#include "sim.h"
#include "sim_controls.h"
#include "sim_media.h"
#include "sim_v4l2.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace lumograb;

namespace {

std::string temp_file() {
    return ::testing::TempDir() + "lumograb-ctrl-" + std::to_string(::getpid()) + ".yuv";
}

long index_of(const std::vector<sim::Call> &calls, unsigned long request) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == sim::Op::ioctl && calls[i].request == request) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

const std::string VIMC_SETUP =
    "Found v4l2 capture device /dev/video2.\n"
    "Pipeline: Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3\n"
    "pixelformat (output by camera): RGB3\n"
    "\t WxH@fps = 640x480@30\t Image size = 921600\n";

// On vimc the sensor's controls live on its subdevice: they are set there,
// after the pipeline and the node's format and before the first buffer
// request, read back, and left set after the run.
TEST(ControlsInSetup, SetOnTheSensorOfThePipelineBeforeAnyBuffer) {
    const std::string rec = temp_file();
    sim::Vimc v;
    const tool_run::Result r = tool_run::run({"-d", "/dev/video2", "-t", "0", "-of", rec, "-ctrl",
                                              "test_pattern=Vertical Color Bars,brightness=16"},
                                             [&] {
                                                 v = sim::add_vimc();
                                                 v.subdevs[sim::SENSOR_A]->controls.controls =
                                                     sim::sensor_controls();
                                             });
    ::unlink(rec.c_str());
    EXPECT_EQ(r.status(), 0) << r.out;
    EXPECT_EQ(r.out.substr(0, VIMC_SETUP.size()), VIMC_SETUP);
    EXPECT_EQ(r.out.substr(VIMC_SETUP.size()),
              "Controls: test_pattern=1 (Vertical Color Bars), brightness=16\n");
    EXPECT_EQ(v.subdevs[sim::SENSOR_A]->controls.find("Test Pattern")->value, 1);
    EXPECT_EQ(v.subdevs[sim::SENSOR_A]->controls.find("Brightness")->value, 16);
    const long set = index_of(r.calls, VIDIOC_S_EXT_CTRLS);
    ASSERT_GE(set, 0);
    EXPECT_LT(index_of(r.calls, VIDIOC_G_FMT), set);
    EXPECT_GT(index_of(r.calls, VIDIOC_REQBUFS), set);
    EXPECT_EQ(r.leaks, "");
}

// A control that cannot be set ends the setup (255) before any buffer is
// asked for, and the subdevices opened for the controls are closed.
TEST(ControlsInSetup, FailuresEndTheSetupBeforeAnyBuffer) {
    const struct {
        const char *what;
        const char *list;
        std::string line;
    } cases[] = {
        {"unknown", "focus_absolute=3", "Controls: unknown control focus_absolute\n"},
        {"out of range", "brightness=300",
         "Controls: brightness=300 is out of range (min=0 max=255 step=1)\n"},
        {"read-only", "pixel_rate=1", "Controls: pixel_rate is read-only\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tool_run::Result r = tool_run::run(
            {"-d", "/dev/video2", "-t", "0", "-of", temp_file(), "-ctrl", c.list}, [] {
                sim::Vimc v = sim::add_vimc();
                v.subdevs[sim::SENSOR_A]->controls.controls = sim::sensor_controls();
            });
        EXPECT_EQ(r.out, VIMC_SETUP + c.line);
        EXPECT_EQ(r.status(), 255);
        EXPECT_EQ(index_of(r.calls, VIDIOC_REQBUFS), -1);
        EXPECT_EQ(r.leaks, "");
    }
}

// -ctrls lists where the controls live, the sensor first and the node
// last, sets nothing (no format, no control) and ends as -l does.
TEST(ControlsInSetup, ListingShowsThePipelineAndSetsNothing) {
    const tool_run::Result r = tool_run::run({"-d", "/dev/video2", "-ctrls"}, [] {
        sim::Vimc v = sim::add_vimc();
        v.subdevs[sim::SENSOR_A]->controls.controls = sim::sensor_controls();
    });
    EXPECT_EQ(r.status(), 255);
    const std::string out = r.out;
    const size_t sensor = out.find("Controls of Sensor A (/dev/v4l-subdev0):\n");
    const size_t node = out.find("Controls of /dev/video2: none\n");
    ASSERT_NE(sensor, std::string::npos) << out;
    ASSERT_NE(node, std::string::npos) << out;
    EXPECT_LT(sensor, node);
    EXPECT_NE(out.find("\ttest_pattern (menu):"), std::string::npos);
    EXPECT_EQ(out.find("Pipeline:"), std::string::npos);
    for (unsigned long request :
         {VIDIOC_SUBDEV_S_FMT, VIDIOC_S_FMT, VIDIOC_S_EXT_CTRLS, VIDIOC_REQBUFS}) {
        EXPECT_EQ(index_of(r.calls, request), -1) << tool_run::request_name(request);
    }
    EXPECT_EQ(r.leaks, "");
}

// On a plain node the node is the one place controls live.
TEST(ControlsInSetup, PlainNodeTakesThemItself) {
    std::shared_ptr<sim::VideoNode> node;
    const tool_run::Result r =
        tool_run::run({"-t", "0", "-of", temp_file(), "-ctrl", "horizontal_flip=1"}, [&] {
            node = sim::add_video("/dev/video0", sim::simple_camera());
            node->controls.controls = sim::sensor_controls();
        });
    EXPECT_EQ(r.status(), 0) << r.out;
    EXPECT_NE(r.out.find("\t Image size = 614400\nControls: horizontal_flip=1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(node->controls.find("Horizontal Flip")->value, 1);
}

} // namespace

namespace {

bool control_request(unsigned long r) {
    return r == VIDIOC_QUERY_EXT_CTRL || r == VIDIOC_QUERYMENU || r == VIDIOC_G_EXT_CTRLS ||
           r == VIDIOC_S_EXT_CTRLS;
}

// Every call of a setup with controls failed in turn: a failed control
// request gives one "Controls:" line and ends the setup; nothing is left
// open; an interrupted call changes nothing.
TEST(ControlsInSetup, EveryFailingCallEndsInOrder) {
    const std::vector<std::string> args = {"-d",  "/dev/video2", "-t",    "0",
                                           "-of", temp_file(),   "-ctrl", "test_pattern=1"};
    auto arrange = [] {
        sim::Vimc v = sim::add_vimc();
        v.subdevs[sim::SENSOR_A]->controls.controls = sim::sensor_controls();
    };
    const tool_run::Result clean = tool_run::run(args, arrange);
    ASSERT_EQ(clean.status(), 0) << clean.out;
    long control_points = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const sim::Call &c = clean.calls[i];
        const long k = static_cast<long>(i) + 1;
        const bool control = c.op == sim::Op::ioctl && control_request(c.request);
        control_points += control ? 1 : 0;
        for (int err : tool_run::fault_errnos(c.op)) {
            SCOPED_TRACE(tool_run::describe(k, c, err));
            const tool_run::Result r = tool_run::run(args, arrange, k, err);
            EXPECT_EQ(r.leaks, "");
            // EINVAL is how a driver ends its list of controls or skips a
            // menu index: a run may go on through it, as if the driver
            // had said so.
            if (control && !(err == EINVAL && r.status() == 0)) {
                EXPECT_EQ(r.status(), 255);
                const size_t at = r.out.find("Controls: ");
                ASSERT_NE(at, std::string::npos) << r.out;
                EXPECT_EQ(r.out.find('\n', at), r.out.size() - 1) << r.out;
                EXPECT_EQ(index_of(r.calls, VIDIOC_REQBUFS), -1);
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        if (tool_run::interruptible(c.op)) {
            SCOPED_TRACE(tool_run::describe(k, c, EINTR));
            const tool_run::Result r = tool_run::run(args, arrange, k, EINTR);
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.status(), 0);
        }
    }
    EXPECT_GE(control_points, 3);
    ::unlink(temp_file().c_str());
}

} // namespace
