// The x86 kernels, written once over a vector type: csc_sse2.cpp builds them
// for 128-bit registers, csc_avx2.cpp (compiled with -mavx2) for 256-bit
// ones. Included by those two files only; everything here has internal
// linkage, so no AVX2 code can stand in for SSE2 code at link time.
//
// Chroma is computed once per unit in exact 16-bit lanes: the signed sample
// sits in the high byte of a lane, so one arithmetic shift by 8 + k gives the
// term (s >> k) whatever the low byte holds. The three chroma sums are spread
// onto both pixels of a unit, added to luma in 16-bit lanes, and the
// unsigned saturating pack to bytes is exactly the clamp to 0..255.
//
// Every step stays inside a 128-bit lane, and a unit's output lands where
// its input was, so the 256-bit build needs no lane crossing for the pixel
// pairs; the pixel layout packs 4 input bytes into 2 and needs one permute.
#pragma once

#include "csc_kernels.h"

#include <cstdint>

namespace lumograb {
namespace csc_kernels {
namespace {

// V provides: type v, bytes, load, store, set8/set16/set32, and_, or_, xor_,
// add16, sub16, srai16<K>, srli16<K>, slli16<K>, packus16, unpacklo8/hi8,
// unpacklo16/hi16, and order64 (the permute after packing 4 bytes into 2).

// The chroma sums of the units in c, whose 16-bit lanes hold (U | V << 8)
// with both samples already minus 128 (that is, xor 0x80).
template <class V> struct ChromaSums { typename V::v rv, g, bu; };

template <class V> inline ChromaSums<V> chroma_sums(typename V::v c) {
    using v = typename V::v;
    const v cu = V::template slli16<8>(c); // u in the high byte
    const v u = V::template srai16<8>(cu);
    const v u1 = V::template srai16<9>(cu);
    const v u2 = V::template srai16<10>(cu);
    const v u4 = V::template srai16<12>(cu);
    const v u5 = V::template srai16<13>(cu);
    const v u6 = V::template srai16<14>(cu);
    const v vv = V::template srai16<8>(c);
    const v v1 = V::template srai16<9>(c);
    const v v2 = V::template srai16<10>(c);
    const v v4 = V::template srai16<12>(c);
    const v v35 = V::add16(V::template srai16<11>(c), V::template srai16<13>(c));
    ChromaSums<V> s;
    s.rv = V::add16(V::add16(vv, v2), v35);
    s.g = V::add16(V::add16(V::add16(u2, u4), V::add16(u5, v1)), V::add16(v4, v35));
    s.bu = V::add16(V::add16(u, u1), V::add16(u2, u6));
    return s;
}

// The two RGB565 bytes of the pixels whose saturated channels are r, g, b.
template <class V>
inline void pack565(typename V::v r, typename V::v g, typename V::v b, typename V::v *lo,
                    typename V::v *hi) {
    *hi = V::or_(V::and_(r, V::set8(0xF8)), V::and_(V::template srli16<5>(g), V::set8(0x07)));
    *lo = V::or_(V::template slli16<3>(V::and_(g, V::set8(0x1C))),
                 V::and_(V::template srli16<3>(b), V::set8(0x1F)));
}

// Two registers of units (a and b) whose luma pairs are la, lb (each 32-bit
// lane Y0 | Y1 << 16) and whose chroma is c (from packus16 of a's and b's
// (U, V) lanes), into the two output registers of a and of b.
template <class V>
inline void pairs_out(typename V::v la, typename V::v lb, typename V::v c, unsigned char *out) {
    using v = typename V::v;
    const ChromaSums<V> s = chroma_sums<V>(V::xor_(c, V::set16(0x8080)));
    const v rva = V::unpacklo16(s.rv, s.rv), rvb = V::unpackhi16(s.rv, s.rv);
    const v ga = V::unpacklo16(s.g, s.g), gb = V::unpackhi16(s.g, s.g);
    const v bua = V::unpacklo16(s.bu, s.bu), bub = V::unpackhi16(s.bu, s.bu);
    const v r = V::packus16(V::add16(la, rva), V::add16(lb, rvb));
    const v g = V::packus16(V::sub16(la, ga), V::sub16(lb, gb));
    const v b = V::packus16(V::add16(la, bua), V::add16(lb, bub));
    v lo, hi;
    pack565<V>(r, g, b, &lo, &hi);
    V::store(out, V::unpacklo8(lo, hi));
    V::store(out + V::bytes, V::unpackhi8(lo, hi));
}

// Units to convert one by one first so that the vector stores are aligned;
// a store split across two cache lines costs nearly a second store.
template <class V>
inline std::size_t head_units(const unsigned char *out, std::size_t out_per_unit,
                              std::size_t units) {
    const std::size_t mis = reinterpret_cast<std::uintptr_t>(out) % V::bytes;
    if (mis == 0 || mis % out_per_unit != 0) {
        return 0;
    }
    const std::size_t head = (V::bytes - mis) / out_per_unit;
    return head < units ? head : units;
}

template <class V, bool Uyvy>
void x86_pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    using v = typename V::v;
    constexpr std::size_t step = 4 * V::bytes / 4; // four registers of units
    const v low = V::set32(0x00FF00FF);
    std::size_t i = head_units<V>(out, 4, units);
    if (i != 0) {
        (Uyvy ? scalar.uyvy : scalar.yuyv)(in, out, i);
    }
    for (; i + step <= units; i += step) {
        const unsigned char *p = in + 4 * i;
        const v a0 = V::load(p), a1 = V::load(p + V::bytes);
        const v a2 = V::load(p + 2 * V::bytes), a3 = V::load(p + 3 * V::bytes);
        // Luma pairs and (U, V) pairs, each in the low bytes of 16-bit lanes.
        const v l0 = Uyvy ? V::template srli16<8>(a0) : V::and_(a0, low);
        const v l1 = Uyvy ? V::template srli16<8>(a1) : V::and_(a1, low);
        const v l2 = Uyvy ? V::template srli16<8>(a2) : V::and_(a2, low);
        const v l3 = Uyvy ? V::template srli16<8>(a3) : V::and_(a3, low);
        const v h0 = Uyvy ? V::and_(a0, low) : V::template srli16<8>(a0);
        const v h1 = Uyvy ? V::and_(a1, low) : V::template srli16<8>(a1);
        const v h2 = Uyvy ? V::and_(a2, low) : V::template srli16<8>(a2);
        const v h3 = Uyvy ? V::and_(a3, low) : V::template srli16<8>(a3);
        unsigned char *q = out + 4 * i;
        pairs_out<V>(l0, l1, V::packus16(h0, h1), q);
        pairs_out<V>(l2, l3, V::packus16(h2, h3), q + 2 * V::bytes);
    }
    if (i < units) {
        (Uyvy ? scalar.uyvy : scalar.yuyv)(in + 4 * i, out + 4 * i, units - i);
    }
}

// Pixels V, U, Y, x: chroma per pixel, no sharing.
template <class V> void x86_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    using v = typename V::v;
    constexpr std::size_t step = V::bytes; // four registers of pixels
    const v low = V::set16(0x00FF);
    const v bias = V::set32(0x00008080);
    std::size_t i = head_units<V>(out, 2, units);
    if (i != 0) {
        scalar.yuv4(in, out, i);
    }
    for (; i + step <= units; i += step) {
        const unsigned char *p = in + 4 * i;
        v y[2], c[2];
        for (int k = 0; k < 2; ++k) {
            const v a0 = V::xor_(V::load(p + 2 * k * V::bytes), bias);
            const v a1 = V::xor_(V::load(p + (2 * k + 1) * V::bytes), bias);
            // Even bytes (V, Y) and odd bytes (U, x) of each pixel.
            const v e = V::packus16(V::and_(a0, low), V::and_(a1, low));
            const v o = V::packus16(V::template srli16<8>(a0), V::template srli16<8>(a1));
            y[k] = V::template srli16<8>(e);
            // (U | V << 8) as the pair kernels have it.
            c[k] = V::or_(V::and_(o, low), V::template slli16<8>(e));
        }
        v r[2], g[2], b[2];
        for (int k = 0; k < 2; ++k) {
            const ChromaSums<V> s = chroma_sums<V>(c[k]);
            r[k] = V::add16(y[k], s.rv);
            g[k] = V::sub16(y[k], s.g);
            b[k] = V::add16(y[k], s.bu);
        }
        v lo, hi;
        pack565<V>(V::packus16(r[0], r[1]), V::packus16(g[0], g[1]), V::packus16(b[0], b[1]), &lo,
                   &hi);
        unsigned char *q = out + 2 * i;
        V::store(q, V::order64(V::unpacklo8(lo, hi)));
        V::store(q + V::bytes, V::order64(V::unpackhi8(lo, hi)));
    }
    if (i < units) {
        scalar.yuv4(in + 4 * i, out + 2 * i, units - i);
    }
}

} // namespace
} // namespace csc_kernels
} // namespace lumograb
