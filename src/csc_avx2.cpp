// The x86 kernels on AVX2, compiled with -mavx2 and entered only when the
// CPU has it. A byte shuffle within each 128-bit lane and a 4 x 4 transpose
// of 32-bit groups sort the samples out; lanes never mix, so every unit's
// output lands where its input was. The cross-lane shuffles AVX2 has are
// slow next to the in-lane ones, so none is used: where 32-bit pixels need
// the units of a lane taken from both halves of a load, the middle 16 bytes
// are loaded into both lanes as well and blended in.
#include <immintrin.h>

#include "csc_x86.h"

#include <utility>

namespace lumograb {
namespace csc_kernels {

namespace {

struct Avx2 {
    using v = __m256i;
    static v set8(int x) { return _mm256_set1_epi8(static_cast<char>(x)); }
    static v and_(v a, v b) { return _mm256_and_si256(a, b); }
    static v or_(v a, v b) { return _mm256_or_si256(a, b); }
    static v add8(v a, v b) { return _mm256_add_epi8(a, b); }
    static v sub8(v a, v b) { return _mm256_sub_epi8(a, b); }
    static v adds_u8(v a, v b) { return _mm256_adds_epu8(a, b); }
    static v subs_u8(v a, v b) { return _mm256_subs_epu8(a, b); }
    template <int K> static v srli16(v a) { return _mm256_srli_epi16(a, K); }
    template <int K> static v slli16(v a) { return _mm256_slli_epi16(a, K); }
};

using v256 = __m256i;

inline v256 load(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const v256 *>(p));
}

// The 16 bytes at p in both lanes.
inline v256 both_lanes(const unsigned char *p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

inline void store(unsigned char *p, v256 x) {
    _mm256_storeu_si256(reinterpret_cast<v256 *>(p), x);
}

// Four registers of 4-byte units into four registers holding byte 0, 1, 2
// and 3 of each unit. Within each 128-bit lane the units come in the order
// of the registers; lanes never mix.
//
// Paired: of each 32 bytes, lane 0 takes units 0, 1, 4, 5 of the eight and
// lane 1 units 2, 3, 6, 7, so that the 32-bit pixel outputs come out whole
// in memory order. A plain load has units 0, 1 and 6, 7 in place already;
// bytes 8 to 23 loaded into both lanes bring units 4, 5 to the second half
// of lane 0 and units 2, 3 to the first half of lane 1.
template <bool Paired = false> LUMOGRAB_INLINE void split4(const unsigned char *p, v256 g[4]) {
    const v256 gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    auto get = [p, gather](int k) LUMOGRAB_LAMBDA_INLINE {
        const v256 x = load(p + 32 * k);
        return _mm256_shuffle_epi8(
            Paired ? _mm256_blend_epi32(x, both_lanes(p + 32 * k + 8), 0x3C) : x, gather);
    };
    const v256 b0 = get(0);
    const v256 b1 = get(1);
    const v256 b2 = get(2);
    const v256 b3 = get(3);
    const v256 t0 = _mm256_unpacklo_epi32(b0, b1), t1 = _mm256_unpackhi_epi32(b0, b1);
    const v256 t2 = _mm256_unpacklo_epi32(b2, b3), t3 = _mm256_unpackhi_epi32(b2, b3);
    g[0] = _mm256_unpacklo_epi64(t0, t2);
    g[1] = _mm256_unpackhi_epi64(t0, t2);
    g[2] = _mm256_unpacklo_epi64(t1, t3);
    g[3] = _mm256_unpackhi_epi64(t1, t3);
}

// The chroma terms by table. For a sample S = 16 H + L, S >> k is
// (H << (4 - k)) + (L >> k) for k up to 4 and H >> (k - 4) above, so each of
// the sums in terms() is a function of the high nibble plus one of the low
// nibble: two 16-entry byte tables, read with one byte shuffle each, for
// the ten shifts and masks the sums take otherwise.
constexpr int hi(int h, int k) {
    return k <= 4 ? h << (4 - k) : h >> (k - 4);
}
constexpr int lo(int l, int k) {
    return k <= 4 ? l >> k : 0;
}
// The same constants and sums as terms(): kr = 180 - (V2 + V3 + V5),
// kb = 226 - (U1 + U2 + U6), kg = 136 - (U2 + U4 + U5), gv = V1 + V3 + V4 + V5,
// each as the high-nibble table less (or plus) the low-nibble one.
constexpr int kr_hi(int h) {
    return 180 - hi(h, 2) - hi(h, 3) - hi(h, 5);
}
constexpr int kr_lo(int l) {
    return lo(l, 2) + lo(l, 3) + lo(l, 5);
}
constexpr int kb_hi(int h) {
    return 226 - hi(h, 1) - hi(h, 2) - hi(h, 6);
}
constexpr int kb_lo(int l) {
    return lo(l, 1) + lo(l, 2) + lo(l, 6);
}
constexpr int kg_hi(int h) {
    return 136 - hi(h, 2) - hi(h, 4) - hi(h, 5);
}
constexpr int kg_lo(int l) {
    return lo(l, 2) + lo(l, 4) + lo(l, 5);
}
constexpr int gv_hi(int h) {
    return hi(h, 1) + hi(h, 3) + hi(h, 4) + hi(h, 5);
}
constexpr int gv_lo(int l) {
    return lo(l, 1) + lo(l, 3) + lo(l, 4) + lo(l, 5);
}

constexpr bool tables_hold() {
    for (int s = 0; s < 256; ++s) {
        const int h = s >> 4, l = s & 15;
        if (kr_hi(h) - kr_lo(l) != 180 - (s >> 2) - (s >> 3) - (s >> 5) ||
            kb_hi(h) - kb_lo(l) != 226 - (s >> 1) - (s >> 2) - (s >> 6) ||
            kg_hi(h) - kg_lo(l) != 136 - (s >> 2) - (s >> 4) - (s >> 5) ||
            gv_hi(h) + gv_lo(l) != (s >> 1) + (s >> 3) + (s >> 4) + (s >> 5)) {
            return false;
        }
    }
    return true;
}
static_assert(tables_hold(), "the nibble tables give the sums of shifted samples");

template <int (*F)(int), std::size_t... I> inline v256 table(std::index_sequence<I...>) {
    return _mm256_setr_epi8(static_cast<char>(F(I % 16))...);
}

// F of each byte's nibble n (below 16), in both lanes.
template <int (*F)(int)> inline v256 look(v256 n) {
    return _mm256_shuffle_epi8(table<F>(std::make_index_sequence<32>()), n);
}

inline Terms<Avx2> terms_avx2(v256 U, v256 V) {
    const v256 m = _mm256_set1_epi8(0x0F);
    const v256 ul = _mm256_and_si256(U, m), uh = _mm256_and_si256(_mm256_srli_epi16(U, 4), m);
    const v256 vl = _mm256_and_si256(V, m), vh = _mm256_and_si256(_mm256_srli_epi16(V, 4), m);
    const v256 kr = _mm256_sub_epi8(look<kr_hi>(vh), look<kr_lo>(vl)); // 79..180
    const v256 kb = _mm256_sub_epi8(look<kb_hi>(uh), look<kb_lo>(ul)); // 33..226
    const v256 kg = _mm256_sub_epi8(look<kg_hi>(uh), look<kg_lo>(ul)); // 51..136
    const v256 gv = _mm256_add_epi8(look<gv_hi>(vh), look<gv_lo>(vl)); // 0..180
    Terms<Avx2> t;
    t.rp = _mm256_subs_epu8(V, kr);
    t.rn = _mm256_subs_epu8(kr, V);
    t.gp = _mm256_subs_epu8(kg, gv);
    t.gn = _mm256_subs_epu8(gv, kg);
    t.bp = _mm256_subs_epu8(U, kb);
    t.bn = _mm256_subs_epu8(kb, U);
    return t;
}

// Sixteen 32-bit pixels a lane of the channels p into o[0..3].
template <Out O> inline void pixels32(const Rgb<Avx2> &p, v256 o[4]) {
    const v256 x = _mm256_set1_epi8(-1);
    const v256 lo = O == XRGB ? p.b : p.r, hi = O == XRGB ? p.r : p.b;
    const v256 a0 = _mm256_unpacklo_epi8(lo, p.g), a1 = _mm256_unpackhi_epi8(lo, p.g);
    const v256 b0 = _mm256_unpacklo_epi8(hi, x), b1 = _mm256_unpackhi_epi8(hi, x);
    o[0] = _mm256_unpacklo_epi16(a0, b0);
    o[1] = _mm256_unpackhi_epi16(a0, b0);
    o[2] = _mm256_unpacklo_epi16(a1, b1);
    o[3] = _mm256_unpackhi_epi16(a1, b1);
}

// The RGB565 bytes of the 32 units of a block: lo and hi bytes of the
// units' first pixels (0) and second pixels (1).
struct Words565 {
    v256 lo0, hi0, lo1, hi1;
};

template <Order K> LUMOGRAB_INLINE Words565 pair_words565(const unsigned char *in) {
    v256 g[4];
    split4(in, g);
    const Terms<Avx2> t = terms_avx2(g[u_at(K)], g[v_at(K)]);
    Words565 w;
    pixels<Avx2>(g[y0_at(K)], t, &w.lo0, &w.hi0);
    pixels<Avx2>(g[y1_at(K)], t, &w.lo1, &w.hi1);
    return w;
}

// Back to units: the pixel words, then the pairs.
LUMOGRAB_INLINE void pair_store565(const Words565 &w, unsigned char *q) {
    const v256 w0a = _mm256_unpacklo_epi8(w.lo0, w.hi0), w0b = _mm256_unpackhi_epi8(w.lo0, w.hi0);
    const v256 w1a = _mm256_unpacklo_epi8(w.lo1, w.hi1), w1b = _mm256_unpackhi_epi8(w.lo1, w.hi1);
    store(q, _mm256_unpacklo_epi16(w0a, w1a));
    store(q + 32, _mm256_unpackhi_epi16(w0a, w1a));
    store(q + 64, _mm256_unpacklo_epi16(w0b, w1b));
    store(q + 96, _mm256_unpackhi_epi16(w0b, w1b));
}

// The channels of the 32 units of a block, in the bytes of a pixel's first,
// second and third byte: lo, g, hi for the units' first pixels (0) and
// second pixels (1).
struct Channels {
    v256 lo0, g0, hi0, lo1, g1, hi1;
};

template <Out O> LUMOGRAB_INLINE Channels channels_of(v256 y0, v256 y1, const Terms<Avx2> &t) {
    const Rgb<Avx2> p0 = rgb<Avx2>(y0, t), p1 = rgb<Avx2>(y1, t);
    return O == XRGB ? Channels{p0.b, p0.g, p0.r, p1.b, p1.g, p1.r}
                     : Channels{p0.r, p0.g, p0.b, p1.r, p1.g, p1.b};
}

template <Order K, Out O> LUMOGRAB_INLINE Channels pair_channels(const unsigned char *in) {
    v256 g[4];
    split4<true>(in, g);
    const Terms<Avx2> t = terms_avx2(g[u_at(K)], g[v_at(K)]);
    return channels_of<O>(g[y0_at(K)], g[y1_at(K)], t);
}

// The 32-bit pixels of c to q: first and second pixels together, then the
// bytes of each pixel (a pixel's fourth byte is 0xFF).
LUMOGRAB_INLINE void pair_pixels(const Channels &c, unsigned char *q) {
    const v256 x = _mm256_set1_epi8(-1);
    const v256 la = _mm256_unpacklo_epi8(c.lo0, c.lo1), lb = _mm256_unpackhi_epi8(c.lo0, c.lo1);
    const v256 ga = _mm256_unpacklo_epi8(c.g0, c.g1), gb = _mm256_unpackhi_epi8(c.g0, c.g1);
    const v256 ha = _mm256_unpacklo_epi8(c.hi0, c.hi1), hb = _mm256_unpackhi_epi8(c.hi0, c.hi1);
    const v256 low[4] = {_mm256_unpacklo_epi8(la, ga), _mm256_unpackhi_epi8(la, ga),
                         _mm256_unpacklo_epi8(lb, gb), _mm256_unpackhi_epi8(lb, gb)};
    const v256 high[4] = {_mm256_unpacklo_epi8(ha, x), _mm256_unpackhi_epi8(ha, x),
                          _mm256_unpacklo_epi8(hb, x), _mm256_unpackhi_epi8(hb, x)};
    for (int m = 0; m < 4; ++m) {
        store(q + 64 * m, _mm256_unpacklo_epi16(low[m], high[m]));
        store(q + 64 * m + 32, _mm256_unpackhi_epi16(low[m], high[m]));
    }
}

// The blocks of blocks(), in two stages a block apart: the channels of the
// next block are taken before the pixels of this one are put together and
// stored, so that the two long chains of dependent steps run side by side.
// n is at least Block.
template <std::size_t Block, class State, class Front, class Back>
LUMOGRAB_INLINE void blocks_two_stage(unsigned char *out, std::size_t out_per_unit, std::size_t n,
                                      Front front, Back back) {
    constexpr std::size_t align = sizeof(v256);
    const std::size_t mis = reinterpret_cast<std::uintptr_t>(out) % align;
    State s = front(0);
    std::size_t at = 0;
    std::size_t i = mis != 0 && mis % out_per_unit == 0 ? (align - mis) / out_per_unit : Block;
    for (; i + Block <= n; i += Block) {
        const State next = front(i);
        back(s, at);
        s = next;
        at = i;
    }
    if (i < n) {
        const State next = front(n - Block);
        back(s, at);
        s = next;
        at = n - Block;
    }
    back(s, at);
}

// Thirty-two YUV4 pixels from in to out.
template <Out O> LUMOGRAB_INLINE void pixel_block(const unsigned char *in, unsigned char *q) {
    v256 g[4]; // V, U, Y, unused
    split4(in, g);
    const Terms<Avx2> t = terms_avx2(g[1], g[0]);
    if (O == RGB565) {
        v256 lo, hi;
        pixels<Avx2>(g[2], t, &lo, &hi);
        // Words of the registers' units two by two in each lane: put the
        // 64-bit quarters back in pixel order.
        store(q, _mm256_permute4x64_epi64(_mm256_unpacklo_epi8(lo, hi), 0xD8));
        store(q + 32, _mm256_permute4x64_epi64(_mm256_unpackhi_epi8(lo, hi), 0xD8));
    } else {
        // Lane 0 of o[k] holds the units of lane 0 of load k, lane 1
        // those of its lane 1: each register is eight units in order.
        v256 o[4];
        pixels32<O>(rgb<Avx2>(g[2], t), o);
        store(q, o[0]);
        store(q + 32, o[1]);
        store(q + 64, o[2]);
        store(q + 96, o[3]);
    }
}

// Runs shorter than a block go to the SSE2 kernel of the same layout, which
// takes them in its narrower vector steps.
inline const Runs &sse2_runs(Out O) {
    return O == RGB565 ? sse2.rgb565 : (O == XRGB ? sse2.xrgb8888 : sse2.xbgr8888);
}

template <Order K, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    if (n < 32) {
        const Runs &r = sse2_runs(O);
        (K == YUYV ? r.yuyv : (K == UYVY ? r.uyvy : (K == YVYU ? r.yvyu : r.vyuy)))(in, out, n);
        return;
    }
    if (O == RGB565) {
        blocks_two_stage<32, Words565>(
            out, 4, n,
            [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE { return pair_words565<K>(in + 4 * i); },
            [=](const Words565 &w, std::size_t i)
                LUMOGRAB_LAMBDA_INLINE { pair_store565(w, out + 4 * i); });
        return;
    }
    blocks_two_stage<32, Channels>(
        out, 8, n,
        [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE { return pair_channels<K, O>(in + 4 * i); },
        [=](const Channels &c, std::size_t i)
            LUMOGRAB_LAMBDA_INLINE { pair_pixels(c, out + 8 * i); });
}

// The first and second bytes of the 32 byte pairs at p (luma pixel pairs,
// or chroma pairs), in the lanes the stores of the layout put back in
// order: for RGB565 (pair_store565) lane 0 holds pairs 0-3, 8-11, 16-19
// and 24-27, for the 32-bit layouts (pair_pixels) pairs 0, 1, 4, 5 and so
// on. One cross-lane move of 32-bit groups a load brings the groups of a
// lane together; a shuffle in each lane then parts first and second bytes.
template <bool Paired>
LUMOGRAB_INLINE void split2(const unsigned char *p, v256 *first, v256 *second) {
    const v256 groups = Paired ? _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)
                               : _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const v256 part = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2,
                                       4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const v256 a = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(p), groups), part);
    const v256 b = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(p + 32), groups), part);
    *first = _mm256_unpacklo_epi64(a, b);
    *second = _mm256_unpackhi_epi64(a, b);
}

