// Controls against the simulator: names as v4l2-ctl spells them, the -ctrl
// list and its values, setting where each control lives, the read-back
// line, every refusal with its line, and the -ctrls listing.
#include "controls.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_media.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

// The cases fix the rule: ASCII letters are lowercased, digits are kept, and each run of other
// characters becomes one underscore, with none at the start or end. The comma and blank in "White
// Balance, Automatic" therefore give a single underscore, and a title without letters or digits
// gives an empty name.
TEST(ControlNames, AsV4l2CtlSpellsThem) {
    // Names the kernel's control framework and vivid give, and the edges
    // of the rule.
    const std::pair<const char *, const char *> cases[] = {
        {"Brightness", "brightness"},
        {"Test Pattern", "test_pattern"},
        {"Exposure Time, Absolute", "exposure_time_absolute"},
        {"White Balance, Automatic", "white_balance_automatic"},
        {"Percentage of Dropped Buffers", "percentage_of_dropped_buffers"},
        {"Inject Fatal Streaming Error", "inject_fatal_streaming_error"},
        {"Y'CbCr Encoding", "y_cbcr_encoding"},
        {"OSD Text Mode", "osd_text_mode"},
        {"Sensor Flipped Horizontally", "sensor_flipped_horizontally"},
        {"Fill Percentage of Frame", "fill_percentage_of_frame"},
        {"Integer 64 Bits", "integer_64_bits"},
        {"U32 1 Element Array", "u32_1_element_array"},
        {"Insert SAV Code in Image", "insert_sav_code_in_image"},
        {"  Leading blanks", "leading_blanks"},
        {"Trailing -- !", "trailing"},
        {"R/G/B", "r_g_b"},
        {"", ""},
        {"---", ""},
        {"\xc3\xa9t\xc3\xa9 2", "t_2"}, // bytes beyond ASCII are no letters
    };
    // The names are what a user types after -ctrl, so a change to an expected name here changes
    // the command line.
    for (const auto &[title, name] : cases) {
        SCOPED_TRACE(title);
        EXPECT_EQ(control_option_name(title), name);
    }
}

// A comma ends an item and the first equals sign ends its name, so "a=b=c" is the name a with the
// value "b=c". An empty value passes at this stage; control_value_of later decides whether the
// control can take it.
TEST(ControlList, SplitsIntoNamesAndValues) {
    struct Case {
        const char *list;
        std::vector<std::pair<std::string, std::string>> want; // empty: refused
        const char *why;
    };
    const Case cases[] = {
        {"brightness=10", {{"brightness", "10"}}, ""},
        {"test_pattern=Vertical Color Bars,gain=16",
         {{"test_pattern", "Vertical Color Bars"}, {"gain", "16"}},
         ""},
        {"a=", {{"a", ""}}, ""},
        {"a=b=c", {{"a", "b=c"}}, ""},
        {"", {}, "Controls: the list has an empty item"},
        {"a=1,", {}, "Controls: the list has an empty item"},
        {",a=1", {}, "Controls: the list has an empty item"},
        {"a=1,,b=2", {}, "Controls: the list has an empty item"},
        {"brightness", {}, "Controls: brightness is not name=value"},
        {"a=1,gain", {}, "Controls: gain is not name=value"},
        {"=5", {}, "Controls: =5 is not name=value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<control_request> got;
        std::string why;
        const int r = parse_control_list(c.list, &got, &why);
        // An empty want can stand for a refusal because no accepted list is empty: even the list
        // "" is refused for its one empty item.
        if (c.want.empty()) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(why, c.why);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        // A wrong count must stop the test, since the loop runs to the size of got and indexes
        // want with the same number.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].first);
            EXPECT_EQ(got[i].value, c.want[i].second);
        }
    }
}

