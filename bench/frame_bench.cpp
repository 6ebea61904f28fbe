// One display-mode frame end to end against the simulator: wait, dequeue,
// convert straight into the back page (or KMS buffer), pan (or flip),
// queue; beside it the conversion alone into a packed buffer, which a shown
// frame should barely exceed. Counts every heap allocation made while
// frames run.
#include "capture_device.h"
#include "capture_run.h"
#include "csc.h"
#include "csc_packed.h"
#include "display.h"
#include "kernel_io.h"
#include "pixel_format.h"
#include "settings.h"
#include "sim.h"
#include "sim_drm.h"
#include "sim_fb.h"
#include "sim_v4l2.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <memory>
#include <vector>

// Every allocation of the process goes through these: glibc lets a program
// provide malloc and friends, and operator new ends in malloc.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
long allocations = 0;
} // namespace

extern "C" {
void *malloc(size_t n) {
    ++allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    ++allocations;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    ++allocations;
    return __libc_realloc(p, n);
}
void free(void *p) {
    __libc_free(p);
}
}

using namespace lumograb;

namespace {

struct Rig {
    std::shared_ptr<sim::VideoNode> cam;
    std::shared_ptr<sim::FbNode> fb;

    std::shared_ptr<sim::DrmNode> card;

    // With `kms`, no framebuffer but a card whose mode is the picture's size.
    Rig(uint32_t w, uint32_t h, long frame_period_us, bool kms = false) {
        sim::reset();
        sim::set_logging(false);
        settings_reset();
        sim::VideoConfig c = sim::simple_camera({{w, h}});
        c.frame_period_us = frame_period_us;
        c.fill_frames = false;
        cam = sim::add_video("/dev/video0", c);
        if (kms) {
            sim::DrmConfig d =
                sim::virtual_card(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
            d.check_tearing = false;
            d.keep_log = false;
            card = sim::add_drm("/dev/dri/card0", d);
        } else {
            sim::FbConfig f;
            f.xres = w;
            f.yres = h;
            f.keep_pan_log = false;
            fb = sim::add_fb("/dev/fb0", f);
        }
        format.fourcc = static_cast<uint32_t>(FOURCC_YUYV);
        format.info = pixel_format_find(format.fourcc);
        format.width = w;
        format.height = h;
        format.plane[0] = {w * 2, w * h * 2};
    }
    // What setup negotiates with the simulated camera.
    capture_format format;
};

void set_size_label(benchmark::State &state, int w, int h) {
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

// The frame steps of a display pass, as the run makes them; arg 2: on a
// DRM card (1) rather than the framebuffer (0).
void BM_DisplayFrame(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const bool kms = state.range(2) != 0;
    Rig rig(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, kms);
    int fd = kio::open("/dev/video0", O_RDWR);
    std::unique_ptr<screen> display = fd < 0 ? nullptr : open_screen(rig.format.info, w, h);
    capture_buffers bufs(fd, rig.format);
    if (!display || bufs.start_capturing() < 0) {
        state.SkipWithError("setup failed");
        return;
    }
    display->begin_pass();
    const pixel_format_info *yuyv = pixel_format_find(FOURCC_YUYV);
    auto frame = [&] {
        pollfd p{fd, POLLIN, 0};
        kio::poll(&p, 1, 100);
        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        xioctl(fd, VIDIOC_DQBUF, &buf);
        display->show_frame(one_buffer_view(yuyv, w, h, 0, bufs.buffer(buf.index).plane[0].start));
        xioctl(fd, VIDIOC_QBUF, &buf);
        timeval tv2;
        kio::gettimeofday(&tv2);
        benchmark::DoNotOptimize(tv2);
    };
    // The simulator's own request counters allocate on first use.
    frame();
    frame();
    long before = allocations;
    for (auto _ : state) {
        frame();
    }
    long allocs = allocations - before;
    display->restore_view();
    bufs.stop_capturing();
    kio::close(fd);
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(rig.cam->frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 2);
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (kms ? " kms" : " fb"));
}

// The conversion alone: the whole frame into a packed RGB565 buffer.
void BM_ConversionAlone(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 2, 0x5A);
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * 2);
    for (auto _ : state) {
        packed_run_to_rgb565(FOURCC_YUYV, frame.data(), out.data(), w, h);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 2);
    set_size_label(state, w, h);
}

