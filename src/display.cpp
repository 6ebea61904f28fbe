#include "display.h"

#include "kernel_io.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace lumograb {

namespace {

constexpr int PAGES = 3;
constexpr int FALL_BACK = 2;
constexpr int DRM_EMULATION = 3;

bool fits(int out_w, int out_h, const fb_var_screeninfo &var) {
    return var.xres >= static_cast<uint32_t>(out_w) && var.yres >= static_cast<uint32_t>(out_h);
}

// A DRM driver's fbdev emulation names itself "<driver>drmfb". Panning it
// moves nothing on the real screen, so its pages are never seen.
bool drm_emulation(const fb_fix_screeninfo &fix) {
    char id[sizeof fix.id + 1];
    std::memcpy(id, fix.id, sizeof fix.id);
    id[sizeof fix.id] = '\0';
    size_t n = std::strlen(id);
    return n >= 5 && std::strcmp(id + n - 5, "drmfb") == 0;
}

bool field8(const fb_bitfield &f, uint32_t offset) {
    return f.length == 8 && f.offset == offset && f.msb_right == 0;
}

} // namespace

size_t frame_line_bytes(int out_w) {
    const pixel_format_info *f = pixel_format_find(static_cast<uint32_t>(g_cap_fmt));
    const size_t line =
        out_w > 0 && f != nullptr
            ? static_cast<size_t>(plane_line_bytes(*f, 0, static_cast<uint32_t>(out_w)))
            : 0;
    // A line distance shorter than a line (lines that overlap) is no layout
    // a driver may report; stepping by whole lines keeps every read inside
    // what the capture buffers were checked to hold.
    const size_t stride = g_bytesperline > 0 ? static_cast<size_t>(g_bytesperline) : 0;
    return stride > line ? stride : line;
}

namespace {

// The view of a picture of out_w x out_h pixels of g_cap_fmt that starts at
// `start` in one buffer, its lines frame_line_bytes() apart; no planes for
// a format that is not in the table, cannot be shown, or takes more than
// one buffer (nothing of it is then read).
frame_view one_buffer_view(const unsigned char *start, int out_w, int out_h) {
    frame_view v{};
    v.format = pixel_format_find(static_cast<uint32_t>(g_cap_fmt));
    v.width = out_w;
    v.height = out_h;
    const size_t stride = out_w > 0 ? frame_line_bytes(out_w) : 0;
    if (v.format == nullptr || !pixel_format_shown(v.format->fourcc) || out_w <= 0 || out_h <= 0 ||
        stride > UINT32_MAX) {
        return v;
    }
    const uint32_t strides[1] = {static_cast<uint32_t>(stride)};
    const uint64_t unbounded[1] = {UINT64_MAX};
    plane_layout planes[3];
    if (!frame_layout_of(*v.format, static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h),
                         strides, unbounded, 1, planes)) {
        return v;
    }
    const unsigned char *const mem[1] = {start};
    return frame_view_of(*v.format, out_w, out_h, mem, planes);
}

} // namespace

fb_display::fb_display() : var() {
    std::memset(fb_device, 0, sizeof fb_device);
    std::strcpy(fb_device, "/dev/fb0");
}

fb_display::~fb_display() {
    fb_release();
}

void fb_display::put_back_screen_info() {
    if (!changed_) {
        return;
    }
    fb_var_screeninfo v = found_;
    if (xioctl(fd_fb, FBIOPUT_VSCREENINFO, &v) < 0) {
        std::puts("The screen could not be put back as it was found");
        failure_reported_ = true;
    }
    changed_ = false;
}

void fb_display::close_fb() {
    if (fd_fb >= 0) {
        kio::close(fd_fb);
        fd_fb = -1;
    }
}