// 32 pixel pairs of two luma rows under their shared chroma pairs: the
// terms are taken once for the four pixels of each pair of pairs.
template <bool Vu, Out O>
LUMOGRAB_INLINE void nv_block(const unsigned char *y0, const unsigned char *y1,
                              const unsigned char *uv, unsigned char *out0, unsigned char *out1) {
    constexpr bool paired = O != RGB565;
    v256 u, v, e, o;
    split2<paired>(uv, Vu ? &v : &u, Vu ? &u : &v);
    const Terms<Avx2> t = terms_avx2(u, v);
    const unsigned char *in[2] = {y0, y1};
    unsigned char *out[2] = {out0, out1};
    for (int r = 0; r < 2; ++r) {
        split2<paired>(in[r], &e, &o);
        if (O == RGB565) {
            Words565 w;
            pixels<Avx2>(e, t, &w.lo0, &w.hi0);
            pixels<Avx2>(o, t, &w.lo1, &w.hi1);
            pair_store565(w, out[r]);
        } else {
            pair_pixels(channels_of<O>(e, o, t), out[r]);
        }
    }
}

template <bool Vu, Out O>
void nv(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
        unsigned char *out0, unsigned char *out1, std::size_t n) {
    if (n < 32) {
        const Runs &r = sse2_runs(O);
        (Vu ? r.nv21 : r.nv12)(y0, y1, uv, out0, out1, n);
        return;
    }
    constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    blocks<Avx2, 32>(out0, opu, n, [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE {
        nv_block<Vu, O>(y0 + 2 * i, y1 + 2 * i, uv + 2 * i, out0 + opu * i, out1 + opu * i);
    });
}

// Thirty-two grey pixels. The pixels are made in the order of the lanes
// and stored in memory order: the samples are first moved so that what an
// unpack of a lane leaves in each store is consecutive.
template <Out O> LUMOGRAB_INLINE void grey_block(const unsigned char *in, unsigned char *q) {
    if (O == RGB565) {
        // 8-byte quarters 0, 2 | 1, 3: the low halves of the lanes are
        // pixels 0-15, the high halves 16-31.
        const v256 y = _mm256_permute4x64_epi64(load(in), 0xD8);
        v256 lo, hi;
        pack565<Avx2>(Rgb<Avx2>{y, y, y}, &lo, &hi);
        store(q, _mm256_unpacklo_epi8(lo, hi));
        store(q + 32, _mm256_unpackhi_epi8(lo, hi));
    } else {
        // 4-byte groups 0, 2, 4, 6 | 1, 3, 5, 7: store k takes group 2k
        // from lane 0 and 2k + 1 from lane 1.
        const v256 y =
            _mm256_permutevar8x32_epi32(load(in), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        v256 o[4];
        pixels32<O>(Rgb<Avx2>{y, y, y}, o);
        store(q, o[0]);
        store(q + 32, o[1]);
        store(q + 64, o[2]);
        store(q + 96, o[3]);
    }
}

template <Out O> void grey(const unsigned char *in, unsigned char *out, std::size_t n) {
    if (n < 32) {
        sse2_runs(O).grey(in, out, n);
        return;
    }
    constexpr std::size_t px = O == RGB565 ? 2 : 4;
    blocks<Avx2, 32>(out, px, n, [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE {
        grey_block<O>(in + i, out + px * i);
    });
}

template <Out O> void pixels_run(const unsigned char *in, unsigned char *out, std::size_t n) {
    if (n < 32) {
        sse2_runs(O).yuv4(in, out, n);
        return;
    }
    constexpr std::size_t opu = O == RGB565 ? 2 : 4;
    blocks<Avx2, 32>(out, opu, n, [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE {
        pixel_block<O>(in + 4 * i, out + opu * i);
    });
}

// Thirty-two output pixels of a Bayer row from column s on, as the SSE2
// step takes sixteen (see there): a, r and b point at column s of the rows
// above, at and below; columns s - 1 to s + 32 are read. The channels come
// out with pixels 0-15 in lane 0 and 16-31 in lane 1; the stores take the
// halves of two unpacked registers each, in memory order.
template <bool Cf, bool RedRow, Out O>
LUMOGRAB_INLINE void bayer_step(const unsigned char *a, const unsigned char *r,
                                const unsigned char *b, unsigned char *out) {
    const v256 am = load(a - 1), ap = load(a + 1), rm = load(r - 1), rp = load(r + 1),
               bm = load(b - 1), bp = load(b + 1);
    const v256 low = _mm256_set1_epi16(0x00FF), two = _mm256_set1_epi16(2);
    auto lo = [low](v256 x) LUMOGRAB_LAMBDA_INLINE { return _mm256_and_si256(x, low); };
    auto hi = [](v256 x) LUMOGRAB_LAMBDA_INLINE { return _mm256_srli_epi16(x, 8); };
    auto sum4 = [two](v256 p, v256 q, v256 s, v256 t) LUMOGRAB_LAMBDA_INLINE {
        return _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(p, q), _mm256_add_epi16(s, t)), two),
            2);
    };
    const v256 across = _mm256_avg_epu8(rm, rp);
    v256 own, green, other;
    if (Cf) {
        const v256 g = sum4(hi(am), hi(bm), lo(rm), lo(rp));
        const v256 d = sum4(lo(am), lo(ap), lo(bm), lo(bp));
        own = _mm256_or_si256(hi(rm), _mm256_andnot_si256(low, across));
        green = _mm256_or_si256(g, _mm256_slli_epi16(rp, 8));
        other = _mm256_or_si256(d, _mm256_slli_epi16(_mm256_avg_epu8(ap, bp), 8));
    } else {
        const v256 g = sum4(lo(ap), lo(bp), hi(rm), hi(rp));
        const v256 d = sum4(hi(am), hi(ap), hi(bm), hi(bp));
        own = _mm256_or_si256(lo(across), _mm256_slli_epi16(rp, 8));
        green = _mm256_or_si256(hi(rm), _mm256_slli_epi16(g, 8));
        other = _mm256_or_si256(hi(_mm256_avg_epu8(am, bm)), _mm256_slli_epi16(d, 8));
    }
    const Rgb<Avx2> p = RedRow ? Rgb<Avx2>{own, green, other} : Rgb<Avx2>{other, green, own};
    if (O == RGB565) {
        v256 l, h;
        pack565<Avx2>(p, &l, &h);
        const v256 x = _mm256_unpacklo_epi8(l, h), y = _mm256_unpackhi_epi8(l, h);
        store(out, _mm256_permute2x128_si256(x, y, 0x20));
        store(out + 32, _mm256_permute2x128_si256(x, y, 0x31));
    } else {
        v256 o[4];
        pixels32<O>(p, o);
        store(out, _mm256_permute2x128_si256(o[0], o[1], 0x20));
        store(out + 32, _mm256_permute2x128_si256(o[2], o[3], 0x20));
        store(out + 64, _mm256_permute2x128_si256(o[0], o[1], 0x31));
        store(out + 96, _mm256_permute2x128_si256(o[2], o[3], 0x31));
    }
}

template <Out O>
void bayer(const unsigned char *above, const unsigned char *row, const unsigned char *below,
           unsigned char *out, std::size_t width, unsigned phase) {
    if (width < 33) {
        // Shorter than a step and a column: the SSE2 kernel's narrower
        // steps.
        sse2_runs(O).bayer8(above, row, below, out, width, phase);
        return;
    }
    const bool red_row = (phase & 2) == 0;
    auto step = [red_row](bool cf, const unsigned char *a, const unsigned char *r,
                          const unsigned char *b, unsigned char *o) LUMOGRAB_LAMBDA_INLINE {
        if (cf) {
            red_row ? bayer_step<true, true, O>(a, r, b, o)
                    : bayer_step<true, false, O>(a, r, b, o);
        } else {
            red_row ? bayer_step<false, true, O>(a, r, b, o)
                    : bayer_step<false, false, O>(a, r, b, o);
        }
    };
    bayer_row<32, O == RGB565 ? 2 : 4>(above, row, below, out, width, phase, step);
}

} // namespace

#define LUMOGRAB_AVX2_ROWS(O)                                                                      \
    pairs<YUYV, O>, pairs<UYVY, O>, pixels_run<O>, pairs<YVYU, O>, pairs<VYUY, O>, nv<false, O>,   \
        nv<true, O>, grey<O>, bayer<O>

const KernelSet avx2 = {
    "avx2",
    {LUMOGRAB_AVX2_ROWS(RGB565)},
    {LUMOGRAB_AVX2_ROWS(XRGB)},
    {LUMOGRAB_AVX2_ROWS(XBGR)},
};
#undef LUMOGRAB_AVX2_ROWS

} // namespace csc_kernels
} // namespace lumograb
