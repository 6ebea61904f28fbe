// The DRM/KMS display: dumb buffers on one CRTC, each new picture shown by
// a page flip, and the CRTC put back as it was found.
#pragma once

#include "csc.h"

#include <cstddef>
#include <cstdint>
#include <drm/drm.h>
#include <drm/drm_mode.h>

namespace lumograb {

// kms_setup's result when no card exists at all (nothing is printed then).
constexpr int KMS_NO_CARD = 1;

class kms_display {
  public:
    kms_display() = default;
    ~kms_display();
    kms_display(const kms_display &) = delete;
    kms_display &operator=(const kms_display &) = delete;

    // Opens the first card of /dev/dri/card0..3 with a connected connector,
    // picks its mode, CRTC and format, creates and maps the buffers and
    // prints the "Display:" line. 0; -1 after one line; KMS_NO_CARD.
    int kms_setup(int out_w, int out_h);
    // The first picture of a pass sets the mode; later ones flip.
    void kms_begin_pass();
    // Converts the frame straight into a buffer that is neither on screen
    // nor waiting to be, and shows it. A frame that cannot be converted
    // leaves the buffer as it was and counts as a failure.
    void kms_show_frame(const frame_view &frame);
    // Waits for a flip still under way and puts the CRTC back as found.
    void kms_restore_view();
    // Puts the CRTC back if that has not happened yet (once more if it
    // failed before), then frees buffers, framebuffers and the descriptor.
    void kms_release();

    bool active() const { return fd_ >= 0; }
    // True once a line has reported that a picture or the screen put back
    // failed while the run went on.
    bool failure_reported() const { return failure_reported_; }

    static constexpr int BUFFERS = 3;
    struct buffer {
        uint32_t handle = 0;
        uint32_t fb_id = 0;
        uint32_t pitch = 0;
        uint64_t size = 0;
        unsigned char *map = nullptr;
    };

    // What the tests look at.
    const buffer &buffer_at(int i) const { return bufs_[i]; }
    int front() const { return front_; }
    uint32_t crtc_id() const { return crtc_id_; }
    csc_layout layout() const { return layout_; }

  private:
    bool failure_reported_ = false;
    struct probe;
    int try_card(int n, int out_w, int out_h, probe &p);
    int make_buffers();
    bool wait_flip();
    bool set_crtc(uint32_t fb_id);
    bool put_back_crtc();
    void free_buffers();

    int fd_ = -1;
    char card_[32] = {};
    uint32_t connector_id_ = 0;
    uint32_t crtc_id_ = 0;
    drm_mode_modeinfo mode_{};
    // The CRTC as setup found it, and whether the connector was on it.
    drm_mode_crtc saved_{};
    bool saved_connector_ = false;
    uint32_t drm_format_ = 0;
    csc_layout layout_ = CSC_XRGB8888;
    uint32_t bpp_ = 4;
    buffer bufs_[BUFFERS];
    int nbufs_ = 0;
    // Index of the buffer on screen (-1: the CRTC as found), of the one a
    // flip is under way to (-1: none); whether our mode is on the CRTC and
    // whether putting it back failed.
    int front_ = -1;
    int pending_ = -1;
    bool mode_set_ = false;
    bool restore_failed_ = false;
    // Names each flip in its event.
    uint64_t flip_seq_ = 0;
    uint32_t fit_w_ = 0;
    uint32_t fit_h_ = 0;
};

} // namespace lumograb
