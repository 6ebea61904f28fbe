#include "csc.h"
#include "csc_kernels.h"
#include "csc_packed.h"
#include "settings.h"
#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace lumograb;
using csc_kernels::KernelSet;
using testing_support::capture_stdout;

namespace {

enum class Layout { yuyv, uyvy, yuv4 };

const char *layout_name(Layout l) {
    return l == Layout::yuyv ? "YUYV" : (l == Layout::uyvy ? "UYVY" : "YUV4");
}

const csc_layout OUTPUTS[] = {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888};

const char *output_name(csc_layout o) {
    return o == CSC_RGB565 ? "RGB565" : (o == CSC_XRGB8888 ? "XRGB8888" : "XBGR8888");
}

int fourcc_of(Layout l) {
    return l == Layout::yuyv ? FOURCC_YUYV : (l == Layout::uyvy ? FOURCC_UYVY : FOURCC_YUV4);
}

csc_kernels::RunFn run_of(const KernelSet &k, Layout l, csc_layout o = CSC_RGB565) {
    const csc_kernels::Runs &r = k.to(o);
    return l == Layout::yuyv ? r.yuyv : (l == Layout::uyvy ? r.uyvy : r.yuv4);
}

std::size_t pixel_bytes(csc_layout o) {
    return o == CSC_RGB565 ? 2 : 4;
}

std::size_t out_per_unit(Layout l, csc_layout o = CSC_RGB565) {
    return (l == Layout::yuv4 ? 1 : 2) * pixel_bytes(o);
}

std::vector<const KernelSet *> all_sets() {
    const KernelSet *const *sets = nullptr;
    std::size_t n = csc_kernels::available(&sets);
    return std::vector<const KernelSet *>(sets, sets + n);
}

// Every set but the reference, which the others are compared with.
std::vector<const KernelSet *> simd_sets() {
    std::vector<const KernelSet *> s = all_sets();
    s.erase(s.begin());
    return s;
}

std::string hex(const unsigned char *p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", p[i]);
        s += b;
    }
    return s;
}

// The reference itself is held to known values; every other kernel is held
// to the reference. `out` is the RGB565 result; `rgb` the saturated channels
// every layout carries, pixel by pixel.
struct UnitCase {
    Layout layout;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::vector<unsigned char> rgb;
};

std::vector<UnitCase> unit_cases() {
    // Single pixels: Y, U, V -> byte 0, byte 1; R, G, B after saturation.
    const unsigned char px[][8] = {
        {16, 128, 128, 0x82, 0x10, 16, 16, 16},     {235, 128, 128, 0x5D, 0xEF, 235, 235, 235},
        {255, 128, 128, 0xFF, 0xFF, 255, 255, 255}, {0, 128, 128, 0x00, 0x00, 0, 0, 0},
        {100, 127, 127, 0x4C, 0x63, 96, 107, 96},   {100, 129, 129, 0x2C, 0x63, 101, 100, 101},
        {128, 0, 255, 0xA0, 0xFA, 255, 84, 0},      {124, 255, 128, 0x9F, 0x7A, 124, 83, 255},
        {250, 0, 0, 0xE3, 0x47, 70, 255, 24},
    };
    std::vector<UnitCase> cases;
    for (const auto &p : px) {
        const unsigned char Y = p[0], U = p[1], V = p[2], b0 = p[3], b1 = p[4];
        const std::vector<unsigned char> c1 = {p[5], p[6], p[7]};
        std::vector<unsigned char> c2 = c1;
        c2.insert(c2.end(), c1.begin(), c1.end());
        cases.push_back({Layout::yuyv, {Y, U, Y, V}, {b0, b1, b0, b1}, c2});
        cases.push_back({Layout::uyvy, {U, Y, V, Y}, {b0, b1, b0, b1}, c2});
        cases.push_back({Layout::yuv4, {V, U, Y, 0x5A}, {b0, b1}, c1});
    }
    // Units whose two pixels differ: Y0's pixel first.
    cases.push_back(
        {Layout::yuyv, {16, 128, 235, 128}, {0x82, 0x10, 0x5D, 0xEF}, {16, 16, 16, 235, 235, 235}});
    cases.push_back(
        {Layout::uyvy, {128, 16, 128, 235}, {0x82, 0x10, 0x5D, 0xEF}, {16, 16, 16, 235, 235, 235}});
    // The fourth byte of a YUV4 pixel is never read.
    for (int x : {0, 1, 0x80, 0xFF}) {
        cases.push_back({Layout::yuv4,
                         {255, 0, 128, static_cast<unsigned char>(x)},
                         {0xA0, 0xFA},
                         {255, 84, 0}});
    }
    return cases;
}

