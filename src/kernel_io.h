// The one seam between the tool and the kernel. Every open, close, ioctl,
// mmap, munmap, poll, read, write, stat, fstat, wall-clock read and thread
// start of the tool goes through these functions, which have the system
// calls' own meaning (-1 and errno; thread_create: 0 or an error number,
// as pthread_create).
// The tool links kernel_io_linux.cpp; the unit tests link a simulated V4L2
// device and framebuffer (tests/sim) in its place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

namespace lumograb::kio {

int open(const char *path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void *arg);
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void *addr, size_t length);
int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
// Reads a device's events (a DRM card's page flips).
ssize_t read(int fd, void *buf, size_t count);
int gettimeofday(struct timeval *tv);
// CLOCK_MONOTONIC, the clock of V4L2 timestamps and of page-flip events.
int clock_monotonic(struct timespec *ts);
ssize_t write(int fd, const void *buf, size_t count);
int thread_create(pthread_t *tid, void *(*entry)(void *), void *arg);
// The device number of a node (media-controller devices name their nodes
// by it): of the node a path names, and of the node a descriptor holds.
int stat(const char *path, struct stat *st);
int fstat(int fd, struct stat *st);

} // namespace lumograb::kio

namespace lumograb {

// A request interrupted by a signal has not failed: ask again. Anything
// else is the request's real answer.
inline int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = kio::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

inline int xopen(const char *path, int flags) {
    int fd;
    do {
        fd = kio::open(path, flags);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Owns a descriptor; closes it on scope exit unless released.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never closed twice.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            kio::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace lumograb
