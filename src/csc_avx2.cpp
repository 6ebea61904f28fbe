// The x86 kernels on AVX2, compiled with -mavx2 and entered only when the CPU has it.
#include <immintrin.h>

#include "csc_x86.h"

namespace lumograb {
namespace csc_kernels {

namespace {

struct Avx2 {
    using v = __m256i;
    static constexpr std::size_t bytes = 32;
    static v load(const unsigned char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const v *>(p));
    }
    static void store(unsigned char *p, v x) { _mm256_storeu_si256(reinterpret_cast<v *>(p), x); }
    static v set8(int x) { return _mm256_set1_epi8(static_cast<char>(x)); }
    static v set16(int x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    static v set32(int x) { return _mm256_set1_epi32(x); }
    static v and_(v a, v b) { return _mm256_and_si256(a, b); }
    static v or_(v a, v b) { return _mm256_or_si256(a, b); }
    static v xor_(v a, v b) { return _mm256_xor_si256(a, b); }
    static v add16(v a, v b) { return _mm256_add_epi16(a, b); }
    static v sub16(v a, v b) { return _mm256_sub_epi16(a, b); }
    template <int K> static v srai16(v a) { return _mm256_srai_epi16(a, K); }
    template <int K> static v srli16(v a) { return _mm256_srli_epi16(a, K); }
    template <int K> static v slli16(v a) { return _mm256_slli_epi16(a, K); }
    static v packus16(v a, v b) { return _mm256_packus_epi16(a, b); }
    static v unpacklo8(v a, v b) { return _mm256_unpacklo_epi8(a, b); }
    static v unpackhi8(v a, v b) { return _mm256_unpackhi_epi8(a, b); }
    static v unpacklo16(v a, v b) { return _mm256_unpacklo_epi16(a, b); }
    static v unpackhi16(v a, v b) { return _mm256_unpackhi_epi16(a, b); }
    static v order64(v a) { return _mm256_permute4x64_epi64(a, 0xD8); }
};

void avx2_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_pairs<Avx2, false>(in, out, units);
}

void avx2_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_pairs<Avx2, true>(in, out, units);
}

void avx2_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    x86_yuv4<Avx2>(in, out, units);
}

} // namespace

const KernelSet avx2 = {"avx2", avx2_yuyv, avx2_uyvy, avx2_yuv4};

} // namespace csc_kernels
} // namespace lumograb
