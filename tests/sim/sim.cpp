/*
 * Answers the system calls of the code under test from one in-process State, which holds nodes by
 * path, open descriptors, live mappings, failure rules and a clock. Each call in lumograb::kio
 * first passes through should_fail(), which counts and logs it and may end it with a chosen errno.
 * After that the call looks up its path or descriptor and hands the work to the Node behind it.
 * Writes and thread starts go on to the host once the injected failures have had their turn. Tests
 * call reset() between runs, because everything here lives in that single State.
 */
#include "sim.h"

#include "kernel_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace sim {

// A node that does not override this cannot be mapped. The null return becomes MAP_FAILED in
// kio::mmap, which leaves the errno set here as it is.
void *Node::map(size_t, off_t, std::shared_ptr<void> &) {
    errno = ENODEV;
    return nullptr;
}

// By default whatever the caller asks for is ready at once, so a poll with a non-zero event mask
// does not wait on such a node.
short Node::poll_events(short events) {
    return events;
}

ssize_t Node::read(void *, size_t) {
    errno = EINVAL;
    return -1;
}

const char *op_name(Op op) {
    switch (op) {
    case Op::open:
        return "open";
    case Op::close:
        return "close";
    case Op::ioctl:
        return "ioctl";
    case Op::mmap:
        return "mmap";
    case Op::munmap:
        return "munmap";
    case Op::poll:
        return "poll";
    case Op::clock:
        return "clock";
    case Op::write:
        return "write";
    case Op::thread:
        return "thread";
    case Op::read:
        return "read";
    case Op::stat:
        return "stat";
    case Op::fstat:
        return "fstat";
    }
    // Reached only by a value outside the enum. The switch has no default, so that a compiler can
    // warn when a new Op lacks a name.
    return "?";
}

namespace {

// One armed failure. It covers the matching calls from nth up to, but not including, nth + times.
struct Rule {
    Op op;
    unsigned long request;
    long nth;
    int err;
    int times;
    // Matching calls since the rule was armed, not since reset().
    long seen = 0;
};

struct OpenFile {
    std::string path;
    std::shared_ptr<Node> node;
};

// A live mapping holds its memory and its node itself, so both outlast a close of the descriptor,
// as a kernel mapping does. The fd is kept for the leak report.
struct Mapping {
    size_t length;
    int fd;
    std::shared_ptr<void> keepalive;
    std::shared_ptr<Node> node;
};

struct State {
    std::map<std::string, std::shared_ptr<Node>> nodes;
    std::map<int, OpenFile> files;
    std::map<void *, Mapping> maps;
    std::vector<Rule> rules;
    long fail_at = 0;
    int fail_at_err = 0;
    std::vector<Call> log;
    bool logging = true;
    long count = 0;
    std::map<unsigned long, long> per_request;
    // Only counts up, so a closed number is not given out again before reset(). It starts high to
    // stay clear of the low numbers the host gives to real files, which kio::write receives.
    int next_fd = 1000;
    bool real_clock = false;
    size_t max_write = 0;
    long efault_writes = 0;
    long long virtual_us = 1000LL * 1000000;
};

// A local static is built on first use, so callers need not care about the order in which files
// are initialised.
State &st() {
    static State s;
    return s;
}

// Counts the call and says whether a rule makes it fail (errno set).
bool should_fail(Op op, unsigned long request, int fd) {
    State &s = st();
    ++s.count;
    if (op == Op::ioctl) {
        ++s.per_request[request];
    }
    bool failed = false;
    int err = 0;
    // The count was raised above, so the first call is number 1 and a fail_at of 0 means unarmed.
    // This error takes precedence over that of any rule.
    if (s.fail_at != 0 && s.count == s.fail_at) {
        failed = true;
        err = s.fail_at_err;
    }
    // The loop goes on after a hit, because every matching rule must count this call to keep its
    // own nth right. When several rules hit, the first one armed supplies errno.
    for (Rule &r : s.rules) {
        if (r.op != op || (op == Op::ioctl && r.request != 0 && r.request != request)) {
            continue;
        }
        ++r.seen;
        // With nth 3 and times 2 the matching calls 3 and 4 fail and call 5 passes. A negative
        // times has no upper end.
        bool hit = r.seen >= r.nth && (r.times < 0 || r.seen < r.nth + r.times);
        if (hit && !failed) {
            failed = true;
            err = r.err;
        }
    }
    // Logged before the call does its work, so `failed` marks injected failures only and not, say,
    // an ENOENT for a missing path.
    if (s.logging) {
        s.log.push_back(Call{op, request, fd, failed});
    }
    // Set after the log entry is made, since the allocation for it could change errno.
    if (failed) {
        errno = err;
    }
    return failed;
}

} // namespace

void reset() {
    State &s = st();
    // Replaces every field at once, which also restarts descriptor numbers and the virtual clock.
    // Descriptors still open are dropped without on_close() being called.
    s = State{};
}

