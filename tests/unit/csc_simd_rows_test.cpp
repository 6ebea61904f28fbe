// The vector kernels of the other row kinds (YVYU and VYUY pairs, NV12 and
// NV21 row pairs, grey, 8-bit Bayer) against the scalar reference rows, byte
// for byte: every short length at every misalignment of each input and of
// the output, with guard bytes around the output; and every (Y, U, V)
// through the YUV kinds.
#include "csc_kernels.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace lumograb;
using csc_kernels::KernelSet;

namespace {

const csc_layout OUTPUTS[] = {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888};
constexpr unsigned char GUARD = 0xEE;

const char *output_name(csc_layout o) {
    return o == CSC_RGB565 ? "RGB565" : (o == CSC_XRGB8888 ? "XRGB8888" : "XBGR8888");
}

std::size_t pixel_bytes(csc_layout o) {
    return o == CSC_RGB565 ? 2 : 4;
}

// Every set but the reference, which the others are compared with.
std::vector<const KernelSet *> simd_sets() {
    const KernelSet *const *sets = nullptr;
    const std::size_t n = csc_kernels::available(&sets);
    return std::vector<const KernelSet *>(sets + 1, sets + n);
}

enum class Kind { yvyu, vyuy, nv12, nv21, nv12_one_row, grey, bayer };

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::yvyu:
        return "YVYU";
    case Kind::vyuy:
        return "VYUY";
    case Kind::nv12:
        return "NV12";
    case Kind::nv21:
        return "NV21";
    case Kind::nv12_one_row:
        return "NV12 one row as both";
    case Kind::grey:
        return "GREY";
    case Kind::bayer:
        return "Bayer";
    }
    return "?";
}

// What a call of `n` reads from each of its inputs and writes, in bytes:
// units for the pairs, pixel pairs for NV12, pixels for grey and Bayer.
struct Extent {
    std::size_t inputs; // how many input rows the kernel takes
    std::size_t in;     // bytes of each
    std::size_t out;    // bytes of each output row
    std::size_t outputs;
};

Extent extent(Kind k, csc_layout o, std::size_t n) {
    const std::size_t px = pixel_bytes(o);
    switch (k) {
    case Kind::yvyu:
    case Kind::vyuy:
        return {1, 4 * n, 2 * n * px, 1};
    case Kind::nv12:
    case Kind::nv21:
        return {3, 2 * n, 2 * n * px, 2};
    case Kind::nv12_one_row:
        return {2, 2 * n, 2 * n * px, 1};
    case Kind::grey:
        return {1, n, n * px, 1};
    case Kind::bayer:
        return {3, n, n * px, 1};
    }
    return {};
}

// Input rows, each in a buffer of its own that ends where the row ends, so
// that a read past a row's end leaves its allocation (AddressSanitizer).
struct Inputs {
    std::vector<std::vector<unsigned char>> rows;
    std::vector<const unsigned char *> at;
};

Inputs inputs(const Extent &e, std::size_t off, std::uint32_t seed) {
    Inputs in;
    for (std::size_t r = 0; r < e.inputs; ++r) {
        // A different misalignment for each row: they start apart in memory.
        const std::size_t o = (off + 5 * r) % 33;
        std::vector<unsigned char> v(o + e.in);
        for (unsigned char &b : v) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(seed >> 24);
        }
        in.rows.push_back(std::move(v));
    }
    for (std::size_t r = 0; r < e.inputs; ++r) {
        in.at.push_back(in.rows[r].data() + (off + 5 * r) % 33);
    }
    return in;
}

// One call of the row kind's kernel of `set`: outputs at out[0] (and
// out[1]).
void call(const KernelSet &set, Kind k, csc_layout o, const Inputs &in, unsigned char *const *out,
          std::size_t n, unsigned phase) {
    const csc_kernels::Runs &r = set.to(o);
    const unsigned char *const *p = in.at.data();
    switch (k) {
    case Kind::yvyu:
        r.yvyu(p[0], out[0], n);
        return;
    case Kind::vyuy:
        r.vyuy(p[0], out[0], n);
        return;
    case Kind::nv12:
        r.nv12(p[0], p[1], p[2], out[0], out[1], n);
        return;
    case Kind::nv21:
        r.nv21(p[0], p[1], p[2], out[0], out[1], n);
        return;
    case Kind::nv12_one_row:
        r.nv12(p[0], p[0], p[1], out[0], out[0], n);
        return;
    case Kind::grey:
        r.grey(p[0], out[0], n);
        return;
    case Kind::bayer:
        r.bayer8(p[0], p[1], p[2], out[0], n, phase);
        return;
    }
}

