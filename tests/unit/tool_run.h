// The tool's three phases run in-process against the simulator, with one
// seam call made to fail, and the helpers of the fault sweeps built on that.
#pragma once

#include "capture_device.h"
#include "capture_run.h"
#include "options.h"
#include "settings.h"
#include "sim.h"
#include "test_support.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <linux/fb.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <string>
#include <vector>

namespace tool_run {

constexpr int NOT_REACHED = INT_MIN;

// What one run of the phases left behind.
struct Result {
    std::string out;
    int cmdline = NOT_REACHED;
    int setup = NOT_REACHED;
    int run = NOT_REACHED;
    std::string leaks;
    std::vector<sim::Call> calls;

    // The exit status that main turns these phase results into.
    int status() const {
        if (cmdline < 0 || setup < 0) {
            return 255;
        }
        return run < 0 ? 1 : 0;
    }
};

// Resets the settings and the simulator, lets `arrange` add nodes and
// settings, arms the failure of seam call `fail_k` (1-based; 0: none) with
// `err`, and runs the phases in main's order with standard output captured.
inline Result run(const std::vector<std::string> &args, const std::function<void()> &arrange,
                  long fail_k = 0, int err = 0) {
    lumograb::settings_reset();
    sim::reset();
    arrange();
    if (fail_k > 0) {
        sim::fail_call(fail_k, err);
    }
    Result r;
    testing_support::Argv argv(args);
    r.out = testing_support::capture_stdout([&] {
        r.cmdline = lumograb::process_cmdline(argv.argc(), argv.argv());
        if (r.cmdline < 0) {
            return;
        }
        lumograb::capture_format format;
        r.setup = lumograb::v4l_capture_setup(&format);
        if (r.setup < 0) {
            return;
        }
        r.run = lumograb::v4l_capture_test(r.setup, format);
    });
    r.leaks = sim::leak_report();
    r.calls = sim::calls();
    return r;
}

// The errors a call of this kind really returns when the device, the
// driver or the system refuses it. A clock read with a valid record cannot
// fail, and neither can the unmapping of a whole mapping the process made
// (its only errors name a bad address or length): these are no fault
// points.
inline std::vector<int> fault_errnos(sim::Op op) {
    switch (op) {
    case sim::Op::open:
        return {ENOENT, EACCES, EBUSY};
    case sim::Op::close:
        return {EIO};
    case sim::Op::ioctl:
        return {EINVAL, EIO};
    case sim::Op::mmap:
        return {ENOMEM, EINVAL};
    case sim::Op::poll:
        return {ENOMEM};
    case sim::Op::write:
        return {ENOSPC, EIO};
    case sim::Op::thread:
        return {EAGAIN};
    case sim::Op::read:
        return {EIO};
    case sim::Op::stat:
    case sim::Op::fstat:
        return {EACCES};
    case sim::Op::munmap:
    case sim::Op::clock:
        return {};
    }
    return {};
}

// Calls that a signal can interrupt; mmap, munmap, the clock and a thread
// start never return EINTR.
inline bool interruptible(sim::Op op) {
    return op == sim::Op::open || op == sim::Op::close || op == sim::Op::ioctl ||
           op == sim::Op::poll || op == sim::Op::write || op == sim::Op::read;
}

inline std::string request_name(unsigned long request) {
    struct Name {
        unsigned long request;
        const char *name;
    };
    static const Name names[] = {
        {VIDIOC_QUERYCAP, "QUERYCAP"},
        {VIDIOC_S_PARM, "S_PARM"},
        {VIDIOC_G_PARM, "G_PARM"},
        {VIDIOC_ENUM_FMT, "ENUM_FMT"},
        {VIDIOC_ENUM_FRAMESIZES, "ENUM_FRAMESIZES"},
        {VIDIOC_ENUM_FRAMEINTERVALS, "ENUM_FRAMEINTERVALS"},
        {VIDIOC_S_FMT, "S_FMT"},
        {VIDIOC_G_FMT, "G_FMT"},
        {VIDIOC_REQBUFS, "REQBUFS"},
        {VIDIOC_QUERYBUF, "QUERYBUF"},
        {VIDIOC_QBUF, "QBUF"},
        {VIDIOC_DQBUF, "DQBUF"},
        {VIDIOC_STREAMON, "STREAMON"},
        {VIDIOC_STREAMOFF, "STREAMOFF"},
        {VIDIOC_EXPBUF, "EXPBUF"},
        {FBIOGET_VSCREENINFO, "FBIOGET_VSCREENINFO"},
        {FBIOPUT_VSCREENINFO, "FBIOPUT_VSCREENINFO"},
        {FBIOGET_FSCREENINFO, "FBIOGET_FSCREENINFO"},
        {FBIOPAN_DISPLAY, "FBIOPAN_DISPLAY"},
        {MEDIA_IOC_G_TOPOLOGY, "MEDIA_IOC_G_TOPOLOGY"},
        {VIDIOC_SUBDEV_ENUM_MBUS_CODE, "SUBDEV_ENUM_MBUS_CODE"},
        {VIDIOC_SUBDEV_ENUM_FRAME_SIZE, "SUBDEV_ENUM_FRAME_SIZE"},
        {VIDIOC_SUBDEV_G_FMT, "SUBDEV_G_FMT"},
        {VIDIOC_SUBDEV_S_FMT, "SUBDEV_S_FMT"},
    };
    for (const Name &n : names) {
        if (n.request == request) {
            return n.name;
        }
    }
    return "ioctl " + std::to_string(request);
}

inline std::string describe(long k, const sim::Call &c, int err) {
    std::string what = c.op == sim::Op::ioctl ? request_name(c.request) : sim::op_name(c.op);
    return "call " + std::to_string(k) + " (" + what + ") fails with " + strerrorname_np(err);
}

} // namespace tool_run
