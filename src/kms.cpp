#include "kms.h"

#include "screen.h"
#include "kernel_io.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <vector>

namespace lumograb {

namespace {

constexpr int CARDS = 4;
constexpr uint32_t DRM_RGB565 = static_cast<uint32_t>(fourcc('R', 'G', '1', '6'));
constexpr uint32_t DRM_XRGB8888 = static_cast<uint32_t>(fourcc('X', 'R', '2', '4'));
// A flip completes at the next vertical blank; ten slices of 100 ms are
// far beyond any refresh rate and still short for a person waiting.
constexpr int FLIP_WAIT_SLICE_MS = 100;
constexpr int FLIP_WAIT_SLICES = 10;
constexpr uint64_t PLANE_TYPE_PRIMARY = 1;

const char *const CONNECTOR_TYPES[] = {
    "Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
    "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
    "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB",
};

template <typename T> uint64_t ptr(T *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

void fourcc_text(uint32_t f, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((f >> (8 * i)) & 0xFF);
    }
    out[4] = '\0';
}

} // namespace

// What probing one card has found so far.
struct kms_display::probe {
    bool cards = false; // some card node exists
    char connector_name[32] = {};
};

kms_display::~kms_display() {
    kms_release();
}

// 0: the card is chosen and fd_ holds it; 1: nothing to drive on it (not
// a display card, or no screen connected), nothing printed; -1 after one
// line.
int kms_display::try_card(int n, int out_w, int out_h, probe &p) {
    std::snprintf(card_, sizeof card_, "/dev/dri/card%d", n);
    UniqueFd fd(xopen(card_, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            return 1;
        }
        std::printf("Display: unable to open %s\n", card_);
        return -1;
    }
    p.cards = true;
    auto failed = [&](const char *what) {
        std::printf("Display: %s: %s failed\n", card_, what);
        return -1;
    };

    // Counts first, then the arrays. Whatever the second answer says, only
    // what was allocated is read.
    drm_mode_card_res res;
    std::memset(&res, 0, sizeof res);
    if (xioctl(fd.get(), DRM_IOCTL_MODE_GETRESOURCES, &res) < 0) {
        // A render-only GPU has a card node but no display.
        if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOTTY) {
            return 1;
        }
        return failed("DRM_IOCTL_MODE_GETRESOURCES");
    }
    std::vector<uint32_t> crtcs(res.count_crtcs);
    std::vector<uint32_t> connectors(res.count_connectors);
    std::vector<uint32_t> encoders(res.count_encoders);
    drm_mode_card_res res2;
    std::memset(&res2, 0, sizeof res2);
    res2.crtc_id_ptr = ptr(crtcs.data());
    res2.count_crtcs = static_cast<uint32_t>(crtcs.size());
    res2.connector_id_ptr = ptr(connectors.data());
    res2.count_connectors = static_cast<uint32_t>(connectors.size());
    res2.encoder_id_ptr = ptr(encoders.data());
    res2.count_encoders = static_cast<uint32_t>(encoders.size());
    if (xioctl(fd.get(), DRM_IOCTL_MODE_GETRESOURCES, &res2) < 0) {
        return failed("DRM_IOCTL_MODE_GETRESOURCES");
    }
    if (res2.count_crtcs < crtcs.size()) {
        crtcs.resize(res2.count_crtcs);
    }
    if (res2.count_connectors < connectors.size()) {
        connectors.resize(res2.count_connectors);
    }