// Two open devices with overlapping controls: the sensor's subdevice and a video node. Both have a
// brightness and only the node has a gain, so a test can tell which place a name was looked up in.
// Some tests call TearDown and SetUp themselves to get unused devices between the steps of a loop.
class Controls : public ::testing::Test {
  protected:
    // Everything is built anew, the shared pointers included, so nothing a previous round wrote or
    // armed on a device object carries over.
    void SetUp() override {
        settings_reset();
        sim::reset();
        sensor = std::make_shared<sim::SubdevNode>(sim::SubdevConfig{});
        sensor->controls.controls = sim::sensor_controls();
        sim::add_node("/dev/v4l-subdev0", sensor);
        video = sim::add_video("/dev/video0", sim::simple_camera());
        // The node has a brightness of its own, and a control the sensor
        // lacks.
        sim::SimControl b = *sensor->controls.find("Brightness");
        // The control is a copy, so the sensor's brightness stays at 128. The differing 7 shows in
        // a listing or a check which of the two was touched.
        b.value = 7;
        video->controls.controls.push_back(b);
        sim::SimControl gain{};
        gain.id = V4L2_CID_GAIN;
        gain.type = V4L2_CTRL_TYPE_INTEGER;
        gain.name = "Gain";
        gain.minimum = 0;
        gain.maximum = 64;
        gain.step = 1;
        // The value starts at 1, so the gains the tests set (2, 3, 32) are all visible changes.
        gain.default_value = gain.value = 1;
        video->controls.controls.push_back(gain);
        sensor_fd.reset(xopen("/dev/v4l-subdev0", O_RDWR));
        video_fd.reset(xopen("/dev/video0", O_RDWR));
        // When gtest itself runs SetUp, a fatal failure here keeps the test body from running with
        // descriptors that are not open.
        ASSERT_TRUE(sensor_fd.valid());
        ASSERT_TRUE(video_fd.valid());
        // The order matters: a name is taken from the first target that has it, so the sensor
        // comes before the node. The entries hold plain descriptor numbers that sensor_fd and
        // video_fd own, and are usable only while those stay open. Assigning the whole list also
        // drops any target a test appended.
        targets = {{"Sensor A", sensor_fd.get()}, {"/dev/video0", video_fd.get()}};
    }
    void TearDown() override {
        // Both descriptors are closed before the leak report is read, or they would themselves
        // count as left open.
        sensor_fd.reset();
        video_fd.reset();
        EXPECT_EQ(sim::leak_report(), "");
    }
    // Adds up the write counters of both devices. A write that the driver refuses is not counted,
    // as the refusals test relies on, so the sum is the number of writes that took effect.
    long sets() const {
        long n = 0;
        for (const auto *t : {&sensor->controls, &video->controls}) {
            for (const sim::SimControl &c : t->controls) {
                n += c.sets;
            }
        }
        return n;
    }
    // Queries the sensor afresh and picks a control by its option name, so the node's gain cannot
    // be found here. A missing name is recorded as a failure and an empty control_info is
    // returned, which lets the caller go on.
    control_info info(const char *name) {
        std::vector<control_info> all;
        EXPECT_EQ(query_controls(sensor_fd.get(), "Sensor A", &all), 0);
        for (const control_info &c : all) {
            if (c.name == name) {
                return c;
            }
        }
        ADD_FAILURE() << "no " << name;
        return {};
    }

  public:
    // Public because the arm functions in the refusals test reach these through a Controls
    // reference, which protected access would not allow from the derived test class.
    std::shared_ptr<sim::SubdevNode> sensor;
    std::shared_ptr<sim::VideoNode> video;
    UniqueFd sensor_fd, video_fd;
    std::vector<control_target> targets;
};

