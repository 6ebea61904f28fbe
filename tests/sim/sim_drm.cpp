/*
 * Simulates a DRM display card in memory: buffers, framebuffers, CRTC state and flip events. A
 * caller creates a dumb buffer or imports a dma-buf, wraps it with ADDFB2 and shows it with
 * SETCRTC or PAGE_FLIP. A flip with an event stays pending until a poll, a mode set, or a later
 * read or flip request completes it and queues the event for read(). When tearing checks are on,
 * buffers on view or under way are hashed and compared at each change of view. Closing a
 * descriptor drops all the buffers and framebuffers of the node.
 */
#include "sim_drm.h"

#include "sim_v4l2.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace sim {

namespace {

// Id of the one property a plane has here: OBJ_GETPROPERTIES lists it and GETPROPERTY gives its
// name.
constexpr uint32_t TYPE_PROPERTY = 1;

// DRM structures carry user pointers as 64-bit integers. Caller and simulator share one address
// space, so the number can be used directly; the step over uintptr_t suits 32-bit builds.
template <typename T> T *user(uint64_t p) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(p));
}

} // namespace

drm_mode_modeinfo drm_mode(uint16_t w, uint16_t h, bool preferred) {
    drm_mode_modeinfo m{};
    m.hdisplay = w;
    m.vdisplay = h;
    m.htotal = static_cast<uint16_t>(w + 160);
    m.vtotal = static_cast<uint16_t>(h + 30);
    m.vrefresh = 60;
    // In kHz, from the totals with blanking: 1920x1080 has 2080 x 1110 pixels a frame, which at 60
    // Hz gives 138528.
    m.clock = static_cast<uint32_t>(m.htotal) * m.vtotal * 60 / 1000;
    m.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    std::snprintf(m.name, sizeof m.name, "%ux%u", w, h);
    return m;
}

// Connector 35, encoder 36 and CRTC 37 form one chain, and the ids must agree with each other. The
// 1 in the encoder and the planes is a bit mask that stands for the first CRTC of the list.
DrmConfig virtual_card(uint16_t w, uint16_t h, std::vector<uint32_t> formats) {
    DrmConfig c;
    DrmConnector conn;
    conn.id = 35;
    conn.modes = {drm_mode(w, h, true), drm_mode(1024, 768), drm_mode(640, 480)};
    conn.encoder = 36;
    conn.encoders = {36};
    c.connectors = {conn};
    c.encoders = {DrmEncoder{36, 37, 1}};
    DrmCrtc crtc;
    crtc.id = 37;
    // Shown from the start but not created through this node. Its entry in console_fbs below lets
    // SETCRTC put it back later.
    crtc.fb = 50;
    crtc.mode_valid = true;
    crtc.mode = conn.modes[0];
    crtc.connectors = {35};
    c.crtcs = {crtc};
    c.planes = {DrmPlane{31, 1, 1, formats}, DrmPlane{32, 1, 2, {0x34325241}}};
    c.console_fbs = {50};
    return c;
}

// Returns the concrete type, so a test can read the node's counters while the path table shares
// the same object.
std::shared_ptr<DrmNode> add_drm(const std::string &path, DrmConfig config) {
    auto node = std::make_shared<DrmNode>(std::move(config));
    add_node(path, node);
    return node;
}

// Copies `config` and not the parameter, which has been moved from by then; this relies on config
// being declared before initial_crtcs.
DrmNode::DrmNode(DrmConfig c) : config(std::move(c)), initial_crtcs(config.crtcs) {
    // Queueing an event allocates nothing until more than 16 wait unread.
    events.reserve(16 * sizeof(drm_event_vblank));
}

