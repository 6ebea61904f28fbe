#include "kms.h"

#include "kernel_io.h"
#include "screen.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <utility>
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

// The steps of a card's set-up answer 0 (go on), -1 after one line, or
// this: nothing to drive on the card (not a display card, or no screen
// connected), nothing printed; the next card is tried.
constexpr int NOTHING_HERE = 1;

const char *const CONNECTOR_TYPES[] = {
    "Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
    "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
    "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB",
};

template <typename T> uint64_t ptr(T *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

int failed(const kms_choice &c, const char *what) {
    std::printf("Display: %s: %s failed\n", c.card, what);
    return -1;
}

// The card's CRTCs and connectors (its encoders are asked for as well, as
// the request wants room for them).
struct card_resources {
    std::vector<uint32_t> crtcs;
    std::vector<uint32_t> connectors;
    std::vector<uint32_t> encoders;
};

// A connector with a screen: its answer, its modes and its encoders.
struct connector_info {
    drm_mode_get_connector conn{};
    std::vector<drm_mode_modeinfo> modes;
    std::vector<uint32_t> encoders;
};

// Which formats the CRTC's primary plane offers, of those the conversion
// writes.
struct plane_formats {
    bool rgb565 = false;
    bool xrgb8888 = false;
    // The DRM format of the camera's buffers (0: none), and whether the
    // plane lists it.
    uint32_t wanted = 0;
    bool wanted_listed = false;
};

int open_card(int n, kms_choice &c, UniqueFd &fd) {
    std::snprintf(c.card, sizeof c.card, "/dev/dri/card%d", n);
    // Without blocking: a flip's event is read when it is there, and
    // waited for with poll when it is not.
    fd.reset(xopen(c.card, O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            return NOTHING_HERE;
        }
        std::printf("Display: unable to open %s\n", c.card);
        return -1;
    }
    return 0;
}

// Counts first, then the arrays. Whatever the second answer says, only
// what was allocated is read.
int read_resources(int fd, const kms_choice &c, card_resources &res) {
    drm_mode_card_res counts;
    std::memset(&counts, 0, sizeof counts);
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &counts) < 0) {
        // A render-only GPU has a card node but no display.
        if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOTTY) {
            return NOTHING_HERE;
        }
        return failed(c, "DRM_IOCTL_MODE_GETRESOURCES");
    }
    res.crtcs.assign(counts.count_crtcs, 0);
    res.connectors.assign(counts.count_connectors, 0);
    res.encoders.assign(counts.count_encoders, 0);
    drm_mode_card_res ids;
    std::memset(&ids, 0, sizeof ids);
    ids.crtc_id_ptr = ptr(res.crtcs.data());
    ids.count_crtcs = static_cast<uint32_t>(res.crtcs.size());
    ids.connector_id_ptr = ptr(res.connectors.data());
    ids.count_connectors = static_cast<uint32_t>(res.connectors.size());
    ids.encoder_id_ptr = ptr(res.encoders.data());
    ids.count_encoders = static_cast<uint32_t>(res.encoders.size());
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &ids) < 0) {
        return failed(c, "DRM_IOCTL_MODE_GETRESOURCES");
    }
    if (ids.count_crtcs < res.crtcs.size()) {
        res.crtcs.resize(ids.count_crtcs);
    }
    if (ids.count_connectors < res.connectors.size()) {
        res.connectors.resize(ids.count_connectors);
    }
    return 0;
}

// One connector, when a screen with at least one mode is connected to it.
// Its modes are handed out whole or not at all: when a screen was plugged
// in between the two answers, ask again.
int read_connector(int fd, const kms_choice &c, uint32_t id, connector_info &out) {
    drm_mode_get_connector conn;
    bool whole = false;
    for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
        std::memset(&conn, 0, sizeof conn);
        conn.connector_id = id;
        if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) < 0) {
            return failed(c, "DRM_IOCTL_MODE_GETCONNECTOR");
        }
        if (conn.connection != 1 || conn.count_modes == 0) {
            break;
        }
        out.modes.assign(conn.count_modes, drm_mode_modeinfo{});
        out.encoders.assign(conn.count_encoders, 0);
        drm_mode_get_connector lists;
        std::memset(&lists, 0, sizeof lists);
        lists.connector_id = id;
        lists.modes_ptr = ptr(out.modes.data());
        lists.count_modes = static_cast<uint32_t>(out.modes.size());
        lists.encoders_ptr = ptr(out.encoders.data());
        lists.count_encoders = static_cast<uint32_t>(out.encoders.size());
        if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &lists) < 0) {
            return failed(c, "DRM_IOCTL_MODE_GETCONNECTOR");
        }
        if (lists.count_modes > out.modes.size() || lists.count_encoders > out.encoders.size()) {
            continue;
        }
        out.modes.resize(lists.count_modes);
        out.encoders.resize(lists.count_encoders);
        conn = lists;
        whole = true;
    }
    // The second answer may say the screen has gone meanwhile.
    if (conn.connection != 1 || conn.count_modes == 0) {
        return NOTHING_HERE;
    }
    if (!whole) {
        return failed(c, "DRM_IOCTL_MODE_GETCONNECTOR");
    }
    out.conn = conn;
    return 0;
}

