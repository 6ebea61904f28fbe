/*
 * Picks the screen that pictures appear on and runs the page flipping of the framebuffer.
 * open_screen tries fb_screen first and a KMS card second, then hands the chosen screen the frame
 * format. In fb_screen the shared state is var_.yoffset: begin_pass points it at page 1, and
 * show_frame draws there, pans to it and moves it to the other page. on_view_ follows only the
 * pans that succeeded, which tells release whether the console is still hidden. The order of calls
 * is setup, begin_pass, show_frame per picture, restore_view, release.
 */
#include "display.h"

#include "kms.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace lumograb {

namespace {

constexpr const char *FB_DEVICE = "/dev/fb0";
constexpr int PAGES = 3;

// Runs on the wanted size before the screen info is changed and again on the device's answer. A
// negative out_w or out_h becomes a huge unsigned number and so does not fit.
bool fits(int out_w, int out_h, const fb_var_screeninfo &var) {
    return var.xres >= static_cast<uint32_t>(out_w) && var.yres >= static_cast<uint32_t>(out_h);
}

// A DRM driver's fbdev emulation names itself "<driver>drmfb". Panning it
// moves nothing on the real screen, so its pages are never seen.
bool drm_emulation(const fb_fix_screeninfo &fix) {
    // The id field may be filled to its last byte without a terminator, so the copy is one byte
    // longer and ends itself.
    char id[sizeof fix.id + 1];
    std::memcpy(id, fix.id, sizeof fix.id);
    id[sizeof fix.id] = '\0';
    size_t n = std::strlen(id);
    // For "i915drmfb" n is 9 and the comparison starts at index 4. The length test keeps a shorter
    // name from being read before its start.
    return n >= 5 && std::strcmp(id + n - 5, "drmfb") == 0;
}

bool field8(const fb_bitfield &f, uint32_t offset) {
    return f.length == 8 && f.offset == offset && f.msb_right == 0;
}

} // namespace

namespace {

std::unique_ptr<screen> choose_screen(int out_w, int out_h, bool *none,
                                      const scanout_frames *frames) {
    auto fb = std::make_unique<fb_screen>();
    const int r = fb->setup(out_w, out_h, false);
    if (r == 0) {
        return fb;
    }
    // A negative result ends the search: setup has already printed its line. Positive results go
    // on to the card.
    if (r < 0) {
        return nullptr;
    }
    // The framebuffer cannot show the pages, and setup has left it as it
    // was found: close it and try a DRM card.
    fb->release();
    std::unique_ptr<kms_screen> card;
    const int k = kms_screen::open(out_w, out_h, &card, frames);
    if (k == 0) {
        return card;
    }
    if (k < 0) {
        return nullptr;
    }
    // Asked only after the card search found nothing either. release drops the descriptor and the
    // mapping but leaves absent_ and the fallback line readable.
    if (none != nullptr && fb->absent()) {
        *none = true;
        return nullptr;
    }
    if (k == KMS_NO_SCREEN) {
        std::puts("Display: no DRM card has a connected screen");
        return nullptr;
    }
    if (r == FB_DRM_EMULATION) {
        // No card behind the emulation after all: it is a framebuffer like
        // any other.
        fb = std::make_unique<fb_screen>();
        const int again = fb->setup(out_w, out_h, true);
        if (again == 0) {
            return fb;
        }
        if (again < 0) {
            return nullptr;
        }
    }
    // After a retry fb is the second object, so the line belongs to the latest attempt.
    // FB_DRM_EMULATION stores no line itself, but it cannot arrive here without that retry.
    std::fputs(fb->fall_back_line(), stdout);
    return nullptr;
}

} // namespace

std::unique_ptr<screen> open_screen(const pixel_format_info *format, int out_w, int out_h,
                                    bool *none, const scanout_frames *frames) {
    std::unique_ptr<screen> s = choose_screen(out_w, out_h, none, frames);
    if (s) {
        s->plan_frames(format);
    }
    return s;
}

fb_screen::~fb_screen() {
    release();
}

void fb_screen::put_back_screen_info() {
    if (!changed_) {
        return;
    }
    // The driver writes its answer into the record it is given, so a copy goes in and found_ stays
    // as it was read.
    fb_var_screeninfo v = found_;
    if (xioctl(fd_.get(), FBIOPUT_VSCREENINFO, &v) < 0) {
        std::puts("The screen could not be put back as it was found");
        failure_reported_ = true;
    }
    changed_ = false;
}

