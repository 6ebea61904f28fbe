/*
 * Answers V4L2 control requests from a table of SimControl entries, and keeps the values that are
 * set. ControlTable::ioctl() handles the queries itself and passes every read and write to
 * ext_ctrls(), with the single-control requests wrapped as a list of one. ext_ctrls() checks the
 * whole list before it changes anything. Flags that depend on another control are worked out at
 * each query rather than stored. sensor_controls() builds a ready table for tests.
 */
#include "sim_controls.h"

#include <cerrno>
#include <cstring>

namespace sim {

// Must list the same requests as the switch in ioctl(): a node that asks here first would not pass
// on a request missing from this list.
bool ControlTable::handles(unsigned long request) {
    return request == VIDIOC_QUERY_EXT_CTRL || request == VIDIOC_QUERYMENU ||
           request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS ||
           request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL;
}

// The pointer leads into `controls` and becomes invalid when that vector grows. With duplicate ids
// the first entry wins.
SimControl *ControlTable::find(uint32_t id) {
    for (SimControl &c : controls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

SimControl *ControlTable::find(const std::string &name) {
    for (SimControl &c : controls) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Adds INACTIVE while the controlling entry holds another value than active_when: Exposure Time
// carries it while Auto Exposure is 0 and loses it at 1. A controlling id that is not in the table
// leaves the control active. The flag is information only, as ext_ctrls() does not refuse an
// inactive control.
uint32_t ControlTable::flags_of(const SimControl &c) {
    uint32_t flags = c.flags;
    if (c.active_if != 0) {
        const SimControl *master = find(c.active_if);
        if (master != nullptr && master->value != c.active_when) {
            flags |= V4L2_CTRL_FLAG_INACTIVE;
        }
    }
    return flags;
}

namespace {

bool menu_type(uint32_t type) {
    return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

// As the kernel's control framework validates a value.
bool valid(const SimControl &c, int64_t v) {
    // Comes first, so that with a minimum of 0 or more the casts to size_t below see no negative
    // number.
    if (v < c.minimum || v > c.maximum) {
        return false;
    }
    if (c.type == V4L2_CTRL_TYPE_MENU) {
        const auto i = static_cast<size_t>(v);
        return i < c.items.size() && !c.items[i].empty();
    }
    if (c.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
        return static_cast<size_t>(v) < c.values.size();
    }
    // Steps count from the minimum: for 0..200 with step 4, 100 passes and 102 leaves a remainder
    // of 2 and fails. Testing for a step of 0 or 1 first also avoids a division by zero.
    return c.step <= 1 || static_cast<uint64_t>(v - c.minimum) % c.step == 0;
}

} // namespace

int ControlTable::ext_ctrls(v4l2_ext_controls *list, bool set) {
    if (list->which != V4L2_CTRL_WHICH_CUR_VAL && list->which != V4L2_CTRL_CLASS_USER &&
        list->which != V4L2_CTRL_CLASS_CAMERA && list->which != V4L2_CTRL_CLASS_IMAGE_SOURCE) {
        errno = EINVAL;
        return -1;
    }
    // Checked whole before anything is written, as the kernel does.
    for (uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control &e = list->controls[i];
        SimControl *c = find(e.id);
        // A string control is refused like an unknown id, since a SimControl keeps its value as an
        // integer only. In each refusal of this loop error_idx tells the caller which entry was at
        // fault.
        if (c == nullptr || c->type == V4L2_CTRL_TYPE_STRING) {
            list->error_idx = i;
            errno = EINVAL;
            return -1;
        }
        // A class heading carries both the read-only and the write-only flag, so reading and
        // setting it both end in EACCES.
        if (set && (c->flags & V4L2_CTRL_FLAG_READ_ONLY) != 0) {
            list->error_idx = i;
            errno = EACCES;
            return -1;
        }
        if (!set && (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) != 0) {
            list->error_idx = i;
            errno = EACCES;
            return -1;
        }
        // The two fields share storage in a union, so the type has to choose; for a 32-bit control
        // the upper half of value64 means nothing.
        const int64_t v = c->type == V4L2_CTRL_TYPE_INTEGER64 ? e.value64 : e.value;
        if (set && !valid(*c, v)) {
            list->error_idx = i;
            errno = ERANGE;
            return -1;
        }
        // Checked after the range, so a value that is out of range reports ERANGE even on a
        // control that refuses every set.
        if (set && c->refuse_set != 0) {
            list->error_idx = i;
            errno = c->refuse_set;
            return -1;
        }
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control &e = list->controls[i];
        // Cannot be null here, because the first pass has found every id.
        SimControl *c = find(e.id);
        if (set) {
            c->value = c->type == V4L2_CTRL_TYPE_INTEGER64 ? e.value64 : e.value;
            // Counts each entry written, so an id listed twice in one call adds two.
            ++c->sets;
        } else if (c->type == V4L2_CTRL_TYPE_INTEGER64) {
            e.value64 = c->value;
        } else {
            e.value = static_cast<int32_t>(c->value);
        }
    }
    return 0;
}

int ControlTable::ioctl(unsigned long request, void *arg) {
    switch (request) {
    case VIDIOC_QUERY_EXT_CTRL: {
        auto *q = static_cast<v4l2_query_ext_ctrl *>(arg);
        const uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        const uint32_t id = q->id & ~next;
        const SimControl *hit = nullptr;
        // Picks the smallest id above the given one, so the table need not be sorted. A caller
        // starts at 0, passes back each id it gets, and stops at EINVAL.
        if ((q->id & next) != 0) {
            // The next control by id, as the kernel orders them.
            for (const SimControl &c : controls) {
                if (c.id > id && (hit == nullptr || c.id < hit->id)) {
                    hit = &c;
                }
            }
        } else {
            hit = find(id);
        }
        if (hit == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // Also wipes the id and flags the caller passed in, which is why `hit` is settled before
        // this. The cleared name supplies the terminating zero that strncpy() may leave out.
        std::memset(q, 0, sizeof *q);
        q->id = hit->id;
        q->type = hit->type;
        std::strncpy(q->name, hit->name.c_str(), sizeof q->name - 1);
        q->minimum = hit->minimum;
        q->maximum = hit->maximum;
        q->step = hit->step;
        q->default_value = hit->default_value;
        q->flags = flags_of(*hit);
        q->elems = 1;
        // The maximum of a string is its length without the terminator: 31 characters need 32
        // bytes.
        q->elem_size = hit->type == V4L2_CTRL_TYPE_STRING ? static_cast<uint32_t>(hit->maximum + 1)
                       : hit->type == V4L2_CTRL_TYPE_INTEGER64 ? 8
                                                               : 4;
        if (hit->type == V4L2_CTRL_TYPE_STRING) {
            q->flags |= V4L2_CTRL_FLAG_HAS_PAYLOAD;
        }
        return 0;
    }
    case VIDIOC_QUERYMENU: {
        auto *m = static_cast<v4l2_querymenu *>(arg);
        const SimControl *c = find(m->id);
        if (c == nullptr || !menu_type(c->type) || m->index < c->minimum || m->index > c->maximum) {
            errno = EINVAL;
            return -1;
        }
        if (c->type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            if (m->index >= c->values.size()) {
                errno = EINVAL;
                return -1;
            }
            // The value shares a union with the name, so an integer menu fills this field alone.
            m->value = c->values[m->index];
            return 0;
        }
        // A skipped index gives the same error as one past the end. A caller has to try every
        // index up to the maximum: in Test Pattern 2 fails and 3 is still there.
        if (m->index >= c->items.size() || c->items[m->index].empty()) {
            errno = EINVAL;
            return -1;
        }
        std::memset(m->name, 0, sizeof m->name);
        std::strncpy(reinterpret_cast<char *>(m->name), c->items[m->index].c_str(),
                     sizeof m->name - 1);
        return 0;
    }
    case VIDIOC_G_EXT_CTRLS:
        return ext_ctrls(static_cast<v4l2_ext_controls *>(arg), false);
    case VIDIOC_S_EXT_CTRLS:
        return ext_ctrls(static_cast<v4l2_ext_controls *>(arg), true);
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto *ctrl = static_cast<v4l2_control *>(arg);
        v4l2_ext_control one{};
        one.id = ctrl->id;
        one.value = ctrl->value;
        v4l2_ext_controls list{};
        list.which = V4L2_CTRL_WHICH_CUR_VAL;
        list.count = 1;
        list.controls = &one;
        const int r = ext_ctrls(&list, request == VIDIOC_S_CTRL);
        // Copied back on failure too, which changes nothing then, as ext_ctrls() writes to the
        // list only after all checks have passed.
        ctrl->value = one.value;
        return r;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

namespace {

// Starts the control at its default value; step, flags and the rest keep the defaults of
// SimControl.
SimControl control(uint32_t id, uint32_t type, const char *name, int64_t minimum, int64_t maximum,
                   int64_t value) {
    SimControl c;
    c.id = id;
    c.type = type;
    c.name = name;
    c.minimum = minimum;
    c.maximum = maximum;
    c.default_value = value;
    c.value = value;
    return c;
}

} // namespace

std::vector<SimControl> sensor_controls() {
    std::vector<SimControl> t;
    SimControl c =
        control(V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0);
    c.step = 0;
    c.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    t.push_back(c);
    t.push_back(control(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 128));
    // Assigning a whole new control also clears the step, flags and items left from the previous
    // one.
    c = control(V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 200, 100);
    c.step = 4;
    t.push_back(c);
    t.push_back(control(V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 0));
    t.push_back(
        control(V4L2_CID_USER_BASE + 0x1000, V4L2_CTRL_TYPE_STRING, "Sensor Name", 0, 31, 0));
    c = control(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 1, 0);
    c.items = {"Auto Mode", "Manual Mode"};
    t.push_back(c);
    c = control(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 1,
                1000, 100);
    c.active_if = V4L2_CID_EXPOSURE_AUTO;
    c.active_when = 1;
    t.push_back(c);
    c = control(V4L2_CID_LINK_FREQ, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 1, 0);
    c.values = {336000000, 456000000};
    t.push_back(c);
    c = control(V4L2_CID_PIXEL_RATE, V4L2_CTRL_TYPE_INTEGER64, "Pixel Rate", 1, INT64_MAX, 1);
    c.flags = V4L2_CTRL_FLAG_READ_ONLY;
    // Too large for 32 bits, so only the value64 path carries it whole. Written directly because
    // the control is read-only to callers.
    c.value = 5000000000LL;
    t.push_back(c);
    c = control(V4L2_CID_TEST_PATTERN, V4L2_CTRL_TYPE_MENU, "Test Pattern", 0, 3, 0);
    c.items = {"Disabled", "Vertical Color Bars", "", "Solid White"};
    t.push_back(c);
    return t;
}

} // namespace sim