    // The first connected connector with at least one mode. Its modes are
    // handed out whole or not at all: when a screen was plugged in between
    // the two answers, ask again.
    drm_mode_get_connector conn;
    std::vector<drm_mode_modeinfo> modes;
    std::vector<uint32_t> conn_encoders;
    bool found = false;
    for (uint32_t id : connectors) {
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            std::memset(&conn, 0, sizeof conn);
            conn.connector_id = id;
            if (xioctl(fd.get(), DRM_IOCTL_MODE_GETCONNECTOR, &conn) < 0) {
                return failed("DRM_IOCTL_MODE_GETCONNECTOR");
            }
            if (conn.connection != 1 || conn.count_modes == 0) {
                break;
            }
            modes.assign(conn.count_modes, drm_mode_modeinfo{});
            conn_encoders.assign(conn.count_encoders, 0);
            drm_mode_get_connector c2;
            std::memset(&c2, 0, sizeof c2);
            c2.connector_id = id;
            c2.modes_ptr = ptr(modes.data());
            c2.count_modes = static_cast<uint32_t>(modes.size());
            c2.encoders_ptr = ptr(conn_encoders.data());
            c2.count_encoders = static_cast<uint32_t>(conn_encoders.size());
            if (xioctl(fd.get(), DRM_IOCTL_MODE_GETCONNECTOR, &c2) < 0) {
                return failed("DRM_IOCTL_MODE_GETCONNECTOR");
            }
            if (c2.count_modes > modes.size() || c2.count_encoders > conn_encoders.size()) {
                continue;
            }
            modes.resize(c2.count_modes);
            conn_encoders.resize(c2.count_encoders);
            conn = c2;
            whole = true;
        }
        if (conn.connection != 1 || conn.count_modes == 0) {
            continue;
        }
        if (!whole) {
            return failed("DRM_IOCTL_MODE_GETCONNECTOR");
        }
        if (modes.empty()) {
            continue;
        }
        found = true;
        break;
    }
    if (!found) {
        return 1;
    }
    connector_id_ = conn.connector_id;
    const uint32_t type = conn.connector_type;
    std::snprintf(p.connector_name, sizeof p.connector_name, "%s-%u",
                  type < sizeof CONNECTOR_TYPES / sizeof *CONNECTOR_TYPES ? CONNECTOR_TYPES[type]
                                                                          : "Unknown",
                  conn.connector_type_id);

    // The mode on view now, on the CRTC that shows it; else the preferred
    // mode on a CRTC that drives nothing else.
    auto get_crtc = [&](uint32_t id, drm_mode_crtc &c) {
        std::memset(&c, 0, sizeof c);
        c.crtc_id = id;
        return xioctl(fd.get(), DRM_IOCTL_MODE_GETCRTC, &c) == 0;
    };
    auto get_encoder = [&](uint32_t id, drm_mode_get_encoder &e) {
        std::memset(&e, 0, sizeof e);
        e.encoder_id = id;
        return xioctl(fd.get(), DRM_IOCTL_MODE_GETENCODER, &e) == 0;
    };
    crtc_id_ = 0;
    if (conn.encoder_id != 0) {
        drm_mode_get_encoder enc;
        if (!get_encoder(conn.encoder_id, enc)) {
            return failed("DRM_IOCTL_MODE_GETENCODER");
        }
        if (enc.crtc_id != 0) {
            if (!get_crtc(enc.crtc_id, saved_)) {
                return failed("DRM_IOCTL_MODE_GETCRTC");
            }
            if (saved_.mode_valid != 0) {
                crtc_id_ = enc.crtc_id;
                mode_ = saved_.mode;
                saved_connector_ = true;
            }
        }
    }
    if (crtc_id_ == 0) {
        mode_ = modes[0];
        for (const drm_mode_modeinfo &m : modes) {
            if ((m.type & DRM_MODE_TYPE_PREFERRED) != 0) {
                mode_ = m;
                break;
            }
        }
        for (uint32_t e : conn_encoders) {
            drm_mode_get_encoder enc;
            if (!get_encoder(e, enc)) {
                return failed("DRM_IOCTL_MODE_GETENCODER");
            }
            for (size_t i = 0; i < crtcs.size() && i < 32 && crtc_id_ == 0; ++i) {
                if ((enc.possible_crtcs & (1u << i)) == 0) {
                    continue;
                }
                drm_mode_crtc c;
                if (!get_crtc(crtcs[i], c)) {
                    return failed("DRM_IOCTL_MODE_GETCRTC");
                }
                if (c.mode_valid == 0) {
                    crtc_id_ = crtcs[i];
                    saved_ = c;
                    saved_connector_ = false;
                }
            }
            if (crtc_id_ != 0) {
                break;
            }
        }
    }
    if (crtc_id_ == 0) {
        std::printf("Display: %s %s has no free CRTC to drive it\n", card_, p.connector_name);
        return -1;
    }
    uint32_t crtc_bit = 0;
    for (size_t i = 0; i < crtcs.size() && i < 32; ++i) {
        if (crtcs[i] == crtc_id_) {
            crtc_bit = 1u << i;
        }
    }

    // The formats of the CRTC's primary plane.
    drm_set_client_cap cap;
    std::memset(&cap, 0, sizeof cap);
    cap.capability = DRM_CLIENT_CAP_UNIVERSAL_PLANES;
    cap.value = 1;
    if (xioctl(fd.get(), DRM_IOCTL_SET_CLIENT_CAP, &cap) < 0) {
        return failed("DRM_IOCTL_SET_CLIENT_CAP");
    }
    drm_mode_get_plane_res pres;
    std::memset(&pres, 0, sizeof pres);
    if (xioctl(fd.get(), DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) < 0) {
        return failed("DRM_IOCTL_MODE_GETPLANERESOURCES");
    }
    std::vector<uint32_t> planes(pres.count_planes);
    pres.plane_id_ptr = ptr(planes.data());
    if (xioctl(fd.get(), DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) < 0) {
        return failed("DRM_IOCTL_MODE_GETPLANERESOURCES");
    }
    if (pres.count_planes < planes.size()) {
        planes.resize(pres.count_planes);
    }
    bool primary = false;
    bool rgb565 = false;
    bool xrgb8888 = false;
    for (uint32_t pid : planes) {
        drm_mode_get_plane pl;
        std::memset(&pl, 0, sizeof pl);
        pl.plane_id = pid;
        if (xioctl(fd.get(), DRM_IOCTL_MODE_GETPLANE, &pl) < 0) {
            return failed("DRM_IOCTL_MODE_GETPLANE");
        }
        if ((pl.possible_crtcs & crtc_bit) == 0) {
            continue;
        }
        drm_mode_obj_get_properties props;
        std::memset(&props, 0, sizeof props);
        props.obj_id = pid;
        props.obj_type = DRM_MODE_OBJECT_PLANE;
        if (xioctl(fd.get(), DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) < 0) {
            return failed("DRM_IOCTL_MODE_OBJ_GETPROPERTIES");
        }
        std::vector<uint32_t> ids(props.count_props);
        std::vector<uint64_t> values(props.count_props);
        props.props_ptr = ptr(ids.data());
        props.prop_values_ptr = ptr(values.data());
        if (xioctl(fd.get(), DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) < 0) {
            return failed("DRM_IOCTL_MODE_OBJ_GETPROPERTIES");
        }
        const size_t nprops = props.count_props < ids.size() ? props.count_props : ids.size();
        bool is_primary = false;
        for (size_t i = 0; i < nprops; ++i) {
            drm_mode_get_property prop;
            std::memset(&prop, 0, sizeof prop);
            prop.prop_id = ids[i];
            if (xioctl(fd.get(), DRM_IOCTL_MODE_GETPROPERTY, &prop) < 0) {
                return failed("DRM_IOCTL_MODE_GETPROPERTY");
            }
            prop.name[DRM_PROP_NAME_LEN - 1] = '\0';
            if (std::strcmp(prop.name, "type") == 0) {
                is_primary = values[i] == PLANE_TYPE_PRIMARY;
                break;
            }
        }
        if (!is_primary) {
            continue;
        }
        std::vector<uint32_t> formats(pl.count_format_types);
        pl.format_type_ptr = ptr(formats.data());
        if (xioctl(fd.get(), DRM_IOCTL_MODE_GETPLANE, &pl) < 0) {
            return failed("DRM_IOCTL_MODE_GETPLANE");
        }
        if (pl.count_format_types < formats.size()) {
            formats.resize(pl.count_format_types);
        }
        for (uint32_t f : formats) {
            rgb565 = rgb565 || f == DRM_RGB565;
            xrgb8888 = xrgb8888 || f == DRM_XRGB8888;
        }
        primary = true;
        break;
    }
    if (!primary) {
        std::printf("Display: %s %s has no primary plane for its CRTC\n", card_, p.connector_name);
        return -1;
    }
    if (rgb565) {
        drm_format_ = DRM_RGB565;
        layout_ = CSC_RGB565;
        bpp_ = 2;
    } else if (xrgb8888) {
        drm_format_ = DRM_XRGB8888;
        layout_ = CSC_XRGB8888;
        bpp_ = 4;
    } else {
        std::printf("Display: %s %s offers neither RG16 nor XR24\n", card_, p.connector_name);
        return -1;
    }

    if (static_cast<uint32_t>(out_w) > mode_.hdisplay ||
        static_cast<uint32_t>(out_h) > mode_.vdisplay) {
        print_fit_failure(out_w, out_h, mode_.hdisplay, mode_.vdisplay);
        return -1;
    }
    // Mode setting needs the master role; a display server that holds it
    // makes every later step fail, so ask now, before anything changes.
    if (xioctl(fd.get(), DRM_IOCTL_SET_MASTER, nullptr) < 0) {
        std::printf("Display: %s is in use by another program: mode setting refused\n", card_);
        return -1;
    }
    fd_ = fd.release();
    return 0;
}

