// The x86 kernels on AVX2, compiled with -mavx2 and entered only when the
// CPU has it. A byte shuffle within each 128-bit lane and a 4 x 4 transpose
// of 32-bit groups sort the samples out; lanes never mix, so every unit's
// output lands where its input was.
#include <immintrin.h>

#include "csc_x86.h"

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

inline void store(unsigned char *p, v256 x) {
    _mm256_storeu_si256(reinterpret_cast<v256 *>(p), x);
}

// Four registers of 4-byte units into four registers holding byte 0, 1, 2
// and 3 of each unit. Within each 128-bit lane the units come in the order
// of the registers; lanes never mix.
//
// Paired: each load's 64-bit quarters are first put in the order 0, 2, 1,
// 3, so that lane 0 takes units 0, 1, 4, 5 of the eight and lane 1 units 2,
// 3, 6, 7; the 32-bit pixel outputs then come out whole in memory order.
template <bool Paired = false> LUMOGRAB_INLINE void split4(const unsigned char *p, v256 g[4]) {
    const v256 gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    auto get = [p](int k) LUMOGRAB_LAMBDA_INLINE {
        const v256 x = load(p + 32 * k);
        return Paired ? _mm256_permute4x64_epi64(x, 0xD8) : x;
    };
    const v256 b0 = _mm256_shuffle_epi8(get(0), gather);
    const v256 b1 = _mm256_shuffle_epi8(get(1), gather);
    const v256 b2 = _mm256_shuffle_epi8(get(2), gather);
    const v256 b3 = _mm256_shuffle_epi8(get(3), gather);
    const v256 t0 = _mm256_unpacklo_epi32(b0, b1), t1 = _mm256_unpackhi_epi32(b0, b1);
    const v256 t2 = _mm256_unpacklo_epi32(b2, b3), t3 = _mm256_unpackhi_epi32(b2, b3);
    g[0] = _mm256_unpacklo_epi64(t0, t2);
    g[1] = _mm256_unpackhi_epi64(t0, t2);
    g[2] = _mm256_unpacklo_epi64(t1, t3);
    g[3] = _mm256_unpackhi_epi64(t1, t3);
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

// Thirty-two units of a pair layout from in to out.
template <bool Uyvy, Out O>
LUMOGRAB_INLINE void pair_block(const unsigned char *in, unsigned char *q) {
    v256 g[4];
    split4<O != RGB565>(in, g);
    const Terms<Avx2> t = Uyvy ? terms<Avx2>(g[0], g[2]) : terms<Avx2>(g[1], g[3]);
    const v256 y0 = Uyvy ? g[1] : g[0], y1 = Uyvy ? g[3] : g[2];
    if (O == RGB565) {
        v256 lo0, hi0, lo1, hi1;
        pixels<Avx2>(y0, t, &lo0, &hi0);
        pixels<Avx2>(y1, t, &lo1, &hi1);
        // Back to units: the pixel words, then the pairs.
        const v256 w0a = _mm256_unpacklo_epi8(lo0, hi0), w0b = _mm256_unpackhi_epi8(lo0, hi0);
        const v256 w1a = _mm256_unpacklo_epi8(lo1, hi1), w1b = _mm256_unpackhi_epi8(lo1, hi1);
        store(q, _mm256_unpacklo_epi16(w0a, w1a));
        store(q + 32, _mm256_unpackhi_epi16(w0a, w1a));
        store(q + 64, _mm256_unpacklo_epi16(w0b, w1b));
        store(q + 96, _mm256_unpackhi_epi16(w0b, w1b));
    } else {
        v256 p0[4], p1[4], o[8];
        pixels32<O>(rgb<Avx2>(y0, t), p0);
        pixels32<O>(rgb<Avx2>(y1, t), p1);
        o[0] = _mm256_unpacklo_epi32(p0[0], p1[0]);
        o[1] = _mm256_unpackhi_epi32(p0[0], p1[0]);
        o[2] = _mm256_unpacklo_epi32(p0[1], p1[1]);
        o[3] = _mm256_unpackhi_epi32(p0[1], p1[1]);
        o[4] = _mm256_unpacklo_epi32(p0[2], p1[2]);
        o[5] = _mm256_unpackhi_epi32(p0[2], p1[2]);
        o[6] = _mm256_unpacklo_epi32(p0[3], p1[3]);
        o[7] = _mm256_unpackhi_epi32(p0[3], p1[3]);
        for (int m = 0; m < 8; ++m) {
            store(q + 32 * m, o[m]);
        }
    }
}

// Thirty-two YUV4 pixels from in to out.
template <Out O> LUMOGRAB_INLINE void pixel_block(const unsigned char *in, unsigned char *q) {
    v256 g[4]; // V, U, Y, unused
    split4(in, g);
    const Terms<Avx2> t = terms<Avx2>(g[1], g[0]);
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
template <bool Uyvy, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    if (n < 32) {
        const Runs &r = O == RGB565 ? sse2.rgb565 : (O == XRGB ? sse2.xrgb8888 : sse2.xbgr8888);
        (Uyvy ? r.uyvy : r.yuyv)(in, out, n);
        return;
    }
    constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    blocks<Avx2, 32>(out, opu, n, [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE {
        pair_block<Uyvy, O>(in + 4 * i, out + opu * i);
    });
}

template <Out O> void pixels_run(const unsigned char *in, unsigned char *out, std::size_t n) {
    if (n < 32) {
        const Runs &r = O == RGB565 ? sse2.rgb565 : (O == XRGB ? sse2.xrgb8888 : sse2.xbgr8888);
        r.yuv4(in, out, n);
        return;
    }
    constexpr std::size_t opu = O == RGB565 ? 2 : 4;
    blocks<Avx2, 32>(out, opu, n, [=](std::size_t i) LUMOGRAB_LAMBDA_INLINE {
        pixel_block<O>(in + 4 * i, out + opu * i);
    });
}

} // namespace

const KernelSet avx2 = {
    "avx2",
    {pairs<false, RGB565>, pairs<true, RGB565>, pixels_run<RGB565>},
    {pairs<false, XRGB>, pairs<true, XRGB>, pixels_run<XRGB>},
    {pairs<false, XBGR>, pairs<true, XBGR>, pixels_run<XBGR>},
};

} // namespace csc_kernels
} // namespace lumograb
