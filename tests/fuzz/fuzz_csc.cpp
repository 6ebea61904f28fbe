// The packed run (software_csc's conversion, csc_packed.h) over arbitrary
// sizes and formats within its caller's guarantee: the input holds the
// whole frame and the output 2 bytes a pixel, each allocated to exactly that
// size so any byte beyond them is caught. Every unit is checked against the
// reference set's row, one unit at a time, and every byte the
// conversion must leave alone is checked to be untouched. Then every kernel
// set this CPU can run converts the same units from a buffer that starts at
// an odd offset and ends exactly where the data ends, and csc_convert takes
// the same picture row by row, with padded lines on both sides, into each
// output layout; its rows are checked against the reference set's and its
// padding for being left alone.
//
//
// Every kernel set's rows of the newer kinds (YVYU and VYUY pairs, NV12
// and NV21 row pairs, grey and 8-bit Bayer rows) are held to the reference
// set's over the input bytes, at the width's length modulo 512.
//
// Then the frame-level conversion takes a frame of every kind the table
// holds: the format the code bytes pick from the table (all of them in
// turn), the same size, each colour plane in an allocation of exactly the
// length the view gives it, with lines padded by a few bytes, and now and
// then a plane a few bytes too short or a line distance too long for its
// length. It must convert exactly what the plain model of the definitions
// gives, into every layout, leaving the line padding alone, or, for a view
// that does not hold the picture, convert and write nothing.
//
// Input: 1 byte format choice, 4 bytes format code (used when the choice
// names no layout; its first two bytes also pick the table format and its
// last two the padding and shortening of the frame's planes), 2 + 2 bytes
// width and height (signed, little-endian), then the pixel bytes, repeated
// to fill the frame.
#include "csc.h"
#include "csc_kernels.h"
#include "csc_packed.h"
#include "csc_reference.h"
#include "fuzz_support.h"
#include "pixel_format.h"
#include "settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>
#include <vector>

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

// One frame of format f through csc_convert_frame, every layout.
void frame_of_format(const pixel_format_info &f, int w, int h, uint8_t pad, uint8_t cut,
                     const uint8_t *pix, size_t npix) {
    frame_view v{};
    v.format = &f;
    v.width = w;
    v.height = h;
    v.planes = f.planes;
    bool holds = true;
    std::vector<unsigned char *> planes;
    for (int p = 0; p < f.planes; ++p) {
        const size_t line = plane_line_bytes(f, p, static_cast<uint32_t>(w));
        const size_t rows = plane_rows(f, p, static_cast<uint32_t>(h));
        const size_t stride = line + (pad >> (2 * p) & 3) * 3;
        size_t length = (rows - 1) * stride + line;
        // Now and then one plane falls short of the picture by a few bytes.
        if ((cut & 7) == 1 && p == (cut >> 3) % f.planes) {
            const size_t less = 1 + (cut >> 5);
            length = length > less ? length - less : 0;
            holds = false;
        }
        unsigned char *mem = new unsigned char[length];
        for (size_t i = 0; i < length; ++i) {
            mem[i] = npix > 0 ? pix[(i * 3 + static_cast<size_t>(p)) % npix]
                              : static_cast<unsigned char>(i * 29 + p);
        }
        planes.push_back(mem);
        v.plane[p] = frame_plane{mem, stride, length};
        // Or its lines lie further apart than its length allows.
        if ((cut & 7) == 2 && p == (cut >> 3) % f.planes && rows > 1) {
            v.plane[p].stride = stride + 1 + (cut >> 5);
            holds = false;
        }
    }
    for (csc_layout layout : {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888}) {
        const size_t px = layout == CSC_RGB565 ? 2 : 4;
        const size_t out_stride = static_cast<size_t>(w) * px + (pad & 7);
        const size_t out_size =
            (static_cast<size_t>(h) - 1) * out_stride + static_cast<size_t>(w) * px;
        std::vector<unsigned char> before(out_size, UNTOUCHED);
        std::vector<unsigned char> out = before;
        const bool ok = csc_convert_frame(v, out.data(), out_stride, layout);
        check(ok == holds, "a frame converts exactly when its view holds the picture");
        if (!holds) {
            check(out == before, "a view that does not hold the picture writes nothing");
            continue;
        }
        check(out == csc_reference::convert(v, layout, before, 0, out_stride),
              "the frame converts as the definitions say, padding left alone");
    }
    for (unsigned char *mem : planes) {
        delete[] mem;
    }
}

// Bytes of the input, repeated, in an allocation of exactly n bytes after
// `shift` bytes of misalignment.
struct Bytes {
    std::vector<unsigned char> mem;
    unsigned char *at;
    Bytes(const uint8_t *pix, size_t npix, size_t n, size_t shift, size_t salt)
        : mem(shift + n), at(mem.data() + shift) {
        for (size_t i = 0; i < n; ++i) {
            at[i] = npix > 0 ? pix[(i + salt) % npix] : static_cast<unsigned char>(i * 53 + salt);
        }
    }
};

