// A simulated kernel behind the seam of src/kernel_io.h: V4L2 nodes and
// framebuffers that tests script, with failure injection and leak counts.
//
// Tests call reset(), add the nodes they need, optionally arm failures,
// run the code under test and then look at the call log, the open
// descriptors and the live mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

// What a seam call is, for failure rules and the call log.
enum class Op { open, close, ioctl, mmap, munmap, poll, clock, write, thread, read, stat, fstat };

// One letter per Op, in the order of the enum (for reports across processes).
constexpr const char OP_LETTERS[] = "ocimuptwhrsf";

const char *op_name(Op op);

// A device node behind a path. Subclasses answer ioctl, mmap and poll.
class Node {
  public:
    virtual ~Node() = default;
    // Same meaning as the system calls: 0 (or more) or -1 with errno set.
    virtual int ioctl(unsigned long request, void *arg) = 0;
    // Returns the address of `length` bytes at `offset`, or nullptr with
    // errno set. `keepalive` receives an owner that keeps the memory valid
    // while the mapping exists.
    virtual void *map(size_t length, off_t offset, std::shared_ptr<void> &keepalive);
    // Returns the poll revents for `events`; 0 when not ready.
    virtual short poll_events(short events);
    // Same meaning as read(2); by default the node has nothing to read.
    virtual ssize_t read(void *buf, size_t count);
    // Called when a descriptor of this node is closed.
    virtual void on_close() {}
    // True when the node's mapped memory cannot be handed to a file
    // system directly: a write() from it fails with EFAULT.
    virtual bool write_from_mapping_faults() const { return false; }

    // Real milliseconds the open takes (lets process tests catch a phase).
    int open_delay_ms = 0;
    // The device number stat reports (a character device); 0:0 for nodes
    // that media-controller tests do not look up by number.
    unsigned major = 0;
    unsigned minor = 0;
    // Non-zero: every open fails with this error (stat still finds it).
    int open_error = 0;
    // Non-zero: every stat of its path fails with this error (an open
    // descriptor's fstat still answers).
    int stat_error = 0;
};

// Opens a descriptor of a node that no path names (a dma-buf a driver
// exports), as the kernel hands one out: the descriptor, listed under
// `label` in the leak report.
int open_anonymous(std::shared_ptr<Node> node, const std::string &label);
// The node behind an open descriptor, or null.
std::shared_ptr<Node> node_of_descriptor(int fd);

// Forgets every node, descriptor, mapping, failure rule and the log.
void reset();

// Puts a node at a path; a path without a node does not exist (ENOENT).
void add_node(const std::string &path, std::shared_ptr<Node> node);
std::shared_ptr<Node> node_at(const std::string &path);
// Takes the node away: the path no longer exists.
void remove_node(const std::string &path);

// Makes the nth (1-based) call matching op (and request, for ioctl; 0
// matches every request) fail with err; with times > 1 the following calls
// fail as well, times < 0 means every call from the nth on.
void fail(Op op, unsigned long request, int nth, int err, int times = 1);
// Makes the k-th (1-based) seam call of any kind fail with err.
void fail_call(long k, int err);

struct Call {
    Op op;
    unsigned long request; // ioctl only
    int fd;
    bool failed;
};
// Every seam call since reset(), when logging is on (the default).
const std::vector<Call> &calls();
void set_logging(bool on);
// Non-zero: every write to a file takes at most this many bytes (a short
// write, as pipes, sockets and some network file systems give).
void set_max_write(size_t bytes);
// Writes refused with EFAULT because they came from mapped memory that
// cannot be handed to a file system directly.
long efault_writes();
long call_count();
// How many ioctl calls with this request were made since reset().
long count_of(unsigned long request);

int open_fd_count();
int mapping_count();
// One line per descriptor and mapping still open, empty when none.
std::string leak_report();

// The wall clock the tool reads. By default a virtual clock that starts at
// 1000 s and moves only when advance_clock_us() is called (simulated
// drivers advance it per frame); set_real_clock(true) reads the host clock.
void set_real_clock(bool real);
void advance_clock_us(long us);
bool clock_is_real();
long long clock_us();

} // namespace sim
