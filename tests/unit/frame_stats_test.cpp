/*
 * Checks the timing figures printed for captured frames, first in isolation and then through whole
 * capture runs. The first group feeds hand-written frames to a FrameStats accumulator and compares
 * the single line printed from it. The second sets the global settings, registers simulated
 * devices, opens the camera with v4l_capture_setup and passes the descriptor and format to
 * v4l_capture_test, comparing the complete output, the result and the size of the recording.
 * Settings and simulator are global state, so the fixture resets both before each run, and devices
 * must be registered before setup opens them.
 */
#include "capture_device.h"
#include "capture_run.h"
#include "frame_stats.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

// One frame as the driver describes it.
struct Frame {
    // Counts modulo 2^32, so 0 follows 0xFFFFFFFF without a gap.
    uint32_t sequence;
    // Kept as one signed 64-bit number so that a case can go past 2^31 seconds; the test splits it
    // into a timeval.
    long long timestamp_us;
    uint32_t flags;
};

struct StatsCase {
    const char *what;
    std::vector<Frame> frames;
    const char *line;
};

constexpr uint32_t OK =
    V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
// A frame whose timestamp is of no known clock (V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN).
constexpr uint32_t UNKNOWN_CLOCK = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
// Still carries the monotonic flag, so a broken frame counts as a frame and its timestamp enters
// the span and the jitter.
constexpr uint32_t BROKEN = OK | V4L2_BUF_FLAG_ERROR;

// n frames at a steady step from sequence and time zero.
std::vector<Frame> steady(int n, long long step_us) {
    std::vector<Frame> f;
    for (int i = 0; i < n; ++i) {
        // The product is computed in long long because step_us is one; the last of 31 frames at
        // 33333 us lies at 999990 us.
        f.push_back({static_cast<uint32_t>(i), i * step_us, OK});
    }
    return f;
}

// Rate is intervals over span, and jitter is the shortest and longest interval minus the mean. In
// the case with gaps, four intervals span 900 ms, so the mean is 225 ms; the extremes of 100 and
// 400 ms give -125.0/+175.0, and the sequence steps 1 to 4 and 5 to 9 give 2 + 3 = 5 dropped. A
// sequence number that repeats or falls back adds no drops, and a span that is not positive prints
// as 0.000 s and 0.00 fps.
const StatsCase stats_cases[] = {
    {"no frame", {}, "pass 3: 0 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken\n"},
    {"one broken frame",
     {{7, 5000000, BROKEN}},
     "pass 3: 1 frames in 0.000 s, 0.00 fps, 0 dropped, 1 broken\n"},
    // 30 steps of 33333 us are 0.99999 s: the seconds round, the rate does not.
    {"steady 30 fps", steady(31, 33333),
     "pass 3: 31 frames in 1.000 s, 30.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n"},
    {"gaps of 3 and 4 count 2 and 3",
     {{0, 0, OK}, {1, 100000, OK}, {4, 400000, OK}, {5, 500000, OK}, {9, 900000, OK}},
     "pass 3: 5 frames in 0.900 s, 4.44 fps, 5 dropped, 0 broken, jitter -125.0/+175.0 ms\n"},
    {"sequence wrapping at 32 bits",
     {{0xFFFFFFFEu, 0, OK}, {0xFFFFFFFFu, 1000, OK}, {0, 2000, OK}, {2, 4000, BROKEN}},
     "pass 3: 4 frames in 0.004 s, 750.00 fps, 1 dropped, 1 broken, jitter -0.3/+0.7 ms\n"},
    {"a repeated sequence number",
     {{5, 0, OK}, {5, 1000, OK}, {6, 2000, OK}},
     "pass 3: 3 frames in 0.002 s, 1000.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n"},
    {"sequence counter restarting",
     {{100, 0, OK}, {101, 1000, OK}, {3, 2000, OK}, {5, 3000, OK}},
     "pass 3: 4 frames in 0.003 s, 1000.00 fps, 1 dropped, 0 broken, jitter +0.0/+0.0 ms\n"},
    {"last timestamp before the first",
     {{0, 10000000, OK}, {1, 10033333, OK}, {2, 9000000, OK}},
     "pass 3: 3 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken, jitter -533.3/+533.3 ms\n"},
    {"a timestamp back in the middle",
     {{0, 10000000, OK}, {1, 9000000, OK}, {2, 10500000, OK}},
     "pass 3: 3 frames in 0.500 s, 4.00 fps, 0 dropped, 0 broken, jitter -1250.0/+1250.0 ms\n"},
    {"equal timestamps", {{0, 7000000, OK}, {1, 7000000, OK}},
     "pass 3: 2 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n"},
    {"milliseconds rounded to the nearest",
     {{0, 0, OK}, {1, 600000, OK}, {2, 1234567, OK}},
     "pass 3: 3 frames in 1.235 s, 1.62 fps, 0 dropped, 0 broken, jitter -17.3/+17.3 ms\n"},
    // Beyond 2038: 64-bit timestamps (armhf builds with 64-bit time_t).
    {"timestamps past 2^31 seconds",
     {{0, 3000000000LL * 1000000, OK}, {1, 3000000000LL * 1000000 + 500000, OK}},
     "pass 3: 2 frames in 0.500 s, 2.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n"},
    // One frame of another clock makes every interval meaningless.
    {"a timestamp of no known clock",
     {{0, 0, OK}, {1, 100000, UNKNOWN_CLOCK}, {2, 200000, OK}},
     "pass 3: 3 frames in 0.200 s, 10.00 fps, 0 dropped, 0 broken, timestamps not monotonic\n"},
};

