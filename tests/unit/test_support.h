// Helpers shared by the unit tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The help text as the tool must print it, byte for byte.
extern const char *const HELP_TEXT;

// Captures everything written to file descriptor 1 (the C stream is flushed
// first) until stop(), which returns the bytes.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::string stop();

  private:
    int saved_ = -1;
    int file_ = -1;
};

// Runs fn() with standard output captured and returns what it printed.
template <typename Fn> std::string capture_stdout(Fn fn) {
    StdoutCapture cap;
    fn();
    return cap.stop();
}

// An argv built from strings, with the program name first.
class Argv {
  public:
    explicit Argv(std::vector<std::string> args);
    int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
    char **argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<char *> ptrs_;
};

// The simulator-backed tool as a child process.
struct ChildResult {
    std::string out;
    int status; // exit status, or 128 + signal number when killed
};

struct ToolOptions {
    // The child starts with SIGINT blocked and already pending, as if it had
    // arrived right after main blocked it and before the watcher waits.
    bool sigint_pending = false;
    // Extra environment entries, NAME=value.
    std::vector<std::string> env;
    // Non-zero: the largest file the child may write, in bytes, with
    // SIGXFSZ ignored, so a write beyond it fails as on a full disk.
    long file_size_limit = 0;
};

class ToolProcess {
  public:
    // Starts the simulator-backed tool with the scenario and arguments;
    // standard output goes to a pipe.
    ToolProcess(const std::string &scenario, const std::vector<std::string> &args,
                const ToolOptions &options = {});
    ~ToolProcess();
    // Reads output until it contains `text` or the time runs out.
    bool wait_for_output(const std::string &text, int timeout_ms);
    void signal(int sig);
    // Waits for the process to end (killing it after timeout_ms) and
    // returns all of its output and its status.
    ChildResult finish(int timeout_ms);
    bool running();

  private:
    void read_available(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    bool reaped_ = false;
    int status_ = 0;
};

// A file for the simulator-backed tool's end-of-process report
// (LUMOGRAB_SIM_REPORT): what the simulator still holds, and more.
class SimReport {
  public:
    SimReport();
    ~SimReport();
    SimReport(const SimReport &) = delete;
    SimReport &operator=(const SimReport &) = delete;
    // The environment entry that asks the child for the report.
    std::string env() const { return "LUMOGRAB_SIM_REPORT=" + path_; }
    std::string text() const;

  private:
    std::string path_;
};

// The value of `key=value` in a report, or "" when it has none.
std::string report_value(const std::string &report, const std::string &key);

} // namespace testing_support