int kms_display::make_buffers() {
    const uint32_t w = mode_.hdisplay;
    const uint32_t h = mode_.vdisplay;
    for (int i = 0; i < BUFFERS; ++i) {
        buffer &b = bufs_[i];
        drm_mode_create_dumb create;
        std::memset(&create, 0, sizeof create);
        create.width = w;
        create.height = h;
        create.bpp = bpp_ * 8;
        if (xioctl(fd_, DRM_IOCTL_MODE_CREATE_DUMB, &create) < 0) {
            std::printf("Display: %s: DRM_IOCTL_MODE_CREATE_DUMB failed\n", card_);
            return -1;
        }
        b.handle = create.handle;
        b.pitch = create.pitch;
        b.size = create.size;
        nbufs_ = i + 1;
        // Drawing trusts pitch and size: a buffer that cannot hold its
        // lines is refused, never written.
        if (create.pitch < static_cast<uint64_t>(w) * bpp_ ||
            create.size < static_cast<uint64_t>(create.pitch) * h || create.size > 0x7FFFFFFF) {
            std::printf("Display: %s: a dumb buffer of %llu bytes does not hold %ux%u pixels\n",
                        card_, static_cast<unsigned long long>(create.size), w, h);
            return -1;
        }
        drm_mode_fb_cmd2 fb;
        std::memset(&fb, 0, sizeof fb);
        fb.width = w;
        fb.height = h;
        fb.pixel_format = drm_format_;
        fb.handles[0] = b.handle;
        fb.pitches[0] = b.pitch;
        if (xioctl(fd_, DRM_IOCTL_MODE_ADDFB2, &fb) < 0) {
            std::printf("Display: %s: DRM_IOCTL_MODE_ADDFB2 failed\n", card_);
            return -1;
        }
        b.fb_id = fb.fb_id;
        drm_mode_map_dumb map;
        std::memset(&map, 0, sizeof map);
        map.handle = b.handle;
        if (xioctl(fd_, DRM_IOCTL_MODE_MAP_DUMB, &map) < 0) {
            std::printf("Display: %s: DRM_IOCTL_MODE_MAP_DUMB failed\n", card_);
            return -1;
        }
        void *m = kio::mmap(nullptr, static_cast<size_t>(b.size), PROT_READ | PROT_WRITE,
                            MAP_SHARED, fd_, static_cast<off_t>(map.offset));
        if (m == MAP_FAILED) {
            std::printf("Display: %s: mapping a dumb buffer failed\n", card_);
            return -1;
        }
        b.map = static_cast<unsigned char *>(m);
        // What is not drawn shows black.
        std::memset(b.map, 0, static_cast<size_t>(b.size));
    }
    return 0;
}

