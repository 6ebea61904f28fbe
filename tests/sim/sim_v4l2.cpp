#include "sim_v4l2.h"

#include <cerrno>
#include <cstring>

namespace sim {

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
    fmt.fmt.pix.bytesperline = width * bytes_per_pixel(pixelformat);
    fmt.fmt.pix.sizeimage =
        config.sizeimage != 0 ? config.sizeimage : fmt.fmt.pix.bytesperline * height;
}

int VideoNode::ioctl(unsigned long request, void *arg) {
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
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        parm = *p;
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        if (config.timeperframe.denominator != 0) {
            parm.parm.capture.timeperframe = config.timeperframe;
        }
        parm_set = true;
        *p = parm;
        return 0;
    }
    case VIDIOC_G_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (config.refuse_g_parm || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        if (parm_set) {
            *p = parm;
        } else {
            *p = v4l2_streamparm{};
            p->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, 30};
        }
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= config.formats.size()) {
            errno = EINVAL;
            return -1;
        }
        uint32_t index = d->index;
        *d = v4l2_fmtdesc{};
        d->index = index;
        d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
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
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        uint32_t pf = f->fmt.pix.pixelformat;
        if (find_format(pf) == nullptr && !config.formats.empty()) {
            pf = config.formats[0].pixelformat;
        }
        uint32_t w = config.adjust_width != 0 ? config.adjust_width : f->fmt.pix.width;
        uint32_t h = config.adjust_height != 0 ? config.adjust_height : f->fmt.pix.height;
        fill_format(pf, w, h);
        *f = fmt;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        *f = fmt;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

} // namespace sim
