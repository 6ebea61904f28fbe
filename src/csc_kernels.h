// The conversion kernels behind software_csc, one set per instruction set.
// Internal: software_csc picks one set for the CPU it runs on; the tests and
// the benchmark call each set directly and compare it with the reference.
#pragma once

#include <cstddef>

namespace lumograb {
namespace csc_kernels {

// Converts `units` consecutive units (pixel pairs for YUYV and UYVY, pixels
// for YUV4) from `in` to RGB565 at `out`. Reads 4 bytes and writes 4 (pair)
// or 2 (pixel) bytes per unit, nothing outside those. No alignment needed.
using RunFn = void (*)(const unsigned char *in, unsigned char *out, std::size_t units);

struct KernelSet {
    const char *name;
    RunFn yuyv;
    RunFn uyvy;
    RunFn yuv4;
};

// The plain reference every other set must match byte for byte: the unit
// converters called one unit after another.
extern const KernelSet scalar;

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

// The set software_csc uses: the last of available(), chosen once.
const KernelSet &active();

} // namespace csc_kernels
} // namespace lumograb
