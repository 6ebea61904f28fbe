// NEON kernels for 32-bit ARM and AArch64. On 32-bit ARM this file is built
// with -mfpu=neon on its own and entered only when the CPU reports NEON, so
// it includes nothing but the intrinsics and the kernel table: no shared
// inline code may be compiled with NEON. On AArch64 NEON is always there.
//
// Sixteen units go through at once in 8-bit lanes, de-interleaved by the
// loads and interleaved again by the stores. (S - 128) >> k is
// (S >> k) - (128 >> k) exactly, so the chroma terms are shifts of the
// unsigned samples (accumulated by shift-right-and-add) and the constants
// are gathered into one per sum.
//
// A run of any length is done in vector steps: whole blocks of sixteen
// units, then one more block that ends where the run ends and overlaps the
// one before (it writes the same bytes again); a run shorter than a block
// takes two overlapping steps of eight, and one shorter than eight takes its
// units one by one into the lanes of a single step (the NV12, grey and
// Bayer rows copy so short a run into and out of one narrow step instead).
// The block loops of the pair layouts, of NV12 into RGB565 and of grey are
// hand-scheduled assembly (csc_neon_arm.S, csc_neon_a64.S: the same steps
// as the intrinsics here); YUV4, NV12 into the 32-bit layouts, Bayer and
// the narrow steps are the intrinsics below.
#include "csc_bayer_row.h"
#include "csc_kernels.h"

#include <arm_neon.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The hand-scheduled block loops (csc_neon_arm.S, csc_neon_a64.S): `blocks`
// blocks of sixteen units, at least one. The _a32 loops of 32-bit ARM take
// 32-byte aligned input and output.
extern "C" {
using BlockLoop = void(const unsigned char *, unsigned char *, std::size_t);
BlockLoop lumograb_neon_yuyv_rgb565, lumograb_neon_uyvy_rgb565;
BlockLoop lumograb_neon_yuyv_xrgb, lumograb_neon_uyvy_xrgb;
BlockLoop lumograb_neon_yuyv_xbgr, lumograb_neon_uyvy_xbgr;
BlockLoop lumograb_neon_yvyu_rgb565, lumograb_neon_vyuy_rgb565;
BlockLoop lumograb_neon_yvyu_xrgb, lumograb_neon_vyuy_xrgb;
BlockLoop lumograb_neon_yvyu_xbgr, lumograb_neon_vyuy_xbgr;
// NV12 and NV21 into RGB565: blocks of sixteen pixel pairs of two rows.
using RowPairLoop = void(const unsigned char *, const unsigned char *, const unsigned char *,
                         unsigned char *, unsigned char *, std::size_t);
RowPairLoop lumograb_neon_nv12_rgb565, lumograb_neon_nv21_rgb565;
// Grey: blocks of 32 pixels, into RGB565 and into either 32-bit layout.
BlockLoop lumograb_neon_grey_rgb565, lumograb_neon_grey_x888;
#if defined(__arm__)
BlockLoop lumograb_neon_yuyv_rgb565_a32, lumograb_neon_uyvy_rgb565_a32;
BlockLoop lumograb_neon_yuyv_xrgb_a32, lumograb_neon_uyvy_xrgb_a32;
BlockLoop lumograb_neon_yuyv_xbgr_a32, lumograb_neon_uyvy_xbgr_a32;
BlockLoop lumograb_neon_yvyu_rgb565_a32, lumograb_neon_vyuy_rgb565_a32;
BlockLoop lumograb_neon_yvyu_xrgb_a32, lumograb_neon_vyuy_xrgb_a32;
BlockLoop lumograb_neon_yvyu_xbgr_a32, lumograb_neon_vyuy_xbgr_a32;
// YUV4: blocks of sixteen pixels.
BlockLoop lumograb_neon_yuv4_rgb565, lumograb_neon_yuv4_rgb565_a32;
BlockLoop lumograb_neon_yuv4_xrgb, lumograb_neon_yuv4_xrgb_a32;
BlockLoop lumograb_neon_yuv4_xbgr, lumograb_neon_yuv4_xbgr_a32;
#endif
}