int kms_display::kms_setup(int out_w, int out_h) {
    probe p;
    int r = 1;
    for (int n = 0; n < CARDS && r == 1; ++n) {
        r = try_card(n, out_w, out_h, p);
    }
    if (r < 0) {
        return -1;
    }
    if (r == 1) {
        if (!p.cards) {
            return KMS_NO_CARD;
        }
        std::puts("Display: no DRM card has a connected screen");
        return -1;
    }
    if (make_buffers() < 0) {
        kms_release();
        return -1;
    }
    fit_w_ = static_cast<uint32_t>(out_w);
    fit_h_ = static_cast<uint32_t>(out_h);
    char f[5];
    fourcc_text(drm_format_, f);
    std::printf("Display: %s %s %ux%u %s\n", card_, p.connector_name, mode_.hdisplay,
                mode_.vdisplay, f);
    return 0;
}

void kms_display::kms_begin_pass() {
    // A CRTC that could not be put back still shows one of ours: go on
    // flipping from it.
    if (!mode_set_) {
        front_ = -1;
    }
}

bool kms_display::wait_flip() {
    for (int slice = 0; slice < FLIP_WAIT_SLICES && pending_ >= 0; ++slice) {
        pollfd pfd;
        pfd.fd = fd_;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int r = kio::poll(&pfd, 1, FLIP_WAIT_SLICE_MS);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            continue;
        }
        if (r < 0) {
            break;
        }
        alignas(8) unsigned char events[1024];
        ssize_t n = kio::read(fd_, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            break;
        }
        size_t at = 0;
        while (at + sizeof(drm_event) <= static_cast<size_t>(n)) {
            drm_event e;
            std::memcpy(&e, events + at, sizeof e);
            if (e.length < sizeof e || e.length > static_cast<size_t>(n) - at) {
                break;
            }
            // Only the flip waited for counts: an event left over from a
            // wait given up earlier says nothing about this one.
            drm_event_vblank v;
            if (e.type == DRM_EVENT_FLIP_COMPLETE && e.length >= sizeof v) {
                std::memcpy(&v, events + at, sizeof v);
                if (v.user_data == flip_seq_) {
                    front_ = pending_;
                    pending_ = -1;
                }
            }
            at += e.length;
        }
    }
    if (pending_ >= 0) {
        // The buffer may still come on view: it is not drawn into again
        // until the next flip has taken over from it.
        std::puts("DRM page flip did not complete");
        failure_reported_ = true;
        front_ = pending_;
        pending_ = -1;
        return false;
    }
    return true;
}

