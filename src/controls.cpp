/*
 * Talks to V4L2 drivers to find the controls of open nodes and subdevices, then either lists them
 * or sets some from a name=value list. Both paths rest on query_controls, which walks a descriptor
 * and turns each driver answer into a control_info, with the items of a menu added by read_menu.
 * Setting goes in stages: split the list, query every target, resolve and check all requests,
 * write in list order, then read back for the printed line. No state is kept between calls, and
 * descriptors are used but not closed. Parsing and value checks hand their message back through
 * `why`, while code that talks to a driver prints its own.
 */
#include "controls.h"

#include "kernel_io.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/videodev2.h>

namespace lumograb {

namespace {

// A driver that never says "no more" (the same id again, or ids that go
// back) must not keep the tool asking: the walk ends there. Real devices
// have a few dozen controls, and menus a few dozen items.
constexpr int MAX_CONTROLS = 1024;
// Counts the indexes asked for, not the items found, so the ones a driver skips use it up too.
constexpr int64_t MAX_MENU_ITEMS = 256;

// The kernel's names are fixed-size arrays, so the read stops at the array's end even when no
// terminator is found there.
std::string text_of(const char *s, size_t size) {
    return std::string(s, strnlen(s, size));
}

// The default also takes any type not named here, so an unfamiliar one still gets a listing line.
const char *type_name(uint32_t type) {
    switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
        return "int";
    case V4L2_CTRL_TYPE_BOOLEAN:
        return "bool";
    case V4L2_CTRL_TYPE_MENU:
        return "menu";
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        return "intmenu";
    case V4L2_CTRL_TYPE_BUTTON:
        return "button";
    case V4L2_CTRL_TYPE_INTEGER64:
        return "int64";
    case V4L2_CTRL_TYPE_STRING:
        return "str";
    case V4L2_CTRL_TYPE_BITMASK:
        return "bitmask";
    case V4L2_CTRL_TYPE_U8:
        return "u8";
    case V4L2_CTRL_TYPE_U16:
        return "u16";
    case V4L2_CTRL_TYPE_U32:
        return "u32";
    default:
        return "compound";
    }
}

// For both kinds the control's value is an index into the menu. An integer menu differs only in
// that its items are numbers instead of names.
bool is_menu(const control_info &c) {
    return c.type == V4L2_CTRL_TYPE_MENU || c.type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

// One number the tool reads and writes: the controls -ctrl sets and the
// listing shows a value of.
bool is_scalar(const control_info &c) {
    // Arrays and payload controls pass their data through a pointer. read_value and write_value
    // supply no buffer, so such controls must be turned away here.
    if (c.elems != 1 || (c.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) != 0) {
        return false;
    }
    switch (c.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
    case V4L2_CTRL_TYPE_INTEGER64:
    case V4L2_CTRL_TYPE_BITMASK:
        return true;
    default:
        return false;
    }
}

// The items of a menu control. 0, or -1 when the driver fails otherwise
// than by saying an index is no item.
int read_menu(int fd, control_info *c) {
    // A control that is not a menu counts as success with no items. A negative minimum cannot be
    // asked for, because the request's index is unsigned.
    if (!is_menu(*c) || c->maximum < c->minimum || c->minimum < 0) {
        return 0;
    }
    // Both ends are known to be non-negative here, so the subtraction cannot overflow. A menu from
    // 0 to 1000 is cut to last = 0 + 256 - 1 = 255.
    const int64_t last =
        c->maximum - c->minimum >= MAX_MENU_ITEMS ? c->minimum + MAX_MENU_ITEMS - 1 : c->maximum;
    for (int64_t i = c->minimum; i <= last && i <= INT32_MAX; ++i) {
        v4l2_querymenu m;
        // The request goes to the kernel as a whole, so reserved fields must be zero and not stack
        // leftovers.
        std::memset(&m, 0, sizeof m);
        m.id = c->id;
        m.index = static_cast<uint32_t>(i);
        // An index the driver skips (EINVAL) is no item; only the others
        // are listed.
        if (xioctl(fd, VIDIOC_QUERYMENU, &m) != 0) {
            if (errno == EINVAL) {
                continue;
            }
            return -1;
        }
        std::string name;
        // The kernel keeps value and name in one union: an integer menu fills the number, a plain
        // menu the text.
        if (c->type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            name = std::to_string(static_cast<long long>(m.value));
        } else {
            name = text_of(reinterpret_cast<const char *>(m.name), sizeof m.name);
        }
        c->menu.push_back(control_menu_item{m.index, name});
    }
    return 0;
}

// The menu stays empty here; query_controls has read_menu fill it afterwards, since that takes
// further requests to the driver.
control_info info_of(const v4l2_query_ext_ctrl &q) {
    control_info c;
    c.id = q.id;
    c.type = q.type;
    c.title = text_of(q.name, sizeof q.name);
    c.name = control_option_name(c.title.c_str());
    c.minimum = q.minimum;
    c.maximum = q.maximum;
    c.step = q.step;
    c.default_value = q.default_value;
    c.flags = q.flags;
    c.elems = q.elems;
    return c;
}

// The control's current value. 0, or -1 with errno from the driver.
int read_value(int fd, const control_info &c, int64_t *value) {
    // Sends a request list with a single entry. 64-bit controls answer in value64 and the others
    // in the 32-bit value, so the type chooses the field. On failure *value is left as it was.
    v4l2_ext_control one;
    std::memset(&one, 0, sizeof one);
    one.id = c.id;
    v4l2_ext_controls list;
    std::memset(&list, 0, sizeof list);
    list.which = V4L2_CTRL_WHICH_CUR_VAL;
    list.count = 1;
    list.controls = &one;
    if (xioctl(fd, VIDIOC_G_EXT_CTRLS, &list) != 0) {
        return -1;
    }
    *value = c.type == V4L2_CTRL_TYPE_INTEGER64 ? one.value64 : one.value;
    return 0;
}

// Success does not mean the driver kept exactly this number, as it may adjust it; that is why
// apply_controls reads the control again before printing.
int write_value(int fd, const control_info &c, int64_t value) {
    v4l2_ext_control one;
    std::memset(&one, 0, sizeof one);
    one.id = c.id;
    if (c.type == V4L2_CTRL_TYPE_INTEGER64) {
        one.value64 = value;
    } else {
        one.value = static_cast<int32_t>(value);
    }
    v4l2_ext_controls list;
    std::memset(&list, 0, sizeof list);
    list.which = V4L2_CTRL_WHICH_CUR_VAL;
    list.count = 1;
    list.controls = &one;
    return xioctl(fd, VIDIOC_S_EXT_CTRLS, &list);
}

// "1 (Vertical Color Bars)" for a menu, "16" for anything else.
std::string value_text(const control_info &c, int64_t value) {
    std::string s = std::to_string(static_cast<long long>(value));
    if (is_menu(c)) {
        // An index without a listed item, such as one the driver skipped, is printed as the bare
        // number.
        for (const control_menu_item &m : c.menu) {
            if (m.index == value) {
                s += " (" + m.name + ")";
            }
        }
    }
    return s;
}

// A whole number as written: an optional '-', then decimal digits or 0x
// and hex digits, nothing else. A leading 0 is decimal, not octal.
bool parse_number(const std::string &text, int64_t *value, bool *overflow) {
    *overflow = false;
    // Example: for "-0x1F", digits points at "0x1F", hex is true and first points at "1F". strtoll
    // then gets the whole text, since base 16 accepts both the sign and the prefix, and gives -31.
    const char *s = text.c_str();
    const char *digits = s[0] == '-' ? s + 1 : s;
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *first = hex ? digits + 2 : digits;
    // Catches the empty text, a lone "-" and a bare "0x".
    if (*first == '\0') {
        return false;
    }
    // strtoll alone would skip leading blanks, accept a '+' and stop quietly at the first odd
    // character, so every character is checked first. The cast keeps bytes above 127 from reaching
    // the ctype functions as negative values.
    for (const char *p = first; *p != '\0'; ++p) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*p))
                  : std::isdigit(static_cast<unsigned char>(*p)))) {
            return false;
        }
    }
    // strtoll sets errno only on error, so an ERANGE left from earlier would pass for an overflow.
    errno = 0;
    const long long v = std::strtoll(s, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) {
        *overflow = true;
        // Still a number, only too large, so callers can answer "out of range" instead of "not a
        // number". *value is not written in this case.
        return true;
    }
    *value = v;
    return true;
}