DrmCrtc *DrmNode::crtc(uint32_t id) {
    for (DrmCrtc &c : config.crtcs) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Null for a framebuffer over an imported buffer, for one whose dumb buffer has been destroyed,
// and for an id that is not in `fbs`, such as the console's.
DrmNode::Dumb *DrmNode::dumb_of_fb(uint32_t fb_id) {
    auto f = fbs.find(fb_id);
    if (f == fbs.end()) {
        return nullptr;
    }
    auto d = dumbs.find(f->second.handle);
    return d == dumbs.end() ? nullptr : &d->second;
}

size_t DrmNode::live_objects() const {
    return dumbs.size() + fbs.size() + imports.size();
}

// Looks at planes of type 1, the primary ones, whichever CRTC they serve.
bool DrmNode::primary_takes(uint32_t format) const {
    for (const DrmPlane &p : config.planes) {
        if (p.type == 1 &&
            std::find(p.formats.begin(), p.formats.end(), format) != p.formats.end()) {
            return true;
        }
    }
    return false;
}

// Tells whether the memory is shown now or will be once the pending flip lands; either way a
// writer would disturb the picture. One plane of the framebuffer in this memory is enough.
bool DrmNode::scans_out(const unsigned char *memory) {
    const auto shows = [&](uint32_t fb_id) {
        auto f = fbs.find(fb_id);
        if (f == fbs.end()) {
            return false;
        }
        for (uint32_t handle : f->second.handles) {
            auto im = imports.find(handle);
            if (im != imports.end() && im->second.memory.get() == memory) {
                return true;
            }
        }
        return false;
    };
    for (const DrmCrtc &c : config.crtcs) {
        if (c.fb != 0 && shows(c.fb)) {
            return true;
        }
    }
    return pending_fb != 0 && shows(pending_fb);
}

// The first plane's handle decides for the whole framebuffer.
bool DrmNode::imported_fb(uint32_t fb_id) const {
    auto f = fbs.find(fb_id);
    return f != fbs.end() && imports.count(f->second.handles[0]) != 0;
}

uint64_t DrmNode::hash_of(uint32_t fb_id) {
    // Every flip hashes the buffers on view and under way, a few megabytes:
    // four lanes of eight bytes a step, each step's shift folding the high
    // bits back into the low ones, which a multiplication alone never
    // reaches.
    uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const unsigned char *p, uint64_t n) {
        constexpr uint64_t prime = 1099511628211ULL;
        // Different starting values keep the same eight bytes from having the same effect in every
        // lane.
        uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
        uint64_t i = 0;
        // A buffer of 100 bytes takes three steps of 32 here, and the last 4 bytes go one by one
        // below.
        for (; i + 32 <= n; i += 32) {
            for (int k = 0; k < 4; ++k) {
                uint64_t w;
                // Copied because p + i need not be aligned for a 64-bit read.
                std::memcpy(&w, p + i + 8 * k, sizeof w);
                lane[k] = (lane[k] ^ w) * prime;
                lane[k] ^= lane[k] >> 29;
            }
        }
        // Multiplying between the lanes makes their order count, so swapped contents give another
        // hash.
        h = ((lane[0] * prime ^ lane[1]) * prime ^ lane[2]) * prime ^ lane[3];
        for (; i < n; ++i) {
            h = (h ^ p[i]) * prime;
        }
    };
    if (Dumb *d = dumb_of_fb(fb_id)) {
        mix(d->memory.get(), d->size);
        return h;
    }
    auto f = fbs.find(fb_id);
    if (f == fbs.end()) {
        // An id without a framebuffer here, such as the console's, has no memory to hash.
        return 0;
    }
    // A camera buffer on view: the camera must not write into it.
    for (uint32_t handle : f->second.handles) {
        auto im = imports.find(handle);
        if (im != imports.end()) {
            mix(im->second.memory.get(), im->second.length);
        }
    }
    return h;
}

