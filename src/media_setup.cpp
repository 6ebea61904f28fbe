#include "media_setup.h"

#include "kernel_io.h"
#include "media_graph.h"
#include "pixel_format.h"
#include "video_node.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace lumograb {

namespace {

// Enumerations stop here even if the driver keeps answering.
constexpr uint32_t MAX_ENUM = 64;
// Device nodes are looked for among /dev/mediaN, /dev/v4l-subdevN and
// /dev/videoN up to this N.
constexpr int MAX_NODE_NUMBER = 64;

using device_number = std::pair<uint32_t, uint32_t>; // major, minor

// The answers of open and stat that mean there is no such node; any other
// failure means one is there that could not be looked at.
bool absent(int err) {
    return err == ENOENT || err == ENODEV || err == ENXIO;
}

// --- Finding the nodes -------------------------------------------------------

// The media devices, each read in turn until one holds the node with
// device number `node`. 1: found, with its pipeline in *stream; 0: none
// holds it; -1 with `why` when one could not be opened or read, or its
// graph holds the node but no pipeline that can stream.
int find_pipeline(device_number node, const char *path, media_stream *stream, std::string *why) {
    std::string unopened;
    for (int n = 0; n < MAX_NODE_NUMBER; ++n) {
        const std::string media = "/dev/media" + std::to_string(n);
        UniqueFd fd(xopen(media.c_str(), O_RDWR));
        if (!fd.valid()) {
            // The node's media device may be a later one; a device that is
            // there but cannot be opened counts only if none holds the node.
            if (!absent(errno) && unopened.empty()) {
                unopened = media;
            }
            continue;
        }
        media_graph graph;
        if (read_media_graph(fd.get(), media, &graph, why) != 0) {
            return -1;
        }
        const int r = find_media_stream(graph, node.first, node.second, stream, why);
        if (r != 0) {
            return r;
        }
    }
    if (!unopened.empty()) {
        *why = "cannot open " + unopened + " to look for the media device of " + path;
        return -1;
    }
    return 0;
}

// Where the device nodes of some device numbers are, looked up among the
// V4L2 nodes: each number found maps to its path. A node that is there but
// cannot be looked at is remembered in *unreadable (the first one).
std::map<device_number, std::string> node_paths(const std::set<device_number> &wanted,
                                                std::string *unreadable) {
    std::map<device_number, std::string> found;
    for (const char *prefix : {"/dev/v4l-subdev", "/dev/video"}) {
        for (int n = 0; n < MAX_NODE_NUMBER && found.size() < wanted.size(); ++n) {
            const std::string path = prefix + std::to_string(n);
            struct stat st;
            if (kio::stat(path.c_str(), &st) != 0) {
                if (!absent(errno) && unreadable->empty()) {
                    *unreadable = path;
                }
                continue;
            }
            const device_number number{major(st.st_rdev), minor(st.st_rdev)};
            if (S_ISCHR(st.st_mode) && wanted.count(number) != 0) {
                found.emplace(number, path);
            }
        }
    }
    return found;
}

// A member's device node: its own descriptor, or (the capture node) the
// caller's, which is only borrowed.
struct opened_member {
    UniqueFd own;
    int fd = -1;
    std::string path;
};

// Opens every member but the capture node by its device node.
int open_members(const media_stream &s, int node_fd, const char *node_path,
                 std::vector<opened_member> *fds, std::string *why) {
    std::set<device_number> numbers;
    for (size_t m = 0; m < s.members.size(); ++m) {
        if (m != s.node) {
            numbers.insert({s.members[m].major, s.members[m].minor});
        }
    }
    std::string unreadable;
    const auto paths = node_paths(numbers, &unreadable);
    fds->resize(s.members.size());
    for (size_t m = 0; m < s.members.size(); ++m) {
        const media_member &mem = s.members[m];
        opened_member &o = (*fds)[m];
        if (m == s.node) {
            o.path = node_path;
            o.fd = node_fd;
            continue;
        }
        auto it = paths.find({mem.major, mem.minor});
        if (it == paths.end()) {
            *why = !unreadable.empty()
                       ? "cannot stat " + unreadable + " to look for the node of " + mem.name
                       : "no device node " + std::to_string(mem.major) + ":" +
                             std::to_string(mem.minor) + " for " + mem.name;
            return -1;
        }
        o.path = it->second;
        o.own.reset(xopen(it->second.c_str(), O_RDWR));
        o.fd = o.own.get();
        if (!o.own.valid()) {
            *why = "cannot open " + it->second + " of " + mem.name;
            return -1;
        }
    }
    return 0;
}

// --- Reading the offers ------------------------------------------------------

// A list the driver ends with EINVAL; any other error is a failure (-1).
// ENOTTY on the first index means the pad lists nothing.
template <typename Record, typename Take>
int enumerate(int fd, unsigned long request, Record proto, Take take) {
    for (uint32_t i = 0; i < MAX_ENUM; ++i) {
        Record r = proto;
        r.index = i;
        if (xioctl(fd, request, &r) != 0) {
            return errno == EINVAL || (i == 0 && errno == ENOTTY) ? 0 : -1;
        }
        take(r);
    }
    return 0;
}

std::string failed_on(const char *request, const std::string &what) {
    return std::string(request) + " failed on " + what;
}

// The pads of member m that the pipeline's links use, in hop order.
std::vector<uint32_t> linked_pads(const media_stream &s, size_t m) {
    std::vector<uint32_t> pads;
    auto add = [&](uint32_t pad) {
        if (std::find(pads.begin(), pads.end(), pad) == pads.end()) {
            pads.push_back(pad);
        }
    };
    for (const media_hop &h : s.hops) {
        if (h.source == m) {
            add(h.source_pad);
        }
        if (h.sink == m) {
            add(h.sink_pad);
        }
    }
    return pads;
}

// What one pad of a subdevice lists, and what it holds now.
int read_pad_offer(int fd, size_t member, uint32_t pad, const std::string &where, pad_offer *p,
                   std::string *why) {
    p->member = member;
    p->pad = pad;
    v4l2_subdev_mbus_code_enum ce;
    std::memset(&ce, 0, sizeof ce);
    ce.pad = pad;
    ce.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    if (enumerate(fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, ce,
                  [&](const v4l2_subdev_mbus_code_enum &r) { p->codes.push_back(r.code); }) != 0) {
        *why = failed_on("VIDIOC_SUBDEV_ENUM_MBUS_CODE", where);
        return -1;
    }
    for (uint32_t code : p->codes) {
        std::vector<v4l2_subdev_frame_size_enum> sizes;
        v4l2_subdev_frame_size_enum fe;
        std::memset(&fe, 0, sizeof fe);
        fe.pad = pad;
        fe.code = code;
        fe.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        if (enumerate(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, fe,
                      [&](const v4l2_subdev_frame_size_enum &r) { sizes.push_back(r); }) != 0) {
            *why = failed_on("VIDIOC_SUBDEV_ENUM_FRAME_SIZE", where);
            return -1;
        }
        p->sizes.push_back(std::move(sizes));
    }
    v4l2_subdev_format f;
    std::memset(&f, 0, sizeof f);
    f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    f.pad = pad;
    if (xioctl(fd, VIDIOC_SUBDEV_G_FMT, &f) != 0) {
        *why = failed_on("VIDIOC_SUBDEV_G_FMT", where);
        return -1;
    }
    p->current = f.format;
    return 0;
}

// What a video node makes of every code that may arrive from the pads that
// feed it (read before it), and its format now.
int read_node_offer(const media_stream &s, const std::vector<pad_offer> &pads,
                    const opened_member &node, size_t member, uint32_t type, node_offer *n,
                    std::string *why) {
    n->member = member;
    for (const media_hop &h : s.hops) {
        if (h.sink != member) {
            continue;
        }
        for (const pad_offer &p : pads) {
            if (p.member != h.source || p.pad != h.source_pad) {
                continue;
            }
            std::vector<uint32_t> codes = p.codes;
            codes.push_back(p.current.code);
            for (uint32_t c : codes) {
                if (std::find(n->codes.begin(), n->codes.end(), c) == n->codes.end()) {
                    n->codes.push_back(c);
                }
            }
        }
    }
    for (uint32_t c : n->codes) {
        std::vector<uint32_t> formats;
        v4l2_fmtdesc d;
        std::memset(&d, 0, sizeof d);
        d.type = type;
        d.mbus_code = c;
        if (enumerate(node.fd, VIDIOC_ENUM_FMT, d,
                      [&](const v4l2_fmtdesc &r) { formats.push_back(r.pixelformat); }) != 0) {
            *why = failed_on("VIDIOC_ENUM_FMT", node.path);
            return -1;
        }
        n->pixelformats.push_back(std::move(formats));
    }
    frame_format now;
    if (get_node_format(node.fd, type, &now) != 0) {
        *why = failed_on("VIDIOC_G_FMT", node.path);
        return -1;
    }
    n->pixelformat = now.pixelformat;
    n->width = now.width;
    n->height = now.height;
    return 0;
}

// Reads what every reached pad and video node offers: the subdevices
// first, since a node's offer depends on the codes that may reach it.
int read_offers(const media_stream &s, const std::vector<opened_member> &fds, uint32_t type,
                media_offers *o, std::string *why) {
    for (size_t m = 0; m < s.members.size(); ++m) {
        if (s.members[m].video_node) {
            continue;
        }
        for (uint32_t pad : linked_pads(s, m)) {
            pad_offer p;
            const std::string where = s.members[m].name + " pad " + std::to_string(pad);
            if (read_pad_offer(fds[m].fd, m, pad, where, &p, why) != 0) {
                return -1;
            }
            o->pads.push_back(std::move(p));
        }
    }
    for (size_t m = 0; m < s.members.size(); ++m) {
        if (!s.members[m].video_node) {
            continue;
        }
        node_offer n;
        if (read_node_offer(s, o->pads, fds[m], m, type, &n, why) != 0) {
            return -1;
        }
        o->nodes.push_back(std::move(n));
    }
    return 0;
}

// --- Setting the plan --------------------------------------------------------

// Sets a video node's format; a node that settles on another one refuses
// the plan.
int set_node(const opened_member &node, uint32_t type, const node_setting &n, std::string *why) {
    frame_format got;
    if (set_node_format(node.fd, type, n.width, n.height, n.pixelformat, &got) != 0) {
        *why = failed_on("VIDIOC_S_FMT", node.path);
        return -1;
    }
    if (got.pixelformat != n.pixelformat || got.width != n.width || got.height != n.height) {
        *why = node.path + " refuses " + fourcc_text(n.pixelformat).c_str() + " " +
               size_text(n.width, n.height);
        return -1;
    }
    return 0;
}

// Sets the plan from the sensor down: each pad gets its code and size, a
// sink pad with the rest of the format its source pad settled on; then the
// other video nodes the pipeline reaches, the capture node last.
int apply_plan(const media_stream &s, const media_plan &plan, const media_offers &offers,
               const std::vector<opened_member> &fds, uint32_t type, std::string *why) {
    std::map<std::pair<size_t, uint32_t>, v4l2_mbus_framefmt> settled;
    for (const pad_setting &p : plan.pads) {
        v4l2_subdev_format f;
        std::memset(&f, 0, sizeof f);
        f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        f.pad = p.pad;
        for (const pad_offer &o : offers.pads) {
            if (o.member == p.member && o.pad == p.pad) {
                f.format = o.current;
            }
        }
        for (const media_hop &h : s.hops) {
            if (h.sink == p.member && h.sink_pad == p.pad) {
                auto it = settled.find({h.source, h.source_pad});
                if (it != settled.end()) {
                    f.format = it->second;
                }
            }
        }
        f.format.code = p.code;
        f.format.width = p.width;
        f.format.height = p.height;
        const std::string where = s.members[p.member].name + " pad " + std::to_string(p.pad);
        if (xioctl(fds[p.member].fd, VIDIOC_SUBDEV_S_FMT, &f) != 0) {
            *why = failed_on("VIDIOC_SUBDEV_S_FMT", where);
            return -1;
        }
        if (f.format.code != p.code || f.format.width != p.width || f.format.height != p.height) {
            *why =
                where + " refuses " + mbus_code_name(p.code) + " " + size_text(p.width, p.height);
            return -1;
        }
        settled[{p.member, p.pad}] = f.format;
    }
    for (auto n = plan.nodes.rbegin(); n != plan.nodes.rend(); ++n) {
        if (set_node(fds[n->member], type, *n, why) != 0) {
            return -1;
        }
    }
    return 0;
}

int pipeline_failed(const std::string &why) {
    std::printf("Pipeline: %s\n", why.c_str());
    return -1;
}

} // namespace

