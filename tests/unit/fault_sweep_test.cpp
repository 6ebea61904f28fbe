// Fault sweeps: a complete run is made once to count its seam calls, then
// again for every call k with the k-th call failing, once for each error
// that call really returns, and once more with EINTR. Each faulty run must
// print exactly the lines its failure calls for, end the phase the failure
// belongs to with the right result, and release every descriptor and
// mapping; an interrupted call must change nothing at all.
#include "tool_run.h"

#include "sim_drm.h"
#include "sim_fb.h"
#include "sim_media.h"
#include "sim_v4l2.h"

#include "scanout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using tool_run::Result;

namespace {

struct Mode {
    std::vector<std::string> args;
    std::function<void()> arrange;
};

// Calls check(k, call, result) for every fault point of the clean run and
// every error of that point; returns the number of fault points and records
// the number of calls and of faulty runs.
template <typename Check> long sweep_faults(const Mode &m, const Result &clean, Check check) {
    long points = 0;
    long runs = 0;
    ::testing::Test::RecordProperty("calls", static_cast<int>(clean.calls.size()));
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const sim::Call &c = clean.calls[i];
        const long k = static_cast<long>(i) + 1;
        std::vector<int> errs = tool_run::fault_errnos(c.op);
        points += errs.empty() ? 0 : 1;
        for (int err : errs) {
            ++runs;
            ::testing::Test::RecordProperty("faulty_runs", static_cast<int>(runs));
            SCOPED_TRACE(tool_run::describe(k, c, err));
            Result r = tool_run::run(m.args, m.arrange, k, err);
            // The run is deterministic up to the failure: the k-th call is
            // the one the clean run made there.
            EXPECT_GE(r.calls.size(), i + 1);
            if (r.calls.size() > i) {
                EXPECT_EQ(r.calls[i].op, c.op);
                EXPECT_EQ(r.calls[i].request, c.request);
                EXPECT_TRUE(r.calls[i].failed);
            }
            EXPECT_EQ(r.leaks, "");
            check(k, c, r);
            if (::testing::Test::HasFailure()) {
                return points;
            }
        }
    }
    return points;
}

// An interrupted call is asked again, or (close) has done its work: the
// output and every phase result equal the clean run's.
long sweep_eintr(const Mode &m, const Result &clean) {
    long points = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const sim::Call &c = clean.calls[i];
        if (!tool_run::interruptible(c.op)) {
            continue;
        }
        ++points;
        const long k = static_cast<long>(i) + 1;
        SCOPED_TRACE(tool_run::describe(k, c, EINTR));
        Result r = tool_run::run(m.args, m.arrange, k, EINTR);
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.cmdline, clean.cmdline);
        EXPECT_EQ(r.setup >= 0, clean.setup >= 0);
        EXPECT_EQ(r.run, clean.run);
        EXPECT_EQ(r.leaks, "");
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    return points;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// --- The listing ----------------------------------------------------------

// The listing's output for one node, split the way its enumerations nest.
struct NodeListing {
    std::vector<std::string> head; // the empty line, the open line, the found line
    struct Format {
        std::string line;
        std::vector<std::pair<int, std::string>> rates; // capture mode, line
    };
    std::vector<Format> formats;

    std::string text() const {
        std::string s;
        for (const std::string &l : head) {
            s += l + "\n";
        }
        for (const Format &f : formats) {
            s += f.line + "\n";
            for (const auto &r : f.rates) {
                s += r.second + "\n";
            }
        }
        return s;
    }
};

std::vector<NodeListing> parse_listing(const std::string &out) {
    std::vector<NodeListing> nodes;
    for (const std::string &l : lines_of(out)) {
        if (l.empty()) {
            nodes.emplace_back();
        }
        EXPECT_FALSE(nodes.empty()) << "listing does not start with an empty line";
        if (nodes.empty()) {
            break;
        }
        NodeListing &n = nodes.back();
        if (l.rfind("pixelformat (output by camera): ", 0) == 0) {
            n.formats.push_back({l, {}});
        } else if (l.rfind("CaptureMode=", 0) == 0 && !n.formats.empty()) {
            n.formats.back().rates.emplace_back(std::atoi(l.c_str() + 12), l);
        } else {
            n.head.push_back(l);
        }
    }
    return nodes;
}

// Where a call of the clean listing stands: which node, and the index of
// each enumeration at that point.
struct ListingPlace {
    int node = -1, format = -1, size = -1, interval = -1;
};

std::vector<ListingPlace> places_of(const std::vector<sim::Call> &calls) {
    std::vector<ListingPlace> places;
    ListingPlace p;
    for (const sim::Call &c : calls) {
        if (c.op == sim::Op::open) {
            p = ListingPlace{p.node + 1};
        } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FMT) {
            ++p.format;
            p.size = -1;
        } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FRAMESIZES) {
            ++p.size;
            p.interval = -1;
        } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FRAMEINTERVALS) {
            ++p.interval;
        }
        places.push_back(p);
    }
    return places;
}

// The listing when the call at `place` fails: a node that cannot be opened
// gets its line, a failed capability query leaves only the open line, a
// failed enumeration ends that enumeration and the enclosing one goes on,
// and a failed close changes nothing.
std::string expected_listing(const std::string &clean_out, const sim::Call &c,
                             const ListingPlace &place) {
    std::vector<NodeListing> nodes = parse_listing(clean_out);
    if (place.node < 0 || place.node >= static_cast<int>(nodes.size())) {
        ADD_FAILURE() << "call outside every node";
        return "";
    }
    NodeListing &n = nodes[static_cast<size_t>(place.node)];
    const std::string path = "/dev/video" + std::to_string(place.node);
    if (c.op == sim::Op::open) {
        n = NodeListing{{"", "unable to open " + path + " for capture device."}, {}};
    } else if (c.op == sim::Op::close) {
        // The node was listed whole; a failing close is not reported.
    } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_QUERYCAP) {
        n.head.resize(2);
        n.formats.clear();
    } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FMT) {
        n.formats.resize(std::min(n.formats.size(), static_cast<size_t>(place.format)));
    } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FRAMESIZES) {
        auto &rates = n.formats.at(static_cast<size_t>(place.format)).rates;
        rates.erase(std::remove_if(rates.begin(), rates.end(),
                                   [&](const auto &r) { return r.first >= place.size; }),
                    rates.end());
    } else if (c.op == sim::Op::ioctl && c.request == VIDIOC_ENUM_FRAMEINTERVALS) {
        auto &rates = n.formats.at(static_cast<size_t>(place.format)).rates;
        int kept = 0;
        rates.erase(std::remove_if(rates.begin(), rates.end(),
                                   [&](const auto &r) {
                                       return r.first == place.size && kept++ >= place.interval;
                                   }),
                    rates.end());
    } else {
        ADD_FAILURE() << "the listing made a call it has no reason to make";
    }
    std::string s;
    for (const NodeListing &node : nodes) {
        s += node.text();
    }
    return s;
}