namespace {

// The planes of a DRM format, for the framebuffers the card takes: bytes
// a pixel takes in the first plane, and the further planes' division of
// a line's bytes and of the rows. 0 planes: a format the card does not
// know.
struct DrmFormatShape {
    int planes = 0;
    uint32_t bytes_pp = 0;
    uint32_t h_div = 1;
    uint32_t v_div = 1;
};

// Compares with four letters packed first letter lowest, so "XR24" is 0x34325258. Formats with the
// same memory layout share one answer, since only sizes matter to ADDFB2.
DrmFormatShape shape_of(uint32_t f) {
    const auto is = [f](const char *c) {
        return f == (static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
                     static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24);
    };
    if (is("RG16") || is("YUYV") || is("UYVY") || is("YVYU") || is("VYUY")) {
        return {1, 2, 1, 1};
    }
    if (is("XR24") || is("AR24") || is("BA24") || is("XB24") || is("AB24")) {
        return {1, 4, 1, 1};
    }
    if (is("BG24") || is("RG24")) {
        return {1, 3, 1, 1};
    }
    if (is("NV12") || is("NV21")) {
        // At 640x480 the second plane has lines of 640 bytes, as its two colour values alternate,
        // and 240 rows.
        return {2, 1, 1, 2};
    }
    if (is("NV16") || is("NV61")) {
        return {2, 1, 1, 1};
    }
    if (is("YU12") || is("YV12")) {
        // At 640x480 the second and third planes have 240 rows of 320 bytes each.
        return {3, 1, 2, 2};
    }
    return {};
}

} // namespace

// Runs whenever what is on view changes. A write into a watched buffer is therefore noticed at the
// next change, not when it happens, and each buffer found altered adds one to `torn`.
void DrmNode::check_views() {
    if (!config.check_tearing) {
        return;
    }
    // Every watched buffer must still hold what it held when it went on
    // view or under way; then watch what is there now.
    for (auto &[fb, h] : watched_) {
        // A framebuffer removed in the meantime is no longer compared.
        if (fbs.count(fb) != 0 && hash_of(fb) != h) {
            ++torn;
        }
    }
    watched_.clear();
    for (const DrmCrtc &c : config.crtcs) {
        if (c.fb != 0 && fbs.count(c.fb) != 0) {
            watched_[c.fb] = hash_of(c.fb);
        }
    }
    // Watched from the request on, since the display may take the buffer at any moment after it.
    if (pending_fb != 0) {
        watched_[pending_fb] = hash_of(pending_fb);
    }
}

// Lands the pending flip and queues its event. Does nothing when no flip is pending, so callers
// need not ask first. The flips_never_complete setting is tested by the callers that honour it,
// not here.
void DrmNode::complete_flip() {
    if (pending_fb == 0) {
        return;
    }
    if (DrmCrtc *c = crtc(pending_crtc)) {
        c->fb = pending_fb;
    }
    drm_event_vblank e{};
    e.base.type = DRM_EVENT_FLIP_COMPLETE;
    // A broken event still takes its full size in the queue; only its length field says 0, which
    // would hold up a reader that steps by that field.
    e.base.length = config.broken_events ? 0 : sizeof e;
    e.user_data = pending_user_data;
    e.crtc_id = pending_crtc;
    // The time of the vertical blank that took the flip, on the clock of
    // the camera's timestamps.
    const int64_t at = clock_us() - config.event_time_behind_us;
    e.tv_sec = static_cast<uint32_t>(at / 1000000);
    e.tv_usec = static_cast<uint32_t>(at % 1000000);
    const auto *b = reinterpret_cast<const unsigned char *>(&e);
    events.insert(events.end(), b, b + sizeof e);
    // Cleared before the check, which then compares the old buffer a last time and goes on
    // watching only what the CRTCs now show.
    pending_fb = 0;
    check_views();
}

// Polling counts as waiting for the vertical blank: a pending flip completes at once, whatever the
// clock says. POLLIN is reported only if it was asked for.
short DrmNode::poll_events(short ev) {
    if (pending_fb != 0 && !config.flips_never_complete) {
        complete_flip();
    }
    return events.empty() ? 0 : static_cast<short>(ev & POLLIN);
}

ssize_t DrmNode::read(void *buf, size_t count) {
    // A flip asked for before the last vertical blank has completed, as
    // the ioctls find it.
    if (events.empty() && pending_fb != 0 && !config.flips_never_complete &&
        clock_us() - pending_since_us >= 16667) {
        // At least 16667 us, one period at 60 Hz, have passed since the request.
        complete_flip();
    }
    if (events.empty()) {
        // Does not block: with nothing queued the caller is told to try again, as on a
        // non-blocking descriptor.
        errno = EAGAIN;
        return -1;
    }
    // Whole events only, as the kernel hands them out.
    size_t n = 0;
    // An event takes 32 bytes, so with three queued and a buffer of 70 bytes two are handed out
    // and the third waits for the next read.
    while (n + sizeof(drm_event_vblank) <= events.size() && n + sizeof(drm_event_vblank) <= count) {
        n += sizeof(drm_event_vblank);
    }
    // The buffer is too small for even one event, which stays queued.
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(buf, events.data(), n);
    events.erase(events.begin(), events.begin() + static_cast<long>(n));
    return static_cast<ssize_t>(n);
}

