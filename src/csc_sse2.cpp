// The x86 kernels on SSE2, which every x86_64 CPU has. Without a byte
// shuffle, the samples are sorted out by packing even and odd bytes twice.
#include <emmintrin.h>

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

inline v128 load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
}

inline void store(unsigned char *p, v128 x) {
    _mm_storeu_si128(reinterpret_cast<v128 *>(p), x);
}

// The even and the odd bytes of a and b, in order.
inline void evens_odds(v128 a, v128 b, v128 *even, v128 *odd) {
    const v128 low = _mm_set1_epi16(0x00FF);
    *even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    *odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

// Sixteen 4-byte units into byte 0, 1, 2 and 3 of each unit.
inline void split4(const unsigned char *p, v128 g[4]) {
    v128 e01, o01, e23, o23;
    evens_odds(load(p), load(p + 16), &e01, &o01);
    evens_odds(load(p + 32), load(p + 48), &e23, &o23);
    evens_odds(e01, e23, &g[0], &g[2]);
    evens_odds(o01, o23, &g[1], &g[3]);
}

template <bool Uyvy> void pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    const RunFn rest = Uyvy ? scalar.rgb565.uyvy : scalar.rgb565.yuyv;
    std::size_t i = head_units<Sse2>(out, 4, units);
    if (i != 0) {
        rest(in, out, i);
    }
    for (; i + 16 <= units; i += 16) {
        v128 g[4];
        split4(in + 4 * i, g);
        const Terms<Sse2> t = Uyvy ? terms<Sse2>(g[0], g[2]) : terms<Sse2>(g[1], g[3]);
        v128 lo0, hi0, lo1, hi1;
        pixels<Sse2>(Uyvy ? g[1] : g[0], t, &lo0, &hi0);
        pixels<Sse2>(Uyvy ? g[3] : g[2], t, &lo1, &hi1);
        // Back to units: the pixel words, then the pairs.
        const v128 w0a = _mm_unpacklo_epi8(lo0, hi0), w0b = _mm_unpackhi_epi8(lo0, hi0);
        const v128 w1a = _mm_unpacklo_epi8(lo1, hi1), w1b = _mm_unpackhi_epi8(lo1, hi1);
        unsigned char *q = out + 4 * i;
        store(q, _mm_unpacklo_epi16(w0a, w1a));
        store(q + 16, _mm_unpackhi_epi16(w0a, w1a));
        store(q + 32, _mm_unpacklo_epi16(w0b, w1b));
        store(q + 48, _mm_unpackhi_epi16(w0b, w1b));
    }
    if (i < units) {
        rest(in + 4 * i, out + 4 * i, units - i);
    }
}

void sse2_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<false>(in, out, units);
}

void sse2_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<true>(in, out, units);
}

void sse2_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    std::size_t i = head_units<Sse2>(out, 2, units);
    if (i != 0) {
        scalar.rgb565.yuv4(in, out, i);
    }
    for (; i + 16 <= units; i += 16) {
        v128 g[4]; // V, U, Y, unused
        split4(in + 4 * i, g);
        v128 lo, hi;
        pixels<Sse2>(g[2], terms<Sse2>(g[1], g[0]), &lo, &hi);
        unsigned char *q = out + 2 * i;
        store(q, _mm_unpacklo_epi8(lo, hi));
        store(q + 16, _mm_unpackhi_epi8(lo, hi));
    }
    if (i < units) {
        scalar.rgb565.yuv4(in + 4 * i, out + 2 * i, units - i);
    }
}

// The 32-bit layouts go through the reference until their own kernels exist.
void x_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xrgb8888.yuyv(in, out, units);
}
void x_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xrgb8888.uyvy(in, out, units);
}
void x_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xrgb8888.yuv4(in, out, units);
}
void b_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xbgr8888.yuyv(in, out, units);
}
void b_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xbgr8888.uyvy(in, out, units);
}
void b_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar.xbgr8888.yuv4(in, out, units);
}

} // namespace

const KernelSet sse2 = {
    "sse2", {sse2_yuyv, sse2_uyvy, sse2_yuv4}, {x_yuyv, x_uyvy, x_yuv4}, {b_yuyv, b_uyvy, b_yuv4}};

} // namespace csc_kernels
} // namespace lumograb