// The first connected connector with at least one mode, and its name.
int find_connector(int fd, kms_choice &c, const card_resources &res, connector_info &out) {
    int r = NOTHING_HERE;
    for (size_t i = 0; i < res.connectors.size() && r == NOTHING_HERE; ++i) {
        r = read_connector(fd, c, res.connectors[i], out);
    }
    if (r != 0) {
        return r;
    }
    c.connector_id = out.conn.connector_id;
    const uint32_t type = out.conn.connector_type;
    std::snprintf(c.connector_name, sizeof c.connector_name, "%s-%u",
                  type < sizeof CONNECTOR_TYPES / sizeof *CONNECTOR_TYPES ? CONNECTOR_TYPES[type]
                                                                          : "Unknown",
                  out.conn.connector_type_id);
    return 0;
}

bool get_crtc(int fd, uint32_t id, drm_mode_crtc &crtc) {
    std::memset(&crtc, 0, sizeof crtc);
    crtc.crtc_id = id;
    return xioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc) == 0;
}

bool get_encoder(int fd, uint32_t id, drm_mode_get_encoder &enc) {
    std::memset(&enc, 0, sizeof enc);
    enc.encoder_id = id;
    return xioctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0;
}

// The mode on view now, on the CRTC that shows it; else the preferred mode
// on a CRTC that drives nothing else. The CRTC is saved as found.
int choose_crtc(int fd, kms_choice &c, const card_resources &res, const connector_info &conn) {
    c.crtc_id = 0;
    if (conn.conn.encoder_id != 0) {
        drm_mode_get_encoder enc;
        if (!get_encoder(fd, conn.conn.encoder_id, enc)) {
            return failed(c, "DRM_IOCTL_MODE_GETENCODER");
        }
        if (enc.crtc_id != 0) {
            if (!get_crtc(fd, enc.crtc_id, c.saved)) {
                return failed(c, "DRM_IOCTL_MODE_GETCRTC");
            }
            if (c.saved.mode_valid != 0) {
                c.crtc_id = enc.crtc_id;
                c.mode = c.saved.mode;
                c.saved_connector = true;
                return 0;
            }
        }
    }
    c.mode = conn.modes[0];
    for (const drm_mode_modeinfo &m : conn.modes) {
        if ((m.type & DRM_MODE_TYPE_PREFERRED) != 0) {
            c.mode = m;
            break;
        }
    }
    for (uint32_t e : conn.encoders) {
        drm_mode_get_encoder enc;
        if (!get_encoder(fd, e, enc)) {
            return failed(c, "DRM_IOCTL_MODE_GETENCODER");
        }
        for (size_t i = 0; i < res.crtcs.size() && i < 32; ++i) {
            if ((enc.possible_crtcs & (1u << i)) == 0) {
                continue;
            }
            drm_mode_crtc crtc;
            if (!get_crtc(fd, res.crtcs[i], crtc)) {
                return failed(c, "DRM_IOCTL_MODE_GETCRTC");
            }
            if (crtc.mode_valid == 0) {
                c.crtc_id = res.crtcs[i];
                c.saved = crtc;
                c.saved_connector = false;
                return 0;
            }
        }
    }
    std::printf("Display: %s %s has no free CRTC to drive it\n", c.card, c.connector_name);
    return -1;
}

// Whether a plane is a primary plane, by its "type" property.
int plane_is_primary(int fd, const kms_choice &c, uint32_t plane_id, bool &primary) {
    primary = false;
    drm_mode_obj_get_properties props;
    std::memset(&props, 0, sizeof props);
    props.obj_id = plane_id;
    props.obj_type = DRM_MODE_OBJECT_PLANE;
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) < 0) {
        return failed(c, "DRM_IOCTL_MODE_OBJ_GETPROPERTIES");
    }
    std::vector<uint32_t> ids(props.count_props);
    std::vector<uint64_t> values(props.count_props);
    props.props_ptr = ptr(ids.data());
    props.prop_values_ptr = ptr(values.data());
    if (xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) < 0) {
        return failed(c, "DRM_IOCTL_MODE_OBJ_GETPROPERTIES");
    }
    const size_t nprops = props.count_props < ids.size() ? props.count_props : ids.size();
    for (size_t i = 0; i < nprops; ++i) {
        drm_mode_get_property prop;
        std::memset(&prop, 0, sizeof prop);
        prop.prop_id = ids[i];
        if (xioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) < 0) {
            return failed(c, "DRM_IOCTL_MODE_GETPROPERTY");
        }
        prop.name[DRM_PROP_NAME_LEN - 1] = '\0';
        if (std::strcmp(prop.name, "type") == 0) {
            primary = values[i] == PLANE_TYPE_PRIMARY;
            return 0;
        }
    }
    return 0;
}