// Every kind of node the listing meets: missing, not capture, a camera,
// and one with two formats, a size without intervals and odd intervals.
void listing_nodes() {
    sim::add_video("/dev/video0", sim::simple_camera());
    sim::VideoConfig output_only;
    output_only.capabilities = V4L2_CAP_VIDEO_OUTPUT;
    sim::add_video("/dev/video2", output_only);
    sim::VideoConfig two;
    two.formats.push_back(sim::Format{
        V4L2_PIX_FMT_UYVY,
        {sim::FrameSize{352, 288, {}}, sim::FrameSize{176, 144, {{1, 30}, {2, 25}, {1, 5}}}}});
    two.formats.push_back(sim::Format{V4L2_PIX_FMT_YUYV, {sim::FrameSize{640, 480, {{1, 30}}}}});
    sim::add_video("/dev/video3", two);
}

TEST(FaultSweep, Listing) {
    const Mode m{{"-l"}, listing_nodes};
    const Result clean = tool_run::run(m.args, m.arrange);
    ASSERT_EQ(clean.cmdline, -1);
    ASSERT_EQ(clean.leaks, "");
    ASSERT_EQ(clean.out, "\nopen video device /dev/video0 \n"
                         "Found v4l2 capture device /dev/video0\n"
                         "pixelformat (output by camera): YUYV\n"
                         "CaptureMode=0, Width=640, Height=480 30.000 fps\n"
                         "CaptureMode=0, Width=640, Height=480 15.000 fps\n"
                         "CaptureMode=1, Width=320, Height=240 30.000 fps\n"
                         "CaptureMode=1, Width=320, Height=240 15.000 fps\n"
                         "\nunable to open /dev/video1 for capture device.\n"
                         "\nopen video device /dev/video2 \n"
                         "Video device /dev/video2 not support v4l2 capture\n"
                         "\nopen video device /dev/video3 \n"
                         "Found v4l2 capture device /dev/video3\n"
                         "pixelformat (output by camera): UYVY\n"
                         "CaptureMode=1, Width=176, Height=144 30.000 fps\n"
                         "CaptureMode=1, Width=176, Height=144 12.500 fps\n"
                         "CaptureMode=1, Width=176, Height=144 5.000 fps\n"
                         "pixelformat (output by camera): YUYV\n"
                         "CaptureMode=0, Width=640, Height=480 30.000 fps\n"
                         "\nunable to open /dev/video4 for capture device.\n");
    const std::vector<ListingPlace> places = places_of(clean.calls);

    long points = sweep_faults(m, clean, [&](long k, const sim::Call &c, const Result &r) {
        EXPECT_EQ(r.cmdline, -1);
        EXPECT_EQ(r.setup, tool_run::NOT_REACHED);
        EXPECT_EQ(r.status(), 255);
        EXPECT_EQ(r.out, expected_listing(clean.out, c, places[static_cast<size_t>(k - 1)]));
    });
    long interrupted = sweep_eintr(m, clean);
    RecordProperty("fault_points", static_cast<int>(points));
    RecordProperty("eintr_points", static_cast<int>(interrupted));
    EXPECT_GT(points, 30);
}

// --- Setup and the start of the run ---------------------------------------

const std::string FOUND = "Found v4l2 capture device /dev/video0.\n";
const std::string PIXFMT = "pixelformat (output by camera): YUYV\n";

// What setup prints when the request of `c` fails, and whether it goes on.
struct SetupFailure {
    std::string out;
    bool goes_on;
};

SetupFailure expected_setup_failure(const sim::Call &c, const std::string &result_line,
                                    const std::string &pixfmt = PIXFMT) {
    if (c.op == sim::Op::open) {
        return {"unable to open /dev/video0 for capture device.\n"
                "Unable to open v4l2 capture device.\n",
                false};
    }
    if (c.op != sim::Op::ioctl) {
        ADD_FAILURE() << "setup made a call it has no reason to make";
        return {"", false};
    }
    struct Line {
        unsigned long request;
        std::string out;
        bool goes_on;
    };
    const Line table[] = {
        {VIDIOC_QUERYCAP, "Unable to open v4l2 capture device.\n", false},
        {VIDIOC_S_PARM, FOUND + "VIDIOC_S_PARM failed\n", false},
        {VIDIOC_ENUM_FMT, FOUND + "VIDIOC ENUM FMT failed \n", false},
        {VIDIOC_ENUM_FRAMESIZES, FOUND + pixfmt + "get capture mode 0 framesize failed\n", false},
        {VIDIOC_S_FMT, FOUND + pixfmt + "set format failed\n", false},
        {VIDIOC_G_FMT, FOUND + pixfmt + "get format failed\n", false},
        {VIDIOC_G_PARM, FOUND + pixfmt + "VIDIOC_G_PARM failed\n" + result_line, true},
    };
    for (const Line &l : table) {
        if (l.request == c.request) {
            return {l.out, l.goes_on};
        }
    }
    ADD_FAILURE() << "setup made a request it has no reason to make";
    return {"", false};
}

// --- Whole runs: setup, preparation, passes --------------------------------

// Where a call of the clean run stands.
enum class Stage { setup, prep, start, frame, restore, stop, release, end };

struct RunPlace {
    Stage stage;
    int pass;  // 1-based, 0 before the first
    int frame; // 1-based within the pass
};