namespace lumograb {
namespace csc_kernels {

namespace {

// The output layouts, as the kernels' template argument.
enum Out { RGB565, XRGB, XBGR };

// The four sample orders of packed 4:2:2.
enum Order { YUYV, UYVY, YVYU, VYUY };

// The operations over both register widths: 8 lanes (D) and 16 lanes (Q).
inline uint8x8_t dup(uint8x8_t, int x) {
    return vdup_n_u8(static_cast<uint8_t>(x));
}
inline uint8x16_t dup(uint8x16_t, int x) {
    return vdupq_n_u8(static_cast<uint8_t>(x));
}
template <int K> inline uint8x8_t shr(uint8x8_t a) {
    return vshr_n_u8(a, K);
}
template <int K> inline uint8x16_t shr(uint8x16_t a) {
    return vshrq_n_u8(a, K);
}
template <int K> inline uint8x8_t sra(uint8x8_t acc, uint8x8_t a) {
    return vsra_n_u8(acc, a, K);
}
template <int K> inline uint8x16_t sra(uint8x16_t acc, uint8x16_t a) {
    return vsraq_n_u8(acc, a, K);
}
template <int K> inline uint8x8_t sri(uint8x8_t a, uint8x8_t b) {
    return vsri_n_u8(a, b, K);
}
template <int K> inline uint8x16_t sri(uint8x16_t a, uint8x16_t b) {
    return vsriq_n_u8(a, b, K);
}
template <int K> inline uint8x8_t shl(uint8x8_t a) {
    return vshl_n_u8(a, K);
}
template <int K> inline uint8x16_t shl(uint8x16_t a) {
    return vshlq_n_u8(a, K);
}
inline uint8x8_t sub(uint8x8_t a, uint8x8_t b) {
    return vsub_u8(a, b);
}
inline uint8x16_t sub(uint8x16_t a, uint8x16_t b) {
    return vsubq_u8(a, b);
}
inline uint8x8_t qsub(uint8x8_t a, uint8x8_t b) {
    return vqsub_u8(a, b);
}
inline uint8x16_t qsub(uint8x16_t a, uint8x16_t b) {
    return vqsubq_u8(a, b);
}
inline uint8x8_t qadd(uint8x8_t a, uint8x8_t b) {
    return vqadd_u8(a, b);
}
inline uint8x16_t qadd(uint8x16_t a, uint8x16_t b) {
    return vqaddq_u8(a, b);
}

// Each channel is luma plus a chroma sum c, saturated: (Y + p) - n with
// unsigned saturating steps, where p = max(c, 0) and n = max(-c, 0) both fit
// a byte (one of them is 0, so the steps saturate as the exact sum would).
template <class T> struct Terms { T rp, rn, gp, gn, bp, bn; };

template <class T> inline Terms<T> terms(T U, T V) {
    // Sums of unsigned terms (S >> k), each below 256. With the constants
    // (128 >> k) of the signed terms:
    //   red   = V + sr - 180       sr = V2 + V3 + V5
    //   green = 136 - gu - gv      gu = U2 + U4 + U5, gv = V1 + V3 + V4 + V5
    //   blue  = U + sb - 226       sb = U1 + U2 + U6
    const T v35 = sra<5>(shr<3>(V), V);
    const T sr = sra<2>(v35, V);
    const T gv = sra<4>(sra<1>(v35, V), V);
    const T u2 = shr<2>(U);
    const T gu = sra<5>(sra<4>(u2, U), U);
    const T sb = sra<6>(sra<1>(u2, U), U);
    // red = V - (180 - sr), 180 - sr in 79..180; and alike for the others.
    const T kr = sub(dup(U, 180), sr);
    const T kg = sub(dup(U, 136), gu); // 51..136
    const T kb = sub(dup(U, 226), sb); // 33..226
    Terms<T> t;
    t.rp = qsub(V, kr);
    t.rn = qsub(kr, V);
    t.gp = qsub(kg, gv);
    t.gn = qsub(gv, kg);
    t.bp = qsub(U, kb);
    t.bn = qsub(kb, U);
    return t;
}

// The saturated channels of the pixels of luma Y.
template <class T> struct Rgb { T r, g, b; };

template <class T> inline Rgb<T> rgb(T Y, const Terms<T> &t) {
    return Rgb<T>{qsub(qadd(Y, t.rp), t.rn), qsub(qadd(Y, t.gp), t.gn), qsub(qadd(Y, t.bp), t.bn)};
}

// The two RGB565 bytes. Shift-insert packing: red's top 5 bits over green's
// top 3; green's bits 4..2 over blue's top 5.
template <class T> inline void pack565(const Rgb<T> &p, T *lo, T *hi) {
    *hi = sri<5>(p.r, p.g);
    *lo = sri<3>(shl<3>(p.g), p.b);
}

// The byte planes of 32-bit pixels, in memory order.
template <Out O, class T> inline void planes32(const Rgb<T> &p, T x, T out[4]) {
    out[0] = O == XRGB ? p.b : p.r;
    out[1] = p.g;
    out[2] = O == XRGB ? p.r : p.b;
    out[3] = x;
}

// The units of a pair layout in registers: luma 0, luma 1, U and V.
template <class T> struct Units { T y0, y1, u, v; };

template <Order K> inline Units<uint8x8_t> units8(const uint8x8x4_t &s) {
    switch (K) {
    case UYVY:
        return Units<uint8x8_t>{s.val[1], s.val[3], s.val[0], s.val[2]};
    case YVYU:
        return Units<uint8x8_t>{s.val[0], s.val[2], s.val[3], s.val[1]};
    case VYUY:
        return Units<uint8x8_t>{s.val[1], s.val[3], s.val[2], s.val[0]};
    default:
        return Units<uint8x8_t>{s.val[0], s.val[2], s.val[1], s.val[3]};
    }
}

// ---- Pair layouts (YUYV, UYVY) ----

// Eight units, or fewer: n units taken into the lanes one by one (n < 8)
// when they are not all there.
template <Order K, Out O>
inline void pair_step8(const unsigned char *in, unsigned char *out, std::size_t n) {
    uint8x8x4_t raw;
    if (n >= 8) {
        raw = vld4_u8(in);
    } else {
        raw.val[0] = raw.val[1] = raw.val[2] = raw.val[3] = vdup_n_u8(0);
        // Lane numbers must be constants: one load per lane, as far as n.
        raw = vld4_lane_u8(in, raw, 0);
        if (n > 1) {
            raw = vld4_lane_u8(in + 4, raw, 1);
        }
        if (n > 2) {
            raw = vld4_lane_u8(in + 8, raw, 2);
        }
        if (n > 3) {
            raw = vld4_lane_u8(in + 12, raw, 3);
        }
        if (n > 4) {
            raw = vld4_lane_u8(in + 16, raw, 4);
        }
        if (n > 5) {
            raw = vld4_lane_u8(in + 20, raw, 5);
        }
        if (n > 6) {
            raw = vld4_lane_u8(in + 24, raw, 6);
        }
    }
    const Units<uint8x8_t> s = units8<K>(raw);
    const Terms<uint8x8_t> t = terms(s.u, s.v);
    const Rgb<uint8x8_t> p0 = rgb(s.y0, t), p1 = rgb(s.y1, t);
    if (O == RGB565) {
        uint8x8x4_t d;
        pack565(p0, &d.val[0], &d.val[1]);
        pack565(p1, &d.val[2], &d.val[3]);
        if (n >= 8) {
            vst4_u8(out, d);
            return;
        }
        vst4_lane_u8(out, d, 0);
        if (n > 1) {
            vst4_lane_u8(out + 4, d, 1);
        }
        if (n > 2) {
            vst4_lane_u8(out + 8, d, 2);
        }
        if (n > 3) {
            vst4_lane_u8(out + 12, d, 3);
        }
        if (n > 4) {
            vst4_lane_u8(out + 16, d, 4);
        }
        if (n > 5) {
            vst4_lane_u8(out + 20, d, 5);
        }
        if (n > 6) {
            vst4_lane_u8(out + 24, d, 6);
        }
        return;
    }
    uint8x8x4_t a, b;
    planes32<O>(p0, vdup_n_u8(0xFF), a.val);
    planes32<O>(p1, vdup_n_u8(0xFF), b.val);
    if (n >= 8) {
        uint8x8x4_t lo, hi;
        for (int i = 0; i < 3; ++i) {
            const uint8x8x2_t z = vzip_u8(a.val[i], b.val[i]);
            lo.val[i] = z.val[0];
            hi.val[i] = z.val[1];
        }
        lo.val[3] = hi.val[3] = a.val[3];
        vst4_u8(out, lo);
        vst4_u8(out + 32, hi);
        return;
    }
    // Unit k is pixel k of luma 0 then pixel k of luma 1.
    vst4_lane_u8(out, a, 0);
    vst4_lane_u8(out + 4, b, 0);
    if (n > 1) {
        vst4_lane_u8(out + 8, a, 1);
        vst4_lane_u8(out + 12, b, 1);
    }
    if (n > 2) {
        vst4_lane_u8(out + 16, a, 2);
        vst4_lane_u8(out + 20, b, 2);
    }
    if (n > 3) {
        vst4_lane_u8(out + 24, a, 3);
        vst4_lane_u8(out + 28, b, 3);
    }
    if (n > 4) {
        vst4_lane_u8(out + 32, a, 4);
        vst4_lane_u8(out + 36, b, 4);
    }
    if (n > 5) {
        vst4_lane_u8(out + 40, a, 5);
        vst4_lane_u8(out + 44, b, 5);
    }
    if (n > 6) {
        vst4_lane_u8(out + 48, a, 6);
        vst4_lane_u8(out + 52, b, 6);
    }
}

// Whole blocks, `blocks` of them (at least one).
template <Order K, Out O>
inline void pair_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks) {
#if defined(__arm__)
    // Capture buffers and pages are page-aligned and the rows of common
    // widths keep 32-byte alignment: those take the loops whose loads and
    // stores say so (AArch64 has no such hints).
    const bool a32 =
        ((reinterpret_cast<std::uintptr_t>(in) | reinterpret_cast<std::uintptr_t>(out)) & 31) == 0;
    BlockLoop *const loops[3][4][2] = {
        {{lumograb_neon_yuyv_rgb565, lumograb_neon_yuyv_rgb565_a32},
         {lumograb_neon_uyvy_rgb565, lumograb_neon_uyvy_rgb565_a32},
         {lumograb_neon_yvyu_rgb565, lumograb_neon_yvyu_rgb565_a32},
         {lumograb_neon_vyuy_rgb565, lumograb_neon_vyuy_rgb565_a32}},
        {{lumograb_neon_yuyv_xrgb, lumograb_neon_yuyv_xrgb_a32},
         {lumograb_neon_uyvy_xrgb, lumograb_neon_uyvy_xrgb_a32},
         {lumograb_neon_yvyu_xrgb, lumograb_neon_yvyu_xrgb_a32},
         {lumograb_neon_vyuy_xrgb, lumograb_neon_vyuy_xrgb_a32}},
        {{lumograb_neon_yuyv_xbgr, lumograb_neon_yuyv_xbgr_a32},
         {lumograb_neon_uyvy_xbgr, lumograb_neon_uyvy_xbgr_a32},
         {lumograb_neon_yvyu_xbgr, lumograb_neon_yvyu_xbgr_a32},
         {lumograb_neon_vyuy_xbgr, lumograb_neon_vyuy_xbgr_a32}},
    };
    loops[O][K][a32](in, out, blocks);
#else
    BlockLoop *const loops[3][4] = {
        {lumograb_neon_yuyv_rgb565, lumograb_neon_uyvy_rgb565, lumograb_neon_yvyu_rgb565,
         lumograb_neon_vyuy_rgb565},
        {lumograb_neon_yuyv_xrgb, lumograb_neon_uyvy_xrgb, lumograb_neon_yvyu_xrgb,
         lumograb_neon_vyuy_xrgb},
        {lumograb_neon_yuyv_xbgr, lumograb_neon_uyvy_xbgr, lumograb_neon_yvyu_xbgr,
         lumograb_neon_vyuy_xbgr},
    };
    loops[O][K](in, out, blocks);
#endif
}

template <Order K, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    constexpr std::size_t opu = O == RGB565 ? 4 : 8; // output bytes a unit
    if (n >= 16) {
        pair_blocks<K, O>(in, out, n / 16);
        if (n % 16 != 0) {
            pair_blocks<K, O>(in + 4 * (n - 16), out + opu * (n - 16), 1);
        }
    } else if (n >= 8) {
        pair_step8<K, O>(in, out, 8);
        pair_step8<K, O>(in + 4 * (n - 8), out + opu * (n - 8), 8);
    } else if (n > 0) {
        pair_step8<K, O>(in, out, n);
    }
}

// ---- YUV4 ----

#if !defined(__arm__)
template <Out O> inline void pixel_block(const unsigned char *in, unsigned char *out) {
    const uint8x16x4_t s = vld4q_u8(in); // V, U, Y, unused
    const Rgb<uint8x16_t> p = rgb(s.val[2], terms(s.val[1], s.val[0]));
    if (O == RGB565) {
        uint8x16x2_t d;
        pack565(p, &d.val[0], &d.val[1]);
        vst2q_u8(out, d);
    } else {
        uint8x16x4_t d;
        planes32<O>(p, vdupq_n_u8(0xFF), d.val);
        vst4q_u8(out, d);
    }
}
#endif

template <Out O>
inline void pixel_step8(const unsigned char *in, unsigned char *out, std::size_t n) {
    constexpr std::size_t px = O == RGB565 ? 2 : 4;
    uint8x8x4_t s;
    if (n >= 8) {
        s = vld4_u8(in);
    } else {
        s.val[0] = s.val[1] = s.val[2] = s.val[3] = vdup_n_u8(0);
        s = vld4_lane_u8(in, s, 0);
        if (n > 1) {
            s = vld4_lane_u8(in + 4, s, 1);
        }
        if (n > 2) {
            s = vld4_lane_u8(in + 8, s, 2);
        }
        if (n > 3) {
            s = vld4_lane_u8(in + 12, s, 3);
        }
        if (n > 4) {
            s = vld4_lane_u8(in + 16, s, 4);
        }
        if (n > 5) {
            s = vld4_lane_u8(in + 20, s, 5);
        }
        if (n > 6) {
            s = vld4_lane_u8(in + 24, s, 6);
        }
    }
    const Rgb<uint8x8_t> p = rgb(s.val[2], terms(s.val[1], s.val[0]));
    if (O == RGB565) {
        uint8x8x2_t d;
        pack565(p, &d.val[0], &d.val[1]);
        if (n >= 8) {
            vst2_u8(out, d);
            return;
        }
        vst2_lane_u8(out, d, 0);
        if (n > 1) {
            vst2_lane_u8(out + px, d, 1);
        }
        if (n > 2) {
            vst2_lane_u8(out + 2 * px, d, 2);
        }
        if (n > 3) {
            vst2_lane_u8(out + 3 * px, d, 3);
        }
        if (n > 4) {
            vst2_lane_u8(out + 4 * px, d, 4);
        }
        if (n > 5) {
            vst2_lane_u8(out + 5 * px, d, 5);
        }
        if (n > 6) {
            vst2_lane_u8(out + 6 * px, d, 6);
        }
        return;
    }
    uint8x8x4_t d;
    planes32<O>(p, vdup_n_u8(0xFF), d.val);
    if (n >= 8) {
        vst4_u8(out, d);
        return;
    }
    vst4_lane_u8(out, d, 0);
    if (n > 1) {
        vst4_lane_u8(out + px, d, 1);
    }
    if (n > 2) {
        vst4_lane_u8(out + 2 * px, d, 2);
    }
    if (n > 3) {
        vst4_lane_u8(out + 3 * px, d, 3);
    }
    if (n > 4) {
        vst4_lane_u8(out + 4 * px, d, 4);
    }
    if (n > 5) {
        vst4_lane_u8(out + 5 * px, d, 5);
    }
    if (n > 6) {
        vst4_lane_u8(out + 6 * px, d, 6);
    }
}

// Whole blocks of sixteen pixels, `blocks` of them (at least one).
template <Out O>
inline void pixel_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks) {
#if defined(__arm__)
    const bool a32 =
        ((reinterpret_cast<std::uintptr_t>(in) | reinterpret_cast<std::uintptr_t>(out)) & 31) == 0;
    BlockLoop *const loops[3][2] = {
        {lumograb_neon_yuv4_rgb565, lumograb_neon_yuv4_rgb565_a32},
        {lumograb_neon_yuv4_xrgb, lumograb_neon_yuv4_xrgb_a32},
        {lumograb_neon_yuv4_xbgr, lumograb_neon_yuv4_xbgr_a32},
    };
    loops[O][a32](in, out, blocks);
#else
    // Pointers rather than an index keep the loop at its loads,
    // arithmetic and stores.
    constexpr std::size_t px = O == RGB565 ? 2 : 4;
    const unsigned char *const end = in + 64 * blocks;
    for (; in != end; in += 64, out += 16 * px) {
        pixel_block<O>(in, out);
    }
#endif
}

