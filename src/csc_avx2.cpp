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
inline void split4(const unsigned char *p, v256 g[4]) {
    const v256 gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const v256 b0 = _mm256_shuffle_epi8(load(p), gather);
    const v256 b1 = _mm256_shuffle_epi8(load(p + 32), gather);
    const v256 b2 = _mm256_shuffle_epi8(load(p + 64), gather);
    const v256 b3 = _mm256_shuffle_epi8(load(p + 96), gather);
    const v256 t0 = _mm256_unpacklo_epi32(b0, b1), t1 = _mm256_unpackhi_epi32(b0, b1);
    const v256 t2 = _mm256_unpacklo_epi32(b2, b3), t3 = _mm256_unpackhi_epi32(b2, b3);
    g[0] = _mm256_unpacklo_epi64(t0, t2);
    g[1] = _mm256_unpackhi_epi64(t0, t2);
    g[2] = _mm256_unpacklo_epi64(t1, t3);
    g[3] = _mm256_unpackhi_epi64(t1, t3);
}

template <bool Uyvy> void pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    const RunFn rest = Uyvy ? scalar.rgb565.uyvy : scalar.rgb565.yuyv;
    std::size_t i = head_units<Avx2>(out, 4, units);
    if (i != 0) {
        rest(in, out, i);
    }
    for (; i + 32 <= units; i += 32) {
        v256 g[4];
        split4(in + 4 * i, g);
        const Terms<Avx2> t = Uyvy ? terms<Avx2>(g[0], g[2]) : terms<Avx2>(g[1], g[3]);
        v256 lo0, hi0, lo1, hi1;
        pixels<Avx2>(Uyvy ? g[1] : g[0], t, &lo0, &hi0);
        pixels<Avx2>(Uyvy ? g[3] : g[2], t, &lo1, &hi1);
        // Back to units: the pixel words, then the pairs.
        const v256 w0a = _mm256_unpacklo_epi8(lo0, hi0), w0b = _mm256_unpackhi_epi8(lo0, hi0);
        const v256 w1a = _mm256_unpacklo_epi8(lo1, hi1), w1b = _mm256_unpackhi_epi8(lo1, hi1);
        unsigned char *q = out + 4 * i;
        store(q, _mm256_unpacklo_epi16(w0a, w1a));
        store(q + 32, _mm256_unpackhi_epi16(w0a, w1a));
        store(q + 64, _mm256_unpacklo_epi16(w0b, w1b));
        store(q + 96, _mm256_unpackhi_epi16(w0b, w1b));
    }
    if (i < units) {
        rest(in + 4 * i, out + 4 * i, units - i);
    }
}

void avx2_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<false>(in, out, units);
}

void avx2_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<true>(in, out, units);
}

void avx2_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    std::size_t i = head_units<Avx2>(out, 2, units);
    if (i != 0) {
        scalar.rgb565.yuv4(in, out, i);
    }
    for (; i + 32 <= units; i += 32) {
        v256 g[4]; // V, U, Y, unused
        split4(in + 4 * i, g);
        v256 lo, hi;
        pixels<Avx2>(g[2], terms<Avx2>(g[1], g[0]), &lo, &hi);
        // Words of the registers' units two by two in each lane: put the
        // 64-bit quarters back in pixel order.
        unsigned char *q = out + 2 * i;
        store(q, _mm256_permute4x64_epi64(_mm256_unpacklo_epi8(lo, hi), 0xD8));
        store(q + 32, _mm256_permute4x64_epi64(_mm256_unpackhi_epi8(lo, hi), 0xD8));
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

const KernelSet avx2 = {
    "avx2", {avx2_yuyv, avx2_uyvy, avx2_yuv4}, {x_yuyv, x_uyvy, x_yuv4}, {b_yuyv, b_uyvy, b_yuv4}};

} // namespace csc_kernels
} // namespace lumograb