TEST_F(Controls, QueryReadsEveryControlButHeadingsWithItsMenu) {
    std::vector<control_info> all;
    ASSERT_EQ(query_controls(sensor_fd.get(), "Sensor A", &all), 0);
    std::vector<std::string> names;
    for (const control_info &c : all) {
        names.push_back(c.name);
    }
    // The order is the driver's, and the checks below pick controls by their position in it.
    EXPECT_EQ(names,
              (std::vector<std::string>{"brightness", "contrast", "horizontal_flip", "sensor_name",
                                        "auto_exposure", "exposure_time_absolute", "link_frequency",
                                        "pixel_rate", "test_pattern"}));
    const control_info &tp = all.back();
    EXPECT_EQ(tp.id, static_cast<uint32_t>(V4L2_CID_TEST_PATTERN));
    EXPECT_EQ(tp.title, "Test Pattern");
    // The menu is packed, so position and index differ after a gap: position 2 holds index 3. Code
    // that sets a menu control must use the index field, not the position. The size is asserted
    // because the lines below index the vector.
    ASSERT_EQ(tp.menu.size(), 3u); // index 2 is skipped by the driver
    EXPECT_EQ(tp.menu[1].index, 1u);
    EXPECT_EQ(tp.menu[1].name, "Vertical Color Bars");
    EXPECT_EQ(tp.menu[2].index, 3u);
    EXPECT_EQ(all[6].menu[1].name, "456000000"); // an integer menu's item
    // Position 7 is pixel_rate, whose maximum only survives if the range is carried in 64 bits all
    // the way.
    EXPECT_EQ(all[7].maximum, INT64_MAX);

    // A node without controls has none; a driver that fails says so.
    std::vector<control_info> none;
    auto empty = sim::add_video("/dev/video1", sim::simple_camera());
    UniqueFd fd(xopen("/dev/video1", O_RDWR));
    EXPECT_EQ(query_controls(fd.get(), "/dev/video1", &none), 0);
    EXPECT_TRUE(none.empty());
    // The count starts when the fault is armed, so the queries made earlier in this test do not
    // use it up. The third query from here fails, in the middle of the sensor's list, and the
    // whole call must then return -1 instead of a shortened list.
    sim::fail(sim::Op::ioctl, VIDIOC_QUERY_EXT_CTRL, 3, EIO);
    std::string out =
        capture_stdout([&] { EXPECT_EQ(query_controls(sensor_fd.get(), "Sensor A", &all), -1); });
    EXPECT_EQ(out, "Controls: VIDIOC_QUERY_EXT_CTRL failed on Sensor A\n");
}

TEST_F(Controls, QueryEndsOnADriverThatNeverSaysNoMore) {
    // The next control after the last is the last again.
    struct Endless : sim::Node {
        int ioctl(unsigned long request, void *arg) override {
            // Only the control query is answered. ENOTTY is the usual reply of a driver to a
            // request it does not know.
            if (request != VIDIOC_QUERY_EXT_CTRL) {
                errno = ENOTTY;
                return -1;
            }
            auto *q = static_cast<v4l2_query_ext_ctrl *>(arg);
            *q = v4l2_query_ext_ctrl{};
            // The id never grows, whatever id the caller asks to go on from, and EINVAL, the
            // normal end of the list, never comes.
            q->id = V4L2_CID_BRIGHTNESS;
            q->type = V4L2_CTRL_TYPE_INTEGER;
            q->elems = 1;
            ++calls;
            return 0;
        }
        // Counts the control queries alone, since other requests return before the increment.
        int calls = 0;
    };
    auto node = std::make_shared<Endless>();
    sim::add_node("/dev/v4l-subdev9", node);
    UniqueFd fd(xopen("/dev/v4l-subdev9", O_RDWR));
    std::vector<control_info> all;
    EXPECT_EQ(query_controls(fd.get(), "x", &all), 0);
    EXPECT_EQ(all.size(), 1u);
    // The first answer is kept. The second repeats its id, which ends the walk without adding a
    // duplicate and without an error.
    EXPECT_EQ(node->calls, 2);
}