int fb_display::classic_setup(int out_w, int out_h, bool emulation_too) {
    auto fall_back = [&](const char *line) {
        std::snprintf(fallback_, sizeof fallback_, "%s", line);
        return FALL_BACK;
    };
    fd_fb = xopen(fb_device, O_RDWR);
    if (fd_fb < 0) {
        return fall_back("Unable to open frame buffer\n");
    }
    if (xioctl(fd_fb, FBIOGET_VSCREENINFO, &var) < 0) {
        std::puts("FBIOPUT_VSCREENINFO failed");
        return -1;
    }
    found_ = var;
    on_view_ = 0;
    fb_fix_screeninfo fix;
    std::memset(&fix, 0, sizeof fix);
    if (xioctl(fd_fb, FBIOGET_FSCREENINFO, &fix) < 0) {
        std::puts("FBIOGET_FSCREENINFO failed");
        return -1;
    }
    if (!emulation_too && drm_emulation(fix)) {
        return DRM_EMULATION;
    }
    var.xres_virtual = var.xres;
    var.yres_virtual = PAGES * var.yres;
    if (!fits(out_w, out_h, var)) {
        print_fit_failure(out_w, out_h, var.xres, var.yres);
        return -1;
    }
    if (xioctl(fd_fb, FBIOPUT_VSCREENINFO, &var) < 0) {
        return fall_back("FBIOPUT_VSCREENINFO failed\n");
    }
    changed_ = true;

    // The device may have changed the record; draw only what its answer
    // allows. The fixed info holds the real distance between lines, which
    // padded panels make larger than xres x bytes a pixel.
    std::memset(&fix, 0, sizeof fix);
    if (xioctl(fd_fb, FBIOGET_FSCREENINFO, &fix) < 0) {
        std::puts("FBIOGET_FSCREENINFO failed");
        return -1;
    }
    if (var.bits_per_pixel == 16) {
        layout = CSC_RGB565;
        bytes_pp_ = 2;
    } else if (var.bits_per_pixel == 32 && field8(var.green, 8) && field8(var.red, 16) &&
               field8(var.blue, 0)) {
        layout = CSC_XRGB8888;
        bytes_pp_ = 4;
    } else if (var.bits_per_pixel == 32 && field8(var.green, 8) && field8(var.red, 0) &&
               field8(var.blue, 16)) {
        layout = CSC_XBGR8888;
        bytes_pp_ = 4;
    } else {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer depth of %u bits per pixel is not supported, 16 is needed\n",
                      var.bits_per_pixel);
        return FALL_BACK;
    }
    if (!fits(out_w, out_h, var)) {
        print_fit_failure(out_w, out_h, var.xres, var.yres);
        return -1;
    }
    if (static_cast<uint64_t>(var.yres_virtual) < static_cast<uint64_t>(PAGES) * var.yres) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer virtual height %u is below three screens of %u lines\n",
                      var.yres_virtual, var.yres);
        return FALL_BACK;
    }
    if (static_cast<uint64_t>(fix.line_length) < static_cast<uint64_t>(var.xres) * bytes_pp_) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer line length %u is shorter than a line of %u pixels\n",
                      fix.line_length, var.xres);
        return FALL_BACK;
    }
    // The mapping covers the whole virtual screen, but never more than the
    // memory the device says it has.
    uint64_t size = static_cast<uint64_t>(fix.line_length) * var.yres_virtual;
    if (fix.smem_len != 0 && size > fix.smem_len) {
        size = fix.smem_len;
    }
    uint64_t needed = static_cast<uint64_t>(fix.line_length) * var.yres * PAGES;
    if (size < needed || needed == 0 || size > 0x7FFFFFFF) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer memory of %llu bytes does not hold three pages of %llu bytes\n",
                      static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(needed / PAGES));
        return FALL_BACK;
    }

    void *p =
        kio::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_fb, 0);
    if (p == MAP_FAILED) {
        std::puts("Error: failed to map framebuffer device 0 to memory.");
        return -1;
    }
    fb0 = static_cast<unsigned char *>(p);
    fb0_size = static_cast<int>(size);
    line_length = fix.line_length;
    fit_w_ = static_cast<uint32_t>(out_w);
    fit_h_ = static_cast<uint32_t>(out_h);
    return 0;
}

