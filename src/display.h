// The display: the screen chosen once when a display run starts. The
// classic framebuffer with three pages, drawn into a back page and panned
// onto it, where it can show them; a DRM/KMS card with page-flipped
// buffers (kms.h) where it cannot. The capture run sees either through the
// screen interface (screen.h).
#pragma once

#include "csc.h"
#include "kernel_io.h"
#include "pixel_format.h"
#include "scanout.h"
#include "screen.h"

#include <cstddef>
#include <cstdint>
#include <linux/fb.h>
#include <memory>

namespace lumograb {

// Opens the screen a picture of out_w x out_h pixels is shown on: the
// framebuffer /dev/fb0 where it can show three pages, else the first DRM
// card with a connected screen (which prints its "Display:" line), else
// the framebuffer after all where a DRM driver's emulation has no card
// behind it. Null after printing one line. With `none` given, a board that
// has no screen at all (no framebuffer node, and no DRM card or none with
// a connected screen) is no failure: null without a line, and *none true.
// The run's frames are of `format` (null: one the tool does not know); the
// screen plans their conversion once. With `frames`, a KMS screen whose
// plane takes them shows the camera's buffers themselves (scanout.h).
std::unique_ptr<screen> open_screen(const pixel_format_info *format, int out_w, int out_h,
                                    bool *none = nullptr, const scanout_frames *frames = nullptr);

// fb_screen::setup's results besides 0 and -1: the framebuffer cannot show
// three pages (fall_back_line() says why, not yet printed), or it is a DRM
// driver's emulation, whose pages would never reach the real screen.
constexpr int FB_FALL_BACK = 2;
constexpr int FB_DRM_EMULATION = 3;

// The virtual screen is three screens high: page 0 is the screen as it was
// before the run and is never written; pages 1 and 2 take turns as the
// page drawn into and the page on view. The yoffset of the screen info
// names the page the next picture goes into (yres: page 1, 2 x yres: page
// 2).
//
// The screen owns the device descriptor and the mapping: whatever is still
// held when it goes away is released then, and the view put back.
class fb_screen final : public screen {
  public:
    fb_screen() = default;
    ~fb_screen() override;

    // Opens the framebuffer, makes the virtual screen three screens high
    // and maps its memory. 0; -1 after printing one line; FB_FALL_BACK; or
    // FB_DRM_EMULATION, unless `emulation_too` (no card stands behind the
    // emulation after all). Whatever is not 0 has put back the screen info
    // as it was found and mapped nothing.
    int setup(int out_w, int out_h, bool emulation_too);
    // The line that says why the framebuffer cannot show three pages,
    // after FB_FALL_BACK.
    const char *fall_back_line() const { return fallback_; }
    // True after FB_FALL_BACK when there is no framebuffer node at all.
    bool absent() const { return absent_; }

    void begin_pass() override;
    void show_frame(const frame_view &frame) override;
    void restore_view() override;
    void release() override;

    screen_kind kind() const override { return screen_kind::framebuffer; }
    void plan_frames(const pixel_format_info *format) override { drawing_.plan_frames(format); }
    csc_layout layout() const override { return drawing_.layout; }
    bool failure_reported() const override { return failure_reported_; }

    // What the tests look at: the screen info as set up, the mapping of
    // the whole virtual screen, and the bytes from one of its lines to the
    // next as the device reports them (xres x bytes a pixel unless the
    // lines are padded).
    const fb_var_screeninfo &screen_info() const { return var_; }
    const unsigned char *memory() const { return fb0_; }
    std::size_t memory_size() const { return fb0_size_; }
    uint32_t line_length() const { return line_length_; }

  private:
    int classic_setup(int out_w, int out_h, bool emulation_too);
    void put_back_screen_info();

    UniqueFd fd_;
    fb_var_screeninfo var_{};
    unsigned char *fb0_ = nullptr;
    std::size_t fb0_size_ = 0;
    uint32_t line_length_ = 0;
    // How a pixel of the framebuffer is laid out (RGB565 at 16 bpp, 8-bit
    // fields in either order at 32 bpp) and the picture size setup found
    // to fit.
    picture_drawing drawing_;
    bool failure_reported_ = false;
    // The screen info as setup found it, and whether the device holds a
    // changed one.
    fb_var_screeninfo found_{};
    bool changed_ = false;
    // The yoffset the device has on view, as its last successful pan set it.
    uint32_t on_view_ = 0;
    bool absent_ = false;
    char fallback_[160] = {};
};

} // namespace lumograb