// The formats of the CRTC's primary plane.
int primary_plane_formats(int fd, const kms_choice &c, const card_resources &res,
                          plane_formats &out) {
    uint32_t crtc_bit = 0;
    for (size_t i = 0; i < res.crtcs.size() && i < 32; ++i) {
        if (res.crtcs[i] == c.crtc_id) {
            crtc_bit = 1u << i;
        }
    }
    drm_set_client_cap cap;
    std::memset(&cap, 0, sizeof cap);
    cap.capability = DRM_CLIENT_CAP_UNIVERSAL_PLANES;
    cap.value = 1;
    if (xioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) < 0) {
        return failed(c, "DRM_IOCTL_SET_CLIENT_CAP");
    }
    drm_mode_get_plane_res pres;
    std::memset(&pres, 0, sizeof pres);
    if (xioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) < 0) {
        return failed(c, "DRM_IOCTL_MODE_GETPLANERESOURCES");
    }
    std::vector<uint32_t> planes(pres.count_planes);
    pres.plane_id_ptr = ptr(planes.data());
    if (xioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres) < 0) {
        return failed(c, "DRM_IOCTL_MODE_GETPLANERESOURCES");
    }
    if (pres.count_planes < planes.size()) {
        planes.resize(pres.count_planes);
    }
    for (uint32_t pid : planes) {
        drm_mode_get_plane pl;
        std::memset(&pl, 0, sizeof pl);
        pl.plane_id = pid;
        if (xioctl(fd, DRM_IOCTL_MODE_GETPLANE, &pl) < 0) {
            return failed(c, "DRM_IOCTL_MODE_GETPLANE");
        }
        if ((pl.possible_crtcs & crtc_bit) == 0) {
            continue;
        }
        bool primary = false;
        if (plane_is_primary(fd, c, pid, primary) < 0) {
            return -1;
        }
        if (!primary) {
            continue;
        }
        std::vector<uint32_t> formats(pl.count_format_types);
        pl.format_type_ptr = ptr(formats.data());
        if (xioctl(fd, DRM_IOCTL_MODE_GETPLANE, &pl) < 0) {
            return failed(c, "DRM_IOCTL_MODE_GETPLANE");
        }
        if (pl.count_format_types < formats.size()) {
            formats.resize(pl.count_format_types);
        }
        for (uint32_t f : formats) {
            out.rgb565 = out.rgb565 || f == DRM_RGB565;
            out.xrgb8888 = out.xrgb8888 || f == DRM_XRGB8888;
            out.wanted_listed = out.wanted_listed || (out.wanted != 0 && f == out.wanted);
        }
        return 0;
    }
    std::printf("Display: %s %s has no primary plane for its CRTC\n", c.card, c.connector_name);
    return -1;
}

// RGB565 where the plane takes it (half the bytes to write), else
// XRGB8888.
int choose_format(kms_choice &c, const plane_formats &f) {
    if (f.rgb565) {
        c.drm_format = DRM_RGB565;
        c.layout = CSC_RGB565;
        c.bytes_pp = 2;
    } else if (f.xrgb8888) {
        c.drm_format = DRM_XRGB8888;
        c.layout = CSC_XRGB8888;
        c.bytes_pp = 4;
    } else {
        std::printf("Display: %s %s offers neither RG16 nor XR24\n", c.card, c.connector_name);
        return -1;
    }
    return 0;
}

int check_fit(const kms_choice &c, int out_w, int out_h) {
    if (static_cast<uint32_t>(out_w) > c.mode.hdisplay ||
        static_cast<uint32_t>(out_h) > c.mode.vdisplay) {
        print_fit_failure(out_w, out_h, c.mode.hdisplay, c.mode.vdisplay);
        return -1;
    }
    return 0;
}

