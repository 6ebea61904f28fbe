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

inline uint32_t code(const char *s) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// Where each format keeps its samples, written out here from the formats'
// definitions rather than read from the tool's table, so that a row
// transcribed wrong there shows as a wrong picture. `bytes` names what each
// byte of a unit holds: Y (the first Y of a packed 4:2:2 unit is the left
// pixel's), U, V, R, G, B, and x for alpha or padding; for semi-planar and
// planar formats the order of U and V (in a pair, or the second and third
// planes). `bits`: the depth of a luma or Bayer sample. `red`: where red sits
// in a Bayer tile, x + 2 * y.
struct samples {
    const char *fourcc;
    const char *bytes;
    int bits;
    int red;
};

inline const samples *samples_of(uint32_t fourcc) {
    static const samples TABLE[] = {
        {"YUYV", "YUYV", 8, 0}, {"UYVY", "UYVY", 8, 0}, {"YVYU", "YVYU", 8, 0},
        {"VYUY", "VYUY", 8, 0}, {"YUV4", "VUYx", 8, 0}, {"AYUV", "xYUV", 8, 0},
        {"XYUV", "xYUV", 8, 0}, {"VUYA", "VUYx", 8, 0}, {"VUYX", "VUYx", 8, 0},
        {"YUVA", "YUVx", 8, 0}, {"YUVX", "YUVx", 8, 0}, {"NV12", "UV", 8, 0},
        {"NV21", "VU", 8, 0},   {"NV16", "UV", 8, 0},   {"NV61", "VU", 8, 0},
        {"NV24", "UV", 8, 0},   {"NV42", "VU", 8, 0},   {"NM12", "UV", 8, 0},
        {"NM21", "VU", 8, 0},   {"NM16", "UV", 8, 0},   {"NM61", "VU", 8, 0},
        {"YU12", "UV", 8, 0},   {"YV12", "VU", 8, 0},   {"422P", "UV", 8, 0},
        {"YM12", "UV", 8, 0},   {"YM21", "VU", 8, 0},   {"YM16", "UV", 8, 0},
        {"YM61", "VU", 8, 0},   {"GREY", "Y", 8, 0},    {"Y10 ", "YY", 10, 0},
        {"Y12 ", "YY", 12, 0},  {"Y16 ", "YY", 16, 0},  {"RGBP", "", 8, 0},
        {"AR12", "", 8, 0},     {"XR12", "", 8, 0},     {"RGB3", "RGB", 8, 0},
        {"BGR3", "BGR", 8, 0},  {"BA24", "xRGB", 8, 0}, {"BX24", "xRGB", 8, 0},
        {"AR24", "BGRx", 8, 0}, {"XR24", "BGRx", 8, 0}, {"RA24", "xBGR", 8, 0},
        {"RX24", "xBGR", 8, 0}, {"AB24", "RGBx", 8, 0}, {"XB24", "RGBx", 8, 0},
        {"RGB4", "xRGB", 8, 0}, {"BGR4", "BGRx", 8, 0}, {"RGGB", "", 8, 0},
        {"GRBG", "", 8, 1},     {"GBRG", "", 8, 2},     {"BA81", "", 8, 3},
        {"RG10", "", 10, 0},    {"BA10", "", 10, 1},    {"GB10", "", 10, 2},
        {"BG10", "", 10, 3},    {"RG12", "", 12, 0},    {"BA12", "", 12, 1},
        {"GB12", "", 12, 2},    {"BG12", "", 12, 3},    {"RG16", "", 16, 0},
        {"GR16", "", 16, 1},    {"GB16", "", 16, 2},    {"BYR2", "", 16, 3},
        {"pRAA", "", 10, 0},    {"pgAA", "", 10, 1},    {"pGAA", "", 10, 2},
        {"pBAA", "", 10, 3},
    };
    for (const samples &s : TABLE) {
        if (code(s.fourcc) == fourcc) {
            return &s;
        }
    }
    return nullptr;
}

