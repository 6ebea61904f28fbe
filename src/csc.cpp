#include "csc.h"

#include "settings.h"

#include <cstdio>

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

inline void pixel(int y, const Chroma &c, unsigned char *dst) {
    unsigned char R = clamp255(y + c.rv);
    unsigned char G = clamp255(y - c.gu - c.gv);
    unsigned char B = clamp255(y + c.bu);
    dst[0] = static_cast<unsigned char>(((G & 0x1C) << 3) | (B >> 3));
    dst[1] = static_cast<unsigned char>((R & 0xF8) | (G >> 5));
}

inline void two_pixels(int y0, int y1, int U, int V, unsigned char *dst) {
    Chroma c = chroma(U, V);
    pixel(y0, c, dst);
    pixel(y1, c, dst + 2);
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

void software_csc(unsigned char *inbuf, unsigned char *outbuf, int xres, int yres) {
    const int fmt = g_cap_fmt;
    if (fmt == FOURCC_YUV4) {
        int n = xres * yres;
        for (int i = 0; i < n; ++i) {
            yuv32torgb565(inbuf + 4 * i, outbuf + 2 * i);
        }
    } else if (fmt == FOURCC_YUYV) {
        int g = xres * yres / 2;
        for (int i = 0; i < g; ++i) {
            yuyvtorgb565(inbuf + 4 * i, outbuf + 4 * i);
        }
    } else if (fmt == FOURCC_UYVY) {
        int g = xres * yres / 2;
        for (int i = 0; i < g; ++i) {
            uyvytorgb565(inbuf + 4 * i, outbuf + 4 * i);
        }
    } else {
        std::printf("Unsupport format in %s\n", "software_csc");
    }
}

} // namespace lumograb
