/*
 * Plays a V4L2 capture device in memory: requests are answered from the tables and overrides in a
 * VideoConfig, and frames are byte patterns computed from their sequence number. S_FMT goes
 * through fill_format, whose plane sizes then decide how much memory REQBUFS allocates and how
 * much of it DQBUF fills. A client requests buffers, maps or exports them, queues them, turns
 * streaming on and dequeues; QBUF puts an index into a ring, DQBUF takes the oldest one out, and
 * poll looks at the same ring. Shared pointers tie buffers, mappings and exported dma-bufs
 * together, and their use counts decide when REQBUFS answers EBUSY.
 */
#include "sim_v4l2.h"

#include "pixel_format.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>

namespace sim {

// Frame 258 starts with the bytes 2, 1, 0, 0. From position 4 on the value is seq * 7 + pos cut to
// 8 bits, so frame 3 holds 31 at position 10, and the same position differs between neighbouring
// frames.
unsigned char frame_byte(long seq, size_t pos) {
    if (pos < 4) {
        return static_cast<unsigned char>(static_cast<unsigned long>(seq) >> (8 * pos));
    }
    return static_cast<unsigned char>(static_cast<unsigned long>(seq) * 7 + pos);
}

// Plane 0 is XORed with 0 and so equals frame_byte; plane 1 is XORed with 0x5A and plane 2 with
// 0xB4, so the sequence number in the first four bytes is altered there too.
unsigned char plane_byte(long seq, int plane, size_t pos) {
    return static_cast<unsigned char>(frame_byte(seq, pos) ^ (plane * 0x5A));
}

// With a sizeimage of 1000 the quarter is 250 and the spread 501: frame 0 gives 250, frame 1 gives
// 250 + 997 % 501 = 746. The result is at most 250 + 500. A sizeimage of 0 still gives 1, which
// dqbuf cuts to the buffer's length.
uint32_t compressed_bytesused(long seq, uint32_t sizeimage) {
    const uint32_t quarter = sizeimage / 4;
    const uint32_t spread = sizeimage / 2 + 1;
    const uint32_t n =
        quarter + static_cast<uint32_t>((static_cast<unsigned long>(seq) * 997) % spread);
    return n == 0 ? 1 : (n > sizeimage ? sizeimage : n);
}

// The first size listed also becomes the node's format at start, because the VideoNode constructor
// takes the first entry of the table.
VideoConfig simple_camera(std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    VideoConfig c;
    Format f{V4L2_PIX_FMT_YUYV, {}};
    for (auto [w, h] : sizes) {
        f.sizes.push_back(FrameSize{w, h, {{1, 30}, {1, 15}}});
    }
    c.formats.push_back(f);
    return c;
}

// The caller shares the node with the simulator, so a test can read its counters and change its
// config during a run.
std::shared_ptr<VideoNode> add_video(const std::string &path, VideoConfig config) {
    auto node = std::make_shared<VideoNode>(std::move(config));
    add_node(path, node);
    return node;
}

// G_FMT has to answer before any S_FMT, so the first size of the first format is set here. Without
// formats or sizes, fmt stays zeroed and mem_planes stays 1.
VideoNode::VideoNode(VideoConfig c) : config(std::move(c)) {
    if (!config.formats.empty() && !config.formats[0].sizes.empty()) {
        const FrameSize &s = config.formats[0].sizes[0];
        fill_format(config.formats[0].pixelformat, s.width, s.height);
    }
}

// The pointer leads into config.formats, so it holds only until that vector is changed. With
// duplicate entries the first one wins.
const Format *VideoNode::find_format(uint32_t pixelformat) const {
    for (const Format &f : config.formats) {
        if (f.pixelformat == pixelformat) {
            return &f;
        }
    }
    return nullptr;
}

// Sets fmt, mem_planes and the per-plane arrays together; format_for, frame_length and reqbufs
// read them later and rely on their agreeing. For YUYV at 640x480 a line is 1280 bytes and the
// image 1280 * 480 = 614400. The overrides of the config come after the computed values, so they
// win.
void VideoNode::fill_format(uint32_t pixelformat, uint32_t width, uint32_t height) {
    fmt = v4l2_format{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = pixelformat;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // Sizes and line distances as the V4L2 layouts of the tool's format
    // table make them; a format the table lacks takes 2 bytes a pixel.
    const lumograb::pixel_format_info *info = lumograb::pixel_format_find(pixelformat);
    const Format *desc = find_format(pixelformat);
    const uint32_t table_planes = info != nullptr ? info->mem_planes : 1;
    // The format's own plane count beats the table's, and the cap keeps it within the arrays,
    // which have VIDEO_MAX_PLANES entries.
    mem_planes = desc != nullptr && desc->planes != 0 ? desc->planes : table_planes;
    if (mem_planes > VIDEO_MAX_PLANES) {
        mem_planes = VIDEO_MAX_PLANES;
    }
    plane_bytesperline.fill(0);
    plane_sizeimage.fill(0);
    for (uint32_t p = 0; p < VIDEO_MAX_PLANES; ++p) {
        // Memory plane p takes the shape of colour plane p. A plane beyond those the format has,
        // possible when the config forces a higher count, is shaped like the first.
        const int colour = info != nullptr && p < info->planes ? static_cast<int>(p) : 0;
        uint32_t line = width * 2;
        uint32_t rows = height;
        if (info != nullptr && info->family == lumograb::PIX_COMPRESSED) {
            line = 0;
        } else if (info != nullptr) {
            line = static_cast<uint32_t>(lumograb::plane_line_bytes(*info, colour, width));
            rows = lumograb::plane_rows(*info, colour, height);
        }
        const uint32_t asked = p == 0 ? config.bytesperline : config.later_bytesperline;
        plane_bytesperline[p] = asked != 0 ? asked : line;
        // The test is on the computed line, not on the reported one: a compressed format has no
        // lines, so its size is width * height even if the config sets a bytesperline.
        plane_sizeimage[p] = line == 0 ? width * height : plane_bytesperline[p] * rows;
    }
    if (info != nullptr && info->mem_planes == 1 && info->planes > 1) {
        // The chroma planes follow the luma in the same buffer, their lines
        // as far apart as the luma's allow (NV12: as far, YU12: half).
        const uint32_t per = info->planes == 2 ? 2 : 1;
        // The stride starts from the reported luma distance, so padding carries over to the
        // chroma. With a luma distance of 640 and h_sub 2, two planes give 640 * 2 / 2 = 640 and
        // three give 640 * 1 / 2 = 320; over 240 chroma rows both add 153600 bytes.
        const uint32_t stride = plane_bytesperline[0] * per / info->h_sub;
        plane_sizeimage[0] += stride * lumograb::plane_rows(*info, 1, height) * (info->planes - 1);
    }
    // Comes after the chroma was added, so the configured value replaces the whole first plane and
    // is not enlarged by it.
    if (config.sizeimage != 0) {
        plane_sizeimage[0] = config.sizeimage;
    }
    for (uint32_t p = 1; p < VIDEO_MAX_PLANES && config.later_sizeimage != 0; ++p) {
        plane_sizeimage[p] = config.later_sizeimage;
    }
    fmt.fmt.pix.bytesperline = plane_bytesperline[0];
    // The single-planar view of a format of several buffers: all of them.
    uint32_t total = 0;
    for (uint32_t p = 0; p < mem_planes; ++p) {
        total += plane_sizeimage[p];
    }
    fmt.fmt.pix.sizeimage = total;
}

// The flag in the config lets a test mark a format as compressed that the tool's table does not
// know. Such a format still gets the 2 bytes a pixel layout from fill_format, but its frames vary
// in length.
bool VideoNode::compressed() const {
    const lumograb::pixel_format_info *info = lumograb::pixel_format_find(fmt.fmt.pix.pixelformat);
    const Format *desc = find_format(fmt.fmt.pix.pixelformat);
    return (info != nullptr && info->family == lumograb::PIX_COMPRESSED) ||
           (desc != nullptr && (desc->flags & V4L2_FMT_FLAG_COMPRESSED) != 0);
}

// With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole device and device_caps this one
// node, so decisions about the node must use the latter.
uint32_t VideoNode::node_caps() const {
    return (config.capabilities & V4L2_CAP_DEVICE_CAPS) ? config.device_caps : config.capabilities;
}

bool VideoNode::is_capture_node() const {
    return (node_caps() & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

// A node with neither capture capability still accepts the single-planar type here;
// refuse_foreign_type is what makes such a node turn requests away.
bool VideoNode::accepts(uint32_t type) const {
    uint32_t caps = node_caps();
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0;
    }
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 || (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) == 0;
    }
    return false;
}

// Both views come from the same stored format. The multi-planar one adds the header to each
// plane's sizeimage, so 614400 picture bytes with a data_offset of 128 are reported as 614528; the
// single-planar one has no header.
void VideoNode::format_for(uint32_t type, v4l2_format *f) const {
    if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        *f = fmt;
        return;
    }
    *f = v4l2_format{};
    f->type = type;
    v4l2_pix_format_mplane &mp = f->fmt.pix_mp;
    mp.width = fmt.fmt.pix.width;
    mp.height = fmt.fmt.pix.height;
    mp.pixelformat = fmt.fmt.pix.pixelformat;
    mp.field = fmt.fmt.pix.field;
    mp.num_planes = static_cast<uint8_t>(mem_planes);
    for (uint32_t i = 0; i < mem_planes; ++i) {
        mp.plane_fmt[i].bytesperline = plane_bytesperline[i];
        mp.plane_fmt[i].sizeimage =
            plane_sizeimage[i] + (i == 0 ? config.data_offset : config.later_data_offset);
    }
}

// The queue's type was fixed by the last REQBUFS. On the single-planar queue the colour planes
// share one buffer, so the count is 1 whatever mem_planes says.
uint32_t VideoNode::queue_planes() const {
    return queue_type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? mem_planes : 1;
}

uint32_t VideoNode::header(uint32_t p) const {
    if (queue_type_ != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return 0;
    }
    return p == 0 ? config.data_offset : config.later_data_offset;
}

// On the single-planar queue p is ignored, as the one buffer takes the total that fill_format
// summed over the memory planes.
uint32_t VideoNode::frame_length(uint32_t p) const {
    if (queue_type_ != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return fmt.fmt.pix.sizeimage;
    }
    return plane_sizeimage[p] + header(p);
}

// Stepwise and continuous sizes never match, so for them the result is null and the rate logic
// built on it leaves the rate as it was asked.
const FrameSize *VideoNode::current_size() const {
    const Format *f = find_format(fmt.fmt.pix.pixelformat);
    if (f == nullptr) {
        return nullptr;
    }
    for (const FrameSize &s : f->sizes) {
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE && s.width == fmt.fmt.pix.width &&
            s.height == fmt.fmt.pix.height) {
            return &s;
        }
    }
    return nullptr;
}

