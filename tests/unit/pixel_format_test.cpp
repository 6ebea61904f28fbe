// The table's layouts of a frame over its memory planes, as the V4L2
// single- and multi-buffer formats place them.
#include "pixel_format.h"
#include "settings.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace lumograb;

namespace {

const pixel_format_info &format(const char *s) {
    const pixel_format_info *f =
        pixel_format_find(static_cast<uint32_t>(fourcc(s[0], s[1], s[2], s[3])));
    EXPECT_NE(f, nullptr) << s;
    return *f;
}

struct Want {
    int mem;
    std::size_t offset, stride, line, rows;
};

struct LayoutCase {
    const char *name;
    uint32_t w, h;
    std::vector<uint32_t> strides;
    std::vector<uint64_t> bytes;
    bool ok;
    std::vector<Want> planes;
};

TEST(PixelFormat, FramesLieWhereTheV4l2LayoutsPutThem) {
    const LayoutCase cases[] = {
        {"YUYV", 5, 3, {0}, {30}, true, {{0, 0, 10, 10, 3}}},
        {"YUYV", 4, 3, {12}, {32}, true, {{0, 0, 12, 8, 3}}},
        {"YUYV", 4, 3, {12}, {31}, false, {}},
        {"YUYV", 4, 3, {7}, {100}, false, {}},
        {"RGB3", 3, 2, {0}, {18}, true, {{0, 0, 9, 9, 2}}},
        {"pRAA", 6, 2, {0}, {16}, true, {{0, 0, 8, 8, 2}}},
        {"Y10 ", 3, 2, {8}, {14}, true, {{0, 0, 8, 6, 2}}},
        {"NV12", 6, 4, {8}, {48}, true, {{0, 0, 8, 6, 4}, {0, 32, 8, 6, 2}}},
        // Odd widths packed tightly: chroma lines of ceil(w / 2) sample
        // positions, whatever the luma's line distance.
        {"NV12", 5, 3, {0}, {15 + 12}, true, {{0, 0, 5, 5, 3}, {0, 15, 6, 6, 2}}},
        {"NV16", 4, 2, {0}, {16}, true, {{0, 0, 4, 4, 2}, {0, 8, 4, 4, 2}}},
        {"NV24", 3, 2, {4}, {8 + 16}, true, {{0, 0, 4, 3, 2}, {0, 8, 8, 6, 2}}},
        {"YU12", 8, 4, {10}, {60}, true, {{0, 0, 10, 8, 4}, {0, 40, 5, 4, 2}, {0, 50, 5, 4, 2}}},
        {"YU12",
         5,
         3,
         {0},
         {15 + 6 + 6},
         true,
         {{0, 0, 5, 5, 3}, {0, 15, 3, 3, 2}, {0, 21, 3, 3, 2}}},
        {"YV12", 5, 3, {0}, {26}, false, {}},
        {"422P", 4, 2, {0}, {16}, true, {{0, 0, 4, 4, 2}, {0, 8, 2, 2, 2}, {0, 12, 2, 2, 2}}},
        {"NM12", 6, 4, {8, 12}, {30, 30}, true, {{0, 0, 8, 6, 4}, {1, 0, 12, 6, 2}}},
        {"NM12", 6, 4, {8, 12}, {30, 17}, false, {}},
        {"NM12", 6, 4, {8}, {30}, false, {}},
        {"YM12",
         4,
         2,
         {0, 0, 3},
         {8, 2, 2},
         true,
         {{0, 0, 4, 4, 2}, {1, 0, 2, 2, 1}, {2, 0, 3, 2, 1}}},
        {"MJPG", 4, 2, {0}, {100}, false, {}},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " stride " + std::to_string(c.strides[0]) + " bytes " +
                     std::to_string(c.bytes[c.bytes.size() - 1]));
        plane_layout out[3] = {};
        const bool ok = frame_layout_of(format(c.name), c.w, c.h, c.strides.data(), c.bytes.data(),
                                        static_cast<int>(c.strides.size()), out);
        ASSERT_EQ(ok, c.ok);
        for (std::size_t p = 0; p < c.planes.size(); ++p) {
            SCOPED_TRACE("plane " + std::to_string(p));
            EXPECT_EQ(out[p].mem, c.planes[p].mem);
            EXPECT_EQ(out[p].offset, c.planes[p].offset);
            EXPECT_EQ(out[p].stride, c.planes[p].stride);
            EXPECT_EQ(out[p].line, c.planes[p].line);
            EXPECT_EQ(out[p].rows, c.planes[p].rows);
        }
    }
}

