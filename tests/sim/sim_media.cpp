/*
 * Simulates a media controller device with its subdevices and video nodes, and builds a ready-made
 * graph modelled on the kernel's vimc driver. Subdevice nodes negotiate a format per pad, while
 * the media node numbers the graph's objects and reports them as a topology. The two meet in the
 * pipeline check, which walks the enabled links and compares the formats the nodes hold at that
 * moment. Nodes find each other by path, so they have to be registered before the media node is
 * built, and the capture nodes are given their pipeline check last.
 */
#include "sim_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/media-bus-format.h>
#include <set>

namespace sim {

namespace {

bool listed(const std::vector<uint32_t> &codes, uint32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

int SubdevNode::ioctl(unsigned long request, void *arg) {
    switch (request) {
    case VIDIOC_SUBDEV_ENUM_MBUS_CODE: {
        auto *e = static_cast<v4l2_subdev_mbus_code_enum *>(arg);
        if (e->pad >= config.pads.size()) {
            errno = EINVAL;
            return -1;
        }
        const SubdevPad &p = config.pads[e->pad];
        // With endless set, each index gets the pad's first code, so an enumeration that waits for
        // EINVAL does not finish. A pad without codes fails even then, which keeps codes[0] valid
        // below.
        if (p.codes.empty() || (!config.endless && e->index >= p.codes.size())) {
            errno = EINVAL;
            return -1;
        }
        e->code = p.codes[config.endless ? 0 : e->index];
        return 0;
    }
    case VIDIOC_SUBDEV_ENUM_FRAME_SIZE: {
        auto *e = static_cast<v4l2_subdev_frame_size_enum *>(arg);
        if (e->pad >= config.pads.size()) {
            errno = EINVAL;
            return -1;
        }
        const SubdevPad &p = config.pads[e->pad];
        // A pad has a single size range shared by its codes, so index 0 is the only entry unless
        // endless is set.
        if (!p.lists_sizes || !listed(p.codes, e->code) || (!config.endless && e->index != 0)) {
            errno = EINVAL;
            return -1;
        }
        e->min_width = p.range.min_width;
        e->max_width = p.range.max_width;
        e->min_height = p.range.min_height;
        e->max_height = p.range.max_height;
        return 0;
    }
    case VIDIOC_SUBDEV_G_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        // Only the active format is simulated; a request for the TRY format gets EINVAL.
        if (f->pad >= config.pads.size() || f->which != V4L2_SUBDEV_FORMAT_ACTIVE) {
            errno = EINVAL;
            return -1;
        }
        f->format = config.pads[f->pad].fmt;
        return 0;
    }
    case VIDIOC_SUBDEV_S_FMT: {
        auto *f = static_cast<v4l2_subdev_format *>(arg);
        if (f->pad >= config.pads.size() || f->which != V4L2_SUBDEV_FORMAT_ACTIVE) {
            errno = EINVAL;
            return -1;
        }
        // Counted before the refusal below, so refused attempts show up too, but those with a bad
        // pad or a TRY format do not.
        ++s_fmt_calls;
        // The setting doubles as the errno to report; zero means requests are accepted.
        if (config.refuse_s_fmt != 0) {
            errno = config.refuse_s_fmt;
            return -1;
        }
        SubdevPad &p = config.pads[f->pad];
        v4l2_mbus_framefmt fmt = f->format;
        // Like vimc: a code the pad does not take becomes its first, a
        // size is clamped into its range, and what follows another pad
        // keeps following it.
        if (p.code_follows >= 0) {
            // The requested code is dropped in favour of what the followed pad holds now.
            fmt.code = config.pads[static_cast<size_t>(p.code_follows)].fmt.code;
        } else if (!listed(p.codes, fmt.code) && !p.codes.empty()) {
            fmt.code = p.codes[0];
        }
        if (p.size_follows >= 0) {
            fmt.width = config.pads[static_cast<size_t>(p.size_follows)].fmt.width;
            fmt.height = config.pads[static_cast<size_t>(p.size_follows)].fmt.height;
        } else if (p.lists_sizes) {
            fmt.width = clamp(fmt.width, p.range.min_width, p.range.max_width);
            fmt.height = clamp(fmt.height, p.range.min_height, p.range.max_height);
        }
        // Applied last, so it also cuts a width that was clamped or taken from another pad: a
        // limit of 320 turns 640 into 320 and leaves the height alone.
        if (p.width_limit != 0 && fmt.width > p.width_limit) {
            fmt.width = p.width_limit;
        }
        p.fmt = fmt;
        // Pushes the settled values, not the requested ones, to the pads that follow this one.
        // Setting a debayer() sink to 800x600 makes its source 800x600 as well, while the source
        // keeps its own code. The push goes one step only: followers of a follower are not
        // updated, and a follower's own range and limit are not applied.
        for (size_t i = 0; i < config.pads.size(); ++i) {
            SubdevPad &q = config.pads[i];
            if (q.code_follows == static_cast<int>(f->pad)) {
                q.fmt.code = fmt.code;
            }
            if (q.size_follows == static_cast<int>(f->pad)) {
                q.fmt.width = fmt.width;
                q.fmt.height = fmt.height;
            }
        }
        // The caller learns what was really set from its own record, as the call succeeds even
        // when values were adjusted.
        f->format = fmt;
        return 0;
    }
    default:
        if (ControlTable::handles(request)) {
            return controls.ioctl(request, arg);
        }
        errno = ENOTTY;
        return -1;
    }
}

// Numbers all objects from one counter, so an id is unique across kinds: entities with their pads
// first, then each interface with its link, then the data links. In vimc_graph() the first entity
// gets id 1 and its pad 2, the second 3 and 4, and the third 5 with pads 6 and 7. The numbers for
// the devices are read here once, so the nodes must already be registered with their major and
// minor set.
MediaNode::MediaNode(MediaGraph g) : graph(std::move(g)) {
    uint32_t next = 1;
    for (const MediaEntity &e : graph.entities) {
        media_v2_entity me{};
        me.id = next++;
        // The record starts zeroed and its last byte is left alone, so a name that is too long is
        // cut but still terminated.
        std::strncpy(me.name, e.name.c_str(), sizeof me.name - 1);
        me.function = e.function;
        entities.push_back(me);
        entity_ids.push_back(me.id);
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < e.pads.size(); ++i) {
            media_v2_pad p{};
            p.id = next++;
            p.entity_id = me.id;
            p.flags = e.pads[i] ? MEDIA_PAD_FL_SOURCE : MEDIA_PAD_FL_SINK;
            p.index = static_cast<uint32_t>(i);
            pads.push_back(p);
            ids.push_back(p.id);
        }
        // Indexed by entity and then pad, in graph order; the data links below turn their index
        // pairs into ids with it. An entity without pads must still add its empty list to keep the
        // positions aligned.
        pad_ids.push_back(ids);
    }
    for (size_t i = 0; i < graph.entities.size(); ++i) {
        const MediaEntity &e = graph.entities[i];
        if (e.path.empty()) {
            continue;
        }
        media_v2_interface in{};
        in.id = next++;
        in.intf_type = e.video ? MEDIA_INTF_T_V4L_VIDEO : MEDIA_INTF_T_V4L_SUBDEV;
        std::shared_ptr<Node> n = node_at(e.path);
        in.devnode.major = n ? n->major : 0;
        in.devnode.minor = n ? n->minor : 0;
        interfaces.push_back(in);
        media_v2_link l{};
        l.id = next++;
        // An interface link runs from the interface to the entity, whereas a data link joins two
        // pads.
        l.source_id = in.id;
        l.sink_id = entity_ids[i];
        l.flags = MEDIA_LNK_FL_INTERFACE_LINK | MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE;
        links.push_back(l);
    }
    for (const MediaLink &ml : graph.links) {
        media_v2_link l{};
        l.id = next++;
        // at() throws if a link names an entity or pad the graph does not have, so a badly written
        // graph fails at construction.
        l.source_id = pad_ids.at(ml.source_entity).at(ml.source_pad);
        l.sink_id = pad_ids.at(ml.sink_entity).at(ml.sink_pad);
        // The enabled state is copied here for reporting; pipeline_valid() reads graph.links
        // instead, so a change to one does not reach the other.
        l.flags = MEDIA_LNK_FL_DATA_LINK | (ml.enabled ? MEDIA_LNK_FL_ENABLED : 0);
        links.push_back(l);
    }
}

namespace {

// Copies what fits of `all` to the caller's array and says whether it all
// fitted; the count becomes the real one, as the kernel reports it.
template <typename T> bool copy_out(const std::vector<T> &all, __u32 &num, __u64 ptr) {
    // Must be worked out before num is overwritten with the real count. With room for 5 of 9
    // records, 5 are copied, num becomes 9 and the result is false.
    const bool fits = num >= all.size();
    if (ptr != 0) {
        auto *dst = reinterpret_cast<T *>(static_cast<uintptr_t>(ptr));
        const size_t n = std::min<size_t>(num, all.size());
        std::copy(all.begin(), all.begin() + static_cast<long>(n), dst);
    }
    num = static_cast<__u32>(all.size());
    // A null pointer only asks for the count, so it succeeds whatever num held.
    return fits || ptr == 0;
}

} // namespace

int MediaNode::ioctl(unsigned long request, void *arg) {
    if (request != MEDIA_IOC_G_TOPOLOGY) {
        errno = ENOTTY;
        return -1;
    }
    auto *t = static_cast<media_v2_topology *>(arg);
    ++topology_calls;
    // Starts with the second call: a caller that sized its arrays from the first answer finds one
    // more entity than it made room for. Each such call uses up one of grows, so a caller that
    // keeps retrying eventually sees a stable topology.
    if (grows > 0 && topology_calls > 1) {
        --grows;
        media_v2_entity extra{};
        extra.id = 100000 + static_cast<uint32_t>(topology_calls);
        std::strcpy(extra.name, "hotplugged");
        entities.push_back(extra);
        ++version;
    }
    t->topology_version = version;
    // Reports the counts alone and succeeds without touching the caller's arrays, even if pointers
    // were given.
    if (huge_count != 0) {
        t->num_entities = huge_count;
        t->num_interfaces = huge_count;
        t->num_pads = huge_count;
        t->num_links = huge_count;
        return 0;
    }
    // The record is packed: its counts are copied out and back.
    __u32 n[4] = {t->num_entities, t->num_interfaces, t->num_pads, t->num_links};
    // In the lines that follow, copy_out() stands to the left of && so that it runs even after an
    // earlier array was too short. Otherwise the remaining counts would not be updated.
    bool fits = copy_out(entities, n[0], t->ptr_entities);
    fits = copy_out(interfaces, n[1], t->ptr_interfaces) && fits;
    fits = copy_out(pads, n[2], t->ptr_pads) && fits;
    fits = copy_out(links, n[3], t->ptr_links) && fits;
    t->num_entities = n[0];
    t->num_interfaces = n[1];
    t->num_pads = n[2];
    t->num_links = n[3];
    // Only a call that passes an entity array is given the inflated counts; a plain count query
    // still gets the real ones. The caller is thus told of more entities and links than were
    // copied.
    if (overstated != 0 && t->ptr_entities != 0) {
        t->num_entities += overstated;
        t->num_links += overstated;
    }
    // The true counts are already in the record by now, so the caller can enlarge its arrays and
    // ask again.
    if (!fits) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

// Works in two passes: first collect the entities connected to the given one, then compare the
// formats at both ends of each enabled link among them. In vimc_graph() a walk from
// RGB_YUV_CAPTURE reaches SCALER, DEBAYER_A, SENSOR_A and, through the sensor, RAW_CAPTURE_0. That
// side branch must therefore match too, while the disabled link keeps DEBAYER_B out.
bool MediaNode::pipeline_valid(uint32_t entity_index) const {
    // The kernel's walk: every pad of an entity belongs with the others,
    // and enabled links join entities in either direction.
    std::set<uint32_t> seen{entity_index};
    std::vector<uint32_t> todo{entity_index};
    while (!todo.empty()) {
        const uint32_t e = todo.back();
        todo.pop_back();
        for (const MediaLink &l : graph.links) {
            if (!l.enabled) {
                continue;
            }
            const uint32_t other =
                l.source_entity == e ? l.sink_entity : (l.sink_entity == e ? l.source_entity : e);
            // A link that does not touch e yields e itself and is skipped. The insert succeeds
            // only for a new entity, so loops in the graph cannot keep the walk going.
            if (other != e && seen.insert(other).second) {
                todo.push_back(other);
            }
        }
    }
    auto subdev_fmt = [&](uint32_t e, uint32_t pad) -> const v4l2_mbus_framefmt * {
        // Gives a pointer into the node's own config, so the comparison sees its current format.
        // The result is null if the path does not lead to a subdevice or the pad does not exist.
        auto sd = std::dynamic_pointer_cast<SubdevNode>(node_at(graph.entities[e].path));
        return sd && pad < sd->config.pads.size() ? &sd->config.pads[pad].fmt : nullptr;
    };
    for (const MediaLink &l : graph.links) {
        // Testing the source is enough, because the walk puts both ends of an enabled link in the
        // set or neither.
        if (!l.enabled || seen.count(l.source_entity) == 0) {
            continue;
        }
        const v4l2_mbus_framefmt *src = subdev_fmt(l.source_entity, l.source_pad);
        if (src == nullptr) {
            return false;
        }
        const MediaEntity &sink = graph.entities[l.sink_entity];
        if (sink.video) {
            auto v = std::dynamic_pointer_cast<VideoNode>(node_at(sink.path));
            if (!v) {
                return false;
            }
            bool makes = false;
            // A code may appear in several entries; one that lists the capture's pixel format is
            // enough.
            for (const auto &[code, formats] : v->config.mbus_formats) {
                makes = makes || (code == src->code && listed(formats, v->fmt.fmt.pix.pixelformat));
            }
            if (!makes || v->fmt.fmt.pix.width != src->width ||
                v->fmt.fmt.pix.height != src->height) {
                return false;
            }
            continue;
        }
        const v4l2_mbus_framefmt *dst = subdev_fmt(l.sink_entity, l.sink_pad);
        // Code and size must agree exactly; field and colour space are not compared. A sensor()
        // source starts at RGB888 and a debayer() sink at SRGGB8, so an enabled link between them
        // fails until the sensor is set to the sink's Bayer code.
        if (dst == nullptr || dst->code != src->code || dst->width != src->width ||
            dst->height != src->height) {
            return false;
        }
    }
    return true;
}

// Both RGB888 and GBR888 end up as RGB24, so the mapping cannot be reversed. Zero means there is
// no matching pixel format.
uint32_t vimc_pixelformat(uint32_t code) {
    switch (code) {
    case MEDIA_BUS_FMT_BGR888_1X24:
        return V4L2_PIX_FMT_BGR24;
    case MEDIA_BUS_FMT_RGB888_1X24:
    case MEDIA_BUS_FMT_GBR888_1X24:
        return V4L2_PIX_FMT_RGB24;
    case MEDIA_BUS_FMT_SBGGR8_1X8:
        return V4L2_PIX_FMT_SBGGR8;
    case MEDIA_BUS_FMT_SRGGB8_1X8:
        return V4L2_PIX_FMT_SRGGB8;
    default:
        return 0;
    }
}

namespace {

v4l2_mbus_framefmt mbus(uint32_t code, uint32_t w = 640, uint32_t h = 480) {
    v4l2_mbus_framefmt f{};
    f.code = code;
    f.width = w;
    f.height = h;
    f.field = V4L2_FIELD_NONE;
    f.colorspace = V4L2_COLORSPACE_SRGB;
    return f;
}

v4l2_subdev_frame_size_enum any_size() {
    v4l2_subdev_frame_size_enum r{};
    r.min_width = 16;
    r.max_width = 4096;
    r.min_height = 16;
    r.max_height = 2160;
    return r;
}

// Functions rather than objects: a scenario of the simulator-backed tool
// builds vimc while static objects are still being made, in an order
// across files that nothing fixes.
std::vector<uint32_t> sensor_codes() {
    return {MEDIA_BUS_FMT_BGR888_1X24, MEDIA_BUS_FMT_RGB888_1X24, MEDIA_BUS_FMT_SBGGR8_1X8,
            MEDIA_BUS_FMT_SRGGB8_1X8};
}
std::vector<uint32_t> bayer_codes() {
    return {MEDIA_BUS_FMT_SBGGR8_1X8, MEDIA_BUS_FMT_SRGGB8_1X8};
}
// The order matters: the first code is what VIDIOC_SUBDEV_S_FMT falls back to. An unlisted code
// asked of a debayer() source thus becomes GBR888, not the RGB888 it starts with.
std::vector<uint32_t> rgb_codes() {
    return {MEDIA_BUS_FMT_GBR888_1X24, MEDIA_BUS_FMT_BGR888_1X24, MEDIA_BUS_FMT_RGB888_1X24};
}

SubdevConfig sensor() {
    SubdevPad out;
    out.source = true;
    out.codes = sensor_codes();
    out.range = any_size();
    out.fmt = mbus(MEDIA_BUS_FMT_RGB888_1X24);
    return SubdevConfig{{out}};
}

SubdevConfig debayer() {
    SubdevPad in;
    in.codes = bayer_codes();
    in.range = any_size();
    in.fmt = mbus(MEDIA_BUS_FMT_SRGGB8_1X8);
    SubdevPad out;
    out.source = true;
    out.codes = rgb_codes();
    out.range = any_size();
    out.fmt = mbus(MEDIA_BUS_FMT_RGB888_1X24);
    // Only the size follows the sink; the code is chosen on the source pad itself, since
    // converting Bayer to RGB changes it.
    out.size_follows = 0;
    return SubdevConfig{{in, out}};
}

SubdevConfig scaler() {
    SubdevPad in;
    in.codes = {MEDIA_BUS_FMT_BGR888_1X24, MEDIA_BUS_FMT_RGB888_1X24, MEDIA_BUS_FMT_GBR888_1X24};
    in.range = any_size();
    in.fmt = mbus(MEDIA_BUS_FMT_RGB888_1X24);
    // The source copies the sink's settings and then follows pad 0 in code and size. A request on
    // pad 1 is therefore answered with pad 0's values, and a change on pad 0 moves both.
    SubdevPad out = in;
    out.source = true;
    out.code_follows = 0;
    out.size_follows = 0;
    return SubdevConfig{{in, out}};
}

VideoConfig vimc_capture() {
    VideoConfig c;
    c.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
    c.no_parm = true;
    for (uint32_t pf :
         {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_SRGGB8}) {
        FrameSize s{640, 480, {}};
        s.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
        // Widths 16 to 4096 and heights 16 to 2160, each in steps of 1: the same bounds as
        // any_size(), so sizes the subdevices accept are also offered here.
        s.stepwise = {16, 4096, 1, 16, 2160, 1};
        c.formats.push_back(Format{pf, {s}});
    }
    for (uint32_t code : sensor_codes()) {
        c.mbus_formats.push_back({code, {vimc_pixelformat(code)}});
    }
    // sensor_codes() has no GBR888, yet a debayer or scaler can send it. Without this entry
    // pipeline_valid() would reject a capture fed with that code.
    c.mbus_formats.push_back({MEDIA_BUS_FMT_GBR888_1X24, {V4L2_PIX_FMT_RGB24}});
    return c;
}

} // namespace

// The entity order is part of the contract: the links name entities by constants that MediaNode
// uses as positions in this list, so moving an entry means changing the constants as well. In the
// pad lists true marks a source and false a sink. Of the three links into the scaler's sink only
// the one from DEBAYER_A starts enabled.
MediaGraph vimc_graph() {
    MediaGraph g;
    g.entities = {
        {"Sensor A", MEDIA_ENT_F_CAM_SENSOR, {true}, "/dev/v4l-subdev0", false},
        {"Sensor B", MEDIA_ENT_F_CAM_SENSOR, {true}, "/dev/v4l-subdev1", false},
        {"Debayer A",
         MEDIA_ENT_F_PROC_VIDEO_PIXEL_ENC_CONV,
         {false, true},
         "/dev/v4l-subdev2",
         false},
        {"Debayer B",
         MEDIA_ENT_F_PROC_VIDEO_PIXEL_ENC_CONV,
         {false, true},
         "/dev/v4l-subdev3",
         false},
        {"Raw Capture 0", MEDIA_ENT_F_IO_V4L, {false}, "/dev/video0", true},
        {"Raw Capture 1", MEDIA_ENT_F_IO_V4L, {false}, "/dev/video1", true},
        {"RGB/YUV Input", MEDIA_ENT_F_CAM_SENSOR, {true}, "/dev/v4l-subdev4", false},
        {"Scaler", MEDIA_ENT_F_PROC_VIDEO_SCALER, {false, true}, "/dev/v4l-subdev5", false},
        {"RGB/YUV Capture", MEDIA_ENT_F_IO_V4L, {false}, "/dev/video2", true},
    };
    g.links = {
        {SENSOR_A, 0, DEBAYER_A, 0, true},    {SENSOR_A, 0, RAW_CAPTURE_0, 0, true},
        {SENSOR_B, 0, DEBAYER_B, 0, true},    {SENSOR_B, 0, RAW_CAPTURE_1, 0, true},
        {DEBAYER_A, 1, SCALER, 0, true},      {DEBAYER_B, 1, SCALER, 0, false},
        {RGB_YUV_INPUT, 0, SCALER, 0, false}, {SCALER, 1, RGB_YUV_CAPTURE, 0, true},
    };
    return g;
}

// Registers the subdevice and video nodes first, then builds the media node, whose constructor
// looks them up by path for their device numbers, and finally hooks the pipeline check into each
// capture node.
Vimc add_vimc(MediaGraph g) {
    Vimc v;
    // Both kinds share major 81, so separate starting minors keep their device numbers apart.
    unsigned subdev_minor = 64;
    unsigned video_minor = 0;
    for (size_t i = 0; i < g.entities.size(); ++i) {
        const MediaEntity &e = g.entities[i];
        if (e.path.empty()) {
            // The null entry keeps subdevs in step with the entity indexes; videos gets no such
            // filler and is numbered by capture node alone.
            v.subdevs.push_back(nullptr);
            continue;
        }
        if (e.video) {
            VideoConfig c = vimc_capture();
            std::shared_ptr<VideoNode> node = add_video(e.path, c);
            node->major = 81;
            node->minor = video_minor++;
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
            f.fmt.pix.width = 640;
            f.fmt.pix.height = 480;
            node->ioctl(VIDIOC_S_FMT, &f);
            v.videos.push_back(node);
            v.subdevs.push_back(nullptr);
            continue;
        }
        // Chosen by function, not name, so "RGB/YUV Input" is given the sensor's settings too. Any
        // function other than these two ends up as a debayer.
        SubdevConfig c = e.function == MEDIA_ENT_F_CAM_SENSOR          ? sensor()
                         : e.function == MEDIA_ENT_F_PROC_VIDEO_SCALER ? scaler()
                                                                       : debayer();
        auto node = std::make_shared<SubdevNode>(c);
        node->major = 81;
        node->minor = subdev_minor++;
        add_node(e.path, node);
        v.subdevs.push_back(node);
    }
    v.media = std::make_shared<MediaNode>(g);
    v.media->major = 240;
    v.media->minor = 0;
    add_node("/dev/media0", v.media);
    // Held weakly so that the callbacks do not keep the media node alive; once it is gone they
    // report the pipeline as invalid.
    std::weak_ptr<MediaNode> media = v.media;
    for (size_t i = 0; i < g.entities.size(); ++i) {
        if (!g.entities[i].video) {
            continue;
        }
        auto node = std::dynamic_pointer_cast<VideoNode>(node_at(g.entities[i].path));
        const auto index = static_cast<uint32_t>(i);
        // Captures by value, because the callback runs long after the loop variables are gone.
        node->config.pipeline_valid = [media, index] {
            auto m = media.lock();
            return m && m->pipeline_valid(index);
        };
    }
    return v;
}

} // namespace sim