// An index past the end is cut to the last interval: index 1 on a size with a single interval
// becomes 0, and it stays 0 when a longer list comes back. Callers may therefore pass size() to
// mean the last one.
void VideoNode::settle_rate() {
    const FrameSize *s = current_size();
    if (s == nullptr || s->intervals.empty()) {
        return;
    }
    if (rate_index_ >= s->intervals.size()) {
        rate_index_ = s->intervals.size() - 1;
    }
    parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm.parm.capture.timeperframe = {s->intervals[rate_index_].numerator,
                                      s->intervals[rate_index_].denominator};
    parm_set = true;
}

int VideoNode::ioctl(unsigned long request, void *arg) {
    // The three exempted requests carry no buffer type, so there is nothing foreign about them on
    // a node that does not capture.
    if (config.refuse_foreign_type && !is_capture_node() && request != VIDIOC_QUERYCAP &&
        request != VIDIOC_ENUM_FRAMESIZES && request != VIDIOC_ENUM_FRAMEINTERVALS) {
        errno = EINVAL;
        return -1;
    }
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        *cap = v4l2_capability{};
        // The strings must fit the fixed arrays of the struct, 16 bytes for the driver and 32 each
        // for card and bus_info, including the terminating zero.
        std::strcpy(reinterpret_cast<char *>(cap->driver), "sim");
        std::strcpy(reinterpret_cast<char *>(cap->card), "simulated camera");
        std::strcpy(reinterpret_cast<char *>(cap->bus_info), "platform:sim");
        cap->version = 0x060100;
        cap->capabilities = config.capabilities;
        if (config.capabilities & V4L2_CAP_DEVICE_CAPS) {
            cap->device_caps = config.device_caps;
        }
        return 0;
    }
    case VIDIOC_S_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (config.no_parm) {
            errno = ENOTTY;
            return -1;
        }
        if (!accepts(p->type)) {
            errno = EINVAL;
            return -1;
        }
        // The whole request is kept, then its rate may be replaced twice: by the fixed
        // timeperframe of the config, and after that by an interval of the current size if
        // rate_follows_size is on.
        parm = *p;
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        if (config.timeperframe.denominator != 0) {
            parm.parm.capture.timeperframe = config.timeperframe;
        }
        parm_set = true;
        if (const FrameSize *s = current_size(); config.rate_follows_size && s != nullptr) {
            // Stops at asked >= interval, n_a / d_a >= n_i / d_i, compared
            // without division; no rate asked (0 denominator) is the shortest.
            v4l2_fract asked = p->parm.capture.timeperframe;
            // With the intervals 1/15 and 1/30 and 1/20 asked, 1 * 15 < 1 * 20 skips the first and
            // 1 * 30 < 1 * 20 fails, so 1/30 is taken. The shortest is found as the last entry, so
            // the table has to list intervals from longest to shortest. If none qualifies, i ends
            // at size() and settle_rate cuts it to the last.
            size_t i = asked.denominator == 0 ? s->intervals.size() : 0;
            while (i < s->intervals.size() &&
                   uint64_t{asked.numerator} * s->intervals[i].denominator <
                       uint64_t{s->intervals[i].numerator} * asked.denominator) {
                ++i;
            }
            rate_index_ = i;
            settle_rate();
        }
        *p = parm;
        return 0;
    }
    case VIDIOC_G_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (config.no_parm) {
            errno = ENOTTY;
            return -1;
        }
        if (config.refuse_g_parm || !accepts(p->type)) {
            errno = EINVAL;
            return -1;
        }
        // The stored parm may carry another type, or none when only settle_rate filled it, so the
        // caller's type is saved and put back.
        uint32_t type = p->type;
        if (parm_set) {
            *p = parm;
            p->type = type;
        } else {
            *p = v4l2_streamparm{};
            p->type = type;
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, 30};
        }
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        // A node without an mbus table ignores the code and lists its formats as usual. With a
        // table, an unknown code gives EINVAL at index 0, which a client sees as an empty list.
        if (d->mbus_code != 0 && !config.mbus_formats.empty()) {
            for (const auto &[code, formats] : config.mbus_formats) {
                if (code == d->mbus_code && accepts(d->type) && d->index < formats.size()) {
                    d->pixelformat = formats[d->index];
                    return 0;
                }
            }
            errno = EINVAL;
            return -1;
        }
        if (!accepts(d->type) || d->index >= config.formats.size()) {
            errno = EINVAL;
            return -1;
        }
        // Index and type are inputs that the reset of the struct would wipe, so they are saved
        // first. The reset also clears mbus_code.
        uint32_t index = d->index;
        uint32_t type = d->type;
        *d = v4l2_fmtdesc{};
        d->index = index;
        d->type = type;
        d->pixelformat = config.formats[index].pixelformat;
        d->flags = config.formats[index].flags;
        const lumograb::pixel_format_info *info = lumograb::pixel_format_find(d->pixelformat);
        if (info != nullptr && info->family == lumograb::PIX_COMPRESSED) {
            d->flags |= V4L2_FMT_FLAG_COMPRESSED;
        }
        std::strcpy(reinterpret_cast<char *>(d->description), "simulated format");
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *e = static_cast<v4l2_frmsizeenum *>(arg);
        const Format *f = find_format(e->pixel_format);
        if (f == nullptr || e->index >= f->sizes.size()) {
            errno = EINVAL;
            return -1;
        }
        const FrameSize &s = f->sizes[e->index];
        // A range describes its sizes in a single answer, so any further index ends the
        // enumeration.
        if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE && e->index != 0) {
            errno = EINVAL;
            return -1;
        }
        e->type = s.type;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            e->discrete.width = s.width;
            e->discrete.height = s.height;
        } else {
            e->stepwise = s.stepwise;
        }
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *e = static_cast<v4l2_frmivalenum *>(arg);
        const Format *f = find_format(e->pixel_format);
        if (f == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // For a range only the bounds are compared, both inclusive; the step is not looked at. An
        // index past the intervals falls through to EINVAL, which ends the client's enumeration.
        for (const FrameSize &s : f->sizes) {
            bool fits =
                s.type == V4L2_FRMSIZE_TYPE_DISCRETE
                    ? s.width == e->width && s.height == e->height
                    : e->width >= s.stepwise.min_width && e->width <= s.stepwise.max_width &&
                          e->height >= s.stepwise.min_height && e->height <= s.stepwise.max_height;
            if (fits && e->index < s.intervals.size()) {
                e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                e->discrete.numerator = s.intervals[e->index].numerator;
                e->discrete.denominator = s.intervals[e->index].denominator;
                return 0;
            }
        }
        errno = EINVAL;
        return -1;
    }
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (!accepts(f->type)) {
            errno = EINVAL;
            return -1;
        }
        const bool mp = f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        uint32_t pf = mp ? f->fmt.pix_mp.pixelformat : f->fmt.pix.pixelformat;
        uint32_t asked_w = mp ? f->fmt.pix_mp.width : f->fmt.pix.width;
        uint32_t asked_h = mp ? f->fmt.pix_mp.height : f->fmt.pix.height;
        // Like a real driver, S_FMT adjusts an unknown pixel format instead of failing, here to
        // the first in the table. With an empty table any format is taken as asked.
        if (find_format(pf) == nullptr && !config.formats.empty()) {
            pf = config.formats[0].pixelformat;
        }
        uint32_t w = config.adjust_width != 0 ? config.adjust_width : asked_w;
        uint32_t h = config.adjust_height != 0 ? config.adjust_height : asked_h;
        fill_format(pf, w, h);
        // Must follow fill_format, since settle_rate looks up the intervals of the size now stored
        // in fmt.
        if (config.rate_follows_size) {
            settle_rate();
        }
        // The settled format overwrites the request, which is how the client learns what was
        // changed.
        format_for(f->type, f);
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (!accepts(f->type)) {
            errno = EINVAL;
            return -1;
        }
        format_for(f->type, f);
        return 0;
    }
    case VIDIOC_REQBUFS:
        return reqbufs(static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF:
        return querybuf(static_cast<v4l2_buffer *>(arg));
    case VIDIOC_QBUF:
        return qbuf(static_cast<v4l2_buffer *>(arg));
    case VIDIOC_DQBUF:
        return dqbuf(static_cast<v4l2_buffer *>(arg));
    case VIDIOC_EXPBUF:
        return expbuf(static_cast<v4l2_exportbuffer *>(arg));
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        auto *type = static_cast<int *>(arg);
        // While buffers exist the type must be the one they were requested with. Without buffers
        // STREAMOFF still succeeds, whereas STREAMON is refused below.
        if (!accepts(static_cast<uint32_t>(*type)) ||
            (!bufs.empty() && static_cast<uint32_t>(*type) != queue_type_)) {
            errno = EINVAL;
            return -1;
        }
        if (request == VIDIOC_STREAMOFF) {
            ++streamoffs;
            stream_off();
            return 0;
        }
        if (bufs.empty()) {
            errno = EINVAL;
            return -1;
        }
        if (config.pipeline_valid && !config.pipeline_valid()) {
            errno = EPIPE;
            return -1;
        }
        // Counts successful starts only. No buffer needs to be queued yet; until one is, DQBUF
        // answers EAGAIN.
        ++streamons;
        streaming = true;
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

// Works from use counts: a current buffer mapped once has three references, the buffer's, the
// mapping's and the local sp, and 3 - 1 - 1 = 1. An orphaned one has no buffer reference, so 2 - 1
// - 0 = 1. An exported dma-buf holds the memory as well and is counted the same way.
int VideoNode::live_buffer_mappings() const {
    long n = 0;
    for (const auto &w : all_mem_) {
        long held = 0;
        auto sp = w.lock();
        if (!sp) {
            continue;
        }
        for (const Buffer &b : bufs) {
            if (b.mem == sp) {
                held = 1;
            }
            for (const Memory &m : b.more) {
                if (m.mem == sp) {
                    held = 1;
                }
            }
        }
        // One reference is `sp` itself.
        n += sp.use_count() - 1 - held;
    }
    return static_cast<int>(n);
}

// Queued buffers go back to the client without being filled, as STREAMOFF does in V4L2, and must
// be queued again. ring_head_ can stay where it is, because slots are counted from it.
void VideoNode::stream_off() {
    streaming = false;
    ring_size_ = 0;
    for (Buffer &b : bufs) {
        b.queued = false;
    }
}

// The buffer itself holds one reference to each users count, so anything above 1 is a dma-buf or
// an import of one.
bool VideoNode::buffers_in_use() const {
    for (const Buffer &b : bufs) {
        if (b.users.use_count() > 1) {
            return true;
        }
        for (const Memory &m : b.more) {
            if (m.users.use_count() > 1) {
                return true;
            }
        }
    }
    return false;
}

// Plane 0 lives in the Buffer and plane p in more[p - 1]. The new node shares both the memory and
// the users count, so an open dma-buf keeps its bytes valid and makes reqbufs answer EBUSY.
int VideoNode::expbuf(v4l2_exportbuffer *e) {
    if (config.expbuf_error != 0) {
        errno = config.expbuf_error;
        return -1;
    }
    if (e->type != queue_type_ || e->index >= bufs.size() || e->plane >= queue_planes()) {
        errno = EINVAL;
        return -1;
    }
    const Buffer &b = bufs[e->index];
    std::shared_ptr<Node> node =
        e->plane == 0
            ? std::make_shared<DmabufNode>(b.mem, b.length, b.users)
            : std::make_shared<DmabufNode>(b.more[e->plane - 1].mem, b.more[e->plane - 1].length,
                                           b.more[e->plane - 1].users);
    e->fd = open_anonymous(node, "dmabuf");
    ++exports;
    return 0;
}

int VideoNode::reqbufs(v4l2_requestbuffers *req) {
    if (!accepts(req->type) || req->memory != V4L2_MEMORY_MMAP) {
        errno = EINVAL;
        return -1;
    }
    if (streaming) {
        errno = EBUSY;
        return -1;
    }
    // A count of 0 skips this check, so a client may free its buffers while mappings remain. The
    // dma-buf check below applies to every count.
    if (req->count > 0 && config.refuse_reqbufs_while_mapped && live_buffer_mappings() > 0) {
        errno = EBUSY;
        return -1;
    }
    if (buffers_in_use()) {
        errno = EBUSY;
        return -1;
    }
    // Count 0 frees the buffers; mappings that still exist keep their
    // memory (orphaned) until they are unmapped.
    bufs.clear();
    ring_size_ = 0;
    // Set only once the old buffers are gone, because the sizes and plane counts computed below
    // depend on it.
    queue_type_ = req->type;
    if (req->count == 0) {
        ++buffer_releases;
        return 0;
    }
    buffers_asked.push_back(req->count);
    // The limit applies after the grant: 6 asked with a limit of 4 gives 4, and a fixed grant of 6
    // would be cut to 4 as well. MAX_BUFFERS comes last because ring_ has just that many slots.
    uint32_t n = config.grant_buffers != 0 ? config.grant_buffers : req->count;
    if (config.buffer_limit != 0 && n > config.buffer_limit) {
        n = config.buffer_limit;
    }
    if (n > MAX_BUFFERS) {
        n = MAX_BUFFERS;
    }
    const auto plane_memory = [&](uint32_t i, uint32_t p) {
        const uint32_t asked = p == 0 ? config.buffer_length : config.later_buffer_length;
        Memory m;
        m.length = asked != 0 ? asked : frame_length(p);
        // The memory starts zeroed and needs the array deleter, as it comes from new[].
        m.mem = std::shared_ptr<unsigned char>(new unsigned char[m.length](),
                                               std::default_delete<unsigned char[]>());
        // Page-aligned, distinct offsets as drivers hand out.
        m.offset = i * 0x100000u + p * 0x20000u;
        // all_mem_ keeps a weak pointer, so the list can find orphaned memory without keeping it
        // alive.
        all_mem_.push_back(m.mem);
        return m;
    };
    for (uint32_t i = 0; i < n; ++i) {
        Buffer b;
        Memory first = plane_memory(i, 0);
        b.mem = first.mem;
        b.length = first.length;
        b.offset = first.offset;
        for (uint32_t p = 1; p < queue_planes(); ++p) {
            b.more.push_back(plane_memory(i, p));
        }
        bufs.push_back(std::move(b));
    }
    // The client must read this back, as it may have got more or fewer buffers than it asked for.
    req->count = n;
    return 0;
}

namespace {

// Like the V4L2 core: a multi-planar record must bring a plane array with
// room for every plane of the queue's buffers.
bool record_fits(const v4l2_buffer *b, uint32_t queue_type, uint32_t planes) {
    if (b->type != queue_type || b->memory != V4L2_MEMORY_MMAP) {
        return false;
    }
    // m is a union: on the single-planar queue it holds an offset, so planes may be looked at only
    // for the multi-planar type.
    return b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
           (b->m.planes != nullptr && b->length >= planes && b->length <= VIDEO_MAX_PLANES);
}

} // namespace

int VideoNode::querybuf(v4l2_buffer *b) {
    if (!record_fits(b, queue_type_, queue_planes()) || b->index >= bufs.size()) {
        errno = EINVAL;
        return -1;
    }
    const Buffer &buf = bufs[b->index];
    b->flags = V4L2_BUF_FLAG_MAPPED | (buf.queued ? V4L2_BUF_FLAG_QUEUED : 0);
    b->bytesused = 0;
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        for (uint32_t i = 0; i < queue_planes(); ++i) {
            // Puts the first plane into the same shape as the further ones, so that one loop
            // serves both.
            const Memory m = i == 0 ? Memory{buf.mem, buf.length, buf.offset} : buf.more[i - 1];
            v4l2_plane &p = b->m.planes[i];
            p = v4l2_plane{};
            p.length = m.length;
            p.m.mem_offset = m.offset;
        }
        // For the multi-planar type length is a number of planes; for the other it is the buffer's
        // size in bytes.
        b->length = queue_planes();
    } else {
        b->length = buf.length;
        b->m.offset = buf.offset;
    }
    return 0;
}

