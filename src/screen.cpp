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

} // namespace lumograb
