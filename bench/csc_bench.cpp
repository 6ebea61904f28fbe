// The frame conversion side by side with its peers and with the memory
// floor, at three frame sizes, from the input layouts into RGB565 and into
// XRGB8888, two ways:
//   hot:  the same input and output again and again, from cache;
//   cold: frames taken in turn from a ring larger than the last-level cache,
//         as frames a camera has just written arrive.
// After the runs a table gives ns per pixel (medians of the repetitions)
// and the ratios between the contenders of the same run: time over the
// memcpy floor (for outputs wider than the input, "widen" is the floor
// that counts: it reads the input and writes the whole output), and how
// many times faster than libyuv and than swscale's fast bilinear path
// ("libyuv/us", "swsfb/us").
#include "csc.h"
#include "csc_kernels.h"
#include "csc_packed.h"
#include "pixel_format.h"
#include "settings.h"

#include <benchmark/benchmark.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(LUMOGRAB_BENCH_LIBYUV)
#include <libyuv.h>
#endif
#if defined(LUMOGRAB_BENCH_SWSCALE)
extern "C" {
#include <libswscale/swscale.h>
}
#endif

using namespace lumograb;

namespace {

// How a frame's rows reach the kernels.
enum Kind {
    PACKED, // one run of units: YUYV, UYVY, YUV4 (software_csc's three)
    PAIRS,  // the other two packed 4:2:2 orders, one run of units
    NV,     // NV12 and NV21: luma rows two at a time over their chroma row
    GREY,   // one run of pixels
    BAYER,  // one row at a time, with the rows above and below reflected
};

struct Format {
    const char *name;
    int fourcc;
    int in_bpp; // input bytes per pixel (NV12: of the luma plane; 1.5 in all)
    csc_layout out = CSC_RGB565;
    int out_bpp = 2;
    Kind kind = PACKED;
    int order = 0; // YVYU 0, VYUY 1; NV12 0, NV21 1; the Bayer phase
};

constexpr int code(const char (&s)[5]) {
    return fourcc(s[0], s[1], s[2], s[3]);
}

// Into RGB565, and into XRGB8888 (DRM's XR24: bytes B, G, R, X).
const Format FORMATS[] = {
    {"YUYV", FOURCC_YUYV, 2},
    {"UYVY", FOURCC_UYVY, 2},
    {"YUV4", FOURCC_YUV4, 4},
    {"YUYV>XR24", FOURCC_YUYV, 2, CSC_XRGB8888, 4},
    {"UYVY>XR24", FOURCC_UYVY, 2, CSC_XRGB8888, 4},
    {"YUV4>XR24", FOURCC_YUV4, 4, CSC_XRGB8888, 4},
    {"YVYU", code("YVYU"), 2, CSC_RGB565, 2, PAIRS, 0},
    {"VYUY", code("VYUY"), 2, CSC_RGB565, 2, PAIRS, 1},
    {"YVYU>XR24", code("YVYU"), 2, CSC_XRGB8888, 4, PAIRS, 0},
    {"NV12", code("NV12"), 1, CSC_RGB565, 2, NV, 0},
    {"NV21", code("NV21"), 1, CSC_RGB565, 2, NV, 1},
    {"NV12>XR24", code("NV12"), 1, CSC_XRGB8888, 4, NV, 0},
    {"GREY", code("GREY"), 1, CSC_RGB565, 2, GREY},
    {"GREY>XR24", code("GREY"), 1, CSC_XRGB8888, 4, GREY},
    {"BA81", code("BA81"), 1, CSC_RGB565, 2, BAYER, 3},
    {"BA81>XR24", code("BA81"), 1, CSC_XRGB8888, 4, BAYER, 3},
};

// Input bytes of a frame.
std::size_t in_bytes(const Format &f, int w, int h) {
    const std::size_t px = static_cast<std::size_t>(w) * h;
    return f.kind == NV ? px + px / 2 : px * f.in_bpp;
}

struct Size {
    int w, h;
};

const Size SIZES[] = {{640, 480}, {1280, 720}, {1920, 1080}};

std::size_t last_level_cache() {
    long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    long c = std::max(l3, l2);
    return c > 0 ? static_cast<std::size_t>(c) : std::size_t{32} << 20;
}

// The frames of one format and size: a ring of input and output buffers,
// carved out of one pool that is allocated and written once for the whole
// run; an output slot holds a whole input frame for the copy. The hot runs
// use frame 0.
struct Frames {
    std::string key;
    std::size_t in_size = 0, out_size = 0, count = 0;
    unsigned char *in = nullptr, *out = nullptr;
    unsigned char *input(std::size_t i) { return in + (i % count) * in_size; }
    unsigned char *output(std::size_t i) { return out + (i % count) * out_size; }
};

Frames &frames(const Format &f, const Size &s) {
    static Frames current;
    static std::vector<unsigned char> pool;
    const std::size_t ring = 3 * last_level_cache();
    if (pool.empty()) {
        // The largest frame pair is 4 + 4 bytes a pixel at the largest size.
        const std::size_t largest = std::size_t{8} * 1920 * 1080;
        pool.resize(ring + 2 * largest + 4096);
        unsigned x = 1;
        for (unsigned char &b : pool) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 23);
        }
    }
    const std::string key = std::string(f.name) + std::to_string(s.w) + "x" + std::to_string(s.h);
    if (current.key != key) {
        current.key = key;
        const std::size_t px = static_cast<std::size_t>(s.w) * s.h;
        current.in_size = in_bytes(f, s.w, s.h);
        current.out_size = px * std::max(f.in_bpp, f.out_bpp);
        const std::size_t per_frame = current.in_size + current.out_size;
        current.count = std::max<std::size_t>(2, ring / per_frame + 1);
        // Earlier runs' outputs now serve as input: any bytes will do.
        // Page-aligned, as capture buffers and screen pages are; frame
        // sizes keep every frame at least 32-byte aligned.
        unsigned char *base =
            pool.data() + (4096 - reinterpret_cast<std::uintptr_t>(pool.data()) % 4096) % 4096;
        current.in = base;
        current.out = base + current.count * current.in_size;
    }
    return current;
}

