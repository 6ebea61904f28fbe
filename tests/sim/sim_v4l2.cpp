#include "sim_v4l2.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>

namespace sim {

unsigned char frame_byte(long seq, size_t pos) {
    if (pos < 4) {
        return static_cast<unsigned char>(static_cast<unsigned long>(seq) >> (8 * pos));
    }
    return static_cast<unsigned char>(static_cast<unsigned long>(seq) * 7 + pos);
}

uint32_t bytes_per_pixel(uint32_t pixelformat) {
    return pixelformat == v4l2_fourcc('Y', 'U', 'V', '4') ? 4 : 2;
}

VideoConfig simple_camera(std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    VideoConfig c;
    Format f{V4L2_PIX_FMT_YUYV, {}};
    for (auto [w, h] : sizes) {
        f.sizes.push_back(FrameSize{w, h, {{1, 30}, {1, 15}}});
    }
    c.formats.push_back(f);
    return c;
}

std::shared_ptr<VideoNode> add_video(const std::string &path, VideoConfig config) {
    auto node = std::make_shared<VideoNode>(std::move(config));
    add_node(path, node);
    return node;
}

VideoNode::VideoNode(VideoConfig c) : config(std::move(c)) {
    if (!config.formats.empty() && !config.formats[0].sizes.empty()) {
        const FrameSize &s = config.formats[0].sizes[0];
        fill_format(config.formats[0].pixelformat, s.width, s.height);
    }
}

const Format *VideoNode::find_format(uint32_t pixelformat) const {
    for (const Format &f : config.formats) {
        if (f.pixelformat == pixelformat) {
            return &f;
        }
    }
    return nullptr;
}

void VideoNode::fill_format(uint32_t pixelformat, uint32_t width, uint32_t height) {
    fmt = v4l2_format{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = pixelformat;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline =
        config.bytesperline != 0 ? config.bytesperline : width * bytes_per_pixel(pixelformat);
    fmt.fmt.pix.sizeimage =
        config.sizeimage != 0 ? config.sizeimage : fmt.fmt.pix.bytesperline * height;
}

uint32_t VideoNode::node_caps() const {
    return (config.capabilities & V4L2_CAP_DEVICE_CAPS) ? config.device_caps : config.capabilities;
}

bool VideoNode::is_capture_node() const {
    return (node_caps() & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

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
    const Format *desc = find_format(fmt.fmt.pix.pixelformat);
    mp.num_planes = static_cast<uint8_t>(desc != nullptr ? desc->planes : 1);
    for (uint32_t i = 0; i < mp.num_planes && i < VIDEO_MAX_PLANES; ++i) {
        mp.plane_fmt[i].bytesperline = fmt.fmt.pix.bytesperline;
        mp.plane_fmt[i].sizeimage =
            i == 0 ? fmt.fmt.pix.sizeimage + config.data_offset : fmt.fmt.pix.sizeimage / 2;
    }
}

uint32_t VideoNode::frame_length() const {
    return fmt.fmt.pix.sizeimage +
           (queue_type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? config.data_offset : 0);
}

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
    if (config.refuse_foreign_type && !is_capture_node() && request != VIDIOC_QUERYCAP &&
        request != VIDIOC_ENUM_FRAMESIZES && request != VIDIOC_ENUM_FRAMEINTERVALS) {
        errno = EINVAL;
        return -1;
    }
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        *cap = v4l2_capability{};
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
        uint32_t index = d->index;
        uint32_t type = d->type;
        *d = v4l2_fmtdesc{};
        d->index = index;
        d->type = type;
        d->pixelformat = config.formats[index].pixelformat;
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
        if (find_format(pf) == nullptr && !config.formats.empty()) {
            pf = config.formats[0].pixelformat;
        }
        uint32_t w = config.adjust_width != 0 ? config.adjust_width : asked_w;
        uint32_t h = config.adjust_height != 0 ? config.adjust_height : asked_h;
        fill_format(pf, w, h);
        if (config.rate_follows_size) {
            settle_rate();
        }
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
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        auto *type = static_cast<int *>(arg);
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
        ++streamons;
        streaming = true;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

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
        }
        // One reference is `sp` itself.
        n += sp.use_count() - 1 - held;
    }
    return static_cast<int>(n);
}

void VideoNode::stream_off() {
    streaming = false;
    ring_size_ = 0;
    for (Buffer &b : bufs) {
        b.queued = false;
    }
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
    if (req->count > 0 && config.refuse_reqbufs_while_mapped && live_buffer_mappings() > 0) {
        errno = EBUSY;
        return -1;
    }
    // Count 0 frees the buffers; mappings that still exist keep their
    // memory (orphaned) until they are unmapped.
    bufs.clear();
    ring_size_ = 0;
    queue_type_ = req->type;
    if (req->count == 0) {
        ++buffer_releases;
        return 0;
    }
    uint32_t n = config.grant_buffers != 0 ? config.grant_buffers : req->count;
    if (n > MAX_BUFFERS) {
        n = MAX_BUFFERS;
    }
    uint32_t length = config.buffer_length != 0 ? config.buffer_length : frame_length();
    for (uint32_t i = 0; i < n; ++i) {
        Buffer b;
        b.mem = std::shared_ptr<unsigned char>(new unsigned char[length](),
                                               std::default_delete<unsigned char[]>());
        b.length = length;
        // Page-aligned, distinct offsets as drivers hand out.
        b.offset = i * 0x100000u;
        all_mem_.push_back(b.mem);
        bufs.push_back(std::move(b));
    }
    req->count = n;
    return 0;
}