// Converting into the back page and panning, without the capture steps.
void BM_ShowFrame(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    Rig rig(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0);
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 2, 0x5A);
    std::unique_ptr<screen> display = open_screen(pixel_format_find(FOURCC_YUYV), w, h);
    if (!display) {
        state.SkipWithError("setup failed");
        return;
    }
    display->begin_pass();
    const pixel_format_info *yuyv = pixel_format_find(FOURCC_YUYV);
    for (auto _ : state) {
        display->show_frame(one_buffer_view(yuyv, w, h, 0, frame.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 2);
    set_size_label(state, w, h);
}

void BM_PictureMemcpy(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    Rig rig(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0);
    std::vector<unsigned char> cscbuf(static_cast<size_t>(w) * h * 2, 0x5A);
    const size_t page = static_cast<size_t>(w) * h * 2;
    int k = 0;
    for (auto _ : state) {
        // Alternate the two back pages as the display does.
        std::memcpy(rig.fb->memory() + (1 + k) * page, cscbuf.data(), page);
        k ^= 1;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page));
    set_size_label(state, w, h);
}

// Runs the whole capture run once per iteration and reports its
// allocations and frames per run. Each run begins on a whole second so
// that it takes the frames the rig's rate gives a second.
void count_run_allocations(benchmark::State &state, Rig &rig) {
    long allocs = 0;
    long runs = 0;
    for (auto _ : state) {
        sim::advance_clock_us(static_cast<long>((1000000 - sim::clock_us() % 1000000) % 1000000));
        g_timeout = 1;
        int fd = kio::open("/dev/video0", O_RDWR);
        long before = allocations;
        v4l_capture_test(fd, rig.format);
        allocs += allocations - before;
        ++runs;
    }
    state.counters["allocs_per_run"] = static_cast<double>(allocs) / static_cast<double>(runs);
    state.counters["frames_per_run"] =
        static_cast<double>(rig.cam->frames) / static_cast<double>(runs);
}

// Whole display runs of 10 and of 1000 frames: the same number of
// allocations shows that the frames themselves allocate nothing.
void BM_DisplayRunAllocations(benchmark::State &state) {
    const long frames = state.range(0);
    Rig rig(640, 480, 1000000 / frames);
    count_run_allocations(state, rig);
}

// Whole record runs of 10 and of 1000 frames into /dev/null, from buffers a
// write can take directly and from buffers whose writes fail with EFAULT
// (each frame then goes through the copy): the same number of allocations
// for both lengths shows that no frame allocates, the copy included.
void BM_RecordRunAllocations(benchmark::State &state) {
    const long frames = state.range(0);
    Rig rig(640, 480, 1000000 / frames);
    rig.cam->config.efault_on_write = state.range(1) != 0;
    g_saved_to_file = 1;
    std::strcpy(g_saved_filename, "/dev/null");
    count_run_allocations(state, rig);
    state.counters["efault_writes"] = static_cast<double>(sim::efault_writes());
}

#define SIZES Args({640, 480})->Args({1280, 720})->Args({1920, 1080})

BENCHMARK(BM_DisplayFrame)
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 1});
BENCHMARK(BM_ConversionAlone)->SIZES;
BENCHMARK(BM_ShowFrame)->SIZES;
BENCHMARK(BM_PictureMemcpy)->SIZES;
BENCHMARK(BM_DisplayRunAllocations)->Arg(10)->Arg(1000)->Iterations(5);
BENCHMARK(BM_RecordRunAllocations)
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
