#include "csc.h"

#include "csc_kernels.h"
#include "pixel_format.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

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

namespace {

void print_unsupported() {
    std::printf("Unsupport format in %s\n", "software_csc");
}

// True when every colour plane of the view holds the lines the picture
// takes there: reading them never passes a plane's length.
bool view_holds_picture(const frame_view &v) {
    const pixel_format_info &f = *v.format;
    if (v.planes < f.planes) {
        return false;
    }
    for (int p = 0; p < f.planes; ++p) {
        const uint64_t line = plane_line_bytes(f, p, static_cast<uint32_t>(v.width));
        const uint64_t rows = plane_rows(f, p, static_cast<uint32_t>(v.height));
        const frame_plane &pl = v.plane[p];
        if (pl.data == nullptr || line > pl.length) {
            return false;
        }
        // (rows - 1) * stride + line <= length, without overflow.
        if (rows > 1 && (pl.length - line) / (rows - 1) < pl.stride) {
            return false;
        }
    }
    return true;
}

// A line of YUV samples with chroma from planes (or interleaved pairs):
// pixel x takes the chroma sample x / h_sub, `step` bytes apart, unchanged.
template <csc_layout L>
void yuv_line(const unsigned char *y, const unsigned char *u, const unsigned char *v,
              std::size_t step, unsigned h_sub, unsigned char *out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t c = x / h_sub * step;
        pixel_out<L>(y[x], chroma(u[c], v[c]), out + x * pixel_bytes<L>());
    }
}

// Packed 4:2:2 in any sample order (order: positions of Y0, U, Y1, V). The
// last pixel of an odd line stands in half a unit that holds its luma and
// one chroma sample; the other sample comes from the pair before it (128,
// no colour, in a line one pixel wide).
template <csc_layout L>
void packed422_line(const unsigned char *in, const uint8_t *order, csc_kernels::RunFn run,
                    unsigned char *out, std::size_t width) {
    const std::size_t units = width / 2;
    if (run != nullptr) {
        if (units != 0) {
            run(in, out, units);
        }
    } else {
        for (std::size_t i = 0; i < units; ++i) {
            const unsigned char *u = in + 4 * i;
            const Chroma c = chroma(u[order[1]], u[order[3]]);
            pixel_out<L>(u[order[0]], c, out + 2 * i * pixel_bytes<L>());
            pixel_out<L>(u[order[2]], c, out + (2 * i + 1) * pixel_bytes<L>());
        }
    }
    if ((width & 1) != 0) {
        const unsigned char *half = in + 4 * units;
        auto sample = [&](int pos) {
            if (pos < 2) {
                return static_cast<int>(half[pos]);
            }
            return units != 0 ? static_cast<int>(half[pos - 4]) : 128;
        };
        pixel_out<L>(half[order[0]], chroma(sample(order[1]), sample(order[3])),
                     out + (width - 1) * pixel_bytes<L>());
    }
}

// The top 8 bits of the `bits`-bit sample in the low bits of the little-
// endian word at p; the bits above it are not part of the sample.
inline int top8_of_word(const unsigned char *p, unsigned bits) {
    const unsigned w = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    return static_cast<int>((w & ((1u << bits) - 1)) >> (bits - 8));
}

// A 5- or 6-bit channel widened to 8 bits by repeating its top bits.
inline unsigned char widen5(unsigned c) {
    return static_cast<unsigned char>(c << 3 | c >> 2);
}
inline unsigned char widen6(unsigned c) {
    return static_cast<unsigned char>(c << 2 | c >> 4);
}

template <csc_layout L>
void rgb_line(const pixel_format_info &f, const unsigned char *in, unsigned char *out,
              std::size_t width) {
    constexpr std::size_t px = pixel_bytes<L>();
    if (f.block_bytes == 2) {
        for (std::size_t x = 0; x < width; ++x, in += 2, out += px) {
            const unsigned w = static_cast<unsigned>(in[0]) | static_cast<unsigned>(in[1]) << 8;
            if (f.bits == 5) {
                put<L>(Rgb{widen5(w >> 11), widen6((w >> 5) & 63), widen5(w & 31)}, out);
            } else {
                // 4:4:4 with alpha or padding in the top four bits.
                put<L>(Rgb{static_cast<unsigned char>(((w >> 8) & 15) * 17),
                           static_cast<unsigned char>(((w >> 4) & 15) * 17),
                           static_cast<unsigned char>((w & 15) * 17)},
                       out);
            }
        }
        return;
    }
    const std::size_t step = f.block_bytes;
    for (std::size_t x = 0; x < width; ++x, in += step, out += px) {
        put<L>(Rgb{in[f.order[0]], in[f.order[1]], in[f.order[2]]}, out);
    }
}