namespace {

void hand_over_subdevices(const media_stream &s, std::vector<opened_member> &fds,
                          std::vector<media_subdevice> *subdevs) {
    if (subdevs == nullptr) {
        return;
    }
    for (size_t m = 0; m < s.members.size(); ++m) {
        if (!s.members[m].video_node && fds[m].own.valid()) {
            subdevs->push_back(
                {s.members[m].name + " (" + fds[m].path + ")", std::move(fds[m].own)});
        }
    }
}

} // namespace

int media_pipeline_setup(int fd, const char *path, uint32_t caps, const media_rules &rules,
                         uint32_t type, uint32_t *pixelformat,
                         std::vector<media_subdevice> *subdevs, bool find_only) {
    if ((caps & V4L2_CAP_IO_MC) == 0) {
        return 0;
    }
    // The number of the node already open, not of whatever the path names
    // by now; media devices name their nodes by it.
    struct stat st;
    if (kio::fstat(fd, &st) != 0) {
        return pipeline_failed(std::string("cannot read the device number of ") + path);
    }
    if (!S_ISCHR(st.st_mode)) {
        // Not a device node: no media device can hold it.
        return 0;
    }
    std::string why;
    media_stream stream;
    const int found = find_pipeline({major(st.st_rdev), minor(st.st_rdev)}, path, &stream, &why);
    if (found < 0) {
        return pipeline_failed(why);
    }
    if (found == 0) {
        return 0;
    }
    std::vector<opened_member> fds;
    if (open_members(stream, fd, path, &fds, &why) != 0) {
        return pipeline_failed(why);
    }
    if (find_only) {
        hand_over_subdevices(stream, fds, subdevs);
        return 1;
    }
    media_offers offers;
    if (read_offers(stream, fds, type, &offers, &why) != 0) {
        return pipeline_failed(why);
    }
    media_plan plan;
    media_rules named = rules;
    named.node_path = path;
    if (plan_media_stream(stream, offers, named, &plan, &why) != 0) {
        return pipeline_failed(why);
    }
    const node_setting &own = plan.nodes.front();
    const int r = plan.change ? apply_plan(stream, plan, offers, fds, type, &why)
                              : set_node(fds[stream.node], type, own, &why);
    if (r != 0) {
        return pipeline_failed(why);
    }
    std::printf("Pipeline: %s%s %s\n", plan.line.c_str(), path,
                fourcc_text(own.pixelformat).c_str());
    *pixelformat = own.pixelformat;
    hand_over_subdevices(stream, fds, subdevs);
    return 1;
}

} // namespace lumograb
