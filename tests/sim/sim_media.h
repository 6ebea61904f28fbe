// A simulated media-controller device: a media node that answers
// MEDIA_IOC_G_TOPOLOGY from a table, subdevice nodes whose pads enumerate
// codes and sizes and hold formats, and capture nodes that STREAMON only
// when every link of their pipeline carries the same code and size at both
// ends, as the kernel checks it.
#pragma once

#include "sim.h"
#include "sim_v4l2.h"

#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct SubdevPad {
    bool source = false;
    std::vector<uint32_t> codes;
    // One range for every code; empty: the pad lists no sizes.
    v4l2_subdev_frame_size_enum range{};
    bool lists_sizes = true;
    v4l2_mbus_framefmt fmt{};
    // A source pad whose code is that of this sink pad, whatever is asked
    // (a scaler); -1: it takes any code it lists (a debayer).
    int code_follows = -1;
    // A source pad whose size is that of this sink pad (a debayer); -1:
    // its own.
    int size_follows = -1;
    // Non-zero: S_FMT sets no width above this, whatever the range says.
    uint32_t width_limit = 0;
};

struct SubdevConfig {
    std::vector<SubdevPad> pads;
    // Non-zero: VIDIOC_SUBDEV_S_FMT fails with this error.
    int refuse_s_fmt = 0;
    // Enumerations answer without end (every index gives the first code
    // or size again).
    bool endless = false;
};

class SubdevNode : public Node {
  public:
    explicit SubdevNode(SubdevConfig c) : config(std::move(c)) {}
    int ioctl(unsigned long request, void *arg) override;
    SubdevConfig config;
    long s_fmt_calls = 0;
    // The subdevice's own controls (a sensor's), none unless a test adds them.
    ControlTable controls;
};

struct MediaEntity {
    std::string name;
    uint32_t function;
    // Pads of the entity, by index: true for a source pad.
    std::vector<bool> pads;
    // The node behind the entity: a path of a SubdevNode or VideoNode.
    std::string path;
    bool video = false;
};

struct MediaLink {
    uint32_t source_entity, source_pad, sink_entity, sink_pad; // indices
    bool enabled;
};

// A graph as a table, turned into a topology with ids the way the kernel
// numbers objects (one counter for all).
struct MediaGraph {
    std::vector<MediaEntity> entities;
    std::vector<MediaLink> links;
};

class MediaNode : public Node {
  public:
    explicit MediaNode(MediaGraph g);
    int ioctl(unsigned long request, void *arg) override;

    // The topology as the table gives it; tests may edit it before the run
    // to make it hostile.
    std::vector<media_v2_entity> entities;
    std::vector<media_v2_interface> interfaces;
    std::vector<media_v2_pad> pads;
    std::vector<media_v2_link> links;
    uint64_t version = 1;
    // Hostile drivers.
    // Every call of the topology after the first adds an entity, this many
    // times (a driver binding while the graph is read): the next call sees
    // more than the one before counted. A large number: a graph that never
    // settles.
    int grows = 0;
    // Counts reported this much larger than what is written, with success.
    uint32_t overstated = 0;
    // Counts reported, nothing else (a count no real graph has).
    uint32_t huge_count = 0;
    long topology_calls = 0;

    // Whether the enabled links around the capture node's entity carry the
    // same code and size at both ends (the kernel's check at STREAMON).
    bool pipeline_valid(uint32_t entity_index) const;

    MediaGraph graph;
    std::vector<uint32_t> entity_ids; // by entity index
    std::vector<std::vector<uint32_t>> pad_ids;
};

// vimc's default topology: Sensor A feeds Raw Capture 0 (/dev/video0) and
// Debayer A, which feeds the Scaler and RGB/YUV Capture (/dev/video2);
// Sensor B feeds Raw Capture 1 (/dev/video1) and Debayer B, whose link to
// the Scaler is off. Codes and sizes as vimc offers them, trimmed to a few.
struct Vimc {
    std::shared_ptr<MediaNode> media;
    std::vector<std::shared_ptr<SubdevNode>> subdevs; // by entity index, null for video
    std::vector<std::shared_ptr<VideoNode>> videos;   // video0..video2
};
MediaGraph vimc_graph();
// Adds /dev/media0, the subdevices and the capture nodes of `g` (default:
// vimc's) and returns them.
Vimc add_vimc(MediaGraph g = vimc_graph());

// Entity indices of vimc_graph().
enum VimcEntity : uint32_t {
    SENSOR_A,
    SENSOR_B,
    DEBAYER_A,
    DEBAYER_B,
    RAW_CAPTURE_0,
    RAW_CAPTURE_1,
    RGB_YUV_INPUT,
    SCALER,
    RGB_YUV_CAPTURE,
};

// The pixel format vimc's capture nodes make of a media bus code, 0 none.
uint32_t vimc_pixelformat(uint32_t code);

} // namespace sim