template <Out O> void pixels(const unsigned char *in, unsigned char *out, std::size_t n) {
    constexpr std::size_t px = O == RGB565 ? 2 : 4;
    if (n >= 16) {
        pixel_blocks<O>(in, out, n / 16);
        if (n % 16 != 0) {
            pixel_blocks<O>(in + 4 * (n - 16), out + px * (n - 16), 1);
        }
    } else if (n >= 8) {
        pixel_step8<O>(in, out, 8);
        pixel_step8<O>(in + 4 * (n - 8), out + px * (n - 8), 8);
    } else if (n > 0) {
        pixel_step8<O>(in, out, n);
    }
}

// ---- NV12 and NV21: two luma rows over one row of chroma pairs ----

// Loads of pairs of bytes, first bytes and second bytes apart, and stores of
// four planes, in both register widths.
inline void ld2(const unsigned char *p, uint8x8_t *a, uint8x8_t *b) {
    const uint8x8x2_t x = vld2_u8(p);
    *a = x.val[0];
    *b = x.val[1];
}
inline void ld2(const unsigned char *p, uint8x16_t *a, uint8x16_t *b) {
    const uint8x16x2_t x = vld2q_u8(p);
    *a = x.val[0];
    *b = x.val[1];
}
inline void st4(unsigned char *p, uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t d) {
    vst4_u8(p, uint8x8x4_t{{a, b, c, d}});
}
inline void st4(unsigned char *p, uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    vst4q_u8(p, uint8x16x4_t{{a, b, c, d}});
}
inline void zip(uint8x8_t a, uint8x8_t b, uint8x8_t *lo, uint8x8_t *hi) {
    const uint8x8x2_t z = vzip_u8(a, b);
    *lo = z.val[0];
    *hi = z.val[1];
}
inline void zip(uint8x16_t a, uint8x16_t b, uint8x16_t *lo, uint8x16_t *hi) {
    const uint8x16x2_t z = vzipq_u8(a, b);
    *lo = z.val[0];
    *hi = z.val[1];
}

