// Entry point: start the interrupt watcher, then parse, set up and run.
#include "capture_device.h"
#include "capture_run.h"
#include "kernel_io.h"
#include "options.h"
#include "settings.h"

#include <cstdio>
#include <pthread.h>

namespace {

// Turns the first SIGINT into a stop request. SIGINT is blocked in every
// thread, so this wait is the only place it is ever taken.
void *signal_thread(void *) {
    pthread_sigmask(SIG_BLOCK, &lumograb::sigset, nullptr);
    int sig = 0;
    sigwait(&lumograb::sigset, &sig);
    std::puts("Ctrl-C received. Exiting.");
    lumograb::quitflag.store(1);
    return nullptr;
}

// The status main returns. The watcher may be printing its line while the
// process ends, and the end of the process writes out what standard output
// holds without taking the stream's lock: a line being written just then
// could come out twice. From here on the main thread holds the lock, so the
// watcher's line is either out whole, once, or not begun.
int leave(int status) {
    flockfile(stdout);
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    using lumograb::quitflag;
    using lumograb::sigset;
    // A script reading through a pipe sees each line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    quitflag.store(0);
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigset, nullptr);
    pthread_t sigtid;
    if (lumograb::kio::thread_create(&sigtid, signal_thread, nullptr) != 0) {
        // Nobody would ever take SIGINT, and Ctrl-C would be ignored for the
        // whole run: give it back its default action, which ends the tool at
        // once as it ends any program.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGINT, &dfl, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &sigset, nullptr);
    }

    if (lumograb::process_cmdline(argc, argv) < 0) {
        return leave(-1);
    }
    lumograb::capture_format format;
    int fd_v4l = lumograb::v4l_capture_setup(&format);
    if (fd_v4l < 0) {
        return leave(-1);
    }
    // A run that printed any failure line tells the script so.
    return leave(lumograb::v4l_capture_test(fd_v4l, format) < 0 ? 1 : 0);
}
