// The walk along one Bayer row that every SIMD set shares: steps of a
// fixed number of output pixels, the two at the row's ends reading copies
// of their columns with the columns outside the picture reflected. Each set
// brings its own step. Everything here has internal linkage: the sets are
// compiled with different instruction-set flags, and no copy built for one
// may stand in for another at link time.
#pragma once

#include <cstddef>
#include <cstring>

namespace lumograb {
namespace csc_kernels {
namespace {

// Column x of a line of n samples with the columns outside reflected: -1
// is 1 and n is n - 2 (a line of one sample has only column 0). Columns
// further out are never shown; they read column 0.
inline unsigned char reflected(const unsigned char *line, std::ptrdiff_t x, std::size_t n) {
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(n);
    if (x == -1) {
        x = w > 1 ? 1 : 0;
    } else if (x == w) {
        x = w > 1 ? w - 2 : 0;
    } else if (x < -1 || x > w) {
        x = 0;
    }
    return line[x];
}

// A Bayer row in steps of Block output pixels. A step at column s reads
// columns s - 1 to s + Block; the first and the last step of a row reach
// past its ends, so they read copies of their columns with the columns
// outside reflected (and a row shorter than a step is one such step into a
// copy of its output). Between them the steps read the rows themselves;
// the last one overlaps the step before it.
template <std::size_t Block, std::size_t Px, class Step>
inline __attribute__((always_inline)) void
bayer_row(const unsigned char *above, const unsigned char *row, const unsigned char *below,
          unsigned char *out, std::size_t width, unsigned phase, Step step) {
    const bool red_row = (phase & 2) == 0;
    const std::size_t red_x = phase & 1;
    // Whether column s is a colour site: red in a red row, blue in the other.
    auto colour_at = [=](std::size_t s) { return red_row == ((s & 1) == red_x); };
    // The columns s - 1 to s + Block of the three rows, for a step at s.
    unsigned char wa[Block + 2], wr[Block + 2], wb[Block + 2];
    auto windowed = [&](std::ptrdiff_t s, unsigned char *dst) {
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(Block + 2); ++i) {
            wa[i] = reflected(above, s - 1 + i, width);
            wr[i] = reflected(row, s - 1 + i, width);
            wb[i] = reflected(below, s - 1 + i, width);
        }
        step(colour_at(static_cast<std::size_t>(s)), wa + 1, wr + 1, wb + 1, dst);
    };
    if (width < Block + 1) {
        unsigned char tmp[Block * Px];
        windowed(0, tmp);
        std::memcpy(out, tmp, width * Px);
        return;
    }
    // Rows at least a step and a column wide: each end's window is the
    // row's own columns but one, the reflection of its edge.
    auto edge = [&](const unsigned char *line, unsigned char *w, bool first) {
        if (first) {
            w[0] = line[1];
            std::memcpy(w + 1, line, Block + 1);
        } else {
            std::memcpy(w, line + width - Block - 1, Block + 1);
            w[Block + 1] = line[width - 2];
        }
    };
    auto end_step = [&](bool first) {
        edge(above, wa, first);
        edge(row, wr, first);
        edge(below, wb, first);
        const std::size_t s = first ? 0 : width - Block;
        step(colour_at(s), wa + 1, wr + 1, wb + 1, out + Px * s);
    };
    end_step(true);
    for (std::size_t m = Block; m + Block < width; m += Block) {
        step(colour_at(m), above + m, row + m, below + m, out + Px * m);
    }
    end_step(false);
}

} // namespace
} // namespace csc_kernels
} // namespace lumograb
