// The choice of a media bus code and size for every pad of a pipeline,
// and a pixel format for its video nodes: a pure function of the pipeline
// (media_graph.h) and of what each pad and node offers, read beforehand.
// Tests feed it from tables; media_setup.cpp reads the offers and sets
// the plan.
#pragma once

#include "media_graph.h"

#include <cstdint>
#include <linux/v4l2-subdev.h>
#include <string>
#include <vector>

namespace lumograb {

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

// The names the Pipeline lines use: a media bus code without its
// MEDIA_BUS_FMT_ prefix, or its number in hex; a size as WxH.
std::string mbus_code_name(uint32_t code);
std::string size_text(uint32_t width, uint32_t height);

} // namespace lumograb
