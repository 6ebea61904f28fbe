#include "screen.h"

#include <cstdio>

namespace lumograb {

void print_fit_failure(int out_w, int out_h, uint32_t screen_w, uint32_t screen_h) {
    std::printf("The output width or height is exceeding the resolution of the screen.\n"
                "wxh: %dx%d, screen wxh: %dx%d\n",
                out_w, out_h, static_cast<int>(screen_w), static_cast<int>(screen_h));
}

int fitted(int side, uint32_t fit) {
    if (side < 0) {
        return 0;
    }
    return static_cast<uint32_t>(side) < fit ? side : static_cast<int>(fit);
}

bool picture_drawing::draw(const frame_view &frame, unsigned char *dst, std::size_t stride) const {
    // Never more than setup found to fit: the lines stay inside their page
    // or buffer, and the page inside its mapping.
    frame_view fit = frame;
    fit.width = fitted(frame.width, fit_w);
    fit.height = fitted(frame.height, fit_h);
    // The run's frames go through the plan made for them; a frame of
    // another format (only a test shows one) is planned on its own.
    if (planned && frame.format == plan.format) {
        return csc_run(plan, fit, dst, stride);
    }
    return csc_convert_frame(fit, dst, stride, layout);
}

} // namespace lumograb