int fb_display::fb_setup(int out_w, int out_h) {
    int r = classic_setup(out_w, out_h, false);
    if (r == 0) {
        return 0;
    }
    if (r < 0) {
        put_back_screen_info();
        return -1;
    }
    // The framebuffer cannot show the pages: leave it as it was found and
    // try a DRM card.
    put_back_screen_info();
    close_fb();
    int k = kms_.kms_setup(out_w, out_h);
    if (k == 0) {
        return 0;
    }
    if (k < 0) {
        return -1;
    }
    if (r == DRM_EMULATION) {
        // No card behind the emulation after all: it is a framebuffer like
        // any other.
        r = classic_setup(out_w, out_h, true);
        if (r == 0) {
            return 0;
        }
        put_back_screen_info();
        if (r < 0) {
            return -1;
        }
    }
    std::fputs(fallback_, stdout);
    return -1;
}

void fb_display::fb_begin_pass() {
    if (kms_.active()) {
        kms_.kms_begin_pass();
        return;
    }
    var.yoffset = var.yres;
}

void fb_display::fb_show_frame(const unsigned char *frame, int out_w, int out_h) {
    fb_show_frame(one_buffer_view(frame, out_w, out_h));
}

void fb_display::fb_show_frame(const frame_view &frame) {
    if (kms_.active()) {
        kms_.kms_show_frame(frame);
        return;
    }
    const bool page1 = var.yoffset == var.yres;
    unsigned char *dst = fb0 == nullptr ? nullptr
                                        : fb0 + static_cast<size_t>(page1 ? 1 : 2) * var.yres *
                                                    static_cast<size_t>(line_length);
    if (dst != nullptr) {
        // Never more than fb_setup found to fit: the lines stay inside
        // their page and the page inside the mapping. A format the
        // conversion does not know prints its line and leaves the page:
        // nothing of the picture is shown, so the run has failed.
        frame_view fit = frame;
        fit.width = fitted(frame.width, fit_w_);
        fit.height = fitted(frame.height, fit_h_);
        if (!csc_convert_frame(fit, dst, line_length, layout)) {
            failure_reported_ = true;
        }
    }
    if (page1) {
        if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
            std::puts("FBIOPAN_DISPLAY1 failed");
            failure_reported_ = true;
        } else {
            on_view_ = var.yoffset;
        }
        var.yoffset += var.yres;
    } else {
        if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
            std::puts("FBIOPAN_DISPLAY2 failed");
            failure_reported_ = true;
        } else {
            on_view_ = var.yoffset;
        }
        var.yoffset -= var.yres;
    }
}

void fb_display::fb_restore_view() {
    if (kms_.active()) {
        kms_.kms_restore_view();
        return;
    }
    if (var.yoffset == 0) {
        return;
    }
    var.yoffset = 0;
    if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
        std::puts("FBIOPAN_DISPLAY failed");
        failure_reported_ = true;
    } else {
        on_view_ = 0;
    }
}

void fb_display::fb_release() {
    if (kms_.active()) {
        kms_.kms_release();
    }
    if (fb0 != nullptr && on_view_ != 0) {
        // A pan back that was refused leaves the console hidden behind a
        // frozen picture: ask once more, then put back the screen info
        // found at setup, which moves the view as well.
        fb_var_screeninfo v = var;
        v.yoffset = 0;
        if (xioctl(fd_fb, FBIOPAN_DISPLAY, &v) == 0) {
            on_view_ = 0;
            var.yoffset = 0;
        } else {
            put_back_screen_info();
        }
    }
    if (fb0 != nullptr) {
        kio::munmap(fb0, static_cast<size_t>(fb0_size));
        fb0 = nullptr;
    }
    close_fb();
}

namespace {

// The classic display state behind the screen interface.
class fb_display_screen final : public screen {
  public:
    void begin_pass() override { d.fb_begin_pass(); }
    void show_frame(const frame_view &frame) override { d.fb_show_frame(frame); }
    void restore_view() override { d.fb_restore_view(); }
    void release() override { d.fb_release(); }
    csc_layout layout() const override { return d.kms() ? d.kms_state().layout() : d.layout; }
    bool failure_reported() const override { return d.failure_reported(); }
    fb_display d;
};

} // namespace

std::unique_ptr<screen> open_screen(int out_w, int out_h) {
    auto s = std::make_unique<fb_display_screen>();
    if (s->d.fb_setup(out_w, out_h) < 0) {
        return nullptr;
    }
    return s;
}

} // namespace lumograb
