// Media-controller pipelines: the walk over topologies given as tables,
// the choice of codes over offers given as tables, and the whole setup
// against a simulated vimc whose capture nodes STREAMON only when every
// link of the pipeline agrees at both ends.
#include "media_pipeline.h"
#include "tool_run.h"

#include "sim_media.h"

#include <gtest/gtest.h>
#include <linux/media-bus-format.h>
#include <unistd.h>

using tool_run::Result;

namespace {

using lumograb::media_topology;

// --- The walk -----------------------------------------------------------

// A topology written as a table: entities with their pads (true: source)
// and device node, data links between (entity, pad) pairs.
struct TEntity {
    const char *name;
    uint32_t function;
    std::vector<bool> pads;
    uint32_t minor;     // device node 81:minor; 0: none
    bool video = false; // a video node, else a subdevice
};
struct TLink {
    // Entities and pads are given by position, counted from 0, so inserting a row in the middle of
    // an entity table shifts the meaning of the links written for it.
    uint32_t src, src_pad, sink, sink_pad;
    bool enabled = true;
};

// Ids are handed out in the order of writing: per entity its own id, its pads, then an interface
// and the link that ties it to the entity. The sensor, receiver and capture node of line_stream()
// use 1 to 4, 5 to 9 and 10 to 13, so their two data links are 14 and 15.
media_topology topology(const std::vector<TEntity> &es, const std::vector<TLink> &ls) {
    media_topology t;
    uint32_t next = 1;
    std::vector<std::vector<uint32_t>> pad_ids;
    for (const TEntity &e : es) {
        media_v2_entity me{};
        me.id = next++;
        // The name field is an array of fixed size; snprintf cuts a longer name to fit and still
        // ends it with a zero byte.
        std::snprintf(me.name, sizeof me.name, "%s", e.name);
        me.function = e.function;
        t.entities.push_back(me);
        pad_ids.emplace_back();
        for (size_t i = 0; i < e.pads.size(); ++i) {
            media_v2_pad p{};
            p.id = next++;
            p.entity_id = me.id;
            p.flags = e.pads[i] ? MEDIA_PAD_FL_SOURCE : MEDIA_PAD_FL_SINK;
            p.index = static_cast<uint32_t>(i);
            t.pads.push_back(p);
            pad_ids.back().push_back(p.id);
        }
        // Minor 0 leaves the entity in the graph with its pads but gives no way to open it, which
        // is what the CSI receiver case below relies on.
        if (e.minor != 0) {
            media_v2_interface in{};
            in.id = next++;
            in.intf_type = e.video ? MEDIA_INTF_T_V4L_VIDEO : MEDIA_INTF_T_V4L_SUBDEV;
            in.devnode.major = 81;
            in.devnode.minor = e.minor;
            t.interfaces.push_back(in);
            media_v2_link il{};
            il.id = next++;
            il.source_id = in.id;
            il.sink_id = me.id;
            il.flags = MEDIA_LNK_FL_INTERFACE_LINK | MEDIA_LNK_FL_ENABLED;
            t.links.push_back(il);
        }
    }
    for (const TLink &l : ls) {
        media_v2_link ml{};
        ml.id = next++;
        ml.source_id = pad_ids.at(l.src).at(l.src_pad);
        ml.sink_id = pad_ids.at(l.sink).at(l.sink_pad);
        // The data link type has no bit of its own set, so a disabled link ends up with flags of
        // 0.
        ml.flags = MEDIA_LNK_FL_DATA_LINK | (l.enabled ? MEDIA_LNK_FL_ENABLED : 0);
        t.links.push_back(ml);
    }
    return t;
}

constexpr uint32_t SENSOR = MEDIA_ENT_F_CAM_SENSOR;
constexpr uint32_t SCALER = MEDIA_ENT_F_PROC_VIDEO_SCALER;
constexpr uint32_t BRIDGE = MEDIA_ENT_F_VID_IF_BRIDGE;
constexpr uint32_t IO = MEDIA_ENT_F_IO_V4L;

// vimc's default graph; the capture nodes are 81:1, 81:2 and 81:3.
std::vector<TEntity> vimc_entities() {
    return {{"Sensor A", SENSOR, {true}, 10},         {"Sensor B", SENSOR, {true}, 11},
            {"Debayer A", BRIDGE, {false, true}, 12}, {"Debayer B", BRIDGE, {false, true}, 13},
            {"Raw Capture 0", IO, {false}, 1, true},  {"Raw Capture 1", IO, {false}, 2, true},
            {"RGB/YUV Input", SENSOR, {true}, 14},    {"Scaler", SCALER, {false, true}, 15},
            {"RGB/YUV Capture", IO, {false}, 3, true}};
}
// The flag switches the fifth link, from pad 1 of Debayer A to pad 0 of the Scaler. The two other
// links into that pad are disabled in both variants, so with false nothing feeds the Scaler.
std::vector<TLink> vimc_links(bool debayer_a_to_scaler = true) {
    return {{0, 0, 2, 0},
            {0, 0, 4, 0},
            {1, 0, 3, 0},
            {1, 0, 5, 0},
            {2, 1, 7, 0, debayer_a_to_scaler},
            {3, 1, 7, 0, false},
            {6, 0, 7, 0, false},
            {7, 1, 8, 0}};
}

struct WalkCase {
    const char *what;
    media_topology topo;
    uint32_t minor;
    // Positive: pipeline found, and path and members are compared. Zero: the node is not in this
    // topology. Negative: refused. In all three cases why is compared, and it stays empty unless
    // the walk refuses.
    int result;
    // The path's entities from the source to the node, then every reached
    // entity; or the refusal.
    std::string path;
    std::string members;
    std::string why;
};

// The names are reached through two index steps, from path to hops and from a hop's source to
// members. Since hops name their source end, the capture node is missing from the loop and is
// added after it.
std::string names_of_path(const lumograb::media_stream &s) {
    std::string out;
    for (size_t h : s.path) {
        out += s.members[s.hops[h].source].name + " > ";
    }
    return out + (s.path.empty() ? "" : s.members[s.node].name);
}

// The expected strings list the members in the order of the entity table, not in the order the
// walk meets them: for 81:3 these are entities 0, 2, 4, 7 and 8.
std::string names_of_members(const lumograb::media_stream &s) {
    std::string out;
    for (const auto &m : s.members) {
        out += (out.empty() ? "" : ", ") + m.name;
    }
    return out;
}

std::vector<WalkCase> walk_cases() {
    std::vector<WalkCase> cases;
    cases.push_back({"vimc's RGB/YUV Capture: the path through the debayer and the scaler, and "
                     "the raw node the sensor feeds too",
                     topology(vimc_entities(), vimc_links()), 3, 1,
                     "Sensor A > Debayer A > Scaler > RGB/YUV Capture",
                     "Sensor A, Debayer A, Raw Capture 0, Scaler, RGB/YUV Capture", ""});
    cases.push_back({"vimc's Raw Capture 1: a disabled link to the scaler is not followed",
                     topology(vimc_entities(), vimc_links()), 2, 1, "Sensor B > Raw Capture 1",
                     "Sensor B, Debayer B, Raw Capture 1", ""});
    cases.push_back({"a node this media device does not hold",
                     topology(vimc_entities(), vimc_links()), 9, 0, "", "", ""});
    // Without the link from Debayer A, the walk up from 81:3 gets as far as the Scaler and stops
    // there. The Scaler has a sink pad, so it cannot count as the source of the stream.
    cases.push_back({"the link into the scaler disabled by hand",
                     topology(vimc_entities(), vimc_links(false)), 3, -1, "", "",
                     "Scaler pad 0 has no enabled link from a source"});
    cases.push_back({"a source that is no sensor: an entity with no sink pad",
                     topology({{"Pattern", BRIDGE, {true}, 10}, {"Capture", IO, {false}, 1, true}},
                              {{0, 0, 1, 0}}),
                     1, 1, "Pattern > Capture", "Pattern, Capture", ""});
    // B feeds both A and Capture, and A feeds B, so no entity upstream lacks a sink pad and the
    // walk has no source to end at.
    cases.push_back({"two bridges that feed each other: a loop upstream",
                     topology({{"A", BRIDGE, {false, true}, 10},
                               {"B", BRIDGE, {false, true}, 11},
                               {"Capture", IO, {false}, 1, true}},
                              {{0, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 2, 0}}),
                     1, -1, "", "", "the enabled links into B go round in a loop"});
    cases.push_back({"a receiver without a device node in the way",
                     topology({{"Sensor", SENSOR, {true}, 10},
                               {"CSI", BRIDGE, {false, true}, 0},
                               {"Capture", IO, {false}, 1, true}},
                              {{0, 0, 1, 0}, {1, 1, 2, 0}}),
                     1, -1, "", "", "CSI has no device node to set it through"});
    media_topology dangling = topology(
        {{"Sensor", SENSOR, {true}, 10}, {"Capture", IO, {false}, 1, true}}, {{0, 0, 1, 0}});
    // Data links follow all interface links in the list, so back() is the one from Sensor to
    // Capture. Its id is read back for the expected message instead of being written as a number.
    dangling.links.back().source_id = 777;
    cases.push_back({"a link from a pad the topology does not hold", dangling, 1, -1, "", "",
                     "link " + std::to_string(dangling.links.back().id) +
                         " names a pad or entity the topology does not hold"});
    media_topology orphan = topology(
        {{"Sensor", SENSOR, {true}, 10}, {"Capture", IO, {false}, 1, true}}, {{0, 0, 1, 0}});
    orphan.pads[0].entity_id = 555;
    cases.push_back({"a pad of an entity the topology does not hold", orphan, 1, -1, "", "",
                     "link " + std::to_string(orphan.links.back().id) +
                         " names a pad or entity the topology does not hold"});
    return cases;
}

TEST(MediaWalk, FindsThePipelineOrSaysWhyNot) {
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.what);
        lumograb::media_stream s;
        std::string why;
        // Here the walk takes the topology itself, with no graph object built by the test first.
        EXPECT_EQ(lumograb::find_media_stream(c.topo, 81, c.minor, &s, &why), c.result);
        if (c.result > 0) {
            EXPECT_EQ(names_of_path(s), c.path);
            EXPECT_EQ(names_of_members(s), c.members);
            EXPECT_EQ(s.members[s.node].major, 81u);
            EXPECT_EQ(s.members[s.node].minor, c.minor);
        }
        EXPECT_EQ(why, c.why);
    }
}

