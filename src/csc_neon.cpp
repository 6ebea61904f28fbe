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
// units one by one into the lanes of a single step. The block loops of the
// pair layouts are hand-scheduled assembly (csc_neon_arm.S, csc_neon_a64.S:
// the same steps as the intrinsics here); YUV4 and the narrow steps are
// the intrinsics below.
#include "csc_kernels.h"

#include <arm_neon.h>
#include <cstdint>

// The hand-scheduled block loops (csc_neon_arm.S, csc_neon_a64.S): `blocks`
// blocks of sixteen units, at least one. The _a32 loops of 32-bit ARM take
// 32-byte aligned input and output.
extern "C" {
using BlockLoop = void(const unsigned char *, unsigned char *, std::size_t);
BlockLoop lumograb_neon_yuyv_rgb565, lumograb_neon_uyvy_rgb565;
BlockLoop lumograb_neon_yuyv_xrgb, lumograb_neon_uyvy_xrgb;
BlockLoop lumograb_neon_yuyv_xbgr, lumograb_neon_uyvy_xbgr;
#if defined(__arm__)
BlockLoop lumograb_neon_yuyv_rgb565_a32, lumograb_neon_uyvy_rgb565_a32;
BlockLoop lumograb_neon_yuyv_xrgb_a32, lumograb_neon_uyvy_xrgb_a32;
BlockLoop lumograb_neon_yuyv_xbgr_a32, lumograb_neon_uyvy_xbgr_a32;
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

template <bool Uyvy> inline Units<uint8x8_t> units8(const uint8x8x4_t &s) {
    return Uyvy ? Units<uint8x8_t>{s.val[1], s.val[3], s.val[0], s.val[2]}
                : Units<uint8x8_t>{s.val[0], s.val[2], s.val[1], s.val[3]};
}

// ---- Pair layouts (YUYV, UYVY) ----

// Eight units, or fewer: n units taken into the lanes one by one (n < 8)
// when they are not all there.
template <bool Uyvy, Out O>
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
    const Units<uint8x8_t> s = units8<Uyvy>(raw);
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
template <bool Uyvy, Out O>
inline void pair_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks) {
#if defined(__arm__)
    // Capture buffers and pages are page-aligned and the rows of common
    // widths keep 32-byte alignment: those take the loops whose loads and
    // stores say so (AArch64 has no such hints).
    const bool a32 =
        ((reinterpret_cast<std::uintptr_t>(in) | reinterpret_cast<std::uintptr_t>(out)) & 31) == 0;
    BlockLoop *const loops[3][2][2] = {
        {{lumograb_neon_yuyv_rgb565, lumograb_neon_yuyv_rgb565_a32},
         {lumograb_neon_uyvy_rgb565, lumograb_neon_uyvy_rgb565_a32}},
        {{lumograb_neon_yuyv_xrgb, lumograb_neon_yuyv_xrgb_a32},
         {lumograb_neon_uyvy_xrgb, lumograb_neon_uyvy_xrgb_a32}},
        {{lumograb_neon_yuyv_xbgr, lumograb_neon_yuyv_xbgr_a32},
         {lumograb_neon_uyvy_xbgr, lumograb_neon_uyvy_xbgr_a32}},
    };
    loops[O][Uyvy][a32](in, out, blocks);
#else
    BlockLoop *const loops[3][2] = {
        {lumograb_neon_yuyv_rgb565, lumograb_neon_uyvy_rgb565},
        {lumograb_neon_yuyv_xrgb, lumograb_neon_uyvy_xrgb},
        {lumograb_neon_yuyv_xbgr, lumograb_neon_uyvy_xbgr},
    };
    loops[O][Uyvy](in, out, blocks);
#endif
}

template <bool Uyvy, Out O> void pairs(const unsigned char *in, unsigned char *out, std::size_t n) {
    constexpr std::size_t opu = O == RGB565 ? 4 : 8; // output bytes a unit
    if (n >= 16) {
        pair_blocks<Uyvy, O>(in, out, n / 16);
        if (n % 16 != 0) {
            pair_blocks<Uyvy, O>(in + 4 * (n - 16), out + opu * (n - 16), 1);
        }
    } else if (n >= 8) {
        pair_step8<Uyvy, O>(in, out, 8);
        pair_step8<Uyvy, O>(in + 4 * (n - 8), out + opu * (n - 8), 8);
    } else if (n > 0) {
        pair_step8<Uyvy, O>(in, out, n);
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

} // namespace

const KernelSet neon = {
    "neon",
    {pairs<false, RGB565>, pairs<true, RGB565>, pixels<RGB565>, scalar_yvyu<CSC_RGB565>,
     scalar_vyuy<CSC_RGB565>, scalar_nv12<CSC_RGB565>, scalar_nv21<CSC_RGB565>,
     scalar_grey<CSC_RGB565>, scalar_bayer8<CSC_RGB565>},
    {pairs<false, XRGB>, pairs<true, XRGB>, pixels<XRGB>, scalar_yvyu<CSC_XRGB8888>,
     scalar_vyuy<CSC_XRGB8888>, scalar_nv12<CSC_XRGB8888>, scalar_nv21<CSC_XRGB8888>,
     scalar_grey<CSC_XRGB8888>, scalar_bayer8<CSC_XRGB8888>},
    {pairs<false, XBGR>, pairs<true, XBGR>, pixels<XBGR>, scalar_yvyu<CSC_XBGR8888>,
     scalar_vyuy<CSC_XBGR8888>, scalar_nv12<CSC_XBGR8888>, scalar_nv21<CSC_XBGR8888>,
     scalar_grey<CSC_XBGR8888>, scalar_bayer8<CSC_XBGR8888>},
};

} // namespace csc_kernels
} // namespace lumograb
