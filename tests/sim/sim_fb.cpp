/*
 * Simulates a framebuffer device on ordinary heap memory, so that ioctl and mapping requests can
 * be answered and then inspected. The constructor settles the geometry and allocates the memory
 * once; accepted writes and pans later change the screen info but leave that block in place. The
 * memory starts out filled with one known byte, which is how drawing is detected afterwards.
 */
#include "sim_fb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

std::shared_ptr<FbNode> add_fb(const std::string &path, FbConfig config) {
    auto node = std::make_shared<FbNode>(config);
    add_node(path, node);
    return node;
}

FbNode::FbNode(FbConfig c) : config(c) {
    var.xres = config.xres;
    var.yres = config.yres;
    var.xres_virtual = config.xres;
    var.yres_virtual = config.yres;
    var.bits_per_pixel = config.bits_per_pixel;
    // Fields the tool must hand back untouched.
    var.red = config.red;
    var.green = config.green;
    var.blue = config.blue;
    var.pixclock = 39721;
    var.left_margin = 40;
    var.hsync_len = 96;
    var.vmode = FB_VMODE_NONINTERLACED;
    initial = var;
    fill_fix();
    // Needs fill_fix() to have run, as it uses the line length: at the defaults 640 * 16 / 8 =
    // 1280 bytes, times 480 lines, times 3, gives 1843200. The result goes back into config
    // because map(), changed() and later fill_fix() calls read it there.
    if (config.smem_len == 0) {
        config.smem_len = fix.line_length * config.yres * 3;
    }
    fix.smem_len = config.smem_len;
    mem_ = std::shared_ptr<unsigned char>(new unsigned char[config.smem_len],
                                          std::default_delete<unsigned char[]>());
    std::memset(mem_.get(), config.fill, config.smem_len);
}

void FbNode::fill_fix() {
    std::snprintf(fix.id, sizeof fix.id, "%s", config.id);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.ypanstep = 1;
    fix.line_length =
        config.line_length != 0 ? config.line_length : var.xres_virtual * var.bits_per_pixel / 8;
    fix.smem_len = config.smem_len;
}

size_t FbNode::changed(size_t offset, size_t length) const {
    size_t n = 0;
    for (size_t i = offset; i < offset + length && i < config.smem_len; ++i) {
        // A byte drawn with the fill value itself counts as unchanged.
        n += mem_.get()[i] != config.fill;
    }
    return n;
}

int FbNode::ioctl(unsigned long request, void *arg) {
    switch (request) {
    case FBIOGET_VSCREENINFO:
        *static_cast<fb_var_screeninfo *>(arg) = var;
        return 0;
    case FBIOGET_FSCREENINFO:
        *static_cast<fb_fix_screeninfo *>(arg) = fix;
        return 0;
    case FBIOPUT_VSCREENINFO: {
        fb_var_screeninfo v = *static_cast<fb_var_screeninfo *>(arg);
        if (config.put_xres != 0) {
            v.xres = config.put_xres;
        }
        if (config.put_yres != 0) {
            v.yres = config.put_yres;
        }
        v.bits_per_pixel = config.bits_per_pixel;
        if (v.xres_virtual < v.xres) {
            v.xres_virtual = v.xres;
        }
        // The cap comes before the check against yres, so the visible height wins: a cap of 400
        // with 480 visible lines still yields 480.
        if (config.max_yres_virtual != 0 && v.yres_virtual > config.max_yres_virtual) {
            v.yres_virtual = config.max_yres_virtual;
        }
        if (v.yres_virtual < v.yres) {
            v.yres_virtual = v.yres;
        }
        if (v.yoffset + v.yres > v.yres_virtual) {
            v.yoffset = 0;
        }
        var = v;
        fill_fix();
        ++puts;
        *static_cast<fb_var_screeninfo *>(arg) = var;
        return 0;
    }
    case FBIOPAN_DISPLAY: {
        const auto *v = static_cast<const fb_var_screeninfo *>(arg);
        // Bounds use the device's own yres, not the caller's: with 480 of 960 virtual lines
        // visible, yoffset 480 passes and 481 gives EINVAL.
        if (v->xoffset != 0 || v->yoffset + var.yres > var.yres_virtual) {
            errno = EINVAL;
            return -1;
        }
        fb_var_screeninfo a = *v;
        fb_var_screeninfo b = var;
        a.yoffset = 0;
        b.yoffset = 0;
        if (std::memcmp(&a, &b, sizeof a) != 0) {
            ++pan_record_mismatches;
        }
        var.yoffset = v->yoffset;
        ++pan_count;
        if (config.keep_pan_log) {
            pans.push_back(v->yoffset);
        }
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

void *FbNode::map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) {
    if (offset != 0 || length > config.smem_len) {
        errno = EINVAL;
        return nullptr;
    }
    // Shared ownership lets a mapping outlast the node.
    keepalive = mem_;
    return mem_.get();
}

} // namespace sim
