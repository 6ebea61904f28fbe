// The real kernel behind the seam.
#include "kernel_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumograb::kio {

int open(const char *path, int flags) {
    // The leading :: is needed: a bare open would find this function and call itself without end.
    // No mode is passed, so flags must not hold O_CREAT.
    return ::open(path, flags);
}
int close(int fd) {
    return ::close(fd);
}
int ioctl(int fd, unsigned long request, void *arg) {
    // EINTR comes through as it is; xioctl does the repeating.
    return ::ioctl(fd, request, arg);
}
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // Failure is MAP_FAILED, not null, so callers must compare against that.
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int munmap(void *addr, size_t length) {
    return ::munmap(addr, length);
}
int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    return ::poll(fds, nfds, timeout_ms);
}
ssize_t read(int fd, void *buf, size_t count) {
    return ::read(fd, buf, count);
}
int gettimeofday(struct timeval *tv) {
    return ::gettimeofday(tv, nullptr);
}
int clock_monotonic(struct timespec *ts) {
    return ::clock_gettime(CLOCK_MONOTONIC, ts);
}
ssize_t write(int fd, const void *buf, size_t count) {
    return ::write(fd, buf, count);
}
int stat(const char *path, struct stat *st) {
    return ::stat(path, st);
}
int fstat(int fd, struct stat *st) {
    return ::fstat(fd, st);
}
int thread_create(pthread_t *tid, void *(*entry)(void *), void *arg) {
    // Null attributes give a joinable thread: its resources stay until it is joined or detached.
    return ::pthread_create(tid, nullptr, entry, arg);
}

} // namespace lumograb::kio
