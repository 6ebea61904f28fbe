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

// One pixel of channels into the output layout: RGB565 keeps the top 5, 6
// and 5 bits, as every YUV pixel has always been packed. The unused fourth
// byte is written as 0xFF, so that a reader taking it for alpha sees an
// opaque picture.
template <csc_layout L> inline void put(const Rgb &p, unsigned char *dst) {
    if (L == CSC_RGB565) {
        dst[0] = static_cast<unsigned char>(((p.g & 0x1C) << 3) | (p.b >> 3));
        dst[1] = static_cast<unsigned char>((p.r & 0xF8) | (p.g >> 5));
        return;
    }
    dst[0] = L == CSC_XRGB8888 ? p.b : p.r;
    dst[1] = p.g;
    dst[2] = L == CSC_XRGB8888 ? p.r : p.b;
    dst[3] = 0xFF;
}

template <csc_layout L> inline void pixel_out(int y, const Chroma &c, unsigned char *dst) {
    put<L>(rgb(y, c), dst);
}

template <csc_layout L> constexpr std::size_t pixel_bytes() {
    return L == CSC_RGB565 ? 2 : 4;
}

inline void pixel(int y, const Chroma &c, unsigned char *dst) {
    pixel_out<CSC_RGB565>(y, c, dst);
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

// Column x's neighbours in a line of n samples, reflected at the edges: -1
// is 1 and n is n - 2; a line of one sample has only column 0.
inline std::size_t left_of(std::size_t x, std::size_t n) {
    return x != 0 ? x - 1 : (n > 1 ? 1 : 0);
}
inline std::size_t right_of(std::size_t x, std::size_t n) {
    return x + 1 < n ? x + 1 : (n > 1 ? n - 2 : 0);
}

// The demosaic of one row, for any sample depth: at(line, x) gives the 8
// bits the kernel works with of sample x of a line. See BayerFn.
template <csc_layout L, typename At>
inline void demosaic_row(const unsigned char *above, const unsigned char *row,
                         const unsigned char *below, unsigned char *out, std::size_t width,
                         unsigned phase, At at) {
    constexpr std::size_t px = pixel_bytes<L>();
    const std::size_t red_x = phase & 1;
    const bool red_row = (phase & 2) == 0;
    for (std::size_t x = 0; x < width; ++x, out += px) {
        const std::size_t w = left_of(x, width);
        const std::size_t e = right_of(x, width);
        const int s = at(row, x);
        const bool on_red_column = (x & 1) == red_x;
        Rgb p{};
        if (red_row == on_red_column) {
            // A red or a blue site: green from the four sides, the other
            // colour from the four corners.
            const int g = (at(above, x) + at(below, x) + at(row, w) + at(row, e) + 2) >> 2;
            const int d = (at(above, w) + at(above, e) + at(below, w) + at(below, e) + 2) >> 2;
            const unsigned char own = static_cast<unsigned char>(s);
            const unsigned char other = static_cast<unsigned char>(d);
            p = red_row ? Rgb{own, static_cast<unsigned char>(g), other}
                        : Rgb{other, static_cast<unsigned char>(g), own};
        } else {
            // A green site: the colour of its row from the sides, the other
            // from above and below.
            const unsigned char across =
                static_cast<unsigned char>((at(row, w) + at(row, e) + 1) >> 1);
            const unsigned char along =
                static_cast<unsigned char>((at(above, x) + at(below, x) + 1) >> 1);
            const unsigned char g = static_cast<unsigned char>(s);
            p = red_row ? Rgb{across, g, along} : Rgb{along, g, across};
        }
        put<L>(p, out);
    }
}

inline int byte_at(const unsigned char *line, std::size_t x) {
    return line[x];
}

} // namespace

