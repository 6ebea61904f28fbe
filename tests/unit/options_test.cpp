/*
 * Runs process_cmdline over lists of arguments and compares its result, its printed text and the
 * global settings with what is expected. Most of the work is in one table: a row gives the
 * arguments and a Settings built from the defaults by with(), and current() reads the globals back
 * into the same struct. The settings outlive a call, so a test has to reset them before it parses.
 * Arguments are applied from left to right and are not undone by a later error, which is why rows
 * that fail can still expect changed settings.
 */
#include "options.h"
#include "settings.h"
#include "sim.h"
#include "test_support.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>

using namespace lumograb;
using testing_support::Argv;
using testing_support::capture_stdout;
using testing_support::HELP_TEXT;

namespace {

// The initial values have to match what settings_reset restores; the row without arguments
// compares the two directly. The order of the members matters too, since current() fills them by
// position.
struct Settings {
    int mode = 0, width = 640, height = 480, timeout = 10, fps = 30, loop = 0;
    std::string device = "/dev/video0", file = "1.yuv";
    int to_file = 0;
    int stats = 0;
    int fmt = 0;
    std::string controls = "";
    int list_controls = 0;
};

// The values go in by position, and most are plain ints: two of them swapped would still compile
// and compare the wrong settings. A new setting needs a member, a value here and a comparison in
// the test body.
Settings current() {
    return Settings{g_capture_mode,     g_out_width, g_out_height,    g_timeout,
                    g_camera_framerate, g_loop,      g_v4l_device,    g_saved_filename,
                    g_saved_to_file,    g_stats,     g_requested_fmt, g_controls,
                    g_list_controls};
}

// `help` true expects exactly the help text on stdout, false expects no output at all.
struct Case {
    const char *what;
    std::vector<std::string> args;
    int result;
    bool help;
    Settings expect;
};

// Takes a plain function pointer, so the lambdas in the table may not capture anything. They can
// still use s99 and s1023, which are globals.
Settings with(void (*edit)(Settings &)) {
    Settings s;
    edit(s);
    return s;
}

// These two strings are as long as a setting may be; the table adds one character to get the
// refused length. They have to stand before the table, which copies them while it is initialised,
// and globals of one source file are initialised in the order they are written.
const std::string s99(99, 'a');
// "brightness=" has 11 characters, and 11 + 1012 = 1023.
const std::string s1023 = "brightness=" + std::string(1012, '1');

class OptionTable : public ::testing::TestWithParam<Case> {
  protected:
    // Runs before every row, so no row sees settings or simulated devices left by another.
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
};

TEST_P(OptionTable, SettingsAndResult) {
    const Case &c = GetParam();
    Argv a(c.args);
    int result = 0;
    std::string out = capture_stdout([&] { result = process_cmdline(a.argc(), a.argv()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.help ? HELP_TEXT : "");
    // Read back after a refusal as well: what was set before the bad argument has to be there, and
    // nothing beyond it.
    Settings got = current();
    EXPECT_EQ(got.mode, c.expect.mode);
    EXPECT_EQ(got.width, c.expect.width);
    EXPECT_EQ(got.height, c.expect.height);
    EXPECT_EQ(got.timeout, c.expect.timeout);
    EXPECT_EQ(got.fps, c.expect.fps);
    EXPECT_EQ(got.loop, c.expect.loop);
    EXPECT_EQ(got.device, c.expect.device);
    EXPECT_EQ(got.file, c.expect.file);
    EXPECT_EQ(got.to_file, c.expect.to_file);
    EXPECT_EQ(got.stats, c.expect.stats);
    EXPECT_EQ(got.fmt, c.expect.fmt);
    EXPECT_EQ(got.controls, c.expect.controls);
    EXPECT_EQ(got.list_controls, c.expect.list_controls);
}

// Rows with "trailing letters", "letters only" and "leading blanks" pin down how numbers are read:
// blanks are skipped, digits count up to the first other character, and no digits give 0 without
// an error.
const Case cases[] = {
    {"no arguments", {}, 0, false, Settings{}},
    {"time and rate", {"-t", "5", "-fr", "15"}, 0, false, with([](Settings &s) {
         s.timeout = 5;
         s.fps = 15;
     })},
    {"every numeric option",
     {"-m", "3", "-ow", "320", "-oh", "240", "-loop", "2"},
     0,
     false,
     with([](Settings &s) {
         s.mode = 3;
         s.width = 320;
         s.height = 240;
         s.loop = 2;
     })},
    {"unknown name", {"-x", "1"}, -1, true, Settings{}},
    {"wrong case", {"-M", "1"}, -1, true, Settings{}},
    {"lone number", {"5"}, -1, true, Settings{}},
    {"stray argument after a pair", {"-t", "5", "7"}, -1, true, with([](Settings &s) {
         s.timeout = 5;
     })},
    {"name taken as a value", {"-t", "-m", "3"}, -1, true, with([](Settings &s) {
         // "-m" stands where a value is due, so it is read as the number of "-t" and gives 0. The
         // "3" then stands in the place of a name and is refused, and the mode keeps its default.
         s.timeout = 0;
     })},
    {"-help only as a value", {"-t", "-help"}, 0, false, with([](Settings &s) { s.timeout = 0; })},
    {"repeated option", {"-m", "1", "-m", "2"}, 0, false, with([](Settings &s) { s.mode = 2; })},
    {"trailing letters", {"-t", "5abc"}, 0, false, with([](Settings &s) { s.timeout = 5; })},
    {"letters only", {"-t", "abc"}, 0, false, with([](Settings &s) { s.timeout = 0; })},
    {"negative", {"-t", "-3"}, 0, false, with([](Settings &s) { s.timeout = -3; })},
    {"leading blanks", {"-t", "  \t7"}, 0, false, with([](Settings &s) { s.timeout = 7; })},
    {"above the 32-bit range", {"-t", "99999999999"}, 0, false, with([](Settings &s) {
         // 99999999999 does not fit in an int and is held at the largest one, 2147483647, instead
         // of wrapping round.
         s.timeout = INT_MAX;
     })},
    {"below the 32-bit range", {"-t", "-99999999999"}, 0, false, with([](Settings &s) {
         s.timeout = INT_MIN;
     })},
    {"-help alone", {"-help"}, -1, true, Settings{}},
    {"-help with a value", {"-help", "1"}, -1, true, Settings{}},
    {"-help after a pair", {"-t", "3", "-help"}, -1, true, with([](Settings &s) {
         s.timeout = 3;
     })},
    {"record to a file", {"-of", "out.yuv"}, 0, false, with([](Settings &s) {
         // "-of" changes two settings: the name, and the flag that asks for a recording. The
         // default name alone leaves the flag at 0.
         s.file = "out.yuv";
         s.to_file = 1;
     })},
    {"device", {"-d", "/dev/video1"}, 0, false, with([](Settings &s) {
         s.device = "/dev/video1";
     })},
    {"empty device", {"-d", ""}, 0, false, with([](Settings &s) { s.device = ""; })},
    {"99 characters are stored whole", {"-d", s99, "-of", s99}, 0, false, with([](Settings &s) {
         s.device = s99;
         s.file = s99;
         s.to_file = 1;
     })},
    {"100 characters are refused", {"-d", s99 + "b"}, -1, true, Settings{}},
    {"100-character file name refused", {"-of", s99 + "b"}, -1, true, Settings{}},
    {"format", {"-fmt", "NV12"}, 0, false, with([](Settings &s) {
         s.fmt = fourcc('N', 'V', '1', '2');
     })},
    {"short format padded with spaces", {"-fmt", "Y10"}, 0, false, with([](Settings &s) {
         // A code has four characters, so "Y10" gets one space at its end; five letters or none
         // are refused.
         s.fmt = fourcc('Y', '1', '0', ' ');
     })},
    {"format case kept", {"-fmt", "pBAA"}, 0, false, with([](Settings &s) {
         s.fmt = fourcc('p', 'B', 'A', 'A');
     })},
    {"format of five letters", {"-fmt", "NV12M"}, -1, true, Settings{}},
    {"empty format", {"-fmt", ""}, -1, true, Settings{}},
    {"format without a value", {"-fmt"}, -1, true, Settings{}},
    {"statistics on", {"-stats", "1"}, 0, false, with([](Settings &s) { s.stats = 1; })},
    {"statistics off", {"-stats", "1", "-stats", "0"}, 0, false, Settings{}},
    {"statistics without a value", {"-m", "1", "-stats"}, -1, true, with([](Settings &s) {
         // The pair before the incomplete option has already taken effect.
         s.mode = 1;
     })},
    {"statistics name in the wrong case", {"-Stats", "1"}, -1, true, Settings{}},
    {"controls",
     {"-ctrl", "test_pattern=Vertical Color Bars,gain=16"},
     0,
     false,
     with([](Settings &s) { s.controls = "test_pattern=Vertical Color Bars,gain=16"; })},
    {"last control list wins", {"-ctrl", "a=1", "-ctrl", "b=2"}, 0, false, with([](Settings &s) {
         s.controls = "b=2";
     })},
    {"1023-character control list stored whole", {"-ctrl", s1023}, 0, false, with([](Settings &s) {
         s.controls = s1023;
     })},
    {"1024-character control list refused", {"-ctrl", s1023 + "1"}, -1, true, Settings{}},
    {"empty control list", {"-ctrl", ""}, -1, true, Settings{}},
    {"control list without a value", {"-m", "1", "-ctrl"}, -1, true, with([](Settings &s) {
         s.mode = 1;
     })},
    {"list controls alone", {"-ctrls"}, 0, false, with([](Settings &s) { s.list_controls = 1; })},
    {"list controls takes no value",
     {"-ctrls", "-d", "/dev/video2", "-m", "1"},
     0,
     false,
     with([](Settings &s) {
         // "-ctrls" uses up one argument, not two, so "-d" right after it is read as a name again.
         s.list_controls = 1;
         s.device = "/dev/video2";
         s.mode = 1;
     })},
    {"list controls between pairs",
     {"-t", "3", "-ctrls", "-ctrl", "a=1"},
     0,
     false,
     with([](Settings &s) {
         s.timeout = 3;
         s.list_controls = 1;
         s.controls = "a=1";
     })},
    {"list controls as a value", {"-of", "-ctrls"}, 0, false, with([](Settings &s) {
         // Where a value is due even a known name is taken as text: this records to a file called
         // "-ctrls" and lists nothing.
         s.file = "-ctrls";
         s.to_file = 1;
     })},
    {"a value after list controls is a name", {"-ctrls", "1"}, -1, true, with([](Settings &s) {
         s.list_controls = 1;
     })},
    {"value missing at the end", {"-t"}, -1, true, Settings{}},
    {"value missing after a pair", {"-m", "1", "-of"}, -1, true, with([](Settings &s) {
         s.mode = 1;
     })},
};

// Test names may hold only letters, digits and underscores, so other characters become '_': "-help
// alone" turns into "_help_alone". The results have to be unique, so two descriptions may not
// differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cmdline, OptionTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n = info.param.what;
                             for (char &ch : n) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can hold; hence the cast.
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST(Options, TextSettingKeepsTheRestOfItsBufferZero) {
    settings_reset();
    Argv a({"-d", "/x"});
    capture_stdout([&] { process_cmdline(a.argc(), a.argv()); });
    // "/x" fills places 0 and 1, and the check starts at its terminator. The default "/dev/video0"
    // is longer, so a copy that stopped at the terminator would leave its tail behind from place 3
    // on.
    for (size_t i = 2; i < sizeof g_v4l_device; ++i) {
        ASSERT_EQ(g_v4l_device[i], 0) << i;
    }
}

TEST(Options, ListingStopsTheParse) {
    settings_reset();
    sim::reset();
    // "-l" runs the listing (no nodes here) and nothing after it is looked
    // at, not even an unknown name; "-d" before it changes nothing listed.
    Argv a({"-d", "/dev/video1", "-l", "-bogus", "-m", "4"});
    int result = 0;
    std::string out = capture_stdout([&] { result = process_cmdline(a.argc(), a.argv()); });
    // The same result as for a refusal or "-help", though the listing itself went through. The
    // mode still at 0 shows that "-m 4" was not reached.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(g_capture_mode, 0);
    EXPECT_EQ(out.find("CSI Video4Linux"), std::string::npos);
    // Both names are printed although neither node exists and "-d" named another one.
    EXPECT_NE(out.find("/dev/video0"), std::string::npos);
    EXPECT_NE(out.find("/dev/video4"), std::string::npos);
}

} // namespace