// Checks the conversion of text to a number for one control, with nothing written to the device.
// Integers must lie in range and on a step from the minimum: contrast has a step of 4, so 8 passes
// and 6 does not. Menus take an index the driver has, or an item's name in either case or spelled
// like an option. An integer menu takes the index and not the frequency itself, so 336000000 is
// refused.
TEST_F(Controls, ValuesByKind) {
    struct Case {
        const char *control;
        const char *text;
        int64_t value; // when why is empty
        const char *why;
    };
    const Case cases[] = {
        {"brightness", "0", 0, ""},
        {"brightness", "255", 255, ""},
        {"brightness", "0x10", 16, ""},
        {"brightness", "010", 10, ""}, // decimal, not octal
        {"brightness", "256", 0, "Controls: brightness=256 is out of range (min=0 max=255 step=1)"},
        {"brightness", "-1", 0, "Controls: brightness=-1 is out of range (min=0 max=255 step=1)"},
        {"brightness", "99999999999999999999", 0,
         "Controls: brightness=99999999999999999999 is out of range (min=0 max=255 step=1)"},
        {"brightness", "abc", 0, "Controls: brightness=abc is not a number"},
        {"brightness", "12a", 0, "Controls: brightness=12a is not a number"},
        {"brightness", " 12", 0, "Controls: brightness= 12 is not a number"},
        {"brightness", "", 0, "Controls: brightness= is not a number"},
        {"brightness", "0x", 0, "Controls: brightness=0x is not a number"},
        {"contrast", "8", 8, ""},
        {"contrast", "6", 0, "Controls: contrast=6 is out of range (min=0 max=200 step=4)"},
        {"horizontal_flip", "1", 1, ""},
        {"horizontal_flip", "0", 0, ""},
        {"horizontal_flip", "2", 0, "Controls: horizontal_flip=2 is not 0 or 1"},
        {"horizontal_flip", "true", 0, "Controls: horizontal_flip=true is not a number"},
        {"test_pattern", "1", 1, ""},
        {"test_pattern", "3", 3, ""},
        {"test_pattern", "Vertical Color Bars", 1, ""},
        {"test_pattern", "vertical_color_bars", 1, ""},
        {"test_pattern", "SOLID WHITE", 3, ""},
        {"test_pattern", "2", 0, "Controls: test_pattern=2 is not a menu item"},
        {"test_pattern", "4", 0, "Controls: test_pattern=4 is not a menu item"},
        {"test_pattern", "-1", 0, "Controls: test_pattern=-1 is not a menu item"},
        {"test_pattern", "Sepia", 0, "Controls: test_pattern=Sepia is not a menu item"},
        {"test_pattern", "", 0, "Controls: test_pattern= is not a menu item"},
        {"link_frequency", "1", 1, ""},
        {"link_frequency", "336000000", 0, "Controls: link_frequency=336000000 is not a menu item"},
        {"pixel_rate", "9223372036854775807", INT64_MAX, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.control) + "=" + c.text);
        // No case expects -99, so a success that forgot to store its value would show.
        int64_t v = -99;
        std::string why;
        const int r = control_value_of(info(c.control), c.text, &v, &why);
        // An empty why marks an accepted value; for the others the value column is not looked at.
        if (*c.why == '\0') {
            EXPECT_EQ(r, 0) << why;
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(why, c.why);
        }
    }
}

TEST_F(Controls, SetWhereTheyLiveSensorFirstAndReadBack) {
    std::string out = capture_stdout([&] {
        EXPECT_EQ(
            apply_controls("test_pattern=Vertical Color Bars,brightness=16,gain=0x20", targets), 0);
    });
    // One line covers both devices, in the order of the list. The gain given as 0x20 is reported
    // in decimal, and the menu control with its index and the item's name.
    EXPECT_EQ(out, "Controls: test_pattern=1 (Vertical Color Bars), brightness=16, gain=32\n");
    EXPECT_EQ(sensor->controls.find("Test Pattern")->value, 1);
    // Both have a brightness: the sensor's is the one set.
    EXPECT_EQ(sensor->controls.find("Brightness")->value, 16);
    EXPECT_EQ(video->controls.find("Brightness")->value, 7);
    // The value alone could hide a write of the same number; the counter shows that the node was
    // not written at all.
    EXPECT_EQ(video->controls.find("Brightness")->sets, 0);
    EXPECT_EQ(video->controls.find("Gain")->value, 32);
    // The node alone: its own brightness.
    out = capture_stdout([&] { EXPECT_EQ(apply_controls("brightness=9", {targets[1]}), 0); });
    EXPECT_EQ(out, "Controls: brightness=9\n");
    EXPECT_EQ(video->controls.find("Brightness")->value, 9);
}

