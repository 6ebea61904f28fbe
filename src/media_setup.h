// Setting up a media-controller pipeline on the kernel: finding the
// capture node's media device and the device nodes of its pipeline,
// reading what every pad and video node offers, and setting the plan
// (media_plan.h) on them from the sensor down.
#pragma once

#include "kernel_io.h"
#include "media_plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumograb {

// For the capture node open at fd (opened from `path`, buffer type `type`):
// when its driver is media-controller centric and a media device holds it,
// sets up its pipeline, prints the "Pipeline:" line and returns 1 with the
// pixel format the node is to be set to in *pixelformat (the node itself is
// left at that format and the pipeline's size). 0: nothing to do (no
// V4L2_CAP_IO_MC, or no media device holds the node), the node is left as
// it is. -1: the pipeline cannot be found or made to stream; its line is
// printed.
//
// With `subdevs`, the pipeline's subdevices (the sensor first) are handed
// over open there once it is set up, for what is set on them later (the
// controls). With `find_only`, the pipeline is only found and its nodes
// opened: nothing is set and nothing printed, and *pixelformat is left.
struct media_subdevice {
    // "Sensor A (/dev/v4l-subdev0)"
    std::string label;
    UniqueFd fd;
};
int media_pipeline_setup(int fd, const char *path, uint32_t caps, const media_rules &rules,
                         uint32_t type, uint32_t *pixelformat,
                         std::vector<media_subdevice> *subdevs = nullptr, bool find_only = false);

} // namespace lumograb