int VideoNode::qbuf(v4l2_buffer *b) {
    // A second queueing is counted for tests before it is refused. The refusal also keeps each
    // index in the ring at most once, so the ring cannot overflow.
    if (record_fits(b, queue_type_, queue_planes()) && b->index < bufs.size() &&
        bufs[b->index].queued) {
        ++queued_twice;
    }
    if (!record_fits(b, queue_type_, queue_planes()) || b->index >= bufs.size() ||
        bufs[b->index].queued) {
        errno = EINVAL;
        return -1;
    }
    bufs[b->index].queued = true;
    // Writes behind the last queued entry and wraps: with the head at 6 and 3 entries, the slot is
    // (6 + 3) % 8 = 1.
    ring_[(ring_head_ + ring_size_) % MAX_BUFFERS] = b->index;
    ++ring_size_;
    b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (config.on_qbuf) {
        config.on_qbuf(b->index);
    }
    return 0;
}

int VideoNode::dqbuf(v4l2_buffer *b) {
    if (!record_fits(b, queue_type_, queue_planes()) || !streaming) {
        errno = EINVAL;
        return -1;
    }
    // Counted before the outcome is known, so dequeues that end in EAGAIN count too, and
    // bad_index_at refers to this number.
    ++dequeues;
    const bool mp = b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    // The made-up answer takes nothing from the ring and uses up no frame, so the next dequeue
    // goes on as if it had not happened.
    if (config.bad_index_at != 0 && dequeues == config.bad_index_at) {
        b->index = 7;
        b->bytesused = 0;
        for (uint32_t i = 0; mp && i < queue_planes(); ++i) {
            b->m.planes[i].bytesused = 0;
        }
        return 0;
    }
    // The simulator cannot block: a dequeue with nothing ready says so.
    if (ring_size_ == 0 || (config.stop_after_frames != 0 && frames >= config.stop_after_frames)) {
        errno = EAGAIN;
        return -1;
    }
    uint32_t index = ring_[ring_head_];
    ring_head_ = (ring_head_ + 1) % MAX_BUFFERS;
    --ring_size_;
    Buffer &buf = bufs[index];
    buf.queued = false;
    // The count runs on across stream restarts, so patterns and frame_notes do not start over
    // after STREAMOFF.
    long seq = frames++;
    // The header is not picture: it holds no pattern byte, so a client
    // that takes it for one is caught. A compressed frame fills only its
    // bytesused; the rest of the buffer is left as it was.
    uint32_t used[VIDEO_MAX_PLANES] = {};
    for (uint32_t i = 0; i < queue_planes(); ++i) {
        const Memory m = i == 0 ? Memory{buf.mem, buf.length, buf.offset} : buf.more[i - 1];
        const uint32_t head = header(i);
        uint32_t len = frame_length(i);
        if (compressed()) {
            // Only the picture part varies: the header is taken off before the length is computed
            // and added again after it.
            len = head + compressed_bytesused(seq, len - head);
        }
        // A buffer_length below the image size leaves less memory than the frame needs, so the
        // fill is cut to what was allocated.
        used[i] = len < m.length ? len : m.length;
        unsigned char *p = m.mem.get();
        for (uint32_t k = 0; config.fill_frames && k < used[i] && k < head; ++k) {
            p[k] = 0xA5;
        }
        for (uint32_t k = head; config.fill_frames && k < used[i]; ++k) {
            // Counting from the end of the header puts the sequence number in the first four
            // picture bytes.
            p[k] = plane_byte(seq, static_cast<int>(i), k - head);
        }
    }
    const auto note = config.frame_notes.find(seq);
    const VideoConfig::FrameNote fn =
        note == config.frame_notes.end() ? VideoConfig::FrameNote{} : note->second;
    // Added up for good, so the gap shifts the numbers of the later frames as well.
    skipped_sequences += fn.skipped;
    // Time moves before the timestamp is taken below. A frame with 2 skipped ones before it takes
    // 33333 * 3 = 99999 microseconds at the default period.
    if (config.frame_period_us > 0) {
        if (clock_is_real()) {
            std::this_thread::sleep_for(std::chrono::microseconds(
                config.frame_period_us * (1 + static_cast<long>(fn.skipped))));
        } else {
            advance_clock_us(config.frame_period_us * (1 + static_cast<long>(fn.skipped)));
        }
    }
    b->index = index;
    // An explicit bytesused wins over zero_bytesused, which wins over the bytes really used.
    const auto reported = [&](uint32_t i) {
        const uint32_t asked = i == 0 ? config.report_bytesused : config.report_later_bytesused;
        return asked != 0 ? asked : (config.zero_bytesused ? 0 : used[i]);
    };
    if (mp) {
        for (uint32_t i = 0; i < queue_planes(); ++i) {
            const Memory m = i == 0 ? Memory{buf.mem, buf.length, buf.offset} : buf.more[i - 1];
            const uint32_t asked_offset =
                i == 0 ? config.report_data_offset : config.report_later_data_offset;
            v4l2_plane &pl = b->m.planes[i];
            pl = v4l2_plane{};
            pl.length = m.length;
            pl.m.mem_offset = m.offset;
            pl.bytesused = reported(i);
            pl.data_offset = asked_offset != 0 ? asked_offset : header(i);
        }
        b->length = config.report_planes != 0 ? config.report_planes : queue_planes();
        b->bytesused = 0;
    } else {
        b->length = buf.length;
        b->m.offset = buf.offset;
        b->bytesused = reported(0);
    }
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | (fn.error ? V4L2_BUF_FLAG_ERROR : 0);
    b->field = V4L2_FIELD_NONE;
    // Unsigned arithmetic gives the wrap: with a first_sequence of 0xFFFFFFFE and nothing skipped,
    // frame 3 is numbered 1.
    b->sequence = config.first_sequence + static_cast<uint32_t>(seq) + skipped_sequences;
    // The shift is added to the reading and not to the clock, so the next frame is unaffected.
    long long us = clock_us() + fn.timestamp_shift_us;
    b->timestamp.tv_sec = static_cast<time_t>(us / 1000000);
    b->timestamp.tv_usec = static_cast<suseconds_t>(us % 1000000);
    b->flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // Runs once the record is complete and the buffer is off the ring, so the callback sees the
    // node as it is after the dequeue.
    if (config.on_dequeue) {
        config.on_dequeue(seq);
    }
    return 0;
}

