#include "capture_device.h"

#include "kernel_io.h"
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

namespace lumograb {

namespace {

constexpr const char *PIXELFORMAT_PREFIX = "pixelformat (output by camera)";

// On a device with several nodes, `capabilities` describes the whole
// device and `device_caps` the node that was opened.
bool is_capture_node(const v4l2_capability &cap) {
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// The width and height that a frame-size reply stands for. A discrete
// reply names one size. A step-wise or continuous reply names a range: it
// stands for the size the device is set to now when that lies in the range
// (the input's own timing, say), else for the largest size of the range.
void frame_size_of(int fd, const v4l2_frmsizeenum &fs, uint32_t *width, uint32_t *height) {
    if (fs.type != V4L2_FRMSIZE_TYPE_STEPWISE && fs.type != V4L2_FRMSIZE_TYPE_CONTINUOUS) {
        *width = fs.discrete.width;
        *height = fs.discrete.height;
        return;
    }
    const v4l2_frmsize_stepwise &r = fs.stepwise;
    *width = r.max_width;
    *height = r.max_height;
    v4l2_format cur;
    std::memset(&cur, 0, sizeof cur);
    cur.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &cur) == 0 && cur.fmt.pix.pixelformat == fs.pixel_format &&
        cur.fmt.pix.width >= r.min_width && cur.fmt.pix.width <= r.max_width &&
        cur.fmt.pix.height >= r.min_height && cur.fmt.pix.height <= r.max_height) {
        *width = cur.fmt.pix.width;
        *height = cur.fmt.pix.height;
    }
}

} // namespace

void print_pixelformat(const char *prefix, int val) {
    auto u = static_cast<uint32_t>(val);
    std::printf("%s: %c%c%c%c\n", prefix, static_cast<int>(u & 0xFF),
                static_cast<int>((u >> 8) & 0xFF), static_cast<int>((u >> 16) & 0xFF),
                static_cast<int>((u >> 24) & 0xFF));
}

int open_video_device() {
    UniqueFd fd(xopen(g_v4l_device, O_RDWR));
    if (!fd.valid()) {
        std::printf("unable to open %s for capture device.\n", g_v4l_device);
        return -1;
    }
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) {
        return -1;
    }
    if (is_capture_node(cap)) {
        std::printf("Found v4l2 capture device %s.\n", g_v4l_device);
    }
    return fd.release();
}

int v4l_capture_setup() {
    int opened = open_video_device();
    if (opened < 0) {
        std::puts("Unable to open v4l2 capture device.");
        return -1;
    }
    // Closed on every failure below; handed to the caller on success.
    UniqueFd fd(opened);

    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capturemode = static_cast<uint32_t>(g_capture_mode);
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(g_camera_framerate);
    if (xioctl(fd.get(), VIDIOC_S_PARM, &parm) < 0) {
        std::puts("VIDIOC_S_PARM failed");
        return -1;
    }

    v4l2_fmtdesc fmtdesc;
    std::memset(&fmtdesc, 0, sizeof fmtdesc);
    fmtdesc.index = 0;
    fmtdesc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &fmtdesc) < 0) {
        std::puts("VIDIOC ENUM FMT failed ");
        return -1;
    }
    print_pixelformat(PIXELFORMAT_PREFIX, static_cast<int>(fmtdesc.pixelformat));
    g_cap_fmt = static_cast<int>(fmtdesc.pixelformat);

    v4l2_frmsizeenum fsize;
    std::memset(&fsize, 0, sizeof fsize);
    fsize.index = static_cast<uint32_t>(g_capture_mode);
    fsize.pixel_format = fmtdesc.pixelformat;
    if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &fsize) < 0) {
        std::printf("get capture mode %d framesize failed\n", g_capture_mode);
        return -1;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    frame_size_of(fd.get(), fsize, &width, &height);
    g_out_width = static_cast<int>(width);
    g_out_height = static_cast<int>(height);

    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = static_cast<uint32_t>(g_cap_fmt);
    if (xioctl(fd.get(), VIDIOC_S_FMT, &fmt) < 0) {
        std::puts("set format failed");
        return -1;
    }
    if (xioctl(fd.get(), VIDIOC_G_FMT, &fmt) < 0) {
        std::puts("get format failed");
        return -1;
    }

    std::memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int fps;
    if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) < 0) {
        std::puts("VIDIOC_G_PARM failed");
        fps = g_camera_framerate;
    } else {
        fps = static_cast<int>(parm.parm.capture.timeperframe.denominator);
    }

    std::printf("\t WxH@fps = %dx%d@%d", static_cast<int>(fmt.fmt.pix.width),
                static_cast<int>(fmt.fmt.pix.height), fps);
    std::printf("\t Image size = %d\n", static_cast<int>(fmt.fmt.pix.sizeimage));
    g_frame_size = static_cast<int>(fmt.fmt.pix.sizeimage);
    return fd.release();
}

