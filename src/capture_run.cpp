#include "capture_run.h"

#include "kernel_io.h"

namespace lumograb {

// Placeholder until the streaming capture run exists: it only takes over
// and closes the descriptor.
int v4l_capture_test(int fd_v4l) {
    kio::close(fd_v4l);
    return 0;
}

} // namespace lumograb
