// A media device's graph as linked objects, read once, and the walk that
// finds the pipeline of one capture node in it.
//
// MEDIA_IOC_G_TOPOLOGY gives four flat arrays that refer to each other by
// id. They are turned once into entities, pads, interfaces and links that
// point at each other, with every entity's enabled data links into it and
// out of it, so that a walk goes from one entity to the next without
// searching the arrays again. An id that names nothing the topology holds
// is kept as a link with a missing end; the walk refuses such a link when
// it meets one, and only then.
#pragma once

#include <cstdint>
#include <linux/media.h>
#include <string>
#include <vector>

namespace lumograb {

// The graph as MEDIA_IOC_G_TOPOLOGY gives it.
struct media_topology {
    std::vector<media_v2_entity> entities;
    std::vector<media_v2_interface> interfaces;
    std::vector<media_v2_pad> pads;
    std::vector<media_v2_link> links;
};

struct media_entity;
struct media_link;

// A device node of the graph: a subdevice's or a video node's.
struct media_interface {
    uint32_t id = 0;
    uint32_t type = 0; // MEDIA_INTF_T_*
    uint32_t major = 0;
    uint32_t minor = 0;
    // The entity its first interface link reaches; null when it has none,
    // or when that link names an entity the topology does not hold.
    const media_entity *entity = nullptr;
};

struct media_pad {
    uint32_t id = 0;
    uint32_t index = 0;
    uint32_t flags = 0;
    // Null when the pad names an entity the topology does not hold.
    const media_entity *entity = nullptr;
    bool sink() const { return (flags & MEDIA_PAD_FL_SINK) != 0; }
};

// An enabled data link. Either pad is null when the link names one the
// topology does not hold, or a pad of an entity it does not hold.
struct media_link {
    uint32_t id = 0;
    const media_pad *source = nullptr;
    const media_pad *sink = nullptr;
    bool whole() const {
        return source != nullptr && sink != nullptr && source->entity != nullptr &&
               sink->entity != nullptr;
    }
};

struct media_entity {
    uint32_t id = 0;
    std::string name;
    uint32_t function = 0;               // MEDIA_ENT_F_*
    std::vector<const media_pad *> pads; // in the topology's order
    // Its device node: the first interface linked to it, or null.
    const media_interface *interface = nullptr;
    // The enabled data links into and out of it, in the topology's order.
    std::vector<const media_link *> inputs;
    std::vector<const media_link *> outputs;

    // Its first sink pad, for the line that says nothing comes into it;
    // null when nothing could feed it.
    const media_pad *first_sink() const;
};

// The linked objects of one topology. Moves keep every pointer valid; the
// graph is not copied.
class media_graph {
  public:
    media_graph() = default;
    explicit media_graph(const media_topology &t);
    media_graph(const media_graph &) = delete;
    media_graph &operator=(const media_graph &) = delete;
    media_graph(media_graph &&) = default;
    media_graph &operator=(media_graph &&) = default;

    // The video node interface with device number major:minor, or null.
    const media_interface *video_interface(uint32_t major, uint32_t minor) const;

  private:
    std::vector<media_entity> entities_;
    std::vector<media_pad> pads_;
    std::vector<media_interface> interfaces_;
    std::vector<media_link> links_;
};

// Reads the topology of the media device open at fd (opened from `path`)
// into *graph. 0, or -1 with `why` saying what failed.
int read_media_graph(int fd, const std::string &path, media_graph *graph, std::string *why);

// One entity the stream's pipeline reaches.
struct media_member {
    uint32_t entity = 0;
    std::string name;
    uint32_t function = 0;
    // The device node of its interface: a subdevice, or a video node.
    bool video_node = false;
    uint32_t major = 0;
    uint32_t minor = 0;
};

// One enabled data link between two reached pads, by pad index.
struct media_hop {
    size_t source; // index into members
    uint32_t source_pad;
    size_t sink;
    uint32_t sink_pad;
};

// The pipeline of one capture node: the reached entities, the source
// first, and the enabled links between them in the order a walk from the
// source meets them. `path` lists the hops from the source to the node.
// A value of its own: it outlives the graph it was found in.
struct media_stream {
    std::vector<media_member> members;
    std::vector<media_hop> hops;
    std::vector<size_t> path;
    size_t node = 0; // the capture node's member
};

// Finds the pipeline of the video node with device number major:minor.
// 1: found; 0: the graph has no interface with that number; -1: no enabled
// path to a source, a loop, a dangling id, or an entity in the way that
// has no device node, with `why` saying which.
int find_media_stream(const media_graph &graph, uint32_t major, uint32_t minor,
                      media_stream *stream, std::string *why);

} // namespace lumograb