// Read-only and volatile together give "read-only,volatile", in the table's order. The returned
// pointer belongs to *out and lasts only until that string changes or goes away.
const char *flag_names(uint32_t flags, std::string *out) {
    struct Flag {
        uint32_t bit;
        const char *name;
    };
    static const Flag table[] = {
        {V4L2_CTRL_FLAG_READ_ONLY, "read-only"}, {V4L2_CTRL_FLAG_WRITE_ONLY, "write-only"},
        {V4L2_CTRL_FLAG_INACTIVE, "inactive"},   {V4L2_CTRL_FLAG_VOLATILE, "volatile"},
        {V4L2_CTRL_FLAG_GRABBED, "grabbed"},
    };
    // The emptiness of *out decides whether a comma is written, so old text must go first.
    out->clear();
    for (const Flag &f : table) {
        if ((flags & f.bit) != 0) {
            *out += out->empty() ? "" : ",";
            *out += f.name;
        }
    }
    return out->c_str();
}

// One line of the listing, without its newline.
std::string listing_line(int fd, const control_info &c) {
    // A plain control comes out like "gain (int): min=0 max=255 step=1 default=16 value=16" after
    // the tab.
    std::string line = "\t" + c.name + " (" + type_name(c.type);
    if (c.elems > 1) {
        line += "[" + std::to_string(c.elems) + "]";
    }
    line += ")";
    if (c.type != V4L2_CTRL_TYPE_BUTTON) {
        line += ": min=" + std::to_string(static_cast<long long>(c.minimum)) +
                " max=" + std::to_string(static_cast<long long>(c.maximum));
        // A menu's or a switch's every value is listed or obvious.
        if (!is_menu(c) && c.type != V4L2_CTRL_TYPE_BOOLEAN) {
            line += " step=" + std::to_string(static_cast<unsigned long long>(c.step));
        }
    }
    if (is_scalar(c)) {
        line += " default=" + value_text(c, c.default_value);
        // Reading a write-only control is refused by the driver, so its value is left out. Any
        // other failed read shows "?" and the listing goes on.
        if ((c.flags & V4L2_CTRL_FLAG_WRITE_ONLY) == 0) {
            int64_t value = 0;
            line += " value=" + (read_value(fd, c, &value) == 0 ? value_text(c, value) : "?");
        }
    }
    std::string flags;
    if (*flag_names(c.flags, &flags) != '\0') {
        line += " flags=" + flags;
    }
    if (!c.menu.empty()) {
        line += "; items:";
        // Indexes are printed along with the names because a menu may have gaps, and the index is
        // what a numeric value in a list selects.
        for (size_t i = 0; i < c.menu.size(); ++i) {
            line += (i == 0 ? " " : ", ") + std::to_string(c.menu[i].index) + ": " + c.menu[i].name;
        }
    }
    return line;
}

