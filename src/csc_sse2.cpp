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
// a power of two from 4 to 64.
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
            int x;
            std::memcpy(&x, p + At, 4);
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

// N units (16 or fewer) of a pair layout from in to out.
template <bool Uyvy, Out O, std::size_t N>
LUMOGRAB_INLINE void pair_step(const unsigned char *in, unsigned char *out) {
    v128 raw[4], g[4];
    load<4 * N>(in, raw);
    split4(raw, g);
    const Terms<Sse2> t = Uyvy ? terms<Sse2>(g[0], g[2]) : terms<Sse2>(g[1], g[3]);
    const v128 y0 = Uyvy ? g[1] : g[0], y1 = Uyvy ? g[3] : g[2];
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

template <bool Uyvy, Out O> struct PairSteps {
    const unsigned char *in;
    unsigned char *out;
    static constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    template <std::size_t N> LUMOGRAB_INLINE void step(std::size_t i) const {
        pair_step<Uyvy, O, N>(in + 4 * i, out + opu * i);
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

template <bool Uyvy, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    run<PairSteps<Uyvy, O>>(in, out, n);
}

template <Out O> void pixels_run(const unsigned char *in, unsigned char *out, std::size_t n) {
    run<PixelSteps<O>>(in, out, n);
}

} // namespace

const KernelSet sse2 = {
    "sse2",
    {pairs<false, RGB565>, pairs<true, RGB565>, pixels_run<RGB565>, scalar_yvyu<CSC_RGB565>,
     scalar_vyuy<CSC_RGB565>, scalar_nv12<CSC_RGB565>, scalar_nv21<CSC_RGB565>,
     scalar_grey<CSC_RGB565>, scalar_bayer8<CSC_RGB565>},
    {pairs<false, XRGB>, pairs<true, XRGB>, pixels_run<XRGB>, scalar_yvyu<CSC_XRGB8888>,
     scalar_vyuy<CSC_XRGB8888>, scalar_nv12<CSC_XRGB8888>, scalar_nv21<CSC_XRGB8888>,
     scalar_grey<CSC_XRGB8888>, scalar_bayer8<CSC_XRGB8888>},
    {pairs<false, XBGR>, pairs<true, XBGR>, pixels_run<XBGR>, scalar_yvyu<CSC_XBGR8888>,
     scalar_vyuy<CSC_XBGR8888>, scalar_nv12<CSC_XBGR8888>, scalar_nv21<CSC_XBGR8888>,
     scalar_grey<CSC_XBGR8888>, scalar_bayer8<CSC_XBGR8888>},
};

} // namespace csc_kernels
} // namespace lumograb