// Follows the clean run's calls: setup ends with its G_PARM; a pass starts
// at a buffer request and is streaming from STREAMON; every frame begins
// with its wait; a pan after a frame's clock read brings the view back; the
// first buffer request after STREAMOFF hands the buffers back, and what
// comes after that and before another pass is the end of the run.
std::vector<RunPlace> run_places(const std::vector<sim::Call> &calls) {
    std::vector<RunPlace> places;
    Stage st = Stage::setup;
    int pass = 0;
    int frame = 0;
    bool dequeued = false;
    for (const sim::Call &c : calls) {
        const bool io = c.op == sim::Op::ioctl;
        const unsigned long r = c.request;
        if (st == Stage::setup) {
            places.push_back({st, 0, 0});
            if (io && r == VIDIOC_G_PARM) {
                st = Stage::prep;
            }
            continue;
        }
        if (io && r == VIDIOC_REQBUFS) {
            if (st == Stage::stop) {
                st = Stage::release;
            } else {
                st = Stage::start;
                ++pass;
                frame = 0;
            }
        } else if (io && r == VIDIOC_STREAMOFF) {
            st = Stage::stop;
        } else if (c.op == sim::Op::poll) {
            st = Stage::frame;
            ++frame;
            dequeued = false;
        } else if (io && r == VIDIOC_DQBUF) {
            dequeued = true;
        } else if (c.op == sim::Op::clock && st == Stage::frame) {
            dequeued = false;
        } else if (io && r == FBIOPAN_DISPLAY && st == Stage::frame && !dequeued) {
            st = Stage::restore;
        } else if (st == Stage::release && (c.op == sim::Op::close || c.op == sim::Op::munmap)) {
            st = Stage::end;
        }
        places.push_back({st, pass, frame});
    }
    return places;
}

// The lines a failure of `c` at `place` prints inside the run, and whether
// it ends the run (a failed preparation or pass start). A stream that failed
// to stop is still on, so the next pass cannot request its buffers.
struct RunFailure {
    std::string lines;
    bool fatal;
    bool next_pass_fails = false;
    // The failure ends the run after its pass (a recording that lost data).
    bool ends_run = false;
    // The display prints these lines itself and gives the run no result to
    // see them by.
    bool unseen = false;
};

RunFailure expected_run_failure(const sim::Call &c, const RunPlace &place) {
    const bool io = c.op == sim::Op::ioctl;
    const unsigned long r = c.request;
    switch (place.stage) {
    case Stage::prep:
        if (c.op == sim::Op::open) {
            return {"Unable to open frame buffer\n", true};
        }
        if (c.op == sim::Op::mmap) {
            return {"Error: failed to map framebuffer device 0 to memory.\n", true};
        }
        if (io && (r == FBIOGET_VSCREENINFO || r == FBIOPUT_VSCREENINFO)) {
            return {"FBIOPUT_VSCREENINFO failed\n", true};
        }
        if (io && r == FBIOGET_FSCREENINFO) {
            return {"FBIOGET_FSCREENINFO failed\n", true};
        }
        break;
    case Stage::start: {
        const std::string started = "start_capturing failed\n";
        if (c.op == sim::Op::mmap) {
            return {"mmap failed\n" + started, true};
        }
        if (io && r == VIDIOC_REQBUFS) {
            return {"VIDIOC_REQBUFS failed\n" + started, true};
        }
        if (io && r == VIDIOC_QUERYBUF) {
            return {"VIDIOC_QUERYBUF error\n" + started, true};
        }
        if (io && r == VIDIOC_QBUF) {
            return {"VIDIOC_QBUF error\n" + started, true};
        }
        if (io && r == VIDIOC_STREAMON) {
            return {"VIDIOC_STREAMON error\n" + started, true};
        }
        break;
    }
    case Stage::frame:
        if (c.op == sim::Op::poll) {
            // A wait that fails leaves the waiting to the dequeue.
            return {"", false};
        }
        if (io && r == VIDIOC_DQBUF) {
            return {"VIDIOC_DQBUF failed.\n", false};
        }
        if (io && r == VIDIOC_QBUF) {
            return {"VIDIOC_QBUF failed\n", false};
        }
        if (c.op == sim::Op::write) {
            return {"Unable to write y frame recording file\n", false, false, true};
        }
        if (io && r == FBIOPAN_DISPLAY) {
            return {place.frame % 2 == 1 ? "FBIOPAN_DISPLAY1 failed\n"
                                         : "FBIOPAN_DISPLAY2 failed\n",
                    false, false, false, true};
        }
        break;
    case Stage::restore:
        if (io && r == FBIOPAN_DISPLAY) {
            return {"FBIOPAN_DISPLAY failed\n", false, false, false, true};
        }
        break;
    case Stage::stop:
        if (io && r == VIDIOC_STREAMOFF) {
            return {"stop_capturing failed\n", false, true};
        }
        break;
    case Stage::release:
    case Stage::end:
        // Handing buffers back and closing are not reported.
        if ((io && r == VIDIOC_REQBUFS) || c.op == sim::Op::close) {
            return {"", false};
        }
        break;
    case Stage::setup:
        break;
    }
    ADD_FAILURE() << "the run made a call it has no reason to make";
    return {"", false};
}

constexpr uint32_t W = 64;
constexpr uint32_t H = 48;
// The header the multi-planar camera puts before each picture.
constexpr uint32_t HEADER = 128;

// The camera of a sweep: YUYV on either API, or NM12 in two buffers (on
// the multi-planar API, with headers of HEADER and HEADER / 4 bytes).
std::string pixfmt_line(bool two_buffers) {
    return two_buffers ? "pixelformat (output by camera): NM12\n" : PIXFMT;
}
uint32_t image_size(bool mplane, bool two_buffers) {
    if (two_buffers) {
        return W * H + HEADER + W * H / 2 + HEADER / 4;
    }
    return W * H * 2 + (mplane ? HEADER : 0);
}
std::string setup_out(bool mplane, bool two_buffers = false) {
    return FOUND + pixfmt_line(two_buffers) + "\t WxH@fps = 64x48@15\t Image size = " +
           std::to_string(image_size(mplane, two_buffers)) + "\n";
}
std::string refused_rate_line(bool mplane, bool two_buffers = false) {
    return "\t WxH@fps = 64x48@30\t Image size = " +
           std::to_string(image_size(mplane, two_buffers)) + "\n";
}

// A small camera that settles on 15 fps (a refused G_PARM shows the asked
// 30) and delivers four frames a second, and a screen of its size. The
// multi-planar camera offers only that API and puts a header before each
// picture.
void camera_and_screen(bool screen, bool mplane = false, bool two_buffers = false) {
    sim::VideoConfig cfg = sim::simple_camera({{W, H}});
    cfg.timeperframe = {1, 15};
    cfg.frame_period_us = 250000;
    if (mplane) {
        cfg.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        cfg.data_offset = HEADER;
    }
    if (two_buffers) {
        cfg.formats[0].pixelformat = V4L2_PIX_FMT_NV12M;
        cfg.later_data_offset = HEADER / 4;
    }
    sim::add_video("/dev/video0", cfg);
    if (screen) {
        sim::FbConfig fb;
        fb.xres = W;
        fb.yres = H;
        sim::add_fb("/dev/fb0", fb);
    }
}