// Whether the camera's buffers can be shown as they are: the plane lists
// their format, and the mode on view has their size or the connector
// offers a mode of it. A format no plane could scan out (it has no DRM
// name) is converted without a word; one the plane does not list, or
// lists without a mode to fit, gets the line that says why.
void choose_direct(kms_choice &c, const connector_info &conn, const scanout_frames *frames,
                   const plane_formats &f) {
    if (frames == nullptr || f.wanted == 0) {
        return;
    }
    if (!f.wanted_listed) {
        std::snprintf(c.direct_refusal, sizeof c.direct_refusal,
                      "Display: camera buffers not shown directly: the primary plane of %s does "
                      "not take %s\n",
                      c.connector_name, fourcc_text(f.wanted).c_str());
        return;
    }
    c.direct_format = f.wanted;
    if (c.mode.hdisplay == frames->width && c.mode.vdisplay == frames->height) {
        c.direct_mode = c.mode;
        c.direct = true;
        return;
    }
    for (const drm_mode_modeinfo &m : conn.modes) {
        if (m.hdisplay == frames->width && m.vdisplay == frames->height) {
            c.direct_mode = m;
            c.direct = true;
            return;
        }
    }
    std::snprintf(c.direct_refusal, sizeof c.direct_refusal,
                  "Display: camera buffers not shown directly: %s has no %ux%u mode\n",
                  c.connector_name, frames->width, frames->height);
}

// Mode setting needs the master role; a display server that holds it
// makes every later step fail, so ask now, before anything changes.
int take_master_role(int fd, const kms_choice &c) {
    if (xioctl(fd, DRM_IOCTL_SET_MASTER, nullptr) < 0) {
        std::printf("Display: %s is in use by another program: mode setting refused\n", c.card);
        return -1;
    }
    return 0;
}

// Card n, when it has a screen to drive: 0 with its descriptor in *card
// and what was chosen in c; NOTHING_HERE; -1 after one line. *cards turns
// true when the card node exists.
int try_card(int n, int out_w, int out_h, const scanout_frames *frames, bool &cards, UniqueFd &card,
             kms_choice &c) {
    UniqueFd fd;
    int r = open_card(n, c, fd);
    if (r != 0) {
        return r;
    }
    cards = true;
    card_resources res;
    r = read_resources(fd.get(), c, res);
    if (r != 0) {
        return r;
    }
    connector_info conn;
    r = find_connector(fd.get(), c, res, conn);
    if (r != 0) {
        return r;
    }
    // From here on the card has a screen: every refusal is reported.
    plane_formats formats;
    formats.wanted = frames != nullptr ? drm_fourcc_of(frames->v4l2_fourcc) : 0;
    if (choose_crtc(fd.get(), c, res, conn) < 0 ||
        primary_plane_formats(fd.get(), c, res, formats) < 0 || choose_format(c, formats) < 0 ||
        check_fit(c, out_w, out_h) < 0 || take_master_role(fd.get(), c) < 0) {
        return -1;
    }
    choose_direct(c, conn, frames, formats);
    card = std::move(fd);
    return 0;
}

} // namespace

dumb_framebuffer &dumb_framebuffer::operator=(dumb_framebuffer &&o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        created_ = o.created_;
        handle_ = o.handle_;
        fb_id_ = o.fb_id_;
        pitch_ = o.pitch_;
        size_ = o.size_;
        map_ = o.map_;
        o.fd_ = -1;
        o.created_ = false;
        o.handle_ = 0;
        o.fb_id_ = 0;
        o.map_ = nullptr;
    }
    return *this;
}

int dumb_framebuffer::create(int fd, const char *card, uint32_t w, uint32_t h, uint32_t bpp,
                             uint32_t drm_format) {
    reset();
    drm_mode_create_dumb create;
    std::memset(&create, 0, sizeof create);
    create.width = w;
    create.height = h;
    create.bpp = bpp * 8;
    if (xioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) < 0) {
        std::printf("Display: %s: DRM_IOCTL_MODE_CREATE_DUMB failed\n", card);
        return -1;
    }
    fd_ = fd;
    created_ = true;
    handle_ = create.handle;
    pitch_ = create.pitch;
    size_ = create.size;
    // Drawing trusts pitch and size: a buffer that cannot hold its lines
    // is refused, never written.
    if (create.pitch < static_cast<uint64_t>(w) * bpp ||
        create.size < static_cast<uint64_t>(create.pitch) * h || create.size > 0x7FFFFFFF) {
        std::printf("Display: %s: a dumb buffer of %llu bytes does not hold %ux%u pixels\n", card,
                    static_cast<unsigned long long>(create.size), w, h);
        return -1;
    }
    drm_mode_fb_cmd2 fb;
    std::memset(&fb, 0, sizeof fb);
    fb.width = w;
    fb.height = h;
    fb.pixel_format = drm_format;
    fb.handles[0] = handle_;
    fb.pitches[0] = pitch_;
    if (xioctl(fd, DRM_IOCTL_MODE_ADDFB2, &fb) < 0) {
        std::printf("Display: %s: DRM_IOCTL_MODE_ADDFB2 failed\n", card);
        return -1;
    }
    fb_id_ = fb.fb_id;
    drm_mode_map_dumb map;
    std::memset(&map, 0, sizeof map);
    map.handle = handle_;
    if (xioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) < 0) {
        std::printf("Display: %s: DRM_IOCTL_MODE_MAP_DUMB failed\n", card);
        return -1;
    }
    void *m = kio::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        static_cast<off_t>(map.offset));
    if (m == MAP_FAILED) {
        std::printf("Display: %s: mapping a dumb buffer failed\n", card);
        return -1;
    }
    map_ = static_cast<unsigned char *>(m);
    // What is not drawn shows black.
    std::memset(map_, 0, static_cast<size_t>(size_));
    return 0;
}

