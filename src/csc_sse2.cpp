// The x86 kernels on SSE2, which every x86_64 CPU has.
#include <emmintrin.h>

#include "csc_x86.h"

namespace lumograb {
namespace csc_kernels {

namespace {

struct Sse2 {
    using v = __m128i;
    static constexpr std::size_t bytes = 16;
    static v load(const unsigned char *p) {
        return _mm_loadu_si128(reinterpret_cast<const v *>(p));
    }
    static void store(unsigned char *p, v x) { _mm_storeu_si128(reinterpret_cast<v *>(p), x); }
    static v set8(int x) { return _mm_set1_epi8(static_cast<char>(x)); }
    static v set16(int x) { return _mm_set1_epi16(static_cast<short>(x)); }
    static v set32(int x) { return _mm_set1_epi32(x); }
    static v and_(v a, v b) { return _mm_and_si128(a, b); }
    static v or_(v a, v b) { return _mm_or_si128(a, b); }
    static v xor_(v a, v b) { return _mm_xor_si128(a, b); }
    static v add16(v a, v b) { return _mm_add_epi16(a, b); }
    static v sub16(v a, v b) { return _mm_sub_epi16(a, b); }
    template <int K> static v srai16(v a) { return _mm_srai_epi16(a, K); }
    template <int K> static v srli16(v a) { return _mm_srli_epi16(a, K); }
    template <int K> static v slli16(v a) { return _mm_slli_epi16(a, K); }
    static v packus16(v a, v b) { return _mm_packus_epi16(a, b); }
    static v unpacklo8(v a, v b) { return _mm_unpacklo_epi8(a, b); }
    static v unpackhi8(v a, v b) { return _mm_unpackhi_epi8(a, b); }
    static v unpacklo16(v a, v b) { return _mm_unpacklo_epi16(a, b); }
    static v unpackhi16(v a, v b) { return _mm_unpackhi_epi16(a, b); }
    static v order64(v a) { return a; }
};

void sse2_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_pairs<Sse2, false>(in, out, units);
}

void sse2_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_pairs<Sse2, true>(in, out, units);
}

void sse2_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_yuv4<Sse2>(in, out, units);
}

} // namespace

const KernelSet sse2 = {"sse2", sse2_yuyv, sse2_uyvy, sse2_yuv4};

} // namespace csc_kernels
} // namespace lumograb
