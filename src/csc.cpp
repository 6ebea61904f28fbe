#include "csc.h"

#include "csc_kernels.h"
#include "settings.h"

#include <cstdio>

#if defined(LUMOGRAB_CSC_NEON) && defined(__arm__)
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

// The saturated channels of the pixel of luma y under the chroma terms c.
struct Rgb {
    unsigned char r, g, b;
};

inline Rgb rgb(int y, const Chroma &c) {
    return Rgb{clamp255(y + c.rv), clamp255(y - c.gu - c.gv), clamp255(y + c.bu)};
}

inline void pixel(int y, const Chroma &c, unsigned char *dst) {
    const Rgb p = rgb(y, c);
    dst[0] = static_cast<unsigned char>(((p.g & 0x1C) << 3) | (p.b >> 3));
    dst[1] = static_cast<unsigned char>((p.r & 0xF8) | (p.g >> 5));
}

// The unused fourth byte is written as 0xFF, so that a reader taking it for
// alpha sees an opaque picture.
template <csc_layout L> inline void pixel_out(int y, const Chroma &c, unsigned char *dst) {
    if (L == CSC_RGB565) {
        pixel(y, c, dst);
        return;
    }
    const Rgb p = rgb(y, c);
    dst[0] = L == CSC_XRGB8888 ? p.b : p.r;
    dst[1] = p.g;
    dst[2] = L == CSC_XRGB8888 ? p.r : p.b;
    dst[3] = 0xFF;
}

template <csc_layout L> constexpr std::size_t pixel_bytes() {
    return L == CSC_RGB565 ? 2 : 4;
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

// The same arithmetic into the 32-bit layouts. Sample positions in a unit:
// luma 0 and 1, then U and V.
template <csc_layout L, int Y0, int Y1, int U, int V>
void scalar_pairs(const unsigned char *in, unsigned char *out, std::size_t units) {
    constexpr std::size_t px = pixel_bytes<L>();
    for (std::size_t i = 0; i < units; ++i, in += 4, out += 2 * px) {
        const Chroma c = chroma(in[U], in[V]);
        pixel_out<L>(in[Y0], c, out);
        pixel_out<L>(in[Y1], c, out + px);
    }
}

template <csc_layout L>
void scalar_pixels(const unsigned char *in, unsigned char *out, std::size_t units) {
    constexpr std::size_t px = pixel_bytes<L>();
    for (std::size_t i = 0; i < units; ++i, in += 4, out += px) {
        pixel_out<L>(in[2], chroma(in[1], in[0]), out);
    }
}

// The last pixel of a row of odd width in YUYV or UYVY: its half unit holds
// its luma and U but not V, which is taken from the pair before it in the
// row (chroma is shared between neighbours anyway); a row one pixel wide has
// no V at all and gets none (V = 128). Reads nothing beyond the row.
template <csc_layout L>
void lone_pixel(const unsigned char *half, bool uyvy, bool has_left, unsigned char *dst) {
    const int Y = uyvy ? half[1] : half[0];
    const int U = uyvy ? half[0] : half[1];
    const int V = has_left ? (uyvy ? half[-2] : half[-1]) : 128;
    pixel_out<L>(Y, chroma(U, V), dst);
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

const Runs &KernelSet::to(csc_layout layout) const {
    return layout == CSC_XRGB8888 ? xrgb8888 : (layout == CSC_XBGR8888 ? xbgr8888 : rgb565);
}

const KernelSet scalar = {
    "scalar",
    {scalar_yuyv, scalar_uyvy, scalar_yuv4},
    {scalar_pairs<CSC_XRGB8888, 0, 2, 1, 3>, scalar_pairs<CSC_XRGB8888, 1, 3, 0, 2>,
     scalar_pixels<CSC_XRGB8888>},
    {scalar_pairs<CSC_XBGR8888, 0, 2, 1, 3>, scalar_pairs<CSC_XBGR8888, 1, 3, 0, 2>,
     scalar_pixels<CSC_XBGR8888>},
};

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
#if defined(LUMOGRAB_CSC_NEON) && defined(__arm__)
        // armhf does not promise NEON; the kernel asks for it on its own.
        if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) {
            sets[count++] = &neon;
        }
#elif defined(LUMOGRAB_CSC_NEON)
        // Advanced SIMD is part of AArch64 itself.
        sets[count++] = &neon;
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
        csc_kernels::active().rgb565.yuv4(inbuf, outbuf, static_cast<std::size_t>(n));
    } else if (fmt == FOURCC_YUYV) {
        const int g = n / 2;
        if (g <= 0) {
            return;
        }
        csc_kernels::active().rgb565.yuyv(inbuf, outbuf, static_cast<std::size_t>(g));
    } else if (fmt == FOURCC_UYVY) {
        const int g = n / 2;
        if (g <= 0) {
            return;
        }
        csc_kernels::active().rgb565.uyvy(inbuf, outbuf, static_cast<std::size_t>(g));
    } else {
        std::printf("Unsupport format in %s\n", "software_csc");
    }
}

void csc_convert(const unsigned char *in, std::size_t in_stride, unsigned char *out,
                 std::size_t out_stride, int w, int h, int fmt, csc_layout layout) {
    const bool pairs = fmt == FOURCC_YUYV || fmt == FOURCC_UYVY;
    if (!pairs && fmt != FOURCC_YUV4) {
        // The frame's one line, as software_csc prints it: a run shows the
        // same text whichever of the two converts its frames.
        std::printf("Unsupport format in %s\n", "software_csc");
        return;
    }
    if (w <= 0 || h <= 0) {
        return;
    }
    const csc_kernels::Runs &runs = csc_kernels::active().to(layout);
    const csc_kernels::RunFn run =
        fmt == FOURCC_YUYV ? runs.yuyv : (fmt == FOURCC_UYVY ? runs.uyvy : runs.yuv4);
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t rows = static_cast<std::size_t>(h);
    const std::size_t in_row = width * static_cast<std::size_t>(csc_bytes_per_pixel(fmt));
    // Any other layout value is taken as RGB565, as the kernel table takes it.
    const std::size_t px = layout == CSC_XRGB8888 || layout == CSC_XBGR8888 ? 4 : 2;
    const std::size_t out_row = width * px;
    const bool odd = pairs && (width & 1) != 0;
    if (in_stride == in_row && out_stride == out_row && !odd) {
        // Rows back to back on both sides: the picture is one run.
        run(in, out, pairs ? width / 2 * rows : width * rows);
        return;
    }
    const std::size_t units = pairs ? width / 2 : width;
    const bool uyvy = fmt == FOURCC_UYVY;
    for (std::size_t y = 0; y < rows; ++y, in += in_stride, out += out_stride) {
        if (units != 0) {
            run(in, out, units);
        }
        if (odd) {
            const unsigned char *half = in + 4 * units;
            unsigned char *dst = out + out_row - px;
            if (layout == CSC_XRGB8888) {
                lone_pixel<CSC_XRGB8888>(half, uyvy, units != 0, dst);
            } else if (layout == CSC_XBGR8888) {
                lone_pixel<CSC_XBGR8888>(half, uyvy, units != 0, dst);
            } else {
                lone_pixel<CSC_RGB565>(half, uyvy, units != 0, dst);
            }
        }
    }
}

} // namespace lumograb