void dumb_framebuffer::reset() {
    if (map_ != nullptr) {
        kio::munmap(map_, static_cast<size_t>(size_));
    }
    if (fb_id_ != 0) {
        uint32_t id = fb_id_;
        xioctl(fd_, DRM_IOCTL_MODE_RMFB, &id);
    }
    if (created_) {
        drm_mode_destroy_dumb d;
        std::memset(&d, 0, sizeof d);
        d.handle = handle_;
        xioctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &d);
    }
    fd_ = -1;
    created_ = false;
    handle_ = 0;
    fb_id_ = 0;
    pitch_ = 0;
    size_ = 0;
    map_ = nullptr;
}

int kms_screen::open(int out_w, int out_h, std::unique_ptr<kms_screen> *out,
                     const scanout_frames *frames) {
    bool cards = false;
    UniqueFd fd;
    kms_choice chosen;
    int r = NOTHING_HERE;
    for (int n = 0; n < CARDS && r == NOTHING_HERE; ++n) {
        chosen = kms_choice{};
        r = try_card(n, out_w, out_h, frames, cards, fd, chosen);
    }
    if (r < 0) {
        return -1;
    }
    if (r == NOTHING_HERE) {
        return cards ? KMS_NO_SCREEN : KMS_NO_CARD;
    }
    std::unique_ptr<kms_screen> s(new kms_screen(std::move(fd), chosen, out_w, out_h, frames));
    if (s->make_buffers() < 0) {
        return -1;
    }

    if (chosen.direct) {
        std::printf("Display: %s %s %ux%u %s, camera buffers shown directly\n", chosen.card,
                    chosen.connector_name, chosen.direct_mode.hdisplay, chosen.direct_mode.vdisplay,
                    fourcc_text(chosen.direct_format).c_str());
    } else {
        std::printf("Display: %s %s %ux%u %s\n", chosen.card, chosen.connector_name,
                    chosen.mode.hdisplay, chosen.mode.vdisplay,
                    fourcc_text(chosen.drm_format).c_str());
        std::fputs(chosen.direct_refusal, stdout);
    }
    *out = std::move(s);
    return 0;
}

kms_screen::kms_screen(UniqueFd card, const kms_choice &chosen, int out_w, int out_h,
                       const scanout_frames *frames)
    : fd_(std::move(card)), chosen_(chosen), direct_(chosen.direct) {
    if (frames != nullptr) {
        frames_ = *frames;
    }
    drawing_.layout = chosen.layout;
    drawing_.fit_w = static_cast<uint32_t>(out_w);
    drawing_.fit_h = static_cast<uint32_t>(out_h);
}

kms_screen::~kms_screen() {
    release();
}

int kms_screen::make_buffers() {
    for (dumb_framebuffer &b : bufs_) {
        if (b.create(fd_.get(), chosen_.card, chosen_.mode.hdisplay, chosen_.mode.vdisplay,
                     chosen_.bytes_pp, chosen_.drm_format) < 0) {
            return -1;
        }
    }
    return 0;
}

void kms_screen::begin_pass() {
    // A CRTC that could not be put back still shows one of ours: go on
    // flipping from it.
    if (!mode_set_) {
        front_ = -1;
    }
}