struct RowCase {
    Kind kind;
    std::size_t max_n;
    std::size_t min_n;
    unsigned phases; // Bayer: every phase; the others take phase 0 only
};

// Lengths reach past two of the widest blocks (AVX2: 32 units, pixel pairs
// or pixels) and through every narrower step.
const RowCase ROW_CASES[] = {
    {Kind::yvyu, 100, 0, 1},  {Kind::vyuy, 100, 0, 1},         {Kind::nv12, 100, 0, 1},
    {Kind::nv21, 100, 0, 1},  {Kind::nv12_one_row, 100, 0, 1}, {Kind::grey, 100, 0, 1},
    {Kind::bayer, 100, 1, 4},
};

TEST(CscSimdRows, EveryShortLengthAtEveryMisalignmentMatchesTheReference) {
    const std::size_t guard = 40;
    for (const RowCase &c : ROW_CASES) {
        for (const KernelSet *k : simd_sets()) {
            for (csc_layout o : OUTPUTS) {
                for (unsigned phase = 0; phase < c.phases; ++phase) {
                    for (std::size_t n = c.min_n; n <= c.max_n; ++n) {
                        const Extent e = extent(c.kind, o, n);
                        for (std::size_t in_off : {0, 1, 2, 3, 7, 16, 17, 32}) {
                            const Inputs in = inputs(
                                e, in_off, static_cast<std::uint32_t>(n * 131 + in_off + phase));
                            for (std::size_t out_off : {0, 1, 3, 8, 16, 24, 30, 32}) {
                                SCOPED_TRACE(std::string(k->name) + " " + kind_name(c.kind) + " " +
                                             output_name(o) + " phase " + std::to_string(phase) +
                                             " n " + std::to_string(n) + " in+" +
                                             std::to_string(in_off) + " out+" +
                                             std::to_string(out_off));
                                // Output rows one after another, with guard
                                // bytes before, between and after.
                                const std::size_t stride = e.out + guard;
                                const std::size_t size = guard + out_off + 2 * stride;
                                std::vector<unsigned char> want(size, GUARD), got(size, GUARD);
                                unsigned char *w[2] = {want.data() + guard + out_off,
                                                       want.data() + guard + out_off + stride};
                                unsigned char *g[2] = {got.data() + guard + out_off,
                                                       got.data() + guard + out_off + stride};
                                call(csc_kernels::scalar, c.kind, o, in, w, n, phase);
                                call(*k, c.kind, o, in, g, n, phase);
                                ASSERT_EQ(got, want);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Every (Y, U, V) through the YUV row kinds. One U at a time: 65536 pixel
// pairs hold every (V, Y) with each Y once as the first and once as the
// second pixel of a pair (and, for NV12, in both luma rows).
struct ExhaustiveParam {
    const KernelSet *set;
    Kind kind;
    csc_layout output;
};

void PrintTo(const ExhaustiveParam &p, std::ostream *os) {
    *os << p.set->name << " " << kind_name(p.kind) << " " << output_name(p.output);
}

class CscSimdRowsExhaustive : public testing::TestWithParam<ExhaustiveParam> {};

TEST_P(CscSimdRowsExhaustive, MatchesTheReferenceForAllSamples) {
    const Kind kind = GetParam().kind;
    const csc_layout o = GetParam().output;
    const std::size_t n = 65536;
    const Extent e = extent(kind, o, n);
    // Page-aligned rows, as capture buffers are.
    std::vector<std::vector<unsigned char>> rows(e.inputs, std::vector<unsigned char>(e.in + 4096));
    Inputs in;
    for (auto &r : rows) {
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(r.data());
        in.at.push_back(r.data() + (4096 - a % 4096) % 4096);
    }
    std::vector<unsigned char> want(2 * e.out), got(2 * e.out);
    unsigned char *w[2] = {want.data(), want.data() + e.out};
    unsigned char *g[2] = {got.data(), got.data() + e.out};
    for (int U = 0; U < 256; ++U) {
        unsigned char *p[3];
        for (std::size_t r = 0; r < e.inputs; ++r) {
            p[r] = const_cast<unsigned char *>(in.at[r]);
        }
        for (int V = 0; V < 256; ++V) {
            for (int Y = 0; Y < 256; ++Y) {
                const std::size_t i =
                    static_cast<std::size_t>(V) * 256 + static_cast<std::size_t>(Y);
                const unsigned char u = static_cast<unsigned char>(U),
                                    v = static_cast<unsigned char>(V);
                const unsigned char y = static_cast<unsigned char>(Y);
                const unsigned char y2 = static_cast<unsigned char>(255 - Y);
                if (kind == Kind::yvyu) {
                    const unsigned char q[4] = {y, v, y2, u};
                    std::memcpy(p[0] + 4 * i, q, 4);
                } else if (kind == Kind::vyuy) {
                    const unsigned char q[4] = {v, y, u, y2};
                    std::memcpy(p[0] + 4 * i, q, 4);
                } else {
                    p[0][2 * i] = y;
                    p[0][2 * i + 1] = y2;
                    p[1][2 * i] = y2;
                    p[1][2 * i + 1] = static_cast<unsigned char>(Y * 7 + V);
                    p[2][2 * i] = kind == Kind::nv21 ? v : u;
                    p[2][2 * i + 1] = kind == Kind::nv21 ? u : v;
                }
            }
        }
        std::memset(want.data(), GUARD, want.size());
        call(csc_kernels::scalar, kind, o, in, w, n, 0);
        std::memset(got.data(), GUARD, got.size());
        call(*GetParam().set, kind, o, in, g, n, 0);
        ASSERT_EQ(std::memcmp(want.data(), got.data(), got.size()), 0) << "U " << U;
    }
}

std::vector<ExhaustiveParam> exhaustive_params() {
    std::vector<ExhaustiveParam> p;
    for (const KernelSet *k : simd_sets()) {
        for (Kind kind : {Kind::yvyu, Kind::vyuy, Kind::nv12, Kind::nv21}) {
            for (csc_layout o : OUTPUTS) {
                p.push_back({k, kind, o});
            }
        }
    }
    return p;
}

std::string param_name(const testing::TestParamInfo<ExhaustiveParam> &info) {
    return std::string(info.param.set->name) + "_" + kind_name(info.param.kind) + "_" +
           output_name(info.param.output);
}

INSTANTIATE_TEST_SUITE_P(Kernels, CscSimdRowsExhaustive, testing::ValuesIn(exhaustive_params()),
                         param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CscSimdRowsExhaustive);

// Grey's every sample, and Bayer's extremes: every site of every phase at
// 0 and at 255 around it, where a sum that overflowed a byte or a mean
// rounded the wrong way would show.
TEST(CscSimdRows, GreyEverySampleAndBayerAtTheExtremes) {
    std::vector<unsigned char> y(256);
    for (int i = 0; i < 256; ++i) {
        y[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    for (const KernelSet *k : simd_sets()) {
        for (csc_layout o : OUTPUTS) {
            SCOPED_TRACE(std::string(k->name) + " " + output_name(o));
            std::vector<unsigned char> want(256 * 4), got(256 * 4);
            csc_kernels::scalar.to(o).grey(y.data(), want.data(), 256);
            k->to(o).grey(y.data(), got.data(), 256);
            ASSERT_EQ(got, want);
            // Rows of 0 and 255 in every combination of three rows and two
            // column patterns, in every phase.
            const std::size_t w = 70;
            std::vector<unsigned char> rows[4];
            for (int pattern = 0; pattern < 4; ++pattern) {
                rows[pattern].resize(w);
                for (std::size_t x = 0; x < w; ++x) {
                    const bool on = pattern == 0   ? false
                                    : pattern == 1 ? true
                                    : pattern == 2 ? (x & 1) != 0
                                                   : (x % 3) == 0;
                    rows[pattern][x] = on ? 255 : 0;
                }
            }
            for (unsigned phase = 0; phase < 4; ++phase) {
                for (int a = 0; a < 4; ++a) {
                    for (int r = 0; r < 4; ++r) {
                        for (int b = 0; b < 4; ++b) {
                            std::vector<unsigned char> bw(w * 4, GUARD), bg(w * 4, GUARD);
                            csc_kernels::scalar.to(o).bayer8(rows[a].data(), rows[r].data(),
                                                             rows[b].data(), bw.data(), w, phase);
                            k->to(o).bayer8(rows[a].data(), rows[r].data(), rows[b].data(),
                                            bg.data(), w, phase);
                            ASSERT_EQ(bg, bw) << "phase " << phase << " rows " << a << r << b;
                        }
                    }
                }
            }
        }
    }
}

} // namespace