// Finds the plane by its exact offset, as QUERYBUF reported it; a shorter length is accepted, a
// longer one is not. keepalive shares ownership of the memory, which lets a mapping outlast the
// buffer.
void *VideoNode::map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) {
    for (Buffer &b : bufs) {
        std::vector<Memory> all = b.more;
        all.insert(all.begin(), Memory{b.mem, b.length, b.offset});
        for (const Memory &m : all) {
            if (static_cast<off_t>(m.offset) == offset) {
                if (length > m.length) {
                    errno = EINVAL;
                    return nullptr;
                }
                keepalive = m.mem;
                return m.mem.get();
            }
        }
    }
    errno = EINVAL;
    return nullptr;
}

short VideoNode::poll_events(short events) {
    if (!streaming) {
        return POLLERR;
    }
    // Has to stay the same condition as in dqbuf, or poll would announce a frame that the dequeue
    // then answers with EAGAIN.
    if (ring_size_ == 0 || (config.stop_after_frames != 0 && frames >= config.stop_after_frames)) {
        return 0;
    }
    return static_cast<short>(events & (POLLIN | POLLRDNORM));
}

// Format, streaming parameters and rate index survive the close, as do the counters. Memory still
// mapped or exported lives on through its other owners.
void VideoNode::on_close() {
    stream_off();
    bufs.clear();
}

} // namespace sim