bool kms_screen::wait_flip() {
    // The flip before a frame was asked for a frame ago: at any camera
    // rate below the screen's its event is there already, and one read
    // (the card is open without blocking) takes it. Only when it is not
    // does the wait begin.
    bool read_first = true;
    for (int slice = 0; slice < FLIP_WAIT_SLICES && pending_ >= 0;) {
        if (!read_first) {
            pollfd pfd;
            pfd.fd = fd_.get();
            pfd.events = POLLIN;
            pfd.revents = 0;
            int r = kio::poll(&pfd, 1, FLIP_WAIT_SLICE_MS);
            ++slice;
            if (r == 0 || (r < 0 && errno == EINTR)) {
                continue;
            }
            if (r < 0) {
                break;
            }
        }
        read_first = false;
        alignas(8) unsigned char events[1024];
        ssize_t n = kio::read(fd_.get(), events, sizeof events);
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
                    const int old = front_;
                    front_ = pending_;
                    pending_ = -1;
                    // The event carries the time of the vblank that took
                    // the flip. A driver that makes its vblanks with a
                    // timer reports when the vblank was due, which on a
                    // loaded machine can be before the flip was asked for;
                    // nothing comes on view before it is asked for.
                    const int64_t at = int64_t{v.tv_sec} * 1000000 + v.tv_usec;
                    came_on_view_at(front_, std::max(at, flip_asked_us_));
                    // The flip away from it has completed: nothing scans
                    // the old buffer out any more.
                    left_view(old);
                }
            }
            at += e.length;
        }
    }
    if (pending_ >= 0) {
        // The buffer may still come on view: it is not drawn into again
        // until the next flip has taken over from it. The one it was to
        // replace may still be on view too: a camera buffer stays held
        // until the pass ends and the CRTC is put back.
        std::puts("DRM page flip did not complete");
        failure_reported_ = true;
        const bool camera = front_ >= BUFFERS || pending_ >= BUFFERS;
        front_ = pending_;
        pending_ = -1;
        // A camera buffer that may still be on view cannot go back until a
        // mode set has replaced it: the conversion takes over, and its
        // first picture's mode set frees them all.
        if (camera) {
            fall_back("DRM page flip did not complete");
        }
        return false;
    }
    return true;
}

bool kms_screen::set_crtc(uint32_t fb_id, const drm_mode_modeinfo &mode) {
    drm_mode_crtc c;
    std::memset(&c, 0, sizeof c);
    uint32_t conn = chosen_.connector_id;
    c.crtc_id = chosen_.crtc_id;
    c.fb_id = fb_id;
    c.set_connectors_ptr = ptr(&conn);
    c.count_connectors = 1;
    c.mode = mode;
    c.mode_valid = 1;
    return xioctl(fd_.get(), DRM_IOCTL_MODE_SETCRTC, &c) == 0;
}

void kms_screen::show_frame(const frame_view &frame) {
    if (!fd_.valid()) {
        return;
    }
    int b = 0;
    while (b == front_ || b == pending_) {
        ++b;
    }
    const dumb_framebuffer &buf = bufs_[b];
    // A format the conversion does not know prints its line and leaves the
    // buffer as it was: nothing of the picture is shown, so the run has
    // failed.
    if (!drawing_.draw(frame, buf.map(), buf.pitch())) {
        failure_reported_ = true;
    }
    if (crtc_use_ != CRTC_CONVERTED) {
        // The first picture, or the first after the camera's buffers were
        // on view: our mode, with this buffer.
        if (pending_ >= 0) {
            wait_flip();
        }
        if (!set_crtc(buf.fb_id(), chosen_.mode)) {
            std::puts("DRM_IOCTL_MODE_SETCRTC failed");
            failure_reported_ = true;
            return;
        }
        mode_set_ = true;
        crtc_use_ = CRTC_CONVERTED;
        const int old = front_;
        front_ = b;
        left_view(old);
        // Nothing of the camera's is on view any more: its buffers, held
        // or not, go back now.
        if (!direct_) {
            free_camera();
        }
        return;
    }
    if (pending_ >= 0) {
        wait_flip();
    }
    drm_mode_crtc_page_flip flip;
    std::memset(&flip, 0, sizeof flip);
    flip.crtc_id = chosen_.crtc_id;
    flip.fb_id = buf.fb_id();
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = ++flip_seq_;
    if (xioctl(fd_.get(), DRM_IOCTL_MODE_PAGE_FLIP, &flip) < 0) {
        std::puts("DRM_IOCTL_MODE_PAGE_FLIP failed");
        failure_reported_ = true;
        return;
    }
    pending_ = b;
}

bool kms_screen::put_back_crtc() {
    drm_mode_crtc c = chosen_.saved;
    uint32_t conn = chosen_.connector_id;
    c.set_connectors_ptr = 0;
    c.count_connectors = 0;
    if (chosen_.saved.mode_valid != 0 && chosen_.saved_connector) {
        c.set_connectors_ptr = ptr(&conn);
        c.count_connectors = 1;
    } else {
        // The CRTC was off: switch it off again.
        c.fb_id = 0;
        c.mode_valid = 0;
    }
    return xioctl(fd_.get(), DRM_IOCTL_MODE_SETCRTC, &c) == 0;
}