void add_node(const std::string &path, std::shared_ptr<Node> node) {
    st().nodes[path] = std::move(node);
}

// Descriptors already open share ownership of the node and keep working; only new lookups by path
// fail.
void remove_node(const std::string &path) {
    st().nodes.erase(path);
}

std::shared_ptr<Node> node_at(const std::string &path) {
    auto it = st().nodes.find(path);
    return it == st().nodes.end() ? nullptr : it->second;
}

void fail(Op op, unsigned long request, int nth, int err, int times) {
    st().rules.push_back(Rule{op, request, nth, err, times});
}

// k counts from the last reset(), calls already made included, so a k that has passed does not
// fire. A second call replaces the first.
void fail_call(long k, int err) {
    st().fail_at = k;
    st().fail_at_err = err;
}

const std::vector<Call> &calls() {
    return st().log;
}
void set_logging(bool on) {
    st().logging = on;
}
void set_max_write(size_t bytes) {
    st().max_write = bytes;
}
long efault_writes() {
    return st().efault_writes;
}
long call_count() {
    return st().count;
}
// Includes the calls that an injected failure ended, as they are counted before the outcome is
// known.
long count_of(unsigned long request) {
    auto it = st().per_request.find(request);
    return it == st().per_request.end() ? 0 : it->second;
}

int open_fd_count() {
    return static_cast<int>(st().files.size());
}
int mapping_count() {
    return static_cast<int>(st().maps.size());
}

// Does not pass through should_fail(), so it is neither counted nor logged. It draws on the same
// numbers as open().
int open_anonymous(std::shared_ptr<Node> node, const std::string &label) {
    State &s = st();
    int fd = s.next_fd++;
    s.files[fd] = OpenFile{label, std::move(node)};
    return fd;
}

// Unlike kio's node_of(), leaves errno alone when the descriptor is unknown.
std::shared_ptr<Node> node_of_descriptor(int fd) {
    auto it = st().files.find(fd);
    return it == st().files.end() ? nullptr : it->second.node;
}

std::string leak_report() {
    std::ostringstream out;
    for (auto &[fd, f] : st().files) {
        out << "descriptor " << fd << " of " << f.path << " still open\n";
    }
    for (auto &[addr, m] : st().maps) {
        out << "mapping of " << m.length << " bytes (fd " << m.fd << ") still mapped\n";
    }
    return out.str();
}

void set_real_clock(bool real) {
    st().real_clock = real;
}
// Moves the virtual clock even while the host clock is in use; the step shows once the virtual
// clock is selected again.
void advance_clock_us(long us) {
    st().virtual_us += us;
}
bool clock_is_real() {
    return st().real_clock;
}
// Microseconds from whichever clock is selected. Simulated drivers read it directly, which does
// not count as a seam call.
long long clock_us() {
    if (st().real_clock) {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
    return st().virtual_us;
}

} // namespace sim

