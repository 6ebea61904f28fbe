#include "csc.h"

#include "csc_kernels.h"
#include "pixel_format.h"

#include <cstdint>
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

// Packed YUV rows of the reference set, in every layout. Sample positions
// in a unit: luma 0 and 1, then U and V.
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

namespace csc_kernels {

const Runs &KernelSet::to(csc_layout layout) const {
    return layout == CSC_XRGB8888 ? xrgb8888 : (layout == CSC_XBGR8888 ? xbgr8888 : rgb565);
}

#define LUMOGRAB_SCALAR_REST(L)                                                                    \
    scalar_yvyu<L>, scalar_vyuy<L>, scalar_nv12<L>, scalar_nv21<L>, scalar_grey<L>, scalar_bayer8<L>

const KernelSet scalar = {
    "scalar",
    {scalar_pairs<CSC_RGB565, 0, 2, 1, 3>, scalar_pairs<CSC_RGB565, 1, 3, 0, 2>,
     scalar_pixels<CSC_RGB565>, LUMOGRAB_SCALAR_REST(CSC_RGB565)},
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

// The family converters, one per way a family's lines are walked, each for
// every layout. The plan that calls one was made for the frame's format:
// the row's components say where the samples lie, and the plan holds the
// row kernel picked for them.

// Line y of colour plane p.
auto line_of(const frame_view &v, int p) {
    return [&v, p](std::size_t y) { return v.plane[p].data + y * v.plane[p].stride; };
}

template <csc_layout L> constexpr bool packed_out(std::size_t out_stride, std::size_t width) {
    return out_stride == width * pixel_bytes<L>();
}

// Packed 4:2:2. The last pixel of an odd line stands in half a unit that
// holds its luma and one chroma sample; the other sample comes from the
// pair before it (128, no colour, in a line one pixel wide).
template <csc_layout L>
void packed422_line(const unsigned char *in, const pixel_format_info &f, csc_kernels::RunFn run,
                    unsigned char *out, std::size_t width) {
    const std::size_t units = width / 2;
    const int y0 = f.comp[COMP_Y].offset, y1 = y0 + f.comp[COMP_Y].step;
    const int u = f.comp[COMP_U].offset, v = f.comp[COMP_V].offset;
    if (run != nullptr) {
        if (units != 0) {
            run(in, out, units);
        }
    } else {
        for (std::size_t i = 0; i < units; ++i) {
            const unsigned char *unit = in + 4 * i;
            const Chroma c = chroma(unit[u], unit[v]);
            pixel_out<L>(unit[y0], c, out + 2 * i * pixel_bytes<L>());
            pixel_out<L>(unit[y1], c, out + (2 * i + 1) * pixel_bytes<L>());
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
        pixel_out<L>(half[y0], chroma(sample(u), sample(v)), out + (width - 1) * pixel_bytes<L>());
    }
}

template <csc_layout L>
void packed422_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                     std::size_t out_stride) {
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    if (p.run != nullptr && (width & 1) == 0 && v.plane[0].stride == 2 * width &&
        packed_out<L>(out_stride, width)) {
        // Lines back to back on both sides: the picture is one run.
        p.run(v.plane[0].data, out, width / 2 * rows);
        return;
    }
    const csc_kernels::RunFn run = p.run;
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        packed422_line<L>(line(y), *p.format, run, out, width);
    }
}

// Packed 4:4:4: the kernel where the samples lie as it takes them.
template <csc_layout L>
void packed444_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                     std::size_t out_stride) {
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    if (p.run != nullptr) {
        if (v.plane[0].stride == 4 * width && packed_out<L>(out_stride, width)) {
            p.run(v.plane[0].data, out, width * rows);
            return;
        }
        const csc_kernels::RunFn run = p.run;
        const auto line = line_of(v, 0);
        for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
            run(line(y), out, width);
        }
        return;
    }
    const pixel_format_info &f = *p.format;
    const unsigned cy = f.comp[COMP_Y].offset, cu = f.comp[COMP_U].offset,
                   cv = f.comp[COMP_V].offset;
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const unsigned char *in = line(y);
        for (std::size_t x = 0; x < width; ++x, in += 4) {
            pixel_out<L>(in[cy], chroma(in[cu], in[cv]), out + x * pixel_bytes<L>());
        }
    }
}