// A frame through a set's row kernels, as the conversion hands them rows:
// the other pair orders as one run, NV12 two luma rows at a time over their
// chroma row, grey as one run, Bayer a row at a time with the rows above
// and below reflected at the picture's edges.
std::function<void(const unsigned char *, unsigned char *)>
rows_of(const csc_kernels::Runs &runs, const Format &f, const Size &s) {
    const std::size_t w = static_cast<std::size_t>(s.w), h = static_cast<std::size_t>(s.h);
    const std::size_t px = static_cast<std::size_t>(f.out_bpp);
    switch (f.kind) {
    case PAIRS: {
        const csc_kernels::RunFn run = f.order == 0 ? runs.yvyu : runs.vyuy;
        return
            [run, w, h](const unsigned char *in, unsigned char *out) { run(in, out, w / 2 * h); };
    }
    case NV: {
        const csc_kernels::Nv12Fn run = f.order == 0 ? runs.nv12 : runs.nv21;
        return [run, w, h, px](const unsigned char *in, unsigned char *out) {
            const unsigned char *uv = in + w * h;
            for (std::size_t y = 0; y < h; y += 2) {
                run(in + y * w, in + (y + 1) * w, uv + y / 2 * w, out + y * w * px,
                    out + (y + 1) * w * px, w / 2);
            }
        };
    }
    case GREY: {
        const csc_kernels::GreyFn run = runs.grey;
        return [run, w, h](const unsigned char *in, unsigned char *out) { run(in, out, w * h); };
    }
    case BAYER: {
        const csc_kernels::BayerFn run = runs.bayer8;
        const unsigned phase = static_cast<unsigned>(f.order);
        return [run, w, h, px, phase](const unsigned char *in, unsigned char *out) {
            for (std::size_t y = 0; y < h; ++y) {
                const std::size_t up = y > 0 ? y - 1 : 1, down = y + 1 < h ? y + 1 : h - 2;
                run(in + up * w, in + y * w, in + down * w, out + y * w * px, w,
                    phase ^ static_cast<unsigned>((y & 1) << 1));
            }
        };
    }
    case PACKED:
        break;
    }
    return {};
}