namespace lumograb::kio {

using sim::Op;

namespace {

// The node behind an open descriptor, or null with errno EBADF. Held by
// the caller for the call, so a close inside it cannot free the node.
std::shared_ptr<sim::Node> node_of(int fd) {
    sim::State &s = sim::st();
    auto it = s.files.find(fd);
    if (it == s.files.end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second.node;
}

} // namespace

int open(const char *path, int) {
    sim::State &s = sim::st();
    if (sim::should_fail(Op::open, 0, -1)) {
        return -1;
    }
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    if (it->second->open_error != 0) {
        errno = it->second->open_error;
        return -1;
    }
    // Sleeps in real time even when the virtual clock is in use, and only for an open that is
    // going to succeed.
    if (it->second->open_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(it->second->open_delay_ms));
    }
    int fd = s.next_fd++;
    s.files[fd] = sim::OpenFile{path, it->second};
    return fd;
}

int close(int fd) {
    sim::State &s = sim::st();
    auto it = s.files.find(fd);
    bool failed = sim::should_fail(Op::close, 0, fd);
    // An unknown descriptor gives EBADF even if a rule has just set another error.
    if (it == s.files.end()) {
        errno = EBADF;
        return -1;
    }
    // Like Linux, the descriptor is gone even when close reports an error.
    std::shared_ptr<sim::Node> node = it->second.node;
    // Erased before on_close() runs; the local `node` keeps the object alive through that call
    // even if this was its last owner.
    s.files.erase(it);
    node->on_close();
    return failed ? -1 : 0;
}

int ioctl(int fd, unsigned long request, void *arg) {
    if (sim::should_fail(Op::ioctl, request, fd)) {
        return -1;
    }
    std::shared_ptr<sim::Node> node = node_of(fd);
    return node ? node->ioctl(request, arg) : -1;
}

void *mmap(void *, size_t length, int, int, int fd, off_t offset) {
    sim::State &s = sim::st();
    if (sim::should_fail(Op::mmap, 0, fd)) {
        return MAP_FAILED;
    }
    auto it = s.files.find(fd);
    if (it == s.files.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (length == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    std::shared_ptr<void> keep;
    void *addr = it->second.node->map(length, offset, keep);
    if (addr == nullptr) {
        return MAP_FAILED;
    }
    // The start address is the key of the mapping table, so a second entry for it would overwrite
    // the first and spoil the leak count.
    if (s.maps.count(addr) != 0) {
        // Two live mappings of one buffer: hand out a distinct address the
        // way the kernel would, by refusing to alias in the simulator.
        errno = EBUSY;
        return MAP_FAILED;
    }
    s.maps[addr] = sim::Mapping{length, fd, std::move(keep), it->second.node};
    return addr;
}

int munmap(void *addr, size_t length) {
    sim::State &s = sim::st();
    if (sim::should_fail(Op::munmap, 0, -1)) {
        return -1;
    }
    auto it = s.maps.find(addr);
    // Only a whole mapping can be removed, by its exact start and length. An injected failure
    // above leaves it in place, and so in the leak report.
    if (it == s.maps.end() || it->second.length != length) {
        errno = EINVAL;
        return -1;
    }
    s.maps.erase(it);
    return 0;
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    sim::State &s = sim::st();
    // A failure or log entry can name one descriptor only, so the first stands for the set.
    if (sim::should_fail(Op::poll, 0, nfds > 0 ? fds[0].fd : -1)) {
        return -1;
    }
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        auto it = s.files.find(fds[i].fd);
        if (it == s.files.end()) {
            // Counts as ready, as in poll(2): the call succeeds and the caller has to look at
            // revents.
            fds[i].revents = POLLNVAL;
        } else {
            fds[i].revents = it->second.node->poll_events(fds[i].events);
        }
        if (fds[i].revents != 0) {
            ++ready;
        }
    }
    // Nothing ready: the wait times out, and the time passes.
    if (ready == 0 && timeout_ms > 0) {
        if (s.real_clock) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        } else {
            // A timeout of 250 ms moves the clock by 250000 us without any real waiting.
            s.virtual_us += static_cast<long long>(timeout_ms) * 1000;
        }
    }
    return ready;
}

// Writes go to real files (a recording); the simulator only adds failures,
// short writes and the EFAULT of memory a file system cannot take directly.
ssize_t write(int fd, const void *buf, size_t count) {
    sim::State &s = sim::st();
    if (sim::should_fail(Op::write, 0, fd)) {
        return -1;
    }
    auto *begin = static_cast<const unsigned char *>(buf);
    for (auto &[addr, m] : s.maps) {
        auto *mb = static_cast<const unsigned char *>(addr);
        // Both ranges exclude their end, so a buffer that stops exactly where a mapping starts
        // does not overlap, while one byte further does.
        bool overlaps = begin < mb + m.length && mb < begin + count;
        if (overlaps && m.node != nullptr && m.node->write_from_mapping_faults()) {
            ++s.efault_writes;
            errno = EFAULT;
            return -1;
        }
    }
    // With a limit of 4096 a write of 10000 bytes passes on 4096, and the caller has to loop for
    // the rest.
    if (s.max_write != 0 && count > s.max_write) {
        count = s.max_write;
    }
    return ::write(fd, buf, count);
}

int thread_create(pthread_t *tid, void *(*entry)(void *), void *arg) {
    if (sim::should_fail(Op::thread, 0, -1)) {
        // pthread_create() returns its error instead of setting errno, so an injected one is
        // handed back the same way.
        return errno;
    }
    return ::pthread_create(tid, nullptr, entry, arg);
}

ssize_t read(int fd, void *buf, size_t count) {
    if (sim::should_fail(Op::read, 0, fd)) {
        return -1;
    }
    std::shared_ptr<sim::Node> node = node_of(fd);
    return node ? node->read(buf, count) : -1;
}

int stat(const char *path, struct stat *st) {
    sim::State &s = sim::st();
    if (sim::should_fail(Op::stat, 0, -1)) {
        return -1;
    }
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    if (it->second->stat_error != 0) {
        errno = it->second->stat_error;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(it->second->major, it->second->minor);
    return 0;
}

int fstat(int fd, struct stat *st) {
    if (sim::should_fail(Op::fstat, 0, fd)) {
        return -1;
    }
    // Goes through the descriptor, so it still answers after remove_node() has taken the path
    // away.
    std::shared_ptr<sim::Node> node = node_of(fd);
    if (!node) {
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(node->major, node->minor);
    return 0;
}

int gettimeofday(struct timeval *tv) {
    if (sim::should_fail(Op::clock, 0, -1)) {
        return -1;
    }
    long long us = sim::clock_us();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    // A clock of 1000016667 us gives 1000 s and 16667 us.
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

// The simulated drivers' timestamps and flip events come from the same
// clock.
int clock_monotonic(struct timespec *ts) {
    // Shares Op::clock with gettimeofday(), so one rule counts the calls of both.
    if (sim::should_fail(Op::clock, 0, -1)) {
        return -1;
    }
    long long us = sim::clock_us();
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return 0;
}

} // namespace lumograb::kio