// The expected bytes of a case in an output layout: RGB565 as given, the
// 32-bit layouts from the channels, with 0xFF in the unused byte.
std::vector<unsigned char> expected(const UnitCase &c, csc_layout o) {
    if (o == CSC_RGB565) {
        return c.out;
    }
    std::vector<unsigned char> e;
    for (std::size_t i = 0; i < c.rgb.size(); i += 3) {
        const unsigned char r = c.rgb[i], g = c.rgb[i + 1], b = c.rgb[i + 2];
        if (o == CSC_XRGB8888) {
            e.insert(e.end(), {b, g, r, 0xFF});
        } else {
            e.insert(e.end(), {r, g, b, 0xFF});
        }
    }
    return e;
}

TEST(CscUnits, KnownPixelsThroughEveryKernel) {
    for (const UnitCase &c : unit_cases()) {
        SCOPED_TRACE(std::string(layout_name(c.layout)) + " in " + hex(c.in.data(), 4));
        // Each kernel set, the reference first, in each output layout over
        // a run of that unit long enough to reach its vector loop, over
        // short runs (its narrow steps) and over the unit alone, with guard
        // bytes after the output and the input left as it was.
        for (const KernelSet *k : all_sets()) {
            for (csc_layout o : OUTPUTS) {
                const std::vector<unsigned char> e = expected(c, o);
                const std::size_t opu = out_per_unit(c.layout, o);
                ASSERT_EQ(e.size(), opu);
                for (std::size_t units : {1, 2, 3, 5, 67}) {
                    std::vector<unsigned char> src(4 * units), out(opu * units + 4, 0xEE);
                    for (std::size_t i = 0; i < units; ++i) {
                        std::memcpy(&src[4 * i], c.in.data(), 4);
                    }
                    const std::vector<unsigned char> src_before = src;
                    run_of(*k, c.layout, o)(src.data(), out.data(), units);
                    for (std::size_t i = 0; i < units; ++i) {
                        ASSERT_EQ(hex(&out[opu * i], opu), hex(e.data(), opu))
                            << k->name << " " << output_name(o) << ", unit " << i << " of "
                            << units;
                    }
                    EXPECT_EQ(hex(&out[opu * units], 4), "EE EE EE EE ") << k->name;
                    EXPECT_EQ(src, src_before) << k->name << " changed its input";
                }
            }
        }
    }
}

TEST(CscUnits, NeutralGreyStaysGreyForEveryLuma) {
    for (int y = 0; y < 256; ++y) {
        unsigned char in[4] = {static_cast<unsigned char>(y), 128, static_cast<unsigned char>(y),
                               128};
        unsigned char out[4];
        csc_kernels::scalar.rgb565.yuyv(in, out, 1);
        const unsigned v = out[0] | out[1] << 8;
        EXPECT_EQ(v >> 11, static_cast<unsigned>(y >> 3)) << "red, Y " << y;
        EXPECT_EQ((v >> 5) & 63, static_cast<unsigned>(y >> 2)) << "green, Y " << y;
        EXPECT_EQ(v & 31, static_cast<unsigned>(y >> 3)) << "blue, Y " << y;
        EXPECT_EQ(out[2], out[0]);
        EXPECT_EQ(out[3], out[1]);
    }
}

// Every (Y, U, V) through every kernel, compared with the reference byte for
// byte. One U at a time keeps the buffers small: a block holds all 65536
// (V, Y) pairs, with each Y once as the first and once as the second pixel
// of a pair, and a varying fourth byte for YUV4.
struct ExhaustiveParam {
    const KernelSet *set;
    Layout layout;
    csc_layout output;
};

void PrintTo(const ExhaustiveParam &p, std::ostream *os) {
    *os << p.set->name << " " << layout_name(p.layout) << " " << output_name(p.output);
}

class CscExhaustive : public testing::TestWithParam<ExhaustiveParam> {};

