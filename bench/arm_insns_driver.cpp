// One piece of per-frame work between two marker calls, for
// bench/arm_insns.sh: under qemu-user with an execution trace, the
// instructions of the blocks run from lumograb_mark_begin up to
// lumograb_mark_end are the work's dynamic instruction count (plus the
// markers' own call overhead, which the "empty" case measures).
//
//   arm_insns_driver CASE WIDTH HEIGHT
//   arm_insns_driver loop2 N | loop5 N
//
// The work runs once before the markers as well, so that first-use costs
// (the kernel choice, the simulator's first requests) stay out of the count.
// Input frames are page-aligned and hold varied bytes, as a camera's do.
#include "csc.h"
#include "csc_kernels.h"
#include "csc_packed.h"
#include "display.h"
#include "pixel_format.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(LUMOGRAB_BENCH_LIBYUV)
#include <libyuv.h>
#endif

extern "C" {
// Empty, never inlined nor folded into one: their entry
// addresses open and close the counted stretch of the trace.
__attribute__((noipa, used)) void lumograb_mark_begin() {
    asm volatile("" ::: "memory");
}
__attribute__((noipa, used)) void lumograb_mark_end() {
    asm volatile("" ::: "memory");
}
}

using namespace lumograb;

namespace {

struct Work {
    int w = 0;
    int h = 0;
    unsigned char *in = nullptr;   // the captured frame, up to 4 bytes a pixel
    unsigned char *out = nullptr;  // the converted picture, up to 4 bytes a pixel
    unsigned char *argb = nullptr; // one ARGB row for libyuv's two-step path
    screen *display = nullptr;     // the simulated screen, for the shown frame
    long loops = 0;
};

Work g;

unsigned char *page_aligned(std::size_t bytes) {
    void *p = nullptr;
    if (posix_memalign(&p, 4096, bytes == 0 ? 4096 : bytes) != 0) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    return static_cast<unsigned char *>(p);
}

// A block of pseudo-random bytes tiled over the frame: every pixel differs
// from its neighbours, and the fill itself costs few traced blocks.
void fill(unsigned char *p, std::size_t bytes) {
    unsigned char block[4096];
    uint32_t x = 2463534242u;
    for (unsigned char &b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    for (std::size_t off = 0; off < bytes; off += sizeof block) {
        std::size_t n = bytes - off < sizeof block ? bytes - off : sizeof block;
        std::memcpy(p + off, block, n);
    }
}

void nothing() {}

// Loops whose dynamic instruction count is known: 2 and 5 instructions an
// iteration. They check that the trace count is exact.
void loop2() {
    long n = g.loops;
    if (n <= 0) {
        return;
    }
#if defined(__aarch64__)
    asm volatile("1: subs %0, %0, #1\n\tb.ne 1b" : "+r"(n) : : "cc");
#else
    asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc");
#endif
}

void loop5() {
    long n = g.loops;
    long a = 0;
    if (n <= 0) {
        return;
    }
#if defined(__aarch64__)
    asm volatile("1: add %1, %1, #1\n\tadd %1, %1, #2\n\tadd %1, %1, #3\n\t"
                 "subs %0, %0, #1\n\tb.ne 1b"
                 : "+r"(n), "+r"(a)
                 :
                 : "cc");
#else
    asm volatile("1: add %1, %1, #1\n\tadd %1, %1, #2\n\tadd %1, %1, #3\n\t"
                 "subs %0, %0, #1\n\tbne 1b"
                 : "+r"(n), "+r"(a)
                 :
                 : "cc");
#endif
}

void csc_yuyv() {
    packed_run_to_rgb565(FOURCC_YUYV, g.in, g.out, g.w, g.h);
}

void csc_uyvy() {
    packed_run_to_rgb565(FOURCC_UYVY, g.in, g.out, g.w, g.h);
}

void csc_yuv4() {
    packed_run_to_rgb565(FOURCC_YUV4, g.in, g.out, g.w, g.h);
}

void convert_xrgb() {
    csc_convert(g.in, static_cast<std::size_t>(g.w) * 2, g.out, static_cast<std::size_t>(g.w) * 4,
                g.w, g.h, FOURCC_YUYV, CSC_XRGB8888);
}

// What the display does with one captured YUYV frame: the same call the
// capture run makes for it (one conversion straight into the back page,
// and the pan).
void shown_frame() {
    g.display->show_frame(one_buffer_view(pixel_format_find(FOURCC_YUYV), g.w, g.h, 0, g.in));
}

void frame_memcpy() {
    std::memcpy(g.out, g.in, static_cast<std::size_t>(g.w) * g.h * 2);
}

// The other formats' frames through the rows of the set the conversion
// uses, as the conversion hands them rows: NV12 two luma rows at a time
// over their chroma row, grey as one run, Bayer a row at a time with the
// rows above and below reflected.
template <csc_layout L> void nv12() {
    const csc_kernels::Nv12Fn run = csc_kernels::active().to(L).nv12;
    const std::size_t w = static_cast<std::size_t>(g.w), h = static_cast<std::size_t>(g.h);
    const std::size_t px = L == CSC_RGB565 ? 2 : 4;
    const unsigned char *uv = g.in + w * h;
    for (std::size_t y = 0; y < h; y += 2) {
        const std::size_t y1 = y + 1 < h ? y + 1 : y;
        run(g.in + y * w, g.in + y1 * w, uv + y / 2 * w, g.out + y * w * px, g.out + y1 * w * px,
            w / 2);
    }
}

template <csc_layout L> void grey() {
    csc_kernels::active().to(L).grey(g.in, g.out, static_cast<std::size_t>(g.w) * g.h);
}

void yvyu() {
    csc_kernels::active().rgb565.yvyu(g.in, g.out, static_cast<std::size_t>(g.w) * g.h / 2);
}

template <csc_layout L> void bayer_with(const csc_kernels::KernelSet &k) {
    const csc_kernels::BayerFn run = k.to(L).bayer8;
    const std::size_t w = static_cast<std::size_t>(g.w), h = static_cast<std::size_t>(g.h);
    const std::size_t px = L == CSC_RGB565 ? 2 : 4;
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t up = y > 0 ? y - 1 : (h > 1 ? 1 : 0);
        const std::size_t down = y + 1 < h ? y + 1 : (h > 1 ? h - 2 : 0);
        // BGGR, the 8-bit order the listing calls BA81.
        run(g.in + up * w, g.in + y * w, g.in + down * w, g.out + y * w * px, w,
            3u ^ static_cast<unsigned>((y & 1) << 1));
    }
}

template <csc_layout L> void bayer() {
    bayer_with<L>(csc_kernels::active());
}

void bayer_scalar() {
    bayer_with<CSC_RGB565>(csc_kernels::scalar);
}

// The view of the whole input frame in format `code`.
frame_view view_of(const char (&code)[5], std::size_t in_bpp, int planes) {
    const std::size_t w = static_cast<std::size_t>(g.w), h = static_cast<std::size_t>(g.h);
    frame_view v{};
    v.format = pixel_format_find(static_cast<uint32_t>(fourcc(code[0], code[1], code[2], code[3])));
    v.width = g.w;
    v.height = g.h;
    v.planes = planes;
    v.plane[0] = {g.in, w * in_bpp, w * in_bpp * h};
    v.plane[1] = {g.in + w * h, w, w * h / 2};
    return v;
}

// The whole frame through the one-frame entry: a plan made and run.
template <csc_layout L> void frame(const char (&code)[5], std::size_t in_bpp, int planes) {
    csc_convert_frame(view_of(code, in_bpp, planes), g.out,
                      static_cast<std::size_t>(g.w) * (L == CSC_RGB565 ? 2 : 4), L);
}

// The whole frame through a plan made once, as a screen keeps it (each
// case makes its plan in the run before the markers).
void planned(const csc_plan &plan, const frame_view &v) {
    csc_run(plan, v, g.out, static_cast<std::size_t>(g.w) * (plan.layout == CSC_RGB565 ? 2 : 4));
}

void frame_nv12() {
    frame<CSC_RGB565>("NV12", 1, 2);
}
void frame_nv12_xrgb() {
    frame<CSC_XRGB8888>("NV12", 1, 2);
}
void frame_grey() {
    frame<CSC_RGB565>("GREY", 1, 1);
}
void frame_ba81() {
    frame<CSC_RGB565>("BA81", 1, 1);
}
void plan_nv12() {
    static const csc_plan plan = csc_plan_for(view_of("NV12", 1, 2).format, CSC_RGB565);
    planned(plan, view_of("NV12", 1, 2));
}
void plan_ba81() {
    static const csc_plan plan = csc_plan_for(view_of("BA81", 1, 1).format, CSC_RGB565);
    planned(plan, view_of("BA81", 1, 1));
}

#if defined(LUMOGRAB_BENCH_LIBYUV)
void libyuv_nv12_rgb565() {
    libyuv::NV12ToRGB565(g.in, g.w, g.in + std::size_t{1} * g.w * g.h, g.w, g.out, 2 * g.w, g.w,
                         g.h);
}

void libyuv_nv12_argb() {
    libyuv::NV12ToARGB(g.in, g.w, g.in + std::size_t{1} * g.w * g.h, g.w, g.out, 4 * g.w, g.w, g.h);
}

void libyuv_j400_argb() {
    libyuv::J400ToARGB(g.in, g.w, g.out, 4 * g.w, g.w, g.h);
}

void libyuv_i400_argb() {
    libyuv::I400ToARGB(g.in, g.w, g.out, 4 * g.w, g.w, g.h);
}

// libyuv has no packed YUV to RGB565: to ARGB and on to RGB565 a row at a
// time, so that the ARGB row stays in cache.
template <bool uyvy> void libyuv_rgb565() {
    const int w = g.w;
    for (int y = 0; y < g.h; ++y) {
        const unsigned char *src = g.in + std::size_t{2} * w * y;
        if (uyvy) {
            libyuv::UYVYToARGB(src, 2 * w, g.argb, 4 * w, w, 1);
        } else {
            libyuv::YUY2ToARGB(src, 2 * w, g.argb, 4 * w, w, 1);
        }
        libyuv::ARGBToRGB565(g.argb, 4 * w, g.out + std::size_t{2} * w * y, 2 * w, w, 1);
    }
}

void libyuv_argb() {
    libyuv::YUY2ToARGB(g.in, 2 * g.w, g.out, 4 * g.w, g.w, g.h);
}
#endif

struct Case {
    const char *name;
    void (*run)();
};

const Case CASES[] = {
    {"empty", nothing},
    {"loop2", loop2},
    {"loop5", loop5},
    {"csc-YUYV", csc_yuyv},
    {"csc-UYVY", csc_uyvy},
    {"csc-YUV4", csc_yuv4},
    {"convert-XRGB8888", convert_xrgb},
    {"shown-frame", shown_frame},
    {"memcpy", frame_memcpy},
    {"rows-YVYU", yvyu},
    {"rows-NV12", nv12<CSC_RGB565>},
    {"rows-NV12-XRGB8888", nv12<CSC_XRGB8888>},
    {"rows-GREY", grey<CSC_RGB565>},
    {"rows-GREY-XRGB8888", grey<CSC_XRGB8888>},
    {"rows-BA81", bayer<CSC_RGB565>},
    {"rows-BA81-XRGB8888", bayer<CSC_XRGB8888>},
    {"scalar-BA81", bayer_scalar},
    {"frame-NV12", frame_nv12},
    {"frame-NV12-XRGB8888", frame_nv12_xrgb},
    {"frame-GREY", frame_grey},
    {"frame-BA81", frame_ba81},
    {"plan-NV12", plan_nv12},
    {"plan-BA81", plan_ba81},
#if defined(LUMOGRAB_BENCH_LIBYUV)
    {"libyuv-NV12ToRGB565", libyuv_nv12_rgb565},
    {"libyuv-NV12ToARGB", libyuv_nv12_argb},
    {"libyuv-J400ToARGB", libyuv_j400_argb},
    {"libyuv-I400ToARGB", libyuv_i400_argb},
    {"libyuv-YUYV", libyuv_rgb565<false>},
    {"libyuv-UYVY", libyuv_rgb565<true>},
    {"libyuv-YUY2ToARGB", libyuv_argb},
#endif
};

int usage() {
    std::fprintf(stderr, "usage: arm_insns_driver CASE WIDTH HEIGHT | loop2 N | loop5 N\ncases:");
    for (const Case &c : CASES) {
        std::fprintf(stderr, " %s", c.name);
    }
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string name = argv[1];
    const Case *which = nullptr;
    for (const Case &c : CASES) {
        if (name == c.name) {
            which = &c;
        }
    }
    if (which == nullptr) {
        // Named but not built in: the caller prints a gap for it.
        if (name.rfind("libyuv-", 0) == 0) {
            std::fprintf(stderr, "%s: not built with libyuv\n", name.c_str());
            return 3;
        }
        return usage();
    }
    if (name == "loop2" || name == "loop5") {
        if (argc != 3) {
            return usage();
        }
        g.loops = std::atol(argv[2]);
    } else if (name != "empty") {
        if (argc != 4) {
            return usage();
        }
        g.w = std::atoi(argv[2]);
        g.h = std::atoi(argv[3]);
        if (g.w < 2 || g.h < 1 || g.w % 2 != 0 || g.w > 8192 || g.h > 8192) {
            std::fprintf(stderr, "bad size %sx%s\n", argv[2], argv[3]);
            return 2;
        }
    }
    const std::size_t pixels = static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h);
    g.in = page_aligned(pixels * 4);
    g.out = page_aligned(pixels * 4);
    g.argb = page_aligned(static_cast<std::size_t>(g.w) * 4);
    fill(g.in, pixels * 4);
#if defined(LUMOGRAB_BENCH_LIBYUV) && defined(__arm__)
    // libyuv looks for NEON in /proc/cpuinfo on 32-bit ARM, and under
    // qemu-user that file describes the host. The library is built with
    // NEON and qemu provides it: say so.
    libyuv::SetCpuFlags(libyuv::kCpuInitialized | libyuv::kCpuHasARM | libyuv::kCpuHasNEON);
#endif

    std::unique_ptr<screen> display;
    if (name == "shown-frame") {
        sim::reset();
        sim::set_logging(false);
        sim::FbConfig f;
        f.xres = static_cast<uint32_t>(g.w);
        f.yres = static_cast<uint32_t>(g.h);
        f.keep_pan_log = false;
        sim::add_fb("/dev/fb0", f);
        display = open_screen(pixel_format_find(FOURCC_YUYV), g.w, g.h);
        if (!display) {
            return 1;
        }
        display->begin_pass();
        g.display = display.get();
    }

    which->run();
    lumograb_mark_begin();
    which->run();
    lumograb_mark_end();

    if (g.display != nullptr) {
        display->restore_view();
        display->release();
    }
    std::free(g.in);
    std::free(g.out);
    std::free(g.argb);
    return 0;
}