bool same_order(const uint8_t *a, std::initializer_list<int> b) {
    std::size_t i = 0;
    for (int x : b) {
        if (a[i++] != x) {
            return false;
        }
    }
    return true;
}

template <csc_layout L>
void convert_frame(const frame_view &v, unsigned char *out, std::size_t out_stride) {
    const pixel_format_info &f = *v.format;
    const csc_kernels::Runs &runs = csc_kernels::active().to(L);
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const frame_plane &p0 = v.plane[0];
    auto line = [&](int p, std::size_t y) { return v.plane[p].data + y * v.plane[p].stride; };

    switch (f.family) {
    case PIX_PACKED_422: {
        const uint8_t *o = f.order;
        csc_kernels::RunFn run = same_order(o, {0, 1, 2, 3})   ? runs.yuyv
                                 : same_order(o, {1, 0, 3, 2}) ? runs.uyvy
                                 : same_order(o, {0, 3, 2, 1}) ? runs.yvyu
                                 : same_order(o, {1, 2, 3, 0}) ? runs.vyuy
                                                               : nullptr;
        if (run != nullptr && (width & 1) == 0 && p0.stride == 2 * width &&
            out_stride == width * pixel_bytes<L>()) {
            // Lines back to back on both sides: the picture is one run.
            run(p0.data, out, width / 2 * rows);
            return;
        }
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            packed422_line<L>(line(0, y), o, run, out, width);
        }
        return;
    }
    case PIX_PACKED_444: {
        // The kernels' pixel takes Y, U and V from bytes 2, 1 and 0.
        const bool kernel = same_order(f.order, {2, 1, 0});
        if (kernel && p0.stride == 4 * width && out_stride == width * pixel_bytes<L>()) {
            runs.yuv4(p0.data, out, width * rows);
            return;
        }
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            const unsigned char *in = line(0, y);
            if (kernel) {
                runs.yuv4(in, out, width);
                continue;
            }
            for (std::size_t x = 0; x < width; ++x, in += 4) {
                pixel_out<L>(in[f.order[0]], chroma(in[f.order[1]], in[f.order[2]]),
                             out + x * pixel_bytes<L>());
            }
        }
        return;
    }
    case PIX_SEMI_PLANAR: {
        const std::size_t u = f.order[0] == 0 ? 0 : 1;
        if (f.h_sub == 2 && f.v_sub == 2) {
            // Two lines at a time share their chroma line; the odd last
            // line is given as both, and the last column of an odd width
            // uses its half block.
            const csc_kernels::Nv12Fn run = u == 0 ? runs.nv12 : runs.nv21;
            const std::size_t pairs = width / 2;
            for (std::size_t y = 0; y < rows; y += 2) {
                const std::size_t y1 = y + 1 < rows ? y + 1 : y;
                const unsigned char *c = line(1, y / 2);
                unsigned char *o0 = out + y * out_stride;
                unsigned char *o1 = out + y1 * out_stride;
                if (pairs != 0) {
                    run(line(0, y), line(0, y1), c, o0, o1, pairs);
                }
                if ((width & 1) != 0) {
                    const std::size_t x = width - 1;
                    yuv_line<L>(line(0, y) + x, c + 2 * pairs + u, c + 2 * pairs + (1 - u), 2, 2,
                                o0 + x * pixel_bytes<L>(), 1);
                    yuv_line<L>(line(0, y1) + x, c + 2 * pairs + u, c + 2 * pairs + (1 - u), 2, 2,
                                o1 + x * pixel_bytes<L>(), 1);
                }
            }
            return;
        }
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            const unsigned char *c = line(1, y / f.v_sub);
            yuv_line<L>(line(0, y), c + u, c + (1 - u), 2, f.h_sub, out, width);
        }
        return;
    }
    case PIX_PLANAR: {
        const int up = f.order[0] == 0 ? 1 : 2;
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            const std::size_t cy = y / f.v_sub;
            yuv_line<L>(line(0, y), line(up, cy), line(3 - up, cy), 1, f.h_sub, out, width);
        }
        return;
    }
    case PIX_LUMA:
        if (f.bits == 8 && p0.stride == width && out_stride == width * pixel_bytes<L>()) {
            runs.grey(p0.data, out, width * rows);
            return;
        }
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            const unsigned char *in = line(0, y);
            if (f.bits == 8) {
                runs.grey(in, out, width);
                continue;
            }
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned char g =
                    static_cast<unsigned char>(top8_of_word(in + 2 * x, f.bits));
                put<L>(Rgb{g, g, g}, out + x * pixel_bytes<L>());
            }
        }
        return;
    case PIX_RGB:
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            rgb_line<L>(f, line(0, y), out, width);
        }
        return;
    case PIX_BAYER: {
        const unsigned bits = f.bits;
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            // The lines above and below, reflected at the top and bottom.
            const unsigned char *above = line(0, y != 0 ? y - 1 : (rows > 1 ? 1 : 0));
            const unsigned char *below = line(0, y + 1 < rows ? y + 1 : (rows > 1 ? rows - 2 : 0));
            const unsigned phase = f.order[0] ^ static_cast<unsigned>((y & 1) << 1);
            if (f.block_px == 4) {
                // MIPI-packed: each 5-byte group holds the top 8 bits of
                // four pixels, then a byte of their low bits.
                demosaic_row<L>(above, line(0, y), below, out, width, phase,
                                [](const unsigned char *l, std::size_t x) {
                                    return static_cast<int>(l[x / 4 * 5 + x % 4]);
                                });
            } else if (bits == 8) {
                runs.bayer8(above, line(0, y), below, out, width, phase);
            } else {
                demosaic_row<L>(above, line(0, y), below, out, width, phase,
                                [bits](const unsigned char *l, std::size_t x) {
                                    return top8_of_word(l + 2 * x, bits);
                                });
            }
        }
        return;
    }
    case PIX_COMPRESSED:
        return;
    }
}

} // namespace

