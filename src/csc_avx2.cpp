// The x86 kernels on AVX2, compiled with -mavx2 and entered only when the
// CPU has it. This file includes nothing but the intrinsics and the kernel
// table, so no shared inline code is compiled with AVX2.
//
// Thirty-two units go through at once in 8-bit lanes. (S - 128) >> k is
// (S >> k) - (128 >> k) exactly, so the chroma terms are taken from the
// unsigned samples and the constants gathered into one per sum. x86 has no
// byte shifts: (S >> k) is a 16-bit shift with the bits that came from the
// neighbouring byte masked off.
#include "csc_kernels.h"

#include <immintrin.h>

namespace lumograb {
namespace csc_kernels {

namespace {

using v256 = __m256i;

inline v256 set8(int x) {
    return _mm256_set1_epi8(static_cast<char>(x));
}

// (S >> K) in every byte of s.
template <int K> inline v256 shr8(v256 s) {
    return _mm256_and_si256(_mm256_srli_epi16(s, K), set8(0xFF >> K));
}

// Each channel is luma plus a chroma sum c, saturated: (Y + p) - n with
// unsigned saturating steps, where p = max(c, 0) and n = max(-c, 0) both fit
// a byte (one of them is 0, so the steps saturate as the exact sum would).
struct Terms {
    v256 rp, rn, gp, gn, bp, bn;
};

inline Terms terms(v256 U, v256 V) {
    // Sums of unsigned terms (S >> k); each stays below 256. With the
    // constants (128 >> k) of the signed terms:
    //   red   = V + sr - 180       sr = V2 + V3 + V5
    //   green = 136 - gu - gv      gu = U2 + U4 + U5, gv = V1 + V3 + V4 + V5
    //   blue  = U + sb - 226       sb = U1 + U2 + U6
    const v256 v35 = _mm256_add_epi8(shr8<3>(V), shr8<5>(V));
    const v256 sr = _mm256_add_epi8(shr8<2>(V), v35);
    const v256 gv = _mm256_add_epi8(_mm256_add_epi8(shr8<1>(V), shr8<4>(V)), v35);
    const v256 u2 = shr8<2>(U);
    const v256 gu = _mm256_add_epi8(_mm256_add_epi8(u2, shr8<4>(U)), shr8<5>(U));
    const v256 sb = _mm256_add_epi8(_mm256_add_epi8(shr8<1>(U), u2), shr8<6>(U));
    // red = V - (180 - sr), 180 - sr in 79..180; and alike for the others.
    const v256 kr = _mm256_sub_epi8(set8(180), sr);
    const v256 kg = _mm256_sub_epi8(set8(136), gu); // 51..136
    const v256 kb = _mm256_sub_epi8(set8(226), sb); // 33..226
    Terms t;
    t.rp = _mm256_subs_epu8(V, kr);
    t.rn = _mm256_subs_epu8(kr, V);
    t.gp = _mm256_subs_epu8(kg, gv);
    t.gn = _mm256_subs_epu8(gv, kg);
    t.bp = _mm256_subs_epu8(U, kb);
    t.bn = _mm256_subs_epu8(kb, U);
    return t;
}

// The two RGB565 bytes of the pixels of luma Y under the terms t.
inline void pixels(v256 Y, const Terms &t, v256 *lo, v256 *hi) {
    const v256 r = _mm256_subs_epu8(_mm256_adds_epu8(Y, t.rp), t.rn);
    const v256 g = _mm256_subs_epu8(_mm256_adds_epu8(Y, t.gp), t.gn);
    const v256 b = _mm256_subs_epu8(_mm256_adds_epu8(Y, t.bp), t.bn);
    *hi = _mm256_or_si256(_mm256_and_si256(r, set8(0xF8)),
                          _mm256_and_si256(_mm256_srli_epi16(g, 5), set8(0x07)));
    *lo = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(g, set8(0x1C)), 3),
                          _mm256_and_si256(_mm256_srli_epi16(b, 3), set8(0x1F)));
}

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

// Units to convert one by one first so that the vector stores are aligned.
inline std::size_t head_units(const unsigned char *out, std::size_t out_per_unit,
                              std::size_t units) {
    const std::size_t mis = reinterpret_cast<std::size_t>(out) % 32;
    if (mis == 0 || mis % out_per_unit != 0) {
        return 0;
    }
    const std::size_t head = (32 - mis) / out_per_unit;
    return head < units ? head : units;
}

template <bool Uyvy> void pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    const RunFn rest = Uyvy ? scalar.uyvy : scalar.yuyv;
    std::size_t i = head_units(out, 4, units);
    if (i != 0) {
        rest(in, out, i);
    }
    for (; i + 32 <= units; i += 32) {
        v256 g[4];
        split4(in + 4 * i, g);
        const Terms t = Uyvy ? terms(g[0], g[2]) : terms(g[1], g[3]);
        v256 lo0, hi0, lo1, hi1;
        pixels(Uyvy ? g[1] : g[0], t, &lo0, &hi0);
        pixels(Uyvy ? g[3] : g[2], t, &lo1, &hi1);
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
    std::size_t i = head_units(out, 2, units);
    if (i != 0) {
        scalar.yuv4(in, out, i);
    }
    for (; i + 32 <= units; i += 32) {
        v256 g[4]; // V, U, Y, unused
        split4(in + 4 * i, g);
        v256 lo, hi;
        pixels(g[2], terms(g[1], g[0]), &lo, &hi);
        // Words of the registers' units two by two in each lane: put the
        // 64-bit quarters back in pixel order.
        unsigned char *q = out + 2 * i;
        store(q, _mm256_permute4x64_epi64(_mm256_unpacklo_epi8(lo, hi), 0xD8));
        store(q + 32, _mm256_permute4x64_epi64(_mm256_unpackhi_epi8(lo, hi), 0xD8));
    }
    if (i < units) {
        scalar.yuv4(in + 4 * i, out + 2 * i, units - i);
    }
}

} // namespace

const KernelSet avx2 = {"avx2", avx2_yuyv, avx2_uyvy, avx2_yuv4};

} // namespace csc_kernels
} // namespace lumograb
