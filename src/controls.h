// V4L2 controls: reading what a node or subdevice offers, setting a list
// of name=value pairs where each control lives, and listing them.
//
// A capture node and the subdevices of its pipeline answer the same
// control requests. The caller hands over the places to look, in the order
// a name is looked for (on a media-controller device the sensor's
// subdevice first, then the rest of the pipeline, then the node): a name
// is set on the first place that has it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumograb {

// A place controls live: an open node or subdevice, and how lines name it
// ("/dev/video0", "Sensor A").
struct control_target {
    std::string label;
    int fd;
};

// One entry of a menu control: its index and its name (for an integer
// menu, its value written out).
struct control_menu_item {
    uint32_t index;
    std::string name;
};

// One control as VIDIOC_QUERY_EXT_CTRL describes it.
struct control_info {
    uint32_t id = 0;
    uint32_t type = 0;
    // The name as v4l2-ctl spells it ("test_pattern"), and the driver's.
    std::string name;
    std::string title;
    int64_t minimum = 0;
    int64_t maximum = 0;
    uint64_t step = 0;
    int64_t default_value = 0;
    uint32_t flags = 0;
    uint32_t elems = 1;
    std::vector<control_menu_item> menu;
};

// A driver's control name as v4l2-ctl turns it into an option name: letters
// and digits kept (lower case), every run of other characters between them
// one '_', none at either end ("Exposure Time, Absolute" is
// "exposure_time_absolute").
std::string control_option_name(const char *title);

// Reads every control of the node or subdevice open at fd, in the driver's
// order, without the class headings and the disabled ones, each menu with
// its items. 0, or -1 with "Controls: VIDIOC_QUERY_EXT_CTRL failed on
// <label>" (or VIDIOC_QUERYMENU) printed.
int query_controls(int fd, const std::string &label, std::vector<control_info> *controls);

// One name=value pair of a -ctrl list, as written.
struct control_request {
    std::string name;
    std::string value;
};

// Splits "name=value[,name=value...]". 0, or -1 with `why` holding the
// line to print (an empty item, or one without '=' or without a name).
int parse_control_list(const char *list, std::vector<control_request> *requests, std::string *why);

// The number a value text stands for on this control: a whole number in
// the control's range and on its step (decimal, or hex with 0x); 0 or 1
// for a boolean; for a menu the index of a listed item, or an item's name
// (as written, or spelt as option names are). 0, or -1 with `why` holding
// the line to print.
int control_value_of(const control_info &control, const std::string &text, int64_t *value,
                     std::string *why);

// Sets every control of `list` on the first target that has it, in the
// list's order, and prints what the drivers then hold, read back:
// "Controls: test_pattern=1 (Vertical Color Bars), gain=16". The whole list
// is checked before anything is set (unknown names, values, read-only
// controls); whether a control is inactive is asked just before it is set,
// so that a list may first switch on what makes a later control active.
// 0, or -1 after one line naming the control and what is wrong.
int apply_controls(const char *list, const std::vector<control_target> &targets);

// Prints the controls of every target: "Controls of <label>:" and a line per
// control (see README). 0, or -1 when a target's controls cannot be read.
int list_controls(const std::vector<control_target> &targets);

} // namespace lumograb
