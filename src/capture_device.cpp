#include "capture_device.h"

#include "controls.h"
#include "kernel_io.h"
#include "media_setup.h"
#include "pixel_format.h"
#include "settings.h"
#include "video_node.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

namespace lumograb {

namespace {

constexpr const char *PIXELFORMAT_PREFIX = "pixelformat (output by camera)";

// What a media-controller pipeline may lead to in a recording: any format
// the tool knows (on the screen, one it shows).
bool known_format(uint32_t fourcc) {
    return pixel_format_find(fourcc) != nullptr;
}

// The width and height that a frame-size reply stands for. A discrete
// reply names one size. A step-wise or continuous reply names a range: it
// stands for the size the device is set to now when that lies in the range
// (the input's own timing, say), else for the largest size of the range.
void frame_size_of(int fd, uint32_t type, const v4l2_frmsizeenum &fs, uint32_t *width,
                   uint32_t *height) {
    if (fs.type != V4L2_FRMSIZE_TYPE_STEPWISE && fs.type != V4L2_FRMSIZE_TYPE_CONTINUOUS) {
        *width = fs.discrete.width;
        *height = fs.discrete.height;
        return;
    }
    const v4l2_frmsize_stepwise &r = fs.stepwise;
    *width = r.max_width;
    *height = r.max_height;
    frame_format now{};
    if (get_node_format(fd, type, &now) != 0) {
        return;
    }
    if (now.pixelformat == fs.pixel_format && now.width >= r.min_width &&
        now.width <= r.max_width && now.height >= r.min_height && now.height <= r.max_height) {
        *width = now.width;
        *height = now.height;
    }
}

// The rate a time per frame stands for, rounded half up to a whole number.
// A numerator of 1 gives the denominator itself, and so does a numerator
// of 0, which names no rate at all.
int rate_of(const v4l2_fract &tpf) {
    if (tpf.numerator <= 1) {
        return static_cast<int>(tpf.denominator);
    }
    uint64_t num = tpf.numerator;
    return static_cast<int>((2 * uint64_t{tpf.denominator} + num) / (2 * num));
}

// A node that lists formats without end is a broken one; the choice stops
// looking after this many.
constexpr uint32_t MAX_FORMATS_LOOKED_AT = 1024;

// The pixel format the run takes, given the node's first one. -fmt names
// it; a recording takes the first; the screen takes the first when it can
// show it, else the first in the list that it can show, else the first
// (whose frames it then reports it cannot convert). 0 after printing the
// line when the node does not offer the format asked for (-fmt, or the one
// a media-controller pipeline leads to).
uint32_t choose_pixel_format(int fd, uint32_t type, const v4l2_fmtdesc &first_desc, uint32_t wanted,
                             uint32_t *flags) {
    const uint32_t first = first_desc.pixelformat;
    const bool any_shown = wanted == 0 && g_saved_to_file != 1;
    *flags = first_desc.flags;
    if (wanted == first || (wanted == 0 && (!any_shown || pixel_format_shown(first)))) {
        return first;
    }
    for (uint32_t i = 1; i < MAX_FORMATS_LOOKED_AT; ++i) {
        v4l2_fmtdesc d;
        std::memset(&d, 0, sizeof d);
        d.index = i;
        d.type = type;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) {
            break;
        }
        if (any_shown ? pixel_format_shown(d.pixelformat) : d.pixelformat == wanted) {
            *flags = d.flags;
            return d.pixelformat;
        }
    }
    if (any_shown) {
        *flags = first_desc.flags;
        return first;
    }
    std::printf("Pixel format %s is not offered by %s\n", fourcc_text(wanted).c_str(),
                g_v4l_device);
    return 0;
}

// Whether the buffers of the format the driver settled on hold its frames:
// as many memory planes as the format has, each line at least as long as
// the width needs, and each plane's image size enough for its lines. A
// format the tool does not know (or a compressed one) has no layout to
// check; it is only recorded, in at most three planes. Prints the line
// that names the fault and returns false otherwise.
bool format_holds_frames(const frame_format &got) {
    const fourcc_chars name_text = fourcc_text(got.pixelformat);
    const char *name = name_text.c_str();
    const pixel_format_info *info = pixel_format_find(got.pixelformat);
    const uint32_t needed = info != nullptr ? info->mem_planes : 1;
    const bool count_ok =
        info != nullptr ? got.planes == needed : got.planes >= 1 && got.planes <= MAX_BUFFER_PLANES;
    if (!count_ok) {
        char expected[16];
        std::snprintf(expected, sizeof expected, info != nullptr ? "%u" : "1 to %u",
                      info != nullptr ? needed : static_cast<uint32_t>(MAX_BUFFER_PLANES));
        std::printf("Pixel format %s %ux%u comes in %u planes, not %s\n", name, got.width,
                    got.height, got.planes, expected);
        return false;
    }
    if (info == nullptr || info->family == PIX_COMPRESSED) {
        return true;
    }
    uint64_t bytes[MAX_BUFFER_PLANES] = {};
    for (uint32_t p = 0; p < got.planes; ++p) {
        // A line distance of 0 leaves the lines without a gap; any other
        // must hold a whole line.
        const uint32_t stride = got.plane_bytesperline[p];
        if (stride != 0 && stride < plane_line_bytes(*info, static_cast<int>(p), got.width)) {
            std::printf("Pixel format %s %ux%u does not fit in its line length\n", name, got.width,
                        got.height);
            return false;
        }
        bytes[p] = got.plane_sizeimage[p];
    }
    plane_layout layout[3];
    if (!frame_layout_of(*info, got.width, got.height, got.plane_bytesperline, bytes,
                         static_cast<int>(got.planes), layout)) {
        std::printf("Pixel format %s %ux%u does not fit in its image size\n", name, got.width,
                    got.height);
        return false;
    }
    return true;
}

} // namespace

