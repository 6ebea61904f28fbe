// A simulated DRM card: connectors with modes, encoders, CRTCs, planes with
// their formats and type property, dumb buffers backed by memory of exactly
// their size, framebuffers, mode setting, page flips whose completion
// events are read from the descriptor, and a master role another program
// can hold.
#pragma once

#include "sim.h"

#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct DrmConnector {
    uint32_t id = 0;
    uint32_t type = DRM_MODE_CONNECTOR_VIRTUAL;
    uint32_t type_id = 1;
    bool connected = true;
    std::vector<drm_mode_modeinfo> modes;
    // The encoder it is on now (0: none) and the ones it can use.
    uint32_t encoder = 0;
    std::vector<uint32_t> encoders;
};

struct DrmEncoder {
    uint32_t id = 0;
    uint32_t crtc = 0;
    uint32_t possible_crtcs = 1;
};

struct DrmCrtc {
    uint32_t id = 0;
    // What it shows: a framebuffer (0: off), its position and mode, and
    // the connectors it drives.
    uint32_t fb = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    bool mode_valid = false;
    drm_mode_modeinfo mode{};
    std::vector<uint32_t> connectors;
};

struct DrmPlane {
    uint32_t id = 0;
    uint32_t possible_crtcs = 1;
    uint64_t type = 1; // 0 overlay, 1 primary, 2 cursor
    std::vector<uint32_t> formats;
};

// A mode of w x h at 60 Hz, preferred or not.
drm_mode_modeinfo drm_mode(uint16_t w, uint16_t h, bool preferred = false);

struct DrmConfig {
    std::vector<DrmConnector> connectors;
    std::vector<DrmEncoder> encoders;
    std::vector<DrmCrtc> crtcs;
    std::vector<DrmPlane> planes;
    // Framebuffers that exist before the tool comes (the console's).
    std::vector<uint32_t> console_fbs;
    // Another program holds the master role: SET_MASTER is refused with
    // EBUSY, SETCRTC and PAGE_FLIP with EACCES.
    bool master_held = false;
    // A flip completes at the next vertical blank: when the tool waits for
    // it (polls the card), or once a refresh period of the clock has passed
    // by its next mode request. Or never.
    bool flips_never_complete = false;
    // Extra bytes of pitch per line, and bytes a dumb buffer is short of
    // pitch x height (a hostile driver).
    uint32_t pitch_pad = 0;
    uint64_t size_short = 0;
    // Checks that a buffer on view or under way is not written: its bytes
    // are remembered when it goes there and compared when it leaves.
    bool check_tearing = true;
    // Off: mode sets and flips are not logged (a long benchmark allocates
    // nothing for them).
    bool keep_log = true;
    // A second screen mode appears on the first connector between the
    // tool's two questions about it (a hotplug), once.
    bool mode_appears = false;
    // Flip events whose header gives a length of 0 (a broken driver).
    bool broken_events = false;
    // Flip events stamped this long before they are sent, as a driver that
    // makes its vblanks with a timer reports the time the vblank was due.
    int64_t event_time_behind_us = 0;
    // Non-zero: DRM_IOCTL_PRIME_FD_TO_HANDLE fails with this error, as
    // virtio-gpu (ENODEV) and bochs or qxl (ENOSYS) refuse foreign buffers.
    int prime_import_error = 0;
};

// One card as QEMU's virtio-gpu shows it: Virtual-1 connected at w x h
// (preferred), one encoder, one CRTC showing the console's framebuffer,
// one primary plane with the formats given (XR24 alone by default).
DrmConfig virtual_card(uint16_t w = 1280, uint16_t h = 800,
                       std::vector<uint32_t> formats = {0x34325258});

class DrmNode : public Node {
  public:
    explicit DrmNode(DrmConfig config);
    int ioctl(unsigned long request, void *arg) override;
    void *map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) override;
    short poll_events(short events) override;
    ssize_t read(void *buf, size_t count) override;
    void on_close() override;

    DrmConfig config;
    // The CRTCs as the card held them before the tool came.
    std::vector<DrmCrtc> initial_crtcs;

    struct Dumb {
        uint32_t width, height, bpp, pitch;
        uint64_t size;
        std::shared_ptr<unsigned char> memory;
    };
    struct Fb {
        uint32_t handle, width, height, format, pitch;
        // Every plane's buffer handle and where its bytes start.
        uint32_t handles[4];
        uint32_t offsets[4];
        uint32_t pitches[4];
    };
    // A buffer of another device, imported from its dma-buf: it keeps
    // that device's memory, and its use of the buffer, while it exists.
    struct Imported {
        std::shared_ptr<unsigned char> memory;
        uint32_t length;
        std::shared_ptr<int> users;
    };
    std::map<uint32_t, Dumb> dumbs;
    std::map<uint32_t, Imported> imports;
    // PRIME imports answered; mode sets and flips to imported buffers.
    long prime_imports = 0;
    long direct_shows = 0;
    // Every framebuffer made of imported buffers, as it was asked for.
    std::vector<Fb> direct_fbs;
    // Whether the memory of another device (an imported buffer) is on
    // view or under way on a CRTC.
    bool scans_out(const unsigned char *memory);
    std::map<uint32_t, Fb> fbs;
    // fb ids each SETCRTC and each page flip carried out, in order.
    std::vector<uint32_t> setcrtcs;
    std::vector<uint32_t> flips;
    // A flip under way (0: none) on the one CRTC the tool drives.
    uint32_t pending_fb = 0;
    uint32_t pending_crtc = 0;
    uint64_t pending_user_data = 0;
    long long pending_since_us = 0;
    // Objects the tool left to the closing of the descriptor, which frees
    // them as the kernel does.
    long freed_at_close = 0;
    // Events ready to read.
    std::vector<unsigned char> events;
    bool master = false;
    // Flips asked while another was still under way.
    long flip_while_pending = 0;
    // Times a buffer was written while on view or under way.
    long torn = 0;

    // Completes the flip under way: its fb goes on view, its event is
    // queued.
    void complete_flip();
    DrmCrtc *crtc(uint32_t id);
    // The memory of the dumb buffer behind framebuffer fb_id, or nullptr.
    Dumb *dumb_of_fb(uint32_t fb_id);
    // Whether a primary plane scans out this DRM format.
    bool primary_takes(uint32_t format) const;
    // Whether framebuffer fb_id shows an imported buffer.
    bool imported_fb(uint32_t fb_id) const;
    // Dumb buffers and framebuffers the tool created and has not freed (the
    // closing frees the rest and counts them in freed_at_close).
    size_t live_objects() const;

  private:
    uint64_t hash_of(uint32_t fb_id);
    // Called whenever what is on view or under way changes.
    void check_views();
    uint32_t next_id_ = 100;
    std::map<uint32_t, uint64_t> watched_;
};

std::shared_ptr<DrmNode> add_drm(const std::string &path, DrmConfig config);

} // namespace sim
