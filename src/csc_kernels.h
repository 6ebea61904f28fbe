// The conversion kernels behind software_csc and csc_convert, one set per
// instruction set. Internal: the conversion picks one set for the CPU it
// runs on; the tests and the benchmark call each set directly and compare it
// with the reference.
#pragma once

#include "csc.h"

#include <cstddef>

namespace lumograb {
namespace csc_kernels {

// Converts `units` consecutive units (pixel pairs for YUYV and UYVY, pixels
// for YUV4) from `in` to one output layout at `out`. Reads 4 bytes per unit
// and writes 2 (RGB565) or 4 (32-bit) bytes per pixel, nothing outside
// those. No alignment needed.
using RunFn = void (*)(const unsigned char *in, unsigned char *out, std::size_t units);

// The three input layouts into one output layout.
struct Runs {
    RunFn yuyv;
    RunFn uyvy;
    RunFn yuv4;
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

// The set the conversion uses: the last of available(), chosen once.
const KernelSet &active();

} // namespace csc_kernels
} // namespace lumograb