// A request resolved to its place: target is an index into the caller's targets, and info is a
// copy of the control's record.
struct found_control {
    size_t target;
    control_info info;
};

} // namespace

// Example: in "Gain (dB)" the blank and the bracket set gap once, and the 'd' after them writes
// one '_', giving "gain_db". The closing bracket sets gap again, but no letter follows, so nothing
// is written.
std::string control_option_name(const char *title) {
    std::string s;
    bool gap = false;
    for (const char *p = title; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isalnum(c)) {
            if (gap) {
                s += '_';
            }
            gap = false;
            s += static_cast<char>(std::tolower(c));
        } else if (!s.empty()) {
            // Reached only once something has been kept, which is what stops a leading '_'.
            gap = true;
        }
    }
    return s;
}

// The walk hands the driver the last id seen and gets the next higher one. On -1 the vector holds
// the controls read before the failure.
int query_controls(int fd, const std::string &label, std::vector<control_info> *controls) {
    controls->clear();
    uint32_t last = 0;
    for (int n = 0; n < MAX_CONTROLS; ++n) {
        v4l2_query_ext_ctrl q;
        std::memset(&q, 0, sizeof q);
        // Each flag covers one kind, simple or compound; with both set a single walk returns all
        // of them.
        q.id = last | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        if (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) != 0) {
            // EINVAL: past the last control; ENOTTY: a node without any.
            if (errno == EINVAL || errno == ENOTTY) {
                return 0;
            }
            std::printf("Controls: VIDIOC_QUERY_EXT_CTRL failed on %s\n", label.c_str());
            return -1;
        }
        const uint32_t id = q.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        if (id <= last) {
            return 0;
        }
        // Must come before the skip below: otherwise a skipped control would be returned again and
        // again until MAX_CONTROLS ended the walk.
        last = id;
        if (q.type == V4L2_CTRL_TYPE_CTRL_CLASS || (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) {
            continue;
        }
        q.id = id;
        control_info c = info_of(q);
        if (read_menu(fd, &c) < 0) {
            std::printf("Controls: VIDIOC_QUERYMENU failed on %s\n", label.c_str());
            return -1;
        }
        controls->push_back(std::move(c));
    }
    // Running into MAX_CONTROLS is no error; the controls read so far stand.
    return 0;
}