namespace {

// Like the V4L2 core: a multi-planar record must bring a plane array.
bool record_fits(const v4l2_buffer *b, uint32_t queue_type) {
    if (b->type != queue_type || b->memory != V4L2_MEMORY_MMAP) {
        return false;
    }
    return b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
           (b->m.planes != nullptr && b->length >= 1);
}

} // namespace

int VideoNode::querybuf(v4l2_buffer *b) {
    if (!record_fits(b, queue_type_) || b->index >= bufs.size()) {
        errno = EINVAL;
        return -1;
    }
    const Buffer &buf = bufs[b->index];
    b->flags = V4L2_BUF_FLAG_MAPPED | (buf.queued ? V4L2_BUF_FLAG_QUEUED : 0);
    b->bytesused = 0;
    if (b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        v4l2_plane &p = b->m.planes[0];
        p = v4l2_plane{};
        p.length = buf.length;
        p.m.mem_offset = buf.offset;
        b->length = 1;
    } else {
        b->length = buf.length;
        b->m.offset = buf.offset;
    }
    return 0;
}

int VideoNode::qbuf(v4l2_buffer *b) {
    if (!record_fits(b, queue_type_) || b->index >= bufs.size() || bufs[b->index].queued) {
        errno = EINVAL;
        return -1;
    }
    bufs[b->index].queued = true;
    ring_[(ring_head_ + ring_size_) % MAX_BUFFERS] = b->index;
    ++ring_size_;
    b->flags |= V4L2_BUF_FLAG_QUEUED;
    return 0;
}

int VideoNode::dqbuf(v4l2_buffer *b) {
    if (!record_fits(b, queue_type_) || !streaming) {
        errno = EINVAL;
        return -1;
    }
    ++dequeues;
    const bool mp = b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (config.bad_index_at != 0 && dequeues == config.bad_index_at) {
        b->index = 7;
        b->bytesused = 0;
        if (mp) {
            b->m.planes[0].bytesused = 0;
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
    long seq = frames++;
    const uint32_t header = mp ? config.data_offset : 0;
    uint32_t used = frame_length() < buf.length ? frame_length() : buf.length;
    unsigned char *p = buf.mem.get();
    // The header is not picture: it holds no pattern byte, so a client
    // that takes it for one is caught.
    for (uint32_t k = 0; config.fill_frames && k < used && k < header; ++k) {
        p[k] = 0xA5;
    }
    for (uint32_t k = header; config.fill_frames && k < used; ++k) {
        p[k] = frame_byte(seq, k - header);
    }
    const auto note = config.frame_notes.find(seq);
    const VideoConfig::FrameNote fn =
        note == config.frame_notes.end() ? VideoConfig::FrameNote{} : note->second;
    skipped_sequences += fn.skipped;
    if (config.frame_period_us > 0) {
        if (clock_is_real()) {
            std::this_thread::sleep_for(std::chrono::microseconds(
                config.frame_period_us * (1 + static_cast<long>(fn.skipped))));
        } else {
            advance_clock_us(config.frame_period_us * (1 + static_cast<long>(fn.skipped)));
        }
    }
    b->index = index;
    uint32_t reported = config.zero_bytesused ? 0 : used;
    if (config.report_bytesused != 0) {
        reported = config.report_bytesused;
    }
    if (mp) {
        v4l2_plane &pl = b->m.planes[0];
        pl = v4l2_plane{};
        pl.length = buf.length;
        pl.m.mem_offset = buf.offset;
        pl.bytesused = reported;
        pl.data_offset = config.report_data_offset != 0 ? config.report_data_offset : header;
        b->length = 1;
        b->bytesused = 0;
    } else {
        b->length = buf.length;
        b->m.offset = buf.offset;
        b->bytesused = reported;
    }
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | (fn.error ? V4L2_BUF_FLAG_ERROR : 0);
    b->field = V4L2_FIELD_NONE;
    b->sequence = config.first_sequence + static_cast<uint32_t>(seq) + skipped_sequences;
    long long us = clock_us() + fn.timestamp_shift_us;
    b->timestamp.tv_sec = static_cast<time_t>(us / 1000000);
    b->timestamp.tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (config.on_dequeue) {
        config.on_dequeue(seq);
    }
    return 0;
}

void *VideoNode::map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) {
    for (Buffer &b : bufs) {
        if (static_cast<off_t>(b.offset) == offset) {
            if (length > b.length) {
                errno = EINVAL;
                return nullptr;
            }
            keepalive = b.mem;
            return b.mem.get();
        }
    }
    errno = EINVAL;
    return nullptr;
}

short VideoNode::poll_events(short events) {
    if (!streaming) {
        return POLLERR;
    }
    if (ring_size_ == 0 || (config.stop_after_frames != 0 && frames >= config.stop_after_frames)) {
        return 0;
    }
    return static_cast<short>(events & (POLLIN | POLLRDNORM));
}

void VideoNode::on_close() {
    stream_off();
    bufs.clear();
}

} // namespace sim
