// The framebuffer display: three pages, drawing into a back page and
// panning onto it.
#pragma once

#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <linux/fb.h>

namespace lumograb {

// The virtual screen is three screens high: page 0 is the screen as it was
// before the run and is never written; pages 1 and 2 take turns as the
// page drawn into and the page on view. `var.yoffset` names the page the
// next picture goes into (yres: page 1, 2 x yres: page 2).
//
// The state owns the device descriptor and the mapping: whatever is still
// held when it goes away is released then.
struct fb_display {
    fb_display();
    ~fb_display();
    fb_display(const fb_display &) = delete;
    fb_display &operator=(const fb_display &) = delete;

    // Opens the device, makes the virtual screen three screens high and
    // maps its memory. 0, or -1 after printing one line.
    int fb_setup(int out_w, int out_h);
    // The first picture of a pass goes into page 1.
    void fb_begin_pass();
    // Copies the RGB565 picture (out_w x out_h pixels, rows without gaps)
    // to the top-left corner of the back page and pans onto that page.
    void fb_show_frame(const unsigned char *cscbuf, int out_w, int out_h);
    // Brings page 0 back on view.
    void fb_restore_view();
    // Unmaps the memory and closes the device.
    void fb_release();

    char fb_device[TEXT_SETTING_SIZE];
    int fd_fb = -1;
    fb_var_screeninfo var;
    unsigned char *fb0 = nullptr;
    int fb0_size = 0;
    // Bytes from one line of the virtual screen to the next, as the device
    // reports it (xres x 2 unless the lines are padded).
    uint32_t line_length = 0;

  private:
    // The picture size that fb_setup found to fit; drawing never exceeds it.
    uint32_t fit_w_ = 0;
    uint32_t fit_h_ = 0;
};

} // namespace lumograb