// name -> pixels per iteration, for the table.
std::map<std::string, double> g_pixels;
std::vector<std::string> g_order;

using Convert = std::function<void(const unsigned char *in, unsigned char *out)>;
using Factory = std::function<Convert(const Format &, const Size &)>;

struct Contender {
    std::string name;
    Factory make; // an empty Convert: not available for this format
};

void add(const std::string &name, const Format &f, const Size &s, bool cold, const Factory &make) {
    const std::string full = std::string(f.name) + "/" + std::to_string(s.w) + "x" +
                             std::to_string(s.h) + (cold ? "/cold/" : "/hot/") + name;
    Convert probe = make(f, s);
    if (!probe) {
        return;
    }
    g_pixels[full] = static_cast<double>(s.w) * s.h;
    g_order.push_back(full);
    benchmark::RegisterBenchmark(full.c_str(),
                                 [f, s, cold, make](benchmark::State &state) {
                                     Frames &fr = frames(f, s);
                                     Convert conv = make(f, s);
                                     std::size_t i = 0;
                                     for (auto _ : state) {
                                         const std::size_t k = cold ? i++ : 0;
                                         conv(fr.input(k), fr.output(k));
                                         benchmark::ClobberMemory();
                                     }
                                     state.counters["px"] = benchmark::Counter(
                                         static_cast<double>(s.w) * s.h,
                                         benchmark::Counter::kIsIterationInvariantRate);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

std::vector<Contender> contenders() {
    std::vector<Contender> c;
    c.push_back({"memcpy", [](const Format &f, const Size &s) -> Convert {
                     // Copies the input frame: the least any conversion must move.
                     const std::size_t n = in_bytes(f, s.w, s.h);
                     return [n](const unsigned char *in, unsigned char *out) {
                         std::memcpy(out, in, n);
                     };
                 }});
    // Where the output is wider than the input, copying the input is no
    // longer the least a conversion moves: this reads the input once and
    // writes every output byte, with no arithmetic.
    c.push_back({"widen", [](const Format &f, const Size &s) -> Convert {
                     if (f.out_bpp != 2 * f.in_bpp || f.in_bpp != 2 || f.kind != PACKED) {
                         return {};
                     }
                     const std::size_t n = static_cast<std::size_t>(s.w) * s.h;
                     return [n](const unsigned char *in, unsigned char *out) {
                         std::size_t i = 0;
#if defined(__SSE2__)
                         // Frames here are whole multiples of 8 pixels.
                         const __m128i zero = _mm_setzero_si128();
                         for (; i + 8 <= n; i += 8) {
                             const __m128i x =
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
                             _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i),
                                              _mm_unpacklo_epi16(x, zero));
                             _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i + 16),
                                              _mm_unpackhi_epi16(x, zero));
                         }
#endif
                         for (; i < n; ++i) {
                             out[4 * i] = in[2 * i];
                             out[4 * i + 1] = in[2 * i + 1];
                             out[4 * i + 2] = 0;
                             out[4 * i + 3] = 0;
                         }
                     };
                 }});
    const csc_kernels::KernelSet *const *sets = nullptr;
    const std::size_t nsets = csc_kernels::available(&sets);
    for (std::size_t i = 0; i < nsets; ++i) {
        const csc_kernels::KernelSet *k = sets[i];
        c.push_back({k->name, [k](const Format &f, const Size &s) -> Convert {
                         const csc_kernels::Runs &runs = k->to(f.out);
                         if (f.kind != PACKED) {
                             return rows_of(runs, f, s);
                         }
                         const csc_kernels::RunFn run =
                             f.fourcc == FOURCC_YUYV
                                 ? runs.yuyv
                                 : (f.fourcc == FOURCC_UYVY ? runs.uyvy : runs.yuv4);
                         const std::size_t units = static_cast<std::size_t>(s.w) * s.h /
                                                   (f.fourcc == FOURCC_YUV4 ? 1 : 2);
                         return [run, units](const unsigned char *in, unsigned char *out) {
                             run(in, out, units);
                         };
                     }});
    }
    c.push_back({"software_csc", [](const Format &f, const Size &s) -> Convert {
                     if (f.out != CSC_RGB565 || f.kind != PACKED) {
                         return {};
                     }
                     return [f, s](const unsigned char *in, unsigned char *out) {
                         packed_run_to_rgb565(f.fourcc, in, out, s.w, s.h);
                     };
                 }});
    // Row by row at the rows' strides, as a display with padded lines has
    // it: here the rows are back to back, so this is one run.
    c.push_back({"csc_convert", [](const Format &f, const Size &s) -> Convert {
                     if (f.kind != PACKED) {
                         return {};
                     }
                     return [f, s](const unsigned char *in, unsigned char *out) {
                         csc_convert(in, static_cast<std::size_t>(s.w) * f.in_bpp, out,
                                     static_cast<std::size_t>(s.w) * f.out_bpp, s.w, s.h, f.fourcc,
                                     f.out);
                     };
                 }});
    // The whole frame as the display converts it: its view, in one call.
    c.push_back({"csc_convert_frame", [](const Format &f, const Size &s) -> Convert {
                     const pixel_format_info *info =
                         pixel_format_find(static_cast<uint32_t>(f.fourcc));
                     if (info == nullptr) {
                         return {};
                     }
                     const std::size_t w = static_cast<std::size_t>(s.w),
                                       h = static_cast<std::size_t>(s.h);
                     const std::size_t line = w * static_cast<std::size_t>(f.in_bpp);
                     const std::size_t out_stride = w * static_cast<std::size_t>(f.out_bpp);
                     const csc_layout layout = f.out;
                     const int planes = f.kind == NV ? 2 : 1;
                     return [=](const unsigned char *in, unsigned char *out) {
                         frame_view v{};
                         v.format = info;
                         v.width = s.w;
                         v.height = s.h;
                         v.planes = planes;
                         v.plane[0] = {in, line, line * h};
                         v.plane[1] = {in + line * h, w, w * h / 2};
                         csc_convert_frame(v, out, out_stride, layout);
                     };
                 }});
    // The same frame through a plan made once, as a screen keeps it.
    c.push_back({"csc_run", [](const Format &f, const Size &s) -> Convert {
                     const pixel_format_info *info =
                         pixel_format_find(static_cast<uint32_t>(f.fourcc));
                     if (info == nullptr) {
                         return {};
                     }
                     const std::size_t w = static_cast<std::size_t>(s.w),
                                       h = static_cast<std::size_t>(s.h);
                     const std::size_t line = w * static_cast<std::size_t>(f.in_bpp);
                     const std::size_t out_stride = w * static_cast<std::size_t>(f.out_bpp);
                     const csc_plan plan = csc_plan_for(info, f.out);
                     const int planes = f.kind == NV ? 2 : 1;
                     return [=](const unsigned char *in, unsigned char *out) {
                         frame_view v{};
                         v.format = info;
                         v.width = s.w;
                         v.height = s.h;
                         v.planes = planes;
                         v.plane[0] = {in, line, line * h};
                         v.plane[1] = {in + line * h, w, w * h / 2};
                         csc_run(plan, v, out, out_stride);
                     };
                 }});