// Pixels in pairs to out: p0 the first pixel of each pair, p1 the second.
// Lanes(T) pairs: RGB565 as four planes (a pair is its two pixels' low and
// high bytes), 32-bit layouts with the pixels zipped into order first.
template <Out O, class T>
inline void put_pairs(const Rgb<T> &p0, const Rgb<T> &p1, unsigned char *out) {
    if (O == RGB565) {
        T lo0, hi0, lo1, hi1;
        pack565(p0, &lo0, &hi0);
        pack565(p1, &lo1, &hi1);
        st4(out, lo0, hi0, lo1, hi1);
        return;
    }
    T a[4], b[4], lo[3], hi[3];
    planes32<O>(p0, dup(p0.r, 0xFF), a);
    planes32<O>(p1, a[3], b);
    for (int i = 0; i < 3; ++i) {
        zip(a[i], b[i], &lo[i], &hi[i]);
    }
    st4(out, lo[0], lo[1], lo[2], a[3]);
    st4(out + 4 * sizeof(T), hi[0], hi[1], hi[2], a[3]);
}

// sizeof(T) pixel pairs of two luma rows under their chroma pairs.
template <bool Vu, Out O, class T>
inline void nv_step(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                    unsigned char *out0, unsigned char *out1) {
    T u, v, e, o;
    ld2(uv, Vu ? &v : &u, Vu ? &u : &v);
    const Terms<T> t = terms(u, v);
    ld2(y0, &e, &o);
    put_pairs<O>(rgb(e, t), rgb(o, t), out0);
    ld2(y1, &e, &o);
    put_pairs<O>(rgb(e, t), rgb(o, t), out1);
}

