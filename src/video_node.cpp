/*
 * Translates between V4L2's two format layouts and the flat frame_format. The buffer type chosen
 * by capture_type_of selects the union member both when a request is filled and when the driver's
 * answer is read, so the same type must be passed throughout. No state is kept here, and the
 * descriptor stays the caller's.
 */
#include "video_node.h"

#include "kernel_io.h"

#include <cstring>

namespace lumograb {

uint32_t node_caps(const v4l2_capability &cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

uint32_t capture_type_of(const v4l2_capability &cap) {
    uint32_t caps = node_caps(cap);
    if (caps & V4L2_CAP_VIDEO_CAPTURE) {
        return V4L2_BUF_TYPE_VIDEO_CAPTURE;
    }
    if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) {
        return V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    }
    // Zero is free to mean none, as V4L2 buffer types start at 1.
    return 0;
}

frame_format format_of(const v4l2_format &f) {
    frame_format r{};
    if (multiplanar(f.type)) {
        const v4l2_pix_format_mplane &mp = f.fmt.pix_mp;
        r.width = mp.width;
        r.height = mp.height;
        r.pixelformat = mp.pixelformat;
        r.planes = mp.num_planes;
        // Bounded by both counts: with 4 driver planes, three entries are filled while planes
        // stays 4, so code looping over planes needs its own limit.
        for (uint32_t p = 0; p < MAX_BUFFER_PLANES && p < mp.num_planes; ++p) {
            r.plane_bytesperline[p] = mp.plane_fmt[p].bytesperline;
            r.plane_sizeimage[p] = mp.plane_fmt[p].sizeimage;
        }
        r.bytesperline = mp.plane_fmt[0].bytesperline;
        // The first plane's size alone, not the sum over the planes.
        r.sizeimage = mp.plane_fmt[0].sizeimage;
        return r;
    }
    const v4l2_pix_format &p = f.fmt.pix;
    r.width = p.width;
    r.height = p.height;
    r.pixelformat = p.pixelformat;
    r.bytesperline = p.bytesperline;
    r.sizeimage = p.sizeimage;
    r.planes = 1;
    r.plane_bytesperline[0] = p.bytesperline;
    r.plane_sizeimage[0] = p.sizeimage;
    return r;
}

void format_request(v4l2_format *f, uint32_t type, uint32_t width, uint32_t height,
                    uint32_t pixelformat) {
    // Fields left at zero, such as the line length and field order, are for the driver to choose.
    std::memset(f, 0, sizeof *f);
    f->type = type;
    if (multiplanar(type)) {
        f->fmt.pix_mp.width = width;
        f->fmt.pix_mp.height = height;
        f->fmt.pix_mp.pixelformat = pixelformat;
    } else {
        f->fmt.pix.width = width;
        f->fmt.pix.height = height;
        f->fmt.pix.pixelformat = pixelformat;
    }
}

int get_node_format(int fd, uint32_t type, frame_format *out) {
    v4l2_format f;
    std::memset(&f, 0, sizeof f);
    f.type = type;
    if (xioctl(fd, VIDIOC_G_FMT, &f) != 0) {
        return -1;
    }
    *out = format_of(f);
    return 0;
}

int set_node_format(int fd, uint32_t type, uint32_t width, uint32_t height, uint32_t pixelformat,
                    frame_format *out) {
    v4l2_format f;
    format_request(&f, type, width, height, pixelformat);
    // Success does not mean the request was met: a driver may adjust size or pixel format and
    // still return 0, so compare *out with what was asked. On failure *out is untouched.
    if (xioctl(fd, VIDIOC_S_FMT, &f) != 0) {
        return -1;
    }
    *out = format_of(f);
    return 0;
}

} // namespace lumograb