// State belongs to the node, not to each descriptor, so closing any one of several drops master
// and all objects. Ids are not restarted, so later objects get new ones.
void DrmNode::on_close() {
    master = false;
    events.clear();
    pending_fb = 0;
    // The kernel removes the file's framebuffers (a CRTC showing one goes
    // dark) and its buffer handles.
    for (auto &[id, f] : fbs) {
        // The console's framebuffer is not in `fbs`, so a CRTC that shows it stays lit.
        for (DrmCrtc &c : config.crtcs) {
            if (c.fb == id) {
                c.fb = 0;
                c.mode_valid = false;
                c.connectors.clear();
            }
        }
    }
    // Added up before the tables are emptied: this is what the caller left for the close to clean
    // up.
    freed_at_close += static_cast<long>(live_objects());
    fbs.clear();
    dumbs.clear();
    imports.clear();
    watched_.clear();
}

void *DrmNode::map(size_t length, off_t offset, std::shared_ptr<void> &keepalive) {
    for (auto &[handle, d] : dumbs) {
        // The offset is the one MAP_DUMB gave out: handle 5 is found at 5 x 65536 = 327680.
        if (static_cast<uint64_t>(offset) == static_cast<uint64_t>(handle) << 16) {
            if (length > d.size) {
                errno = EINVAL;
                return nullptr;
            }
            // Shares ownership, so the mapped memory stays valid after DESTROY_DUMB or a close,
            // until munmap.
            keepalive = d.memory;
            return d.memory.get();
        }
    }
    errno = EINVAL;
    return nullptr;
}

