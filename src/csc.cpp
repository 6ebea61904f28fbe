#include "csc.h"

#include "csc_kernels.h"
#include "settings.h"

#include <cstdio>

#if defined(LUMOGRAB_CSC_NEON)
#include <sys/auxv.h>
#ifndef HWCAP_ARM_NEON
#define HWCAP_ARM_NEON (1 << 12)
#endif
#endif

namespace lumograb {

namespace {

inline unsigned char clamp255(int x) {
    return static_cast<unsigned char>(x < 0 ? 0 : (x > 255 ? 255 : x));
}

// The chroma terms of a unit. Each term is shifted on its own (arithmetic
// shifts round toward minus infinity) and the terms are summed exactly.
struct Chroma {
    int gu, gv, rv, bu;
};

inline Chroma chroma(int U, int V) {
    int u = U - 128;
    int v = V - 128;
    return Chroma{(u >> 2) + (u >> 4) + (u >> 5), (v >> 1) + (v >> 3) + (v >> 4) + (v >> 5),
                  v + (v >> 2) + (v >> 3) + (v >> 5), u + (u >> 1) + (u >> 2) + (u >> 6)};
}

inline void pixel(int y, const Chroma &c, unsigned char *dst) {
    unsigned char R = clamp255(y + c.rv);
    unsigned char G = clamp255(y - c.gu - c.gv);
    unsigned char B = clamp255(y + c.bu);
    dst[0] = static_cast<unsigned char>(((G & 0x1C) << 3) | (B >> 3));
    dst[1] = static_cast<unsigned char>((R & 0xF8) | (G >> 5));
}

inline void two_pixels(int y0, int y1, int U, int V, unsigned char *dst) {
    Chroma c = chroma(U, V);
    pixel(y0, c, dst);
    pixel(y1, c, dst + 2);
}

// The converters take non-const pointers (that is their interface); the
// runs below only read through them.
void scalar_yuyv(const unsigned char *in, unsigned char *out, std::size_t units) {
    unsigned char *src = const_cast<unsigned char *>(in);
    for (std::size_t i = 0; i < units; ++i) {
        yuyvtorgb565(src + 4 * i, out + 4 * i);
    }
}

void scalar_uyvy(const unsigned char *in, unsigned char *out, std::size_t units) {
    unsigned char *src = const_cast<unsigned char *>(in);
    for (std::size_t i = 0; i < units; ++i) {
        uyvytorgb565(src + 4 * i, out + 4 * i);
    }
}

void scalar_yuv4(const unsigned char *in, unsigned char *out, std::size_t units) {
    unsigned char *src = const_cast<unsigned char *>(in);
    for (std::size_t i = 0; i < units; ++i) {
        yuv32torgb565(src + 4 * i, out + 2 * i);
    }
}

} // namespace

void yuyvtorgb565(unsigned char *yuyv, unsigned char *dst) {
    two_pixels(yuyv[0], yuyv[2], yuyv[1], yuyv[3], dst);
}

void uyvytorgb565(unsigned char *uyvy, unsigned char *dst) {
    two_pixels(uyvy[1], uyvy[3], uyvy[0], uyvy[2], dst);
}

void yuv32torgb565(unsigned char *yuv, unsigned char *dst) {
    Chroma c = chroma(yuv[1], yuv[0]);
    pixel(yuv[2], c, dst);
}

namespace csc_kernels {

const KernelSet scalar = {"scalar", scalar_yuyv, scalar_uyvy, scalar_yuv4};

namespace {

struct Available {
    const KernelSet *sets[4];
    std::size_t count = 0;
    Available() {
        sets[count++] = &scalar;
#if defined(LUMOGRAB_CSC_SSE2)
        sets[count++] = &sse2;
#endif
#if defined(LUMOGRAB_CSC_AVX2)
        // May run from a constructor (test registration), before the
        // compiler's own CPU probe has run.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) {
            sets[count++] = &avx2;
        }
#endif
#if defined(LUMOGRAB_CSC_NEON)
        // armhf does not promise NEON; the kernel asks for it on its own.
        if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) {
            sets[count++] = &neon;
        }
#endif
    }
};

const Available &available_sets() {
    static const Available sets;
    return sets;
}

} // namespace

std::size_t available(const KernelSet *const **sets) {
    const Available &a = available_sets();
    *sets = a.sets;
    return a.count;
}

const KernelSet &active() {
    static const KernelSet &best = *available_sets().sets[available_sets().count - 1];
    return best;
}

} // namespace csc_kernels

void software_csc(unsigned char *inbuf, unsigned char *outbuf, int xres, int yres) {
    const int fmt = g_cap_fmt;
    // The pixel count is the 32-bit product; it is formed without signed
    // overflow so that absurd sizes cannot be undefined behaviour.
    const int n = static_cast<int>(static_cast<unsigned>(xres) * static_cast<unsigned>(yres));
    if (fmt == FOURCC_YUV4) {
        if (n <= 0) {
            return;
        }
        csc_kernels::active().yuv4(inbuf, outbuf, static_cast<std::size_t>(n));
    } else if (fmt == FOURCC_YUYV) {
        const int g = n / 2;
        if (g <= 0) {
            return;
        }
        csc_kernels::active().yuyv(inbuf, outbuf, static_cast<std::size_t>(g));
    } else if (fmt == FOURCC_UYVY) {
        const int g = n / 2;
        if (g <= 0) {
            return;
        }
        csc_kernels::active().uyvy(inbuf, outbuf, static_cast<std::size_t>(g));
    } else {
        std::printf("Unsupport format in %s\n", "software_csc");
    }
}

} // namespace lumograb