// Bytes whose first one is 64-byte aligned, as capture buffers and pages
// are: the kernels' aligned loops run on these.
class Aligned {
  public:
    explicit Aligned(std::size_t n) : bytes_(n + 64) {}
    unsigned char *data() {
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(bytes_.data());
        return bytes_.data() + (64 - p % 64) % 64;
    }
    std::size_t size() const { return bytes_.size() - 64; }
    unsigned char &operator[](std::size_t i) { return data()[i]; }

  private:
    std::vector<unsigned char> bytes_;
};

void fill_block(Layout l, int U, std::vector<unsigned char> &in) {
    const unsigned char u = static_cast<unsigned char>(U);
    unsigned char *p = in.data();
    for (int V = 0; V < 256; ++V) {
        const unsigned char v = static_cast<unsigned char>(V);
        for (int Y = 0; Y < 256; ++Y) {
            const unsigned char y = static_cast<unsigned char>(Y);
            const unsigned char y2 = static_cast<unsigned char>(255 - Y);
            if (l == Layout::yuyv) {
                const unsigned char q[4] = {y, u, y2, v};
                std::memcpy(p, q, 4);
            } else if (l == Layout::uyvy) {
                const unsigned char q[4] = {u, y, v, y2};
                std::memcpy(p, q, 4);
            } else {
                const unsigned char q[4] = {v, u, y, static_cast<unsigned char>(Y * 7 + V)};
                std::memcpy(p, q, 4);
            }
            p += 4;
        }
    }
}

TEST_P(CscExhaustive, MatchesReferenceForAllSamples) {
    const Layout l = GetParam().layout;
    const csc_layout o = GetParam().output;
    const csc_kernels::RunFn ref = run_of(csc_kernels::scalar, l, o);
    const csc_kernels::RunFn run = run_of(*GetParam().set, l, o);
    const std::size_t units = 65536, opu = out_per_unit(l, o);
    std::vector<unsigned char> in(4 * units), want(opu * units);
    Aligned in_aligned(4 * units), got(opu * units);
    for (int U = 0; U < 256; ++U) {
        fill_block(l, U, in);
        std::memcpy(in_aligned.data(), in.data(), in.size());
        ref(in.data(), want.data(), units);
        std::memset(got.data(), 0xEE, got.size());
        run(in_aligned.data(), got.data(), units);
        if (std::memcmp(want.data(), got.data(), got.size()) != 0) {
            std::size_t i = 0;
            while (std::memcmp(&want[opu * i], &got[opu * i], opu) == 0) {
                ++i;
            }
            FAIL() << "unit " << hex(&in[4 * i], 4) << ": want " << hex(&want[opu * i], opu)
                   << "got " << hex(&got[opu * i], opu);
        }
    }
}

std::vector<ExhaustiveParam> exhaustive_params() {
    std::vector<ExhaustiveParam> p;
    for (const KernelSet *k : simd_sets()) {
        for (Layout l : {Layout::yuyv, Layout::uyvy, Layout::yuv4}) {
            for (csc_layout o : OUTPUTS) {
                p.push_back({k, l, o});
            }
        }
    }
    return p;
}

std::string param_name(const testing::TestParamInfo<ExhaustiveParam> &info) {
    return std::string(info.param.set->name) + "_" + layout_name(info.param.layout) + "_" +
           output_name(info.param.output);
}

INSTANTIATE_TEST_SUITE_P(Kernels, CscExhaustive, testing::ValuesIn(exhaustive_params()),
                         param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CscExhaustive);

