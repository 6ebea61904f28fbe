// The display: the classic framebuffer with three pages, drawn into a back
// page and panned onto it, or a DRM/KMS card with page-flipped buffers
// where the framebuffer cannot show three pages. Chosen once at setup; the
// capture run sees the same five operations either way.
#pragma once

#include "csc.h"
#include "kms.h"
#include "pixel_format.h"
#include "screen.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <linux/fb.h>
#include <memory>

namespace lumograb {

// The virtual screen is three screens high: page 0 is the screen as it was
// before the run and is never written; pages 1 and 2 take turns as the
// page drawn into and the page on view. `var.yoffset` names the page the
// next picture goes into (yres: page 1, 2 x yres: page 2).
//
// The state owns the device descriptors and the mappings: whatever is
// still held when it goes away is released then, and the view put back.
struct fb_display {
    fb_display();
    ~fb_display();
    fb_display(const fb_display &) = delete;
    fb_display &operator=(const fb_display &) = delete;

    // Opens the framebuffer, makes the virtual screen three screens high
    // and maps its memory; where the framebuffer cannot do that, drives
    // the first DRM card with a connected screen instead. 0, or -1 after
    // printing one line.
    int fb_setup(int out_w, int out_h);
    // The first picture of a pass goes into page 1.
    void fb_begin_pass();
    // Converts the picture of a captured frame straight into the top-left
    // corner of the back page (or KMS buffer) and brings it on view; reads
    // nothing outside the view's planes. A picture that cannot be
    // converted (a format that cannot be shown prints its line) leaves the
    // page as it was and makes failure_reported() true.
    void fb_show_frame(const frame_view &frame);
    // The same for a picture of out_w x out_h pixels of g_cap_fmt in one
    // buffer, its lines frame_line_bytes() apart.
    void fb_show_frame(const unsigned char *frame, int out_w, int out_h);
    // Brings page 0 back on view.
    void fb_restore_view();
    // Puts the view back if a pass end could not, then unmaps the memory
    // and closes the device.
    void fb_release();

    // True when the picture goes to a DRM card.
    bool kms() const { return kms_.active(); }
    const kms_display &kms_state() const { return kms_; }
    // True once a line has reported a failed pan, flip or put-back while
    // the run went on: the run has failed even though it went on.
    bool failure_reported() const { return failure_reported_ || kms_.failure_reported(); }

    char fb_device[TEXT_SETTING_SIZE];
    int fd_fb = -1;
    fb_var_screeninfo var;
    unsigned char *fb0 = nullptr;
    int fb0_size = 0;
    // Bytes from one line of the virtual screen to the next, as the device
    // reports it (xres x bytes a pixel unless the lines are padded).
    uint32_t line_length = 0;
    // How a pixel of the framebuffer is laid out: RGB565 at 16 bpp, 8-bit
    // fields in either order at 32 bpp.
    csc_layout layout = CSC_RGB565;

  private:
    // 0, -1 after a line, or FALL_BACK when the framebuffer cannot show
    // three pages (fallback_ then holds the line that says why).
    // A DRM driver's emulation is handed on (DRM_EMULATION) unless
    // `emulation_too`: when no card stands behind it after all.
    int classic_setup(int out_w, int out_h, bool emulation_too);
    void put_back_screen_info();
    void close_fb();

    kms_display kms_;
    bool failure_reported_ = false;
    // The screen info as setup found it, and whether the device holds a
    // changed one.
    fb_var_screeninfo found_{};
    bool changed_ = false;
    // The yoffset the device has on view, as its last successful pan set it.
    uint32_t on_view_ = 0;
    char fallback_[160] = {};
    uint32_t bytes_pp_ = 2;
    // The picture size that fb_setup found to fit; drawing never exceeds it.
    uint32_t fit_w_ = 0;
    uint32_t fit_h_ = 0;
};

// Opens the screen the frames go to: the framebuffer when it can show
// three pages, else the first DRM card with a connected screen. nullptr
// after the line that says why there is none.
std::unique_ptr<screen> open_screen(int out_w, int out_h);

// The distance in bytes from one line of a captured frame to the next:
// the driver's line distance, but never less than a line of out_w pixels.
size_t frame_line_bytes(int out_w);

} // namespace lumograb