// The steps of a run of n units of Block or Block / 2 units (two
// overlapping steps when n falls between); a run shorter than Block / 2
// goes through copies of its input and output, one narrow step long.
// step(i) converts Block units from unit i; half(i) Block / 2 units;
// bounce() the n units through the copies.
template <std::size_t Block, class Step, class Half, class Bounce>
inline void steps(std::size_t n, Step step, Half half, Bounce bounce) {
    if (n >= Block) {
        std::size_t i = 0;
        for (; i + Block <= n; i += Block) {
            step(i);
        }
        if (i < n) {
            step(n - Block);
        }
    } else if (n >= Block / 2) {
        half(0);
        half(n - Block / 2);
    } else if (n > 0) {
        bounce();
    }
}

template <bool Vu, Out O>
void nv(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
        unsigned char *out0, unsigned char *out1, std::size_t n) {
    constexpr std::size_t opu = O == RGB565 ? 4 : 8;
    if (O == RGB565 && n >= 16) {
        // The hand-scheduled loop: whole blocks, then one more ending
        // where the run ends.
        RowPairLoop *const loop = Vu ? lumograb_neon_nv21_rgb565 : lumograb_neon_nv12_rgb565;
        loop(y0, y1, uv, out0, out1, n / 16);
        if (n % 16 != 0) {
            const std::size_t i = n - 16;
            loop(y0 + 2 * i, y1 + 2 * i, uv + 2 * i, out0 + opu * i, out1 + opu * i, 1);
        }
        return;
    }
    steps<16>(
        n,
        [=](std::size_t i) {
            nv_step<Vu, O, uint8x16_t>(y0 + 2 * i, y1 + 2 * i, uv + 2 * i, out0 + opu * i,
                                       out1 + opu * i);
        },
        [=](std::size_t i) {
            nv_step<Vu, O, uint8x8_t>(y0 + 2 * i, y1 + 2 * i, uv + 2 * i, out0 + opu * i,
                                      out1 + opu * i);
        },
        [=] {
            unsigned char a[16] = {}, b[16] = {}, c[16] = {}, p[8 * opu], q[8 * opu];
            std::memcpy(a, y0, 2 * n);
            std::memcpy(b, y1, 2 * n);
            std::memcpy(c, uv, 2 * n);
            nv_step<Vu, O, uint8x8_t>(a, b, c, p, q);
            // out0 first: when it is out1 too, the rows are the same.
            std::memcpy(out1, q, opu * n);
            std::memcpy(out0, p, opu * n);
        });
}