TEST_F(Controls, TheLineSaysWhatTheDriverHolds) {
    // A driver that settles on another value than the one set (a sensor
    // rounding its gain): the line reports the driver's.
    struct Rounding : sim::Node {
        // The table does the real work of the node; only the result of a successful set is altered
        // below.
        sim::ControlTable t;
        int ioctl(unsigned long request, void *arg) override {
            const int r = t.ioctl(request, arg);
            if (r == 0 && request == VIDIOC_S_EXT_CTRLS) {
                // Clears the two lowest bits, which rounds down to a multiple of 4: 7 becomes 4.
                t.controls[0].value &= ~3;
            }
            return r;
        }
    };
    auto node = std::make_shared<Rounding>();
    node->t.controls.push_back(*video->controls.find("Gain"));
    sim::add_node("/dev/v4l-subdev1", node);
    UniqueFd fd(xopen("/dev/v4l-subdev1", O_RDWR));
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(apply_controls("gain=7", {{"Sensor B", fd.get()}}), 0);
    });
    // A line built from the requested value would say 7. The 4 can only come from reading the
    // control back after the set.
    EXPECT_EQ(out, "Controls: gain=4\n");
}

TEST_F(Controls, AListMayMakeALaterControlActive) {
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(apply_controls("exposure_time_absolute=10", targets), -1); });
    // The sensor starts in Auto Mode, in which the exposure time is inactive.
    EXPECT_EQ(out, "Controls: exposure_time_absolute is inactive\n");
    out = capture_stdout([&] {
        EXPECT_EQ(apply_controls("auto_exposure=Manual Mode,exposure_time_absolute=10,"
                                 "auto_exposure=1",
                                 targets),
                  0);
    });
    // Whether a control is inactive is looked up just before its own write, so the earlier switch
    // to Manual Mode counts. A control named twice is written twice, as the counter below shows,
    // but appears once in the line, at its first place.
    EXPECT_EQ(out, "Controls: auto_exposure=1 (Manual Mode), exposure_time_absolute=10\n");
    EXPECT_EQ(sensor->controls.find("Exposure Time, Absolute")->value, 10);
    EXPECT_EQ(sensor->controls.find("Auto Exposure")->sets, 2);
}

