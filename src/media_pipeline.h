// Media-controller pipelines: finding the pipeline from a sensor to the
// capture node and setting a media bus code and size on its pads.
//
// On a media-controller device the capture node is the last entity of a
// graph, and every pad the stream's pipeline reaches over enabled links
// must carry the same code and size as the pad at the other end of its
// link, or STREAMON fails with EPIPE. The work is split in three: the
// topology and what each pad offers are read from the kernel, a pure
// function chooses (tests feed it from tables), and the choice is set from
// the sensor down.
#pragma once

#include <cstdint>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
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
struct media_stream {
    std::vector<media_member> members;
    std::vector<media_hop> hops;
    std::vector<size_t> path;
    size_t node = 0; // the capture node's member
};

// Finds the pipeline of the video node with device number major:minor.
// 1: found; 0: the topology has no interface with that number; -1: no
// enabled path to a source, a loop, a dangling id, or an entity in the way
// that has no device node, with `why` saying which.
int find_media_stream(const media_topology &topo, uint32_t major, uint32_t minor,
                      media_stream *stream, std::string *why);

// What a pad of a subdevice offers, as read from it.
struct pad_offer {
    size_t member = 0;
    uint32_t pad = 0;
    // Codes it lists; empty when it lists none (it takes any).
    std::vector<uint32_t> codes;
    // Sizes it lists per code, in the order of `codes`; an empty list
    // takes any size.
    std::vector<std::vector<v4l2_subdev_frame_size_enum>> sizes;
    v4l2_mbus_framefmt current{};
};

// What a video node of the pipeline offers: the pixel formats it makes of
// each code the pipeline may bring (VIDIOC_ENUM_FMT with mbus_code).
struct node_offer {
    size_t member = 0;
    std::vector<uint32_t> codes;
    std::vector<std::vector<uint32_t>> pixelformats;
    uint32_t pixelformat = 0; // current format
    uint32_t width = 0;
    uint32_t height = 0;
};

struct media_offers {
    std::vector<pad_offer> pads;
    std::vector<node_offer> nodes;
};

// A pixel format the tool can show or record.
using shown_format_fn = bool (*)(uint32_t fourcc);

struct media_rules {
    shown_format_fn shown = nullptr;
    uint32_t wanted = 0; // a pixel format the node must give, or 0
    uint32_t mode = 0;   // index of the sensor's frame size
    // How refusals name the capture node.
    const char *node_path = "the capture node";
};

// What to set: a code and size per subdevice pad, a format per video node.
struct pad_setting {
    size_t member;
    uint32_t pad;
    uint32_t code;
    uint32_t width;
    uint32_t height;
};
struct node_setting {
    size_t member;
    uint32_t pixelformat;
    uint32_t width;
    uint32_t height;
};
struct media_plan {
    // False when the pipeline already agrees: nothing is set but the node.
    bool change = false;
    // Pads in the order they are set: the sensor first, every sink pad
    // before the source pads of its entity.
    std::vector<pad_setting> pads;
    std::vector<node_setting> nodes; // the capture node's first
    // "Sensor A SRGGB8_1X8 640x480 > Debayer A BGR888_1X24 > ..."
    // without the capture node's own part.
    std::string line;
};

// Chooses codes and sizes. 0 with `plan` filled, or -1 with `why` saying
// which entity and pad refused what.
int plan_media_stream(const media_stream &stream, const media_offers &offers,
                      const media_rules &rules, media_plan *plan, std::string *why);

// The name of a media bus code without its MEDIA_BUS_FMT_ prefix, or its
// number in hex.
std::string mbus_code_name(uint32_t code);

// For the capture node open at fd (opened from `path`, buffer type `type`):
// when its driver is media-controller centric and a media device holds it,
// sets up its pipeline, prints the "Pipeline:" line and returns 1 with the
// pixel format the node is to be set to in *pixelformat (the node itself is
// left at that format and the pipeline's size). 0: nothing to do, the node
// is left as it is. -1: the pipeline cannot be made to stream; its line is
// printed.
int media_pipeline_setup(int fd, const char *path, uint32_t caps, const media_rules &rules,
                         uint32_t type, uint32_t *pixelformat);

} // namespace lumograb