// The byte of a unit that holds `what` (the n-th such byte).
inline int byte_of(const samples &s, char what, int n = 0) {
    for (int i = 0; s.bytes[i] != '\0'; ++i) {
        if (s.bytes[i] == what && n-- == 0) {
            return i;
        }
    }
    return -1;
}

// The 8 bits of Bayer sample (x, y), x and y inside the picture.
inline int bayer_sample(const lumograb::frame_view &v, int x, int y) {
    const lumograb::pixel_format_info &f = *v.format;
    const unsigned char *line = v.plane[0].data + static_cast<std::size_t>(y) * v.plane[0].stride;
    if ((f.fourcc & 0xFF) == 'p') {
        // MIPI-packed: four top bytes, then one byte of low bits.
        return line[(x / 4) * 5 + x % 4];
    }
    const int bits = samples_of(f.fourcc)->bits;
    if (bits == 8) {
        return line[x];
    }
    return top8(word_at(line + 2 * x), bits);
}

inline Rgb bayer(const lumograb::frame_view &v, int x, int y) {
    const int w = v.width, h = v.height;
    auto s = [&](int dx, int dy) {
        return bayer_sample(v, reflect(x + dx, w), reflect(y + dy, h));
    };
    const int red = samples_of(v.format->fourcc)->red;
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

// Pixel (x, y) of a frame, as the definitions for its format say.
inline Rgb pixel(const lumograb::frame_view &v, int x, int y) {
    const lumograb::pixel_format_info &f = *v.format;
    const samples &s = *samples_of(f.fourcc);
    const unsigned char *l0 = v.plane[0].data + static_cast<std::size_t>(y) * v.plane[0].stride;
    switch (f.family) {
    case lumograb::PIX_PACKED_422: {
        const unsigned char *unit = l0 + 4 * (x / 2);
        const int Y = unit[byte_of(s, 'Y', x & 1)];
        auto chroma = [&](int pos) {
            if ((v.width & 1) != 0 && x == v.width - 1 && pos >= 2) {
                // A half unit at the end of the line: the sample it lacks
                // comes from the pair before, or is 128.
                return x >= 2 ? static_cast<int>(unit[pos - 4]) : 128;
            }
            return static_cast<int>(unit[pos]);
        };
        return yuv(Y, chroma(byte_of(s, 'U')), chroma(byte_of(s, 'V')));
    }
    case lumograb::PIX_PACKED_444: {
        const unsigned char *p = l0 + 4 * x;
        return yuv(p[byte_of(s, 'Y')], p[byte_of(s, 'U')], p[byte_of(s, 'V')]);
    }
    case lumograb::PIX_SEMI_PLANAR: {
        const unsigned char *pair = v.plane[1].data +
                                    static_cast<std::size_t>(y / f.v_sub) * v.plane[1].stride +
                                    2 * static_cast<std::size_t>(x / f.h_sub);
        const int U = pair[byte_of(s, 'U')], V = pair[byte_of(s, 'V')];
        return yuv(l0[x], U, V);
    }
    case lumograb::PIX_PLANAR: {
        const int up = 1 + byte_of(s, 'U'), vp = 1 + byte_of(s, 'V');
        const std::size_t cy = static_cast<std::size_t>(y / f.v_sub);
        const std::size_t cx = static_cast<std::size_t>(x / f.h_sub);
        return yuv(l0[x], v.plane[up].data[cy * v.plane[up].stride + cx],
                   v.plane[vp].data[cy * v.plane[vp].stride + cx]);
    }
    case lumograb::PIX_LUMA: {
        const int g = s.bits == 8 ? l0[x] : top8(word_at(l0 + 2 * x), s.bits);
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
        const unsigned char *p = l0 + std::strlen(s.bytes) * static_cast<std::size_t>(x);
        return Rgb{p[byte_of(s, 'R')], p[byte_of(s, 'G')], p[byte_of(s, 'B')]};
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
