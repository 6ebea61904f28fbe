// The DRM/KMS screen: dumb buffers on one CRTC, each new picture shown by
// a page flip, and the CRTC put back as it was found. Each object owns
// what it holds: the screen its card's descriptor, each buffer its dumb
// buffer, framebuffer and mapping.
#pragma once

#include "csc.h"
#include "kernel_io.h"
#include "pixel_format.h"
#include "scanout.h"
#include "screen.h"

#include <cstddef>
#include <cstdint>
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <memory>
#include <utility>

namespace lumograb {

// kms_screen::open's results when no card exists at all, and when cards
// exist but none has a connected screen (nothing is printed then).
constexpr int KMS_NO_CARD = 1;
constexpr int KMS_NO_SCREEN = 2;

// A dumb buffer of a card with its framebuffer and its mapping. When it
// goes (or is reset) it unmaps the memory, removes the framebuffer and
// destroys the dumb buffer, whatever of them it came to hold. The card's
// descriptor must outlive it.
class dumb_framebuffer {
  public:
    dumb_framebuffer() = default;
    ~dumb_framebuffer() { reset(); }
    dumb_framebuffer(const dumb_framebuffer &) = delete;
    dumb_framebuffer &operator=(const dumb_framebuffer &) = delete;
    dumb_framebuffer(dumb_framebuffer &&o) noexcept { *this = std::move(o); }
    dumb_framebuffer &operator=(dumb_framebuffer &&o) noexcept;

    // Creates a buffer of w x h pixels of `bpp` bytes on the card `fd`
    // (named `card` in the lines it prints), adds it as a framebuffer of
    // `drm_format`, maps it and clears it to black. 0; -1 after one line,
    // leaving in *this what was made before the failing step.
    int create(int fd, const char *card, uint32_t w, uint32_t h, uint32_t bpp, uint32_t drm_format);
    void reset();

    uint32_t fb_id() const { return fb_id_; }
    uint32_t pitch() const { return pitch_; }
    uint64_t size() const { return size_; }
    unsigned char *map() const { return map_; }

  private:
    int fd_ = -1;
    bool created_ = false;
    uint32_t handle_ = 0;
    uint32_t fb_id_ = 0;
    uint32_t pitch_ = 0;
    uint64_t size_ = 0;
    unsigned char *map_ = nullptr;
};

// What the set-up of a card chose to drive.
struct kms_choice {
    char card[32] = {};
    // The connector, as "<type>-<n>", and its mode.
    char connector_name[32] = {};
    uint32_t connector_id = 0;
    drm_mode_modeinfo mode{};
    uint32_t crtc_id = 0;
    // The CRTC as setup found it, and whether the connector was on it.
    drm_mode_crtc saved{};
    bool saved_connector = false;
    // The format of the buffers and how their pixels are laid out.
    uint32_t drm_format = 0;
    csc_layout layout = CSC_XRGB8888;
    uint32_t bytes_pp = 4;
    // Whether the camera's buffers are to be shown as they are: in this
    // DRM format, in this mode (the current one where the frames have its
    // size, else the connector's mode of the frames' size). Where the
    // plane takes the format but no mode fits, the line that says so.
    bool direct = false;
    uint32_t direct_format = 0;
    drm_mode_modeinfo direct_mode{};
    char direct_refusal[128] = {};
};

class kms_screen final : public screen, public camera_scanout {
  public:
    // Opens the first card of /dev/dri/card0..3 with a connected connector,
    // picks its mode, CRTC and format, creates and maps the buffers and
    // prints the "Display:" line. With `frames` (null: every frame is
    // converted), the camera's buffers are shown as they are where the
    // primary plane takes their format and a mode has their size; the
    // line says so. 0 with the screen in *out; -1 after one line;
    // KMS_NO_CARD; KMS_NO_SCREEN.
    static int open(int out_w, int out_h, std::unique_ptr<kms_screen> *out,
                    const scanout_frames *frames = nullptr);
    ~kms_screen() override;