// Every kernel set's rows of the newer kinds against the reference set's,
// over the same input: n pixels a row (pairs for the 4:2:2 and 4:2:0 rows),
// each buffer exactly as long as the row needs. The conversion never hands
// a kernel an empty row, so neither does this.
void rows_of_every_set(const uint8_t *pix, size_t npix, size_t n, unsigned phase, size_t shift) {
    using namespace lumograb::csc_kernels;
    const KernelSet *const *sets = nullptr;
    const size_t nsets = available(&sets);
    const size_t pairs = n / 2;
    const Bytes packed(pix, npix, 4 * pairs, shift, 0);
    const Bytes y0(pix, npix, 2 * pairs, shift, 1), y1(pix, npix, 2 * pairs, shift, 2);
    const Bytes uv(pix, npix, 2 * pairs, shift, 3);
    const Bytes grey(pix, npix, n, shift, 4);
    const Bytes above(pix, npix, n, shift, 5), row(pix, npix, n, shift, 6),
        below(pix, npix, n, shift, 7);
    for (csc_layout layout : {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888}) {
        const size_t px = layout == CSC_RGB565 ? 2 : 4;
        const Runs &ref = scalar.to(layout);
        std::vector<unsigned char> want(2 * n * px), got(shift + 2 * n * px);
        auto same = [&](size_t bytes, const char *what) {
            check(std::memcmp(got.data() + shift, want.data(), bytes) == 0, what);
        };
        for (size_t k = 1; k < nsets; ++k) {
            const Runs &r = sets[k]->to(layout);
            for (bool vyuy : {false, true}) {
                if (pairs == 0) {
                    break;
                }
                (vyuy ? ref.vyuy : ref.yvyu)(packed.at, want.data(), pairs);
                (vyuy ? r.vyuy : r.yvyu)(packed.at, got.data() + shift, pairs);
                same(2 * pairs * px, "YVYU and VYUY rows of every set match the reference");
            }
            for (bool nv21 : {false, true}) {
                if (pairs == 0) {
                    break;
                }
                unsigned char *w0 = want.data(), *w1 = want.data() + 2 * pairs * px;
                unsigned char *g0 = got.data() + shift, *g1 = g0 + 2 * pairs * px;
                (nv21 ? ref.nv21 : ref.nv12)(y0.at, y1.at, uv.at, w0, w1, pairs);
                (nv21 ? r.nv21 : r.nv12)(y0.at, y1.at, uv.at, g0, g1, pairs);
                same(4 * pairs * px, "NV12 and NV21 row pairs of every set match the reference");
                (nv21 ? ref.nv21 : ref.nv12)(y0.at, y0.at, uv.at, w0, w0, pairs);
                (nv21 ? r.nv21 : r.nv12)(y0.at, y0.at, uv.at, g0, g0, pairs);
                same(2 * pairs * px, "one row given as both matches the reference");
            }
            ref.grey(grey.at, want.data(), n);
            r.grey(grey.at, got.data() + shift, n);
            same(n * px, "grey rows of every set match the reference");
            ref.bayer8(above.at, row.at, below.at, want.data(), n, phase);
            r.bayer8(above.at, row.at, below.at, got.data() + shift, n, phase);
            same(n * px, "Bayer rows of every set match the reference");
        }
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

    packed_run_to_rgb565(fmt, in, out, xres, yres);

    // What the conversion must have written, unit by unit.
    size_t written = 0;
    if (known && pixels > 0) {
        unsigned char ref[4];
        if (fmt == FOURCC_YUV4) {
            for (long i = 0; i < pixels; ++i) {
                csc_kernels::scalar.rgb565.yuv4(in + 4 * i, ref, 1);
                check(std::memcmp(out + 2 * i, ref, 2) == 0, "YUV4 pixel matches");
            }
            written = out_size;
        } else {
            const long units = pixels / 2;
            for (long i = 0; i < units; ++i) {
                packed_kernel(csc_kernels::scalar, fmt, CSC_RGB565)(in + 4 * i, ref, 1);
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

    if (xres % 512 > 0) {
        rows_of_every_set(data + 9, size - 9, static_cast<size_t>(xres % 512), data[4] & 3,
                          data[0] / 4 % 16);
    }

    // Frames of the table's formats: kept small enough that every format
    // in turn stays quick.
    if (xres > 0 && yres > 0 && pixels <= MAX_PIXELS / 16) {
        std::size_t count = 0;
        const pixel_format_info *table = pixel_format_table(&count);
        const std::size_t first = (data[1] | data[2] << 8) % count;
        for (std::size_t i = 0; i < count; ++i) {
            const pixel_format_info &f = table[(first + i) % count];
            if (pixel_format_shown(f.fourcc)) {
                frame_of_format(f, xres, yres, data[3], data[4], data + 9, size - 9);
            }
        }
    }
    return 0;
}