std::string recording_path() {
    return "/tmp/lumograb-sweep-" + std::to_string(::getpid()) + ".yuv";
}

long file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long frames_dequeued(const std::vector<sim::Call> &calls) {
    long n = 0;
    for (const sim::Call &c : calls) {
        n += c.op == sim::Op::ioctl && c.request == VIDIOC_DQBUF && !c.failed ? 1 : 0;
    }
    return n;
}

long writes_done(const std::vector<sim::Call> &calls) {
    long n = 0;
    for (const sim::Call &c : calls) {
        n += c.op == sim::Op::write && !c.failed ? 1 : 0;
    }
    return n;
}

long writes_failed(const std::vector<sim::Call> &calls) {
    long n = 0;
    for (const sim::Call &c : calls) {
        n += c.op == sim::Op::write && c.failed ? 1 : 0;
    }
    return n;
}

void sweep_run(bool record, bool mplane, bool two_buffers = false) {
    const std::string path = recording_path();
    const std::string expected_setup = setup_out(mplane, two_buffers);
    std::vector<std::string> args = {"-t", "1", "-loop", "1"};
    if (record) {
        args.insert(args.end(), {"-of", path});
    }
    const Mode m{
        args, [record, mplane, two_buffers] { camera_and_screen(!record, mplane, two_buffers); }};
    const Result clean = tool_run::run(m.args, m.arrange);
    ASSERT_EQ(clean.out, expected_setup + "loop 1 done!\n");
    ASSERT_EQ(clean.run, 0);
    ASSERT_EQ(clean.leaks, "");
    // Two passes of four frames each.
    ASSERT_EQ(frames_dequeued(clean.calls), 8);
    // The pictures alone, without the headers.
    const long frame_size = two_buffers ? W * H + W * H / 2 : W * H * 2;
    if (record) {
        ASSERT_EQ(file_size(path), 8 * frame_size);
    }
    const std::vector<RunPlace> places = run_places(clean.calls);

    long points = sweep_faults(m, clean, [&](long k, const sim::Call &c, const Result &r) {
        const RunPlace &place = places[static_cast<size_t>(k - 1)];
        std::string expected;
        bool fatal = false;
        bool reported = false;
        bool unseen = false;
        if (place.stage == Stage::setup) {
            SetupFailure f = expected_setup_failure(c, refused_rate_line(mplane, two_buffers),
                                                    pixfmt_line(two_buffers));
            if (!f.goes_on) {
                EXPECT_EQ(r.out, f.out);
                EXPECT_EQ(r.setup, -1);
                EXPECT_EQ(r.run, tool_run::NOT_REACHED);
                EXPECT_EQ(r.status(), 255);
                return;
            }
            expected = f.out + "loop 1 done!\n";
        } else {
            RunFailure f = expected_run_failure(c, place);
            fatal = f.fatal;
            reported = !f.lines.empty();
            unseen = f.unseen;
            expected = expected_setup;
            if (place.pass <= 1) {
                expected += f.lines + (fatal || f.ends_run ? "" : "loop 1 done!\n");
                if (f.next_pass_fails) {
                    expected += "VIDIOC_REQBUFS failed\nstart_capturing failed\n";
                    fatal = true;
                }
            } else {
                expected += "loop 1 done!\n" + f.lines;
            }
        }
        EXPECT_EQ(r.out, expected);
        if (!unseen) {
            // Any failure line makes the run's result -1 and the status 1.
            EXPECT_EQ(r.run, fatal || reported ? -1 : 0);
            EXPECT_EQ(r.status(), fatal || reported ? 1 : 0);
        }
        if (fatal) {
            // No pass starts after a pass that could not start.
            for (size_t i = static_cast<size_t>(k); i < r.calls.size(); ++i) {
                EXPECT_FALSE(r.calls[i].op == sim::Op::ioctl &&
                             r.calls[i].request == VIDIOC_STREAMON)
                    << "STREAMON at call " << i + 1;
            }
        }
        if (record) {
            // Every frame dequeued is in the file, whole, but the one whose
            // write failed; of that one, the planes written before it.
            if (two_buffers) {
                const long written = writes_done(r.calls);
                EXPECT_EQ(file_size(path), written / 2 * frame_size + written % 2 * W * H);
                EXPECT_LE(written / 2, frames_dequeued(r.calls));
            } else {
                EXPECT_EQ(file_size(path),
                          (frames_dequeued(r.calls) - writes_failed(r.calls)) * frame_size);
            }
        } else if (auto fb = std::dynamic_pointer_cast<sim::FbNode>(sim::node_at("/dev/fb0"))) {
            // Whatever failed, the console is on view when the run is over:
            // page 0, or the screen info as it was found.
            EXPECT_EQ(fb->var.yoffset, 0u);
        }
    });
    long interrupted = sweep_eintr(m, clean);
    if (record) {
        EXPECT_EQ(file_size(path), 8 * frame_size);
        ::unlink(path.c_str());
    }
    ::testing::Test::RecordProperty("fault_points", static_cast<int>(points));
    ::testing::Test::RecordProperty("eintr_points", static_cast<int>(interrupted));
}

TEST(FaultSweep, DisplayTwoPasses) {
    sweep_run(false, false);
}

TEST(FaultSweep, RecordTwoPasses) {
    sweep_run(true, false);
}

TEST(FaultSweep, MultiPlanarDisplayTwoPasses) {
    sweep_run(false, true);
}

TEST(FaultSweep, MultiPlanarRecordTwoPasses) {
    sweep_run(true, true);
}

TEST(FaultSweep, TwoBufferRecordTwoPasses) {
    sweep_run(true, true, true);
}

// --- Display runs on a DRM card ------------------------------------------

// The camera of the sweeps and a card of QEMU's virtio-gpu kind, no
// framebuffer: every display call goes to the card.
void camera_and_card() {
    camera_and_screen(false);
    sim::add_drm("/dev/dri/card0", sim::virtual_card(320, 200));
}

std::shared_ptr<sim::DrmNode> the_card() {
    return std::dynamic_pointer_cast<sim::DrmNode>(sim::node_at("/dev/dri/card0"));
}

