// The whole tool as a child process against the simulator: exit statuses
// and the interrupt watcher.
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_support::ToolProcess;

namespace {

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(Process, ExitStatusOfEachWayOut) {
    struct {
        const char *scenario;
        std::vector<std::string> args;
        int status;
        const char *first_line;
    } cases[] = {
        {"camera", {"-help"}, 255, "CSI Video4Linux capture Device Test\n"},
        {"camera", {"-bogus", "1"}, 255, "CSI Video4Linux capture Device Test\n"},
        {"none", {"-l"}, 255, "\nunable to open /dev/video0 for capture device.\n"},
        {"none", {}, 255, "unable to open /dev/video0 for capture device.\n"},
        // A run that reports a failure (here: no framebuffer) ends with 1.
        {"camera", {"-t", "0"}, 1, "Found v4l2 capture device /dev/video0.\n"},
        {"camera-fb", {"-t", "0", "-loop", "1"}, 0, "Found v4l2 capture device /dev/video0.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.scenario + (c.args.empty() ? std::string() : " " + c.args[0]));
        ToolProcess p(c.scenario, c.args);
        auto r = p.finish(20000);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << r.out;
    }
}

TEST(Process, FirstSigintPrintsOnceAndLaterOnesDoNothing) {
    // Each of the five nodes takes 300 ms to open, so the listing is still
    // running when the signals arrive; it runs on to its end.
    ToolProcess p("slow-nodes", {"-l"});
    ASSERT_TRUE(p.wait_for_output("open video device /dev/video0 \n", 10000));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait_for_output("Ctrl-C received. Exiting.\n", 10000));
    p.signal(SIGINT);
    p.signal(SIGINT);
    auto r = p.finish(20000);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(count(r.out, "Ctrl-C received. Exiting.\n"), 1u);
    EXPECT_EQ(count(r.out, "Found v4l2 capture device"), 5u);
    EXPECT_NE(r.out.find("open video device /dev/video4 \n"), std::string::npos);
}

// When the interrupt watcher cannot be started, SIGINT gets its default
// action back in the main thread: Ctrl-C still ends the tool, at once.
TEST(Process, CtrlCEndsTheToolWhenTheWatcherCannotStart) {
    // The thread start is the first seam call the tool makes.
    ToolProcess p("camera-fb", {"-t", "10"},
                  {false, {"LUMOGRAB_SIM_FAIL_CALL=1," + std::to_string(EAGAIN)}});
    ASSERT_TRUE(p.wait_for_output("Image size", 10000));
    usleep(200 * 1000);
    ASSERT_TRUE(p.running());
    p.signal(SIGINT);
    auto r = p.finish(3000);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
    EXPECT_EQ(count(r.out, "Ctrl-C received. Exiting.\n"), 0u);
}

} // namespace