int DrmNode::ioctl(unsigned long request, void *arg) {
    // Lets a flip that is old enough land before the request is judged. After a flip asked for at
    // 1000000000 us, a second one at 1000016667 is accepted, while one a microsecond earlier gets
    // EBUSY.
    if ((request == DRM_IOCTL_MODE_PAGE_FLIP || request == DRM_IOCTL_MODE_SETCRTC) &&
        pending_fb != 0 && !config.flips_never_complete && clock_us() - pending_since_us >= 16667) {
        complete_flip();
    }
    switch (request) {
    case DRM_IOCTL_SET_CLIENT_CAP: {
        auto *c = static_cast<drm_set_client_cap *>(arg);
        if (c->capability != DRM_CLIENT_CAP_UNIVERSAL_PLANES) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case DRM_IOCTL_SET_MASTER:
        if (config.master_held) {
            errno = EBUSY;
            return -1;
        }
        // SETCRTC and PAGE_FLIP below refuse to work without it; the other requests do not ask for
        // it.
        master = true;
        return 0;
    case DRM_IOCTL_MODE_GETRESOURCES: {
        auto *r = static_cast<drm_mode_card_res *>(arg);
        // As many ids as fit, and the whole count, as the kernel answers.
        auto fill = [](uint64_t p, uint32_t &count, const std::vector<uint32_t> &ids) {
            // With three ids and room for two, two are copied and the count says 3. A caller asks
            // with null pointers first to learn the sizes.
            if (p != 0) {
                std::copy(ids.begin(), ids.begin() + std::min<size_t>(count, ids.size()),
                          user<uint32_t>(p));
            }
            count = static_cast<uint32_t>(ids.size());
        };
        std::vector<uint32_t> crtcs, conns, encs;
        for (auto &c : config.crtcs)
            crtcs.push_back(c.id);
        for (auto &c : config.connectors)
            conns.push_back(c.id);
        for (auto &e : config.encoders)
            encs.push_back(e.id);
        // The order of the CRTCs matters to callers, as the bits of possible_crtcs count positions
        // in this list.
        fill(r->crtc_id_ptr, r->count_crtcs, crtcs);
        fill(r->connector_id_ptr, r->count_connectors, conns);
        fill(r->encoder_id_ptr, r->count_encoders, encs);
        r->count_fbs = 0;
        r->min_width = 1;
        r->min_height = 1;
        r->max_width = 8192;
        r->max_height = 8192;
        return 0;
    }
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        auto *g = static_cast<drm_mode_get_connector *>(arg);
        // Adds a mode between the caller's sizing call and its fetching call, once. A caller that
        // made room for three modes now gets a count of 4 and no modes, and has to ask again.
        if (config.mode_appears && g->modes_ptr != 0 && !config.connectors.empty()) {
            config.mode_appears = false;
            config.connectors[0].modes.push_back(drm_mode(800, 600));
        }
        for (const DrmConnector &c : config.connectors) {
            if (c.id != g->connector_id) {
                continue;
            }
            // All or nothing, unlike GETRESOURCES: too small an array stays untouched and only the
            // count reports the need.
            if (g->count_modes >= c.modes.size() && g->modes_ptr != 0) {
                std::copy(c.modes.begin(), c.modes.end(), user<drm_mode_modeinfo>(g->modes_ptr));
            }
            if (g->count_encoders >= c.encoders.size() && g->encoders_ptr != 0) {
                std::copy(c.encoders.begin(), c.encoders.end(), user<uint32_t>(g->encoders_ptr));
            }
            g->count_modes = static_cast<uint32_t>(c.modes.size());
            g->count_encoders = static_cast<uint32_t>(c.encoders.size());
            g->count_props = 0;
            g->encoder_id = c.encoder;
            g->connector_type = c.type;
            g->connector_type_id = c.type_id;
            // DRM's own numbers: 1 is connected, 2 is disconnected.
            g->connection = c.connected ? 1 : 2;
            g->mm_width = 300;
            g->mm_height = 200;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
        auto *g = static_cast<drm_mode_get_encoder *>(arg);
        for (const DrmEncoder &e : config.encoders) {
            if (e.id == g->encoder_id) {
                g->encoder_type = DRM_MODE_ENCODER_VIRTUAL;
                g->crtc_id = e.crtc;
                g->possible_crtcs = e.possible_crtcs;
                g->possible_clones = 0;
                return 0;
            }
        }
        errno = ENOENT;
        return -1;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto *g = static_cast<drm_mode_crtc *>(arg);
        DrmCrtc *c = crtc(g->crtc_id);
        if (c == nullptr) {
            errno = ENOENT;
            return -1;
        }
        g->fb_id = c->fb;
        g->x = c->x;
        g->y = c->y;
        g->gamma_size = 256;
        g->mode_valid = c->mode_valid ? 1 : 0;
        // A dark CRTC reports an empty mode, so a stale one cannot be taken for the current one.
        g->mode = c->mode_valid ? c->mode : drm_mode_modeinfo{};
        return 0;
    }
    case DRM_IOCTL_MODE_SETCRTC: {
        auto *s = static_cast<drm_mode_crtc *>(arg);
        if (!master) {
            errno = EACCES;
            return -1;
        }
        DrmCrtc *c = crtc(s->crtc_id);
        if (c == nullptr) {
            errno = ENOENT;
            return -1;
        }
        // Framebuffer 0 turns the CRTC off, and a mode or connectors make no sense with it.
        if (s->fb_id == 0) {
            if (s->mode_valid != 0 || s->count_connectors != 0) {
                errno = EINVAL;
                return -1;
            }
            // Must come before the CRTC is cleared, or a flip still pending would light it again
            // later.
            complete_flip();
            c->fb = 0;
            c->mode_valid = false;
            c->connectors.clear();
            c->x = c->y = 0;
            if (config.keep_log) {
                setcrtcs.push_back(0);
            }
            check_views();
            return 0;
        }
        // Console framebuffers have no entry in `fbs`, so `f` may be the end iterator. Every later
        // use of f therefore tests `console` first, and such an id skips the format and size
        // checks.
        const bool console = std::find(config.console_fbs.begin(), config.console_fbs.end(),
                                       s->fb_id) != config.console_fbs.end();
        auto f = fbs.find(s->fb_id);
        if (!console && f == fbs.end()) {
            errno = ENOENT;
            return -1;
        }
        if (s->mode_valid == 0 || s->count_connectors == 0 || s->set_connectors_ptr == 0) {
            errno = EINVAL;
            return -1;
        }
        if (!console && !primary_takes(f->second.format)) {
            errno = EINVAL;
            return -1;
        }
        // The framebuffer must cover the mode from its offset on: a width of 1920 with a mode of
        // 1280 allows x up to 640.
        if (!console && (f->second.width < s->mode.hdisplay + s->x ||
                         f->second.height < s->mode.vdisplay + s->y)) {
            errno = ENOSPC;
            return -1;
        }
        // A mode set takes over from a flip under way.
        complete_flip();
        const uint32_t *ids = user<uint32_t>(s->set_connectors_ptr);
        // Copied, since the caller's array need only last for the call.
        c->connectors.assign(ids, ids + s->count_connectors);
        c->fb = s->fb_id;
        c->x = s->x;
        c->y = s->y;
        c->mode = s->mode;
        c->mode_valid = true;
        // Counts the times a framebuffer over an imported buffer is put up, by mode set or by
        // flip.
        direct_shows += imported_fb(s->fb_id) ? 1 : 0;
        if (config.keep_log) {
            setcrtcs.push_back(s->fb_id);
        }
        check_views();
        return 0;
    }
    case DRM_IOCTL_MODE_PAGE_FLIP: {
        auto *p = static_cast<drm_mode_crtc_page_flip *>(arg);
        if (!master) {
            errno = EACCES;
            return -1;
        }
        DrmCrtc *c = crtc(p->crtc_id);
        if (c == nullptr || fbs.count(p->fb_id) == 0) {
            errno = ENOENT;
            return -1;
        }
        // A flip needs a lit CRTC, and the event flag is the only one this card takes.
        if (c->fb == 0 || (p->flags & ~DRM_MODE_PAGE_FLIP_EVENT) != 0 ||
            !primary_takes(fbs[p->fb_id].format)) {
            errno = EINVAL;
            return -1;
        }
        // A flip cannot change the size the CRTC scans out.
        {
            const Fb &to = fbs[p->fb_id];
            if (to.width < c->mode.hdisplay || to.height < c->mode.vdisplay) {
                errno = ENOSPC;
                return -1;
            }
        }
        // There is one pending slot for the whole card, so a flip on another CRTC is refused as
        // well. The counter lets a test see that the caller did not wait.
        if (pending_fb != 0) {
            ++flip_while_pending;
            errno = EBUSY;
            return -1;
        }
        // The CRTC keeps its old framebuffer until complete_flip(), so from here both buffers are
        // in use and check_views() below watches both.
        pending_fb = p->fb_id;
        pending_crtc = p->crtc_id;
        pending_user_data = p->user_data;
        pending_since_us = clock_us();
        direct_shows += imported_fb(p->fb_id) ? 1 : 0;
        if (config.keep_log) {
            flips.push_back(p->fb_id);
        }
        check_views();
        if ((p->flags & DRM_MODE_PAGE_FLIP_EVENT) == 0) {
            // Without an event nothing tells the tool; the flip just lands.
            c->fb = pending_fb;
            pending_fb = 0;
        }
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        auto *r = static_cast<drm_mode_get_plane_res *>(arg);
        std::vector<uint32_t> ids;
        for (auto &p : config.planes)
            ids.push_back(p.id);
        // Copies the whole list or nothing; the count is updated either way, so a caller can size
        // its array and ask again.
        if (r->count_planes >= ids.size() && r->plane_id_ptr != 0) {
            std::copy(ids.begin(), ids.end(), user<uint32_t>(r->plane_id_ptr));
        }
        r->count_planes = static_cast<uint32_t>(ids.size());
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto *g = static_cast<drm_mode_get_plane *>(arg);
        for (const DrmPlane &p : config.planes) {
            if (p.id != g->plane_id) {
                continue;
            }
            if (g->count_format_types >= p.formats.size() && g->format_type_ptr != 0) {
                std::copy(p.formats.begin(), p.formats.end(), user<uint32_t>(g->format_type_ptr));
            }
            g->count_format_types = static_cast<uint32_t>(p.formats.size());
            g->possible_crtcs = p.possible_crtcs;
            g->crtc_id = 0;
            g->fb_id = 0;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        auto *g = static_cast<drm_mode_obj_get_properties *>(arg);
        for (const DrmPlane &p : config.planes) {
            // Both the id and the object type must match, so asking for the properties of a
            // connector or a CRTC ends in ENOENT.
            if (p.id != g->obj_id || g->obj_type != DRM_MODE_OBJECT_PLANE) {
                continue;
            }
            if (g->count_props >= 1 && g->props_ptr != 0 && g->prop_values_ptr != 0) {
                *user<uint32_t>(g->props_ptr) = TYPE_PROPERTY;
                *user<uint64_t>(g->prop_values_ptr) = p.type;
            }
            g->count_props = 1;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }
    case DRM_IOCTL_MODE_GETPROPERTY: {
        auto *g = static_cast<drm_mode_get_property *>(arg);
        if (g->prop_id != TYPE_PROPERTY) {
            errno = ENOENT;
            return -1;
        }
        std::memset(g->name, 0, sizeof g->name);
        std::strcpy(g->name, "type");
        g->flags = DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE;
        g->count_values = 0;
        g->count_enum_blobs = 3;
        return 0;
    }
    case DRM_IOCTL_MODE_CREATE_DUMB: {
        auto *c = static_cast<drm_mode_create_dumb *>(arg);
        if ((c->bpp != 16 && c->bpp != 32) || c->width == 0 || c->height == 0) {
            errno = EINVAL;
            return -1;
        }
        Dumb d;
        d.width = c->width;
        d.height = c->height;
        d.bpp = c->bpp;
        // The padding makes lines longer than their pixels: 1024 pixels at 32 bits with a pad of
        // 64 give 4160. Callers have to step by the pitch returned, not by the width.
        d.pitch = c->width * c->bpp / 8 + config.pitch_pad;
        // With size_short set, the buffer is really smaller than pitch times height, and c->size
        // below says so.
        d.size = static_cast<uint64_t>(d.pitch) * c->height - config.size_short;
        // The kernel hands out zeroed pages.
        d.memory = std::shared_ptr<unsigned char>(new unsigned char[d.size](),
                                                  std::default_delete<unsigned char[]>());
        // Handles and framebuffers draw on one counter that only goes up, so no two of them share
        // a number and a freed one does not come back.
        const uint32_t handle = next_id_++;
        dumbs[handle] = d;
        c->handle = handle;
        c->pitch = d.pitch;
        c->size = d.size;
        return 0;
    }
    case DRM_IOCTL_MODE_MAP_DUMB: {
        auto *m = static_cast<drm_mode_map_dumb *>(arg);
        if (dumbs.count(m->handle) == 0) {
            errno = ENOENT;
            return -1;
        }
        // Only a key for map() to find the buffer by. The shift keeps it a multiple of 64 KiB, as
        // mmap wants page-aligned offsets.
        m->offset = static_cast<uint64_t>(m->handle) << 16;
        return 0;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        auto *f = static_cast<drm_mode_fb_cmd2 *>(arg);
        Fb made{f->handles[0], f->width, f->height, f->pixel_format, f->pitches[0], {}, {}, {}};
        for (int i = 0; i < 4; ++i) {
            made.handles[i] = f->handles[i];
            made.offsets[i] = f->offsets[i];
            made.pitches[i] = f->pitches[i];
        }
        auto d = dumbs.find(f->handles[0]);
        if (d != dumbs.end()) {
            // The test after this adds size_short back to the buffer's size, so a buffer made
            // short on purpose still gets its framebuffer and the shortage is left for the caller
            // to notice.
            const uint32_t bpp = f->pixel_format == 0x36314752 ? 16 : 32;
            if (bpp != d->second.bpp || f->pitches[0] < f->width * bpp / 8 ||
                static_cast<uint64_t>(f->pitches[0]) * f->height >
                    d->second.size + config.size_short) {
                errno = EINVAL;
                return -1;
            }
        } else {
            // Imported buffers: every plane of the format must lie inside
            // its buffer, with lines no shorter than the width.
            const DrmFormatShape sh = shape_of(f->pixel_format);
            if (imports.count(f->handles[0]) == 0) {
                errno = ENOENT;
                return -1;
            }
            // A shape without planes is a format that shape_of() does not know.
            if (sh.planes == 0 || f->width == 0 || f->height == 0) {
                errno = EINVAL;
                return -1;
            }
            for (int i = 0; i < sh.planes; ++i) {
                auto im = imports.find(f->handles[i]);
                if (im == imports.end()) {
                    errno = ENOENT;
                    return -1;
                }
                // Bytes that carry pixels in one line: for a width of 640, 640 in both planes of
                // NV12, but 320 in the second and third of YU12.
                const uint64_t line =
                    i == 0 ? uint64_t{f->width} * sh.bytes_pp
                           : (sh.planes == 2 ? uint64_t{f->width} : uint64_t{f->width} / sh.h_div);
                const uint64_t rows = i == 0 ? f->height : f->height / sh.v_div;
                // The last row needs only its pixels, not a full pitch. For NV12 at 640x480 with
                // pitch 640, the second plane at 307200 ends at 307200 + 239 x 640 + 640 = 460800,
                // which must not exceed the buffer.
                if (f->pitches[i] < line ||
                    f->offsets[i] + (rows - 1) * f->pitches[i] + line > im->second.length) {
                    errno = EINVAL;
                    return -1;
                }
            }
        }
        const uint32_t id = next_id_++;
        if (d == dumbs.end()) {
            // Keeps a record of framebuffers over imported buffers, which stays after RMFB.
            direct_fbs.push_back(made);
        }
        fbs[id] = made;
        f->fb_id = id;
        return 0;
    }
    case DRM_IOCTL_PRIME_FD_TO_HANDLE: {
        auto *pr = static_cast<drm_prime_handle *>(arg);
        if (config.prime_import_error != 0) {
            errno = config.prime_import_error;
            return -1;
        }
        // Null both for a descriptor that is not open and for one of another kind of node; either
        // gives EBADF.
        auto buf = std::dynamic_pointer_cast<DmabufNode>(node_of_descriptor(pr->fd));
        if (!buf) {
            errno = EBADF;
            return -1;
        }
        // Counts every successful import, including a repeated one that gets its old handle back.
        ++prime_imports;
        // The same buffer imported again is the same handle, as the
        // kernel answers.
        for (auto &[handle, im] : imports) {
            if (im.memory == buf->memory) {
                pr->handle = handle;
                return 0;
            }
        }
        const uint32_t handle = next_id_++;
        // Holds the memory itself, so the import stays usable after the dma-buf's descriptor is
        // closed.
        imports[handle] = Imported{buf->memory, buf->length, buf->users};
        pr->handle = handle;
        return 0;
    }
    case DRM_IOCTL_GEM_CLOSE: {
        auto *g = static_cast<drm_gem_close *>(arg);
        // Handles are unique across both tables, so the order of the two tries does not matter.
        // One close ends an imported handle, however often it was imported.
        if (imports.erase(g->handle) == 0 && dumbs.erase(g->handle) == 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case DRM_IOCTL_MODE_RMFB: {
        auto *id = static_cast<uint32_t *>(arg);
        // The console's framebuffer is not in this table, so a caller cannot remove it.
        if (fbs.erase(*id) == 0) {
            errno = ENOENT;
            return -1;
        }
        // A framebuffer on view goes, and the CRTC showing it goes dark.
        for (DrmCrtc &c : config.crtcs) {
            if (c.fb == *id) {
                c.fb = 0;
                c.mode_valid = false;
                c.connectors.clear();
            }
        }
        return 0;
    }
    case DRM_IOCTL_MODE_DESTROY_DUMB: {
        auto *d = static_cast<drm_mode_destroy_dumb *>(arg);
        // Takes dumb buffers only; an imported handle has to go through GEM_CLOSE. Memory that is
        // still mapped lives on through the mapping's keepalive.
        if (dumbs.erase(d->handle) == 0) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

} // namespace sim