// Commas split first, so a value can never contain one. A menu item whose name has a comma can
// still be given by its index or in its option-name spelling.
int parse_control_list(const char *list, std::vector<control_request> *requests, std::string *why) {
    requests->clear();
    const std::string all = list;
    size_t start = 0;
    while (true) {
        const size_t comma = all.find(',', start);
        const std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only the first '=' separates, so a value may hold more of them. An empty value, as in
        // "gain=", passes here and is left to control_value_of.
        const size_t eq = item.find('=');
        // Also catches an empty list and a trailing comma: after "a=1," start equals the length,
        // and substr there gives an empty string.
        if (item.empty()) {
            *why = "Controls: the list has an empty item";
            return -1;
        }
        if (eq == std::string::npos || eq == 0) {
            *why = "Controls: " + item + " is not name=value";
            return -1;
        }
        requests->push_back(control_request{item.substr(0, eq), item.substr(eq + 1)});
        if (comma == std::string::npos) {
            return 0;
        }
        start = comma + 1;
    }
}

// *value is written only on success, and `why` only on failure.
int control_value_of(const control_info &c, const std::string &text, int64_t *value,
                     std::string *why) {
    const std::string asked = "Controls: " + c.name + "=" + text;
    int64_t v = 0;
    bool overflow = false;
    const bool number = parse_number(text, &v, &overflow);
    if (is_menu(c)) {
        // Text that reads as a number is compared with indexes only. With an integer menu of 0: 8
        // and 1: 16, "1" selects 16 while "16" is refused. Other text takes the first item that
        // matches, so "50_hz" finds "50 Hz".
        for (const control_menu_item &m : c.menu) {
            if (number ? !overflow && m.index == v
                       : m.name == text ||
                             (!m.name.empty() && control_option_name(m.name.c_str()) ==
                                                     control_option_name(text.c_str()))) {
                *value = m.index;
                return 0;
            }
        }
        *why = asked + " is not a menu item";
        return -1;
    }
    if (!number) {
        *why = asked + " is not a number";
        return -1;
    }
    if (c.type == V4L2_CTRL_TYPE_BOOLEAN) {
        if (overflow || (v != 0 && v != 1)) {
            *why = asked + " is not 0 or 1";
            return -1;
        }
        *value = v;
        return 0;
    }
    // A bitmask's maximum holds the allowed bits: with 5, the value 4 passes, but 2 fails because
    // 2 & ~5 is 2. Other types need a value in range and on a step counted from the minimum: with
    // min=1 and step=2, 5 passes and 4 fails, as (4 - 1) % 2 is 1. That difference is taken
    // unsigned, so a very wide range cannot overflow it.
    if (c.type == V4L2_CTRL_TYPE_BITMASK) {
        if (overflow || v < 0 ||
            (static_cast<uint64_t>(v) & ~static_cast<uint64_t>(c.maximum)) != 0) {
            *why = asked +
                   " is out of range (mask=" + std::to_string(static_cast<long long>(c.maximum)) +
                   ")";
            return -1;
        }
    } else if (overflow || v < c.minimum || v > c.maximum ||
               (c.step > 1 &&
                (static_cast<uint64_t>(v) - static_cast<uint64_t>(c.minimum)) % c.step != 0)) {
        *why = asked +
               " is out of range (min=" + std::to_string(static_cast<long long>(c.minimum)) +
               " max=" + std::to_string(static_cast<long long>(c.maximum)) +
               " step=" + std::to_string(static_cast<unsigned long long>(c.step)) + ")";
        return -1;
    }
    *value = v;
    return 0;
}