bool kms_display::set_crtc(uint32_t fb_id) {
    drm_mode_crtc c;
    std::memset(&c, 0, sizeof c);
    uint32_t conn = connector_id_;
    c.crtc_id = crtc_id_;
    c.fb_id = fb_id;
    c.set_connectors_ptr = ptr(&conn);
    c.count_connectors = 1;
    c.mode = mode_;
    c.mode_valid = 1;
    return xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &c) == 0;
}

void kms_display::kms_show_frame(const frame_view &frame) {
    if (fd_ < 0) {
        return;
    }
    int b = 0;
    while (b == front_ || b == pending_) {
        ++b;
    }
    buffer &buf = bufs_[b];
    // Never more than setup found to fit. A format the conversion does not
    // know prints its line and leaves the buffer as it was: nothing of the
    // picture is shown, so the run has failed.
    frame_view fit = frame;
    fit.width = fitted(frame.width, fit_w_);
    fit.height = fitted(frame.height, fit_h_);
    if (!csc_convert_frame(fit, buf.map, buf.pitch, layout_)) {
        failure_reported_ = true;
    }
    if (!mode_set_) {
        if (!set_crtc(buf.fb_id)) {
            std::puts("DRM_IOCTL_MODE_SETCRTC failed");
            failure_reported_ = true;
            return;
        }
        mode_set_ = true;
        front_ = b;
        return;
    }
    if (pending_ >= 0) {
        wait_flip();
    }
    drm_mode_crtc_page_flip flip;
    std::memset(&flip, 0, sizeof flip);
    flip.crtc_id = crtc_id_;
    flip.fb_id = buf.fb_id;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = ++flip_seq_;
    if (xioctl(fd_, DRM_IOCTL_MODE_PAGE_FLIP, &flip) < 0) {
        std::puts("DRM_IOCTL_MODE_PAGE_FLIP failed");
        failure_reported_ = true;
        return;
    }
    pending_ = b;
}

bool kms_display::put_back_crtc() {
    drm_mode_crtc c = saved_;
    uint32_t conn = connector_id_;
    c.set_connectors_ptr = 0;
    c.count_connectors = 0;
    if (saved_.mode_valid != 0 && saved_connector_) {
        c.set_connectors_ptr = ptr(&conn);
        c.count_connectors = 1;
    } else {
        // The CRTC was off: switch it off again.
        c.fb_id = 0;
        c.mode_valid = 0;
    }
    return xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &c) == 0;
}

void kms_display::kms_restore_view() {
    if (fd_ < 0) {
        return;
    }
    if (pending_ >= 0) {
        wait_flip();
    }
    if (!mode_set_) {
        return;
    }
    if (!put_back_crtc()) {
        std::puts("DRM_IOCTL_MODE_SETCRTC failed");
        failure_reported_ = true;
        restore_failed_ = true;
        return;
    }
    mode_set_ = false;
    restore_failed_ = false;
    front_ = -1;
}

void kms_display::free_buffers() {
    for (int i = 0; i < nbufs_; ++i) {
        buffer &b = bufs_[i];
        if (b.map != nullptr) {
            kio::munmap(b.map, static_cast<size_t>(b.size));
        }
        if (b.fb_id != 0) {
            uint32_t id = b.fb_id;
            xioctl(fd_, DRM_IOCTL_MODE_RMFB, &id);
        }
        drm_mode_destroy_dumb d;
        std::memset(&d, 0, sizeof d);
        d.handle = b.handle;
        xioctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &d);
        b = buffer{};
    }
    nbufs_ = 0;
}

void kms_display::kms_release() {
    if (fd_ < 0) {
        return;
    }
    if (pending_ >= 0) {
        wait_flip();
    }
    if (mode_set_) {
        // Once more after a refusal at the end of the pass, twice when no
        // pass end has tried (a failure on the way out).
        bool back = put_back_crtc() || (!restore_failed_ && put_back_crtc());
        if (!back) {
            std::puts("The screen could not be put back as it was found");
            failure_reported_ = true;
        }
    }
    mode_set_ = false;
    restore_failed_ = false;
    free_buffers();
    kio::close(fd_);
    fd_ = -1;
}

} // namespace lumograb
