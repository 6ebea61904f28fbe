// The conversion kernels, one set per instruction set. Internal: a
// conversion plan takes its row kernels from the one set picked for the CPU
// it runs on (active()); the tests and the benchmarks call each set
// directly and compare it with the reference.
#pragma once

#include "csc.h"
#include "csc_rows.h"

#include <cstddef>

namespace lumograb {
namespace csc_kernels {

// Every input row kind into one output layout.
struct Runs {
    // Packed 4:2:2 in its four sample orders, and YUV4 (`units` pixels).
    RunFn yuyv;
    RunFn uyvy;
    RunFn yuv4;
    RunFn yvyu;
    RunFn vyuy;
    Nv12Fn nv12;
    Nv12Fn nv21;
    GreyFn grey;
    BayerFn bayer8;
};

struct KernelSet {
    const char *name;
    Runs rgb565;
    Runs xrgb8888;
    Runs xbgr8888;

    // Out of line: csc_neon.cpp, built with NEON flags, sees this header,
    // and no inline code may come from there.
    const Runs &to(csc_layout layout) const;
};

// The plain reference every other set must match byte for byte: the
// definitions pixel by pixel, in C++.
extern const KernelSet scalar;

// The reference rows by output layout, for the sets to take where they have
// no kernel of their own for a row kind. Defined (and instantiated for the
// three layouts) with the reference set.
template <csc_layout L>
void scalar_yvyu(const unsigned char *in, unsigned char *out, std::size_t units);
template <csc_layout L>
void scalar_vyuy(const unsigned char *in, unsigned char *out, std::size_t units);
template <csc_layout L>
void scalar_nv12(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                 unsigned char *out0, unsigned char *out1, std::size_t pairs);
template <csc_layout L>
void scalar_nv21(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                 unsigned char *out0, unsigned char *out1, std::size_t pairs);
template <csc_layout L>
void scalar_grey(const unsigned char *y, unsigned char *out, std::size_t pixels);
template <csc_layout L>
void scalar_bayer8(const unsigned char *above, const unsigned char *row, const unsigned char *below,
                   unsigned char *out, std::size_t width, unsigned phase);

#if defined(LUMOGRAB_CSC_SSE2)
extern const KernelSet sse2;
#endif
#if defined(LUMOGRAB_CSC_AVX2)
extern const KernelSet avx2;
#endif
#if defined(LUMOGRAB_CSC_NEON)
extern const KernelSet neon;
#endif

// The sets this build holds that this CPU can run, the reference first and
// the fastest last. Returns how many there are; *sets points at them.
std::size_t available(const KernelSet *const **sets);

// The set the conversion uses: the last of available(), chosen once.
const KernelSet &active();

} // namespace csc_kernels
} // namespace lumograb