bool csc_convert_frame(const frame_view &in, unsigned char *out, std::size_t out_stride,
                       csc_layout layout) {
    if (in.format == nullptr || !pixel_format_shown(in.format->fourcc)) {
        print_unsupported();
        return false;
    }
    if (in.width <= 0 || in.height <= 0) {
        return true;
    }
    if (!view_holds_picture(in)) {
        return false;
    }
    if (layout == CSC_XRGB8888) {
        convert_frame<CSC_XRGB8888>(in, out, out_stride);
    } else if (layout == CSC_XBGR8888) {
        convert_frame<CSC_XBGR8888>(in, out, out_stride);
    } else {
        // Any other layout value is taken as RGB565, as the kernel table
        // takes it.
        convert_frame<CSC_RGB565>(in, out, out_stride);
    }
    return true;
}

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
        print_unsupported();
    }
}

void csc_convert(const unsigned char *in, std::size_t in_stride, unsigned char *out,
                 std::size_t out_stride, int w, int h, int fmt, csc_layout layout) {
    if (csc_bytes_per_pixel(fmt) == 0) {
        // The frame's one line, as software_csc prints it: a run shows the
        // same text whichever of the two converts its frames.
        print_unsupported();
        return;
    }
    if (w <= 0 || h <= 0) {
        return;
    }
    // The caller vouches for the picture: its lines at their distance,
    // the last one ending where its pixels end.
    const pixel_format_info &f = *pixel_format_find(static_cast<uint32_t>(fmt));
    const std::size_t line =
        static_cast<std::size_t>(w) * static_cast<std::size_t>(csc_bytes_per_pixel(fmt));
    frame_view v{};
    v.format = &f;
    v.width = w;
    v.height = h;
    v.planes = 1;
    v.plane[0] = frame_plane{in, in_stride, (static_cast<std::size_t>(h) - 1) * in_stride + line};
    csc_convert_frame(v, out, out_stride, layout);
}

} // namespace lumograb