void kms_screen::restore_view() {
    if (!fd_.valid()) {
        return;
    }
    if (pending_ >= 0) {
        wait_flip();
    }
    if (mode_set_) {
        if (!put_back_crtc()) {
            std::puts("DRM_IOCTL_MODE_SETCRTC failed");
            failure_reported_ = true;
            restore_failed_ = true;
        } else {
            mode_set_ = false;
            restore_failed_ = false;
            crtc_use_ = CRTC_UNSET;
            front_ = -1;
        }
    }
    // The camera's buffers go when the pass stops; the CRTC no longer
    // shows them (or could not be put back, and then removing their
    // framebuffers switches it off). The stream stops next, and every
    // buffer is queued anew: none is given back.
    free_camera();
    back_count_ = 0;
}

void kms_screen::release() {
    if (!fd_.valid()) {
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
    crtc_use_ = CRTC_UNSET;
    free_camera();
    back_count_ = 0;
    // Each buffer in turn, then the card they belong to.
    for (dumb_framebuffer &b : bufs_) {
        b.reset();
    }
    fd_.reset();
}

void kms_screen::left_view(int slot) {
    if (slot < BUFFERS) {
        return;
    }
    camera_buffer &c = cam_[slot - BUFFERS];
    if (c.held && back_count_ < SCANOUT_BUFFERS) {
        c.held = false;
        back_[back_count_++] = static_cast<uint32_t>(slot - BUFFERS);
    }
}

void kms_screen::free_camera() {
    for (int i = 0; i < cam_count_; ++i) {
        camera_buffer &c = cam_[i];
        if (c.fb_id != 0) {
            uint32_t id = c.fb_id;
            xioctl(fd_.get(), DRM_IOCTL_MODE_RMFB, &id);
        }
        // Planes of one buffer may share a handle: each is closed once.
        for (int p = 0; p < SCANOUT_PLANES; ++p) {
            bool seen = c.handle[p] == 0;
            for (int q = 0; q < p && !seen; ++q) {
                seen = c.handle[q] == c.handle[p];
            }
            if (!seen) {
                drm_gem_close g;
                std::memset(&g, 0, sizeof g);
                g.handle = c.handle[p];
                xioctl(fd_.get(), DRM_IOCTL_GEM_CLOSE, &g);
            }
        }
        // A buffer held without being on view (a flip that never
        // reported back) goes back to the camera now.
        if (c.held && back_count_ < SCANOUT_BUFFERS) {
            back_[back_count_++] = static_cast<uint32_t>(i);
        }
        c = camera_buffer{};
    }
    if (front_ >= BUFFERS) {
        // A CRTC left showing a camera buffer went dark with it.
        front_ = -1;
        crtc_use_ = CRTC_UNSET;
    }
    cam_count_ = 0;
}

void kms_screen::fall_back(const char *why) {
    if (direct_) {
        std::printf("Display: camera buffers not shown directly: %s\n", why);
    }
    direct_ = false;
    // Buffers on view or under way stay held until a converted picture
    // takes over from them, or the pass ends; the rest can go now.
    if (front_ < BUFFERS && pending_ < BUFFERS) {
        free_camera();
    }
}

void kms_screen::refuse(const char *why) {
    fall_back(why);
}

bool kms_screen::import_buffers(const int (*dmabuf)[SCANOUT_PLANES], int count) {
    if (!direct_ || !fd_.valid()) {
        return false;
    }
    free_camera();
    on_view_count_ = 0;
    for (int i = 0; i < count && i < SCANOUT_BUFFERS; ++i) {
        cam_count_ = i + 1;
        for (int p = 0; p < frames_.mem_planes; ++p) {
            drm_prime_handle h;
            std::memset(&h, 0, sizeof h);
            h.fd = dmabuf[i][p];
            if (xioctl(fd_.get(), DRM_IOCTL_PRIME_FD_TO_HANDLE, &h) < 0) {
                fall_back("DRM_IOCTL_PRIME_FD_TO_HANDLE failed");
                return false;
            }
            cam_[i].handle[p] = h.handle;
        }
    }
    return true;
}

bool kms_screen::camera_fb(uint32_t index, const uint32_t *data_offset) {
    camera_buffer &c = cam_[index];
    bool same = c.fb_id != 0;
    for (int p = 0; p < frames_.mem_planes && same; ++p) {
        same = c.data_offset[p] == data_offset[p];
    }
    if (same) {
        return true;
    }
    // The driver moved the picture inside its buffer: the buffer is off
    // the screen (dequeued), so its framebuffer can be made anew.
    if (c.fb_id != 0) {
        uint32_t id = c.fb_id;
        xioctl(fd_.get(), DRM_IOCTL_MODE_RMFB, &id);
        c.fb_id = 0;
    }
    drm_mode_fb_cmd2 fb;
    std::memset(&fb, 0, sizeof fb);
    fb.width = frames_.width;
    fb.height = frames_.height;
    fb.pixel_format = chosen_.direct_format;
    for (int k = 0; k < frames_.colour_planes && k < 4; ++k) {
        const plane_layout &l = frames_.layout[k];
        const uint64_t offset = l.offset + uint64_t{data_offset[l.mem]};
        if (offset > UINT32_MAX || l.stride > UINT32_MAX) {
            return false;
        }
        fb.handles[k] = c.handle[l.mem];
        fb.offsets[k] = static_cast<uint32_t>(offset);
        fb.pitches[k] = static_cast<uint32_t>(l.stride);
    }
    if (xioctl(fd_.get(), DRM_IOCTL_MODE_ADDFB2, &fb) < 0) {
        return false;
    }
    c.fb_id = fb.fb_id;
    for (int p = 0; p < SCANOUT_PLANES; ++p) {
        c.data_offset[p] = p < frames_.mem_planes ? data_offset[p] : 0;
    }
    return true;
}

bool kms_screen::show_buffer(uint32_t index, const uint32_t *data_offset) {
    if (!direct_ || !fd_.valid() || index >= static_cast<uint32_t>(cam_count_) ||
        cam_[index].held) {
        return false;
    }
    if (!camera_fb(index, data_offset)) {
        fall_back("DRM_IOCTL_MODE_ADDFB2 failed");
        return false;
    }
    camera_buffer &c = cam_[index];
    const int slot = BUFFERS + static_cast<int>(index);
    if (pending_ >= 0 && !wait_flip() && !direct_) {
        // The flip before never reported back: converted from now on.
        return false;
    }
    if (crtc_use_ != CRTC_DIRECT) {
        // The first buffer of a pass: the camera's mode, with this buffer.
        // The mode set replaces what was on view at once.
        if (!set_crtc(c.fb_id, chosen_.direct_mode)) {
            fall_back("DRM_IOCTL_MODE_SETCRTC failed");
            return false;
        }
        mode_set_ = true;
        crtc_use_ = CRTC_DIRECT;
        c.held = true;
        const int old = front_;
        front_ = slot;
        left_view(old);
        timespec now{};
        if (kio::clock_monotonic(&now) == 0) {
            came_on_view_at(slot, int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000);
        }
        return true;
    }
    drm_mode_crtc_page_flip flip;
    std::memset(&flip, 0, sizeof flip);
    flip.crtc_id = chosen_.crtc_id;
    flip.fb_id = c.fb_id;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = ++flip_seq_;
    // Only the statistics' latency asks when a buffer came on view.
    timespec asked{};
    flip_asked_us_ = g_stats != 0 && kio::clock_monotonic(&asked) == 0
                         ? int64_t{asked.tv_sec} * 1000000 + asked.tv_nsec / 1000
                         : 0;
    if (xioctl(fd_.get(), DRM_IOCTL_MODE_PAGE_FLIP, &flip) < 0) {
        fall_back("DRM_IOCTL_MODE_PAGE_FLIP failed");
        return false;
    }
    c.held = true;
    pending_ = slot;
    return true;
}

bool kms_screen::holds(uint32_t index) const {
    return index < static_cast<uint32_t>(cam_count_) && cam_[index].held;
}

void kms_screen::came_on_view_at(int slot, int64_t us) {
    if (slot >= BUFFERS && on_view_count_ < SCANOUT_BUFFERS) {
        on_view_[on_view_count_] = static_cast<uint32_t>(slot - BUFFERS);
        on_view_us_[on_view_count_] = us;
        ++on_view_count_;
    }
}

int kms_screen::came_on_view(uint32_t index[SCANOUT_BUFFERS], int64_t us[SCANOUT_BUFFERS]) {
    const int n = on_view_count_;
    for (int i = 0; i < n; ++i) {
        index[i] = on_view_[i];
        us[i] = on_view_us_[i];
    }
    on_view_count_ = 0;
    return n;
}

int kms_screen::given_back(uint32_t out[SCANOUT_BUFFERS]) {
    const int n = back_count_;
    for (int i = 0; i < n; ++i) {
        out[i] = back_[i];
    }
    back_count_ = 0;
    return n;
}

} // namespace lumograb
