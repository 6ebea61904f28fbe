// SIGINT in every phase, to the simulator-backed tool as a child process:
// the watcher's one line, the phase running on to its end, the exit status,
// and nothing held when the process ends.
#include "test_support.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using Report = testing_support::SimReport;
using testing_support::ToolOptions;
using testing_support::ToolProcess;

namespace {

const std::string CTRL_C = "Ctrl-C received. Exiting.\n";
const std::string FOUND = "Found v4l2 capture device /dev/video0.\n";
const std::string PIXFMT = "pixelformat (output by camera): YUYV\n";
const std::string RESULT_LINE = "\t WxH@fps = 640x480@30\t Image size = 614400\n";

std::string missing(int n) {
    return "\nunable to open /dev/video" + std::to_string(n) + " for capture device.\n";
}

std::string camera_listing(int n) {
    const std::string path = "/dev/video" + std::to_string(n);
    return "\nopen video device " + path + " \nFound v4l2 capture device " + path +
           "\npixelformat (output by camera): YUYV\n"
           "CaptureMode=0, Width=640, Height=480 30.000 fps\n"
           "CaptureMode=0, Width=640, Height=480 15.000 fps\n"
           "CaptureMode=1, Width=320, Height=240 30.000 fps\n"
           "CaptureMode=1, Width=320, Height=240 15.000 fps\n";
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The output with the watcher's line taken out, wherever it fell.
std::string without_ctrl_c(std::string out) {
    size_t at = out.find(CTRL_C);
    if (at != std::string::npos) {
        out.erase(at, CTRL_C.size());
    }
    return out;
}

const std::string NOTHING_HELD = "descriptors=0\nmappings=0\n";

TEST(Signals, DuringTheListingTheLineComesAtOnceAndTheListingRunsToItsEnd) {
    // /dev/video1 raises SIGINT at its capability query and answers only
    // once the watcher has set the stop request.
    ToolProcess p("sigint-in-listing", {"-l"});
    auto r = p.finish(20000);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, camera_listing(0) + "\nopen video device /dev/video1 \n" + CTRL_C +
                         camera_listing(1).substr(
                             std::string("\nopen video device /dev/video1 \n").size()) +
                         missing(2) + missing(3) + missing(4));
}

TEST(Signals, DuringSetupTheLineComesAtOnceAndSetupRunsToItsEnd) {
    Report report;
    ToolProcess p("sigint-in-setup", {"-t", "1", "-loop", "2"}, ToolOptions{false, {report.env()}});
    auto r = p.finish(20000);
    EXPECT_EQ(r.status, 0);
    // The run then stops at its first look at the stop request: one frame.
    EXPECT_EQ(r.out, FOUND + CTRL_C + PIXFMT + RESULT_LINE);
    EXPECT_EQ(report.text().rfind(NOTHING_HELD, 0), 0u) << report.text();
    EXPECT_EQ(testing_support::report_value(report.text(), "streamon"), "1");
    EXPECT_EQ(testing_support::report_value(report.text(), "frames"), "1");
    EXPECT_EQ(testing_support::report_value(report.text(), "yoffset"), "0");
}

// In the run: the pass ends after the frame in progress, the view goes back
// to page 0, no further pass starts, and later signals do nothing.
TEST(Signals, DuringTheRunThePassEndsAndNoFurtherPassStarts) {
    const std::string SETUP = FOUND + PIXFMT + RESULT_LINE;
    struct {
        const char *what;
        const char *scenario;
        bool record;
        std::string out;
        const char *streamons;
        const char *frames; // "" when it depends on the pass length
        // Pass length: long where the signal must come inside the first
        // pass (a pass of 1 s may end after its first frame when it begins
        // late in a second), short where that pass must end on its own.
        const char *seconds;
    } cases[] = {
        {"first frame", "sigint-first-frame", false, SETUP + CTRL_C, "1", "1", "10"},
        {"middle of a pass", "sigint-mid-pass", false, SETUP + CTRL_C, "1", "3", "10"},
        {"middle of a recording pass", "sigint-mid-pass", true, SETUP + CTRL_C, "1", "3", "10"},
        {"end of a pass", "sigint-pass-end", false, SETUP + CTRL_C, "1", "", "1"},
        {"start of the next pass", "sigint-second-pass-start", false,
         SETUP + "loop 2 done!\n" + CTRL_C, "2", "", "1"},
        {"second and third SIGINT", "sigint-three-times", false, SETUP + CTRL_C, "1", "2", "10"},
    };
    const std::string file = "/tmp/lumograb-signal-" + std::to_string(getpid()) + ".yuv";
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Report report;
        std::vector<std::string> args = {"-t", c.seconds, "-loop", "2"};
        if (c.record) {
            args.insert(args.end(), {"-of", file});
        }
        ToolProcess p(c.scenario, args, ToolOptions{false, {report.env()}});
        auto r = p.finish(20000);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        const std::string rep = report.text();
        EXPECT_EQ(rep.rfind(NOTHING_HELD, 0), 0u) << rep;
        EXPECT_EQ(testing_support::report_value(rep, "streamon"), c.streamons);
        if (*c.frames != 0) {
            EXPECT_EQ(testing_support::report_value(rep, "frames"), c.frames);
        }
        if (c.record) {
            std::ifstream in(file, std::ios::binary | std::ios::ate);
            EXPECT_EQ(static_cast<long>(in.tellg()), 3L * 614400);
            unlink(file.c_str());
        } else {
            EXPECT_EQ(testing_support::report_value(rep, "yoffset"), "0");
        }
    }
}