void vl42_device_cap_list() {
    for (int n = 0; n < 5; ++n) {
        char v4l_name[20];
        std::snprintf(v4l_name, sizeof v4l_name, "/dev/video%d", n);
        UniqueFd fd(xopen(v4l_name, O_RDWR));
        if (!fd.valid()) {
            std::printf("\nunable to open %s for capture device.\n", v4l_name);
            continue;
        }
        std::printf("\nopen video device %s \n", v4l_name);

        v4l2_capability cap;
        std::memset(&cap, 0, sizeof cap);
        if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) {
            continue;
        }
        if (!is_capture_node(cap)) {
            std::printf("Video device %s not support v4l2 capture\n", v4l_name);
            continue;
        }
        std::printf("Found v4l2 capture device %s\n", v4l_name);

        // Each enumeration counts its index up until the device says no;
        // a refusal ends only that enumeration.
        for (uint32_t fi = 0;; ++fi) {
            v4l2_fmtdesc fmtdesc;
            std::memset(&fmtdesc, 0, sizeof fmtdesc);
            fmtdesc.index = fi;
            fmtdesc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &fmtdesc) < 0) {
                break;
            }
            print_pixelformat(PIXELFORMAT_PREFIX, static_cast<int>(fmtdesc.pixelformat));
            for (uint32_t si = 0;; ++si) {
                v4l2_frmsizeenum fsize;
                std::memset(&fsize, 0, sizeof fsize);
                fsize.index = si;
                fsize.pixel_format = fmtdesc.pixelformat;
                if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &fsize) < 0) {
                    break;
                }
                uint32_t width = 0;
                uint32_t height = 0;
                frame_size_of(fd.get(), fsize, &width, &height);
                for (uint32_t ii = 0;; ++ii) {
                    v4l2_frmivalenum fival;
                    std::memset(&fival, 0, sizeof fival);
                    fival.index = ii;
                    fival.pixel_format = fmtdesc.pixelformat;
                    fival.width = width;
                    fival.height = height;
                    if (xioctl(fd.get(), VIDIOC_ENUM_FRAMEINTERVALS, &fival) < 0) {
                        break;
                    }
                    double fps = static_cast<double>(fival.discrete.denominator) /
                                 static_cast<double>(fival.discrete.numerator);
                    std::printf("CaptureMode=%d, Width=%d, Height=%d %.3f fps\n",
                                static_cast<int>(si), static_cast<int>(fival.width),
                                static_cast<int>(fival.height), fps);
                }
            }
        }
    }
}

testbuffer buffers[CAPTURE_BUFFER_COUNT];

namespace {

// Whether the driver holds buffers that this process requested.
bool buffers_requested = false;

void unmap_buffers() {
    for (testbuffer &b : buffers) {
        if (b.start != nullptr) {
            kio::munmap(b.start, b.length);
            b.start = nullptr;
        }
    }
}

} // namespace

void release_buffers(int fd_v4l) {
    unmap_buffers();
    if (buffers_requested) {
        // Drivers built on videobuf2 refuse or orphan a new request while
        // the old buffers are still mapped, so the mappings go first.
        v4l2_requestbuffers req;
        std::memset(&req, 0, sizeof req);
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = static_cast<uint32_t>(g_mem_type);
        xioctl(fd_v4l, VIDIOC_REQBUFS, &req);
        buffers_requested = false;
    }
}

namespace {

// A cleared buffer record for the query or queueing of buffer i.
v4l2_buffer buffer_record(int i) {
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.index = static_cast<uint32_t>(i);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = static_cast<uint32_t>(g_mem_type);
    return buf;
}

} // namespace

int start_capturing(int fd_v4l) {
    // Mappings of an earlier start that was never stopped are not used
    // again; they must not stay behind.
    unmap_buffers();

    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = CAPTURE_BUFFER_COUNT;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = static_cast<uint32_t>(g_mem_type);
    if (xioctl(fd_v4l, VIDIOC_REQBUFS, &req) < 0) {
        std::puts("VIDIOC_REQBUFS failed");
        return -1;
    }
    buffers_requested = true;

    for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
        v4l2_buffer buf = buffer_record(i);
        if (xioctl(fd_v4l, VIDIOC_QUERYBUF, &buf) < 0) {
            std::puts("VIDIOC_QUERYBUF error");
            return -1;
        }
        buffers[i].length = buf.length;
        buffers[i].offset = buf.m.offset;
        void *p = kio::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_v4l,
                            static_cast<off_t>(buf.m.offset));
        if (p == MAP_FAILED) {
            std::puts("mmap failed");
            return -1;
        }
        buffers[i].start = static_cast<unsigned char *>(p);
        std::memset(buffers[i].start, 0xFF, buffers[i].length);
    }

    for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
        v4l2_buffer buf = buffer_record(i);
        buf.length = buffers[i].length;
        buf.m.offset = static_cast<uint32_t>(buffers[i].offset);
        if (xioctl(fd_v4l, VIDIOC_QBUF, &buf) < 0) {
            std::puts("VIDIOC_QBUF error");
            return -1;
        }
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_v4l, VIDIOC_STREAMON, &type) < 0) {
        std::puts("VIDIOC_STREAMON error");
        return -1;
    }
    return 0;
}

int stop_capturing(int fd_v4l) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int r = xioctl(fd_v4l, VIDIOC_STREAMOFF, &type);
    // Nothing reads a buffer between the stop and the next start, and the
    // next start requests buffers anew.
    release_buffers(fd_v4l);
    return r;
}

} // namespace lumograb
