// NEON kernels for 32-bit ARM. Built with -mfpu=neon on its own and entered
// only when the CPU reports NEON, so it includes nothing but the intrinsics
// and the kernel table: no shared inline code may be compiled with NEON.
//
// Sixteen units go through at once in 8-bit lanes. The samples are moved to
// signed form (x ^ 0x80, which is x - 128). Every chroma term fits a signed
// byte; the channel sums do not, but each channel is reached by two
// saturating signed additions of terms with the same sign, and adding terms
// of one sign one after another with saturation gives the saturation of
// their exact sum. Luma is biased the same way, so the signed saturation to
// -128..127 is the clamp to 0..255; the bias is taken off after packing.
#include "csc_kernels.h"

#include <arm_neon.h>

namespace lumograb {
namespace csc_kernels {

namespace {

struct Terms {
    int8x16_t u, v;   // U - 128, V - 128
    int8x16_t sb, sr; // B = y + u + sb, R = y + v + sr
    int8x16_t hg, cg; // G = y - hg - cg, both halves of the green sum
};

inline Terms terms(uint8x16_t U, uint8x16_t V) {
    const uint8x16_t bias = vdupq_n_u8(0x80);
    Terms t;
    t.u = vreinterpretq_s8_u8(veorq_u8(U, bias));
    t.v = vreinterpretq_s8_u8(veorq_u8(V, bias));
    // (v >> 3) + (v >> 5) is shared by red and green.
    const int8x16_t v35 = vsraq_n_s8(vshrq_n_s8(t.v, 3), t.v, 5);
    t.sr = vaddq_s8(vshrq_n_s8(t.v, 2), v35);
    const int8x16_t gv = vsraq_n_s8(vsraq_n_s8(v35, t.v, 1), t.v, 4);
    // (u >> 2) is shared by green and blue.
    const int8x16_t u2 = vshrq_n_s8(t.u, 2);
    const int8x16_t gu = vsraq_n_s8(vsraq_n_s8(u2, t.u, 4), t.u, 5);
    t.sb = vsraq_n_s8(vsraq_n_s8(u2, t.u, 1), t.u, 6);
    // gu + gv can leave the byte range; its floor and ceiling halves cannot,
    // and both have the sign of the sum.
    t.hg = vhaddq_s8(gu, gv);
    t.cg = vrhaddq_s8(gu, gv);
    return t;
}

// The two RGB565 bytes of sixteen pixels of luma Y under the terms t.
inline void pixels(uint8x16_t Y, const Terms &t, uint8x16_t *lo, uint8x16_t *hi) {
    const int8x16_t y = vreinterpretq_s8_u8(veorq_u8(Y, vdupq_n_u8(0x80)));
    const uint8x16_t r = vreinterpretq_u8_s8(vqaddq_s8(vqaddq_s8(y, t.v), t.sr));
    const uint8x16_t g = vreinterpretq_u8_s8(vqsubq_s8(vqsubq_s8(y, t.hg), t.cg));
    const uint8x16_t b = vreinterpretq_u8_s8(vqaddq_s8(vqaddq_s8(y, t.u), t.sb));
    // Channels still carry the bias in bit 7: red's lands in bit 7 of the
    // high byte, green's (shifted right by 5) in bit 2; blue's (shifted right
    // by 3) in bit 4 of the low byte; green's shifted left by 3 falls out.
    *hi = veorq_u8(vsriq_n_u8(r, g, 5), vdupq_n_u8(0x84));
    *lo = veorq_u8(vsriq_n_u8(vshlq_n_u8(g, 3), b, 3), vdupq_n_u8(0x10));
}

template <bool Uyvy> void pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    std::size_t i = 0;
    for (; i + 16 <= units; i += 16) {
        const uint8x16x4_t s = vld4q_u8(in + 4 * i);
        const uint8x16_t y0 = Uyvy ? s.val[1] : s.val[0];
        const uint8x16_t y1 = Uyvy ? s.val[3] : s.val[2];
        const Terms t = terms(Uyvy ? s.val[0] : s.val[1], Uyvy ? s.val[2] : s.val[3]);
        uint8x16x4_t d;
        pixels(y0, t, &d.val[0], &d.val[1]);
        pixels(y1, t, &d.val[2], &d.val[3]);
        vst4q_u8(out + 4 * i, d);
    }
    if (i < units) {
        (Uyvy ? scalar.uyvy : scalar.yuyv)(in + 4 * i, out + 4 * i, units - i);
    }
}

void neon_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<false>(in, out, units);
}

void neon_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    pairs<true>(in, out, units);
}

void neon_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    std::size_t i = 0;
    for (; i + 16 <= units; i += 16) {
        const uint8x16x4_t s = vld4q_u8(in + 4 * i); // V, U, Y, unused
        const Terms t = terms(s.val[1], s.val[0]);
        uint8x16x2_t d;
        pixels(s.val[2], t, &d.val[0], &d.val[1]);
        vst2q_u8(out + 2 * i, d);
    }
    if (i < units) {
        scalar.yuv4(in + 4 * i, out + 2 * i, units - i);
    }
}

} // namespace

const KernelSet neon = {"neon", neon_yuyv, neon_uyvy, neon_yuv4};

} // namespace csc_kernels
} // namespace lumograb