// Every short run, at every misalignment of input and output (offsets from
// 64-byte aligned bases, so 0 and 32 are the aligned cases; 8, 16 and 24
// put a 32-bit output whole pixel pairs off alignment, where a kernel
// re-aligns its stores after the first block): the kernels match the
// reference and write no byte outside their output.
TEST(CscKernels, ShortRunsAndMisalignedPointersWriteOnlyTheirOutput) {
    const std::size_t max_units = 100, guard = 64;
    Aligned src(4 * max_units + 64);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < src.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        src.data()[i] = static_cast<unsigned char>(seed >> 24);
    }
    const std::size_t out_size = 8 * max_units + 2 * guard + 64;
    std::vector<unsigned char> want(out_size);
    Aligned got(out_size);
    for (Layout l : {Layout::yuyv, Layout::uyvy, Layout::yuv4}) {
        for (csc_layout o : OUTPUTS) {
            const std::size_t opu = out_per_unit(l, o);
            for (const KernelSet *k : all_sets()) {
                for (std::size_t units = 0; units <= max_units; ++units) {
                    for (std::size_t in_off : {0, 1, 2, 3, 17, 32}) {
                        for (std::size_t out_off : {0, 1, 3, 8, 16, 24, 30, 32}) {
                            SCOPED_TRACE(std::string(k->name) + " " + layout_name(l) + " " +
                                         output_name(o) + " units " + std::to_string(units) +
                                         " in+" + std::to_string(in_off) + " out+" +
                                         std::to_string(out_off));
                            std::memset(got.data(), 0xEE, out_size);
                            std::memset(want.data(), 0xEE, out_size);
                            unsigned char *w = want.data() + guard + out_off;
                            // The reference output, placed by hand where the
                            // kernel must put it.
                            std::vector<unsigned char> tmp(opu * units + 1);
                            csc_kernels::RunFn ref = run_of(csc_kernels::scalar, l, o);
                            ref(src.data() + in_off, tmp.data(), units);
                            std::memcpy(w, tmp.data(), opu * units);
                            run_of(*k, l, o)(src.data() + in_off, got.data() + guard + out_off,
                                             units);
                            ASSERT_EQ(std::memcmp(got.data(), want.data(), out_size), 0);
                        }
                    }
                }
            }
        }
    }
}

// The classic frame conversion (one run of units across the lines, into
// RGB565) over a frame buffer filled with a marker.
std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return v;
}

struct FrameCase {
    int fmt;
    int xres, yres;
    std::size_t written; // bytes of the output converted, from its start
};

TEST(CscPackedRun, ConvertsTheFrameAsOneRunOfPixels) {
    const FrameCase cases[] = {
        // Odd sizes: units run across rows; a lone last pixel of a pair
        // layout stays as it was.
        {FOURCC_YUYV, 3, 3, 16},
        {FOURCC_UYVY, 3, 3, 16},
        {FOURCC_YUV4, 3, 3, 18},
        {FOURCC_YUYV, 1, 1, 0},
        {FOURCC_UYVY, 1, 1, 0},
        {FOURCC_YUV4, 1, 1, 2},
        // Large enough for every vector loop, with a tail.
        {FOURCC_YUYV, 33, 7, 460},
        {FOURCC_UYVY, 33, 7, 460},
        {FOURCC_YUV4, 33, 7, 462},
        {FOURCC_YUYV, 640, 2, 2560},
        // Nothing to convert.
        {FOURCC_YUYV, 0, 480, 0},
        {FOURCC_UYVY, 640, 0, 0},
        {FOURCC_YUV4, 0, 0, 0},
        {FOURCC_YUYV, -4, 2, 0},
        {FOURCC_YUV4, 4, -2, 0},
        // The count is the product of the sizes, so two negative sizes
        // give a positive one.
        {FOURCC_YUV4, -2, -3, 12},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres) + " fmt " +
                     std::to_string(c.fmt));
        const std::size_t pixels = static_cast<std::size_t>(std::abs(c.xres * c.yres)) + 1;
        std::vector<unsigned char> in = pattern(4 * pixels + 4);
        const std::vector<unsigned char> before(2 * pixels + 8, 0xEE);
        std::vector<unsigned char> out = before;
        const std::string printed = capture_stdout(
            [&] { packed_run_to_rgb565(c.fmt, in.data(), out.data(), c.xres, c.yres); });
        EXPECT_EQ(printed, "");
        // The reference row, one unit at a time.
        std::vector<unsigned char> want = before;
        std::vector<unsigned char> src = in;
        const csc_kernels::RunFn unit = packed_kernel(csc_kernels::scalar, c.fmt, CSC_RGB565);
        for (std::size_t off = 0; off < c.written; off += (c.fmt == FOURCC_YUV4 ? 2 : 4)) {
            unit(&src[c.fmt == FOURCC_YUV4 ? 2 * off : off], &want[off], 1);
        }
        EXPECT_EQ(out, want);
        EXPECT_EQ(in, src) << "input changed";
    }
}

