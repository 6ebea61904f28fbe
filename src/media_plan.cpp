#include "media_plan.h"

#include "pixel_format.h"

#include <algorithm>
#include <cstdio>
#include <linux/media-bus-format.h>

namespace lumograb {

namespace {

// Codes tried along the pipeline before the choice gives up: a chain of
// converters that each list many codes, none of which works at the end,
// would otherwise take as many tries as their product.
constexpr long MAX_TRIES = 100000;

} // namespace

std::string mbus_code_name(uint32_t code) {
    struct name {
        uint32_t code;
        const char *text;
    };
#define LUMOGRAB_MBUS(n)                                                                           \
    { MEDIA_BUS_FMT_##n, #n }
    static const name names[] = {
        LUMOGRAB_MBUS(FIXED),
        LUMOGRAB_MBUS(RGB565_1X16),
        LUMOGRAB_MBUS(RGB565_2X8_LE),
        LUMOGRAB_MBUS(RGB565_2X8_BE),
        LUMOGRAB_MBUS(RGB666_1X18),
        LUMOGRAB_MBUS(RGB888_1X24),
        LUMOGRAB_MBUS(RGB888_2X12_BE),
        LUMOGRAB_MBUS(RGB888_2X12_LE),
        LUMOGRAB_MBUS(RGB888_3X8),
        LUMOGRAB_MBUS(RGB888_1X7X4_SPWG),
        LUMOGRAB_MBUS(RGB888_1X7X4_JEIDA),
        LUMOGRAB_MBUS(RGB888_1X32_PADHI),
        LUMOGRAB_MBUS(BGR888_1X24),
        LUMOGRAB_MBUS(BGR888_3X8),
        LUMOGRAB_MBUS(GBR888_1X24),
        LUMOGRAB_MBUS(ARGB8888_1X32),
        LUMOGRAB_MBUS(Y8_1X8),
        LUMOGRAB_MBUS(Y10_1X10),
        LUMOGRAB_MBUS(UYVY8_2X8),
        LUMOGRAB_MBUS(VYUY8_2X8),
        LUMOGRAB_MBUS(YUYV8_2X8),
        LUMOGRAB_MBUS(YVYU8_2X8),
        LUMOGRAB_MBUS(UYVY8_1X16),
        LUMOGRAB_MBUS(VYUY8_1X16),
        LUMOGRAB_MBUS(YUYV8_1X16),
        LUMOGRAB_MBUS(YVYU8_1X16),
        LUMOGRAB_MBUS(YUV8_1X24),
        LUMOGRAB_MBUS(SBGGR8_1X8),
        LUMOGRAB_MBUS(SGBRG8_1X8),
        LUMOGRAB_MBUS(SGRBG8_1X8),
        LUMOGRAB_MBUS(SRGGB8_1X8),
        LUMOGRAB_MBUS(SBGGR10_1X10),
        LUMOGRAB_MBUS(SGBRG10_1X10),
        LUMOGRAB_MBUS(SGRBG10_1X10),
        LUMOGRAB_MBUS(SRGGB10_1X10),
        LUMOGRAB_MBUS(SBGGR12_1X12),
        LUMOGRAB_MBUS(SGBRG12_1X12),
        LUMOGRAB_MBUS(SGRBG12_1X12),
        LUMOGRAB_MBUS(SRGGB12_1X12),
    };
#undef LUMOGRAB_MBUS
    for (const name &n : names) {
        if (n.code == code) {
            return n.text;
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", code);
    return hex;
}

std::string size_text(uint32_t width, uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

namespace {

bool size_fits(const v4l2_subdev_frame_size_enum &s, uint32_t w, uint32_t h) {
    return w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height;
}

// Whether a pad takes a code at a size: a pad that lists no codes takes
// any, and so does one that lists no sizes for the code.
bool pad_takes(const pad_offer &p, uint32_t code, uint32_t w, uint32_t h) {
    if (p.codes.empty()) {
        return true;
    }
    for (size_t i = 0; i < p.codes.size(); ++i) {
        if (p.codes[i] != code) {
            continue;
        }
        const auto &sizes = p.sizes.at(i);
        if (sizes.empty()) {
            return true;
        }
        for (const v4l2_subdev_frame_size_enum &s : sizes) {
            if (size_fits(s, w, h)) {
                return true;
            }
        }
        return false;
    }
    return false;
}

// The sensor's size for a code: its mode-th listed size (a range stands
// for its current size when that lies in it, else for the largest), else
// its current one.
void sensor_size(const pad_offer &p, uint32_t code, uint32_t mode, uint32_t *w, uint32_t *h) {
    *w = p.current.width;
    *h = p.current.height;
    for (size_t i = 0; i < p.codes.size(); ++i) {
        if (p.codes[i] != code || mode >= p.sizes.at(i).size()) {
            continue;
        }
        const v4l2_subdev_frame_size_enum &s = p.sizes[i][mode];
        if (!size_fits(s, p.current.width, p.current.height)) {
            *w = s.max_width;
            *h = s.max_height;
        }
        return;
    }
}

class planner {
  public:
    planner(const media_stream &s, const media_offers &o, const media_rules &r)
        : s_(s), o_(o), r_(r) {}

    const pad_offer *pad(size_t member, uint32_t index) const {
        for (const pad_offer &p : o_.pads) {
            if (p.member == member && p.pad == index) {
                return &p;
            }
        }
        return nullptr;
    }
    const node_offer *node(size_t member) const {
        for (const node_offer &n : o_.nodes) {
            if (n.member == member) {
                return &n;
            }
        }
        return nullptr;
    }
    // The source pads of a member that enabled links leave, in hop order.
    std::vector<uint32_t> source_pads(size_t member) const {
        std::vector<uint32_t> out;
        for (const media_hop &h : s_.hops) {
            if (h.source == member &&
                std::find(out.begin(), out.end(), h.source_pad) == out.end()) {
                out.push_back(h.source_pad);
            }
        }
        return out;
    }
    std::string pad_name(size_t member, uint32_t index) const {
        return s_.members[member].name + " pad " + std::to_string(index);
    }
    // The pixel format a video node makes of a code: for the capture node
    // the one asked for (-fmt, which may name any format, as it does on
    // other nodes), else the first it lists that the tool shows; for any
    // other node the first it lists. 0: none.
    uint32_t node_format(size_t member, uint32_t code) const {
        const node_offer *n = node(member);
        if (n == nullptr) {
            return 0;
        }
        for (size_t i = 0; i < n->codes.size(); ++i) {
            if (n->codes[i] != code) {
                continue;
            }
            for (uint32_t f : n->pixelformats.at(i)) {
                if (member != s_.node) {
                    return f;
                }
                if (r_.wanted != 0 ? f == r_.wanted : r_.shown != nullptr && r_.shown(f)) {
                    return f;
                }
            }
        }
        return 0;
    }
    std::string node_refusal(size_t member, uint32_t code) const {
        if (member != s_.node) {
            return s_.members[member].name + " makes no pixel format of " + mbus_code_name(code);
        }
        return node_summary();
    }
    // Every code is tried at the capture node; its refusal names none.
    std::string node_summary() const {
        return std::string(r_.node_path) + " makes no " +
               (r_.wanted != 0 ? std::string(fourcc_text(r_.wanted).c_str())
                               : "pixel format the tool shows") +
               " of any code that reaches it";
    }

    // --- The current state --------------------------------------------------

    // Whether every link carries what its two ends hold now, and the capture
    // node makes a format the tool takes of what arrives.
    bool agrees(media_plan *plan) const {
        for (const media_hop &h : s_.hops) {
            const pad_offer *src = pad(h.source, h.source_pad);
            if (src == nullptr) {
                return false;
            }
            const v4l2_mbus_framefmt &f = src->current;
            if (s_.members[h.sink].video_node) {
                const uint32_t made = node_format(h.sink, f.code);
                if (made == 0) {
                    return false;
                }
                if (h.sink == s_.node) {
                    plan->nodes.insert(plan->nodes.begin(), {h.sink, made, f.width, f.height});
                    continue;
                }
                const node_offer *n = node(h.sink);
                bool listed = false;
                for (size_t i = 0; i < n->codes.size(); ++i) {
                    if (n->codes[i] == f.code) {
                        const auto &l = n->pixelformats[i];
                        listed = std::find(l.begin(), l.end(), n->pixelformat) != l.end();
                    }
                }
                if (!listed || n->width != f.width || n->height != f.height) {
                    return false;
                }
                continue;
            }
            const pad_offer *sink = pad(h.sink, h.sink_pad);
            if (sink == nullptr || sink->current.code != f.code || sink->current.width != f.width ||
                sink->current.height != f.height) {
                return false;
            }
        }
        if (plan->nodes.empty()) {
            return false;
        }
        for (const pad_offer &p : o_.pads) {
            plan->pads.push_back(
                {p.member, p.pad, p.current.code, p.current.width, p.current.height});
        }
        return true;
    }

    // --- The search ---------------------------------------------------------

    bool search(media_plan *plan, std::string *why) {
        const std::vector<uint32_t> outs = source_pads(0);
        if (outs.empty()) {
            *why = s_.members[0].name + " has no enabled link to the node";
            return false;
        }
        const pad_offer *first = pad(0, outs[0]);
        if (first == nullptr) {
            *why = pad_name(0, outs[0]) + " cannot be read";
            return false;
        }
        std::vector<uint32_t> codes = first->codes;
        if (codes.empty()) {
            codes.push_back(first->current.code);
        }
        for (uint32_t code : codes) {
            if (tries_ > MAX_TRIES) {
                break;
            }
            uint32_t w = 0;
            uint32_t h = 0;
            sensor_size(*first, code, r_.mode, &w, &h);
            bool ok = true;
            for (uint32_t out : outs) {
                const pad_offer *p = pad(0, out);
                if (p == nullptr || !pad_takes(*p, code, w, h)) {
                    refuse(0, pad_name(0, out) + " refuses " + mbus_code_name(code) + " " +
                                  size_text(w, h));
                    ok = false;
                    break;
                }
                pads_.push_back({0, out, code, w, h});
                if (!reach(0, out, code, w, h, 1)) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                plan->change = true;
                plan->pads = pads_;
                plan->nodes = nodes_;
                std::stable_partition(plan->nodes.begin(), plan->nodes.end(),
                                      [&](const node_setting &n) { return n.member == s_.node; });
                return true;
            }
            pads_.clear();
            nodes_.clear();
        }
        *why = refusal_.empty() ? "no code reaches the node" : refusal_;
        return false;
    }

  private:
    void refuse(int depth, std::string what) {
        if (depth > refusal_depth_) {
            refusal_depth_ = depth;
            refusal_ = std::move(what);
        }
    }
    const pad_setting *assigned(size_t member, uint32_t index) const {
        for (const pad_setting &p : pads_) {
            if (p.member == member && p.pad == index) {
                return &p;
            }
        }
        return nullptr;
    }
    const node_setting *assigned_node(size_t member) const {
        for (const node_setting &n : nodes_) {
            if (n.member == member) {
                return &n;
            }
        }
        return nullptr;
    }

    // Carries code and size from a source pad over every enabled link that
    // leaves it, choosing the codes further down; false (with the refusal
    // recorded) when some pad below takes nothing that works.
    bool reach(size_t member, uint32_t out, uint32_t code, uint32_t w, uint32_t h, int depth) {
        for (const media_hop &hop : s_.hops) {
            if (hop.source != member || hop.source_pad != out) {
                continue;
            }
            if (s_.members[hop.sink].video_node) {
                const uint32_t f = node_format(hop.sink, code);
                if (f == 0) {
                    refuse(depth, node_refusal(hop.sink, code));
                    return false;
                }
                if (const node_setting *n = assigned_node(hop.sink)) {
                    if (n->pixelformat != f || n->width != w || n->height != h) {
                        refuse(depth, s_.members[hop.sink].name + " is reached twice");
                        return false;
                    }
                    continue;
                }
                nodes_.push_back({hop.sink, f, w, h});
                continue;
            }
            const pad_offer *sink = pad(hop.sink, hop.sink_pad);
            if (sink == nullptr || !pad_takes(*sink, code, w, h)) {
                refuse(depth, pad_name(hop.sink, hop.sink_pad) + " refuses " +
                                  mbus_code_name(code) + " " + size_text(w, h));
                return false;
            }
            if (const pad_setting *a = assigned(hop.sink, hop.sink_pad)) {
                // A pad fed twice, or a loop back to a pad already set: it
                // can only hold one format.
                if (a->code != code || a->width != w || a->height != h) {
                    refuse(depth, pad_name(hop.sink, hop.sink_pad) + " refuses " +
                                      mbus_code_name(code) + " " + size_text(w, h));
                    return false;
                }
                continue;
            }
            pads_.push_back({hop.sink, hop.sink_pad, code, w, h});
            for (uint32_t next : source_pads(hop.sink)) {
                if (!pass_on(hop.sink, next, code, w, h, depth + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Chooses the code a source pad sends on: the one that arrives when the
    // pad lists it (scalers and receivers pass it through, and a receiver
    // that lists every code at its source converts none of them), else
    // the first it lists that works below (a debayer's RGB codes).
    bool pass_on(size_t member, uint32_t out, uint32_t code, uint32_t w, uint32_t h, int depth) {
        const pad_offer *p = pad(member, out);
        if (p == nullptr) {
            refuse(depth, pad_name(member, out) + " cannot be read");
            return false;
        }
        if (const pad_setting *a = assigned(member, out)) {
            return a->width == w && a->height == h;
        }
        std::vector<uint32_t> candidates;
        if (p->codes.empty() ||
            std::find(p->codes.begin(), p->codes.end(), code) != p->codes.end()) {
            candidates.push_back(code);
        } else {
            candidates = p->codes;
        }
        for (uint32_t c : candidates) {
            if (++tries_ > MAX_TRIES) {
                refuse(1000000, "the pipeline offers too many codes to try");
                return false;
            }
            if (!pad_takes(*p, c, w, h)) {
                refuse(depth, pad_name(member, out) + " refuses " + mbus_code_name(c) + " " +
                                  size_text(w, h));
                continue;
            }
            const size_t pads_before = pads_.size();
            const size_t nodes_before = nodes_.size();
            pads_.push_back({member, out, c, w, h});
            if (reach(member, out, c, w, h, depth + 1)) {
                return true;
            }
            pads_.resize(pads_before);
            nodes_.resize(nodes_before);
        }
        return false;
    }

    const media_stream &s_;
    const media_offers &o_;
    const media_rules &r_;
    std::vector<pad_setting> pads_;
    std::vector<node_setting> nodes_;
    long tries_ = 0;
    int refusal_depth_ = -1;
    std::string refusal_;
};

// The line's part for the entities of the node's path: the source with its
// code and size, every entity after it with the code or size it changes.
std::string path_text(const media_stream &s, const media_plan &plan) {
    auto setting = [&](size_t member, uint32_t pad) -> const pad_setting * {
        for (const pad_setting &p : plan.pads) {
            if (p.member == member && p.pad == pad) {
                return &p;
            }
        }
        return nullptr;
    };
    std::string line;
    uint32_t code = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    for (size_t i = 0; i < s.path.size(); ++i) {
        const media_hop &hop = s.hops[s.path[i]];
        const pad_setting *p = setting(hop.source, hop.source_pad);
        if (p == nullptr) {
            continue;
        }
        line += s.members[hop.source].name;
        if (i == 0 || p->code != code) {
            line += " " + mbus_code_name(p->code);
        }
        if (i == 0 || p->width != w || p->height != h) {
            line += " " + size_text(p->width, p->height);
        }
        line += " > ";
        code = p->code;
        w = p->width;
        h = p->height;
    }
    return line;
}

} // namespace

int plan_media_stream(const media_stream &stream, const media_offers &offers,
                      const media_rules &rules, media_plan *plan, std::string *why) {
    *plan = media_plan{};
    if (stream.members.empty() || stream.path.empty()) {
        *why = "no enabled path from a source to the node";
        return -1;
    }
    planner p(stream, offers, rules);
    if (!p.agrees(plan)) {
        *plan = media_plan{};
        if (!p.search(plan, why)) {
            return -1;
        }
    }
    plan->line = path_text(stream, *plan);
    return 0;
}

} // namespace lumograb