// --- The choice ---------------------------------------------------------

// A sensor, a receiver and a capture node in a line: sensor -> CSI -> node.
lumograb::media_stream line_stream() {
    lumograb::media_stream s;
    std::string why;
    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(lumograb::find_media_stream(topology({{"imx219", SENSOR, {true}, 10},
                                                    {"csi", BRIDGE, {false, true}, 11},
                                                    {"capture", IO, {false}, 1, true}},
                                                   {{0, 0, 1, 0}, {1, 1, 2, 0}}),
                                          81, 1, &s, &why),
              1);
    return s;
}

// Both bounds belong to the range. The fields not set here, such as index and pad, stay zero.
v4l2_subdev_frame_size_enum range(uint32_t min_w, uint32_t max_w, uint32_t min_h, uint32_t max_h) {
    v4l2_subdev_frame_size_enum r{};
    r.min_width = min_w;
    r.max_width = max_w;
    r.min_height = min_h;
    r.max_height = max_h;
    return r;
}
// A size with equal bounds stands for one discrete frame size, as a sensor lists its modes.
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

// Plays the part of the tool's list of formats it can show. The Bayer formats fail it, so a plan
// may use them only when rules.wanted names one.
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
    // The leading 0, 1 and 2 in these offers are the positions of imx219, csi and capture in
    // line_stream(), and the second number of a pad offer is the pad. The offers fit that stream
    // and no other.
    lumograb::pad_offer sensor{0, 0, sensor_codes, {}, now};
    // A code of 0 means the caller gave no separate receiver format, so both ends of the sensor's
    // link start out equal.
    if (csi_now.code == 0) {
        csi_now = now;
    }
    for (size_t i = 0; i < sensor_codes.size(); ++i) {
        // One list of sizes is added per code, keeping sizes parallel to codes. Within a list the
        // position is what the mode selects: 0 is 1920x1080 and 1 is 1280x720.
        sensor.sizes.push_back({exactly(1920, 1080), exactly(1280, 720)});
    }
    lumograb::pad_offer csi_in{1, 0, csi_codes, {}, csi_now};
    lumograb::pad_offer csi_out{1, 1, csi_codes, {}, csi_now};
    for (size_t i = 0; i < csi_codes.size(); ++i) {
        csi_in.sizes.push_back({range(2, 4096, 2, 4096)});
        csi_out.sizes.push_back({range(2, 4096, 2, 4096)});
    }
    o.pads = {sensor, csi_in, csi_out};
    // The node starts at YUYV whatever the pads carry. Two cases below expect no change while
    // planning UYVY or SRGGB10, so change speaks of the pads and not of the node's pixel format.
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

