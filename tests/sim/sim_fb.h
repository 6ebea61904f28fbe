// A simulated framebuffer node: variable and fixed screen info, memory of
// an exact size, a log of every pan and a way to tell which bytes changed.
#pragma once

#include "sim.h"

#include <linux/fb.h>
#include <memory>
#include <vector>

namespace sim {

struct FbConfig {
    uint32_t xres = 640;
    uint32_t yres = 480;
    uint32_t bits_per_pixel = 16;
    // Bytes from one line to the next; 0: xres_virtual x bytes a pixel.
    uint32_t line_length = 0;
    // Non-zero: the most lines the virtual screen can have; a larger
    // yres_virtual is cut down to it by FBIOPUT_VSCREENINFO, which hands
    // the record back so.
    uint32_t max_yres_virtual = 0;
    // Non-zero: the visible size the write settles on, whatever was asked.
    uint32_t put_xres = 0;
    uint32_t put_yres = 0;
    // Bytes of framebuffer memory; 0: three screens of line_length lines.
    uint32_t smem_len = 0;
    // The driver's name in the fixed info ("virtio_gpudrmfb" for a DRM
    // driver's emulation).
    const char *id = "simfb";
    // Bit fields of a pixel; at 32 bpp the simulator's default keeps the
    // 16 bpp layout unless these are set.
    fb_bitfield red{11, 5, 0};
    fb_bitfield green{5, 6, 0};
    fb_bitfield blue{0, 5, 0};
    // Every byte of the memory holds this before anything is drawn.
    unsigned char fill = 0xA5;
    // Off: pans are counted but not logged (a long benchmark allocates
    // nothing for them).
    bool keep_pan_log = true;
};

class FbNode : public Node {
  public:
    explicit FbNode(FbConfig config);
    int ioctl(unsigned long request, void *arg) override;
    void *map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) override;

    FbConfig config;
    fb_var_screeninfo var{};     // what the device holds now
    fb_var_screeninfo initial{}; // what it held before anything was written
    fb_fix_screeninfo fix{};
    long puts = 0; // successful FBIOPUT_VSCREENINFO requests
    // yoffset of every pan the device carried out, in order.
    std::vector<uint32_t> pans;
    long pan_count = 0;
    // Pans whose record differed from the device's screen info in a field
    // other than yoffset.
    long pan_record_mismatches = 0;

    unsigned char *memory() { return mem_.get(); }
    size_t memory_size() const { return config.smem_len; }
    // Bytes in [offset, offset + length) that no longer hold the fill.
    size_t changed(size_t offset, size_t length) const;
    // Bytes of the whole memory that no longer hold the fill.
    size_t changed_total() const { return changed(0, config.smem_len); }

  private:
    void fill_fix();
    std::shared_ptr<unsigned char> mem_;
};

std::shared_ptr<FbNode> add_fb(const std::string &path, FbConfig config);

} // namespace sim