int apply_controls(const char *list, const std::vector<control_target> &targets) {
    std::vector<control_request> requests;
    std::string why;
    if (parse_control_list(list, &requests, &why) < 0) {
        std::puts(why.c_str());
        return -1;
    }
    // Every target is queried, even those the list does not need, so a driver that cannot be read
    // stops the run before anything is set.
    std::vector<std::vector<control_info>> offered(targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
        if (query_controls(targets[t].fd, targets[t].label, &offered[t]) < 0) {
            return -1;
        }
    }

    // Everything a list can get wrong by itself is found before the first
    // control changes.
    std::vector<found_control> found;
    // found[i], values[i] and requests[i] belong to the same list item; the loops below depend on
    // that.
    std::vector<int64_t> values;
    for (const control_request &r : requests) {
        bool known = false;
        found_control here{};
        // Stops at the first target with the name, so the caller's order decides which of two
        // controls with equal names is meant.
        for (size_t t = 0; t < targets.size() && !known; ++t) {
            for (const control_info &c : offered[t]) {
                if (c.name == r.name) {
                    here = found_control{t, c};
                    known = true;
                    break;
                }
            }
        }
        if (!known) {
            std::printf("Controls: unknown control %s\n", r.name.c_str());
            return -1;
        }
        const control_info &c = here.info;
        if (!is_scalar(c)) {
            std::printf("Controls: %s (%s) cannot be set from the command line\n", c.name.c_str(),
                        type_name(c.type));
            return -1;
        }
        if ((c.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0) {
            std::printf("Controls: %s is read-only\n", c.name.c_str());
            return -1;
        }
        int64_t v = 0;
        if (control_value_of(c, r.value, &v, &why) < 0) {
            std::puts(why.c_str());
            return -1;
        }
        found.push_back(here);
        values.push_back(v);
    }

    // Writing starts here. If an item fails, the ones before it stay set.
    for (size_t i = 0; i < found.size(); ++i) {
        const control_target &t = targets[found[i].target];
        const control_info &c = found[i].info;
        // Whether a control is active depends on others (an exposure on
        // its auto mode), which earlier items of the list may have set.
        v4l2_query_ext_ctrl q;
        // The id goes without the "next" flags, so the driver describes exactly this control and
        // not the one after it.
        std::memset(&q, 0, sizeof q);
        q.id = c.id;
        if (xioctl(t.fd, VIDIOC_QUERY_EXT_CTRL, &q) != 0) {
            std::printf("Controls: VIDIOC_QUERY_EXT_CTRL failed on %s\n", t.label.c_str());
            return -1;
        }
        if ((q.flags & V4L2_CTRL_FLAG_INACTIVE) != 0) {
            std::printf("Controls: %s is inactive\n", c.name.c_str());
            return -1;
        }
        if (write_value(t.fd, c, values[i]) != 0) {
            std::printf("Controls: %s=%s could not be set on %s\n", c.name.c_str(),
                        requests[i].value.c_str(), t.label.c_str());
            return -1;
        }
    }

    // What the drivers hold now, each control once, in the list's order.
    std::string line = "Controls:";
    bool first = true;
    for (size_t i = 0; i < found.size(); ++i) {
        const control_target &t = targets[found[i].target];
        const control_info &c = found[i].info;
        // A control named twice is printed once, where it first appears. The target is compared as
        // well, since ids are unique only within one node or subdevice.
        bool again = false;
        for (size_t j = 0; j < i; ++j) {
            again = again || (found[j].target == found[i].target && found[j].info.id == c.id);
        }
        if (again) {
            continue;
        }
        // Starts from this item's value and takes that of any later repeat, so "x=1,x=2" on a
        // write-only x prints 2. For a readable control, read_value replaces it with what the
        // driver reports.
        int64_t held = values[i];
        // A write-only control holds what was written.
        for (size_t j = i + 1; j < found.size(); ++j) {
            if (found[j].target == found[i].target && found[j].info.id == c.id) {
                held = values[j];
            }
        }
        if ((c.flags & V4L2_CTRL_FLAG_WRITE_ONLY) == 0 && read_value(t.fd, c, &held) != 0) {
            std::printf("Controls: %s could not be read back from %s\n", c.name.c_str(),
                        t.label.c_str());
            return -1;
        }
        line += (first ? " " : ", ") + c.name + "=" + value_text(c, held);
        first = false;
    }
    std::puts(line.c_str());
    return 0;
}

// Each target is printed as soon as it is read, so when a later one fails the earlier listings are
// already out. A target without controls is reported as "none" and is not a failure.
int list_controls(const std::vector<control_target> &targets) {
    for (const control_target &t : targets) {
        std::vector<control_info> controls;
        if (query_controls(t.fd, t.label, &controls) < 0) {
            return -1;
        }
        if (controls.empty()) {
            std::printf("Controls of %s: none\n", t.label.c_str());
            continue;
        }
        std::printf("Controls of %s:\n", t.label.c_str());
        for (const control_info &c : controls) {
            std::puts(listing_line(t.fd, c).c_str());
        }
    }
    return 0;
}

} // namespace lumograb
