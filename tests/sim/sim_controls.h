// Simulated V4L2 controls: a table of controls that a video node or a
// subdevice answers the control requests from, and whose values it keeps.
#pragma once

#include <cstdint>
#include <linux/videodev2.h>
#include <string>
#include <vector>

namespace sim {

struct SimControl {
    uint32_t id;
    uint32_t type; // V4L2_CTRL_TYPE_*
    std::string name;
    int64_t minimum = 0;
    int64_t maximum = 0;
    uint64_t step = 1;
    int64_t default_value = 0;
    uint32_t flags = 0;
    // Menu items by index; an empty name is an index the driver skips. For
    // integer menus, `values` holds the items instead.
    std::vector<std::string> items;
    std::vector<int64_t> values;
    int64_t value = 0; // current
    // When set, the control is inactive unless the control with this id
    // holds `active_when` (as an exposure is inactive on auto exposure).
    uint32_t active_if = 0;
    int64_t active_when = 0;
    // Non-zero: setting it fails with this error (the driver refuses).
    int refuse_set = 0;
    long sets = 0;
};

// The answers of one node.
class ControlTable {
  public:
    std::vector<SimControl> controls;
    // True for the requests this table answers.
    static bool handles(unsigned long request);
    // Same meaning as the ioctl: 0, or -1 with errno.
    int ioctl(unsigned long request, void *arg);
    SimControl *find(uint32_t id);
    SimControl *find(const std::string &name);

  private:
    uint32_t flags_of(const SimControl &c);
    int ext_ctrls(v4l2_ext_controls *list, bool set);
};

// A small table with a control of each kind a sensor has, in the order the
// driver lists them: the "User Controls" class heading, Brightness (int
// 0..255, 128), Contrast (int 0..200 step 4, 100), Horizontal Flip (bool),
// Sensor Name (a string), Auto Exposure (menu: 0 Auto Mode, 1 Manual Mode),
// Exposure Time, Absolute (int 1..1000, 100; inactive unless Auto Exposure
// is 1), Link Frequency (integer menu: 336000000, 456000000), Pixel Rate
// (int64, read-only, 5000000000) and Test Pattern (menu 0..3 whose index 2
// the driver skips).
std::vector<SimControl> sensor_controls();

} // namespace sim
