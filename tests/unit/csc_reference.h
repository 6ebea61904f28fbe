// A plain model of what the conversion must produce, pixel by pixel, for
// the tests to hold the conversion to. It follows the written definitions
// one sample at a time and shares no code with the conversion.
#pragma once

#include "csc.h"
#include "pixel_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace csc_reference {

struct Rgb {
    int r, g, b;
};

inline int clamp(int x) {
    return x < 0 ? 0 : (x > 255 ? 255 : x);
}

// The YUV definition: each chroma term is a sum of arithmetic shifts of
// (U - 128) and (V - 128), added to Y and saturated.
inline Rgb yuv(int Y, int U, int V) {
    const int u = U - 128, v = V - 128;
    const int rv = v + (v >> 2) + (v >> 3) + (v >> 5);
    const int gu = (u >> 2) + (u >> 4) + (u >> 5);
    const int gv = (v >> 1) + (v >> 3) + (v >> 4) + (v >> 5);
    const int bu = u + (u >> 1) + (u >> 2) + (u >> 6);
    return Rgb{clamp(Y + rv), clamp(Y - gu - gv), clamp(Y + bu)};
}

inline std::size_t out_bytes(lumograb::csc_layout o) {
    return o == lumograb::CSC_RGB565 ? 2 : 4;
}

// One pixel in an output layout: RGB565 little-endian from the top bits,
// or the 32-bit layouts with 0xFF in the spare byte.
inline void pack(lumograb::csc_layout o, const Rgb &p, unsigned char *dst) {
    if (o == lumograb::CSC_RGB565) {
        const unsigned v = static_cast<unsigned>((p.r >> 3) << 11 | (p.g >> 2) << 5 | p.b >> 3);
        dst[0] = static_cast<unsigned char>(v & 0xFF);
        dst[1] = static_cast<unsigned char>(v >> 8);
        return;
    }
    const bool xrgb = o == lumograb::CSC_XRGB8888;
    dst[0] = static_cast<unsigned char>(xrgb ? p.b : p.r);
    dst[1] = static_cast<unsigned char>(p.g);
    dst[2] = static_cast<unsigned char>(xrgb ? p.r : p.b);
    dst[3] = 0xFF;
}

