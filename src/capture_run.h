// The capture run: timed passes that show or record frames.
#pragma once

#include "capture_device.h"

namespace lumograb {

// Runs the passes on the open capture descriptor, which it owns from now
// on, with the format setup negotiated on it. 0 when the run reached its
// end, -1 when preparation or a pass start failed, or any line reported a
// failure.
int v4l_capture_test(int fd_v4l, const capture_format &format);

} // namespace lumograb
