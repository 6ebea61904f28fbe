/*
 * Gives the tests their process-level tools: capturing descriptor 1, building an argv, running the
 * simulator-backed tool as a child, and reading the report it leaves. ToolProcess forks in its
 * constructor and gathers the child's output from a pipe into one growing string. Its waiting
 * methods alternate between reading that pipe and checking a deadline or the child's state. The
 * exit status is collected once, in running(), and kept for finish().
 */
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

const char *const HELP_TEXT = "CSI Video4Linux capture Device Test\n"
                              "Syntax: ./lumograb\n"
                              " -ow <capture output width>\n"
                              " -oh <capture output height>\n"
                              " -m <capture mode, 0-640x480, 1-320x240, etc>\n"
                              " -t <time> -fr <framerate>\n"
                              " -d <camera select, /dev/video0, /dev/video1> \n"
                              " -of <save_to_file>\n"
                              " -l <device support list>\n";

StdoutCapture::StdoutCapture() {
    // Text buffered earlier must reach the old output now, or it would end up in the capture.
    std::fflush(stdout);
    char name[] = "/tmp/lumograb-stdout-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    // The file lives on through its open descriptor, so nothing remains to be removed, even after
    // a crash.
    unlink(name);
    saved_ = dup(1);
    dup2(file_, 1);
}

// Restores standard output when the captured code throws before stop() is reached; saved_ is -1
// once stop() has run.
StdoutCapture::~StdoutCapture() {
    if (saved_ >= 0) {
        stop();
    }
}

std::string StdoutCapture::stop() {
    // Flushed while descriptor 1 still leads to the file; after the dup2() below, the text would
    // go to the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    std::string out;
    // Descriptor 1 shared this file's offset, so it stands at the end of what was written.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(file_);
    file_ = -1;
    return out;
}

Argv::Argv(std::vector<std::string> args) : args_(std::move(args)) {
    // The name goes in before any pointer is taken, because inserting moves the strings. With two
    // arguments, ptrs_ holds four entries including the final null, and argc() gives 3.
    args_.insert(args_.begin(), "lumograb");
    for (std::string &a : args_) {
        ptrs_.push_back(a.data());
    }
    ptrs_.push_back(nullptr);
}

ToolProcess::ToolProcess(const std::string &scenario, const std::vector<std::string> &args,
                         const ToolOptions &options) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> cmd;
    std::string prefix = LUMOGRAB_EXEC_PREFIX;
    // A non-empty prefix becomes the program that execv() runs, with the tool's path as its first
    // argument.
    if (!prefix.empty()) {
        cmd.push_back(prefix);
    }
    cmd.push_back(LUMOGRAB_SIM_EXE);
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &c : cmd) {
        argv.push_back(c.data());
    }
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The child starts with no signal blocked, as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.sigint_pending) {
            // Blocked signals stay pending across exec.
            sigset_t intr;
            sigemptyset(&intr);
            sigaddset(&intr, SIGINT);
            sigprocmask(SIG_BLOCK, &intr, nullptr);
            // Sent to the process, as a terminal sends it, not to one thread.
            kill(getpid(), SIGINT);
            sigset_t pending;
            sigpending(&pending);
            // Status 126 marks a failed signal setup, apart from the 127 of a failed exec.
            if (sigismember(&pending, SIGINT) != 1) {
                _exit(126);
            }
        }
        if (options.file_size_limit > 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        for (const std::string &e : options.env) {
            // putenv() keeps the pointer itself, which stays valid because options outlives the
            // exec. The scenario is set afterwards and wins over an entry of the same name.
            putenv(const_cast<char *>(e.c_str()));
        }
        setenv("LUMOGRAB_SIM_SCENARIO", scenario.c_str(), 1);
        execv(argv[0], argv.data());
        // _exit() skips the stdio flush, which would print the parent's buffered text a second
        // time.
        _exit(127);
    }
    // While the parent held a write end, reading would never reach the end of output.
    close(fds[1]);
    out_fd_ = fds[0];
}

ToolProcess::~ToolProcess() {
    // A reaped pid may already belong to another process, so only an uncollected child is killed.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
}

// Takes at most one chunk of 4096 bytes, so callers loop and recheck their own deadline between
// calls.
void ToolProcess::read_available(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) {
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n > 0) {
            out_.append(buf, static_cast<size_t>(n));
        } else {
            // End of output: the pipe is closed; wait no more on it.
            usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        }
    }
}

// Searches all output since the start, so text that arrived earlier matches at once.
bool ToolProcess::wait_for_output(const std::string &text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        read_available(20);
    }
    return true;
}

void ToolProcess::signal(int sig) {
    kill(pid_, sig);
}

bool ToolProcess::running() {
    if (reaped_) {
        return false;
    }
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A child ended by SIGKILL gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

ChildResult ToolProcess::finish(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reading while waiting keeps the child from blocking on a full pipe. Past the deadline it is
    // killed, and the loop goes on until it is reaped.
    while (running()) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
        }
        read_available(20);
    }
    // Whatever is left in the pipe.
    char buf[4096];
    ssize_t n;
    // Without this, the last read would block if a descendant of the child still held the pipe
    // open.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) {
        out_.append(buf, static_cast<size_t>(n));
    }
    return ChildResult{out_, status_};
}

SimReport::SimReport() {
    char name[] = "/tmp/lumograb-report-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    // The name is kept, since the child opens the file by its path.
    path_ = name;
}

SimReport::~SimReport() {
    unlink(path_.c_str());
}

// Reads the file afresh on each call; an empty or absent file gives "".
std::string SimReport::text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string report_value(const std::string &report, const std::string &key) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        // Matches only at the start of a line, and the first match wins. The value runs to the end
        // of the line, so "a=b=c" gives "b=c" for key "a".
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

} // namespace testing_support