class StatsLine : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StatsLine, PrintsTheFigures) {
    const StatsCase &c = GetParam();
    FrameStats stats;
    for (const Frame &f : c.frames) {
        timeval tv{};
        // 1234567 us becomes 1 s and 234567 us; the remainder stays in a timeval's range because
        // no case has a negative timestamp.
        tv.tv_sec = static_cast<time_t>(f.timestamp_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(f.timestamp_us % 1000000);
        stats.add(f.sequence, tv, f.flags);
    }
    EXPECT_EQ(capture_stdout([&] { print_frame_stats(3, stats); }), c.line);
}

// Test names may hold only letters, digits and underscores, and must be unique within a suite, so
// two descriptions must not differ in punctuation alone.
std::string case_name(const char *what) {
    std::string n = what;
    for (char &ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Accumulator, StatsLine, ::testing::ValuesIn(stats_cases),
                         [](const ::testing::TestParamInfo<StatsCase> &info) {
                             return case_name(info.param.what);
                         });

// Whole runs on the simulated camera: four frames a second on the virtual
// clock (from 1000 s), so a one-second pass takes frames until the clock
// reaches the next whole second.
constexpr uint32_t W = 64;
constexpr uint32_t H = 48;
// Two bytes a pixel: 64 * 48 * 2 = 6144 bytes a frame, the unit for checking the recording's
// length.
constexpr uint32_t FRAME = W * H * 2;

struct RunCase {
    const char *what;
    // Adjusts the common camera just before it is registered.
    std::function<void(sim::VideoConfig &)> camera;
    int stats;
    int timeout;
    // Passes after the first: 2 gives three passes, 0 gives one.
    int loop;
    bool display;
    const char *out;
    long recorded_frames; // record mode only
    int result = 0;       // of the run: -1 after a line that reports a failure
};

// Sequence numbers from 2^32 - 2 on; the sensor skips one before frame 2
// (the clock moves on two periods there, ending pass 1 early), frame 3 is
// broken, and frame 10 carries a timestamp a second early.
void scripted(sim::VideoConfig &c) {
    c.first_sequence = 0xFFFFFFFEu;
    // Pass 1 sees frames at 0, 250 and 750 ms: the mean interval is 375 ms, hence jitter of
    // -125.0/+125.0.
    c.frame_notes[2].skipped = 1;
    c.frame_notes[3].error = true;
    // Frame 10 ends pass 3, whose intervals become 250, 250 and -750 ms. Their mean is -83.3 ms,
    // which gives -666.7/+333.3, and the negative span prints as zero.
    c.frame_notes[10].timestamp_shift_us = -1000000;
}

// The first two cases share a camera and differ only in the stats setting, so equal recordings of
// 3 + 4 + 4 = 11 frames show that measuring does not change what is captured.
const RunCase run_cases[] = {
    {"three passes with gaps, wrap, broken frame and clock step", scripted, 1, 1, 2, false,
     "pass 1: 3 frames in 0.750 s, 2.67 fps, 1 dropped, 0 broken, jitter -125.0/+125.0 ms\n"
     "loop 2 done!\n"
     "pass 2: 4 frames in 0.750 s, 4.00 fps, 0 dropped, 1 broken, jitter +0.0/+0.0 ms\n"
     "loop 1 done!\n"
     "pass 3: 4 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken, jitter -666.7/+333.3 ms\n",
     11},
    {"the same run without -stats prints what it always did", scripted, 0, 1, 2, false,
     "loop 2 done!\nloop 1 done!\n", 11},
    // The simulated clock stands still while a frame is converted.
    {"display mode", scripted, 1, 1, 0, true,
     "pass 1: 3 frames in 0.750 s, 2.67 fps, 1 dropped, 0 broken, latency 0.0/0.0/0.0 ms, "
     "jitter -125.0/+125.0 ms\n",
     0},
    {"one frame a pass", [](sim::VideoConfig &) {}, 1, 0, 1, false,
     "pass 1: 1 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken\n"
     "loop 1 done!\n"
     "pass 2: 1 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken\n",
     2},
    {"a sensor that stops: the second pass gets no frame",
     [](sim::VideoConfig &c) { c.stop_after_frames = 2; }, 1, 1, 1, false,
     "No frame from the capture device\n"
     "pass 1: 2 frames in 0.250 s, 4.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n"
     "loop 1 done!\n"
     "No frame from the capture device\n"
     "pass 2: 0 frames in 0.000 s, 0.00 fps, 0 dropped, 0 broken\n",
     2, -1},
    {"a failed dequeue counts no frame",
     [](sim::VideoConfig &c) { c.bad_index_at = 3; }, 1, 1, 0, false,
     "VIDIOC_DQBUF failed.\n"
     "pass 1: 2 frames in 0.250 s, 4.00 fps, 0 dropped, 0 broken, jitter +0.0/+0.0 ms\n",
     2, -1},
};

class StatsRun : public ::testing::TestWithParam<RunCase> {
  public:
    void SetUp() override {
        settings_reset();
        sim::reset();
        // The process id keeps test processes running in parallel from writing the same file.
        file = ::testing::TempDir() + "lumograb-stats-" + std::to_string(getpid()) + ".yuv";
    }
    void TearDown() override {
        // The test body does not close the descriptor itself, so an empty report requires the run
        // to have released what it took.
        EXPECT_EQ(sim::leak_report(), "");
        std::remove(file.c_str());
    }
    std::string file;
};

TEST_P(StatsRun, LinesAfterEachPass) {
    const RunCase &c = GetParam();
    sim::VideoConfig camera = sim::simple_camera({{W, H}});
    camera.frame_period_us = 250000;
    // Applied after the common values, so a case can override any of them.
    c.camera(camera);
    g_stats = c.stats;
    g_timeout = c.timeout;
    g_loop = c.loop;
    if (c.display) {
        sim::FbConfig fbc;
        fbc.xres = W;
        fbc.yres = H;
        sim::add_fb("/dev/fb0", fbc);
    } else {
        g_saved_to_file = 1;
        std::strcpy(g_saved_filename, file.c_str());
    }
    auto node = sim::add_video("/dev/video0", camera);
    int fd = -1;
    capture_format format;
    // Setup output is captured apart from the run's, so it cannot disturb the comparison below,
    // and it is shown if opening fails.
    std::string setup_out = capture_stdout([&] { fd = v4l_capture_setup(&format); });
    ASSERT_GE(fd, 0) << setup_out;
    // A value no case expects, so a result that was never assigned fails the check.
    int result = 99;
    EXPECT_EQ(capture_stdout([&] { result = v4l_capture_test(fd, format); }), c.out);
    EXPECT_EQ(result, c.result);
    if (!c.display) {
        FILE *f = std::fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0, SEEK_END);
        // Checked for failing runs too: frames taken before the failure must be in the file, 2 *
        // 6144 = 12288 bytes when the third dequeue fails.
        EXPECT_EQ(std::ftell(f), c.recorded_frames * static_cast<long>(FRAME));
        std::fclose(f);
    }
}

INSTANTIATE_TEST_SUITE_P(Simulated, StatsRun, ::testing::ValuesIn(run_cases),
                         [](const ::testing::TestParamInfo<RunCase> &info) {
                             return case_name(info.param.what);
                         });

} // namespace
