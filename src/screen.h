// What the capture run sees of a screen, whichever kind stands behind it:
// the classic framebuffer panned between pages (display.h) or a DRM/KMS
// card flipped between buffers (kms.h). The kind is chosen once, when the
// display starts (open_screen, display.h); after that the run only shows
// frames. The helpers both kinds share live here, below both of them, so
// that neither includes the other.
#pragma once

#include "csc.h"
#include "pixel_format.h"

#include <cstddef>
#include <cstdint>

namespace lumograb {

class camera_scanout;

// Which kind of screen stands behind the interface.
enum class screen_kind { framebuffer, kms };

class screen {
  public:
    virtual ~screen() = default;
    screen(const screen &) = delete;
    screen &operator=(const screen &) = delete;

    // The first picture of a pass goes to the first back page or buffer.
    virtual void begin_pass() = 0;
    // Converts the picture of a captured frame straight into the top-left
    // corner of a page (or buffer) that is not on view and brings it on
    // view; reads nothing outside the view's planes. A picture that cannot
    // be converted leaves the page as it was and makes failure_reported()
    // true.
    virtual void show_frame(const frame_view &frame) = 0;
    // Puts the screen back on view as it was found (page 0, the CRTC as
    // found).
    virtual void restore_view() = 0;
    // Puts the view back if a pass end could not, then releases mappings,
    // buffers and descriptors. The destructor does the same for what is
    // still held.
    virtual void release() = 0;

    virtual screen_kind kind() const = 0;
    // How the converted pixels are laid out on this screen.
    virtual csc_layout layout() const = 0;
    // True once a line has reported a failed pan, flip or put-back while
    // the run went on: the run has failed even though it went on.
    virtual bool failure_reported() const = 0;

    // Decides once how the run's frames, of `format` (null: one the tool
    // does not know), are converted for this screen.
    virtual void plan_frames(const pixel_format_info *format) = 0;

    // The screen's side of showing the camera's buffers themselves, where
    // it can (scanout.h); null where every frame is converted.
    virtual camera_scanout *scanout() { return nullptr; }

  protected:
    screen() = default;
};

// The two lines every screen prints for a picture larger than itself.
void print_fit_failure(int out_w, int out_h, uint32_t screen_w, uint32_t screen_h);
// A picture side as drawn: never below 0, never beyond the `fit` that setup
// found the screen to hold.
int fitted(int side, uint32_t fit);

// How a screen draws a picture, fixed when its setup succeeds: the layout
// of its pixels and the picture size it was found to hold. Both screens
// convert through draw(), so the conversion is called from this one place.
struct picture_drawing {
    csc_layout layout = CSC_RGB565;
    uint32_t fit_w = 0;
    uint32_t fit_h = 0;
    // The conversion of the run's frames into `layout`, decided once when
    // the run's format is known (plan_frames).
    csc_plan plan{};
    bool planned = false;

    void plan_frames(const pixel_format_info *format) {
        plan = csc_plan_for(format, layout);
        planned = true;
    }

    // Converts what fits of the frame's picture into the top-left corner
    // of dst, whose lines start every `stride` bytes. False when nothing
    // was converted (a format the conversion does not know has printed
    // its line): dst is as it was, and the picture was not shown.
    bool draw(const frame_view &frame, unsigned char *dst, std::size_t stride) const;
};

} // namespace lumograb