#if defined(LUMOGRAB_BENCH_LIBYUV)
    // Straight into ARGB (in memory B, G, R, A: the XRGB8888 bytes).
    c.push_back({"libyuv", [](const Format &f, const Size &s) -> Convert {
                     if (f.fourcc == FOURCC_YUV4 || f.out != CSC_XRGB8888 || f.kind != PACKED) {
                         return {};
                     }
                     const bool uyvy = f.fourcc == FOURCC_UYVY;
                     return [s, uyvy](const unsigned char *in, unsigned char *out) {
                         if (uyvy) {
                             libyuv::UYVYToARGB(in, 2 * s.w, out, 4 * s.w, s.w, s.h);
                         } else {
                             libyuv::YUY2ToARGB(in, 2 * s.w, out, 4 * s.w, s.w, s.h);
                         }
                     };
                 }});
    // No direct YUY2 to RGB565 here: to ARGB and on to RGB565 one row at a
    // time, so the ARGB row stays in cache.
    c.push_back({"libyuv", [](const Format &f, const Size &s) -> Convert {
                     if (f.fourcc == FOURCC_YUV4 || f.out != CSC_RGB565 || f.kind != PACKED) {
                         return {};
                     }
                     auto row = std::make_shared<std::vector<unsigned char>>(4 * s.w);
                     const bool uyvy = f.fourcc == FOURCC_UYVY;
                     return [row, s, uyvy](const unsigned char *in, unsigned char *out) {
                         unsigned char *argb = row->data();
                         for (int y = 0; y < s.h; ++y) {
                             const unsigned char *src = in + std::size_t{2} * s.w * y;
                             if (uyvy) {
                                 libyuv::UYVYToARGB(src, 2 * s.w, argb, 4 * s.w, s.w, 1);
                             } else {
                                 libyuv::YUY2ToARGB(src, 2 * s.w, argb, 4 * s.w, s.w, 1);
                             }
                             libyuv::ARGBToRGB565(argb, 4 * s.w, out + std::size_t{2} * s.w * y,
                                                  2 * s.w, s.w, 1);
                         }
                     };
                 }});
    // NV12 and NV21 straight into ARGB and into RGB565, grey into ARGB
    // (I400 with the video-range matrix, J400 as plain copies of the luma:
    // the one that does what ours does).
    c.push_back({"libyuv", [](const Format &f, const Size &s) -> Convert {
                     if (f.kind != NV && f.kind != GREY) {
                         return {};
                     }
                     const std::size_t luma = static_cast<std::size_t>(s.w) * s.h;
                     const int w = s.w, h = s.h;
                     if (f.kind == GREY) {
                         if (f.out != CSC_XRGB8888) {
                             return {};
                         }
                         return [w, h](const unsigned char *in, unsigned char *out) {
                             libyuv::J400ToARGB(in, w, out, 4 * w, w, h);
                         };
                     }
                     const bool vu = f.order == 1;
                     const bool argb = f.out == CSC_XRGB8888;
                     if (vu && !argb) {
                         return {}; // no NV21ToRGB565
                     }
                     return [=](const unsigned char *in, unsigned char *out) {
                         const int ow = (argb ? 4 : 2) * w;
                         if (argb) {
                             (vu ? libyuv::NV21ToARGB : libyuv::NV12ToARGB)(in, w, in + luma, w,
                                                                            out, ow, w, h);
                         } else {
                             libyuv::NV12ToRGB565(in, w, in + luma, w, out, ow, w, h);
                         }
                     };
                 }});
    c.push_back({"libyuv_I400", [](const Format &f, const Size &s) -> Convert {
                     if (f.kind != GREY || f.out != CSC_XRGB8888) {
                         return {};
                     }
                     const int w = s.w, h = s.h;
                     return [w, h](const unsigned char *in, unsigned char *out) {
                         libyuv::I400ToARGB(in, w, out, 4 * w, w, h);
                     };
                 }});