// 4:2:0 semi-planar: two lines at a time share their chroma line; the odd
// last line is given as both, and the last column of an odd width uses its
// half block.
template <csc_layout L>
void semi_planar_420_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                           std::size_t out_stride) {
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const std::size_t pairs = width / 2;
    const csc_kernels::Nv12Fn row_pair = p.row_pair;
    const auto luma = line_of(v, 0);
    const auto pair_line = line_of(v, 1);
    for (std::size_t y = 0; y < rows; y += 2) {
        const std::size_t y1 = y + 1 < rows ? y + 1 : y;
        const unsigned char *c = pair_line(y / 2);
        unsigned char *o0 = out + y * out_stride;
        unsigned char *o1 = out + y1 * out_stride;
        if (pairs != 0) {
            row_pair(luma(y), luma(y1), c, o0, o1, pairs);
        }
        if ((width & 1) != 0) {
            const std::size_t x = width - 1;
            const unsigned char *cu = c + 2 * pairs + p.format->comp[COMP_U].offset;
            const unsigned char *cv = c + 2 * pairs + p.format->comp[COMP_V].offset;
            yuv_line<L>(luma(y) + x, cu, cv, 2, 2, o0 + x * pixel_bytes<L>(), 1);
            yuv_line<L>(luma(y1) + x, cu, cv, 2, 2, o1 + x * pixel_bytes<L>(), 1);
        }
    }
}

// Semi-planar and planar line by line: each line's chroma from the line
// its block starts on, in the planes and at the offsets of the row.
template <csc_layout L>
void yuv_planes_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                      std::size_t out_stride) {
    const pixel_format_info &f = *p.format;
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const pixel_component &cu = f.comp[COMP_U], &cv = f.comp[COMP_V];
    const auto luma = line_of(v, 0);
    const auto u_line = line_of(v, cu.plane);
    const auto v_line = line_of(v, cv.plane);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const std::size_t c = y / f.v_sub;
        yuv_line<L>(luma(y), u_line(c) + cu.offset, v_line(c) + cv.offset, cu.step, f.h_sub, out,
                    width);
    }
}

template <csc_layout L>
void grey8_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                 std::size_t out_stride) {
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    if (v.plane[0].stride == width && packed_out<L>(out_stride, width)) {
        p.grey(v.plane[0].data, out, width * rows);
        return;
    }
    const csc_kernels::GreyFn grey = p.grey;
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        grey(line(y), out, width);
    }
}

// The top 8 bits of the `depth`-bit sample `shift` bits up in the little-
// endian word at p; the bits around it are not part of the sample.
inline int top8_of_word(const unsigned char *p, unsigned depth, unsigned shift) {
    const unsigned w = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    return static_cast<int>(((w >> shift) & ((1u << depth) - 1)) >> (depth - 8));
}

template <csc_layout L>
void grey16_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                  std::size_t out_stride) {
    const pixel_component &c = p.format->comp[COMP_SAMPLE];
    const unsigned depth = c.depth, shift = c.shift;
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const unsigned char *in = line(y);
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned char g =
                static_cast<unsigned char>(top8_of_word(in + 2 * x, depth, shift));
            put<L>(Rgb{g, g, g}, out + x * pixel_bytes<L>());
        }
    }
}

// A channel of 4 to 8 bits widened to 8 by repeating its top bits: 5 bits
// (c << 3) | (c >> 2), 6 bits (c << 2) | (c >> 4), 4 bits c * 17.
inline unsigned char widen(unsigned c, unsigned depth) {
    return static_cast<unsigned char>(c << (8 - depth) | c >> (2 * depth - 8));
}

