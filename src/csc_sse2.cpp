// The x86 kernels on SSE2, which every x86_64 CPU has. Without a byte
// shuffle, the samples are sorted out by packing even and odd bytes twice.
//
// A block is sixteen units. Runs shorter than a block take narrower steps
// of 8, 4, 2 and 1 units: the same arithmetic over a register filled only
// as far as the units go, stored only as far as their output goes, twice
// over where the width falls between two steps.
#include <emmintrin.h>

#include <cstring>

#include "csc_x86.h"

namespace lumograb {
namespace csc_kernels {

namespace {

struct Sse2 {
    using v = __m128i;
    static v set8(int x) { return _mm_set1_epi8(static_cast<char>(x)); }
    static v and_(v a, v b) { return _mm_and_si128(a, b); }
    static v or_(v a, v b) { return _mm_or_si128(a, b); }
    static v add8(v a, v b) { return _mm_add_epi8(a, b); }
    static v sub8(v a, v b) { return _mm_sub_epi8(a, b); }
    static v adds_u8(v a, v b) { return _mm_adds_epu8(a, b); }
    static v subs_u8(v a, v b) { return _mm_subs_epu8(a, b); }
    template <int K> static v srli16(v a) { return _mm_srli_epi16(a, K); }
    template <int K> static v slli16(v a) { return _mm_slli_epi16(a, K); }
};

using v128 = __m128i;

// The first Bytes bytes at p into r[0..3], the rest of them zero. Bytes is
// a power of two up to 64.
template <std::size_t Bytes, std::size_t At = 0>
inline void load(const unsigned char *p, v128 r[4]) {
    if constexpr (At == 64) {
        return;
    } else {
        if constexpr (At + 16 <= Bytes) {
            r[At / 16] = _mm_loadu_si128(reinterpret_cast<const v128 *>(p + At));
        } else if constexpr (At < Bytes && Bytes - At == 8) {
            r[At / 16] = _mm_loadl_epi64(reinterpret_cast<const v128 *>(p + At));
        } else if constexpr (At < Bytes) {
            int x = 0;
            std::memcpy(&x, p + At, Bytes - At);
            r[At / 16] = _mm_cvtsi32_si128(x);
        } else {
            r[At / 16] = _mm_setzero_si128();
        }
        load<Bytes, At + 16>(p, r);
    }
}

// The first Bytes bytes of r[] to p. Bytes is a power of two from 2 up.
template <std::size_t Bytes, std::size_t At = 0>
inline void store(unsigned char *p, const v128 *r) {
    if constexpr (At + 16 <= Bytes) {
        _mm_storeu_si128(reinterpret_cast<v128 *>(p + At), r[At / 16]);
        store<Bytes, At + 16>(p, r);
    } else if constexpr (At < Bytes && Bytes - At == 8) {
        _mm_storel_epi64(reinterpret_cast<v128 *>(p + At), r[At / 16]);
    } else if constexpr (At < Bytes) {
        const int x = _mm_cvtsi128_si32(r[At / 16]);
        std::memcpy(p + At, &x, Bytes - At);
    }
}

// The even and the odd bytes of a and b, in order.
inline void evens_odds(v128 a, v128 b, v128 *even, v128 *odd) {
    const v128 low = _mm_set1_epi16(0x00FF);
    *even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    *odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

// Sixteen 4-byte units into byte 0, 1, 2 and 3 of each unit.
inline void split4(const v128 in[4], v128 g[4]) {
    v128 e01, o01, e23, o23;
    evens_odds(in[0], in[1], &e01, &o01);
    evens_odds(in[2], in[3], &e23, &o23);
    evens_odds(e01, e23, &g[0], &g[2]);
    evens_odds(o01, o23, &g[1], &g[3]);
}

// Sixteen 32-bit pixels of the channels p into o[0..3], in pixel order.
template <Out O> inline void pixels32(const Rgb<Sse2> &p, v128 o[4]) {
    const v128 x = _mm_set1_epi8(-1);
    const v128 lo = O == XRGB ? p.b : p.r, hi = O == XRGB ? p.r : p.b;
    const v128 a0 = _mm_unpacklo_epi8(lo, p.g), a1 = _mm_unpackhi_epi8(lo, p.g);
    const v128 b0 = _mm_unpacklo_epi8(hi, x), b1 = _mm_unpackhi_epi8(hi, x);
    o[0] = _mm_unpacklo_epi16(a0, b0);
    o[1] = _mm_unpackhi_epi16(a0, b0);
    o[2] = _mm_unpacklo_epi16(a1, b1);
    o[3] = _mm_unpackhi_epi16(a1, b1);
}

// The pixels of N units (16 or fewer) of two luma registers under the terms
// t to out: luma y0 the first pixel of each unit, y1 the second.
template <Out O, std::size_t N>
LUMOGRAB_INLINE void pair_out(v128 y0, v128 y1, const Terms<Sse2> &t, unsigned char *out) {
    if (O == RGB565) {
        v128 lo0, hi0, lo1, hi1;
        pixels<Sse2>(y0, t, &lo0, &hi0);
        pixels<Sse2>(y1, t, &lo1, &hi1);
        // Back to units: the pixel words, then the pairs.
        const v128 w0a = _mm_unpacklo_epi8(lo0, hi0), w0b = _mm_unpackhi_epi8(lo0, hi0);
        const v128 w1a = _mm_unpacklo_epi8(lo1, hi1), w1b = _mm_unpackhi_epi8(lo1, hi1);
        const v128 o[4] = {_mm_unpacklo_epi16(w0a, w1a), _mm_unpackhi_epi16(w0a, w1a),
                           _mm_unpacklo_epi16(w0b, w1b), _mm_unpackhi_epi16(w0b, w1b)};
        store<4 * N>(out, o);
    } else {
        // First and second pixels together, then the bytes of each pixel:
        // two unpacks fewer than pixels32() on each and pairs after.
        const Rgb<Sse2> p0 = rgb<Sse2>(y0, t), p1 = rgb<Sse2>(y1, t);
        const v128 x = _mm_set1_epi8(-1);
        const v128 lo0 = O == XRGB ? p0.b : p0.r, lo1 = O == XRGB ? p1.b : p1.r;
        const v128 hi0 = O == XRGB ? p0.r : p0.b, hi1 = O == XRGB ? p1.r : p1.b;
        const v128 la = _mm_unpacklo_epi8(lo0, lo1), lb = _mm_unpackhi_epi8(lo0, lo1);
        const v128 ga = _mm_unpacklo_epi8(p0.g, p1.g), gb = _mm_unpackhi_epi8(p0.g, p1.g);
        const v128 ha = _mm_unpacklo_epi8(hi0, hi1), hb = _mm_unpackhi_epi8(hi0, hi1);
        const v128 low[4] = {_mm_unpacklo_epi8(la, ga), _mm_unpackhi_epi8(la, ga),
                             _mm_unpacklo_epi8(lb, gb), _mm_unpackhi_epi8(lb, gb)};
        const v128 high[4] = {_mm_unpacklo_epi8(ha, x), _mm_unpackhi_epi8(ha, x),
                              _mm_unpacklo_epi8(hb, x), _mm_unpackhi_epi8(hb, x)};
        v128 o[8];
        for (int m = 0; m < 4; ++m) {
            o[2 * m] = _mm_unpacklo_epi16(low[m], high[m]);
            o[2 * m + 1] = _mm_unpackhi_epi16(low[m], high[m]);
        }
        store<8 * N>(out, o);
    }
}

// N units (16 or fewer) of a pair layout from in to out.
template <Order K, Out O, std::size_t N>
LUMOGRAB_INLINE void pair_step(const unsigned char *in, unsigned char *out) {
    v128 raw[4], g[4];
    load<4 * N>(in, raw);
    split4(raw, g);
    const Terms<Sse2> t = terms<Sse2>(g[u_at(K)], g[v_at(K)]);
    pair_out<O, N>(g[y0_at(K)], g[y1_at(K)], t, out);
}

// N pixel pairs (16 or fewer) of two luma rows and their shared row of
// chroma pairs (U first unless Vu): the chroma terms are taken once for
// the four pixels of each pair of pairs.
template <bool Vu, Out O, std::size_t N>
LUMOGRAB_INLINE void nv_step(const unsigned char *y0, const unsigned char *y1,
                             const unsigned char *uv, unsigned char *out0, unsigned char *out1) {
    v128 c[4], a[4], b[4];
    load<2 * N>(uv, c);
    v128 u, v;
    evens_odds(c[0], c[1], Vu ? &v : &u, Vu ? &u : &v);
    const Terms<Sse2> t = terms<Sse2>(u, v);
    load<2 * N>(y0, a);
    v128 e, o;
    evens_odds(a[0], a[1], &e, &o);
    pair_out<O, N>(e, o, t, out0);
    load<2 * N>(y1, b);
    evens_odds(b[0], b[1], &e, &o);
    pair_out<O, N>(e, o, t, out1);
}

// N grey pixels (16 or fewer).
template <Out O, std::size_t N>
LUMOGRAB_INLINE void grey_step(const unsigned char *in, unsigned char *out) {
    v128 r[4];
    load<N>(in, r);
    const v128 y = r[0];
    if (O == RGB565) {
        v128 lo, hi;
        pack565<Sse2>(Rgb<Sse2>{y, y, y}, &lo, &hi);
        const v128 o[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
        store<2 * N>(out, o);
    } else {
        v128 o[4];
        pixels32<O>(Rgb<Sse2>{y, y, y}, o);
        store<4 * N>(out, o);
    }
}

// Sixteen output pixels of a Bayer row from column s on: a, r and b point
// at column s of the rows above, at and below, and columns s - 1 to s + 16
// are read. Each 16-bit lane holds a pair of columns; Cf says the colour
// site (red or blue) is the first of each pair, RedRow that it is red.
// Loads at s - 1 and s + 1 give every neighbour a pair needs: lane k of the
// first holds columns (x - 1, x), of the second (x + 1, x + 2), x = s + 2k.
template <bool Cf, bool RedRow, Out O>
LUMOGRAB_INLINE void bayer_step(const unsigned char *a, const unsigned char *r,
                                const unsigned char *b, unsigned char *out) {
    auto ld = [](const unsigned char *p) LUMOGRAB_LAMBDA_INLINE {
        return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
    };
    const v128 am = ld(a - 1), ap = ld(a + 1), rm = ld(r - 1), rp = ld(r + 1), bm = ld(b - 1),
               bp = ld(b + 1);
    const v128 low = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
    auto lo = [low](v128 x) LUMOGRAB_LAMBDA_INLINE { return _mm_and_si128(x, low); };
    auto hi = [](v128 x) LUMOGRAB_LAMBDA_INLINE { return _mm_srli_epi16(x, 8); };
    auto sum4 = [two](v128 p, v128 q, v128 s, v128 t) LUMOGRAB_LAMBDA_INLINE {
        return _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p, q), _mm_add_epi16(s, t)), two), 2);
    };
    // Averages of two, rounded up, are byte averages.
    const v128 across = _mm_avg_epu8(rm, rp);
    v128 own, green, other;
    if (Cf) {
        // Colour site x: itself, green from the sides, the other colour from
        // the corners. Green site x + 1: its row's colour from x and x + 2,
        // the other from above and below.
        const v128 g = sum4(hi(am), hi(bm), lo(rm), lo(rp));
        const v128 d = sum4(lo(am), lo(ap), lo(bm), lo(bp));
        own = _mm_or_si128(hi(rm), _mm_andnot_si128(low, across));
        green = _mm_or_si128(g, _mm_slli_epi16(rp, 8));
        other = _mm_or_si128(d, _mm_slli_epi16(_mm_avg_epu8(ap, bp), 8));
    } else {
        // Green site x, then colour site x + 1.
        const v128 g = sum4(lo(ap), lo(bp), hi(rm), hi(rp));
        const v128 d = sum4(hi(am), hi(ap), hi(bm), hi(bp));
        own = _mm_or_si128(lo(across), _mm_slli_epi16(rp, 8));
        green = _mm_or_si128(hi(rm), _mm_slli_epi16(g, 8));
        other = _mm_or_si128(hi(_mm_avg_epu8(am, bm)), _mm_slli_epi16(d, 8));
    }
    const Rgb<Sse2> p = RedRow ? Rgb<Sse2>{own, green, other} : Rgb<Sse2>{other, green, own};
    if (O == RGB565) {
        v128 l, h;
        pack565<Sse2>(p, &l, &h);
        const v128 o[2] = {_mm_unpacklo_epi8(l, h), _mm_unpackhi_epi8(l, h)};
        store<32>(out, o);
    } else {
        v128 o[4];
        pixels32<O>(p, o);
        store<64>(out, o);
    }
}

// N pixels (16 or fewer) of YUV4 from in to out.
template <Out O, std::size_t N>
inline void pixel_step(const unsigned char *in, unsigned char *out) {
    v128 raw[4], g[4]; // V, U, Y, unused
    load<4 * N>(in, raw);
    split4(raw, g);
    const Terms<Sse2> t = terms<Sse2>(g[1], g[0]);
    if (O == RGB565) {
        v128 lo, hi;
        pixels<Sse2>(g[2], t, &lo, &hi);
        const v128 o[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
        store<2 * N>(out, o);
    } else {
        v128 o[4];
        pixels32<O>(rgb<Sse2>(g[2], t), o);
        store<4 * N>(out, o);
    }
}

// A run of n units in steps of the widths F takes: F<N>(in_offset_units).
template <class F> inline void narrow(std::size_t n, F f) {
    if (n >= 8) {
        f.template step<8>(0);
        f.template step<8>(n - 8);
    } else if (n >= 4) {
        f.template step<4>(0);
        f.template step<4>(n - 4);
    } else if (n >= 2) {
        f.template step<2>(0);
        f.template step<2>(n - 2);
    } else if (n == 1) {
        f.template step<1>(0);
    }
}

template <Order K, Out O> struct PairSteps {
    const unsigned char *in;
    unsigned char *out;
    static constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    template <std::size_t N> LUMOGRAB_INLINE void step(std::size_t i) const {
        pair_step<K, O, N>(in + 4 * i, out + opu * i);
    }
};

template <Out O> struct GreySteps {
    const unsigned char *in;
    unsigned char *out;
    static constexpr std::size_t opu = O == RGB565 ? 2 : 4;
    template <std::size_t N> LUMOGRAB_INLINE void step(std::size_t i) const {
        grey_step<O, N>(in + i, out + opu * i);
    }
};

template <Out O> struct PixelSteps {
    const unsigned char *in;
    unsigned char *out;
    static constexpr std::size_t opu = O == RGB565 ? 2 : 4;
    template <std::size_t N> LUMOGRAB_INLINE void step(std::size_t i) const {
        pixel_step<O, N>(in + 4 * i, out + opu * i);
    }
};

template <class Steps> void run(const unsigned char *in, unsigned char *out, std::size_t n) {
    const Steps s{in, out};
    if (n >= 16) {
        blocks<Sse2, 16>(out, Steps::opu, n,
                         [&s](std::size_t i) LUMOGRAB_LAMBDA_INLINE { s.template step<16>(i); });
    } else {
        narrow(n, s);
    }
}

template <Order K, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    run<PairSteps<K, O>>(in, out, n);
}

template <Out O> void grey(const unsigned char *in, unsigned char *out, std::size_t n) {
    run<GreySteps<O>>(in, out, n);
}

template <bool Vu, Out O> struct NvSteps {
    const unsigned char *y0, *y1, *uv;
    unsigned char *out0, *out1;
    static constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    template <std::size_t N> LUMOGRAB_INLINE void step(std::size_t i) const {
        nv_step<Vu, O, N>(y0 + 2 * i, y1 + 2 * i, uv + 2 * i, out0 + opu * i, out1 + opu * i);
    }
};

template <bool Vu, Out O>
void nv(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
        unsigned char *out0, unsigned char *out1, std::size_t n) {
    const NvSteps<Vu, O> s{y0, y1, uv, out0, out1};
    if (n >= 16) {
        blocks<Sse2, 16>(out0, NvSteps<Vu, O>::opu, n,
                         [&s](std::size_t i) LUMOGRAB_LAMBDA_INLINE { s.template step<16>(i); });
    } else {
        narrow(n, s);
    }
}

template <Out O>
void bayer(const unsigned char *above, const unsigned char *row, const unsigned char *below,
           unsigned char *out, std::size_t width, unsigned phase) {
    if (width == 0) {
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
    bayer_row<16, O == RGB565 ? 2 : 4>(above, row, below, out, width, phase, step);
}

template <Out O> void pixels_run(const unsigned char *in, unsigned char *out, std::size_t n) {
    run<PixelSteps<O>>(in, out, n);
}

} // namespace

#define LUMOGRAB_SSE2_ROWS(O)                                                                      \
    pairs<YUYV, O>, pairs<UYVY, O>, pixels_run<O>, pairs<YVYU, O>, pairs<VYUY, O>, nv<false, O>,   \
        nv<true, O>, grey<O>, bayer<O>

const KernelSet sse2 = {
    "sse2",
    {LUMOGRAB_SSE2_ROWS(RGB565)},
    {LUMOGRAB_SSE2_ROWS(XRGB)},
    {LUMOGRAB_SSE2_ROWS(XBGR)},
};
#undef LUMOGRAB_SSE2_ROWS

} // namespace csc_kernels
} // namespace lumograb