std::string drm_request_name(unsigned long r) {
    struct Name {
        unsigned long request;
        const char *name;
    };
    static const Name names[] = {
        {DRM_IOCTL_MODE_GETRESOURCES, "DRM_IOCTL_MODE_GETRESOURCES"},
        {DRM_IOCTL_MODE_GETCONNECTOR, "DRM_IOCTL_MODE_GETCONNECTOR"},
        {DRM_IOCTL_MODE_GETENCODER, "DRM_IOCTL_MODE_GETENCODER"},
        {DRM_IOCTL_MODE_GETCRTC, "DRM_IOCTL_MODE_GETCRTC"},
        {DRM_IOCTL_SET_CLIENT_CAP, "DRM_IOCTL_SET_CLIENT_CAP"},
        {DRM_IOCTL_MODE_GETPLANERESOURCES, "DRM_IOCTL_MODE_GETPLANERESOURCES"},
        {DRM_IOCTL_MODE_GETPLANE, "DRM_IOCTL_MODE_GETPLANE"},
        {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, "DRM_IOCTL_MODE_OBJ_GETPROPERTIES"},
        {DRM_IOCTL_MODE_GETPROPERTY, "DRM_IOCTL_MODE_GETPROPERTY"},
        {DRM_IOCTL_MODE_CREATE_DUMB, "DRM_IOCTL_MODE_CREATE_DUMB"},
        {DRM_IOCTL_MODE_ADDFB2, "DRM_IOCTL_MODE_ADDFB2"},
        {DRM_IOCTL_MODE_MAP_DUMB, "DRM_IOCTL_MODE_MAP_DUMB"},
        {DRM_IOCTL_PRIME_FD_TO_HANDLE, "DRM_IOCTL_PRIME_FD_TO_HANDLE"},
    };
    for (const Name &n : names) {
        if (n.request == r) {
            return n.name;
        }
    }
    return "";
}