int fb_screen::setup(int out_w, int out_h, bool emulation_too) {
    // classic_setup returns from many places; undoing the change here covers them all. Mapping is
    // its last step that can fail, so a result other than 0 never leaves a mapping behind.
    const int r = classic_setup(out_w, out_h, emulation_too);
    if (r != 0) {
        put_back_screen_info();
    }
    return r;
}

int fb_screen::classic_setup(int out_w, int out_h, bool emulation_too) {
    auto fall_back = [&](const char *line) {
        // The line is stored, not printed, because a DRM card may still take over and make it
        // pointless.
        std::snprintf(fallback_, sizeof fallback_, "%s", line);
        return FB_FALL_BACK;
    };
    fd_.reset(xopen(FB_DEVICE, O_RDWR));
    if (!fd_.valid()) {
        // Only errors that mean a missing device count as absent. A node that exists but is
        // refused, for example with EACCES, leaves this false and is reported as a failure.
        absent_ = errno == ENOENT || errno == ENODEV || errno == ENXIO;
        return fall_back("Unable to open frame buffer\n");
    }
    if (xioctl(fd_.get(), FBIOGET_VSCREENINFO, &var_) < 0) {
        std::puts("FBIOPUT_VSCREENINFO failed");
        return -1;
    }
    found_ = var_;
    on_view_ = 0;
    fb_fix_screeninfo fix;
    std::memset(&fix, 0, sizeof fix);
    if (xioctl(fd_.get(), FBIOGET_FSCREENINFO, &fix) < 0) {
        std::puts("FBIOGET_FSCREENINFO failed");
        return -1;
    }
    // This comes before the screen info is changed, so an emulated framebuffer is untouched while
    // its card is tried.
    if (!emulation_too && drm_emulation(fix)) {
        return FB_DRM_EMULATION;
    }
    var_.xres_virtual = var_.xres;
    // A screen of 1080 lines asks for a virtual height of 3240.
    var_.yres_virtual = PAGES * var_.yres;
    if (!fits(out_w, out_h, var_)) {
        print_fit_failure(out_w, out_h, var_.xres, var_.yres);
        return -1;
    }
    if (xioctl(fd_.get(), FBIOPUT_VSCREENINFO, &var_) < 0) {
        return fall_back("FBIOPUT_VSCREENINFO failed\n");
    }
    // Set before the checks below, since each of their failures relies on it to have the old
    // screen info put back.
    changed_ = true;

    // The device may have changed the record; draw only what its answer
    // allows. The fixed info holds the real distance between lines, which
    // padded panels make larger than xres x bytes a pixel.
    std::memset(&fix, 0, sizeof fix);
    if (xioctl(fd_.get(), FBIOGET_FSCREENINFO, &fix) < 0) {
        std::puts("FBIOGET_FSCREENINFO failed");
        return -1;
    }
    csc_layout layout = CSC_RGB565;
    uint32_t bytes_pp = 2;
    if (var_.bits_per_pixel == 16) {
        layout = CSC_RGB565;
        bytes_pp = 2;
    } else if (var_.bits_per_pixel == 32 && field8(var_.green, 8) && field8(var_.red, 16) &&
               field8(var_.blue, 0)) {
        layout = CSC_XRGB8888;
        bytes_pp = 4;
    } else if (var_.bits_per_pixel == 32 && field8(var_.green, 8) && field8(var_.red, 0) &&
               field8(var_.blue, 16)) {
        layout = CSC_XBGR8888;
        bytes_pp = 4;
    } else {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer depth of %u bits per pixel is not supported, 16 is needed\n",
                      var_.bits_per_pixel);
        return FB_FALL_BACK;
    }
    if (!fits(out_w, out_h, var_)) {
        print_fit_failure(out_w, out_h, var_.xres, var_.yres);
        return -1;
    }
    // Computed in 64 bits so that three times a very large yres cannot wrap round and pass.
    if (static_cast<uint64_t>(var_.yres_virtual) < static_cast<uint64_t>(PAGES) * var_.yres) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer virtual height %u is below three screens of %u lines\n",
                      var_.yres_virtual, var_.yres);
        return FB_FALL_BACK;
    }
    if (static_cast<uint64_t>(fix.line_length) < static_cast<uint64_t>(var_.xres) * bytes_pp) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer line length %u is shorter than a line of %u pixels\n",
                      fix.line_length, var_.xres);
        return FB_FALL_BACK;
    }
    // The mapping covers the whole virtual screen, but never more than the
    // memory the device says it has.
    uint64_t size = static_cast<uint64_t>(fix.line_length) * var_.yres_virtual;
    // A reported memory length of 0 sets no limit here.
    if (fix.smem_len != 0 && size > fix.smem_len) {
        size = fix.smem_len;
    }
    uint64_t needed = static_cast<uint64_t>(fix.line_length) * var_.yres * PAGES;
    // With lines of 3840 bytes and 1080 lines, three pages need 12441600 bytes. A needed size of 0
    // means a zero line length or height, and the upper bound keeps the mapping below 2 GiB.
    if (size < needed || needed == 0 || size > 0x7FFFFFFF) {
        std::snprintf(fallback_, sizeof fallback_,
                      "Frame buffer memory of %llu bytes does not hold three pages of %llu bytes\n",
                      static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(needed / PAGES));
        return FB_FALL_BACK;
    }

    void *p = kio::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                        fd_.get(), 0);
    if (p == MAP_FAILED) {
        std::puts("Error: failed to map framebuffer device 0 to memory.");
        return -1;
    }
    fb0_ = static_cast<unsigned char *>(p);
    fb0_size_ = static_cast<size_t>(size);
    line_length_ = fix.line_length;
    drawing_.layout = layout;
    drawing_.fit_w = static_cast<uint32_t>(out_w);
    drawing_.fit_h = static_cast<uint32_t>(out_h);
    return 0;
}

