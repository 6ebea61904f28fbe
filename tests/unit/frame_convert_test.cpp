// The frame-level conversion for every format of the table, against the
// plain model of the definitions: small odd and even sizes, padded line
// distances, misaligned planes, each plane in memory of exactly its length
// (the sanitizer build sees any read past it), every output layout.
#include "csc.h"
#include "csc_kernels.h"
#include "csc_reference.h"
#include "pixel_format.h"
#include "settings.h"
#include "test_support.h"

#include <cctype>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

const csc_layout OUTPUTS[] = {CSC_RGB565, CSC_XRGB8888, CSC_XBGR8888};
constexpr unsigned char GUARD = 0xEE;

std::string name_of(uint32_t fourcc) {
    return fourcc_text(fourcc).c_str();
}

std::vector<const pixel_format_info *> formats(bool shown) {
    std::size_t n = 0;
    const pixel_format_info *t = pixel_format_table(&n);
    std::vector<const pixel_format_info *> v;
    for (std::size_t i = 0; i < n; ++i) {
        if (pixel_format_shown(t[i].fourcc) == shown) {
            v.push_back(&t[i]);
        }
    }
    return v;
}

void fill(unsigned char *p, std::size_t n, uint32_t seed) {
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<unsigned char>(seed >> 24);
    }
}

// A frame whose colour planes each lie in an allocation of exactly their
// bytes (after `offset` bytes that are not part of the plane), lines `pad`
// bytes longer than the picture's.
struct Frame {
    std::unique_ptr<unsigned char[]> mem[3];
    frame_view view{};

    Frame(const pixel_format_info &f, int w, int h, std::size_t pad, std::size_t offset,
          uint32_t seed) {
        view.format = &f;
        view.width = w;
        view.height = h;
        view.planes = f.planes;
        for (int p = 0; p < f.planes; ++p) {
            const std::size_t line = plane_line_bytes(f, p, static_cast<uint32_t>(w));
            const std::size_t rows = plane_rows(f, p, static_cast<uint32_t>(h));
            const std::size_t stride = line + pad * (p + 1);
            const std::size_t length = (rows - 1) * stride + line;
            mem[p].reset(new unsigned char[offset + length]);
            fill(mem[p].get(), offset + length, seed + 17 * p);
            view.plane[p] = frame_plane{mem[p].get() + offset, stride, length};
        }
    }
};

struct Size {
    int w, h;
};
const Size SIZES[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2},  {3, 3},  {4, 2},  {5, 4},
                      {6, 5}, {7, 1}, {1, 7}, {17, 3}, {33, 7}, {64, 2}, {130, 3}};

class EveryFormat : public ::testing::TestWithParam<const pixel_format_info *> {};

TEST_P(EveryFormat, MatchesTheDefinitionAtAnySizeStrideAndLayout) {
    const pixel_format_info &f = *GetParam();
    int n = 0;
    for (const Size &s : SIZES) {
        for (std::size_t pad : {std::size_t{0}, std::size_t{3}, std::size_t{16}}) {
            for (csc_layout o : OUTPUTS) {
                const std::size_t off = static_cast<std::size_t>(n++) % 5;
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " +
                             std::to_string(pad) + " offset " + std::to_string(off) + " layout " +
                             std::to_string(o));
                Frame fr(f, s.w, s.h, pad, off, static_cast<uint32_t>(n));
                const std::size_t px = csc_reference::out_bytes(o);
                const std::size_t out_stride = s.w * px + pad * 2 + (off & 1) * 2;
                const std::vector<unsigned char> base(off + out_stride * s.h + 24, GUARD);
                std::vector<unsigned char> out = base;
                bool ok = false;
                EXPECT_EQ(capture_stdout([&] {
                              ok = csc_convert_frame(fr.view, out.data() + off, out_stride, o);
                          }),
                          "");
                EXPECT_TRUE(ok);
                ASSERT_EQ(out, csc_reference::convert(fr.view, o, base, off, out_stride));
            }
        }
    }
}

// A view that lacks one byte of a plane, or a plane, is not read at all:
// nothing converted, nothing written, nothing printed.
TEST_P(EveryFormat, AViewThatDoesNotHoldThePictureIsNotRead) {
    const pixel_format_info &f = *GetParam();
    for (const Size &s : {Size{1, 1}, Size{5, 3}, Size{16, 4}}) {
        for (int p = 0; p < f.planes; ++p) {
            for (int how = 0; how < 3; ++how) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " plane " +
                             std::to_string(p) + " case " + std::to_string(how));
                Frame fr(f, s.w, s.h, 2, 0, 5);
                frame_plane &pl = fr.view.plane[p];
                if (how == 0) {
                    pl.length -= 1;
                } else if (how == 1) {
                    pl.data = nullptr;
                } else {
                    fr.view.planes = p;
                }
                std::vector<unsigned char> out(4 * s.w * s.h, GUARD);
                bool ok = true;
                EXPECT_EQ(capture_stdout([&] {
                              ok = csc_convert_frame(fr.view, out.data(), 4 * s.w, CSC_XRGB8888);
                          }),
                          "");
                EXPECT_FALSE(ok);
                EXPECT_EQ(out, std::vector<unsigned char>(out.size(), GUARD));
            }
        }
    }
}

