// The media graph: topologies given as tables, turned into linked objects
// and walked from a capture node to its source.
#include "media_graph.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using lumograb::media_topology;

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
    // All four numbers are positions in the tables, not ids: src and sink pick an entity, src_pad
    // and sink_pad one of its pads. In vimc_links(), {2, 1, 7, 0} is pad 1 of Debayer A feeding
    // pad 0 of the Scaler.
    uint32_t src, src_pad, sink, sink_pad;
    bool enabled = true;
};

// One counter numbers entities, pads, interfaces and links alike, so an id names a single object
// in the whole topology. An entity with one pad and a device node uses four ids: entity, pad,
// interface, interface link. Two such entities take 1 to 8, and the first data link is then 9.
// Data links are written last because the pads at both ends need their ids first.
media_topology topology(const std::vector<TEntity> &es, const std::vector<TLink> &ls) {
    media_topology t;
    uint32_t next = 1;
    // pad_ids[entity][pad] holds the id given to that pad, which is how the table positions in a
    // TLink become ids.
    std::vector<std::vector<uint32_t>> pad_ids;
    for (const TEntity &e : es) {
        media_v2_entity me{};
        me.id = next++;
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
        if (e.minor != 0) {
            media_v2_interface in{};
            in.id = next++;
            in.intf_type = e.video ? MEDIA_INTF_T_V4L_VIDEO : MEDIA_INTF_T_V4L_SUBDEV;
            in.devnode.major = 81;
            in.devnode.minor = e.minor;
            t.interfaces.push_back(in);
            // This link joins an interface to an entity instead of two pads, and it is the sole
            // tie between the entity and its device number. An entity with minor 0 gets neither
            // the interface nor this link.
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
        // at() throws on a position outside the tables, so a mistyped link stops the test instead
        // of building a wrong graph.
        ml.source_id = pad_ids.at(l.src).at(l.src_pad);
        ml.sink_id = pad_ids.at(l.sink).at(l.sink_pad);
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
// The numbers follow the order of vimc_entities(). Three links end at pad 0 of the Scaler (entity
// 7), and just the one from Debayer A can be enabled; passing false leaves that pad without a
// source.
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
    // 1 means a pipeline was found, 0 that the graph does not hold the node, and -1 that the node
    // is there but its pipeline is refused, with the reason in why.
    int result;
    // The path's entities from the source to the node, then every reached
    // entity; or the refusal.
    std::string path;
    std::string members;
    std::string why;
};

// path holds indexes into hops, and a hop's source is an index into members. Three hops give
// "Sensor A > Debayer A > Scaler > ", to which the capture node's own name is added. An empty path
// gives an empty string, without looking at s.node.
std::string names_of_path(const lumograb::media_stream &s) {
    std::string out;
    for (size_t h : s.path) {
        out += s.members[s.hops[h].source].name + " > ";
    }
    return out + (s.path.empty() ? "" : s.members[s.node].name);
}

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
    // Sensor B also feeds Debayer B over an enabled link, so Debayer B is a member though it is
    // not on the path. Its link to the Scaler is disabled, which keeps the Scaler and what follows
    // it out of the members.
    cases.push_back({"vimc's Raw Capture 1: a disabled link to the scaler is not followed",
                     topology(vimc_entities(), vimc_links()), 2, 1, "Sensor B > Raw Capture 1",
                     "Sensor B, Debayer B, Raw Capture 1", ""});
    cases.push_back({"a node this media device does not hold",
                     topology(vimc_entities(), vimc_links()), 9, 0, "", "", ""});
    cases.push_back({"the link into the scaler disabled by hand",
                     topology(vimc_entities(), vimc_links(false)), 3, -1, "", "",
                     "Scaler pad 0 has no enabled link from a source"});
    cases.push_back({"a source that is no sensor: an entity with no sink pad",
                     topology({{"Pattern", BRIDGE, {true}, 10}, {"Capture", IO, {false}, 1, true}},
                              {{0, 0, 1, 0}}),
                     1, 1, "Pattern > Capture", "Pattern, Capture", ""});
    // Walking up from Capture reaches B, then A, then B again. A walk that did not notice the
    // repeat would never end.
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
    // back() is the data link, since topology() appends data links after the interface links. Its
    // id is 9 here, and no object has the id 777.
    dangling.links.back().source_id = 777;
    cases.push_back({"a link from a pad the topology does not hold", dangling, 1, -1, "", "",
                     "link " + std::to_string(dangling.links.back().id) +
                         " names a pad or entity the topology does not hold"});
    media_topology orphan = topology(
        {{"Sensor", SENSOR, {true}, 10}, {"Capture", IO, {false}, 1, true}}, {{0, 0, 1, 0}});
    // The link still names an existing pad, but that pad's owner is unknown. The lookup thus fails
    // one step later than in the case before, with the same message.
    orphan.pads[0].entity_id = 555;
    cases.push_back({"a pad of an entity the topology does not hold", orphan, 1, -1, "", "",
                     "link " + std::to_string(orphan.links.back().id) +
                         " names a pad or entity the topology does not hold"});
    return cases;
}

TEST(MediaWalk, FindsThePipelineOrSaysWhyNot) {
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.what);
        const lumograb::media_graph graph(c.topo);
        lumograb::media_stream s;
        std::string why;
        EXPECT_EQ(lumograb::find_media_stream(graph, 81, c.minor, &s, &why), c.result);
        if (c.result > 0) {
            EXPECT_EQ(names_of_path(s), c.path);
            EXPECT_EQ(names_of_members(s), c.members);
            EXPECT_EQ(s.members[s.node].major, 81u);
            EXPECT_EQ(s.members[s.node].minor, c.minor);
        }
        // Checked for every result: a found pipeline and an unknown node must both leave why
        // empty.
        EXPECT_EQ(why, c.why);
    }
}

// The graph's objects point at each other: a graph handed on by a move
// (as the setup's read hands its graph out) walks the same, after the
// topology it was built from is gone.
TEST(MediaWalk, AMovedGraphWalksTheSame) {
    lumograb::media_graph moved;
    {
        auto topo = std::make_unique<media_topology>(topology(vimc_entities(), vimc_links()));
        lumograb::media_graph built(*topo);
        // The topology goes before the move, and built goes at the end of the block. A pointer
        // kept into either of them would dangle by the time moved is walked below.
        topo.reset();
        moved = std::move(built);
    }
    lumograb::media_stream s;
    std::string why;
    ASSERT_EQ(lumograb::find_media_stream(moved, 81, 3, &s, &why), 1) << why;
    EXPECT_EQ(names_of_path(s), "Sensor A > Debayer A > Scaler > RGB/YUV Capture");
    EXPECT_EQ(names_of_members(s), "Sensor A, Debayer A, Raw Capture 0, Scaler, RGB/YUV Capture");
}

} // namespace
