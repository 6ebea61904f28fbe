// NEON kernels for 32-bit ARM. Built with -mfpu=neon on its own and entered
// only when the CPU reports NEON, so it includes nothing but the intrinsics
// and the kernel table: no shared inline code may be compiled with NEON.
//
// Sixteen units go through at once in 8-bit lanes, de-interleaved by the
// loads and interleaved again by the stores. (S - 128) >> k is
// (S >> k) - (128 >> k) exactly, so the chroma terms are shifts of the
// unsigned samples (accumulated by shift-right-and-add) and the constants
// are gathered into one per sum.
#include "csc_kernels.h"

#include <arm_neon.h>

namespace lumograb {
namespace csc_kernels {

namespace {

// Each channel is luma plus a chroma sum c, saturated: (Y + p) - n with
// unsigned saturating steps, where p = max(c, 0) and n = max(-c, 0) both fit
// a byte (one of them is 0, so the steps saturate as the exact sum would).
struct Terms {
    uint8x16_t rp, rn, gp, gn, bp, bn;
};

inline Terms terms(uint8x16_t U, uint8x16_t V) {
    // Sums of unsigned terms (S >> k), each below 256. With the constants
    // (128 >> k) of the signed terms:
    //   red   = V + sr - 180       sr = V2 + V3 + V5
    //   green = 136 - gu - gv      gu = U2 + U4 + U5, gv = V1 + V3 + V4 + V5
    //   blue  = U + sb - 226       sb = U1 + U2 + U6
    const uint8x16_t v35 = vsraq_n_u8(vshrq_n_u8(V, 3), V, 5);
    const uint8x16_t sr = vsraq_n_u8(v35, V, 2);
    const uint8x16_t gv = vsraq_n_u8(vsraq_n_u8(v35, V, 1), V, 4);
    const uint8x16_t u2 = vshrq_n_u8(U, 2);
    const uint8x16_t gu = vsraq_n_u8(vsraq_n_u8(u2, U, 4), U, 5);
    const uint8x16_t sb = vsraq_n_u8(vsraq_n_u8(u2, U, 1), U, 6);
    // red = V - (180 - sr), 180 - sr in 79..180; and alike for the others.
    const uint8x16_t kr = vsubq_u8(vdupq_n_u8(180), sr);
    const uint8x16_t kg = vsubq_u8(vdupq_n_u8(136), gu); // 51..136
    const uint8x16_t kb = vsubq_u8(vdupq_n_u8(226), sb); // 33..226
    Terms t;
    t.rp = vqsubq_u8(V, kr);
    t.rn = vqsubq_u8(kr, V);
    t.gp = vqsubq_u8(kg, gv);
    t.gn = vqsubq_u8(gv, kg);
    t.bp = vqsubq_u8(U, kb);
    t.bn = vqsubq_u8(kb, U);
    return t;
}

// The two RGB565 bytes of sixteen pixels of luma Y under the terms t.
inline void pixels(uint8x16_t Y, const Terms &t, uint8x16_t *lo, uint8x16_t *hi) {
    const uint8x16_t r = vqsubq_u8(vqaddq_u8(Y, t.rp), t.rn);
    const uint8x16_t g = vqsubq_u8(vqaddq_u8(Y, t.gp), t.gn);
    const uint8x16_t b = vqsubq_u8(vqaddq_u8(Y, t.bp), t.bn);
    // Shift-insert packing: red's top 5 bits over green's top 3; green's
    // bits 4..2 over blue's top 5.
    *hi = vsriq_n_u8(r, g, 5);
    *lo = vsriq_n_u8(vshlq_n_u8(g, 3), b, 3);
}

template <bool Uyvy> void pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    // Pointers rather than an index keep the loop at its loads, arithmetic
    // and stores.
    const unsigned char *const end = in + 4 * (units & ~std::size_t{15});
    for (; in != end; in += 64, out += 64) {
        const uint8x16x4_t s = vld4q_u8(in);
        const uint8x16_t y0 = Uyvy ? s.val[1] : s.val[0];
        const uint8x16_t y1 = Uyvy ? s.val[3] : s.val[2];
        const Terms t = terms(Uyvy ? s.val[0] : s.val[1], Uyvy ? s.val[2] : s.val[3]);
        uint8x16x4_t d;
        pixels(y0, t, &d.val[0], &d.val[1]);
        pixels(y1, t, &d.val[2], &d.val[3]);
        vst4q_u8(out, d);
    }
    if (units & 15) {
        (Uyvy ? scalar.rgb565.uyvy : scalar.rgb565.yuyv)(in, out, units & 15);
    }
}

void neon_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<false>(in, out, units);
}

void neon_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<true>(in, out, units);
}

void neon_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    const unsigned char *const end = in + 4 * (units & ~std::size_t{15});
    for (; in != end; in += 64, out += 32) {
        const uint8x16x4_t s = vld4q_u8(in); // V, U, Y, unused
        const Terms t = terms(s.val[1], s.val[0]);
        uint8x16x2_t d;
        pixels(s.val[2], t, &d.val[0], &d.val[1]);
        vst2q_u8(out, d);
    }
    if (units & 15) {
        scalar.rgb565.yuv4(in, out, units & 15);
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

const KernelSet neon = {
    "neon", {neon_yuyv, neon_uyvy, neon_yuv4}, {x_yuyv, x_uyvy, x_yuv4}, {b_yuyv, b_uyvy, b_yuv4}};

} // namespace csc_kernels
} // namespace lumograb