// The view of a laid-out frame: each plane's start in its memory plane and
// its bytes up to the end of its last line.
TEST(PixelFormat, TheViewOfALaidOutFrame) {
    const pixel_format_info &f = format("YM21");
    unsigned char a[64], b[64], c[64];
    const unsigned char *mem[3] = {a, b, c};
    const plane_layout l[3] = {{0, 4, 8, 6, 4}, {1, 0, 5, 3, 2}, {2, 2, 3, 3, 2}};
    const frame_view v = frame_view_of(f, 6, 4, mem, l);
    EXPECT_EQ(v.format, &f);
    EXPECT_EQ(v.width, 6);
    EXPECT_EQ(v.height, 4);
    ASSERT_EQ(v.planes, 3);
    EXPECT_EQ(v.plane[0].data, a + 4);
    EXPECT_EQ(v.plane[0].stride, 8u);
    EXPECT_EQ(v.plane[0].length, 30u);
    EXPECT_EQ(v.plane[1].data, b);
    EXPECT_EQ(v.plane[1].length, 8u);
    EXPECT_EQ(v.plane[2].data, c + 2);
    EXPECT_EQ(v.plane[2].length, 6u);
}

// A picture in one buffer as a view, its lines a given distance apart: a
// distance shorter than a line steps by whole lines, the further planes of
// a one-buffer format follow the luma, and a format that cannot be shown
// from one buffer (or an empty picture) gets no planes, so nothing of it
// is read.
TEST(PixelFormat, TheViewOfAPictureInOneBuffer) {
    struct Plane {
        std::size_t offset, stride, length;
    };
    const struct {
        const char *name; // null: a format the tool does not know
        int w, h;
        std::size_t line_bytes;
        std::vector<Plane> planes;
    } cases[] = {
        {"YUYV", 5, 3, 0, {{0, 10, 30}}},
        {"YUYV", 4, 3, 12, {{0, 12, 32}}},
        {"YUYV", 4, 3, 6, {{0, 8, 24}}},
        {"NV12", 4, 2, 8, {{0, 8, 12}, {16, 8, 4}}},
        {"YU12", 4, 2, 0, {{0, 4, 8}, {8, 2, 2}, {10, 2, 2}}},
        {"NM12", 4, 2, 0, {}},
        {"MJPG", 4, 2, 0, {}},
        {nullptr, 4, 2, 0, {}},
        {"YUYV", 0, 3, 0, {}},
        {"YUYV", 4, 0, 0, {}},
    };
    unsigned char buffer[64];
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "unknown") + " " +
                     std::to_string(c.w) + "x" + std::to_string(c.h) + " lines " +
                     std::to_string(c.line_bytes));
        const pixel_format_info *f = c.name != nullptr ? &format(c.name) : nullptr;
        const frame_view v = one_buffer_view(f, c.w, c.h, c.line_bytes, buffer);
        EXPECT_EQ(v.format, f);
        EXPECT_EQ(v.width, c.w);
        EXPECT_EQ(v.height, c.h);
        ASSERT_EQ(v.planes, static_cast<int>(c.planes.size()));
        for (std::size_t p = 0; p < c.planes.size(); ++p) {
            EXPECT_EQ(v.plane[p].data, buffer + c.planes[p].offset) << p;
            EXPECT_EQ(v.plane[p].stride, c.planes[p].stride) << p;
            EXPECT_EQ(v.plane[p].length, c.planes[p].length) << p;
        }
    }
}