// Ctrl-C in the middle of a pass on a DRM card: the pass ends after its
// frame, the console's CRTC is put back, and the tool frees its buffers.
TEST(Signals, OnACardTheCrtcComesBack) {
    Report report;
    ToolProcess p("sigint-mid-pass-card", {"-t", "10", "-loop", "2"},
                  ToolOptions{false, {report.env()}});
    auto r = p.finish(20000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, FOUND + PIXFMT + RESULT_LINE +
                         "Display: /dev/dri/card0 Virtual-1 1280x800 XR24\n"
                         "Display: camera buffers not shown directly: the primary plane of "
                         "Virtual-1 does not take YUYV\n" +
                         CTRL_C);
    const std::string rep = report.text();
    EXPECT_EQ(rep.rfind(NOTHING_HELD, 0), 0u) << rep;
    EXPECT_EQ(testing_support::report_value(rep, "frames"), "3");
    EXPECT_EQ(testing_support::report_value(rep, "crtc_restored"), "1");
    EXPECT_EQ(testing_support::report_value(rep, "drm_objects"), "0");
    EXPECT_EQ(testing_support::report_value(rep, "drm_freed_at_close"), "0");
}

// The child starts with SIGINT blocked and pending, so the signal is there
// before main blocks it and before the watcher reaches its wait; it must be
// taken by that wait, once, whichever phase main is in by then, and that
// phase must run on to its end. The device opens take long enough for the
// watcher to be scheduled before the process could end.
TEST(Signals, ArrivingBeforeTheWatcherWaitsIsNotLost) {
    std::string five_cameras;
    for (int n = 0; n < 5; ++n) {
        five_cameras += camera_listing(n);
    }
    struct {
        const char *what;
        const char *scenario;
        std::vector<std::string> args;
        int status;
        std::string out; // without the watcher's line
    } cases[] = {
        {"listing", "slow-nodes", {"-l"}, 255, five_cameras},
        {"setup and run",
         "slow-camera-fb",
         {"-t", "1", "-loop", "2"},
         0,
         FOUND + PIXFMT + RESULT_LINE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Report report;
        ToolProcess p(c.scenario, c.args, ToolOptions{true, {report.env()}});
        auto r = p.finish(20000);
        ASSERT_NE(r.status, 126) << "SIGINT was not pending in the child";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(count(r.out, CTRL_C), 1u) << r.out;
        EXPECT_EQ(without_ctrl_c(r.out), c.out);
        EXPECT_EQ(report.text().rfind(NOTHING_HELD, 0), 0u) << report.text();
        if (c.status == 0) {
            // The stop request was there before the run: one frame, one pass.
            EXPECT_EQ(testing_support::report_value(report.text(), "frames"), "1");
            EXPECT_EQ(testing_support::report_value(report.text(), "streamon"), "1");
            EXPECT_EQ(testing_support::report_value(report.text(), "yoffset"), "0");
        }
    }
}

// Option parsing makes no kernel call and takes microseconds, so a signal
// pending from the start is the only way to have one there: the help text
// comes whole, the status stays 255, and the line never comes twice (the
// process may end before the watcher has been scheduled at all).
TEST(Signals, DuringOptionParsingTheHelpTextComesWhole) {
    ToolProcess p("camera", {"-help"}, ToolOptions{true, {}});
    auto r = p.finish(20000);
    ASSERT_NE(r.status, 126) << "SIGINT was not pending in the child";
    EXPECT_EQ(r.status, 255);
    EXPECT_LE(count(r.out, CTRL_C), 1u);
    EXPECT_EQ(without_ctrl_c(r.out), testing_support::HELP_TEXT);
}

} // namespace