// ---- Grey ----

template <Out O, class T> inline void grey_step(const unsigned char *in, unsigned char *out) {
    T y;
    if constexpr (sizeof(T) == 16) {
        y = vld1q_u8(in);
    } else {
        y = vld1_u8(in);
    }
    if (O == RGB565) {
        T lo, hi;
        pack565(Rgb<T>{y, y, y}, &lo, &hi);
        if constexpr (sizeof(T) == 16) {
            vst2q_u8(out, uint8x16x2_t{{lo, hi}});
        } else {
            vst2_u8(out, uint8x8x2_t{{lo, hi}});
        }
    } else {
        // Both 32-bit layouts: red and blue are the same.
        st4(out, y, y, y, dup(y, 0xFF));
    }
}

template <Out O> void grey(const unsigned char *in, unsigned char *out, std::size_t n) {
    constexpr std::size_t px = O == RGB565 ? 2 : 4;
    // The hand-scheduled loops: the compiler's own copies registers
    // into the ones the interleaving store takes, a third of the loop.
    if (n >= 32) {
        BlockLoop *const loop = O == RGB565 ? lumograb_neon_grey_rgb565 : lumograb_neon_grey_x888;
        loop(in, out, n / 32);
        if (n % 32 != 0) {
            loop(in + (n - 32), out + px * (n - 32), 1);
        }
        return;
    }
    steps<16>(
        n, [=](std::size_t i) { grey_step<O, uint8x16_t>(in + i, out + px * i); },
        [=](std::size_t i) { grey_step<O, uint8x8_t>(in + i, out + px * i); },
        [=] {
            unsigned char a[8] = {}, p[8 * px];
            std::memcpy(a, in, n);
            grey_step<O, uint8x8_t>(a, p);
            std::memcpy(out, p, px * n);
        });
}