// RGB in a little-endian 16-bit word, each channel at its shift and depth.
template <csc_layout L>
void rgb16_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                 std::size_t out_stride) {
    const pixel_format_info &f = *p.format;
    const unsigned rs = f.comp[COMP_R].shift, rd = f.comp[COMP_R].depth;
    const unsigned gs = f.comp[COMP_G].shift, gd = f.comp[COMP_G].depth;
    const unsigned bs = f.comp[COMP_B].shift, bd = f.comp[COMP_B].depth;
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const unsigned char *in = line(y);
        unsigned char *o = out;
        for (std::size_t x = 0; x < width; ++x, in += 2, o += pixel_bytes<L>()) {
            const unsigned w = static_cast<unsigned>(in[0]) | static_cast<unsigned>(in[1]) << 8;
            put<L>(Rgb{widen((w >> rs) & ((1u << rd) - 1), rd),
                       widen((w >> gs) & ((1u << gd) - 1), gd),
                       widen((w >> bs) & ((1u << bd) - 1), bd)},
                   o);
        }
    }
}

// RGB a byte a channel, at the channels' offsets in a pixel.
template <csc_layout L>
void rgb8_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                std::size_t out_stride) {
    const pixel_format_info &f = *p.format;
    const std::size_t step = f.comp[COMP_R].step;
    const unsigned r = f.comp[COMP_R].offset, g = f.comp[COMP_G].offset, b = f.comp[COMP_B].offset;
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const unsigned char *in = line(y);
        unsigned char *o = out;
        for (std::size_t x = 0; x < width; ++x, in += step, o += pixel_bytes<L>()) {
            put<L>(Rgb{in[r], in[g], in[b]}, o);
        }
    }
}

// Bayer line by line, the lines above and below reflected at the top and
// bottom; `row` demosaics one line of whatever depth.
template <class Row>
void bayer_lines(const csc_plan &p, const frame_view &v, unsigned char *out, std::size_t out_stride,
                 Row row) {
    const std::size_t width = static_cast<std::size_t>(v.width);
    const std::size_t rows = static_cast<std::size_t>(v.height);
    const unsigned red = p.format->bayer_red;
    const auto line = line_of(v, 0);
    for (std::size_t y = 0; y < rows; ++y, out += out_stride) {
        const unsigned char *above = line(y != 0 ? y - 1 : (rows > 1 ? 1 : 0));
        const unsigned char *below = line(y + 1 < rows ? y + 1 : (rows > 1 ? rows - 2 : 0));
        const unsigned phase = red ^ static_cast<unsigned>((y & 1) << 1);
        row(above, line(y), below, out, width, phase);
    }
}

template <csc_layout L>
void bayer8_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                  std::size_t out_stride) {
    bayer_lines(p, v, out, out_stride, p.bayer);
}

// Samples in 16-bit words, cut to their top 8 bits.
template <csc_layout L>
void bayer16_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                   std::size_t out_stride) {
    const unsigned depth = p.format->comp[COMP_SAMPLE].depth;
    const unsigned shift = p.format->comp[COMP_SAMPLE].shift;
    bayer_lines(p, v, out, out_stride,
                [depth, shift](const unsigned char *above, const unsigned char *row,
                               const unsigned char *below, unsigned char *o, std::size_t width,
                               unsigned phase) {
                    demosaic_row<L>(above, row, below, o, width, phase,
                                    [depth, shift](const unsigned char *l, std::size_t x) {
                                        return top8_of_word(l + 2 * x, depth, shift);
                                    });
                });
}

// MIPI CSI-2 10-bit: each 5-byte group holds the top 8 bits of four
// pixels, then a byte of their low bits.
template <csc_layout L>
void bayer_mipi10_frame(const csc_plan &p, const frame_view &v, unsigned char *out,
                        std::size_t out_stride) {
    bayer_lines(p, v, out, out_stride,
                [](const unsigned char *above, const unsigned char *row, const unsigned char *below,
                   unsigned char *o, std::size_t width, unsigned phase) {
                    demosaic_row<L>(above, row, below, o, width, phase,
                                    [](const unsigned char *l, std::size_t x) {
                                        return static_cast<int>(l[x / 4 * 5 + x % 4]);
                                    });
                });
}

