// software_csc over arbitrary sizes and formats within its caller's
// guarantee: the input holds the whole frame and the output 2 bytes a pixel,
// each allocated to exactly that size so any byte beyond them is caught.
// Every unit is checked against the one-unit converters, and every byte the
// conversion must leave alone is checked to be untouched. Then every kernel
// set this CPU can run converts the same units from a buffer that starts at
// an odd offset and ends exactly where the data ends, and csc_convert takes
// the same picture row by row, with padded lines on both sides, into each
// output layout; its rows are checked against the reference set's and its
// padding for being left alone.
//
// Input: 1 byte format choice, 4 bytes format code (used when the choice
// names no layout), 2 + 2 bytes width and height (signed, little-endian),
// then the pixel bytes, repeated to fill the frame.
#include "csc.h"
#include "csc_kernels.h"
#include "fuzz_support.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

using namespace lumograb;

namespace {

// A frame the caller could hold: the pixel count stays within this.
constexpr long MAX_PIXELS = 1L << 16;
constexpr unsigned char UNTOUCHED = 0xA5;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) {
        return 0;
    }
    const int layouts[] = {FOURCC_YUYV, FOURCC_UYVY, FOURCC_YUV4};
    int32_t code;
    std::memcpy(&code, data + 1, 4);
    const int fmt = data[0] % 4 < 3 ? layouts[data[0] % 4] : code;
    const int xres = static_cast<int16_t>(data[5] | data[6] << 8);
    const int yres = static_cast<int16_t>(data[7] | data[8] << 8);
    const long pixels = static_cast<long>(xres) * yres;
    if (pixels > MAX_PIXELS) {
        return 0;
    }
    const bool known = fmt == FOURCC_YUYV || fmt == FOURCC_UYVY || fmt == FOURCC_YUV4;
    const long in_bpp = fmt == FOURCC_YUV4 ? 4 : 2;
    const size_t in_size = pixels > 0 ? static_cast<size_t>(in_bpp * pixels) : 0;
    const size_t out_size = pixels > 0 ? static_cast<size_t>(2 * pixels) : 0;

    auto *in = new unsigned char[in_size];
    const uint8_t *pix = data + 9;
    const size_t npix = size - 9;
    for (size_t i = 0; i < in_size; ++i) {
        in[i] = npix > 0 ? pix[i % npix] : static_cast<unsigned char>(i * 37);
    }
    auto *out = new unsigned char[out_size];
    std::memset(out, UNTOUCHED, out_size);

    g_cap_fmt = fmt;
    software_csc(in, out, xres, yres);

    // What the conversion must have written, unit by unit.
    size_t written = 0;
    if (known && pixels > 0) {
        unsigned char ref[4];
        if (fmt == FOURCC_YUV4) {
            for (long i = 0; i < pixels; ++i) {
                yuv32torgb565(in + 4 * i, ref);
                check(std::memcmp(out + 2 * i, ref, 2) == 0, "YUV4 pixel matches");
            }
            written = out_size;
        } else {
            const long units = pixels / 2;
            for (long i = 0; i < units; ++i) {
                if (fmt == FOURCC_YUYV) {
                    yuyvtorgb565(in + 4 * i, ref);
                } else {
                    uyvytorgb565(in + 4 * i, ref);
                }
                check(std::memcmp(out + 4 * i, ref, 4) == 0, "two-pixel unit matches");
            }
            written = static_cast<size_t>(4 * units);
        }
    }
    for (size_t i = written; i < out_size; ++i) {
        check(out[i] == UNTOUCHED, "bytes beyond the converted units are left alone");
    }

    if (known && written > 0) {
        const size_t units =
            fmt == FOURCC_YUV4 ? static_cast<size_t>(pixels) : static_cast<size_t>(pixels / 2);
        const size_t in_used = 4 * units;
        const size_t shift = data[0] / 4 % 16; // misalignment of both buffers
        auto *in2 = new unsigned char[shift + in_used];
        std::memcpy(in2 + shift, in, in_used);
        auto *out2 = new unsigned char[shift + written];
        const lumograb::csc_kernels::KernelSet *const *sets = nullptr;
        const size_t nsets = lumograb::csc_kernels::available(&sets);
        for (size_t k = 0; k < nsets; ++k) {
            const auto run = fmt == FOURCC_YUYV   ? sets[k]->rgb565.yuyv
                             : fmt == FOURCC_UYVY ? sets[k]->rgb565.uyvy
                                                  : sets[k]->rgb565.yuv4;
            std::memset(out2, UNTOUCHED, shift + written);
            run(in2 + shift, out2 + shift, units);
            check(std::memcmp(out2 + shift, out, written) == 0, "every kernel set matches");
            for (size_t i = 0; i < shift; ++i) {
                check(out2[i] == UNTOUCHED, "no kernel writes before its output");
            }
        }
        delete[] in2;
        delete[] out2;
    }

    if (known && xres > 0 && yres > 0) {
        const size_t shift = data[0] / 4 % 16;
        const size_t w = static_cast<size_t>(xres), h = static_cast<size_t>(yres);
        const bool pairs = fmt != FOURCC_YUV4;
        const size_t in_stride = w * static_cast<size_t>(in_bpp) + shift % 8;
        auto *in3 = new unsigned char[in_stride * h];
        for (size_t i = 0; i < in_stride * h; ++i) {
            in3[i] = npix > 0 ? pix[(i * 7) % npix] : static_cast<unsigned char>(i * 13);
        }
        for (csc_layout layout : {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888}) {
            const size_t px = layout == CSC_RGB565 ? 2 : 4;
            const size_t out_stride = w * px + shift / 2;
            auto *out3 = new unsigned char[out_stride * h];
            std::memset(out3, UNTOUCHED, out_stride * h);
            csc_convert(in3, in_stride, out3, out_stride, xres, yres, fmt, layout);
            const lumograb::csc_kernels::Runs &ref = lumograb::csc_kernels::scalar.to(layout);
            const auto run = fmt == FOURCC_YUYV   ? ref.yuyv
                             : fmt == FOURCC_UYVY ? ref.uyvy
                                                  : ref.yuv4;
            const size_t units = pairs ? w / 2 : w;
            unsigned char want[8];
            for (size_t y = 0; y < h; ++y) {
                const unsigned char *row = in3 + y * in_stride;
                const unsigned char *got = out3 + y * out_stride;
                for (size_t u = 0; u < units; ++u) {
                    run(row + 4 * u, want, 1);
                    const size_t n = (pairs ? 2 : 1) * px;
                    check(std::memcmp(got + n * u, want, n) == 0, "csc_convert unit matches");
                }
                if (pairs && w % 2 == 1) {
                    // The lone last pixel: V from the pair before it, or
                    // none (128) in a row one pixel wide.
                    const unsigned char *half = row + 4 * units;
                    const bool uyvy = fmt == FOURCC_UYVY;
                    const unsigned char v = units == 0 ? 128 : (uyvy ? half[-2] : half[-1]);
                    const unsigned char q[4] = {half[0], half[1], uyvy ? v : half[0],
                                                uyvy ? half[1] : v};
                    run(q, want, 1);
                    check(std::memcmp(got + (w - 1) * px, want, px) == 0,
                          "csc_convert last pixel of an odd row");
                }
                for (size_t i = w * px; i < out_stride; ++i) {
                    check(got[i] == UNTOUCHED, "csc_convert leaves the line padding alone");
                }
            }
            delete[] out3;
        }
        delete[] in3;
    }

    delete[] in;
    delete[] out;
    return 0;
}
