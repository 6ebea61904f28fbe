// The whole tool, setup and a display or recording run of two passes,
// against a camera and a framebuffer whose answers come from the input:
// frame sizes, the size the driver settles on, image and buffer sizes,
// buffers granted, a bad buffer index, frames that stop, either buffer API,
// line distances, headers, bytesused and data_offset of every plane of a
// format in one buffer or several, compressed frames, screen sizes,
// depths, line lengths, virtual heights and memory sizes. The simulated
// buffers and framebuffer memory are exactly as long as the driver says, so
// any read or write past them is caught; every descriptor and mapping must
// be released when the run returns.
#include "capture_device.h"
#include "capture_run.h"
#include "fuzz_support.h"
#include "options.h"
#include "settings.h"
#include "sim.h"
#include "sim_fb.h"
#include "sim_v4l2.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

template <typename T> T maybe(FuzzedDataProvider &in, T lo, T hi) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<T>(lo, hi) : T{0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    lumograb::settings_reset();
    sim::reset();
    sim::set_logging(false);

    // Packed formats, a compressed one, semi-planar and planar ones in one
    // buffer and in several, and one the format table lacks.
    const uint32_t formats[] = {V4L2_PIX_FMT_YUYV,
                                V4L2_PIX_FMT_UYVY,
                                v4l2_fourcc('Y', 'U', 'V', '4'),
                                V4L2_PIX_FMT_MJPEG,
                                V4L2_PIX_FMT_NV12,
                                V4L2_PIX_FMT_YUV420,
                                V4L2_PIX_FMT_NV12M,
                                V4L2_PIX_FMT_YUV420M,
                                V4L2_PIX_FMT_NV16M,
                                v4l2_fourcc('Q', 'Q', 'Q', 'Q')};
    sim::VideoConfig cam;
    const uint32_t pf = formats[in.ConsumeIntegralInRange<int>(0, 9)];
    sim::FrameSize fs{in.ConsumeIntegralInRange<uint32_t>(0, 200),
                      in.ConsumeIntegralInRange<uint32_t>(0, 200),
                      {{1, 30}}};
    if (in.ConsumeBool()) {
        fs.type = V4L2_FRMSIZE_TYPE_STEPWISE;
        fs.stepwise.min_width = in.ConsumeIntegralInRange<uint32_t>(0, 200);
        fs.stepwise.max_width = in.ConsumeIntegralInRange<uint32_t>(0, 200);
        fs.stepwise.step_width = 1;
        fs.stepwise.min_height = in.ConsumeIntegralInRange<uint32_t>(0, 200);
        fs.stepwise.max_height = in.ConsumeIntegralInRange<uint32_t>(0, 200);
        fs.stepwise.step_height = 1;
    }
    cam.formats.push_back(sim::Format{pf, {fs}});
    cam.adjust_width = maybe<uint32_t>(in, 1, 200);
    cam.adjust_height = maybe<uint32_t>(in, 1, 200);
    cam.sizeimage = maybe<uint32_t>(in, 1, 200000);
    cam.buffer_length = maybe<uint32_t>(in, 1, 200000);
    cam.grant_buffers = in.ConsumeIntegralInRange<uint32_t>(0, 8);
    cam.bad_index_at = in.ConsumeIntegralInRange<long>(0, 4);
    cam.stop_after_frames = in.ConsumeIntegralInRange<long>(0, 3);
    cam.zero_bytesused = in.ConsumeBool();
    cam.refuse_g_parm = in.ConsumeBool();
    cam.refuse_reqbufs_while_mapped = in.ConsumeBool();
    cam.frame_period_us = 250000;
    // The multi-planar API with a header before each picture, padded (or
    // overlapping) lines, and per-frame numbers that may point anywhere.
    if (in.ConsumeBool()) {
        cam.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        cam.data_offset = maybe<uint32_t>(in, 1, 4096);
        cam.report_bytesused = maybe<uint32_t>(in, 1, 200000);
        cam.report_data_offset = maybe<uint32_t>(in, 1, 200000);
    }
    cam.bytesperline = maybe<uint32_t>(in, 1, 2048);
    cam.efault_on_write = in.ConsumeBool();
    // The further planes of a format in several buffers, and a plane count
    // or compression flag the format does not have.
    cam.later_bytesperline = maybe<uint32_t>(in, 1, 2048);
    cam.later_sizeimage = maybe<uint32_t>(in, 1, 100000);
    cam.later_buffer_length = maybe<uint32_t>(in, 1, 100000);
    cam.later_data_offset = maybe<uint32_t>(in, 1, 4096);
    cam.report_later_bytesused = maybe<uint32_t>(in, 1, 100000);
    cam.report_later_data_offset = maybe<uint32_t>(in, 1, 100000);
    cam.formats[0].planes = maybe<uint32_t>(in, 1, 4);
    cam.report_planes = maybe<uint32_t>(in, 1, 8);
    cam.formats[0].flags = in.ConsumeBool() ? V4L2_FMT_FLAG_COMPRESSED : 0;
    sim::add_video("/dev/video0", cam);

    const bool record = in.ConsumeBool();
    if (!record) {
        const uint32_t depths[] = {8, 16, 24, 32};
        sim::FbConfig fb;
        fb.xres = in.ConsumeIntegralInRange<uint32_t>(0, 256);
        fb.yres = in.ConsumeIntegralInRange<uint32_t>(0, 256);
        fb.bits_per_pixel = depths[in.ConsumeIntegralInRange<int>(0, 3)];
        fb.line_length = maybe<uint32_t>(in, 1, 2048);
        fb.max_yres_virtual = maybe<uint32_t>(in, 1, 800);
        fb.put_xres = maybe<uint32_t>(in, 1, 256);
        fb.put_yres = maybe<uint32_t>(in, 1, 256);
        fb.smem_len = maybe<uint32_t>(in, 1, 1u << 20);
        fb.keep_pan_log = false;
        sim::add_fb("/dev/fb0", fb);
    }

    std::vector<std::string> args = {"lumograb", "-t", "1", "-loop", "1"};
    if (record) {
        args.insert(args.end(), {"-of", "/dev/null"});
    }
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (lumograb::process_cmdline(static_cast<int>(args.size()), argv.data()) == 0) {
        lumograb::capture_format format;
        int fd = lumograb::v4l_capture_setup(&format);
        if (fd >= 0) {
            lumograb::v4l_capture_test(fd, format);
        }
    }
    std::string leaks = sim::leak_report();
    if (!leaks.empty()) {
        std::fprintf(stderr, "still held after the run:\n%s", leaks.c_str());
        std::abort();
    }
    return 0;
}