TEST(CscPackedRun, UnknownFormatPrintsOnceEachCallAndLeavesOutput) {
    for (int fmt : {0, fourcc('N', 'V', '1', '2'), fourcc('Y', 'U', 'Y', 'U'), -1}) {
        for (int size : {0, 4}) {
            SCOPED_TRACE("fmt " + std::to_string(fmt) + " size " + std::to_string(size));
            std::vector<unsigned char> in = pattern(64);
            std::vector<unsigned char> out(32, 0xEE);
            const std::string printed = capture_stdout([&] {
                for (int call = 0; call < 3; ++call) {
                    packed_run_to_rgb565(fmt, in.data(), out.data(), size, size);
                }
            });
            EXPECT_EQ(printed, "Unsupport format in software_csc\n"
                               "Unsupport format in software_csc\n"
                               "Unsupport format in software_csc\n");
            EXPECT_EQ(out, std::vector<unsigned char>(32, 0xEE));
        }
    }
}

TEST(CscKernels, DispatchUsesTheLastAvailableSet) {
    std::vector<const KernelSet *> sets = all_sets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), &csc_kernels::scalar);
    EXPECT_EQ(&csc_kernels::active(), sets.back());
#if defined(LUMOGRAB_CSC_SSE2)
    // SSE2 is part of x86_64 itself.
    EXPECT_NE(std::find(sets.begin(), sets.end(), &csc_kernels::sse2), sets.end());
#endif
}

// csc_convert: rows of w pixels at their own strides on both sides, in
// each output layout. The expected picture is built from the reference run
// row by row; the bytes between rows and around the picture must stay.
struct ConvertCase {
    int w, h;
    std::size_t in_pad, out_pad; // bytes after each row
    std::size_t in_off, out_off; // misalignment of the first row
};

// What a row of odd width ends in: the pixel of its half unit, with U from
// that half unit and V from the pair before it (128 when there is none).
std::vector<unsigned char> reference_picture(Layout l, csc_layout o, const unsigned char *in,
                                             std::size_t in_stride, std::vector<unsigned char> out,
                                             std::size_t out_base, std::size_t out_stride, int w,
                                             int h) {
    const bool pairs = l != Layout::yuv4;
    const std::size_t units = pairs ? w / 2 : w, px = pixel_bytes(o);
    const csc_kernels::RunFn ref = run_of(csc_kernels::scalar, l, o);
    for (int y = 0; y < h; ++y) {
        const unsigned char *row = in + y * in_stride;
        unsigned char *dst = out.data() + out_base + y * out_stride;
        ref(row, dst, units);
        if (pairs && (w & 1) != 0) {
            const unsigned char *half = row + 4 * units;
            unsigned char unit[4];
            unsigned char two[8];
            if (l == Layout::yuyv) {
                const unsigned char v = units != 0 ? half[-1] : 128;
                const unsigned char q[4] = {half[0], half[1], half[0], v};
                std::memcpy(unit, q, 4);
            } else {
                const unsigned char v = units != 0 ? half[-2] : 128;
                const unsigned char q[4] = {half[0], half[1], v, half[1]};
                std::memcpy(unit, q, 4);
            }
            ref(unit, two, 1);
            std::memcpy(dst + 2 * units * px, two, px);
        }
    }
    return out;
}

TEST(CscConvert, RowsAtTheirStridesInEveryLayout) {
    const ConvertCase cases[] = {
        {1, 1, 0, 0, 0, 0},     {1, 3, 2, 4, 1, 3},   {2, 2, 0, 0, 0, 0},      {3, 3, 0, 0, 0, 0},
        {3, 2, 6, 10, 2, 1},    {5, 4, 2, 2, 3, 0},   {16, 2, 0, 0, 0, 0},     {17, 3, 4, 8, 0, 2},
        {33, 7, 0, 0, 1, 1},    {33, 5, 14, 2, 0, 0}, {64, 3, 64, 64, 0, 0},   {65, 2, 0, 4, 0, 0},
        {100, 3, 28, 56, 0, 0}, {640, 2, 0, 0, 0, 0}, {720, 2, 128, 64, 0, 0}, {721, 2, 2, 0, 1, 3},
    };
    for (Layout l : {Layout::yuyv, Layout::uyvy, Layout::yuv4}) {
        for (csc_layout o : OUTPUTS) {
            for (const ConvertCase &c : cases) {
                SCOPED_TRACE(std::string(layout_name(l)) + " " + output_name(o) + " " +
                             std::to_string(c.w) + "x" + std::to_string(c.h) + " pads " +
                             std::to_string(c.in_pad) + "/" + std::to_string(c.out_pad) +
                             " offsets " + std::to_string(c.in_off) + "/" +
                             std::to_string(c.out_off));
                const std::size_t in_stride = c.w * (l == Layout::yuv4 ? 4 : 2) + c.in_pad;
                const std::size_t out_stride = c.w * pixel_bytes(o) + c.out_pad;
                std::vector<unsigned char> in = pattern(c.in_off + in_stride * c.h + 16);
                const std::vector<unsigned char> in_before = in;
                const std::size_t guard = 32;
                const std::vector<unsigned char> before(
                    guard + c.out_off + out_stride * c.h + guard, 0xEE);
                std::vector<unsigned char> out = before;
                const std::string printed = capture_stdout([&] {
                    csc_convert(in.data() + c.in_off, in_stride, out.data() + guard + c.out_off,
                                out_stride, c.w, c.h, fourcc_of(l), o);
                });
                EXPECT_EQ(printed, "");
                const std::vector<unsigned char> want =
                    reference_picture(l, o, in.data() + c.in_off, in_stride, before,
                                      guard + c.out_off, out_stride, c.w, c.h);
                ASSERT_EQ(out, want);
                EXPECT_EQ(in, in_before) << "input changed";
            }
        }
    }
}