// Every row names its format and describes its components the same way,
// whatever its family: each sample inside its plane and its unit, the
// components of a pixel apart from each other, the depth within the bytes
// a sample takes.
TEST(PixelFormat, EveryRowIsNamedAndItsComponentsLieInsideTheirUnits) {
    std::size_t n = 0;
    const pixel_format_info *t = pixel_format_table(&n);
    ASSERT_GT(n, 0u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
        const pixel_format_info &f = t[i];
        SCOPED_TRACE(fourcc_text(f.fourcc).c_str());
        ASSERT_NE(f.name, nullptr);
        EXPECT_NE(std::string(f.name), "");
        EXPECT_TRUE(names.insert(f.name).second) << "name used twice: " << f.name;
        EXPECT_EQ(pixel_format_find(f.fourcc), &f);
        EXPECT_EQ(f.bayer_red != 0, f.family == PIX_BAYER && f.bayer_red != 0);
        EXPECT_LT(f.bayer_red, 4);
        if (f.family == PIX_COMPRESSED) {
            continue;
        }
        const bool one = f.family == PIX_LUMA || f.family == PIX_BAYER;
        const int count = one ? 1 : 3;
        for (int c = 0; c < count; ++c) {
            SCOPED_TRACE("component " + std::to_string(c));
            const pixel_component &k = f.comp[c];
            ASSERT_LT(k.plane, f.planes);
            EXPECT_GE(k.step, 1);
            EXPECT_GE(k.depth, 4);
            // A sample of a byte (its top 8 bits in it, when deeper), or
            // bits of a little-endian word.
            const int bytes = k.step == 1 || k.shift + k.depth <= 8 ? 1 : 2;
            if (k.step == 1) {
                EXPECT_EQ(k.shift, 0);
                EXPECT_LE(k.depth, 16);
            } else {
                EXPECT_LE(k.shift + k.depth, 8 * bytes);
            }
            if (k.plane == 0) {
                // Inside the unit of block_px pixels in block_bytes bytes.
                EXPECT_LE(k.offset + bytes, f.block_bytes);
            }
        }
        if (one) {
            EXPECT_EQ(f.comp[0].plane, 0);
            continue;
        }
        // Three components apart: different planes, bytes or bits.
        for (int a = 0; a < 3; ++a) {
            for (int b = a + 1; b < 3; ++b) {
                const pixel_component &x = f.comp[a], &y = f.comp[b];
                EXPECT_FALSE(x.plane == y.plane && x.offset == y.offset && x.shift == y.shift)
                    << "components " << a << " and " << b << " overlap";
            }
        }
        EXPECT_EQ(f.comp[0].plane, 0);
        if (f.family == PIX_SEMI_PLANAR) {
            EXPECT_EQ(f.comp[1].plane, 1);
            EXPECT_EQ(f.comp[2].plane, 1);
        } else if (f.family == PIX_PLANAR) {
            EXPECT_EQ(f.comp[1].plane + f.comp[2].plane, 3);
        } else {
            EXPECT_EQ(f.comp[1].plane, 0);
            EXPECT_EQ(f.comp[2].plane, 0);
        }
    }
}

TEST(PixelFormat, FourccTextIsItsFourCharactersLowestByteFirst) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {static_cast<uint32_t>(fourcc('N', 'V', '1', '2')), "NV12"},
        {static_cast<uint32_t>(fourcc('Y', '1', '0', ' ')), "Y10 "},
        {0x44434241u, "ABCD"},
        {0x00434241u, "ABC"},
        {0, ""},
    };
    for (const auto &c : cases) {
        const fourcc_chars t = fourcc_text(c.code);
        EXPECT_EQ(std::string(t.c_str()), c.text);
        EXPECT_EQ(t.text[4], '\0');
    }
}

// What a screen reads of a one-buffer picture, from the format's row: every
// line but the last to the next line's start, and the last to its end, for
// the last colour plane laid out after the ones before it.
TEST(PixelFormat, ThePictureReadFromOneBuffer) {
    const struct {
        const char *name;
        uint32_t w, h, stride;
        uint64_t bytes;
    } cases[] = {
        {"YUYV", 640, 480, 0, 640 * 480 * 2},
        {"YUYV", 640, 480, 1288, 479 * 1288 + 1280},
        // A line distance shorter than a line: lines of their own length.
        {"YUYV", 640, 480, 100, 640 * 480 * 2},
        {"UYVY", 5, 3, 0, 30},
        {"YUV4", 3, 2, 16, 16 + 12},
        {"RGB3", 3, 2, 0, 18},
        {"pRAA", 6, 2, 0, 16},
        {"NV12", 6, 4, 8, 32 + 8 + 6},
        {"YU12", 5, 3, 0, 15 + 6 + 6},
        {"NV24", 3, 2, 4, 8 + 8 + 6},
        // Nothing to read: an empty picture, several buffers, compressed.
        {"YUYV", 0, 480, 0, 0},
        {"YUYV", 640, 0, 0, 0},
        {"NM12", 6, 4, 8, 0},
        {"YM12", 4, 2, 0, 0},
        {"MJPG", 640, 480, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " stride " + std::to_string(c.stride));
        EXPECT_EQ(picture_read_bytes(format(c.name), c.w, c.h, c.stride), c.bytes);
    }
    // The packed formats read (h - 1) line distances and one line, the
    // distance never shorter than a line.
    for (const char *name : {"YUYV", "UYVY", "YVYU", "YUV4", "GREY", "RGBP", "XR24", "BA10"}) {
        const pixel_format_info &f = format(name);
        for (uint32_t w : {1u, 2u, 3u, 641u}) {
            for (uint32_t h : {1u, 2u, 7u}) {
                for (uint32_t stride : {0u, 1u, 4u * w, 4u * w + 60}) {
                    const uint64_t line = plane_line_bytes(f, 0, w);
                    const uint64_t step = stride > line ? stride : line;
                    EXPECT_EQ(picture_read_bytes(f, w, h, stride), (h - 1) * step + line)
                        << name << " " << w << "x" << h << " stride " << stride;
                }
            }
        }
    }
}

} // namespace