inline unsigned word_at(const unsigned char *p) {
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

// The top 8 bits of a `bits`-bit sample in the low bits of a word.
inline int top8(unsigned word, int bits) {
    return static_cast<int>((word & ((1u << bits) - 1)) >> (bits - 8));
}

// A coordinate reflected into 0..n-1: -1 is 1 and n is n - 2; a side of one
// has only 0.
inline int reflect(int i, int n) {
    if (n == 1) {
        return 0;
    }
    if (i < 0) {
        return -i;
    }
    return i >= n ? 2 * n - 2 - i : i;
}

// The 8 bits of Bayer sample (x, y), x and y inside the picture.
inline int bayer_sample(const lumograb::frame_view &v, int x, int y) {
    const lumograb::pixel_format_info &f = *v.format;
    const unsigned char *line = v.plane[0].data + static_cast<std::size_t>(y) * v.plane[0].stride;
    if (f.block_px == 4) {
        // MIPI-packed: four top bytes, then one byte of low bits.
        return line[(x / 4) * 5 + x % 4];
    }
    if (f.bits == 8) {
        return line[x];
    }
    return top8(word_at(line + 2 * x), f.bits);
}

inline Rgb bayer(const lumograb::frame_view &v, int x, int y) {
    const int w = v.width, h = v.height;
    auto s = [&](int dx, int dy) {
        return bayer_sample(v, reflect(x + dx, w), reflect(y + dy, h));
    };
    const int red = v.format->order[0];
    const int here = (x & 1) | (y & 1) << 1;
    const bool red_row = (y & 1) == (red >> 1);
    const int cross = (s(0, -1) + s(0, 1) + s(-1, 0) + s(1, 0) + 2) >> 2;
    const int diag = (s(-1, -1) + s(1, -1) + s(-1, 1) + s(1, 1) + 2) >> 2;
    const int across = (s(-1, 0) + s(1, 0) + 1) >> 1;
    const int along = (s(0, -1) + s(0, 1) + 1) >> 1;
    if (here == red) {
        return Rgb{s(0, 0), cross, diag};
    }
    if (here == (red ^ 3)) {
        return Rgb{diag, cross, s(0, 0)};
    }
    return red_row ? Rgb{across, s(0, 0), along} : Rgb{along, s(0, 0), across};
}

inline uint32_t code(const char *s) {
    return static_cast<uint32_t>(lumograb::fourcc(s[0], s[1], s[2], s[3]));
}

// Pixel (x, y) of a frame, as the definitions for its format say.
inline Rgb pixel(const lumograb::frame_view &v, int x, int y) {
    const lumograb::pixel_format_info &f = *v.format;
    const unsigned char *l0 = v.plane[0].data + static_cast<std::size_t>(y) * v.plane[0].stride;
    switch (f.family) {
    case lumograb::PIX_PACKED_422: {
        // order: byte positions of Y0, U, Y1, V in a unit.
        const unsigned char *unit = l0 + 4 * (x / 2);
        const int Y = unit[(x & 1) != 0 ? f.order[2] : f.order[0]];
        auto chroma = [&](int pos) {
            if ((v.width & 1) != 0 && x == v.width - 1 && pos >= 2) {
                // A half unit at the end of the line: the sample it lacks
                // comes from the pair before, or is 128.
                return x >= 2 ? static_cast<int>(unit[pos - 4]) : 128;
            }
            return static_cast<int>(unit[pos]);
        };
        return yuv(Y, chroma(f.order[1]), chroma(f.order[3]));
    }
    case lumograb::PIX_PACKED_444: {
        const unsigned char *p = l0 + 4 * x;
        return yuv(p[f.order[0]], p[f.order[1]], p[f.order[2]]);
    }
    case lumograb::PIX_SEMI_PLANAR: {
        const unsigned char *pair = v.plane[1].data +
                                    static_cast<std::size_t>(y / f.v_sub) * v.plane[1].stride +
                                    2 * static_cast<std::size_t>(x / f.h_sub);
        const int U = pair[f.order[0] == 0 ? 0 : 1], V = pair[f.order[0] == 0 ? 1 : 0];
        return yuv(l0[x], U, V);
    }
    case lumograb::PIX_PLANAR: {
        const int up = f.order[0] == 0 ? 1 : 2, vp = 3 - up;
        const std::size_t cy = static_cast<std::size_t>(y / f.v_sub);
        const std::size_t cx = static_cast<std::size_t>(x / f.h_sub);
        return yuv(l0[x], v.plane[up].data[cy * v.plane[up].stride + cx],
                   v.plane[vp].data[cy * v.plane[vp].stride + cx]);
    }
    case lumograb::PIX_LUMA: {
        const int g = f.bits == 8 ? l0[x] : top8(word_at(l0 + 2 * x), f.bits);
        return Rgb{g, g, g};
    }
    case lumograb::PIX_RGB: {
        if (f.fourcc == code("RGBP")) {
            const unsigned w = word_at(l0 + 2 * x);
            const int r = static_cast<int>(w >> 11), g = static_cast<int>((w >> 5) & 63),
                      b = static_cast<int>(w & 31);
            return Rgb{r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
        }
        if (f.fourcc == code("AR12") || f.fourcc == code("XR12")) {
            const unsigned w = word_at(l0 + 2 * x);
            return Rgb{static_cast<int>((w >> 8) & 15) * 17, static_cast<int>((w >> 4) & 15) * 17,
                       static_cast<int>(w & 15) * 17};
        }
        const unsigned char *p = l0 + static_cast<std::size_t>(f.block_bytes) * x;
        return Rgb{p[f.order[0]], p[f.order[1]], p[f.order[2]]};
    }
    case lumograb::PIX_BAYER:
        return bayer(v, x, y);
    default:
        return Rgb{0, 0, 0};
    }
}

// The whole picture of v into `out` (a copy of `base`), starting at
// out_base, lines out_stride apart; everything else as in base.
inline std::vector<unsigned char> convert(const lumograb::frame_view &v, lumograb::csc_layout o,
                                          std::vector<unsigned char> out, std::size_t out_base,
                                          std::size_t out_stride) {
    for (int y = 0; y < v.height; ++y) {
        for (int x = 0; x < v.width; ++x) {
            pack(o, pixel(v, x, y),
                 out.data() + out_base + static_cast<std::size_t>(y) * out_stride +
                     static_cast<std::size_t>(x) * out_bytes(o));
        }
    }
    return out;
}

} // namespace csc_reference