// One picture in the three layouts is the same picture up to the packing:
// the 32-bit channels cut to 5, 6 and 5 bits give the RGB565 pixel, and the
// two 32-bit layouts differ only in where red and blue go.
TEST(CscConvert, TheThreeLayoutsCarryTheSameChannels) {
    const int w = 83, h = 5;
    for (Layout l : {Layout::yuyv, Layout::uyvy, Layout::yuv4}) {
        SCOPED_TRACE(layout_name(l));
        const std::size_t in_stride = w * (l == Layout::yuv4 ? 4 : 2);
        std::vector<unsigned char> in(in_stride * h);
        std::uint32_t seed = 99;
        for (unsigned char &b : in) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(seed >> 24);
        }
        std::vector<unsigned char> r565(2 * w * h), xrgb(4 * w * h), xbgr(4 * w * h);
        csc_convert(in.data(), in_stride, r565.data(), 2 * w, w, h, fourcc_of(l), CSC_RGB565);
        csc_convert(in.data(), in_stride, xrgb.data(), 4 * w, w, h, fourcc_of(l), CSC_XRGB8888);
        csc_convert(in.data(), in_stride, xbgr.data(), 4 * w, w, h, fourcc_of(l), CSC_XBGR8888);
        for (int i = 0; i < w * h; ++i) {
            const unsigned char *x = &xrgb[4 * i], *b = &xbgr[4 * i];
            const unsigned v = (x[2] >> 3) << 11 | (x[1] >> 2) << 5 | x[0] >> 3;
            ASSERT_EQ(r565[2 * i] | r565[2 * i + 1] << 8, static_cast<int>(v)) << "pixel " << i;
            ASSERT_EQ(hex(b, 4), hex(std::vector<unsigned char>{x[2], x[1], x[0], x[3]}.data(), 4))
                << "pixel " << i;
            ASSERT_EQ(x[3], 0xFF) << "pixel " << i;
        }
    }
}

TEST(CscConvert, NothingToConvertAndUnknownFormats) {
    std::vector<unsigned char> in = pattern(256);
    const std::vector<unsigned char> untouched(256, 0xEE);
    for (csc_layout o : OUTPUTS) {
        // Empty pictures of a known format: nothing written, nothing said.
        const int sizes[][2] = {{0, 4}, {4, 0}, {-2, 3}, {3, -2}, {-2, -2}};
        for (const auto &wh : sizes) {
            std::vector<unsigned char> out = untouched;
            const std::string printed = capture_stdout(
                [&] { csc_convert(in.data(), 16, out.data(), 32, wh[0], wh[1], FOURCC_YUYV, o); });
            EXPECT_EQ(printed, "");
            EXPECT_EQ(out, untouched);
        }
        // Any other code: the frame's line once a call, whatever the size,
        // and the output left as it was.
        for (int fmt : {0, fourcc('N', 'V', '1', '2'), -1}) {
            std::vector<unsigned char> out = untouched;
            const std::string printed = capture_stdout([&] {
                csc_convert(in.data(), 16, out.data(), 32, 4, 4, fmt, o);
                csc_convert(in.data(), 16, out.data(), 32, 0, 0, fmt, o);
            });
            EXPECT_EQ(printed, "Unsupport format in software_csc\n"
                               "Unsupport format in software_csc\n");
            EXPECT_EQ(out, untouched);
        }
    }
}

} // namespace
