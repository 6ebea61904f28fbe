// Disk and file faults of a recording, to the simulator-backed tool as a
// child process: each gets its line, the run ends in order with status 1,
// and a recording is never cut short without a line saying so.
#include "test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::ToolOptions;
using testing_support::ToolProcess;

namespace {

const std::string SETUP = "Found v4l2 capture device /dev/video0.\n"
                          "pixelformat (output by camera): YUYV\n"
                          "\t WxH@fps = 640x480@30\t Image size = 614400\n";
const std::string CANNOT_CREATE = "Unable to create y frame recording file\n";
const std::string CANNOT_WRITE = "Unable to write y frame recording file\n";

TEST(RecordingFaults, FileThatCannotBeCreated) {
    // Root may write almost anywhere: these fail for root too.
    const char *paths[] = {
        "/proc/lumograb-test.yuv", // a directory nobody can create files in
        "/dev/null/1.yuv",         // a path under a file that is no directory
        "/tmp",                    // a path naming a directory
    };
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        ToolProcess p("camera", {"-t", "1", "-loop", "1", "-of", path});
        auto r = p.finish(20000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, SETUP + CANNOT_CREATE);
    }
    struct stat st {};
    EXPECT_NE(stat("/proc/lumograb-test.yuv", &st), 0);
}

TEST(RecordingFaults, FullDiskIsReportedAndEndsTheRun) {
    struct {
        const char *what;
        const char *scenario;
        std::string out;
    } cases[] = {
        // Every frame goes to the file at once, however small.
        {"whole frames", "camera", SETUP + CANNOT_WRITE},
        {"small frames", "tiny-camera",
         "Found v4l2 capture device /dev/video0.\n"
         "pixelformat (output by camera): YUYV\n"
         "\t WxH@fps = 8x4@30\t Image size = 64\n" +
             CANNOT_WRITE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolProcess p(c.scenario, {"-t", "1", "-loop", "1", "-of", "/dev/full"});
        auto r = p.finish(20000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(RecordingFaults, DiskFillingUpMidRecordingIsReported) {
    // The file may grow to two and a half frames: the third frame is cut.
    char dir[] = "/tmp/lumograb-disk-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/1.yuv";
    ToolOptions opts;
    opts.file_size_limit = 614400 * 5 / 2;
    ToolProcess p("camera", {"-t", "10", "-loop", "2", "-of", file}, opts);
    auto r = p.finish(30000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, SETUP + CANNOT_WRITE)
        << "a cut recording without its line, or a pass after it";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, opts.file_size_limit);
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