void print_pixelformat(const char *prefix, int val) {
    auto u = static_cast<uint32_t>(val);
    std::printf("%s: %c%c%c%c\n", prefix, static_cast<int>(u & 0xFF),
                static_cast<int>((u >> 8) & 0xFF), static_cast<int>((u >> 16) & 0xFF),
                static_cast<int>((u >> 24) & 0xFF));
}

int open_video_device(uint32_t *caps, uint32_t *type) {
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
    *caps = node_caps(cap);
    const uint32_t capture = capture_type_of(cap);
    if (capture != 0) {
        std::printf("Found v4l2 capture device %s.\n", g_v4l_device);
    }
    // A node that is no capture node at all is driven as a single-planar
    // one: its answers to the requests decide.
    *type = capture != 0 ? capture : static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE);
    return fd.release();
}

uint64_t capture_format::frame_size() const {
    uint64_t size = 0;
    for (int p = 0; p < planes && p < MAX_BUFFER_PLANES; ++p) {
        size += plane[p].sizeimage;
    }
    return size;
}

namespace {

// The streaming parameters asked for: the capture mode and the rate. 1
// when they are set, 0 when the node has none (many SoC capture nodes
// leave the rate to the sensor's subdevice), -1 after its line.
int set_streaming_parameters(int fd, uint32_t type) {
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = type;
    parm.parm.capture.capturemode = static_cast<uint32_t>(g_capture_mode);
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(g_camera_framerate);
    if (xioctl(fd, VIDIOC_S_PARM, &parm) == 0) {
        return 1;
    }
    if (errno != ENOTTY) {
        std::puts("VIDIOC_S_PARM failed");
        return -1;
    }
    return 0;
}

// The rate the node runs at, as it reports it; the one asked for when it
// has no streaming parameters or does not say.
int negotiated_rate(int fd, uint32_t type, bool has_parm) {
    if (!has_parm) {
        return g_camera_framerate;
    }
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = type;
    if (xioctl(fd, VIDIOC_G_PARM, &parm) < 0) {
        std::puts("VIDIOC_G_PARM failed");
        return g_camera_framerate;
    }
    return rate_of(parm.parm.capture.timeperframe);
}

// The frame size of the capture mode for `pixelformat`: 0, or -1 after its
// line. A node behind a pipeline that was just set up is at the
// pipeline's size, which is the sensor's, whatever the node itself lists.
int mode_frame_size(int fd, uint32_t type, uint32_t pixelformat, bool pipeline, uint32_t *width,
                    uint32_t *height) {
    v4l2_frmsizeenum fsize;
    std::memset(&fsize, 0, sizeof fsize);
    fsize.index = static_cast<uint32_t>(g_capture_mode);
    fsize.pixel_format = pixelformat;
    if (!pipeline && xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fsize) == 0) {
        frame_size_of(fd, type, fsize, width, height);
        return 0;
    }
    // A node that lists no sizes at all captures at the size it is set to,
    // as a step-wise node does whose current size lies in its range.
    frame_format now{};
    if ((!pipeline && errno != ENOTTY) || get_node_format(fd, type, &now) < 0) {
        std::printf("get capture mode %d framesize failed\n", g_capture_mode);
        return -1;
    }
    *width = now.width;
    *height = now.height;
    return 0;
}

