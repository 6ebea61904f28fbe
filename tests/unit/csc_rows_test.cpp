// The row kernels of every kernel set against the plain model of their
// definitions, over every short length and misaligned pointers, with guard
// bytes around what they write.
#include "csc_kernels.h"
#include "csc_reference.h"
#include "pixel_format.h"
#include "settings.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lumograb;
using csc_kernels::KernelSet;

namespace {

// The two 32-bit layouts hold red and blue in opposite places and RGB565 takes two bytes a pixel,
// so between them they cover both pixel sizes and both byte orders.
const csc_layout OUTPUTS[] = {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888};
// Fills each output buffer before the kernel runs. The model writes into a copy of the same filled
// buffer, so comparing whole vectors checks the pixels and the untouched bytes around them at
// once.
constexpr unsigned char GUARD = 0xEE;
// Counted in what a kernel counts: units or pixel pairs give rows of up to 140 pixels, Bayer rows
// stop at 70 pixels.
constexpr std::size_t MAX_LEN = 70;

// The scalar reference stays in the list, because the expected bytes here come from the model and
// not from another kernel set.
std::vector<const KernelSet *> all_sets() {
    const KernelSet *const *sets = nullptr;
    std::size_t n = csc_kernels::available(&sets);
    return std::vector<const KernelSet *>(sets, sets + n);
}

// A linear congruential generator modulo 2^32, so a seed gives the same bytes on every run and a
// failure can be repeated. The top byte is taken because the low bits of such a generator repeat
// after short periods.
std::vector<unsigned char> noise(std::size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    for (unsigned char &b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return v;
}

const pixel_format_info &format(const char *s) {
    const pixel_format_info *f = pixel_format_find(csc_reference::code(s));
    EXPECT_NE(f, nullptr) << s;
    return *f;
}

// The view only points at the format and the sample buffers, so both must outlive it. Planes go in
// the order the model indexes them, luma first and then chroma.
frame_view view_of(const pixel_format_info &f, int w, int h,
                   std::initializer_list<frame_plane> planes) {
    frame_view v{};
    v.format = &f;
    v.width = w;
    v.height = h;
    v.planes = static_cast<int>(planes.size());
    int i = 0;
    for (const frame_plane &p : planes) {
        v.plane[i++] = p;
    }
    return v;
}

std::string trace(const KernelSet &k, csc_layout o, std::size_t n, std::size_t off) {
    return std::string(k.name) + " layout " + std::to_string(o) + " length " + std::to_string(n) +
           " offset " + std::to_string(off);
}

TEST(CscRows, PackedPairsInTheOtherTwoOrders) {
    for (const char *name : {"YVYU", "VYUY"}) {
        const pixel_format_info &f = format(name);
        for (const KernelSet *k : all_sets()) {
            for (csc_layout o : OUTPUTS) {
                const csc_kernels::Runs &r = k->to(o);
                const csc_kernels::RunFn run = name[0] == 'Y' ? r.yvyu : r.vyuy;
                for (std::size_t n = 0; n <= MAX_LEN; ++n) {
                    // The misalignment follows from the length instead of being looped over: n = 5
                    // gives 1, n = 6 gives 2. Input and output share it.
                    const std::size_t off = n % 4, px = csc_reference::out_bytes(o);
                    SCOPED_TRACE(std::string(name) + " " + trace(*k, o, n, off));
                    // The buffer ends with the last unit, so a read beyond it leaves the
                    // allocation, where a memory checker can see it.
                    const std::vector<unsigned char> in = noise(off + 4 * n, 7 + n);
                    const std::vector<unsigned char> base(off + 2 * n * px + 16, GUARD);
                    std::vector<unsigned char> got = base;
                    run(in.data() + off, got.data() + off, n);
                    // A unit is two pixels, so the width is always even. For n = 0 the model
                    // returns the base unchanged, which means the kernel must write nothing.
                    const frame_view v =
                        view_of(f, static_cast<int>(2 * n), 1, {{in.data() + off, 4 * n, 4 * n}});
                    ASSERT_EQ(got, csc_reference::convert(v, o, base, off, 0));
                }
            }
        }
    }
}

// Two luma rows under one chroma row, then the odd last row of a picture:
// one luma row given as both.
TEST(CscRows, SemiPlanarRowPairsAndTheLoneLastRow) {
    for (const char *name : {"NV12", "NV21"}) {
        const pixel_format_info &f = format(name);
        for (const KernelSet *k : all_sets()) {
            for (csc_layout o : OUTPUTS) {
                const csc_kernels::Runs &r = k->to(o);
                const csc_kernels::Nv12Fn run = name[3] == '2' ? r.nv12 : r.nv21;
                for (std::size_t n = 0; n <= MAX_LEN; ++n) {
                    const std::size_t off = (n * 3) % 5, px = csc_reference::out_bytes(o);
                    // The gaps of 3 and 5 bytes keep the second rows from starting where the first
                    // ones end. The output gap holds guard bytes, so running past the first row
                    // shows.
                    const std::size_t w = 2 * n, ystride = w + 3, ostride = w * px + 5;
                    SCOPED_TRACE(std::string(name) + " " + trace(*k, o, n, off));
                    const std::vector<unsigned char> y = noise(off + 2 * ystride, 3 + n);
                    const std::vector<unsigned char> uv = noise(off + w, 11 + n);
                    const std::vector<unsigned char> base(off + 2 * ostride + 16, GUARD);
                    std::vector<unsigned char> got = base;
                    run(y.data() + off, y.data() + off + ystride, uv.data() + off, got.data() + off,
                        got.data() + off + ostride, n);
                    // Both picture rows halve to chroma row 0, so one row of w bytes (n pairs of U
                    // and V) serves them and its stride is never stepped.
                    frame_view v =
                        view_of(f, static_cast<int>(w), 2,
                                {{y.data() + off, ystride, ystride + w}, {uv.data() + off, w, w}});
                    ASSERT_EQ(got, csc_reference::convert(v, o, base, off, ostride));

                    // Without the reset the second output row of the call above would remain and
                    // differ from the model's one-row picture.
                    got = base;
                    run(y.data() + off, y.data() + off, uv.data() + off, got.data() + off,
                        got.data() + off, n);
                    v.height = 1;
                    ASSERT_EQ(got, csc_reference::convert(v, o, base, off, ostride))
                        << "one row as both";
                }
            }
        }
    }
}

TEST(CscRows, GreyRows) {
    const pixel_format_info &f = format("GREY");
    for (const KernelSet *k : all_sets()) {
        for (csc_layout o : OUTPUTS) {
            // Grey counts single pixels, so the limit is doubled to reach the same 140 pixels as
            // the paired formats.
            for (std::size_t n = 0; n <= 2 * MAX_LEN; ++n) {
                const std::size_t off = n % 7, px = csc_reference::out_bytes(o);
                SCOPED_TRACE(trace(*k, o, n, off));
                const std::vector<unsigned char> in = noise(off + n, 5 + n);
                const std::vector<unsigned char> base(off + n * px + 16, GUARD);
                std::vector<unsigned char> got = base;
                k->to(o).grey(in.data() + off, got.data() + off, n);
                const frame_view v = view_of(f, static_cast<int>(n), 1, {{in.data() + off, n, n}});
                ASSERT_EQ(got, csc_reference::convert(v, o, base, off, 0));
            }
        }
    }
}

// The middle row of three, in each phase: the model's picture is those
// three rows, whose middle row starts a tile with red where `phase` says.
TEST(CscRows, BayerRowsInEveryPhase) {
    // Indexed by where red sits in the tile, x + 2 * y. The row under test is row 1 of the model's
    // picture, so the row bit is flipped: phase 1 takes entry 3, BA81, whose red at (1, 1) falls
    // on the odd columns of the middle row.
    const char *by_red[] = {"RGGB", "GRBG", "GBRG", "BA81"};
    for (unsigned phase = 0; phase < 4; ++phase) {
        const pixel_format_info &f = format(by_red[phase ^ 2]);
        for (const KernelSet *k : all_sets()) {
            for (csc_layout o : OUTPUTS) {
                // The shortest rows exercise the reflected edges: with one column both side
                // neighbours are that column itself, with two they are both the other column.
                for (std::size_t n = 1; n <= MAX_LEN; ++n) {
                    const std::size_t off = n % 3, px = csc_reference::out_bytes(o);
                    const std::size_t stride = n + 2;
                    SCOPED_TRACE("phase " + std::to_string(phase) + " " + trace(*k, o, n, off));
                    const std::vector<unsigned char> in = noise(off + 3 * stride, 13 + n + phase);
                    const unsigned char *rows = in.data() + off;
                    const std::vector<unsigned char> base(off + n * px + 16, GUARD);
                    std::vector<unsigned char> got = base;
                    k->to(o).bayer8(rows, rows + stride, rows + 2 * stride, got.data() + off, n,
                                    phase);
                    const frame_view v =
                        view_of(f, static_cast<int>(n), 3, {{rows, stride, 2 * stride + n}});
                    // Only row 1 is packed, since the kernel writes a single row. Its neighbours
                    // above and below lie inside the picture, so the model reflects only at the
                    // left and right ends.
                    std::vector<unsigned char> want = base;
                    for (int x = 0; x < static_cast<int>(n); ++x) {
                        csc_reference::pack(o, csc_reference::pixel(v, x, 1),
                                            want.data() + off + x * px);
                    }
                    ASSERT_EQ(got, want);
                }
            }
        }
    }
}

} // namespace
