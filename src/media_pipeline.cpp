/*
 * Sets up the pipeline behind a capture node: every pad from the source down gets one code and
 * size, and each video node a pixel format. media_pipeline_setup drives it: read_topology copies
 * the graph out of the kernel, find_media_stream picks the members and hops, read_offers asks each
 * one what it takes, and plan_media_stream chooses settings without touching a device. Only then
 * are formats written, by apply_plan or, when the links already agree, by set_node_format alone.
 * Members are named by their index in the stream throughout, so offers, plan and descriptors all
 * depend on that order.
 */
#include "media_pipeline.h"

#include "kernel_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace lumograb {

namespace {

// Larger counts than any real graph has: a driver that reports more is
// not believed, and nothing that large is allocated.
constexpr uint32_t MAX_TOPOLOGY_OBJECTS = 4096;
// Enumerations stop here even if the driver keeps answering.
constexpr uint32_t MAX_ENUM = 64;
// Codes tried along the pipeline before the choice gives up: a chain of
// converters that each list many codes, none of which works at the end,
// would otherwise take as many tries as their product.
constexpr long MAX_TRIES = 100000;
// Device nodes are looked for among /dev/mediaN, /dev/v4l-subdevN and
// /dev/videoN up to this N.
constexpr int MAX_NODE_NUMBER = 64;
// A topology that changes between its two reads is read again this often.
constexpr int TOPOLOGY_ATTEMPTS = 4;

// The link type is a field of several bits inside the flags, so it has to be masked out and
// compared as a whole.
uint32_t link_type(const media_v2_link &l) {
    return l.flags & MEDIA_LNK_FL_LINK_TYPE;
}

// The data link type has the value 0, so no single bit shows it; only an equality test on the
// masked field tells it from an interface link.
bool enabled_data_link(const media_v2_link &l) {
    return link_type(l) == MEDIA_LNK_FL_DATA_LINK && (l.flags & MEDIA_LNK_FL_ENABLED) != 0;
}

std::string entity_name(const media_v2_entity &e) {
    // The kernel ends the name with a NUL; a hostile one may not.
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

std::string size_text(uint32_t w, uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The first character sits in the lowest byte: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which
// reads YUYV.
std::string fourcc_text(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((f >> (8 * i)) & 0xFF);
    }
    return s;
}

// The graph by ids, with every id a link or pad uses checked once.
class graph_index {
  public:
    // The maps hold positions in the topology's arrays, and the lookups return pointers into them,
    // so the topology must outlive the index and must not be resized meanwhile. When an id occurs
    // twice, emplace keeps the first.
    explicit graph_index(const media_topology &t) : t_(t) {
        for (size_t i = 0; i < t.entities.size(); ++i) {
            entities_.emplace(t.entities[i].id, i);
        }
        for (size_t i = 0; i < t.pads.size(); ++i) {
            pads_.emplace(t.pads[i].id, i);
        }
        for (size_t i = 0; i < t.interfaces.size(); ++i) {
            interfaces_.emplace(t.interfaces[i].id, i);
        }
    }
    // Null for an id the topology does not hold; the same goes for pad() and interface() below,
    // and callers have to test for it.
    const media_v2_entity *entity(uint32_t id) const {
        auto it = entities_.find(id);
        return it == entities_.end() ? nullptr : &t_.entities[it->second];
    }
    const media_v2_pad *pad(uint32_t id) const {
        auto it = pads_.find(id);
        return it == pads_.end() ? nullptr : &t_.pads[it->second];
    }
    const media_v2_interface *interface(uint32_t id) const {
        auto it = interfaces_.find(id);
        return it == interfaces_.end() ? nullptr : &t_.interfaces[it->second];
    }
    // Looks at pads and not at links, so it tells whether something could feed the entity, not
    // whether something does. The walk in find_media_stream takes an entity without a sink pad as
    // a source.
    bool has_sink_pad(uint32_t entity) const {
        for (const media_v2_pad &p : t_.pads) {
            if (p.entity_id == entity && (p.flags & MEDIA_PAD_FL_SINK) != 0) {
                return true;
            }
        }
        return false;
    }
    // The first sink pad of an entity, for the line that says nothing comes
    // into it.
    uint32_t first_sink_pad(uint32_t entity) const {
        for (const media_v2_pad &p : t_.pads) {
            if (p.entity_id == entity && (p.flags & MEDIA_PAD_FL_SINK) != 0) {
                return p.index;
            }
        }
        // Also the answer for an entity with no sink pad; find_media_stream asks only after
        // has_sink_pad has said yes.
        return 0;
    }
    // The interface linked to an entity, if any.
    const media_v2_interface *interface_of(uint32_t entity) const {
        // An interface link runs from the interface as its source to the entity as its sink, so
        // the ids here name those objects and not pads.
        for (const media_v2_link &l : t_.links) {
            if (link_type(l) == MEDIA_LNK_FL_INTERFACE_LINK && l.sink_id == entity) {
                const media_v2_interface *i = interface(l.source_id);
                // A link that names an unknown interface is passed over, and a later link may
                // still supply one.
                if (i != nullptr) {
                    return i;
                }
            }
        }
        return nullptr;
    }

  private:
    // A reference and not a copy, which is why the index is built on the stack beside the topology
    // it serves.
    const media_topology &t_;
    std::map<uint32_t, size_t> entities_;
    std::map<uint32_t, size_t> pads_;
    std::map<uint32_t, size_t> interfaces_;
};

// Both ends of an enabled data link, checked: false when either pad or its
// entity is unknown.
struct link_ends {
    const media_v2_pad *source;
    const media_v2_pad *sink;
};

// Fills *e from the link's pad ids. After true, both pads and both of their entities can be looked
// up without another null test; after false, *e may hold nulls and *why names the link.
bool ends_of(const graph_index &g, const media_v2_link &l, link_ends *e, std::string *why) {
    e->source = g.pad(l.source_id);
    e->sink = g.pad(l.sink_id);
    if (e->source == nullptr || e->sink == nullptr || g.entity(e->source->entity_id) == nullptr ||
        g.entity(e->sink->entity_id) == nullptr) {
        *why = "link " + std::to_string(l.id) + " names a pad or entity the topology does not hold";
        return false;
    }
    return true;
}

} // namespace

// Works in two walks: up from the node to find the source, then down from the source to collect
// everything its enabled links reach. The second walk is needed because the source may also feed
// branches that do not lead to the node, and those must carry its format too. Returns 1 when
// found, 0 when this topology has no such video node, so that the caller can try the next media
// device, and -1 with *why set otherwise.
int find_media_stream(const media_topology &topo, uint32_t major, uint32_t minor,
                      media_stream *stream, std::string *why) {
    const graph_index g(topo);
    *stream = media_stream{};

    const media_v2_interface *intf = nullptr;
    // Both the interface type and the device number must match, so a subdevice interface is never
    // taken for the capture node.
    for (const media_v2_interface &i : topo.interfaces) {
        if (i.intf_type == MEDIA_INTF_T_V4L_VIDEO && i.devnode.major == major &&
            i.devnode.minor == minor) {
            intf = &i;
            break;
        }
    }
    if (intf == nullptr) {
        return 0;
    }
    const media_v2_entity *node = nullptr;
    for (const media_v2_link &l : topo.links) {
        if (link_type(l) == MEDIA_LNK_FL_INTERFACE_LINK && l.source_id == intf->id) {
            // Only the interface's first link counts. If it names an unknown entity, node stays
            // null and the search fails below.
            node = g.entity(l.sink_id);
            break;
        }
    }
    if (node == nullptr) {
        *why = "the media device links no entity to the node";
        return -1;
    }

    // Upstream: from the node along the enabled links into it, to a sensor
    // or an entity that nothing feeds. Each step is recorded to find the
    // path among the hops afterwards.
    struct step {
        // Pads are kept by their index within the entity and not by id, because the hops they are
        // matched with later hold indexes too.
        uint32_t source_entity, source_pad, sink_entity, sink_pad;
    };
    std::vector<step> upstream;
    // Entities the upward walk has visited. The walk enters each at most once, so it ends on any
    // graph.
    std::set<uint32_t> seen;
    const media_v2_entity *cur = node;
    for (;;) {
        // insert() reports false when the id is already there, meaning the walk has come back to
        // an entity it passed before.
        if (!seen.insert(cur->id).second) {
            *why = "the enabled links into " + entity_name(*cur) + " go round in a loop";
            return -1;
        }
        // A sensor ends the walk even when it has sink pads. The capture node is excluded, so at
        // least one link is always followed before the walk can stop.
        if (cur != node && (cur->function == MEDIA_ENT_F_CAM_SENSOR || !g.has_sink_pad(cur->id))) {
            break;
        }
        // Without this test a node with no sink pad would reach the message about missing links
        // below, which names a pad it does not have.
        if (cur == node && !g.has_sink_pad(cur->id)) {
            *why = entity_name(*cur) + " has no pad that anything could feed";
            return -1;
        }
        const media_v2_entity *up = nullptr;
        // The first enabled link in the topology's order that enters the entity on any of its pads
        // is the one followed. Other links into the same entity play no part in finding the
        // source.
        for (const media_v2_link &l : topo.links) {
            if (!enabled_data_link(l)) {
                continue;
            }
            // A link whose sink pad is unknown cannot be tied to this entity and is skipped. One
            // that does end here but has an unknown source is an error, which ends_of reports.
            const media_v2_pad *sink = g.pad(l.sink_id);
            if (sink == nullptr || sink->entity_id != cur->id) {
                continue;
            }
            link_ends e{};
            if (!ends_of(g, l, &e, why)) {
                return -1;
            }
            up = g.entity(e.source->entity_id);
            // Steps pile up from the node towards the source, the reverse of the order the path
            // needs.
            upstream.push_back({up->id, e.source->index, cur->id, e.sink->index});
            break;
        }
        // No enabled link came in although the entity has a sink pad, so the chain is broken here
        // and no source can be named.
        if (up == nullptr) {
            *why = entity_name(*cur) + " pad " + std::to_string(g.first_sink_pad(cur->id)) +
                   " has no enabled link from a source";
            return -1;
        }
        cur = up;
    }

    // Downstream: every entity the enabled links reach from the source,
    // and every enabled link between them.
    std::map<uint32_t, size_t> member_of;
    // Adds an entity once and gives it the next free index; a second call for the same entity
    // changes nothing. False, with *why set, when the entity has no subdevice or video node, since
    // its format could then be neither read nor set.
    auto add_member = [&](const media_v2_entity &e) -> bool {
        if (member_of.count(e.id) != 0) {
            return true;
        }
        media_member m;
        m.entity = e.id;
        m.name = entity_name(e);
        m.function = e.function;
        const media_v2_interface *i = g.interface_of(e.id);
        if (i == nullptr ||
            (i->intf_type != MEDIA_INTF_T_V4L_SUBDEV && i->intf_type != MEDIA_INTF_T_V4L_VIDEO)) {
            *why = m.name + " has no device node to set it through";
            return false;
        }
        m.video_node = i->intf_type == MEDIA_INTF_T_V4L_VIDEO;
        m.major = i->devnode.major;
        m.minor = i->devnode.minor;
        // The size before push_back is the index the new member is about to get, so these two
        // lines must stay in this order.
        member_of.emplace(e.id, stream->members.size());
        stream->members.push_back(m);
        return true;
    };
    // The source goes in first and so becomes member 0, which the planner's search takes as its
    // starting point.
    if (!add_member(*cur)) {
        return -1;
    }
    // The member list doubles as the queue: add_member appends to it while the loop runs, so the
    // size is read again each time. An index is used because growing the vector would invalidate
    // an iterator or a reference.
    for (size_t next = 0; next < stream->members.size(); ++next) {
        // Copied out, because add_member below may move the members to new storage.
        const uint32_t id = stream->members[next].entity;
        for (const media_v2_link &l : topo.links) {
            if (!enabled_data_link(l)) {
                continue;
            }
            const media_v2_pad *src = g.pad(l.source_id);
            if (src == nullptr || src->entity_id != id) {
                continue;
            }
            link_ends e{};
            // ends_of has to come first: it proves the sink's entity exists before the pointer to
            // it is dereferenced.
            if (!ends_of(g, l, &e, why) || !add_member(*g.entity(e.sink->entity_id))) {
                return -1;
            }
            // Each member is expanded once, so each enabled link enters the hops once, even when
            // two branches meet again or a link leads back up.
            stream->hops.push_back(
                {next, e.source->index, member_of.at(e.sink->entity_id), e.sink->index});
        }
    }
    // This lookup cannot fail: the node was reached over enabled links from this source, and the
    // downward walk follows all of those.
    stream->node = member_of.at(node->id);
    // Reading the steps backwards puts the path in source-first order. For A feeding B feeding the
    // node, the steps are B to node, A to B, and the path lists the hop A to B first.
    for (auto s = upstream.rbegin(); s != upstream.rend(); ++s) {
        for (size_t h = 0; h < stream->hops.size(); ++h) {
            const media_hop &hop = stream->hops[h];
            // A step and a hop are the same link when both entities and both pad indexes agree.
            // Entity ids are compared, since the steps were recorded before members had indexes.
            if (stream->members[hop.source].entity == s->source_entity &&
                hop.source_pad == s->source_pad &&
                stream->members[hop.sink].entity == s->sink_entity && hop.sink_pad == s->sink_pad) {
                stream->path.push_back(h);
                break;
            }
        }
    }
    return 1;
}

// Gives the short name used in the kernel's media bus format header, for messages and the printed
// line. A code not in the table is still usable and only prints as a number.
std::string mbus_code_name(uint32_t code) {
    struct name {
        uint32_t code;
        const char *text;
    };
#define LUMOGRAB_MBUS(n)                                                                           \
    { MEDIA_BUS_FMT_##n, #n }
    static const name names[] = {
        LUMOGRAB_MBUS(FIXED),
        LUMOGRAB_MBUS(RGB565_1X16),
        LUMOGRAB_MBUS(RGB565_2X8_LE),
        LUMOGRAB_MBUS(RGB565_2X8_BE),
        LUMOGRAB_MBUS(RGB666_1X18),
        LUMOGRAB_MBUS(RGB888_1X24),
        LUMOGRAB_MBUS(RGB888_2X12_BE),
        LUMOGRAB_MBUS(RGB888_2X12_LE),
        LUMOGRAB_MBUS(RGB888_3X8),
        LUMOGRAB_MBUS(RGB888_1X7X4_SPWG),
        LUMOGRAB_MBUS(RGB888_1X7X4_JEIDA),
        LUMOGRAB_MBUS(RGB888_1X32_PADHI),
        LUMOGRAB_MBUS(BGR888_1X24),
        LUMOGRAB_MBUS(BGR888_3X8),
        LUMOGRAB_MBUS(GBR888_1X24),
        LUMOGRAB_MBUS(ARGB8888_1X32),
        LUMOGRAB_MBUS(Y8_1X8),
        LUMOGRAB_MBUS(Y10_1X10),
        LUMOGRAB_MBUS(UYVY8_2X8),
        LUMOGRAB_MBUS(VYUY8_2X8),
        LUMOGRAB_MBUS(YUYV8_2X8),
        LUMOGRAB_MBUS(YVYU8_2X8),
        LUMOGRAB_MBUS(UYVY8_1X16),
        LUMOGRAB_MBUS(VYUY8_1X16),
        LUMOGRAB_MBUS(YUYV8_1X16),
        LUMOGRAB_MBUS(YVYU8_1X16),
        LUMOGRAB_MBUS(YUV8_1X24),
        LUMOGRAB_MBUS(SBGGR8_1X8),
        LUMOGRAB_MBUS(SGBRG8_1X8),
        LUMOGRAB_MBUS(SGRBG8_1X8),
        LUMOGRAB_MBUS(SRGGB8_1X8),
        LUMOGRAB_MBUS(SBGGR10_1X10),
        LUMOGRAB_MBUS(SGBRG10_1X10),
        LUMOGRAB_MBUS(SGRBG10_1X10),
        LUMOGRAB_MBUS(SRGGB10_1X10),
        LUMOGRAB_MBUS(SBGGR12_1X12),
        LUMOGRAB_MBUS(SGBRG12_1X12),
        LUMOGRAB_MBUS(SGRBG12_1X12),
        LUMOGRAB_MBUS(SRGGB12_1X12),
    };
#undef LUMOGRAB_MBUS
    for (const name &n : names) {
        if (n.code == code) {
            return n.text;
        }
    }
    // Ten characters at most, 0x and eight digits, so sixteen bytes always hold it. The digits are
    // padded to four: code 5 prints as 0x0005.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", code);
    return hex;
}

namespace {

// Both ends of each range count as fitting. A fixed size is a range whose minimum equals its
// maximum, so it fits only itself.
bool size_fits(const v4l2_subdev_frame_size_enum &s, uint32_t w, uint32_t h) {
    return w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height;
}

// Whether a pad takes a code at a size: a pad that lists no codes takes
// any, and so does one that lists no sizes for the code.
bool pad_takes(const pad_offer &p, uint32_t code, uint32_t w, uint32_t h) {
    if (p.codes.empty()) {
        return true;
    }
    for (size_t i = 0; i < p.codes.size(); ++i) {
        if (p.codes[i] != code) {
            continue;
        }
        // sizes runs parallel to codes: entry i lists the sizes for code i, and at() throws if an
        // offer was built without one.
        const auto &sizes = p.sizes.at(i);
        if (sizes.empty()) {
            return true;
        }
        for (const v4l2_subdev_frame_size_enum &s : sizes) {
            if (size_fits(s, w, h)) {
                return true;
            }
        }
        // The first entry for the code decides: it lists sizes and none of them fits.
        return false;
    }
    return false;
}

// The sensor's size for a code: its mode-th listed size (a range stands
// for its current size when that lies in it, else for the largest), else
// its current one.
void sensor_size(const pad_offer &p, uint32_t code, uint32_t mode, uint32_t *w, uint32_t *h) {
    *w = p.current.width;
    *h = p.current.height;
    // A code with fewer sizes than mode + 1 falls through to the current size set above. With
    // fixed sizes 1920x1080 and 1280x720 and a current size of 1920x1080, mode 1 gives 1280x720,
    // while mode 2 leaves 1920x1080.
    for (size_t i = 0; i < p.codes.size(); ++i) {
        if (p.codes[i] != code || mode >= p.sizes.at(i).size()) {
            continue;
        }
        const v4l2_subdev_frame_size_enum &s = p.sizes[i][mode];
        // For a range that includes the current size, *w and *h already hold the right answer.
        if (!size_fits(s, p.current.width, p.current.height)) {
            *w = s.max_width;
            *h = s.max_height;
        }
        return;
    }
}

// Decides the settings from what was read, without any ioctl. agrees() tests whether the present
// state will do; search() looks for a new one, building it up in pads_ and nodes_ and undoing what
// fails. It keeps references to the stream, offers and rules, which must all outlive it.
class planner {
  public:
    planner(const media_stream &s, const media_offers &o, const media_rules &r)
        : s_(s), o_(o), r_(r) {}

    // Null when no offer was read for the pad. That includes every pad of a video node, since
    // read_offers records pads of subdevices only.
    const pad_offer *pad(size_t member, uint32_t index) const {
        for (const pad_offer &p : o_.pads) {
            if (p.member == member && p.pad == index) {
                return &p;
            }
        }
        return nullptr;
    }
    const node_offer *node(size_t member) const {
        for (const node_offer &n : o_.nodes) {
            if (n.member == member) {
                return &n;
            }
        }
        return nullptr;
    }
    // The source pads of a member that enabled links leave, in hop order.
    std::vector<uint32_t> source_pads(size_t member) const {
        std::vector<uint32_t> out;
        for (const media_hop &h : s_.hops) {
            if (h.source == member &&
                std::find(out.begin(), out.end(), h.source_pad) == out.end()) {
                out.push_back(h.source_pad);
            }
        }
        return out;
    }
    std::string pad_name(size_t member, uint32_t index) const {
        return s_.members[member].name + " pad " + std::to_string(index);
    }
    // The pixel format a video node makes of a code: for the capture node
    // the one asked for (-fmt, which may name any format, as it does on
    // other nodes), else the first it lists that the tool shows; for any
    // other node the first it lists. 0: none.
    uint32_t node_format(size_t member, uint32_t code) const {
        const node_offer *n = node(member);
        if (n == nullptr) {
            return 0;
        }
        for (size_t i = 0; i < n->codes.size(); ++i) {
            if (n->codes[i] != code) {
                continue;
            }
            // Formats are tried in the order the driver listed them, so that order is the
            // preference.
            for (uint32_t f : n->pixelformats.at(i)) {
                if (member != s_.node) {
                    return f;
                }
                // A format asked for by name must match exactly, and shown is not consulted then.
                // With nothing asked for and no shown function, no format passes and the result is
                // 0.
                if (r_.wanted != 0 ? f == r_.wanted : r_.shown != nullptr && r_.shown(f)) {
                    return f;
                }
            }
        }
        return 0;
    }
    // For the capture node the text leaves out the code, as one message has to stand for all the
    // codes tried there.
    std::string node_refusal(size_t member, uint32_t code) const {
        if (member != s_.node) {
            return s_.members[member].name + " makes no pixel format of " + mbus_code_name(code);
        }
        return node_summary();
    }
    // Every code is tried at the capture node; its refusal names none.
    std::string node_summary() const {
        return std::string(r_.node_path) + " makes no " +
               (r_.wanted != 0 ? fourcc_text(r_.wanted) : "pixel format the tool shows") +
               " of any code that reaches it";
    }

    // --- The current state --------------------------------------------------

    // Whether every link carries what its two ends hold now, and the capture
    // node makes a format the tool takes of what arrives.
    bool agrees(media_plan *plan) const {
        for (const media_hop &h : s_.hops) {
            const pad_offer *src = pad(h.source, h.source_pad);
            if (src == nullptr) {
                return false;
            }
            // What the source pad holds now is what the link would carry; the sink end is measured
            // against it.
            const v4l2_mbus_framefmt &f = src->current;
            if (s_.members[h.sink].video_node) {
                const uint32_t made = node_format(h.sink, f.code);
                if (made == 0) {
                    return false;
                }
                // The capture node's own current format is not compared, because it is set from
                // the plan in any case.
                if (h.sink == s_.node) {
                    plan->nodes.insert(plan->nodes.begin(), {h.sink, made, f.width, f.height});
                    continue;
                }
                // Not null here: node_format returned a format, which it can only do when it found
                // this node's offer.
                const node_offer *n = node(h.sink);
                bool listed = false;
                for (size_t i = 0; i < n->codes.size(); ++i) {
                    if (n->codes[i] == f.code) {
                        const auto &l = n->pixelformats[i];
                        listed = std::find(l.begin(), l.end(), n->pixelformat) != l.end();
                    }
                }
                // Any format listed for the arriving code will do on another video node, as long
                // as it is the one set now and the size matches.
                if (!listed || n->width != f.width || n->height != f.height) {
                    return false;
                }
                continue;
            }
            const pad_offer *sink = pad(h.sink, h.sink_pad);
            if (sink == nullptr || sink->current.code != f.code || sink->current.width != f.width ||
                sink->current.height != f.height) {
                return false;
            }
        }
        // No link reached the capture node, so there would be no format to set on it.
        if (plan->nodes.empty()) {
            return false;
        }
        // The pads are copied in as they are, so that path_text can describe the unchanged
        // pipeline the same way as a newly planned one.
        for (const pad_offer &p : o_.pads) {
            plan->pads.push_back(
                {p.member, p.pad, p.current.code, p.current.width, p.current.height});
        }
        return true;
    }

    // --- The search ---------------------------------------------------------

    bool search(media_plan *plan, std::string *why) {
        const std::vector<uint32_t> outs = source_pads(0);
        if (outs.empty()) {
            *why = s_.members[0].name + " has no enabled link to the node";
            return false;
        }
        // The first linked source pad supplies the codes and the size; the source's other linked
        // pads have to take the same ones.
        const pad_offer *first = pad(0, outs[0]);
        if (first == nullptr) {
            *why = pad_name(0, outs[0]) + " cannot be read";
            return false;
        }
        std::vector<uint32_t> codes = first->codes;
        // A pad that lists no codes is given only the one it holds now.
        if (codes.empty()) {
            codes.push_back(first->current.code);
        }
        for (uint32_t code : codes) {
            // The budget is shared by all codes of the source, so once it is spent no further code
            // is started.
            if (tries_ > MAX_TRIES) {
                break;
            }
            uint32_t w = 0;
            uint32_t h = 0;
            sensor_size(*first, code, r_.mode, &w, &h);
            bool ok = true;
            for (uint32_t out : outs) {
                const pad_offer *p = pad(0, out);
                if (p == nullptr || !pad_takes(*p, code, w, h)) {
                    refuse(0, pad_name(0, out) + " refuses " + mbus_code_name(code) + " " +
                                  size_text(w, h));
                    ok = false;
                    break;
                }
                pads_.push_back({0, out, code, w, h});
                // The source pad goes into pads_ before anything below it, and apply_plan relies
                // on that order.
                if (!reach(0, out, code, w, h, 1)) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                plan->change = true;
                plan->pads = pads_;
                plan->nodes = nodes_;
                // Moves the capture node to the front, where media_pipeline_setup takes it from
                // and where apply_plan, going backwards, sets it last. The other nodes keep their
                // order.
                std::stable_partition(plan->nodes.begin(), plan->nodes.end(),
                                      [&](const node_setting &n) { return n.member == s_.node; });
                return true;
            }
            // Settings of the failed code must go, or the next code would find pads already
            // assigned and be refused for a conflict.
            pads_.clear();
            nodes_.clear();
        }
        *why = refusal_.empty() ? "no code reaches the node" : refusal_;
        return false;
    }

  private:
    // Keeps the deepest refusal, and the first one among equals: after one at depth 3, another at
    // depth 1 or 3 is dropped. The deepest shows how far the best attempt got, which says more
    // than a code turned away at the start.
    void refuse(int depth, std::string what) {
        if (depth > refusal_depth_) {
            refusal_depth_ = depth;
            refusal_ = std::move(what);
        }
    }
    // The setting the current attempt has given a pad, or null. The pointer is into pads_, so it
    // must not be used after anything is appended.
    const pad_setting *assigned(size_t member, uint32_t index) const {
        for (const pad_setting &p : pads_) {
            if (p.member == member && p.pad == index) {
                return &p;
            }
        }
        return nullptr;
    }
    const node_setting *assigned_node(size_t member) const {
        for (const node_setting &n : nodes_) {
            if (n.member == member) {
                return &n;
            }
        }
        return nullptr;
    }

    // Carries code and size from a source pad over every enabled link that
    // leaves it, choosing the codes further down; false (with the refusal
    // recorded) when some pad below takes nothing that works.
    bool reach(size_t member, uint32_t out, uint32_t code, uint32_t w, uint32_t h, int depth) {
        // Every link leaving the pad has to work, not just the one towards the capture node. The
        // settings added before a failure stay in place here; pass_on or search removes them.
        for (const media_hop &hop : s_.hops) {
            if (hop.source != member || hop.source_pad != out) {
                continue;
            }
            if (s_.members[hop.sink].video_node) {
                const uint32_t f = node_format(hop.sink, code);
                if (f == 0) {
                    refuse(depth, node_refusal(hop.sink, code));
                    return false;
                }
                if (const node_setting *n = assigned_node(hop.sink)) {
                    // Two links into one video node are fine when they ask for the same format and
                    // size, as it can hold only one.
                    if (n->pixelformat != f || n->width != w || n->height != h) {
                        refuse(depth, s_.members[hop.sink].name + " is reached twice");
                        return false;
                    }
                    continue;
                }
                nodes_.push_back({hop.sink, f, w, h});
                continue;
            }
            const pad_offer *sink = pad(hop.sink, hop.sink_pad);
            if (sink == nullptr || !pad_takes(*sink, code, w, h)) {
                refuse(depth, pad_name(hop.sink, hop.sink_pad) + " refuses " +
                                  mbus_code_name(code) + " " + size_text(w, h));
                return false;
            }
            if (const pad_setting *a = assigned(hop.sink, hop.sink_pad)) {
                // A pad fed twice, or a loop back to a pad already set: it
                // can only hold one format.
                if (a->code != code || a->width != w || a->height != h) {
                    refuse(depth, pad_name(hop.sink, hop.sink_pad) + " refuses " +
                                      mbus_code_name(code) + " " + size_text(w, h));
                    return false;
                }
                // The pad already holds this same format and has been followed further, or is
                // being followed now, so going on would repeat work or run round a loop for ever.
                continue;
            }
            // Recorded before the source pads are visited, so that a loop leading back here finds
            // the pad assigned and stops.
            pads_.push_back({hop.sink, hop.sink_pad, code, w, h});
            // The size goes on unchanged from sink to source: only the code may differ between the
            // two sides of an entity.
            for (uint32_t next : source_pads(hop.sink)) {
                if (!pass_on(hop.sink, next, code, w, h, depth + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Chooses the code a source pad sends on: the one that arrives when the
    // pad lists it (scalers and receivers pass it through, and a receiver
    // that lists every code at its source converts none of them), else
    // the first it lists that works below (a debayer's RGB codes).
    bool pass_on(size_t member, uint32_t out, uint32_t code, uint32_t w, uint32_t h, int depth) {
        const pad_offer *p = pad(member, out);
        if (p == nullptr) {
            refuse(depth, pad_name(member, out) + " cannot be read");
            return false;
        }
        // Another sink pad of the same entity got here first. The code already chosen for this pad
        // stands, whatever code arrives now, and only the size has to agree.
        if (const pad_setting *a = assigned(member, out)) {
            return a->width == w && a->height == h;
        }
        // Example: SRGGB10_1X10 arrives at a pad that lists only RGB888_1X24 and RGB565_1X16. The
        // arriving code is not among them, so RGB888_1X24 is tried first, then RGB565_1X16. Had
        // the pad listed SRGGB10_1X10 as well, that would be the only candidate.
        std::vector<uint32_t> candidates;
        if (p->codes.empty() ||
            std::find(p->codes.begin(), p->codes.end(), code) != p->codes.end()) {
            candidates.push_back(code);
        } else {
            candidates = p->codes;
        }
        for (uint32_t c : candidates) {
            if (++tries_ > MAX_TRIES) {
                // The depth is chosen to outrank any real one: each entity passed adds only two,
                // so this message replaces whatever was recorded and is not replaced itself.
                refuse(1000000, "the pipeline offers too many codes to try");
                return false;
            }
            if (!pad_takes(*p, c, w, h)) {
                refuse(depth, pad_name(member, out) + " refuses " + mbus_code_name(c) + " " +
                                  size_text(w, h));
                continue;
            }
            // Everything tried below this point is appended to the end of the two vectors, so
            // their lengths are enough to restore the state.
            const size_t pads_before = pads_.size();
            const size_t nodes_before = nodes_.size();
            pads_.push_back({member, out, c, w, h});
            // Success leaves the settings in place; they are the plan.
            if (reach(member, out, c, w, h, depth + 1)) {
                return true;
            }
            // Drops this pad together with all that was set beneath it, before the next candidate
            // starts.
            pads_.resize(pads_before);
            nodes_.resize(nodes_before);
        }
        return false;
    }

    const media_stream &s_;
    const media_offers &o_;
    const media_rules &r_;
    std::vector<pad_setting> pads_;
    std::vector<node_setting> nodes_;
    // Counts candidates over the whole search and is not reset between the source's codes.
    long tries_ = 0;
    // Below every real depth, so that a refusal at depth 0 is recorded too.
    int refusal_depth_ = -1;
    std::string refusal_;
};

// The line's part for the entities of the node's path: the source with its
// code and size, every entity after it with the code or size it changes.
std::string path_text(const media_stream &s, const media_plan &plan) {
    auto setting = [&](size_t member, uint32_t pad) -> const pad_setting * {
        for (const pad_setting &p : plan.pads) {
            if (p.member == member && p.pad == pad) {
                return &p;
            }
        }
        return nullptr;
    };
    std::string line;
    uint32_t code = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    // For a sensor sending SRGGB10_1X10 at 1920x1080 through a receiver that changes nothing, the
    // line becomes the sensor's name, SRGGB10_1X10 1920x1080, then the receiver's name alone. Only
    // source pads are read, so each entity is described by what it sends on.
    for (size_t i = 0; i < s.path.size(); ++i) {
        const media_hop &hop = s.hops[s.path[i]];
        const pad_setting *p = setting(hop.source, hop.source_pad);
        if (p == nullptr) {
            continue;
        }
        line += s.members[hop.source].name;
        if (i == 0 || p->code != code) {
            line += " " + mbus_code_name(p->code);
        }
        if (i == 0 || p->width != w || p->height != h) {
            line += " " + size_text(p->width, p->height);
        }
        // The separator also ends the line, because the caller prints the node's path right after
        // it.
        line += " > ";
        code = p->code;
        w = p->width;
        h = p->height;
    }
    return line;
}

} // namespace

// Pure decision: 0 with *plan filled, or -1 with *why set. A pipeline that already agrees is
// preferred to a new choice, so settings made beforehand with other tools are kept when they work.
int plan_media_stream(const media_stream &stream, const media_offers &offers,
                      const media_rules &rules, media_plan *plan, std::string *why) {
    *plan = media_plan{};
    // The search starts from member 0, so a stream without members must be turned away first.
    if (stream.members.empty() || stream.path.empty()) {
        *why = "no enabled path from a source to the node";
        return -1;
    }
    planner p(stream, offers, rules);
    // A failed agrees() may have added entries, hence the fresh plan before the search.
    if (!p.agrees(plan)) {
        *plan = media_plan{};
        if (!p.search(plan, why)) {
            return -1;
        }
    }
    plan->line = path_text(stream, *plan);
    return 0;
}

// --- The kernel side ---------------------------------------------------------

namespace {

// Identifies a node by its device number, which the graph also records, so the name under /dev
// does not matter. False when the path cannot be read or is not a character device.
bool device_number(const char *path, uint32_t *major_out, uint32_t *minor_out) {
    struct stat st;
    if (kio::stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    *major_out = major(st.st_rdev);
    *minor_out = minor(st.st_rdev);
    return true;
}

// Reads a media device's topology: the counts, then the objects. The graph
// may change in between (a driver binding); it is read again then, a few
// times. Counts beyond any real graph are refused rather than allocated.
int read_topology(int fd, const std::string &path, media_topology *t, std::string *why) {
    media_v2_topology q;
    // With the array pointers zero the kernel fills in only the counts and the version.
    std::memset(&q, 0, sizeof q);
    if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &q) != 0) {
        *why = "MEDIA_IOC_G_TOPOLOGY failed on " + path;
        return -1;
    }
    for (int attempt = 0; attempt < TOPOLOGY_ATTEMPTS; ++attempt) {
        // Taken from q on every round, since a changed graph brings new counts that need the same
        // limit before memory is allocated for them.
        const uint32_t counts[4] = {q.num_entities, q.num_interfaces, q.num_pads, q.num_links};
        for (uint32_t c : counts) {
            if (c > MAX_TOPOLOGY_OBJECTS) {
                *why = path + " reports " + std::to_string(c) + " objects of one kind";
                return -1;
            }
        }
        // One more element than counted keeps every pointer valid and shows
        // whether the driver wrote past what it was given.
        t->entities.assign(q.num_entities + 1, media_v2_entity{});
        t->interfaces.assign(q.num_interfaces + 1, media_v2_interface{});
        t->pads.assign(q.num_pads + 1, media_v2_pad{});
        t->links.assign(q.num_links + 1, media_v2_link{});
        media_v2_topology r;
        std::memset(&r, 0, sizeof r);
        r.num_entities = q.num_entities;
        r.num_interfaces = q.num_interfaces;
        r.num_pads = q.num_pads;
        r.num_links = q.num_links;
        r.ptr_entities = reinterpret_cast<uintptr_t>(t->entities.data());
        r.ptr_interfaces = reinterpret_cast<uintptr_t>(t->interfaces.data());
        r.ptr_pads = reinterpret_cast<uintptr_t>(t->pads.data());
        r.ptr_links = reinterpret_cast<uintptr_t>(t->links.data());
        const int rc = xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &r);
        // ENOSPC says that the arrays are too small for the graph as it is now, which calls for
        // another round and is not a failure.
        if (rc != 0 && errno != ENOSPC) {
            *why = "MEDIA_IOC_G_TOPOLOGY failed on " + path;
            return -1;
        }
        // The arrays are accepted only if the version is the one the counts came with; otherwise
        // objects of two states of the graph could be mixed.
        if (rc == 0 && r.topology_version == q.topology_version &&
            r.num_entities <= q.num_entities && r.num_interfaces <= q.num_interfaces &&
            r.num_pads <= q.num_pads && r.num_links <= q.num_links) {
            // Cuts off the spare element, and any that were not filled, so that later loops see
            // real objects only.
            t->entities.resize(r.num_entities);
            t->interfaces.resize(r.num_interfaces);
            t->pads.resize(r.num_pads);
            t->links.resize(r.num_links);
            return 0;
        }
        // The graph changed: what the second call counted is the new size.
        q = r;
    }
    *why = "the topology of " + path + " keeps changing";
    return -1;
}

// The /dev path of each device number asked for, looked up among the V4L2
// nodes; "" for a number no node has.
std::map<std::pair<uint32_t, uint32_t>, std::string>
node_paths(const std::set<std::pair<uint32_t, uint32_t>> &wanted) {
    // A number that no node has gets no entry here, and the caller finds that out by looking it
    // up.
    std::map<std::pair<uint32_t, uint32_t>, std::string> found;
    for (const char *prefix : {"/dev/v4l-subdev", "/dev/video"}) {
        // Ends as soon as every number is found; the second prefix is then not scanned at all.
        // Numbers that name no node are simply skipped, as the names may have gaps.
        for (int n = 0; n < MAX_NODE_NUMBER && found.size() < wanted.size(); ++n) {
            const std::string path = prefix + std::to_string(n);
            uint32_t ma = 0;
            uint32_t mi = 0;
            if (device_number(path.c_str(), &ma, &mi) && wanted.count({ma, mi}) != 0) {
                found.emplace(std::make_pair(ma, mi), path);
            }
        }
    }
    return found;
}

// A list the driver ends with EINVAL; any other error is a failure (-1).
// ENOTTY on the first index means the pad lists nothing.
template <typename Record, typename Take>
int enumerate(int fd, unsigned long request, Record proto, Take take) {
    for (uint32_t i = 0; i < MAX_ENUM; ++i) {
        // A fresh copy for each index, because the driver writes its answer into the record and
        // may change the fields of the question.
        Record r = proto;
        r.index = i;
        if (xioctl(fd, request, &r) != 0) {
            // EINVAL at index 0 is an empty list and at a later index the normal end. ENOTTY
            // counts as empty only at index 0; later on it is a failure.
            return errno == EINVAL || (i == 0 && errno == ENOTTY) ? 0 : -1;
        }
        take(r);
    }
    // The limit was reached: the first 64 records are kept and the list counts as complete.
    return 0;
}

// A member's device node: its own descriptor, or (the capture node) the
// caller's, which is only borrowed.
struct opened_member {
    // Stays unset for the capture node, so destroying the members closes only what was opened
    // here. Ioctls use fd, which is filled in for both kinds.
    UniqueFd own;
    int fd = -1;
    std::string path;
};

// VIDIOC_S_FMT is what the default stands for, so another request passed to failed_on needs a case
// of its own.
const char *request_text(unsigned long r) {
    switch (r) {
    case VIDIOC_SUBDEV_ENUM_MBUS_CODE:
        return "VIDIOC_SUBDEV_ENUM_MBUS_CODE";
    case VIDIOC_SUBDEV_ENUM_FRAME_SIZE:
        return "VIDIOC_SUBDEV_ENUM_FRAME_SIZE";
    case VIDIOC_SUBDEV_G_FMT:
        return "VIDIOC_SUBDEV_G_FMT";
    case VIDIOC_SUBDEV_S_FMT:
        return "VIDIOC_SUBDEV_S_FMT";
    case VIDIOC_ENUM_FMT:
        return "VIDIOC_ENUM_FMT";
    case VIDIOC_G_FMT:
        return "VIDIOC_G_FMT";
    default:
        return "VIDIOC_S_FMT";
    }
}

std::string failed_on(unsigned long request, const std::string &what) {
    return std::string(request_text(request)) + " failed on " + what;
}

// Reads what every reached pad and video node offers.
int read_offers(const media_stream &s, std::vector<opened_member> &fds, uint32_t type,
                media_offers *o, std::string *why) {
    // Two passes: subdevices first, then video nodes, because a node's formats are asked for by
    // the codes its source pads were found to offer.
    for (size_t m = 0; m < s.members.size(); ++m) {
        const media_member &mem = s.members[m];
        const int fd = fds[m].fd;
        if (mem.video_node) {
            continue;
        }
        // Only pads that a hop uses are read. An entity's other pads take no part in the plan and
        // are never set.
        std::vector<uint32_t> pads;
        for (const media_hop &h : s.hops) {
            if (h.source == m && std::find(pads.begin(), pads.end(), h.source_pad) == pads.end()) {
                pads.push_back(h.source_pad);
            }
            if (h.sink == m && std::find(pads.begin(), pads.end(), h.sink_pad) == pads.end()) {
                pads.push_back(h.sink_pad);
            }
        }
        for (uint32_t pad : pads) {
            const std::string where = mem.name + " pad " + std::to_string(pad);
            pad_offer p;
            p.member = m;
            p.pad = pad;
            v4l2_subdev_mbus_code_enum ce;
            std::memset(&ce, 0, sizeof ce);
            ce.pad = pad;
            ce.which = V4L2_SUBDEV_FORMAT_ACTIVE;
            if (enumerate(
                    fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, ce,
                    [&](const v4l2_subdev_mbus_code_enum &r) { p.codes.push_back(r.code); }) != 0) {
                *why = failed_on(VIDIOC_SUBDEV_ENUM_MBUS_CODE, where);
                return -1;
            }
            // One entry is added per code, even an empty one, which keeps sizes in step with
            // codes.
            for (uint32_t code : p.codes) {
                std::vector<v4l2_subdev_frame_size_enum> sizes;
                v4l2_subdev_frame_size_enum fe;
                std::memset(&fe, 0, sizeof fe);
                fe.pad = pad;
                fe.code = code;
                fe.which = V4L2_SUBDEV_FORMAT_ACTIVE;
                if (enumerate(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, fe,
                              [&](const v4l2_subdev_frame_size_enum &r) { sizes.push_back(r); }) !=
                    0) {
                    *why = failed_on(VIDIOC_SUBDEV_ENUM_FRAME_SIZE, where);
                    return -1;
                }
                p.sizes.push_back(std::move(sizes));
            }
            v4l2_subdev_format f;
            std::memset(&f, 0, sizeof f);
            f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
            f.pad = pad;
            if (xioctl(fd, VIDIOC_SUBDEV_G_FMT, &f) != 0) {
                *why = failed_on(VIDIOC_SUBDEV_G_FMT, where);
                return -1;
            }
            p.current = f.format;
            o->pads.push_back(std::move(p));
        }
    }
    // Video nodes: the formats they make of every code that may arrive.
    for (size_t m = 0; m < s.members.size(); ++m) {
        if (!s.members[m].video_node) {
            continue;
        }
        node_offer n;
        n.member = m;
        for (const media_hop &h : s.hops) {
            if (h.sink != m) {
                continue;
            }
            for (const pad_offer &p : o->pads) {
                if (p.member != h.source || p.pad != h.source_pad) {
                    continue;
                }
                std::vector<uint32_t> codes = p.codes;
                // A pad that lists no codes still sends its current one, and agrees() looks up
                // that code, so the node has to be asked about it as well.
                codes.push_back(p.current.code);
                for (uint32_t c : codes) {
                    if (std::find(n.codes.begin(), n.codes.end(), c) == n.codes.end()) {
                        n.codes.push_back(c);
                    }
                }
            }
        }
        const int fd = fds[m].fd;
        for (uint32_t c : n.codes) {
            std::vector<uint32_t> formats;
            v4l2_fmtdesc d;
            std::memset(&d, 0, sizeof d);
            d.type = type;
            // Limits the list to pixel formats the node can make from this code; without it the
            // list would not depend on the code at all.
            d.mbus_code = c;
            if (enumerate(fd, VIDIOC_ENUM_FMT, d,
                          [&](const v4l2_fmtdesc &r) { formats.push_back(r.pixelformat); }) != 0) {
                *why = failed_on(VIDIOC_ENUM_FMT, fds[m].path);
                return -1;
            }
            n.pixelformats.push_back(std::move(formats));
        }
        v4l2_format f;
        std::memset(&f, 0, sizeof f);
        f.type = type;
        if (xioctl(fd, VIDIOC_G_FMT, &f) != 0) {
            *why = failed_on(VIDIOC_G_FMT, fds[m].path);
            return -1;
        }
        // The two layouts share one union, so the fields must be read through the member that
        // belongs to the buffer type. The same type is used for every video node of the stream.
        const bool mp = type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        n.pixelformat = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
        n.width = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
        n.height = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
        o->nodes.push_back(std::move(n));
    }
    return 0;
}

// Sets one video node and insists on the exact result. Width, height and pixel format are given;
// the rest is zero and left for the driver to fill in.
int set_node_format(int fd, uint32_t type, const node_setting &n, const std::string &path,
                    std::string *why) {
    v4l2_format f;
    std::memset(&f, 0, sizeof f);
    f.type = type;
    const bool mp = type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (mp) {
        f.fmt.pix_mp.width = n.width;
        f.fmt.pix_mp.height = n.height;
        f.fmt.pix_mp.pixelformat = n.pixelformat;
    } else {
        f.fmt.pix.width = n.width;
        f.fmt.pix.height = n.height;
        f.fmt.pix.pixelformat = n.pixelformat;
    }
    if (xioctl(fd, VIDIOC_S_FMT, &f) != 0) {
        *why = failed_on(VIDIOC_S_FMT, path);
        return -1;
    }
    const uint32_t pf = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
    const uint32_t w = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
    const uint32_t h = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
    // A driver may answer VIDIOC_S_FMT with success and a different format. A node that adjusted
    // the size would no longer match the pad that feeds it.
    if (pf != n.pixelformat || w != n.width || h != n.height) {
        *why = path + " refuses " + fourcc_text(n.pixelformat) + " " + size_text(n.width, n.height);
        return -1;
    }
    return 0;
}

// Sets the plan from the sensor down: each pad gets its code and size, a
// sink pad with the rest of the format its source pad settled on.
int apply_plan(const media_stream &s, const media_plan &plan, const media_offers &offers,
               std::vector<opened_member> &fds, uint32_t type, std::string *why) {
    // What the driver returned for each pad set so far, by member and pad. It helps only because
    // the plan lists a source pad before the sink pads it feeds.
    std::map<std::pair<size_t, uint32_t>, v4l2_mbus_framefmt> settled;
    for (const pad_setting &p : plan.pads) {
        v4l2_subdev_format f;
        std::memset(&f, 0, sizeof f);
        f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        f.pad = p.pad;
        for (const pad_offer &o : offers.pads) {
            if (o.member == p.member && o.pad == p.pad) {
                // Starts from the pad's present format, so fields the plan says nothing of, such
                // as the colour space, are kept.
                f.format = o.current;
            }
        }
        for (const media_hop &h : s.hops) {
            if (h.sink == p.member && h.sink_pad == p.pad) {
                auto it = settled.find({h.source, h.source_pad});
                if (it != settled.end()) {
                    // Replaces that start for a sink pad: both ends of a link should agree on the
                    // remaining fields too, not only on code and size.
                    f.format = it->second;
                }
            }
        }
        // Written last, since both starting points above carry a code and size of their own.
        f.format.code = p.code;
        f.format.width = p.width;
        f.format.height = p.height;
        const std::string where = s.members[p.member].name + " pad " + std::to_string(p.pad);
        if (xioctl(fds[p.member].fd, VIDIOC_SUBDEV_S_FMT, &f) != 0) {
            *why = failed_on(VIDIOC_SUBDEV_S_FMT, where);
            return -1;
        }
        // As with video nodes, the driver may adjust the format and still report success, so the
        // answer is compared with the request.
        if (f.format.code != p.code || f.format.width != p.width || f.format.height != p.height) {
            *why =
                where + " refuses " + mbus_code_name(p.code) + " " + size_text(p.width, p.height);
            return -1;
        }
        settled[{p.member, p.pad}] = f.format;
    }
    // The other video nodes the pipeline reaches; the capture node's own
    // format is set last.
    for (auto n = plan.nodes.rbegin(); n != plan.nodes.rend(); ++n) {
        if (set_node_format(fds[n->member].fd, type, *n, fds[n->member].path, why) != 0) {
            return -1;
        }
    }
    return 0;
}

// Prints the reason and returns -1, so that a caller can report and leave in one statement.
int pipeline_failed(const std::string &why) {
    std::printf("Pipeline: %s\n", why.c_str());
    return -1;
}

} // namespace

// Returns 0 when there is nothing to set up here, -1 after printing what failed, and 1 when the
// pipeline is set, with *pixelformat holding the capture node's format. fd is the caller's open
// capture node and stays open; *pixelformat is written only with 1.
int media_pipeline_setup(int fd, const char *path, uint32_t caps, const media_rules &rules,
                         uint32_t type, uint32_t *pixelformat) {
    // With this capability the driver leaves the formats along the pipeline to user space. Without
    // it, setting the video node alone is enough.
    if ((caps & V4L2_CAP_IO_MC) == 0) {
        return 0;
    }
    uint32_t ma = 0;
    uint32_t mi = 0;
    if (!device_number(path, &ma, &mi)) {
        return 0;
    }
    media_stream stream;
    std::string why;
    bool found = false;
    // Stops at the first media device whose graph contains the node.
    for (int n = 0; n < MAX_NODE_NUMBER && !found; ++n) {
        const std::string media = "/dev/media" + std::to_string(n);
        UniqueFd mfd(xopen(media.c_str(), O_RDWR));
        // Numbers may have gaps, so a device that does not open is passed over. One that opens but
        // whose topology cannot be read ends the setup, even if the node belongs to another.
        if (!mfd.valid()) {
            continue;
        }
        media_topology topo;
        if (read_topology(mfd.get(), media, &topo, &why) != 0) {
            return pipeline_failed(why);
        }
        const int r = find_media_stream(topo, ma, mi, &stream, &why);
        if (r < 0) {
            return pipeline_failed(why);
        }
        // 0 means the node is not in this graph, and the loop goes on to the next device.
        found = r > 0;
    }
    if (!found) {
        return 0;
    }

    // Open every other member by its device node.
    std::set<std::pair<uint32_t, uint32_t>> numbers;
    for (size_t m = 0; m < stream.members.size(); ++m) {
        // The capture node is already open through fd, so its path need not be looked up.
        if (m != stream.node) {
            numbers.insert({stream.members[m].major, stream.members[m].minor});
        }
    }
    const auto paths = node_paths(numbers);
    // Runs parallel to stream.members, which lets the later steps use a member index for both.
    std::vector<opened_member> fds(stream.members.size());
    for (size_t m = 0; m < stream.members.size(); ++m) {
        const media_member &mem = stream.members[m];
        if (m == stream.node) {
            fds[m].path = path;
            // Only fd is set and own is left alone, so this function does not close the caller's
            // descriptor.
            fds[m].fd = fd;
            continue;
        }
        auto it = paths.find({mem.major, mem.minor});
        if (it == paths.end()) {
            return pipeline_failed("no device node " + std::to_string(mem.major) + ":" +
                                   std::to_string(mem.minor) + " for " + mem.name);
        }
        fds[m].path = it->second;
        fds[m].own.reset(xopen(it->second.c_str(), O_RDWR));
        fds[m].fd = fds[m].own.get();
        if (!fds[m].own.valid()) {
            return pipeline_failed("cannot open " + it->second + " of " + mem.name);
        }
    }

    media_offers offers;
    if (read_offers(stream, fds, type, &offers, &why) != 0) {
        return pipeline_failed(why);
    }
    media_plan plan;
    // A copy, because the caller's rules are const and the path has to be added for the refusal
    // messages.
    media_rules named = rules;
    named.node_path = path;
    if (plan_media_stream(stream, offers, named, &plan, &why) != 0) {
        return pipeline_failed(why);
    }
    // When the links already agree only the capture node's format is written. The front entry is
    // the capture node in either case, as both agrees() and search() put it there.
    const int r = plan.change ? apply_plan(stream, plan, offers, fds, type, &why)
                              : set_node_format(fd, type, plan.nodes.front(), path, &why);
    if (r != 0) {
        return pipeline_failed(why);
    }
    const node_setting &own = plan.nodes.front();
    std::printf("Pipeline: %s%s %s\n", plan.line.c_str(), path,
                fourcc_text(own.pixelformat).c_str());
    *pixelformat = own.pixelformat;
    return 1;
}

} // namespace lumograb
