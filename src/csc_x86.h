// The arithmetic of the x86 kernels, written once over a vector type:
// csc_sse2.cpp instantiates it for 128-bit registers, csc_avx2.cpp (compiled
// with -mavx2) for 256-bit ones. Everything here has internal linkage, so no
// AVX2 code can stand in for SSE2 code at link time.
//
// The units go through in 8-bit lanes. (S - 128) >> k is (S >> k) -
// (128 >> k) exactly, so the chroma terms are taken from the unsigned samples
// and the constants gathered into one per sum. x86 has no byte shifts:
// (S >> k) is a 16-bit shift with the bits that came from the neighbouring
// byte masked off. (The AVX2 kernels read the same sums from tables
// indexed by the samples' nibbles, with the byte shuffle SSE2 lacks.)
//
// Each channel is luma plus a chroma sum c, saturated: (Y + p) - n with
// unsigned saturating steps, where p = max(c, 0) and n = max(-c, 0) both fit
// a byte; one of them is 0, so the steps saturate as the exact sum would.
#pragma once

#include "csc_bayer_row.h"
#include "csc_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The block steps are large; they must still be inlined into their loops
// so that their registers never go through memory.
#define LUMOGRAB_INLINE inline __attribute__((always_inline))
#define LUMOGRAB_LAMBDA_INLINE __attribute__((always_inline))

namespace lumograb {
namespace csc_kernels {
namespace {

// V provides: type v, set8, and_, or_, add8, sub8, adds_u8, subs_u8,
// srli16<K>, slli16<K>.
template <class V, int K> inline typename V::v shr8(typename V::v s) {
    return V::and_(V::template srli16<K>(s), V::set8(0xFF >> K));
}

template <class V> struct Terms { typename V::v rp, rn, gp, gn, bp, bn; };

template <class V> inline Terms<V> terms(typename V::v U, typename V::v Vs) {
    using v = typename V::v;
    // Sums of unsigned terms (S >> k), each below 256. With the constants
    // (128 >> k) of the signed terms:
    //   red   = V + sr - 180       sr = V2 + V3 + V5
    //   green = 136 - gu - gv      gu = U2 + U4 + U5, gv = V1 + V3 + V4 + V5
    //   blue  = U + sb - 226       sb = U1 + U2 + U6
    const v v35 = V::add8(shr8<V, 3>(Vs), shr8<V, 5>(Vs));
    const v sr = V::add8(shr8<V, 2>(Vs), v35);
    const v gv = V::add8(V::add8(shr8<V, 1>(Vs), shr8<V, 4>(Vs)), v35);
    const v u2 = shr8<V, 2>(U);
    const v gu = V::add8(V::add8(u2, shr8<V, 4>(U)), shr8<V, 5>(U));
    const v sb = V::add8(V::add8(shr8<V, 1>(U), u2), shr8<V, 6>(U));
    // red = V - (180 - sr), 180 - sr in 79..180; and alike for the others.
    const v kr = V::sub8(V::set8(180), sr);
    const v kg = V::sub8(V::set8(136), gu); // 51..136
    const v kb = V::sub8(V::set8(226), sb); // 33..226
    Terms<V> t;
    t.rp = V::subs_u8(Vs, kr);
    t.rn = V::subs_u8(kr, Vs);
    t.gp = V::subs_u8(kg, gv);
    t.gn = V::subs_u8(gv, kg);
    t.bp = V::subs_u8(U, kb);
    t.bn = V::subs_u8(kb, U);
    return t;
}

// The saturated channels of the pixels of luma Y under the terms t.
template <class V> struct Rgb { typename V::v r, g, b; };

template <class V> inline Rgb<V> rgb(typename V::v Y, const Terms<V> &t) {
    return Rgb<V>{V::subs_u8(V::adds_u8(Y, t.rp), t.rn), V::subs_u8(V::adds_u8(Y, t.gp), t.gn),
                  V::subs_u8(V::adds_u8(Y, t.bp), t.bn)};
}

// The two RGB565 bytes of the pixels of luma Y under the terms t.
template <class V>
inline void pixels(typename V::v Y, const Terms<V> &t, typename V::v *lo, typename V::v *hi) {
    const Rgb<V> p = rgb<V>(Y, t);
    *hi = V::or_(V::and_(p.r, V::set8(0xF8)), V::and_(V::template srli16<5>(p.g), V::set8(0x07)));
    *lo = V::or_(V::template slli16<3>(V::and_(p.g, V::set8(0x1C))),
                 V::and_(V::template srli16<3>(p.b), V::set8(0x1F)));
}

// The output layouts, as the kernels' template argument.
enum Out { RGB565, XRGB, XBGR };

// The four sample orders of packed 4:2:2, and where each sample sits in a
// unit of four bytes.
enum Order { YUYV, UYVY, YVYU, VYUY };
constexpr int y0_at(Order k) {
    return k == UYVY || k == VYUY ? 1 : 0;
}
constexpr int y1_at(Order k) {
    return y0_at(k) + 2;
}
constexpr int u_at(Order k) {
    return k == YUYV ? 1 : (k == UYVY ? 0 : (k == YVYU ? 3 : 2));
}
constexpr int v_at(Order k) {
    return k == YUYV ? 3 : (k == UYVY ? 2 : (k == YVYU ? 1 : 0));
}

// The two RGB565 bytes of pixels whose channels are p.
template <class V> inline void pack565(const Rgb<V> &p, typename V::v *lo, typename V::v *hi) {
    *hi = V::or_(V::and_(p.r, V::set8(0xF8)), V::and_(V::template srli16<5>(p.g), V::set8(0x07)));
    *lo = V::or_(V::template slli16<3>(V::and_(p.g, V::set8(0x1C))),
                 V::and_(V::template srli16<3>(p.b), V::set8(0x1F)));
}

// Where a run's vector steps go. A run of n >= Block units is whole blocks
// from the start, then one more block ending where the run ends, over the
// one before (it writes the same bytes again). When the output is
// misaligned by whole units, the first block is followed by blocks from the
// first aligned unit on, so that the stores in between are aligned.
template <class V, std::size_t Block, class Step>
LUMOGRAB_INLINE void blocks(unsigned char *out, std::size_t out_per_unit, std::size_t n,
                            Step step) {
    constexpr std::size_t align = sizeof(typename V::v);
    const std::size_t mis = reinterpret_cast<std::uintptr_t>(out) % align;
    std::size_t i = 0;
    if (mis != 0 && mis % out_per_unit == 0) {
        step(0);
        i = (align - mis) / out_per_unit;
    }
    for (; i + Block <= n; i += Block) {
        step(i);
    }
    if (i < n) {
        step(n - Block);
    }
}

} // namespace
} // namespace csc_kernels
} // namespace lumograb