namespace csc_kernels {

template <csc_layout L>
void scalar_yvyu(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar_pairs<L, 0, 2, 3, 1>(in, out, units);
}

template <csc_layout L>
void scalar_vyuy(const unsigned char *in, unsigned char *out, std::size_t units) {
    scalar_pairs<L, 1, 3, 2, 0>(in, out, units);
}

namespace {

template <csc_layout L, int U, int V>
void nv_rows(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
             unsigned char *out0, unsigned char *out1, std::size_t pairs) {
    constexpr std::size_t px = pixel_bytes<L>();
    for (std::size_t i = 0; i < pairs; ++i) {
        const Chroma c = chroma(uv[2 * i + U], uv[2 * i + V]);
        pixel_out<L>(y0[2 * i], c, out0 + 2 * i * px);
        pixel_out<L>(y0[2 * i + 1], c, out0 + (2 * i + 1) * px);
        pixel_out<L>(y1[2 * i], c, out1 + 2 * i * px);
        pixel_out<L>(y1[2 * i + 1], c, out1 + (2 * i + 1) * px);
    }
}

} // namespace

template <csc_layout L>
void scalar_nv12(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                 unsigned char *out0, unsigned char *out1, std::size_t pairs) {
    nv_rows<L, 0, 1>(y0, y1, uv, out0, out1, pairs);
}

template <csc_layout L>
void scalar_nv21(const unsigned char *y0, const unsigned char *y1, const unsigned char *uv,
                 unsigned char *out0, unsigned char *out1, std::size_t pairs) {
    nv_rows<L, 1, 0>(y0, y1, uv, out0, out1, pairs);
}

template <csc_layout L>
void scalar_grey(const unsigned char *y, unsigned char *out, std::size_t pixels) {
    constexpr std::size_t px = pixel_bytes<L>();
    for (std::size_t i = 0; i < pixels; ++i) {
        put<L>(Rgb{y[i], y[i], y[i]}, out + i * px);
    }
}

template <csc_layout L>
void scalar_bayer8(const unsigned char *above, const unsigned char *row, const unsigned char *below,
                   unsigned char *out, std::size_t width, unsigned phase) {
    demosaic_row<L>(above, row, below, out, width, phase, byte_at);
}

#define LUMOGRAB_SCALAR_ROWS(L)                                                                    \
    template void scalar_yvyu<L>(const unsigned char *, unsigned char *, std::size_t);             \
    template void scalar_vyuy<L>(const unsigned char *, unsigned char *, std::size_t);             \
    template void scalar_nv12<L>(const unsigned char *, const unsigned char *,                     \
                                 const unsigned char *, unsigned char *, unsigned char *,          \
                                 std::size_t);                                                     \
    template void scalar_nv21<L>(const unsigned char *, const unsigned char *,                     \
                                 const unsigned char *, unsigned char *, unsigned char *,          \
                                 std::size_t);                                                     \
    template void scalar_grey<L>(const unsigned char *, unsigned char *, std::size_t);             \
    template void scalar_bayer8<L>(const unsigned char *, const unsigned char *,                   \
                                   const unsigned char *, unsigned char *, std::size_t, unsigned);
LUMOGRAB_SCALAR_ROWS(CSC_RGB565)
LUMOGRAB_SCALAR_ROWS(CSC_XRGB8888)
LUMOGRAB_SCALAR_ROWS(CSC_XBGR8888)
#undef LUMOGRAB_SCALAR_ROWS

} // namespace csc_kernels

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

#define LUMOGRAB_SCALAR_REST(L)                                                                    \
    scalar_yvyu<L>, scalar_vyuy<L>, scalar_nv12<L>, scalar_nv21<L>, scalar_grey<L>, scalar_bayer8<L>

const KernelSet scalar = {
    "scalar",
    {scalar_yuyv, scalar_uyvy, scalar_yuv4, LUMOGRAB_SCALAR_REST(CSC_RGB565)},
    {scalar_pairs<CSC_XRGB8888, 0, 2, 1, 3>, scalar_pairs<CSC_XRGB8888, 1, 3, 0, 2>,
     scalar_pixels<CSC_XRGB8888>, LUMOGRAB_SCALAR_REST(CSC_XRGB8888)},
    {scalar_pairs<CSC_XBGR8888, 0, 2, 1, 3>, scalar_pairs<CSC_XBGR8888, 1, 3, 0, 2>,
     scalar_pixels<CSC_XBGR8888>, LUMOGRAB_SCALAR_REST(CSC_XBGR8888)},
};
#undef LUMOGRAB_SCALAR_REST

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
