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
constexpr uint32_t BYTES_PER_PIXEL = 2;

void print_fit_failure(int out_w, int out_h, const fb_var_screeninfo &var) {
    std::printf("The output width or height is exceeding the resolution of the screen.\n"
                "wxh: %dx%d, screen wxh: %dx%d\n",
                out_w, out_h, static_cast<int>(var.xres), static_cast<int>(var.yres));
}

bool fits(int out_w, int out_h, const fb_var_screeninfo &var) {
    return var.xres >= static_cast<uint32_t>(out_w) && var.yres >= static_cast<uint32_t>(out_h);
}

} // namespace

fb_display::fb_display() : var() {
    std::memset(fb_device, 0, sizeof fb_device);
    std::strcpy(fb_device, "/dev/fb0");
}

fb_display::~fb_display() {
    fb_release();
}

int fb_display::fb_setup(int out_w, int out_h) {
    fd_fb = xopen(fb_device, O_RDWR);
    if (fd_fb < 0) {
        std::puts("Unable to open frame buffer");
        return -1;
    }
    if (xioctl(fd_fb, FBIOGET_VSCREENINFO, &var) < 0) {
        std::puts("FBIOPUT_VSCREENINFO failed");
        return -1;
    }
    var.xres_virtual = var.xres;
    var.yres_virtual = PAGES * var.yres;
    if (!fits(out_w, out_h, var)) {
        print_fit_failure(out_w, out_h, var);
        return -1;
    }
    if (xioctl(fd_fb, FBIOPUT_VSCREENINFO, &var) < 0) {
        std::puts("FBIOPUT_VSCREENINFO failed");
        return -1;
    }

    // The device may have changed the record; draw only what its answer
    // allows. The fixed info holds the real distance between lines, which
    // padded panels make larger than xres x 2.
    fb_fix_screeninfo fix;
    std::memset(&fix, 0, sizeof fix);
    if (xioctl(fd_fb, FBIOGET_FSCREENINFO, &fix) < 0) {
        std::puts("FBIOGET_FSCREENINFO failed");
        return -1;
    }
    if (var.bits_per_pixel != 8 * BYTES_PER_PIXEL) {
        std::printf("Frame buffer depth of %u bits per pixel is not supported, 16 is needed\n",
                    var.bits_per_pixel);
        return -1;
    }
    if (!fits(out_w, out_h, var)) {
        print_fit_failure(out_w, out_h, var);
        return -1;
    }
    if (static_cast<uint64_t>(var.yres_virtual) < static_cast<uint64_t>(PAGES) * var.yres) {
        std::printf("Frame buffer virtual height %u is below three screens of %u lines\n",
                    var.yres_virtual, var.yres);
        return -1;
    }
    if (static_cast<uint64_t>(fix.line_length) <
        static_cast<uint64_t>(var.xres) * BYTES_PER_PIXEL) {
        std::printf("Frame buffer line length %u is shorter than a line of %u pixels\n",
                    fix.line_length, var.xres);
        return -1;
    }
    // The mapping covers the whole virtual screen, but never more than the
    // memory the device says it has.
    uint64_t size = static_cast<uint64_t>(fix.line_length) * var.yres_virtual;
    if (fix.smem_len != 0 && size > fix.smem_len) {
        size = fix.smem_len;
    }
    uint64_t needed = static_cast<uint64_t>(fix.line_length) * var.yres * PAGES;
    if (size < needed || needed == 0 || size > 0x7FFFFFFF) {
        std::printf("Frame buffer memory of %llu bytes does not hold three pages of %llu bytes\n",
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(needed / PAGES));
        return -1;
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

void fb_display::fb_begin_pass() {
    var.yoffset = var.yres;
}

void fb_display::fb_show_frame(const unsigned char *cscbuf, int out_w, int out_h) {
    const bool page1 = var.yoffset == var.yres;
    if (fb0 != nullptr && out_w > 0 && out_h > 0) {
        // Never more than fb_setup found to fit: the rows stay inside their
        // page and the page inside the mapping.
        uint32_t w = static_cast<uint32_t>(out_w) < fit_w_ ? static_cast<uint32_t>(out_w) : fit_w_;
        uint32_t h = static_cast<uint32_t>(out_h) < fit_h_ ? static_cast<uint32_t>(out_h) : fit_h_;
        const size_t src_stride = static_cast<size_t>(out_w) * BYTES_PER_PIXEL;
        const size_t row_bytes = static_cast<size_t>(w) * BYTES_PER_PIXEL;
        unsigned char *dst =
            fb0 + static_cast<size_t>(page1 ? 1 : 2) * var.yres * static_cast<size_t>(line_length);
        for (uint32_t j = 0; j < h; ++j) {
            std::memcpy(dst, cscbuf, row_bytes);
            dst += line_length;
            cscbuf += src_stride;
        }
    }
    if (page1) {
        if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
            std::puts("FBIOPAN_DISPLAY1 failed");
        }
        var.yoffset += var.yres;
    } else {
        if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
            std::puts("FBIOPAN_DISPLAY2 failed");
        }
        var.yoffset -= var.yres;
    }
}

void fb_display::fb_restore_view() {
    if (var.yoffset == 0) {
        return;
    }
    var.yoffset = 0;
    if (xioctl(fd_fb, FBIOPAN_DISPLAY, &var) < 0) {
        std::puts("FBIOPAN_DISPLAY failed");
    }
}

void fb_display::fb_release() {
    if (fb0 != nullptr) {
        kio::munmap(fb0, static_cast<size_t>(fb0_size));
        fb0 = nullptr;
    }
    if (fd_fb >= 0) {
        kio::close(fd_fb);
        fd_fb = -1;
    }
}

} // namespace lumograb