void fb_screen::begin_pass() {
    // Only the target is chosen here; the view does not move until show_frame pans.
    var_.yoffset = var_.yres;
}

void fb_screen::show_frame(const frame_view &frame) {
    const bool page1 = var_.yoffset == var_.yres;
    // With yres 1080 and lines of 3840 bytes, page 1 starts at byte 4147200 and page 2 at 8294400.
    unsigned char *dst = fb0_ == nullptr ? nullptr
                                         : fb0_ + static_cast<size_t>(page1 ? 1 : 2) * var_.yres *
                                                      static_cast<size_t>(line_length_);
    // A format the conversion does not know prints its line and leaves the
    // page: nothing of the picture is shown, so the run has failed.
    if (dst != nullptr && !drawing_.draw(frame, dst, line_length_)) {
        failure_reported_ = true;
    }
    // The pan must come after the drawing and before yoffset moves on, as var_ still names the
    // page just filled. A refused pan also moves on to the other page, but on_view_ keeps its
    // value.
    if (page1) {
        if (xioctl(fd_.get(), FBIOPAN_DISPLAY, &var_) < 0) {
            std::puts("FBIOPAN_DISPLAY1 failed");
            failure_reported_ = true;
        } else {
            on_view_ = var_.yoffset;
        }
        var_.yoffset += var_.yres;
    } else {
        if (xioctl(fd_.get(), FBIOPAN_DISPLAY, &var_) < 0) {
            std::puts("FBIOPAN_DISPLAY2 failed");
            failure_reported_ = true;
        } else {
            on_view_ = var_.yoffset;
        }
        var_.yoffset -= var_.yres;
    }
}

void fb_screen::restore_view() {
    if (var_.yoffset == 0) {
        return;
    }
    // Cleared before the pan, so a second call after a refusal returns at once. Another try is
    // left to release, which goes by on_view_ instead.
    var_.yoffset = 0;
    if (xioctl(fd_.get(), FBIOPAN_DISPLAY, &var_) < 0) {
        std::puts("FBIOPAN_DISPLAY failed");
        failure_reported_ = true;
    } else {
        on_view_ = 0;
    }
}

void fb_screen::release() {
    if (fb0_ != nullptr && on_view_ != 0) {
        // A pan back that was refused leaves the console hidden behind a
        // frozen picture: ask once more, then put back the screen info
        // found at setup, which moves the view as well.
        fb_var_screeninfo v = var_;
        v.yoffset = 0;
        if (xioctl(fd_.get(), FBIOPAN_DISPLAY, &v) == 0) {
            on_view_ = 0;
            var_.yoffset = 0;
        } else {
            put_back_screen_info();
        }
    }
    // The descriptor is closed last because the pan and the put-back above need it. Clearing fb0_
    // lets the destructor call release again without unmapping twice.
    if (fb0_ != nullptr) {
        kio::munmap(fb0_, fb0_size_);
        fb0_ = nullptr;
    }
    fd_.reset();
}

} // namespace lumograb