// The kernel for packed 4:2:2 whose Y0, U and V lie at these bytes of a
// unit (Y1 two bytes after Y0), or null where no kernel takes that order.
csc_kernels::RunFn packed422_kernel(const csc_kernels::Runs &runs, const pixel_format_info &f) {
    struct Order {
        unsigned y, u, v;
        csc_kernels::RunFn csc_kernels::Runs::*run;
    };
    static constexpr Order ORDERS[] = {
        {0, 1, 3, &csc_kernels::Runs::yuyv},
        {1, 0, 2, &csc_kernels::Runs::uyvy},
        {0, 3, 1, &csc_kernels::Runs::yvyu},
        {1, 2, 0, &csc_kernels::Runs::vyuy},
    };
    if (f.comp[COMP_Y].step != 2) {
        return nullptr;
    }
    for (const Order &o : ORDERS) {
        if (f.comp[COMP_Y].offset == o.y && f.comp[COMP_U].offset == o.u &&
            f.comp[COMP_V].offset == o.v) {
            return runs.*o.run;
        }
    }
    return nullptr;
}

// The converter and row kernel for a format's row, in layout L, from the
// rows of the picked kernel set for L.
template <csc_layout L> void plan_family(const csc_kernels::Runs &runs, csc_plan &p) {
    const pixel_format_info &f = *p.format;
    const pixel_component &c0 = f.comp[0];
    switch (f.family) {
    case PIX_PACKED_422:
        p.convert = packed422_frame<L>;
        p.run = packed422_kernel(runs, f);
        return;
    case PIX_PACKED_444:
        p.convert = packed444_frame<L>;
        // The kernel takes Y, U and V from bytes 2, 1 and 0 of a pixel.
        if (f.comp[COMP_Y].offset == 2 && f.comp[COMP_U].offset == 1 &&
            f.comp[COMP_V].offset == 0) {
            p.run = runs.yuv4;
        }
        return;
    case PIX_SEMI_PLANAR:
        if (f.h_sub == 2 && f.v_sub == 2) {
            p.convert = semi_planar_420_frame<L>;
            p.row_pair = f.comp[COMP_U].offset == 0 ? runs.nv12 : runs.nv21;
            return;
        }
        p.convert = yuv_planes_frame<L>;
        return;
    case PIX_PLANAR:
        p.convert = yuv_planes_frame<L>;
        return;
    case PIX_LUMA:
        if (c0.step == 1) {
            p.convert = grey8_frame<L>;
            p.grey = runs.grey;
            return;
        }
        p.convert = grey16_frame<L>;
        return;
    case PIX_RGB:
        p.convert = c0.step == 2 ? rgb16_frame<L> : rgb8_frame<L>;
        return;
    case PIX_BAYER:
        if (f.block_px == 4) {
            p.convert = bayer_mipi10_frame<L>;
        } else if (c0.step == 1) {
            p.convert = bayer8_frame<L>;
            p.bayer = runs.bayer8;
        } else {
            p.convert = bayer16_frame<L>;
        }
        return;
    case PIX_COMPRESSED:
        return;
    }
}

} // namespace

csc_plan csc_plan_for(const pixel_format_info *format, csc_layout layout) {
    csc_plan p;
    p.format = format;
    p.layout = layout == CSC_XRGB8888 || layout == CSC_XBGR8888 ? layout : CSC_RGB565;
    if (format == nullptr) {
        return p;
    }
    const csc_kernels::Runs &runs = csc_kernels::active().to(p.layout);
    switch (p.layout) {
    case CSC_XRGB8888:
        plan_family<CSC_XRGB8888>(runs, p);
        break;
    case CSC_XBGR8888:
        plan_family<CSC_XBGR8888>(runs, p);
        break;
    case CSC_RGB565:
        plan_family<CSC_RGB565>(runs, p);
        break;
    }
    return p;
}

bool csc_run(const csc_plan &plan, const frame_view &in, unsigned char *out,
             std::size_t out_stride) {
    if (!plan.shows()) {
        print_unsupported();
        return false;
    }
    if (in.width <= 0 || in.height <= 0) {
        return true;
    }
    if (in.format != plan.format || !view_holds_picture(in)) {
        return false;
    }
    plan.convert(plan, in, out, out_stride);
    return true;
}

bool csc_convert_frame(const frame_view &in, unsigned char *out, std::size_t out_stride,
                       csc_layout layout) {
    return csc_run(csc_plan_for(in.format, layout), in, out, out_stride);
}

} // namespace lumograb
