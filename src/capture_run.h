// The capture run: timed passes that show or record frames.
#pragma once

namespace lumograb {

// Runs the passes on the open capture descriptor, which it owns from now
// on. 0 when the run reached its end, -1 when preparation or a pass start
// failed.
int v4l_capture_test(int fd_v4l);

} // namespace lumograb
