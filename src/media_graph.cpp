#include "media_graph.h"

#include "kernel_io.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace lumograb {

namespace {

// Larger counts than any real graph has: a driver that reports more is
// not believed, and nothing that large is allocated.
constexpr uint32_t MAX_TOPOLOGY_OBJECTS = 4096;
// A topology that changes between its two reads is read again this often.
constexpr int TOPOLOGY_ATTEMPTS = 4;

uint32_t link_type(const media_v2_link &l) {
    return l.flags & MEDIA_LNK_FL_LINK_TYPE;
}

std::string entity_name(const media_v2_entity &e) {
    // The kernel ends the name with a NUL; a hostile one may not.
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

// The index of each id, the first object that has it winning.
template <typename T> std::map<uint32_t, size_t> index_of_ids(const std::vector<T> &objects) {
    std::map<uint32_t, size_t> index;
    for (size_t i = 0; i < objects.size(); ++i) {
        index.emplace(objects[i].id, i);
    }
    return index;
}

template <typename T>
T *by_id(std::vector<T> &objects, const std::map<uint32_t, size_t> &index, uint32_t id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &objects[it->second];
}

} // namespace

const media_pad *media_entity::first_sink() const {
    for (const media_pad *p : pads) {
        if (p->sink()) {
            return p;
        }
    }
    return nullptr;
}

media_graph::media_graph(const media_topology &t) {
    // Every object is placed before any pointer to it is taken; the
    // vectors never grow afterwards.
    entities_.resize(t.entities.size());
    pads_.resize(t.pads.size());
    interfaces_.resize(t.interfaces.size());
    const auto entity_index = index_of_ids(t.entities);
    const auto pad_index = index_of_ids(t.pads);
    const auto interface_index = index_of_ids(t.interfaces);

    for (size_t i = 0; i < t.entities.size(); ++i) {
        entities_[i].id = t.entities[i].id;
        entities_[i].name = entity_name(t.entities[i]);
        entities_[i].function = t.entities[i].function;
    }
    // The entity of each pad, to hang the links on.
    std::vector<media_entity *> owner(t.pads.size(), nullptr);
    for (size_t i = 0; i < t.pads.size(); ++i) {
        media_pad &p = pads_[i];
        p.id = t.pads[i].id;
        p.index = t.pads[i].index;
        p.flags = t.pads[i].flags;
        owner[i] = by_id(entities_, entity_index, t.pads[i].entity_id);
        p.entity = owner[i];
        if (owner[i] != nullptr) {
            owner[i]->pads.push_back(&p);
        }
    }
    for (size_t i = 0; i < t.interfaces.size(); ++i) {
        interfaces_[i].id = t.interfaces[i].id;
        interfaces_[i].type = t.interfaces[i].intf_type;
        interfaces_[i].major = t.interfaces[i].devnode.major;
        interfaces_[i].minor = t.interfaces[i].devnode.minor;
    }

    size_t data_links = 0;
    for (const media_v2_link &l : t.links) {
        data_links += link_type(l) == MEDIA_LNK_FL_DATA_LINK ? 1 : 0;
    }
    links_.reserve(data_links);
    std::set<uint32_t> interface_seen;
    for (const media_v2_link &l : t.links) {
        if (link_type(l) == MEDIA_LNK_FL_INTERFACE_LINK) {
            media_interface *in = by_id(interfaces_, interface_index, l.source_id);
            media_entity *e = by_id(entities_, entity_index, l.sink_id);
            if (in != nullptr && interface_seen.insert(in->id).second) {
                in->entity = e;
            }
            if (in != nullptr && e != nullptr && e->interface == nullptr) {
                e->interface = in;
            }
            continue;
        }
        if (link_type(l) != MEDIA_LNK_FL_DATA_LINK || (l.flags & MEDIA_LNK_FL_ENABLED) == 0) {
            continue;
        }
        auto source = pad_index.find(l.source_id);
        auto sink = pad_index.find(l.sink_id);
        links_.push_back(media_link{});
        media_link &ml = links_.back();
        ml.id = l.id;
        ml.source = source == pad_index.end() ? nullptr : &pads_[source->second];
        ml.sink = sink == pad_index.end() ? nullptr : &pads_[sink->second];
        // A link belongs to each end whose pad and entity are known, so a
        // walk from that end meets it, and refuses it if the other end is
        // missing.
        if (source != pad_index.end() && owner[source->second] != nullptr) {
            owner[source->second]->outputs.push_back(&ml);
        }
        if (sink != pad_index.end() && owner[sink->second] != nullptr) {
            owner[sink->second]->inputs.push_back(&ml);
        }
    }
}

const media_interface *media_graph::video_interface(uint32_t major, uint32_t minor) const {
    for (const media_interface &i : interfaces_) {
        if (i.type == MEDIA_INTF_T_V4L_VIDEO && i.major == major && i.minor == minor) {
            return &i;
        }
    }
    return nullptr;
}

// Reads a media device's topology: the counts, then the objects. The graph
// may change in between (a driver binding); it is read again then, a few
// times. Counts beyond any real graph are refused rather than allocated.
int read_media_graph(int fd, const std::string &path, media_graph *graph, std::string *why) {
    media_v2_topology q;
    std::memset(&q, 0, sizeof q);
    if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &q) != 0) {
        *why = "MEDIA_IOC_G_TOPOLOGY failed on " + path;
        return -1;
    }
    media_topology t;
    for (int attempt = 0; attempt < TOPOLOGY_ATTEMPTS; ++attempt) {
        const uint32_t counts[4] = {q.num_entities, q.num_interfaces, q.num_pads, q.num_links};
        for (uint32_t c : counts) {
            if (c > MAX_TOPOLOGY_OBJECTS) {
                *why = path + " reports " + std::to_string(c) + " objects of one kind";
                return -1;
            }
        }
        // One more element than counted keeps every pointer valid and shows
        // whether the driver wrote past what it was given.
        t.entities.assign(q.num_entities + 1, media_v2_entity{});
        t.interfaces.assign(q.num_interfaces + 1, media_v2_interface{});
        t.pads.assign(q.num_pads + 1, media_v2_pad{});
        t.links.assign(q.num_links + 1, media_v2_link{});
        media_v2_topology r;
        std::memset(&r, 0, sizeof r);
        r.num_entities = q.num_entities;
        r.num_interfaces = q.num_interfaces;
        r.num_pads = q.num_pads;
        r.num_links = q.num_links;
        r.ptr_entities = reinterpret_cast<uintptr_t>(t.entities.data());
        r.ptr_interfaces = reinterpret_cast<uintptr_t>(t.interfaces.data());
        r.ptr_pads = reinterpret_cast<uintptr_t>(t.pads.data());
        r.ptr_links = reinterpret_cast<uintptr_t>(t.links.data());
        const int rc = xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &r);
        if (rc != 0 && errno != ENOSPC) {
            *why = "MEDIA_IOC_G_TOPOLOGY failed on " + path;
            return -1;
        }
        if (rc == 0 && r.topology_version == q.topology_version &&
            r.num_entities <= q.num_entities && r.num_interfaces <= q.num_interfaces &&
            r.num_pads <= q.num_pads && r.num_links <= q.num_links) {
            t.entities.resize(r.num_entities);
            t.interfaces.resize(r.num_interfaces);
            t.pads.resize(r.num_pads);
            t.links.resize(r.num_links);
            *graph = media_graph(t);
            return 0;
        }
        // The graph changed: what the second call counted is the new size.
        q = r;
    }
    *why = "the topology of " + path + " keeps changing";
    return -1;
}