// Every call the display makes, failing in turn with each error it really
// returns, then interrupted: the card's own line (or, for a card that
// cannot even be found, the framebuffer's), a run that still ends in
// order, the console's CRTC exactly as it was, no buffer on view ever
// written, and nothing held. Every other call failing leaves the card so
// as well.
TEST(FaultSweep, KmsDisplayTwoPasses) {
    const Mode m{{"-t", "1", "-loop", "1"}, camera_and_card};
    const Result clean = tool_run::run(m.args, m.arrange);
    // The card's line, and why the YUYV frames are converted: the plane
    // scans out XR24 and RG16 only.
    const std::string display_line = "Display: /dev/dri/card0 Virtual-1 320x200 XR24\n"
                                     "Display: camera buffers not shown directly: the primary "
                                     "plane of Virtual-1 does not take YUYV\n";
    ASSERT_EQ(clean.out, setup_out(false) + display_line + "loop 1 done!\n");
    ASSERT_EQ(clean.run, 0);
    ASSERT_EQ(clean.leaks, "");
    ASSERT_EQ(frames_dequeued(clean.calls), 8);
    auto card = the_card();
    ASSERT_EQ(card->setcrtcs.size(), 4u);
    ASSERT_EQ(card->flips.size(), 6u);
    ASSERT_EQ(card->freed_at_close, 0);

    // Where each call stands: before the setup's end, in the display's
    // preparation, inside the passes, or after the last stream stop.
    int card_fd = -1;
    for (const sim::Call &c : clean.calls) {
        if (c.op == sim::Op::ioctl && c.request == DRM_IOCTL_MODE_GETRESOURCES) {
            card_fd = c.fd;
            break;
        }
    }
    ASSERT_GE(card_fd, 0);
    enum class At { setup, prep, pass, release };
    std::vector<At> at;
    std::vector<int> pass_of;
    At now = At::setup;
    int pass = 0;
    long streamoffs = 0;
    for (const sim::Call &c : clean.calls) {
        streamoffs += c.op == sim::Op::ioctl && c.request == VIDIOC_STREAMOFF ? 1 : 0;
    }
    bool first_resources = true;
    std::vector<bool> first_getresources;
    for (const sim::Call &c : clean.calls) {
        const bool io = c.op == sim::Op::ioctl;
        if (io && c.request == VIDIOC_REQBUFS && now == At::prep) {
            now = At::pass;
        }
        if (io && c.request == VIDIOC_STREAMON) {
            ++pass;
        }
        if (io && c.request == VIDIOC_STREAMOFF && --streamoffs == 0) {
            now = At::release;
        }
        at.push_back(now);
        pass_of.push_back(pass);
        const bool gr = io && c.request == DRM_IOCTL_MODE_GETRESOURCES;
        first_getresources.push_back(gr && first_resources);
        first_resources = first_resources && !gr;
        if (io && c.request == VIDIOC_G_PARM) {
            now = At::prep;
        }
    }

    long points = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        const sim::Call &c = clean.calls[i];
        const bool io = c.op == sim::Op::ioctl;
        const bool display_call = (at[i] == At::prep && c.op == sim::Op::open) ||
                                  (c.fd == card_fd && c.op != sim::Op::open);
        const long k = static_cast<long>(i) + 1;
        if (!display_call) {
            // The camera's own faults have their lines checked by the sweeps
            // above; on a card, each must still leave the screen as found.
            for (int err : tool_run::fault_errnos(c.op)) {
                SCOPED_TRACE(tool_run::describe(k, c, err));
                Result r = tool_run::run(m.args, m.arrange, k, err);
                auto card_now = the_card();
                EXPECT_EQ(r.leaks, "");
                EXPECT_TRUE(card_now->config.crtcs[0].fb == 50 &&
                            card_now->config.crtcs[0].mode_valid &&
                            card_now->config.crtcs[0].connectors == std::vector<uint32_t>{35});
                // The tool freed its buffers itself, not the closing.
                EXPECT_EQ(card_now->freed_at_close, 0);
                EXPECT_EQ(card_now->torn, 0);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
            continue;
        }
        std::vector<int> errs = tool_run::fault_errnos(c.op);
        if (tool_run::interruptible(c.op)) {
            errs.push_back(EINTR);
        }
        points += errs.empty() ? 0 : 1;
        for (int err : errs) {
            SCOPED_TRACE(tool_run::describe(k, c, err) + " " + drm_request_name(c.request));
            Result r = tool_run::run(m.args, m.arrange, k, err);
            auto card_now = the_card();
            EXPECT_EQ(r.leaks, "");
            EXPECT_TRUE(card_now->config.crtcs[0].fb == 50 &&
                        card_now->config.crtcs[0].mode_valid &&
                        card_now->config.crtcs[0].connectors == std::vector<uint32_t>{35});
            EXPECT_EQ(card_now->torn, 0);
            EXPECT_EQ(card_now->flip_while_pending, 0);
            if (err == EINTR) {
                EXPECT_EQ(r.out, clean.out);
                EXPECT_EQ(r.run, 0);
                continue;
            }
            std::string line;
            bool fatal = false;
            if (at[i] == At::prep) {
                fatal = true;
                // The first open looks for the framebuffer, which this board
                // does not have: any failure there is no news.
                const bool fb_open =
                    c.op == sim::Op::open && (i == 0 || clean.calls[i - 1].op != sim::Op::open);
                if (fb_open) {
                    fatal = false;
                } else if (c.op == sim::Op::open) {
                    line = err == ENOENT ? "Unable to open frame buffer\n"
                                         : "Display: unable to open /dev/dri/card0\n";
                } else if (c.op == sim::Op::mmap) {
                    line = "Display: /dev/dri/card0: mapping a dumb buffer failed\n";
                } else if (io && c.request == DRM_IOCTL_SET_MASTER) {
                    line = "Display: /dev/dri/card0 is in use by another program: mode setting "
                           "refused\n";
                } else if (first_getresources[i] && err == EINVAL) {
                    // Taken for a GPU without a display.
                    line = "Display: no DRM card has a connected screen\n";
                } else if (io && !drm_request_name(c.request).empty()) {
                    line = "Display: /dev/dri/card0: " + drm_request_name(c.request) + " failed\n";
                } else {
                    ADD_FAILURE() << "the display setup made a call it has no reason to make";
                }
            } else if (at[i] == At::pass) {
                if (io && c.request == DRM_IOCTL_MODE_SETCRTC) {
                    line = "DRM_IOCTL_MODE_SETCRTC failed\n";
                } else if (io && c.request == DRM_IOCTL_MODE_PAGE_FLIP) {
                    line = "DRM_IOCTL_MODE_PAGE_FLIP failed\n";
                } else if (c.op == sim::Op::poll || c.op == sim::Op::read) {
                    line = "DRM page flip did not complete\n";
                } else {
                    ADD_FAILURE() << "a pass made a display call it has no reason to make";
                }
            }
            // Freeing and closing at the end are not reported.
            std::string expected = setup_out(false);
            if (fatal) {
                expected += line;
            } else if (at[i] == At::prep || at[i] == At::release) {
                expected += display_line + "loop 1 done!\n";
            } else if (pass_of[i] <= 1) {
                expected += display_line + line + "loop 1 done!\n";
            } else {
                expected += display_line + "loop 1 done!\n" + line;
            }
            EXPECT_EQ(r.out, expected);
            // A line about the screen fails the run, even where it went on.
            EXPECT_EQ(r.run, fatal || (!line.empty() && at[i] == At::pass) ? -1 : 0);
            // Only a refused removal leaves its object to the closing.
            const bool removal = io && (c.request == DRM_IOCTL_MODE_RMFB ||
                                        c.request == DRM_IOCTL_MODE_DESTROY_DUMB);
            EXPECT_EQ(card_now->freed_at_close, removal && err != EINTR ? 1 : 0);
            if (fatal) {
                EXPECT_TRUE(card_now->setcrtcs.empty());
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    ::testing::Test::RecordProperty("fault_points", static_cast<int>(points));
}

// --- The whole tool as a process ------------------------------------------

sim::Op op_of_letter(char c) {
    return static_cast<sim::Op>(std::strchr(sim::OP_LETTERS, c) - sim::OP_LETTERS);
}

// Whether the output holds a line that reports a failure of the run.
bool run_failure_reported(const std::string &out) {
    const char *lines[] = {"Unable to open frame buffer",
                           "FBIOPUT_VSCREENINFO failed",
                           "FBIOGET_FSCREENINFO failed",
                           "Error: failed to map framebuffer device 0 to memory.",
                           "Unable to create y frame recording file",
                           "start_capturing failed",
                           "Image size exceeds the capture buffer size",
                           "VIDIOC_DQBUF failed.",
                           "VIDIOC_QBUF failed",
                           "No frame from the capture device",
                           "stop_capturing failed",
                           "Unable to write y frame recording file"};
    for (const char *l : lines) {
        if (out.find(std::string(l) + "\n") != std::string::npos) {
            return true;
        }
    }
    // The display's lines: every one but the line that names the card in
    // use ("Display: <card> <connector> <W>x<H> <format>") and the one that
    // says why the frames are converted rather than shown as they are (a
    // fallback, not a failure).
    const char *display_lines[] = {"FBIOPAN_DISPLAY",
                                   "Frame buffer ",
                                   "The output width or height",
                                   "The screen could not be put back",
                                   "DRM_IOCTL_MODE_",
                                   "DRM page flip did not complete"};
    std::istringstream in(out);
    std::string line;
    static const std::regex in_use("^Display: \\S+ \\S+ [0-9]+x[0-9]+ \\S{4}$");
    while (std::getline(in, line)) {
        for (const char *l : display_lines) {
            if (line.rfind(l, 0) == 0) {
                return true;
            }
        }
        if (line.rfind("Display: ", 0) == 0 && !std::regex_match(line, in_use) &&
            line.rfind("Display: camera buffers not shown directly: ", 0) != 0) {
            return true;
        }
    }
    return false;
}

// --- A media-controller pipeline -------------------------------------------

// Every call the pipeline's setup makes on vimc's RGB/YUV Capture, failing
// in turn with each error it really returns: an open of /dev/mediaN that
// says the device is absent leaves the node as a node without a media
// device is left, and any other failure to find the media device (the
// node's own device number, an open of /dev/media0) ends the setup with
// one Pipeline line that says so; an ioctl refused with anything but the
// end of a list, every open of a node the pipeline needs, and a stat that
// fails on the way to one, end the setup with one Pipeline line; a refused
// entry of a list ends the list, and the setup then either goes on as
// before or says what it could not set; a close, or a stat of a node
// nobody needs, changes nothing. Then every call of the whole run
// interrupted once: nothing changes.
TEST(FaultSweep, MediaPipelineSetup) {
    const std::string path = recording_path();
    const Mode m{{"-d", "/dev/video2", "-t", "0", "-of", path}, [] { sim::add_vimc(); }};
    const Result clean = tool_run::run(m.args, m.arrange);
    const std::string found = "Found v4l2 capture device /dev/video2.\n";
    const std::string pipeline =
        "Pipeline: Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 "
        "RGB3\n";
    ASSERT_EQ(clean.out.rfind(found + pipeline, 0), 0u) << clean.out;
    ASSERT_EQ(clean.run, 0);
    // Without the media device, vimc's node as it comes up does not stream.
    const Result today = tool_run::run(m.args, [] {
        sim::add_vimc();
        sim::remove_node("/dev/media0");
    });
    ASSERT_NE(today.out.find("VIDIOC_STREAMON error"), std::string::npos) << today.out;

    // The pipeline's calls: everything between the node's query and the
    // setup's own first request.
    size_t begin = 0;
    while (begin < clean.calls.size() && !(clean.calls[begin].op == sim::Op::ioctl &&
                                           clean.calls[begin].request == VIDIOC_QUERYCAP)) {
        ++begin;
    }
    ++begin;
    size_t end = 0;
    while (end < clean.calls.size() &&
           !(clean.calls[end].op == sim::Op::ioctl && clean.calls[end].request == VIDIOC_S_PARM)) {
        ++end;
    }
    ASSERT_GT(end, 100u);
    const int media_fd = [&] {
        for (const sim::Call &c : clean.calls) {
            if (c.op == sim::Op::ioctl && c.request == MEDIA_IOC_G_TOPOLOGY) {
                return c.fd;
            }
        }
        return -1;
    }();
    long points = 0;
    bool media_open = false;
    for (size_t i = begin; i < end; ++i) {
        const sim::Call &c = clean.calls[i];
        // The media device is open from the first open that succeeds and
        // is followed by the topology request.
        if (c.op == sim::Op::ioctl && c.fd == media_fd) {
            media_open = true;
        }
        const bool finds_media = !media_open && c.op == sim::Op::open;
        const bool list = c.op == sim::Op::ioctl && (c.request == VIDIOC_SUBDEV_ENUM_MBUS_CODE ||
                                                     c.request == VIDIOC_SUBDEV_ENUM_FRAME_SIZE ||
                                                     c.request == VIDIOC_ENUM_FMT);
        for (int err : tool_run::fault_errnos(c.op)) {
            ++points;
            const long k = static_cast<long>(i) + 1;
            SCOPED_TRACE(tool_run::describe(k, c, err));
            Result r = tool_run::run(m.args, m.arrange, k, err);
            ASSERT_GT(r.calls.size(), i);
            EXPECT_EQ(r.calls[i].op, c.op);
            EXPECT_TRUE(r.calls[i].failed);
            EXPECT_EQ(r.leaks, "");
            const bool one_line = r.setup < 0 && r.out.rfind(found + "Pipeline: ", 0) == 0 &&
                                  r.out.find('\n', found.size()) == r.out.size() - 1;
            if (c.op == sim::Op::close) {
                EXPECT_EQ(r.out, clean.out);
            } else if (c.op == sim::Op::fstat) {
                EXPECT_EQ(r.out,
                          found + "Pipeline: cannot read the device number of /dev/video2\n");
            } else if (finds_media) {
                EXPECT_EQ(r.out, err == ENOENT
                                     ? today.out
                                     : found + "Pipeline: cannot open /dev/media0 to look "
                                               "for the media device of /dev/video2\n");
            } else if (c.op == sim::Op::stat) {
                // A node the pipeline needs is not found, and the line says
                // which node could not be looked at; else nothing changes.
                EXPECT_TRUE(
                    r.out == clean.out ||
                    (one_line && r.out.rfind(found + "Pipeline: cannot stat /dev/", 0) == 0))
                    << r.out;
            } else if (list && err == EINVAL) {
                EXPECT_TRUE(one_line || (r.setup >= 0 && r.run == 0 &&
                                         r.out.rfind(found + "Pipeline: ", 0) == 0))
                    << r.out;
            } else {
                EXPECT_TRUE(one_line) << r.out;
            }
            if (::testing::Test::HasFailure()) {
                ::unlink(path.c_str());
                return;
            }
        }
    }
    long interrupted = sweep_eintr(m, clean);
    ::unlink(path.c_str());
    RecordProperty("fault_points", static_cast<int>(points));
    RecordProperty("eintr_points", static_cast<int>(interrupted));
}

// The sweep once more against the simulator-backed tool as a child process,
// for what only a process shows: its exit status, 255 exactly when setup
// failed (its result line is missing), 1 when the run reported a failure
// and 0 otherwise, never a crash or a sanitizer's exit; and nothing held
// when the process ends. The thread start is a fault point too: without the
// watcher the run goes on.
// Display and record on a single-planar camera, the same on a multi-planar
// one, and display on a card: a test each, as each starts the tool some
// hundred times, so that a runner spreads them over its cores.
struct WholeToolCase {
    const char *name;
    const char *scenario;
    bool record;
    bool card;
};
const WholeToolCase WHOLE_TOOL_CASES[] = {
    {"display", "small-camera-fb-virtual", false, false},
    {"record", "small-camera-fb-virtual", true, false},
    {"mplane_display", "small-mplane-camera-fb-virtual", false, false},
    {"mplane_record", "small-mplane-camera-fb-virtual", true, false},
    {"card_display", "small-camera-card-virtual", false, true},
};

void PrintTo(const WholeToolCase &c, std::ostream *os) {
    *os << c.scenario << (c.record ? " recording" : " displaying");
}

class WholeTool : public ::testing::TestWithParam<WholeToolCase> {};

TEST_P(WholeTool, ExitStatus) {
    const std::string path = recording_path();
    const WholeToolCase &mode = GetParam();
    std::vector<std::string> args = {"-t", "0", "-loop", "1"};
    if (mode.record) {
        args.insert(args.end(), {"-of", path});
    }
    testing_support::SimReport clean_report;
    testing_support::ToolProcess clean(mode.scenario, args, {false, {clean_report.env()}});
    auto c = clean.finish(20000);
    ASSERT_EQ(c.status, 0);
    ASSERT_NE(c.out.find("loop 1 done!\n"), std::string::npos) << c.out;
    const std::string ops = testing_support::report_value(clean_report.text(), "ops");
    ASSERT_GT(ops.size(), 40u);

    for (size_t i = 0; i < ops.size(); ++i) {
        const sim::Op op = op_of_letter(ops[i]);
        const std::vector<int> errs = tool_run::fault_errnos(op);
        if (errs.empty()) {
            continue;
        }
        const long k = static_cast<long>(i) + 1;
        SCOPED_TRACE(tool_run::describe(k, sim::Call{op, 0, -1, true}, errs[0]));
        testing_support::SimReport report;
        testing_support::ToolProcess p(
            mode.scenario, args,
            {false,
             {report.env(),
              "LUMOGRAB_SIM_FAIL_CALL=" + std::to_string(k) + "," + std::to_string(errs[0])}});
        auto r = p.finish(20000);
        const bool set_up = r.out.find("\t Image size = ") != std::string::npos;
        EXPECT_EQ(r.status, set_up ? (run_failure_reported(r.out) ? 1 : 0) : 255) << r.out;
        EXPECT_EQ(testing_support::report_value(report.text(), "descriptors"), "0");
        EXPECT_EQ(testing_support::report_value(report.text(), "mappings"), "0");
        if (mode.card) {
            EXPECT_EQ(testing_support::report_value(report.text(), "crtc_restored"), "1");
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, WholeTool, ::testing::ValuesIn(WHOLE_TOOL_CASES),
                         [](const ::testing::TestParamInfo<WholeToolCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Zero-copy display on a DRM card -----------------------------------------

// Every call of two passes that show the camera's buffers themselves
// (exports, imports, framebuffers of them, the flips and their events),
// failing in turn with each error it really returns, then interrupted:
// the run falls back to the conversion with its line and its status
// unchanged, or ends with a line that reports a failure; never is a
// buffer queued while the card scans it out, or queued twice, the CRTC
// is always put back, nothing is held, and every pass releases its
// buffers. `limit`: the most buffers the camera grants (0: all asked).
void sweep_zero_copy(uint32_t limit) {
    constexpr uint32_t XR24 = 0x34325258;
    std::shared_ptr<sim::VideoNode> camera;
    std::shared_ptr<sim::DrmNode> card;
    long queued_on_view = 0;
    long lost = 0;
    const Mode m{{"-t", "1", "-loop", "1"}, [&] {
                     sim::VideoConfig cfg = sim::simple_camera({{W, H}});
                     cfg.formats[0].pixelformat = XR24;
                     cfg.timeperframe = {1, 15};
                     cfg.frame_period_us = 250000;
                     cfg.buffer_limit = limit;
                     queued_on_view = 0;
                     cfg.on_qbuf = [&](uint32_t index) {
                         if (card && card->scans_out(camera->bufs[index].mem.get())) {
                             ++queued_on_view;
                         }
                     };
                     // Right after a dequeue, every buffer but that one is
                     // queued or on the card; a buffer neither is lost.
                     lost = 0;
                     cfg.on_dequeue = [&](long) {
                         long idle = 0;
                         for (const auto &b : camera->bufs) {
                             idle += !b.queued && !card->scans_out(b.mem.get()) ? 1 : 0;
                         }
                         lost = std::max(lost, idle - 1);
                     };
                     camera = sim::add_video("/dev/video0", cfg);
                     card = sim::add_drm("/dev/dri/card0", sim::virtual_card(W, H));
                 }};
    const Result clean = tool_run::run(m.args, m.arrange);
    const std::string setup = FOUND + std::string("pixelformat (output by camera): XR24\n") +
                              "\t WxH@fps = 64x48@15\t Image size = " + std::to_string(W * H * 4) +
                              "\n";
    const std::string direct =
        "Display: /dev/dri/card0 Virtual-1 64x48 XR24, camera buffers shown directly\n";
    const std::string refused = limit != 0 ? "Display: camera buffers not shown directly: "
                                             "VIDIOC_REQBUFS granted 4 of 5 buffers\n"
                                           : "";
    ASSERT_EQ(clean.out, setup + direct + refused + "loop 1 done!\n");
    ASSERT_EQ(clean.run, 0);
    ASSERT_EQ(frames_dequeued(clean.calls), 8);
    ASSERT_EQ(card->direct_shows, limit != 0 ? 0 : 8);
    ASSERT_EQ(camera->exports, limit != 0 ? 0 : 2 * lumograb::SCANOUT_BUFFERS);
    // Refused once, converted from then on: the second pass asks for the
    // conversion's three.
    const std::vector<uint32_t> asked = {5, limit != 0 ? 3u : 5u};
    ASSERT_EQ(camera->buffers_asked, asked);

    const auto left_in_order = [&](const Result &r) {
        const sim::DrmCrtc &c = card->config.crtcs[0];
        EXPECT_TRUE(c.fb == 50 && c.mode_valid && c.mode.hdisplay == W &&
                    c.connectors == std::vector<uint32_t>{35});
        EXPECT_EQ(card->torn, 0);
        EXPECT_EQ(card->flip_while_pending, 0);
        EXPECT_EQ(queued_on_view, 0);
        EXPECT_EQ(camera->queued_twice, 0);
        // A flip that never reported back keeps its buffers until the pass
        // ends, as they may still be on view.
        if (r.out.find("DRM page flip did not complete") == std::string::npos) {
            EXPECT_EQ(lost, 0);
        }
        EXPECT_FALSE(camera->buffers_in_use());
        EXPECT_EQ(r.leaks, "");
    };
    const std::string fallback = "Display: camera buffers not shown directly: ";
    // The output without the line of the card in use and the fallback's.
    const auto without_display_lines = [&](const std::string &out) {
        std::istringstream in(out);
        std::string line;
        std::string kept;
        while (std::getline(in, line)) {
            if (line + "\n" != direct && line.rfind(fallback, 0) != 0) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    long points = sweep_faults(m, clean, [&](long, const sim::Call &c, const Result &r) {
        left_in_order(r);
        if (r.setup < 0) {
            return;
        }
        const std::string rest = without_display_lines(r.out);
        const bool fell_back = r.out.find(fallback) != std::string::npos;
        if (r.run == 0) {
            // Nothing reported: the frames were all shown, one way or the
            // other.
            // (The setup's own lines are the camera sweeps' to check.)
            const auto after_setup = [](const std::string &out) {
                const size_t at = out.find("Image size = ");
                return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
            };
            EXPECT_EQ(after_setup(rest), after_setup(without_display_lines(clean.out))) << r.out;
        } else {
            EXPECT_TRUE(run_failure_reported(rest)) << r.out;
        }
        // A refusal of the zero-copy calls themselves is a fallback, never
        // a failure of the run.
        const bool zero_copy_call =
            c.op == sim::Op::ioctl &&
            (c.request == VIDIOC_EXPBUF || c.request == DRM_IOCTL_PRIME_FD_TO_HANDLE);
        if (zero_copy_call) {
            EXPECT_TRUE(fell_back) << r.out;
            EXPECT_EQ(r.run, 0) << r.out;
        }
    });
    EXPECT_GT(points, 0);
    sweep_eintr(m, clean);
    left_in_order(tool_run::run(m.args, m.arrange));
}

TEST(FaultSweep, ZeroCopyDisplayTwoPasses) {
    sweep_zero_copy(0);
}

// The same where the camera grants four of the five buffers asked for:
// converted from the first pass on, with its line.
TEST(FaultSweep, ZeroCopyDisplayTooFewBuffers) {
    sweep_zero_copy(4);
}

} // namespace