    // The first picture of a pass sets the mode; later ones flip.
    void begin_pass() override;
    // Converts the frame straight into a buffer that is neither on screen
    // nor waiting to be, and shows it.
    void show_frame(const frame_view &frame) override;
    // Waits for a flip still under way and puts the CRTC back as found,
    // then frees the framebuffers and handles of the camera's buffers.
    void restore_view() override;
    // Puts the CRTC back if that has not happened yet (once more if it
    // failed before), then frees buffers, framebuffers and the descriptor.
    void release() override;

    void plan_frames(const pixel_format_info *format) override { drawing_.plan_frames(format); }
    screen_kind kind() const override { return screen_kind::kms; }
    csc_layout layout() const override { return drawing_.layout; }
    bool failure_reported() const override { return failure_reported_; }
    camera_scanout *scanout() override { return chosen_.direct ? this : nullptr; }

    bool direct() const override { return direct_; }
    bool import_buffers(const int (*dmabuf)[SCANOUT_PLANES], int count) override;
    void refuse(const char *why) override;
    bool show_buffer(uint32_t index, const uint32_t *data_offset) override;
    bool holds(uint32_t index) const override;
    int given_back(uint32_t out[SCANOUT_BUFFERS]) override;
    int came_on_view(uint32_t index[SCANOUT_BUFFERS], int64_t us[SCANOUT_BUFFERS]) override;

    static constexpr int BUFFERS = 3;

    // What the tests look at.
    int front() const { return front_; }
    uint32_t crtc_id() const { return chosen_.crtc_id; }

  private:
    kms_screen(UniqueFd card, const kms_choice &chosen, int out_w, int out_h,
               const scanout_frames *frames);
    int make_buffers();
    bool wait_flip();
    bool set_crtc(uint32_t fb_id, const drm_mode_modeinfo &mode);
    bool put_back_crtc();
    // A camera buffer's framebuffer for a dequeue with these data offsets.
    bool camera_fb(uint32_t index, const uint32_t *data_offset);
    // Gives up showing the camera's buffers, saying why in one line.
    void fall_back(const char *why);
    // A slot (below) leaves the screen: a camera buffer is given back.
    void left_view(int slot);
    // Removes the camera's framebuffers and closes their handles; only
    // once nothing of them is on view or under way.
    void free_camera();

    // The camera's buffers as framebuffers: each memory plane's handle,
    // the framebuffer and the data offsets it was made with.
    struct camera_buffer {
        uint32_t handle[SCANOUT_PLANES];
        uint32_t fb_id;
        uint32_t data_offset[SCANOUT_PLANES];
        bool held;
    };

    // Declared before the buffers, which need it to go away.
    UniqueFd fd_;
    kms_choice chosen_;
    picture_drawing drawing_;
    dumb_framebuffer bufs_[BUFFERS];
    bool failure_reported_ = false;
    // Index of the buffer on screen (-1: the CRTC as found), of the one a
    // flip is under way to (-1: none); whether our mode is on the CRTC and
    // whether putting it back failed.
    int front_ = -1;
    int pending_ = -1;
    bool mode_set_ = false;
    bool restore_failed_ = false;
    // Names each flip in its event.
    uint64_t flip_seq_ = 0;
    // When the last flip to a camera buffer was asked for (CLOCK_MONOTONIC
    // microseconds): the earliest it can have come on view.
    int64_t flip_asked_us_ = 0;

    // front_ and pending_ name a dumb buffer (0..BUFFERS-1) or a camera
    // buffer (BUFFERS + its index). What the CRTC carries: our mode with a
    // dumb buffer (CRTC_CONVERTED), the camera's mode with one of its
    // buffers (CRTC_DIRECT), or nothing a flip can follow (CRTC_UNSET).
    enum crtc_use { CRTC_UNSET, CRTC_CONVERTED, CRTC_DIRECT };
    crtc_use crtc_use_ = CRTC_UNSET;
    scanout_frames frames_{};
    bool direct_ = false;
    camera_buffer cam_[SCANOUT_BUFFERS]{};
    int cam_count_ = 0;
    uint32_t back_[SCANOUT_BUFFERS]{};
    int back_count_ = 0;
    // Camera buffers that came on view, and when, not yet asked for.
    uint32_t on_view_[SCANOUT_BUFFERS]{};
    int64_t on_view_us_[SCANOUT_BUFFERS]{};
    int on_view_count_ = 0;
    void came_on_view_at(int slot, int64_t us);
};

} // namespace lumograb
