// The choice of codes and sizes over a pipeline and offers given as tables,
// and the names the Pipeline lines give codes.
#include "media_plan.h"

#include <gtest/gtest.h>
#include <linux/media-bus-format.h>
#include <linux/videodev2.h>

namespace {

// A sensor, a receiver and a capture node in a line: sensor -> CSI -> node,
// as the walk finds it.
lumograb::media_stream line_stream() {
    // The walk's result is written out by hand, so the cases depend on this table and on
    // line_offers, not on a media device.
    lumograb::media_stream s;
    s.members = {{10, "imx219", MEDIA_ENT_F_CAM_SENSOR, false, 81, 10},
                 {12, "csi", MEDIA_ENT_F_VID_IF_BRIDGE, false, 81, 11},
                 {15, "capture", MEDIA_ENT_F_IO_V4L, true, 81, 1}};
    // Members are named by their position in the table above, not by the numbers 10, 12 and 15.
    // The first hop goes from pad 0 of the sensor (0) to pad 0 of the receiver (1), the second
    // from the receiver's pad 1 to pad 0 of the node (2). line_offers uses the same positions and
    // pads, so the two tables have to change together.
    s.hops = {{0, 0, 1, 0}, {1, 1, 2, 0}};
    s.path = {0, 1};
    s.node = 2;
    return s;
}

// Fields other than the four limits stay zero, the media bus code among them. Which code a range
// belongs to follows from its place in pad_offer::sizes.
v4l2_subdev_frame_size_enum range(uint32_t min_w, uint32_t max_w, uint32_t min_h, uint32_t max_h) {
    v4l2_subdev_frame_size_enum r{};
    r.min_width = min_w;
    r.max_width = max_w;
    r.min_height = min_h;
    r.max_height = max_h;
    return r;
}
// Equal limits leave a single size to choose, as a sensor mode does.
v4l2_subdev_frame_size_enum exactly(uint32_t w, uint32_t h) {
    return range(w, w, h, h);
}

v4l2_mbus_framefmt mbus(uint32_t code, uint32_t w, uint32_t h) {
    v4l2_mbus_framefmt f{};
    f.code = code;
    f.width = w;
    f.height = h;
    return f;
}

constexpr uint32_t RGGB8 = MEDIA_BUS_FMT_SRGGB8_1X8;
constexpr uint32_t RGGB10 = MEDIA_BUS_FMT_SRGGB10_1X10;
constexpr uint32_t YUYV8 = MEDIA_BUS_FMT_YUYV8_1X16;
constexpr uint32_t UYVY8 = MEDIA_BUS_FMT_UYVY8_1X16;

// Leaves out the Bayer formats, although the node in line_offers can make them. A plan may
// therefore land on one only when `wanted` names it.
bool yuv_only(uint32_t f) {
    return f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_UYVY;
}

// The sensor lists 1920x1080 and 1280x720 for each code, the receiver
// passes any code it lists through at any size, the node makes one pixel
// format of each code. The receiver holds `csi_now`, or what the sensor
// holds.
lumograb::media_offers line_offers(std::vector<uint32_t> sensor_codes,
                                   std::vector<uint32_t> csi_codes, v4l2_mbus_framefmt now,
                                   v4l2_mbus_framefmt csi_now = {}) {
    lumograb::media_offers o;
    lumograb::pad_offer sensor{0, 0, sensor_codes, {}, now};
    // Code 0 marks the default argument. The receiver then starts with the sensor's format, so
    // their link agrees from the outset unless a case passes its own `csi_now`.
    if (csi_now.code == 0) {
        csi_now = now;
    }
    for (size_t i = 0; i < sensor_codes.size(); ++i) {
        // One list of sizes goes with each code, in the order of the codes. Within a list, mode 0
        // is 1920x1080 and mode 1 is 1280x720; mode 5 lies past the end.
        sensor.sizes.push_back({exactly(1920, 1080), exactly(1280, 720)});
    }
    lumograb::pad_offer csi_in{1, 0, csi_codes, {}, csi_now};
    lumograb::pad_offer csi_out{1, 1, csi_codes, {}, csi_now};
    for (size_t i = 0; i < csi_codes.size(); ++i) {
        csi_in.sizes.push_back({range(2, 4096, 2, 4096)});
        csi_out.sizes.push_back({range(2, 4096, 2, 4096)});
    }
    o.pads = {sensor, csi_in, csi_out};
    // The node starts at YUYV whatever code the sensor holds. The cases that begin with UYVY8 or
    // RGGB10 in place still expect no change, so `change` speaks of the pads and not of the node's
    // pixel format.
    lumograb::node_offer node{2, {}, {}, V4L2_PIX_FMT_YUYV, now.width, now.height};
    for (uint32_t c : {RGGB8, RGGB10, YUYV8, UYVY8}) {
        node.codes.push_back(c);
        node.pixelformats.push_back({c == RGGB8    ? V4L2_PIX_FMT_SRGGB8
                                     : c == RGGB10 ? V4L2_PIX_FMT_SRGGB10
                                     : c == YUYV8  ? V4L2_PIX_FMT_YUYV
                                                   : V4L2_PIX_FMT_UYVY});
    }
    o.nodes = {node};
    return o;
}

// A row with pixelformat 0 expects a refusal: `line` is then the reason, and `change` is not
// compared.
struct PlanCase {
    const char *what;
    lumograb::media_offers offers;
    uint32_t wanted;
    uint32_t mode;
    bool change;
    std::string line; // or the refusal
    uint32_t pixelformat;
};

std::vector<PlanCase> plan_cases() {
    // Most rows start from a Bayer code that yuv_only rejects. In the first row RGGB10 is passed
    // over for that reason and UYVY8, next in the sensor's list, wins, although the receiver lists
    // YUYV8 before it: the sensor's order decides.
    const v4l2_mbus_framefmt boot = mbus(RGGB10, 1920, 1080);
    return {
        {"the sensor's first code that the node turns into a shown format wins",
         line_offers({RGGB10, UYVY8, YUYV8}, {RGGB10, YUYV8, UYVY8}, boot), 0, 0, true,
         "imx219 UYVY8_1X16 1920x1080 > csi > ", V4L2_PIX_FMT_UYVY},
        {"-fmt takes only the codes that lead to its format",
         line_offers({RGGB10, UYVY8, YUYV8}, {RGGB10, YUYV8, UYVY8}, boot), V4L2_PIX_FMT_YUYV, 0,
         true, "imx219 YUYV8_1X16 1920x1080 > csi > ", V4L2_PIX_FMT_YUYV},
        {"-fmt may name a format the tool does not show; the pipeline carries it already",
         line_offers({RGGB10, UYVY8, YUYV8}, {RGGB10, YUYV8, UYVY8}, boot), V4L2_PIX_FMT_SRGGB10, 0,
         false, "imx219 SRGGB10_1X10 1920x1080 > csi > ", V4L2_PIX_FMT_SRGGB10},
        {"the -m-th frame size of the sensor", line_offers({UYVY8}, {UYVY8}, boot), 0, 1, true,
         "imx219 UYVY8_1X16 1280x720 > csi > ", V4L2_PIX_FMT_UYVY},
        {"no -m-th frame size: the sensor's current one",
         line_offers({UYVY8}, {UYVY8}, mbus(UYVY8, 1280, 720), boot), 0, 5, true,
         "imx219 UYVY8_1X16 1280x720 > csi > ", V4L2_PIX_FMT_UYVY},
        {"a pipeline that agrees already is left as it is, at its size",
         line_offers({RGGB10, UYVY8}, {RGGB10, UYVY8}, mbus(UYVY8, 1280, 720)), 0, 0, false,
         "imx219 UYVY8_1X16 1280x720 > csi > ", V4L2_PIX_FMT_UYVY},
        {"a receiver that passes the sensor's Bayer code through, not its YUV one",
         line_offers({RGGB10, UYVY8}, {RGGB10, RGGB8}, boot), 0, 0, false,
         "the capture node makes no pixel format the tool shows of any code that reaches it", 0},
        {"a receiver that takes no code the sensor sends", line_offers({UYVY8}, {YUYV8}, boot), 0,
         0, false, "csi pad 0 refuses UYVY8_1X16 1920x1080", 0},
        {"-fmt naming a format no code can carry",
         line_offers({RGGB10, UYVY8}, {RGGB10, UYVY8}, boot), V4L2_PIX_FMT_NV12, 0, false,
         "the capture node makes no NV12 of any code that reaches it", 0},
    };
}

TEST(MediaPlan, ChoosesCodesAndSizesByTheRules) {
    const lumograb::media_stream s = line_stream();
    for (const PlanCase &c : plan_cases()) {
        SCOPED_TRACE(c.what);
        lumograb::media_rules rules;
        rules.shown = yuv_only;
        rules.wanted = c.wanted;
        rules.mode = c.mode;
        lumograb::media_plan plan;
        std::string why;
        const int r = lumograb::plan_media_stream(s, c.offers, rules, &plan, &why);
        // A refusal is judged by its result and reason alone; what the plan then holds is left
        // open.
        if (c.pixelformat == 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(why, c.line);
            continue;
        }
        // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
        // lets them go on.
        ASSERT_EQ(r, 0) << why;
        EXPECT_EQ(plan.change, c.change);
        EXPECT_EQ(plan.line, c.line);
        ASSERT_FALSE(plan.nodes.empty());
        EXPECT_EQ(plan.nodes[0].member, s.node);
        EXPECT_EQ(plan.nodes[0].pixelformat, c.pixelformat);
        // Every pad of the line gets the code and size it carries on.
        if (c.change) {
            // Three pads are the sensor's one and the receiver's two; the node's format is held in
            // plan.nodes. A plan without a change may leave its pads in another state, so they are
            // looked at only here.
            ASSERT_EQ(plan.pads.size(), 3u);
            for (const auto &p : plan.pads) {
                EXPECT_EQ(p.code, plan.pads[0].code);
                EXPECT_EQ(p.width, plan.nodes[0].width);
                EXPECT_EQ(p.height, plan.nodes[0].height);
            }
        }
    }
}

TEST(MediaPlan, NamesEveryCodeItKnowsAndNumbersTheRest) {
    EXPECT_EQ(lumograb::mbus_code_name(MEDIA_BUS_FMT_SRGGB8_1X8), "SRGGB8_1X8");
    EXPECT_EQ(lumograb::mbus_code_name(MEDIA_BUS_FMT_BGR888_1X24), "BGR888_1X24");
    EXPECT_EQ(lumograb::mbus_code_name(0x7777), "0x7777");
}

} // namespace