// What the driver settled on, as the run takes it.
capture_format negotiated_format(uint32_t type, const frame_format &got, uint32_t format_flags) {
    capture_format f;
    f.buf_type = type;
    f.fourcc = got.pixelformat;
    f.info = pixel_format_find(got.pixelformat);
    f.width = got.width;
    f.height = got.height;
    f.planes = static_cast<int>(got.planes);
    for (int p = 0; p < f.planes; ++p) {
        f.plane[p] = {got.plane_bytesperline[p], got.plane_sizeimage[p]};
    }
    f.compressed = (f.info != nullptr && f.info->family == PIX_COMPRESSED) ||
                   (format_flags & V4L2_FMT_FLAG_COMPRESSED) != 0;
    return f;
}

} // namespace

int v4l_capture_setup(capture_format *negotiated) {
    uint32_t caps = 0;
    uint32_t type = 0;
    int opened = open_video_device(&caps, &type);
    if (opened < 0) {
        std::puts("Unable to open v4l2 capture device.");
        return -1;
    }
    // Closed on every failure below; handed to the caller on success.
    UniqueFd fd(opened);

    // A media-controller node streams only when the pads of its pipeline
    // agree; once they do, the node's format is the one they lead to.
    media_rules rules;
    rules.shown = g_saved_to_file == 1 ? known_format : pixel_format_shown;
    rules.wanted = static_cast<uint32_t>(g_requested_fmt);
    rules.mode = static_cast<uint32_t>(g_capture_mode);
    uint32_t wanted = rules.wanted;
    // The subdevices stay open for the controls that live on them.
    std::vector<media_subdevice> subdevs;
    const bool list_only = g_list_controls != 0;
    const int pipeline = media_pipeline_setup(fd.get(), g_v4l_device, caps, rules, type, &wanted,
                                              &subdevs, list_only);
    if (pipeline < 0) {
        return -1;
    }
    // Where controls live: the pipeline's subdevices, the sensor first,
    // then the node itself.
    std::vector<control_target> targets;
    for (const media_subdevice &s : subdevs) {
        targets.push_back({s.label, s.fd.get()});
    }
    targets.push_back({g_v4l_device, fd.get()});
    if (list_only) {
        // A listing sets nothing on the device and ends the program as -l
        // does.
        list_controls(targets);
        return -1;
    }

    const int has_parm = set_streaming_parameters(fd.get(), type);
    if (has_parm < 0) {
        return -1;
    }

    v4l2_fmtdesc fmtdesc;
    std::memset(&fmtdesc, 0, sizeof fmtdesc);
    fmtdesc.index = 0;
    fmtdesc.type = type;
    if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &fmtdesc) < 0) {
        std::puts("VIDIOC ENUM FMT failed ");
        return -1;
    }
    uint32_t format_flags = 0;
    const uint32_t pixelformat =
        choose_pixel_format(fd.get(), type, fmtdesc, wanted, &format_flags);
    if (pixelformat == 0) {
        return -1;
    }
    print_pixelformat(PIXELFORMAT_PREFIX, static_cast<int>(pixelformat));

    uint32_t width = 0;
    uint32_t height = 0;
    if (mode_frame_size(fd.get(), type, pixelformat, pipeline != 0, &width, &height) < 0) {
        return -1;
    }

    frame_format got{};
    if (set_node_format(fd.get(), type, width, height, pixelformat, &got) < 0) {
        std::puts("set format failed");
        return -1;
    }
    if (get_node_format(fd.get(), type, &got) < 0) {
        std::puts("get format failed");
        return -1;
    }
    // Whatever the driver reports, the frames are never read past what
    // its numbers say the buffers hold: a format they cannot hold ends
    // the setup here rather than at the first frame. The frame is then
    // read as the driver lays it out: the size it settled on (it may
    // adjust the one asked for either way) and its line distances.
    if (!format_holds_frames(got)) {
        return -1;
    }
    const capture_format format = negotiated_format(type, got, format_flags);

    const int fps = negotiated_rate(fd.get(), type, has_parm != 0);
    std::printf("\t WxH@fps = %dx%d@%d", static_cast<int>(got.width), static_cast<int>(got.height),
                fps);
    // A format of several buffers shows (and records) the sum of their
    // image sizes: what one frame takes in all.
    std::printf("\t Image size = %d\n", static_cast<int>(format.frame_size()));
    // Set once the pipeline and the format are, before any buffer is
    // requested; they stay set after the run.
    if (g_controls[0] != '\0' && apply_controls(g_controls, targets) < 0) {
        return -1;
    }
    *negotiated = format;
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
        const uint32_t type = capture_type_of(cap);
        if (type == 0) {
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
            fmtdesc.type = type;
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
                frame_size_of(fd.get(), type, fsize, &width, &height);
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

buffer_record::buffer_record(const capture_format &format, uint32_t index) {
    std::memset(&buf_, 0, sizeof buf_);
    std::memset(planes_, 0, sizeof planes_);
    buf_.index = index;
    buf_.type = format.buf_type;
    buf_.memory = V4L2_MEMORY_MMAP;
    plane_count_ = format.planes >= 1 && format.planes <= MAX_BUFFER_PLANES
                       ? static_cast<uint32_t>(format.planes)
                       : 1;
    if (multiplanar()) {
        buf_.length = plane_count_;
    }
}

bool buffer_record::multiplanar() const {
    return buf_.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

v4l2_buffer *buffer_record::get() {
    if (multiplanar()) {
        buf_.m.planes = planes_;
        // The driver may have written its own plane count; the array has
        // room for the format's planes, and no more may be offered.
        buf_.length = plane_count_;
    }
    return &buf_;
}

void buffer_record::set_buffer(int p, uint32_t length, uint32_t offset) {
    if (multiplanar()) {
        planes_[p].length = length;
        planes_[p].m.mem_offset = offset;
    } else {
        buf_.length = length;
        buf_.m.offset = offset;
    }
}

uint32_t buffer_record::offset(int p) const {
    return multiplanar() ? planes_[p].m.mem_offset : buf_.m.offset;
}
uint32_t buffer_record::length(int p) const {
    return multiplanar() ? planes_[p].length : buf_.length;
}
uint32_t buffer_record::bytesused(int p) const {
    return multiplanar() ? planes_[p].bytesused : buf_.bytesused;
}
uint32_t buffer_record::data_offset(int p) const {
    return multiplanar() ? planes_[p].data_offset : 0;
}

capture_buffers::capture_buffers(int fd_v4l, const capture_format &format)
    : fd_(fd_v4l), format_(format),
      planes_(format.planes >= 1 && format.planes <= MAX_BUFFER_PLANES ? format.planes : 1) {}

capture_buffers::~capture_buffers() {
    release();
}

uint32_t capture_buffers::longest_plane() const {
    uint32_t longest = 0;
    for (const testbuffer &b : bufs_) {
        for (const buffer_plane &p : b.plane) {
            longest = p.length > longest ? p.length : longest;
        }
    }
    return longest;
}

void capture_buffers::unmap() {
    for (testbuffer &b : bufs_) {
        for (buffer_plane &p : b.plane) {
            if (p.start != nullptr) {
                kio::munmap(p.start, p.length);
            }
            p = buffer_plane{};
        }
    }
}

void capture_buffers::release() {
    unmap();
    if (requested_) {
        // Drivers built on videobuf2 refuse or orphan a new request while
        // the old buffers are still mapped, so the mappings go first.
        v4l2_requestbuffers req;
        std::memset(&req, 0, sizeof req);
        req.count = 0;
        req.type = format_.buf_type;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &req);
        requested_ = false;
    }
}

int capture_buffers::start_capturing(int wanted) {
    // Mappings of an earlier start that was never stopped are not used
    // again; they must not stay behind.
    unmap();
    if (wanted < CAPTURE_BUFFER_COUNT || wanted > CAPTURE_BUFFERS_MAX) {
        wanted = CAPTURE_BUFFER_COUNT;
    }

    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = static_cast<uint32_t>(wanted);
    req.type = format_.buf_type;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) {
        std::puts("VIDIOC_REQBUFS failed");
        return -1;
    }
    requested_ = true;
    granted_ = req.count;
    // The pass takes the buffers it asked for, or, where it asked for
    // extra ones and the driver granted fewer, those granted; never fewer
    // than the usual three (a driver that grants fewer fails the pass at
    // the first buffer it lacks, as it always did).
    count_ = req.count >= static_cast<uint32_t>(wanted)                ? wanted
             : req.count > static_cast<uint32_t>(CAPTURE_BUFFER_COUNT) ? static_cast<int>(req.count)
                                                                       : CAPTURE_BUFFER_COUNT;
    const uint32_t count = static_cast<uint32_t>(count_);

    for (uint32_t i = 0; i < count; ++i) {
        buffer_record rec(format_, i);
        if (xioctl(fd_, VIDIOC_QUERYBUF, rec.get()) < 0) {
            std::puts("VIDIOC_QUERYBUF error");
            return -1;
        }
        for (int p = 0; p < planes_; ++p) {
            void *m = kio::mmap(nullptr, rec.length(p), PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                static_cast<off_t>(rec.offset(p)));
            if (m == MAP_FAILED) {
                std::puts("mmap failed");
                return -1;
            }
            buffer_plane &bp = bufs_[i].plane[p];
            bp = {static_cast<unsigned char *>(m), rec.offset(p), rec.length(p)};
            std::memset(bp.start, 0xFF, bp.length);
        }
    }

    for (uint32_t i = 0; i < count; ++i) {
        buffer_record rec(format_, i);
        for (int p = 0; p < planes_; ++p) {
            const buffer_plane &bp = bufs_[i].plane[p];
            rec.set_buffer(p, bp.length, static_cast<uint32_t>(bp.offset));
        }
        if (xioctl(fd_, VIDIOC_QBUF, rec.get()) < 0) {
            std::puts("VIDIOC_QBUF error");
            return -1;
        }
    }

    int type = static_cast<int>(format_.buf_type);
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
        std::puts("VIDIOC_STREAMON error");
        return -1;
    }
    return 0;
}

int capture_buffers::export_plane(uint32_t index, int plane) const {
    v4l2_exportbuffer e;
    std::memset(&e, 0, sizeof e);
    e.type = format_.buf_type;
    e.index = index;
    e.plane = static_cast<uint32_t>(plane);
    e.flags = O_RDWR | O_CLOEXEC;
    if (xioctl(fd_, VIDIOC_EXPBUF, &e) < 0) {
        return -1;
    }
    return e.fd;
}

int capture_buffers::queue(uint32_t index) const {
    buffer_record rec(format_, index);
    for (int p = 0; p < planes_; ++p) {
        const buffer_plane &bp = bufs_[index].plane[p];
        rec.set_buffer(p, bp.length, static_cast<uint32_t>(bp.offset));
    }
    return xioctl(fd_, VIDIOC_QBUF, rec.get());
}

int capture_buffers::stop_capturing() {
    int type = static_cast<int>(format_.buf_type);
    int r = xioctl(fd_, VIDIOC_STREAMOFF, &type);
    // Nothing reads a buffer between the stop and the next start, and the
    // next start requests buffers anew.
    release();
    return r;
}

} // namespace lumograb