#endif
#if defined(LUMOGRAB_BENCH_SWSCALE)
    for (int flags : {SWS_POINT, SWS_FAST_BILINEAR}) {
        c.push_back({flags == SWS_POINT ? "swscale_point" : "swscale_fast_bilinear",
                     [flags](const Format &f, const Size &s) -> Convert {
                         if (f.fourcc == FOURCC_YUV4 || f.kind != PACKED) {
                             return {};
                         }
                         const AVPixelFormat dst_fmt =
                             f.out == CSC_RGB565 ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_BGR0;
                         const AVPixelFormat src_fmt =
                             f.fourcc == FOURCC_UYVY ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_YUYV422;
                         std::shared_ptr<SwsContext> ctx(sws_getContext(s.w, s.h, src_fmt, s.w, s.h,
                                                                        dst_fmt, flags, nullptr,
                                                                        nullptr, nullptr),
                                                         sws_freeContext);
                         if (!ctx) {
                             return {};
                         }
                         const int out_bpp = f.out_bpp;
                         return [ctx, s, out_bpp](const unsigned char *in, unsigned char *out) {
                             const uint8_t *src[4] = {in, nullptr, nullptr, nullptr};
                             const int src_stride[4] = {2 * s.w, 0, 0, 0};
                             uint8_t *dst[4] = {out, nullptr, nullptr, nullptr};
                             const int dst_stride[4] = {out_bpp * s.w, 0, 0, 0};
                             sws_scale(ctx.get(), src, src_stride, 0, s.h, dst, dst_stride);
                         };
                     }});
    }