// --- The walk ----------------------------------------------------------------

namespace {

std::string broken_link(const media_link &l) {
    return "link " + std::to_string(l.id) + " names a pad or entity the topology does not hold";
}

} // namespace

int find_media_stream(const media_graph &graph, uint32_t major, uint32_t minor,
                      media_stream *stream, std::string *why) {
    *stream = media_stream{};
    const media_interface *intf = graph.video_interface(major, minor);
    if (intf == nullptr) {
        return 0;
    }
    const media_entity *node = intf->entity;
    if (node == nullptr) {
        *why = "the media device links no entity to the node";
        return -1;
    }

    // Upstream: from the node along the first enabled link into each
    // entity, to a sensor or an entity that nothing feeds.
    std::vector<const media_link *> upstream;
    std::set<const media_entity *> seen;
    const media_entity *cur = node;
    for (;;) {
        if (!seen.insert(cur).second) {
            *why = "the enabled links into " + cur->name + " go round in a loop";
            return -1;
        }
        const media_pad *sink = cur->first_sink();
        if (cur != node && (cur->function == MEDIA_ENT_F_CAM_SENSOR || sink == nullptr)) {
            break;
        }
        if (sink == nullptr) {
            *why = cur->name + " has no pad that anything could feed";
            return -1;
        }
        if (cur->inputs.empty()) {
            *why = cur->name + " pad " + std::to_string(sink->index) +
                   " has no enabled link from a source";
            return -1;
        }
        const media_link *in = cur->inputs.front();
        if (!in->whole()) {
            *why = broken_link(*in);
            return -1;
        }
        upstream.push_back(in);
        cur = in->source->entity;
    }

    // Downstream: every entity the enabled links reach from the source,
    // and every enabled link between them.
    std::vector<const media_entity *> reached;
    std::vector<const media_link *> hop_links;
    std::map<const media_entity *, size_t> member_of;
    auto add_member = [&](const media_entity &e) -> bool {
        if (member_of.count(&e) != 0) {
            return true;
        }
        media_member m;
        m.entity = e.id;
        m.name = e.name;
        m.function = e.function;
        const media_interface *i = e.interface;
        if (i == nullptr ||
            (i->type != MEDIA_INTF_T_V4L_SUBDEV && i->type != MEDIA_INTF_T_V4L_VIDEO)) {
            *why = m.name + " has no device node to set it through";
            return false;
        }
        m.video_node = i->type == MEDIA_INTF_T_V4L_VIDEO;
        m.major = i->major;
        m.minor = i->minor;
        member_of.emplace(&e, stream->members.size());
        stream->members.push_back(m);
        reached.push_back(&e);
        return true;
    };
    if (!add_member(*cur)) {
        return -1;
    }
    for (size_t next = 0; next < reached.size(); ++next) {
        for (const media_link *l : reached[next]->outputs) {
            if (!l->whole()) {
                *why = broken_link(*l);
                return -1;
            }
            if (!add_member(*l->sink->entity)) {
                return -1;
            }
            stream->hops.push_back(
                {next, l->source->index, member_of.at(l->sink->entity), l->sink->index});
            hop_links.push_back(l);
        }
    }
    stream->node = member_of.at(node);
    for (auto s = upstream.rbegin(); s != upstream.rend(); ++s) {
        for (size_t h = 0; h < hop_links.size(); ++h) {
            if (hop_links[h] == *s) {
                stream->path.push_back(h);
                break;
            }
        }
    }
    return 1;
}

} // namespace lumograb