// A plan made once, kept by value, converts every later frame of its
// format exactly as the one-frame entry does, in every layout, whatever the
// frame's size and line distances.
TEST_P(EveryFormat, APlanMadeOnceConvertsEveryFrameAsTheFrameEntryDoes) {
    const pixel_format_info &f = *GetParam();
    for (csc_layout o : OUTPUTS) {
        SCOPED_TRACE("layout " + std::to_string(o));
        const csc_plan made = csc_plan_for(&f, o);
        ASSERT_TRUE(made.shows());
        EXPECT_EQ(made.format, &f);
        EXPECT_EQ(made.layout, o);
        const csc_plan plan = made;
        uint32_t seed = 3;
        for (const Size &s : {Size{33, 7}, Size{2, 2}, Size{17, 3}, Size{64, 2}}) {
            for (std::size_t pad : {std::size_t{0}, std::size_t{5}}) {
                Frame fr(f, s.w, s.h, pad, pad % 3, seed++);
                const std::size_t stride = s.w * csc_reference::out_bytes(o) + pad;
                std::vector<unsigned char> got(stride * s.h, GUARD), want = got;
                ASSERT_TRUE(csc_run(plan, fr.view, got.data(), stride));
                ASSERT_TRUE(csc_convert_frame(fr.view, want.data(), stride, o));
                ASSERT_EQ(got, want) << s.w << "x" << s.h << " pad " << pad;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryFormat, ::testing::ValuesIn(formats(true)),
                         [](const ::testing::TestParamInfo<const pixel_format_info *> &i) {
                             std::string s = name_of(i.param->fourcc);
                             for (char &c : s) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return s;
                         });

// Compressed formats, codes the table does not hold and a view without a
// format: the frame's line once a call, whatever the size, nothing written.
TEST(FrameConvert, FormatsThatCannotBeShownPrintTheFrameLine) {
    std::vector<const pixel_format_info *> none = formats(false);
    ASSERT_FALSE(none.empty());
    none.push_back(nullptr);
    std::vector<unsigned char> in(256, 0x40);
    for (const pixel_format_info *f : none) {
        SCOPED_TRACE(f != nullptr ? name_of(f->fourcc) : "no format");
        for (const Size &s : {Size{4, 4}, Size{0, 0}}) {
            frame_view v{};
            v.format = f;
            v.width = s.w;
            v.height = s.h;
            v.planes = 1;
            v.plane[0] = frame_plane{in.data(), 16, in.size()};
            std::vector<unsigned char> out(256, GUARD);
            bool ok = true;
            EXPECT_EQ(
                capture_stdout([&] { ok = csc_convert_frame(v, out.data(), 32, CSC_RGB565); }),
                "Unsupport format in software_csc\n");
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, std::vector<unsigned char>(256, GUARD));
        }
    }
}

// The plan takes the row kernel of the picked kernel set for every format
// one exists for, in every layout, from where the format's row puts its
// samples: the converter itself is then only the walk over the lines.
TEST(FrameConvert, ThePlanTakesTheKernelSetsRowForTheFormat) {
    using csc_kernels::Runs;
    struct Want {
        const char *fourcc;
        csc_kernels::RunFn Runs::*run;
        csc_kernels::Nv12Fn Runs::*row_pair;
        csc_kernels::GreyFn Runs::*grey;
        csc_kernels::BayerFn Runs::*bayer;
    };
    const Want wants[] = {
        {"YUYV", &Runs::yuyv, nullptr, nullptr, nullptr},
        {"UYVY", &Runs::uyvy, nullptr, nullptr, nullptr},
        {"YVYU", &Runs::yvyu, nullptr, nullptr, nullptr},
        {"VYUY", &Runs::vyuy, nullptr, nullptr, nullptr},
        {"YUV4", &Runs::yuv4, nullptr, nullptr, nullptr},
        {"VUYA", &Runs::yuv4, nullptr, nullptr, nullptr},
        {"VUYX", &Runs::yuv4, nullptr, nullptr, nullptr},
        {"AYUV", nullptr, nullptr, nullptr, nullptr},
        {"YUVX", nullptr, nullptr, nullptr, nullptr},
        {"NV12", nullptr, &Runs::nv12, nullptr, nullptr},
        {"NM12", nullptr, &Runs::nv12, nullptr, nullptr},
        {"NV21", nullptr, &Runs::nv21, nullptr, nullptr},
        {"NM21", nullptr, &Runs::nv21, nullptr, nullptr},
        {"NV16", nullptr, nullptr, nullptr, nullptr},
        {"NV24", nullptr, nullptr, nullptr, nullptr},
        {"YU12", nullptr, nullptr, nullptr, nullptr},
        {"GREY", nullptr, nullptr, &Runs::grey, nullptr},
        {"Y10 ", nullptr, nullptr, nullptr, nullptr},
        {"RGB3", nullptr, nullptr, nullptr, nullptr},
        {"RGGB", nullptr, nullptr, nullptr, &Runs::bayer8},
        {"BA81", nullptr, nullptr, nullptr, &Runs::bayer8},
        {"BG10", nullptr, nullptr, nullptr, nullptr},
        {"pBAA", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Want &w : wants) {
        for (csc_layout o : OUTPUTS) {
            SCOPED_TRACE(std::string(w.fourcc) + " layout " + std::to_string(o));
            const csc_plan p = csc_plan_for(pixel_format_find(csc_reference::code(w.fourcc)), o);
            const Runs &runs = csc_kernels::active().to(o);
            ASSERT_TRUE(p.shows());
            EXPECT_EQ(p.run, w.run != nullptr ? runs.*w.run : nullptr);
            EXPECT_EQ(p.row_pair, w.row_pair != nullptr ? runs.*w.row_pair : nullptr);
            EXPECT_EQ(p.grey, w.grey != nullptr ? runs.*w.grey : nullptr);
            EXPECT_EQ(p.bayer, w.bayer != nullptr ? runs.*w.bayer : nullptr);
        }
    }
}

// A plan converts frames of its own format only: a view of another one is
// not read (nothing written, nothing printed), and a plan for a format that
// cannot be shown says so on every frame. A layout value outside the three
// is planned as RGB565.
TEST(FrameConvert, APlanConvertsItsOwnFormatOnly) {
    const pixel_format_info &yuyv = *pixel_format_find(csc_reference::code("YUYV"));
    const pixel_format_info &uyvy = *pixel_format_find(csc_reference::code("UYVY"));
    Frame fr(uyvy, 8, 2, 0, 0, 9);
    std::vector<unsigned char> out(4 * 8 * 2, GUARD);
    bool ok = true;
    EXPECT_EQ(capture_stdout([&] {
                  ok = csc_run(csc_plan_for(&yuyv, CSC_XRGB8888), fr.view, out.data(), 32);
              }),
              "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, std::vector<unsigned char>(out.size(), GUARD));

    const csc_plan none = csc_plan_for(nullptr, CSC_RGB565);
    EXPECT_FALSE(none.shows());
    EXPECT_EQ(capture_stdout([&] {
                  ok = csc_run(none, fr.view, out.data(), 32) ||
                       csc_run(none, fr.view, out.data(), 32);
              }),
              "Unsupport format in software_csc\n"
              "Unsupport format in software_csc\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, std::vector<unsigned char>(out.size(), GUARD));

    const csc_plan odd = csc_plan_for(&uyvy, static_cast<csc_layout>(7));
    EXPECT_EQ(odd.layout, CSC_RGB565);
    std::vector<unsigned char> got(2 * 8 * 2), want(2 * 8 * 2);
    ASSERT_TRUE(csc_run(odd, fr.view, got.data(), 16));
    ASSERT_TRUE(csc_convert_frame(fr.view, want.data(), 16, CSC_RGB565));
    EXPECT_EQ(got, want);
}

// An empty picture of a format that can be shown: nothing read, nothing
// written, nothing printed, and not a failure.
TEST(FrameConvert, EmptyPicturesConvertNothing) {
    for (const pixel_format_info *f : formats(true)) {
        SCOPED_TRACE(name_of(f->fourcc));
        for (const Size &s : {Size{0, 3}, Size{3, 0}, Size{-1, 2}, Size{2, -1}}) {
            frame_view v{};
            v.format = f;
            v.width = s.w;
            v.height = s.h;
            std::vector<unsigned char> out(64, GUARD);
            bool ok = false;
            EXPECT_EQ(
                capture_stdout([&] { ok = csc_convert_frame(v, out.data(), 16, CSC_RGB565); }), "");
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, std::vector<unsigned char>(64, GUARD));
        }
    }
}

// RGB565 onto an RGB565 screen is the picture as it came.
TEST(FrameConvert, Rgb565StaysAsItIsOnAnRgb565Screen) {
    const pixel_format_info &f = *pixel_format_find(csc_reference::code("RGBP"));
    Frame fr(f, 37, 5, 6, 1, 77);
    std::vector<unsigned char> out(37 * 2 * 5);
    ASSERT_TRUE(csc_convert_frame(fr.view, out.data(), 37 * 2, CSC_RGB565));
    for (int y = 0; y < 5; ++y) {
        ASSERT_EQ(
            std::vector<unsigned char>(out.begin() + y * 74, out.begin() + y * 74 + 74),
            std::vector<unsigned char>(fr.view.plane[0].data + y * fr.view.plane[0].stride,
                                       fr.view.plane[0].data + y * fr.view.plane[0].stride + 74))
            << "line " << y;
    }
}

// Deep and packed raw samples against 8-bit ones: 10-bit samples written
// MIPI-packed (four top bytes, then the four pairs of low bits) and as
// 16-bit words with noise above bit 9 show the same picture as their top
// 8 bits in the 8-bit format of the same order; the same holds for deep
// luma against GREY.
TEST(FrameConvert, DeepAndPackedSamplesShowTheirTop8Bits) {
    struct Case {
        const char *deep, *eight;
        int bits;
    };
    const Case cases[] = {
        {"pRAA", "RGGB", 10}, {"pgAA", "GRBG", 10}, {"pGAA", "GBRG", 10}, {"pBAA", "BA81", 10},
        {"RG10", "RGGB", 10}, {"BA10", "GRBG", 10}, {"GB10", "GBRG", 10}, {"BG10", "BA81", 10},
        {"RG12", "RGGB", 12}, {"BA12", "GRBG", 12}, {"GB12", "GBRG", 12}, {"BG12", "BA81", 12},
        {"RG16", "RGGB", 16}, {"GR16", "GRBG", 16}, {"GB16", "GBRG", 16}, {"BYR2", "BA81", 16},
        {"Y10 ", "GREY", 10}, {"Y12 ", "GREY", 12}, {"Y16 ", "GREY", 16},
    };
    for (const Case &c : cases) {
        for (const Size &s : {Size{1, 1}, Size{3, 2}, Size{4, 4}, Size{9, 5}, Size{22, 3}}) {
            SCOPED_TRACE(std::string(c.deep) + " " + std::to_string(s.w) + "x" +
                         std::to_string(s.h));
            const pixel_format_info &deep = *pixel_format_find(csc_reference::code(c.deep));
            const pixel_format_info &eight = *pixel_format_find(csc_reference::code(c.eight));
            const bool mipi = c.deep[0] == 'p';
            const std::size_t w = static_cast<std::size_t>(s.w), h = static_cast<std::size_t>(s.h);
            const std::size_t deep_stride = mipi ? (w + 3) / 4 * 5 + 2 : 2 * w + 4;
            std::vector<unsigned char> packed(deep_stride * h, 0), top(w * h);
            uint32_t seed = static_cast<uint32_t>(w * 31 + h);
            for (std::size_t y = 0; y < h; ++y) {
                unsigned char *line = packed.data() + y * deep_stride;
                for (std::size_t x = 0; x < w; ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    const unsigned sample = (seed >> 8) & ((1u << c.bits) - 1);
                    const unsigned noise = (seed >> 24) << c.bits;
                    top[y * w + x] = static_cast<unsigned char>(sample >> (c.bits - 8));
                    if (mipi) {
                        line[x / 4 * 5 + x % 4] = static_cast<unsigned char>(sample >> 2);
                        line[x / 4 * 5 + 4] |=
                            static_cast<unsigned char>((sample & 3) << (2 * (x % 4)));
                    } else {
                        const unsigned word = (sample | noise) & 0xFFFF;
                        line[2 * x] = static_cast<unsigned char>(word & 0xFF);
                        line[2 * x + 1] = static_cast<unsigned char>(word >> 8);
                    }
                }
            }
            frame_view a{&deep, s.w, s.h, 1, {{packed.data(), deep_stride, packed.size()}}};
            frame_view b{&eight, s.w, s.h, 1, {{top.data(), w, top.size()}}};
            for (csc_layout o : OUTPUTS) {
                std::vector<unsigned char> got(4 * w * h, GUARD), want(4 * w * h, GUARD);
                ASSERT_TRUE(csc_convert_frame(a, got.data(), 4 * w, o));
                ASSERT_TRUE(csc_convert_frame(b, want.data(), 4 * w, o));
                ASSERT_EQ(got, want) << "layout " << o;
            }
        }
    }
}

} // namespace