#endif
    return c;
}

// Console output as usual, and the medians kept for the table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.aggregate_name == "median" || (r.aggregate_name.empty() && !ns_.count(name))) {
                const double seconds =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                ns_[name] = seconds * 1e9 / g_pixels[name];
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nns per pixel (median of repetitions) and ratios within the same run\n");
        std::printf("%-22s %-30s %9s %9s %9s %9s\n", "frame", "contender", "ns/px", "/memcpy",
                    "libyuv/us", "swsfb/us");
        std::string group;
        for (const std::string &full : g_order) {
            if (!ns_.count(full)) {
                continue;
            }
            const std::size_t cut = full.rfind('/');
            const std::string g = full.substr(0, cut), who = full.substr(cut + 1);
            if (g != group) {
                group = g;
                std::printf("\n");
            }
            const double ns = ns_[full];
            std::printf("%-22s %-30s %9.3f %9.2f %9s %9s\n", g.c_str(), who.c_str(), ns,
                        ns / at(g + "/memcpy"), ratio(g + "/libyuv", ns).c_str(),
                        ratio(g + "/swscale_fast_bilinear", ns).c_str());
        }
    }

  private:
    double at(const std::string &n) { return ns_.count(n) ? ns_[n] : 0.0; }
    std::string ratio(const std::string &n, double ns) {
        if (!ns_.count(n)) {
            return "-";
        }
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", ns_[n] / ns);
        return b;
    }
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv) {
    // Medians of several repetitions unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5",
                aggr = "--benchmark_report_aggregates_only=true",
                min_time = "--benchmark_min_time=0.1";
    auto given = [&](const char *flag) {
        return std::any_of(args.begin() + 1, args.end(), [flag](const char *a) {
            return std::strncmp(a, flag, std::strlen(flag)) == 0;
        });
    };
    if (!given("--benchmark_repetitions")) {
        args.insert(args.begin() + 1, reps.data());
    }
    if (!given("--benchmark_report_aggregates_only")) {
        args.insert(args.begin() + 1, aggr.data());
    }
    if (!given("--benchmark_min_time")) {
        args.insert(args.begin() + 1, min_time.data());
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);

    const std::vector<Contender> all = contenders();
    for (const Size &s : SIZES) {
        for (const Format &f : FORMATS) {
            for (bool cold : {false, true}) {
                for (const Contender &c : all) {
                    add(c.name, f, s, cold, c.make);
                }
            }
        }
    }
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
        return 1;
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