// Refusals come in two stages. Unknown names, bad values and read-only or unsupported controls are
// found for the whole list before the first write, so they leave zero sets even when an earlier
// item was good. Inactive controls and driver errors only show while writing, and the items
// already written stay written.
TEST_F(Controls, RefusalsNameTheControlAndTheReason) {
    struct Case {
        const char *list;
        const char *line;
        long sets; // controls written before the refusal
        // A null pointer means the list itself is the reason for the refusal and no fault is
        // needed.
        void (*arm)(Controls &);
    };
    const Case cases[] = {
        {"exposure=10", "Controls: unknown control exposure\n", 0, nullptr},
        {"brightness=1,Brightness=2", "Controls: unknown control Brightness\n", 0, nullptr},
        {"brightness=300", "Controls: brightness=300 is out of range (min=0 max=255 step=1)\n", 0,
         nullptr},
        {"brightness=1,test_pattern=Sepia", "Controls: test_pattern=Sepia is not a menu item\n", 0,
         nullptr},
        {"horizontal_flip=2", "Controls: horizontal_flip=2 is not 0 or 1\n", 0, nullptr},
        {"gain=1,pixel_rate=1", "Controls: pixel_rate is read-only\n", 0, nullptr},
        {"sensor_name=x", "Controls: sensor_name (str) cannot be set from the command line\n", 0,
         nullptr},
        {"brightness", "Controls: brightness is not name=value\n", 0, nullptr},
        {"brightness=1,exposure_time_absolute=5", "Controls: exposure_time_absolute is inactive\n",
         1, nullptr},
        {"gain=2,test_pattern=1", "Controls: test_pattern=1 could not be set on Sensor A\n", 1,
         [](Controls &t) { t.sensor->controls.find("Test Pattern")->refuse_set = EIO; }},
        {"test_pattern=1", "Controls: VIDIOC_QUERY_EXT_CTRL failed on /dev/video0\n", 0,
         [](Controls &) { sim::fail(sim::Op::ioctl, VIDIOC_QUERY_EXT_CTRL, 12, EIO); }},
        {"test_pattern=1", "Controls: VIDIOC_QUERY_EXT_CTRL failed on Sensor A\n", 0,
         // The look just before setting.
         [](Controls &) { sim::fail(sim::Op::ioctl, VIDIOC_QUERY_EXT_CTRL, 15, EIO); }},
        {"test_pattern=1", "Controls: VIDIOC_QUERYMENU failed on Sensor A\n", 0,
         [](Controls &) { sim::fail(sim::Op::ioctl, VIDIOC_QUERYMENU, 2, EIO); }},
        {"test_pattern=1", "Controls: test_pattern could not be read back from Sensor A\n", 1,
         [](Controls &) { sim::fail(sim::Op::ioctl, VIDIOC_G_EXT_CTRLS, 1, EIO); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // The previous case may have written controls, so its devices are closed, checked for
        // leaks and replaced.
        TearDown();
        SetUp();
        if (c.arm != nullptr) {
            // Arming must follow SetUp, which replaces the sensor object that refuse_set belongs
            // to. The query counts also start here: 1 to 11 go through the sensor, 12 to 14 cover
            // the node's two controls and the end of its list, and 15 is the sensor again, just
            // before the write.
            c.arm(*this);
        }
        const std::string out =
            capture_stdout([&] { EXPECT_EQ(apply_controls(c.list, targets), -1); });
        EXPECT_EQ(out, c.line);
        // For the failed read-back this is 1: the write had already taken effect, and it is not
        // undone although the result is -1.
        EXPECT_EQ(sets(), c.sets);
    }
}

TEST_F(Controls, ListingGroupsByPlace) {
    auto empty = sim::add_video("/dev/video1", sim::simple_camera());
    UniqueFd fd(xopen("/dev/video1", O_RDWR));
    // Changed directly in the simulator, past the ioctl path, so it does not count as a set and
    // the check at the end can still expect zero.
    sensor->controls.find("Test Pattern")->value = 3;
    // The extra descriptor is owned by fd, which closes it when the test body ends, before
    // TearDown looks for leaks.
    targets.push_back({"/dev/video1", fd.get()});
    const std::string out = capture_stdout([&] { EXPECT_EQ(list_controls(targets), 0); });
    // A string control is listed without default or value, and the menu gap at index 2 stays
    // visible in the items. The pixel rate of 5000000000 is beyond 32 bits, so a truncated read
    // would show here.
    EXPECT_EQ(out, "Controls of Sensor A:\n"
                   "\tbrightness (int): min=0 max=255 step=1 default=128 value=128\n"
                   "\tcontrast (int): min=0 max=200 step=4 default=100 value=100\n"
                   "\thorizontal_flip (bool): min=0 max=1 default=0 value=0\n"
                   "\tsensor_name (str): min=0 max=31 step=1\n"
                   "\tauto_exposure (menu): min=0 max=1 default=0 (Auto Mode) value=0 (Auto Mode); "
                   "items: 0: Auto Mode, 1: Manual Mode\n"
                   "\texposure_time_absolute (int): min=1 max=1000 step=1 default=100 value=100 "
                   "flags=inactive\n"
                   "\tlink_frequency (intmenu): min=0 max=1 default=0 (336000000) value=0 "
                   "(336000000); items: 0: 336000000, 1: 456000000\n"
                   "\tpixel_rate (int64): min=1 max=9223372036854775807 step=1 default=1 "
                   "value=5000000000 flags=read-only\n"
                   "\ttest_pattern (menu): min=0 max=3 default=0 (Disabled) value=3 (Solid White); "
                   "items: 0: Disabled, 1: Vertical Color Bars, 3: Solid White\n"
                   "Controls of /dev/video0:\n"
                   "\tbrightness (int): min=0 max=255 step=1 default=128 value=7\n"
                   "\tgain (int): min=0 max=64 step=1 default=1 value=1\n"
                   "Controls of /dev/video1: none\n");
    // Nothing is written by a listing.
    EXPECT_EQ(sets(), 0);
}

TEST_F(Controls, ListingOfAnUnreadableValueAndAFailingPlace) {
    // The first value read is the brightness of the node. Its failure costs only that value, shown
    // as a question mark; the listing goes on to the gain and still returns 0.
    sim::fail(sim::Op::ioctl, VIDIOC_G_EXT_CTRLS, 1, EIO);
    std::string out = capture_stdout([&] { EXPECT_EQ(list_controls({targets[1]}), 0); });
    EXPECT_EQ(out, "Controls of /dev/video0:\n"
                   "\tbrightness (int): min=0 max=255 step=1 default=128 value=?\n"
                   "\tgain (int): min=0 max=64 step=1 default=1 value=1\n");
    // A failed query is different: without it the controls of the place are unknown, so the
    // listing ends with -1 and prints no heading for that place.
    sim::fail(sim::Op::ioctl, VIDIOC_QUERY_EXT_CTRL, 1, EIO);
    out = capture_stdout([&] { EXPECT_EQ(list_controls(targets), -1); });
    EXPECT_EQ(out, "Controls: VIDIOC_QUERY_EXT_CTRL failed on Sensor A\n");
}

} // namespace

namespace {

// Every call the setting of a list makes, failed in turn: interrupted, it
// is asked again and nothing changes; failed for real, exactly one line
// says so, and the result is -1 (the listing likewise).
TEST_F(Controls, EveryCallFailedInTurn) {
    // The list touches both devices and needs its order: the exposure time can be set only after
    // auto_exposure has switched to manual. A menu item given by name is included as well.
    const char *list = "auto_exposure=1,exposure_time_absolute=10,test_pattern=Solid White,gain=3";
    const std::string good = "Controls: auto_exposure=1 (Manual Mode), exposure_time_absolute=10, "
                             "test_pattern=3 (Solid White), gain=3\n";
    // The counter also holds the calls made before this point, so the length of a run is taken as
    // a difference.
    long base = sim::call_count();
    std::string out = capture_stdout([&] { EXPECT_EQ(apply_controls(list, targets), 0); });
    ASSERT_EQ(out, good);
    const long calls = sim::call_count() - base;
    // Guards the loop below: with a count near zero it would pass while testing almost nothing.
    ASSERT_GT(calls, 20);
    for (long k = 1; k <= calls; ++k) {
        for (int err : {EINTR, EIO}) {
            SCOPED_TRACE("call " + std::to_string(k) + " errno " + std::to_string(err));
            TearDown();
            SetUp();
            // The fault is given as an absolute call number. Reading the counter after SetUp keeps
            // the opens done there out of reach, so k is the k-th call of apply_controls.
            sim::fail_call(sim::call_count() + k, err);
            int r = 0;
            out = capture_stdout([&] { r = apply_controls(list, targets); });
            if (err == EINTR) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, good);
                EXPECT_EQ(sensor->controls.find("Test Pattern")->value, 3);
                continue;
            }
            EXPECT_EQ(r, -1) << out;
            // Finding the text at position 0 means the output starts with it. Together with the
            // single newline this rules out a success line or a second message beside the error.
            EXPECT_EQ(out.rfind("Controls: ", 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
    }
    base = sim::call_count();
    capture_stdout([&] { EXPECT_EQ(list_controls(targets), 0); });
    const long listing = sim::call_count() - base;
    // Only EINTR is tried here, because a real error has no single outcome for a listing: a failed
    // value read still returns 0, a failed query returns -1.
    for (long k = 1; k <= listing; ++k) {
        SCOPED_TRACE("listing call " + std::to_string(k));
        TearDown();
        SetUp();
        // The reference comes from the same devices just before the interrupted run. A listing
        // writes nothing, so both runs must print the same values.
        const std::string clean = capture_stdout([&] { list_controls(targets); });
        // Counted after the reference run, so the fault falls in the second listing.
        sim::fail_call(sim::call_count() + k, EINTR);
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(list_controls(targets), 0); }), clean);
    }
}

} // namespace
