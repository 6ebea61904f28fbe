// The packed YUV entries the tests and the benchmarks drive the conversion
// through besides whole frames: a picture of YUYV, UYVY or YUV4 as one run
// of units across its lines (the classic frame conversion into RGB565), and
// lines at their own strides on both sides. The tool itself converts frames
// through a plan (csc.h); these stand beside it for the callers that
// compare with libyuv or with the classic output, and hold the kernels'
// arithmetic to them.
#pragma once

#include "csc.h"
#include "csc_kernels.h"
#include "pixel_format.h"
#include "settings.h"

#include <cstddef>

namespace lumograb {

// The reference set's or the CPU's row for a packed format fmt (YUYV,
// UYVY, YUV4) into layout, or null for any other.
inline csc_kernels::RunFn packed_kernel(const csc_kernels::KernelSet &set, int fmt,
                                        csc_layout layout) {
    const csc_kernels::Runs &r = set.to(layout);
    return fmt == FOURCC_YUYV
               ? r.yuyv
               : (fmt == FOURCC_UYVY ? r.uyvy : (fmt == FOURCC_YUV4 ? r.yuv4 : nullptr));
}

// Converts xres * yres pixels of the packed format fmt at in into RGB565 at
// out as one run of units, whatever the lines: pixel pairs for YUYV and
// UYVY (a pixel left over stays as it was), pixels for YUV4. The count is
// the 32-bit product of the sizes (two negative sizes give a positive one;
// nothing for a count of 0 or less). Another format prints software_csc's
// line for an unknown format and converts nothing.
inline void packed_run_to_rgb565(int fmt, const unsigned char *in, unsigned char *out, int xres,
                                 int yres) {
    const csc_kernels::RunFn run = packed_kernel(csc_kernels::active(), fmt, CSC_RGB565);
    if (run == nullptr) {
        // The plan of a format that cannot be shown says so once a call.
        csc_run(csc_plan_for(nullptr, CSC_RGB565), frame_view{}, out, 0);
        return;
    }
    const int n = static_cast<int>(static_cast<unsigned>(xres) * static_cast<unsigned>(yres));
    const int units = fmt == FOURCC_YUV4 ? n : n / 2;
    if (units > 0) {
        run(in, out, static_cast<std::size_t>(units));
    }
}

// Converts a picture of w x h pixels in the packed format fmt (YUYV, UYVY
// or YUV4) whose lines start every in_stride bytes into `layout` at out,
// whose lines start every out_stride bytes, through the frame conversion:
// each line on its own, an odd one ending in its half unit. An empty
// picture converts nothing; another format prints software_csc's line for
// an unknown format and converts nothing.
inline void csc_convert(const unsigned char *in, std::size_t in_stride, unsigned char *out,
                        std::size_t out_stride, int w, int h, int fmt, csc_layout layout) {
    const pixel_format_info *f = packed_kernel(csc_kernels::scalar, fmt, layout) != nullptr
                                     ? pixel_format_find(static_cast<uint32_t>(fmt))
                                     : nullptr;
    const csc_plan plan = csc_plan_for(f, layout);
    if (f == nullptr || w <= 0 || h <= 0) {
        csc_run(plan, frame_view{}, out, out_stride);
        return;
    }
    // The caller vouches for the picture: its lines at their distance, the
    // last one ending where its pixels end.
    const std::size_t line =
        static_cast<std::size_t>(plane_line_bytes(*f, 0, static_cast<uint32_t>(w)));
    frame_view v{};
    v.format = f;
    v.width = w;
    v.height = h;
    v.planes = 1;
    v.plane[0] = frame_plane{in, in_stride, (static_cast<std::size_t>(h) - 1) * in_stride + line};
    csc_run(plan, v, out, out_stride);
}

} // namespace lumograb