// ---- 8-bit Bayer ----

// (a + b + c + d + 2) >> 2 in each lane, exactly: the sums in 16 bits.
inline uint8x16_t mean4(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
#if defined(__aarch64__)
    const uint16x8_t lo = vaddq_u16(vaddl_u8(vget_low_u8(a), vget_low_u8(b)),
                                    vaddl_u8(vget_low_u8(c), vget_low_u8(d)));
    const uint16x8_t hi = vaddq_u16(vaddl_high_u8(a, b), vaddl_high_u8(c, d));
    return vrshrn_high_n_u16(vrshrn_n_u16(lo, 2), hi, 2);
#else
    const uint16x8_t lo = vaddq_u16(vaddl_u8(vget_low_u8(a), vget_low_u8(b)),
                                    vaddl_u8(vget_low_u8(c), vget_low_u8(d)));
    const uint16x8_t hi = vaddq_u16(vaddl_u8(vget_high_u8(a), vget_high_u8(b)),
                                    vaddl_u8(vget_high_u8(c), vget_high_u8(d)));
    return vcombine_u8(vrshrn_n_u16(lo, 2), vrshrn_n_u16(hi, 2));
#endif
}

// 32 output pixels of a Bayer row from column s on: a, r and b point at
// column s of the rows above, at and below; columns s - 1 to s + 32 are
// read. Pairs of columns (x, x + 1), x = s + 2k, go through the lanes; Cf
// says the colour site (red or blue) is x, RedRow that it is red. The
// pair loads at s - 1 and s + 1 give every neighbour: (x - 1, x) and
// (x + 1, x + 2).
template <bool Cf, bool RedRow, Out O>
inline void bayer_step(const unsigned char *a, const unsigned char *r, const unsigned char *b,
                       unsigned char *out) {
    uint8x16_t a0, a1, a2, a3, r0, r1, r2, r3, b0, b1, b2, b3;
    ld2(a - 1, &a0, &a1); // a[x - 1], a[x]
    ld2(a + 1, &a2, &a3); // a[x + 1], a[x + 2]
    ld2(r - 1, &r0, &r1);
    ld2(r + 1, &r2, &r3);
    ld2(b - 1, &b0, &b1);
    ld2(b + 1, &b2, &b3);
    // Averages of two, rounded up: vrhadd.
    Rgb<uint8x16_t> first, second;
    uint8x16_t own0, other0, own1, other1;
    if (Cf) {
        // Colour site x: itself, green from the sides, the other colour
        // from the corners. Green site x + 1: its row's colour from x and
        // x + 2, the other from above and below.
        own0 = r1;
        first.g = mean4(a1, b1, r0, r2);
        other0 = mean4(a0, a2, b0, b2);
        own1 = vrhaddq_u8(r1, r3);
        second.g = r2;
        other1 = vrhaddq_u8(a2, b2);
    } else {
        // Green site x, then colour site x + 1.
        own0 = vrhaddq_u8(r0, r2);
        first.g = r1;
        other0 = vrhaddq_u8(a1, b1);
        own1 = r2;
        second.g = mean4(a2, b2, r1, r3);
        other1 = mean4(a1, a3, b1, b3);
    }
    first.r = RedRow ? own0 : other0;
    first.b = RedRow ? other0 : own0;
    second.r = RedRow ? own1 : other1;
    second.b = RedRow ? other1 : own1;
    put_pairs<O>(first, second, out);
}

template <Out O>
void bayer(const unsigned char *above, const unsigned char *row, const unsigned char *below,
           unsigned char *out, std::size_t width, unsigned phase) {
    if (width == 0) {
        return;
    }
    const bool red_row = (phase & 2) == 0;
    auto step = [red_row](bool cf, const unsigned char *a, const unsigned char *r,
                          const unsigned char *b, unsigned char *o) {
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

#define LUMOGRAB_NEON_ROWS(O)                                                                      \
    pairs<YUYV, O>, pairs<UYVY, O>, pixels<O>, pairs<YVYU, O>, pairs<VYUY, O>, nv<false, O>,       \
        nv<true, O>, grey<O>, bayer<O>

const KernelSet neon = {
    "neon",
    {LUMOGRAB_NEON_ROWS(RGB565)},
    {LUMOGRAB_NEON_ROWS(XRGB)},
    {LUMOGRAB_NEON_ROWS(XBGR)},
};
#undef LUMOGRAB_NEON_ROWS

} // namespace csc_kernels
} // namespace lumograb