struct PlanCase {
    const char *what;
    lumograb::media_offers offers;
    uint32_t wanted;
    uint32_t mode;
    bool change;
    // For a successful plan the text ends in " > ", leaving room for the capture node, whose path
    // and pixel format close the line in the tool's output.
    std::string line; // or the refusal
    // 0 marks a case that must be refused; line is then compared with the reason, and change is
    // not looked at.
    uint32_t pixelformat;
};

std::vector<PlanCase> plan_cases() {
    // The usual starting point is a 10-bit Bayer code at the larger size, which yuv_only()
    // rejects, so a pipeline left at it is no use unless -fmt asks for it.
    const v4l2_mbus_framefmt boot = mbus(RGGB10, 1920, 1080);
    // In the first case RGGB10 comes first at the sensor but leads to a pixel format that is not
    // shown, so UYVY8 is taken. It wins over YUYV8 by the sensor's order, although the receiver
    // lists YUYV8 earlier. The second case has the same offers, and naming YUYV skips UYVY8.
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
        // The plan is worked out from the stream, the offers and the rules alone; no device is
        // involved, so each case is just data.
        const int r = lumograb::plan_media_stream(s, c.offers, rules, &plan, &why);
        if (c.pixelformat == 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(why, c.line);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        EXPECT_EQ(plan.change, c.change);
        EXPECT_EQ(plan.line, c.line);
        ASSERT_FALSE(plan.nodes.empty());
        EXPECT_EQ(plan.nodes[0].member, s.node);
        EXPECT_EQ(plan.nodes[0].pixelformat, c.pixelformat);
        // Every pad of the line gets the code and size it carries on.
        if (c.change) {
            // Three pads: the sensor's output and the receiver's input and output. The receiver
            // changes neither code nor size, so all three must equal each other and match the
            // node's size.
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
    // An unknown code must still be readable in a message, so it comes out in hexadecimal rather
    // than as an empty name.
    EXPECT_EQ(lumograb::mbus_code_name(0x7777), "0x7777");
}

// --- The whole setup against a simulated vimc -------------------------------

std::string recording() {
    return "/tmp/lumograb-media-test-" + std::to_string(::getpid()) + ".raw";
}

std::vector<std::string> record_args(const std::string &node, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-d", node, "-t", "0", "-of", recording()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Builds the start of the output of a successful setup, without a final newline, because the tool
// goes on printing after it. Callers compare with rfind(text, 0) == 0, which can match at position
// 0 only and so is a test for a prefix.
std::string setup_lines(const std::string &node, const std::string &pipeline,
                        const std::string &fourcc, const std::string &size) {
    return "Found v4l2 capture device " + node + ".\nPipeline: " + pipeline +
           "\npixelformat (output by camera): " + fourcc + "\n\t WxH@fps = " + size;
}

struct NodeCase {
    const char *node;
    std::string pipeline;
    const char *fourcc;
};

TEST(MediaSetup, EveryVimcNodeStreamsWithItsPipelineSetUp) {
    const NodeCase cases[] = {
        {"/dev/video0", "Sensor A SBGGR8_1X8 640x480 > /dev/video0 BA81", "BA81"},
        {"/dev/video1", "Sensor B SBGGR8_1X8 640x480 > /dev/video1 BA81", "BA81"},
        {"/dev/video2",
         "Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3", "RGB3"},
    };
    for (const NodeCase &c : cases) {
        SCOPED_TRACE(c.node);
        sim::Vimc v;
        // The simulated device is added inside the callback, and v is captured by reference so
        // that its counters can be read once the run is over.
        Result r = tool_run::run(record_args(c.node), [&] { v = sim::add_vimc(); });
        EXPECT_EQ(r.out.rfind(setup_lines(c.node, c.pipeline, c.fourcc, "640x480@30"), 0), 0u)
            << r.out;
        EXPECT_GE(r.setup, 0);
        EXPECT_EQ(r.run, 0);
        EXPECT_EQ(r.leaks, "");
        // The stream started: the simulated kernel found every link of the
        // pipeline agreeing at both ends.
        int started = 0;
        for (const auto &node : v.videos) {
            started += static_cast<int>(node->streamons);
        }
        // The sum runs over all video nodes: 1 means that one STREAMON succeeded and that the
        // other capture nodes were not started along with it.
        EXPECT_EQ(started, 1);
    }
    ::unlink(recording().c_str());
}

// A second run over a pipeline the first one set up: nothing is set on any
// subdevice, and the output is the same.
TEST(MediaSetup, APipelineThatAgreesIsLeftAsItIs) {
    struct Hand {
        const char *what;
        uint32_t w, h;
    };
    // 640x480 alone could not tell a pipeline left alone from one set again to the size the tool
    // picks; 320x240 can.
    for (const Hand &hand :
         {Hand{"at the size the tool would take", 640, 480}, Hand{"at another size", 320, 240}}) {
        SCOPED_TRACE(hand.what);
        sim::Vimc v;
        auto arrange = [&] {
            v = sim::add_vimc();
            // What media-ctl and v4l2-ctl would set by hand.
            auto set = [&](uint32_t e, uint32_t pad, uint32_t code) {
                v4l2_subdev_format f{};
                f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
                f.pad = pad;
                f.format.code = code;
                f.format.width = hand.w;
                f.format.height = hand.h;
                v.subdevs[e]->ioctl(VIDIOC_SUBDEV_S_FMT, &f);
                // The call just made by hand is wiped from the counter, so what it holds after the
                // run comes from the tool.
                v.subdevs[e]->s_fmt_calls = 0;
            };
            set(sim::SENSOR_A, 0, MEDIA_BUS_FMT_SRGGB8_1X8);
            set(sim::DEBAYER_A, 0, MEDIA_BUS_FMT_SRGGB8_1X8);
            set(sim::DEBAYER_A, 1, MEDIA_BUS_FMT_BGR888_1X24);
            set(sim::SCALER, 0, MEDIA_BUS_FMT_BGR888_1X24);
            // Sensor A feeds the raw node 0 as well as the path to node 2, so both get a pixel
            // format that matches the code arriving at them.
            for (auto [node, pf] : {std::pair{0, V4L2_PIX_FMT_SRGGB8}, {2, V4L2_PIX_FMT_BGR24}}) {
                v4l2_format f{};
                f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                f.fmt.pix.pixelformat = pf;
                f.fmt.pix.width = hand.w;
                f.fmt.pix.height = hand.h;
                v.videos[static_cast<size_t>(node)]->ioctl(VIDIOC_S_FMT, &f);
            }
        };
        Result r = tool_run::run(record_args("/dev/video2"), arrange);
        const std::string size = std::to_string(hand.w) + "x" + std::to_string(hand.h);
        EXPECT_EQ(
            r.out.rfind(setup_lines("/dev/video2",
                                    "Sensor A SRGGB8_1X8 " + size +
                                        " > Debayer A BGR888_1X24 > Scaler > /dev/video2 BGR3",
                                    "BGR3", size + "@30"),
                        0),
            0u)
            << r.out;
        EXPECT_EQ(r.run, 0);
        long set = 0;
        for (const auto &sd : v.subdevs) {
            // A slot without a subdevice is null and adds nothing.
            set += sd ? sd->s_fmt_calls : 0;
        }
        EXPECT_EQ(set, 0);
        EXPECT_EQ(v.videos[2]->streamons, 1);
    }
    ::unlink(recording().c_str());
}

struct FailCase {
    const char *what;
    std::vector<std::string> more;
    // Runs after the device has been added and before the tool looks at it, so the fault is in
    // place from the tool's first request.
    std::function<void(sim::Vimc &)> spoil;
    std::string line;
};

TEST(MediaSetup, APipelineThatCannotStreamFailsWithItsLine) {
    const FailCase cases[] = {
        {"the link into the scaler disabled by hand",
         {},
         [](sim::Vimc &v) {
             // Debayer A -> Scaler, the fifth data link of the table.
             v.media->links[v.media->links.size() - 4].flags &= ~MEDIA_LNK_FL_ENABLED;
             v.media->graph.links[4].enabled = false;
         },
         "Pipeline: Scaler pad 0 has no enabled link from a source"},
        {"-fmt naming a format no code can carry",
         {"-fmt", "YUYV"},
         [](sim::Vimc &) {},
         "Pipeline: /dev/video2 makes no YUYV of any code that reaches it"},
        {"a subdevice that refuses every format",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->config.refuse_s_fmt = EBUSY; },
         "Pipeline: VIDIOC_SUBDEV_S_FMT failed on Debayer A pad 0"},
        {"a subdevice that sets another size than asked",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->config.pads[0].width_limit = 320; },
         "Pipeline: Debayer A pad 0 refuses SBGGR8_1X8 640x480"},
        {"a subdevice node that cannot be opened",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->open_error = EACCES; },
         "Pipeline: cannot open /dev/v4l-subdev2 of Debayer A"},
        {"a subdevice whose node is gone",
         {},
         [](sim::Vimc &) { sim::remove_node("/dev/v4l-subdev2"); },
         "Pipeline: no device node 81:66 for Debayer A"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Vimc v;
        Result r = tool_run::run(record_args("/dev/video2", c.more), [&] {
            v = sim::add_vimc();
            c.spoil(v);
        });
        // The whole output is compared, not just its start: after the refusal nothing more may be
        // printed, and no other error may follow.
        EXPECT_EQ(r.out, "Found v4l2 capture device /dev/video2.\n" + c.line + "\n");
        EXPECT_LT(r.setup, 0);
        // A process that exits with -1 is seen by its parent as 255, since only the low eight bits
        // of the status are kept.
        EXPECT_EQ(r.status(), 255);
        EXPECT_EQ(r.leaks, "");
    }
}

// A node without V4L2_CAP_IO_MC, or one that no media device holds, is set
// up as it always was, with no request the media-controller path makes.
TEST(MediaSetup, OtherNodesAreLeftAsToday) {
    struct Case {
        const char *what;
        bool io_mc;
        bool media;
    };
    for (const Case &c : {Case{"no V4L2_CAP_IO_MC, though a media device holds it", false, true},
                          Case{"V4L2_CAP_IO_MC, but no media device", true, false}}) {
        SCOPED_TRACE(c.what);
        Result r = tool_run::run(record_args("/dev/video2"), [&] {
            sim::Vimc v = sim::add_vimc();
            // Each case takes away one of the two conditions for the media-controller path, the
            // capability or the media device, and leaves the other in place.
            if (!c.io_mc) {
                v.videos[2]->config.capabilities &= ~V4L2_CAP_IO_MC;
            }
            if (!c.media) {
                sim::remove_node("/dev/media0");
            }
        });
        EXPECT_EQ(r.out.find("Pipeline:"), std::string::npos) << r.out;
        EXPECT_EQ(sim::count_of(VIDIOC_SUBDEV_S_FMT), 0);
        EXPECT_EQ(sim::count_of(MEDIA_IOC_G_TOPOLOGY), 0);
        // vimc's node as it comes up does not stream: the setup goes on as
        // before and the stream's start says so.
        EXPECT_NE(r.out.find("VIDIOC_STREAMON error"), std::string::npos) << r.out;
        long stats = 0;
        for (const sim::Call &call : r.calls) {
            stats += call.op == sim::Op::stat ? 1 : 0;
        }
        // stat calls are the trace of looking for a media device. With the capability the tool
        // looks and finds none; without it, it must not look at all, even though /dev/media0 is
        // there.
        EXPECT_EQ(stats > 0, c.io_mc);
    }
    ::unlink(recording().c_str());
}

} // namespace
