/*
 * Exercises the life of a capture_buffers owner against a simulated V4L2 node: request, map, fill,
 * queue, stream, stop. The fixture opens the node, keeps a shared handle to the simulator's view
 * of it, and gives the owner the same descriptor. Tests then compare what the owner reports with
 * the node's own state: its queue flags, mapping counts, release counts and logged calls. Failures
 * are set up before the step they hit, either by changing the node's configuration or by making a
 * chosen call fail. The owner has to go before its descriptor is closed.
 */
#include "capture_device.h"
#include "kernel_io.h"
#include "settings.h"
#include "sim.h"
#include "sim_v4l2.h"
#include "test_support.h"

#include <algorithm>
#include <memory>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

using namespace lumograb;
using testing_support::capture_stdout;

namespace {

class Streaming : public ::testing::Test {
  protected:
    // Settings and simulator state are global to the process, so both start afresh here. Tests
    // that loop over several cameras call sim::reset() again for each one.
    void SetUp() override {
        settings_reset();
        sim::reset();
    }
    // The owner releases its buffers through fd, so it goes before the close. After close_camera()
    // both steps have nothing to do, and the leak check still runs.
    void TearDown() override {
        bufs.reset();
        if (fd >= 0) {
            kio::close(fd);
        }
        EXPECT_EQ(sim::leak_report(), "");
    }
    // The multi-planar camera offers only that API, and the buffers are
    // driven with its type, as setup chooses for such a node.
    void open_camera(sim::VideoConfig config = sim::simple_camera(), bool mplane = false) {
        if (mplane) {
            config.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
        }
        // Every buffer_record a test makes takes its type from format, so this has to match the
        // capabilities given to the node.
        format.buf_type = mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
        node = sim::add_video("/dev/video0", std::move(config));
        fd = kio::open("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0);
        own_buffers();
    }
    // A new owner of the descriptor's buffers, for the format as it is now.
    void own_buffers() { bufs = std::make_unique<capture_buffers>(fd, format); }
    // Lets the owner go (it releases what it holds) and closes the node.
    void close_camera() {
        bufs.reset();
        kio::close(fd);
        fd = -1;
    }
    // Reads the driver's flags in index order, so the result says which buffers are queued but not
    // in what order they were. It is empty when the node has no buffers.
    std::vector<uint32_t> queued() const {
        std::vector<uint32_t> q;
        for (uint32_t i = 0; i < node->bufs.size(); ++i) {
            if (node->bufs[i].queued) {
                q.push_back(i);
            }
        }
        return q;
    }
    // Dequeues one frame and hands it back.
    void take_frame() {
        // One record serves both requests: the dequeue fills in the index, and the queueing hands
        // that same buffer back.
        buffer_record b(format);
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, b.get()), 0);
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, b.get()), 0);
    }

    std::shared_ptr<sim::VideoNode> node;
    int fd = -1;
    capture_format format;
    std::unique_ptr<capture_buffers> bufs;
};

// Start fills each buffer with 0xFF, so any other byte must have come from a frame. A plane of
// length 0 also passes, which is why the callers check the length too.
bool all_ff(const buffer_plane &b) {
    for (uint32_t k = 0; k < b.length; ++k) {
        if (b.start[k] != 0xFF) {
            return false;
        }
    }
    return true;
}

// The second pass uses the same owner and descriptor, which shows that a stop leaves both ready
// for another start.
TEST_F(Streaming, MapsFillsQueuesAndStartsThenReleasesOnStop) {
    for (bool mplane : {false, true}) {
        SCOPED_TRACE(mplane ? "multi-planar" : "single-planar");
        sim::reset();
        open_camera(sim::simple_camera(), mplane);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            sim::set_logging(true);
            // The length of this copy marks where the pass begins in the log, so the open and any
            // earlier pass stay out of the comparison.
            std::vector<sim::Call> before = sim::calls();
            int r = 0;
            // capture_stdout() returns the printed text, so the result code leaves the lambda
            // through a reference. The empty string means that success prints nothing.
            EXPECT_EQ(capture_stdout([&] { r = bufs->start_capturing(); }), "");
            ASSERT_EQ(r, 0);
            // The requests in their order: buffers are all mapped before any
            // is queued, and the stream starts last.
            std::vector<std::pair<sim::Op, unsigned long>> got;
            for (size_t i = before.size(); i < sim::calls().size(); ++i) {
                got.emplace_back(sim::calls()[i].op, sim::calls()[i].request);
            }
            using sim::Op;
            // Eleven calls for three buffers: one request, three pairs of query and mapping, three
            // queueings and one stream start. A mapping has no request code and is logged with 0.
            std::vector<std::pair<Op, unsigned long>> want = {{Op::ioctl, VIDIOC_REQBUFS},
                                                              {Op::ioctl, VIDIOC_QUERYBUF},
                                                              {Op::mmap, 0},
                                                              {Op::ioctl, VIDIOC_QUERYBUF},
                                                              {Op::mmap, 0},
                                                              {Op::ioctl, VIDIOC_QUERYBUF},
                                                              {Op::mmap, 0},
                                                              {Op::ioctl, VIDIOC_QBUF},
                                                              {Op::ioctl, VIDIOC_QBUF},
                                                              {Op::ioctl, VIDIOC_QBUF},
                                                              {Op::ioctl, VIDIOC_STREAMON}};
            EXPECT_EQ(got, want);
            EXPECT_TRUE(node->streaming);
            EXPECT_EQ(queued(), (std::vector<uint32_t>{0, 1, 2}));
            EXPECT_EQ(sim::mapping_count(), 3);
            for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
                const buffer_plane &bp = bufs->buffer(static_cast<uint32_t>(i)).plane[0];
                // The simulated mapping is the driver's own memory, so equal pointers prove that
                // plane i belongs to driver buffer i.
                EXPECT_EQ(bp.start, node->bufs[i].mem.get());
                EXPECT_EQ(bp.length, 640u * 480 * 2);
                EXPECT_EQ(bp.offset, node->bufs[i].offset);
                EXPECT_TRUE(all_ff(bp)) << i;
            }
            // A frame changes the bytes, and the next pass fills them again.
            take_frame();
            // Buffer 0 was queued first, so it is the one take_frame() received. It is still
            // mapped after being queued again and can be read here.
            EXPECT_FALSE(all_ff(bufs->buffer(0).plane[0]));

            EXPECT_EQ(capture_stdout([&] { r = bufs->stop_capturing(); }), "");
            EXPECT_EQ(r, 0);
            EXPECT_FALSE(node->streaming);
            // Unmapped, then handed back, so the next request is granted even
            // by a driver that refuses it while old buffers are mapped.
            EXPECT_EQ(sim::mapping_count(), 0);
            EXPECT_EQ(node->live_buffer_mappings(), 0);
            EXPECT_TRUE(node->bufs.empty());
        }
        // One hand-back for each of the two passes, counted before close_camera() destroys the
        // owner.
        EXPECT_EQ(node->buffer_releases, 2);
        close_camera();
    }
}

// A format whose colour planes lie in separate buffers: every plane of
// every buffer is mapped (and filled) before any buffer is queued, each
// buffer is queued with all its planes, and all of them go on stop.
TEST_F(Streaming, PlanesOfABufferAreMappedQueuedAndReleasedAsOne) {
    // Each length is the plane's picture plus its header. For NV12M that is 307200 + 128 = 307328
    // bytes and 153600 + 16 = 153616; each YUV420M colour plane has 76800 + 16 = 76816.
    const struct {
        uint32_t pixelformat;
        int planes;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {V4L2_PIX_FMT_NV12M, 2, {640 * 480 + 128, 640 * 240 + 16}},
        {V4L2_PIX_FMT_YUV420M, 3, {640 * 480 + 128, 320 * 240 + 16, 320 * 240 + 16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.planes);
        sim::reset();
        sim::VideoConfig cfg = sim::simple_camera();
        cfg.formats[0].pixelformat = c.pixelformat;
        cfg.data_offset = 128;
        cfg.later_data_offset = 16;
        open_camera(cfg, true);
        // Clears the node's pixel format, so the one in force during the test is the one set by
        // VIDIOC_S_FMT below.
        node->fmt.fmt.pix.pixelformat = 0;
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        f.fmt.pix_mp.width = 640;
        f.fmt.pix_mp.height = 480;
        f.fmt.pix_mp.pixelformat = c.pixelformat;
        ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0);
        // open_camera() built its owner before this plane count was set. It is replaced before any
        // buffer is requested, so that every plane gets mapped.
        format.planes = c.planes;
        own_buffers();
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            int r = 0;
            EXPECT_EQ(capture_stdout([&] { r = bufs->start_capturing(); }), "");
            ASSERT_EQ(r, 0);
            EXPECT_EQ(queued(), (std::vector<uint32_t>{0, 1, 2}));
            // Each plane has a mapping of its own: 6 in all for NV12M and 9 for YUV420M.
            EXPECT_EQ(sim::mapping_count(), 3 * c.planes);
            for (int i = 0; i < CAPTURE_BUFFER_COUNT; ++i) {
                // The node keeps plane 0 in the buffer itself and the others in more, so plane p
                // is more[p - 1]. This assertion guards that indexing.
                ASSERT_EQ(node->bufs[i].more.size(), static_cast<size_t>(c.planes - 1));
                for (int p = 0; p < c.planes; ++p) {
                    SCOPED_TRACE(p);
                    const buffer_plane bp = bufs->buffer(static_cast<uint32_t>(i)).plane[p];
                    // The conditional yields a temporary in both cases, and binding it to a const
                    // reference keeps it alive for the checks below.
                    const auto &m =
                        p == 0 ? sim::VideoNode::Memory{node->bufs[i].mem, node->bufs[i].length,
                                                        node->bufs[i].offset}
                               : node->bufs[i].more[p - 1];
                    EXPECT_EQ(bp.start, m.mem.get());
                    EXPECT_EQ(bp.length, c.lengths[p]);
                    EXPECT_EQ(bp.offset, m.offset);
                    EXPECT_TRUE(std::all_of(bp.start, bp.start + bp.length,
                                            [](unsigned char b) { return b == 0xFF; }));
                }
            }
            // A frame fills every plane of its buffer, after its header.
            buffer_record b(format);
            ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, b.get()), 0);
            for (int p = 0; p < c.planes; ++p) {
                SCOPED_TRACE(p);
                EXPECT_EQ(b.length(p), c.lengths[p]);
                // bytesused counts the header as well as the picture, so a full plane reports its
                // whole length.
                EXPECT_EQ(b.bytesused(p), c.lengths[p]);
                EXPECT_EQ(b.data_offset(p), p == 0 ? 128u : 16u);
                const buffer_plane bp = bufs->buffer(b.index()).plane[p];
                // The node has already counted the dequeued frame, hence frames - 1. Picture byte
                // 5 lies behind the header, at byte 133 of plane 0 and byte 21 of a later plane.
                EXPECT_EQ(bp.start[b.data_offset(p) + 5], sim::plane_byte(node->frames - 1, p, 5));
            }
            ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, b.get()), 0);
            EXPECT_EQ(capture_stdout([&] { r = bufs->stop_capturing(); }), "");
            EXPECT_EQ(r, 0);
            EXPECT_EQ(sim::mapping_count(), 0);
            EXPECT_EQ(node->live_buffer_mappings(), 0);
            EXPECT_TRUE(node->bufs.empty());
        }
        close_camera();
    }
}

// One way for start_capturing() to fail, with the line it prints and the state it leaves. arm is a
// plain function pointer, so its lambdas cannot capture anything.
struct Fault {
    const char *what;
    void (*arm)(sim::VideoConfig &);
    const char *line;
    int mappings;
    std::vector<uint32_t> queued;
    bool streaming;
};

// The number given to sim::fail() is the 1-based count of matching calls. Failing the second query
// leaves only buffer 0 mapped, while failing the second VIDIOC_QBUF comes after all three mappings
// and leaves buffer 0 queued.
const Fault faults[] = {
    {"request refused",
     [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_REQBUFS, 1, ENOMEM); },
     "VIDIOC_REQBUFS failed\n",
     0,
     {},
     false},
    {"two buffers granted",
     [](sim::VideoConfig &c) { c.grant_buffers = 2; },
     "VIDIOC_QUERYBUF error\n",
     2,
     {},
     false},
    {"second query fails",
     [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_QUERYBUF, 2, EINVAL); },
     "VIDIOC_QUERYBUF error\n",
     1,
     {},
     false},
    {"third mapping fails",
     [](sim::VideoConfig &) { sim::fail(sim::Op::mmap, 0, 3, ENOMEM); },
     "mmap failed\n",
     2,
     {},
     false},
    {"queueing buffer 1 fails",
     [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_QBUF, 2, EINVAL); },
     "VIDIOC_QBUF error\n",
     3,
     {0},
     false},
    {"stream start fails",
     [](sim::VideoConfig &) { sim::fail(sim::Op::ioctl, VIDIOC_STREAMON, 1, EIO); },
     "VIDIOC_STREAMON error\n",
     3,
     {0, 1, 2},
     false},
};

// start_capturing() does not undo its work on failure: mappings and queued buffers stay until the
// owner is destroyed. Both APIs must behave alike here.
TEST_F(Streaming, EachFailurePrintsItsLineAndLeavesWhatWasDone) {
    for (bool mplane : {false, true}) {
        SCOPED_TRACE(mplane ? "multi-planar" : "single-planar");
        for (const Fault &f : faults) {
            SCOPED_TRACE(f.what);
            sim::reset();
            sim::VideoConfig c = sim::simple_camera();
            // Arming comes before the open because a fault may edit the configuration the node is
            // created from.
            f.arm(c);
            open_camera(c, mplane);
            int r = 0;
            EXPECT_EQ(capture_stdout([&] { r = bufs->start_capturing(); }), f.line);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(sim::mapping_count(), f.mappings);
            EXPECT_EQ(queued(), f.queued);
            EXPECT_EQ(node->streaming, f.streaming);
            // The owner leaves nothing behind when it goes, whatever was
            // reached, and hands the driver's buffers back.
            const int releases = node->buffer_releases;
            bufs.reset();
            EXPECT_EQ(sim::mapping_count(), 0);
            EXPECT_EQ(node->live_buffer_mappings(), 0);
            // A refused request leaves no buffers to hand back, so the release count must not
            // move. Every other fault strikes after the grant and adds exactly one.
            const bool granted = std::string(f.line) != "VIDIOC_REQBUFS failed\n";
            EXPECT_EQ(node->buffer_releases, releases + (granted ? 1 : 0));
            close_camera();
            // Checked for each fault, since the next round resets the simulator before TearDown()
            // could see a leak.
            EXPECT_EQ(sim::leak_report(), "");
        }
    }
}

// Buffers 3 and 4 exist in the driver but are never queried, mapped or queued, so the counts stay
// at three.
TEST_F(Streaming, OnlyBuffersZeroToTwoOfMoreGrantedAreUsed) {
    sim::VideoConfig c = sim::simple_camera();
    c.grant_buffers = 5;
    open_camera(c);
    ASSERT_EQ(capture_stdout([&] { EXPECT_EQ(bufs->start_capturing(), 0); }), "");
    EXPECT_EQ(node->bufs.size(), 5u);
    EXPECT_EQ(queued(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(sim::mapping_count(), 3);
    EXPECT_EQ(sim::count_of(VIDIOC_QUERYBUF), 3);
}

// A failed VIDIOC_STREAMOFF shows only in the return value. Unmapping must go ahead regardless, or
// the mappings would outlive the stream.
TEST_F(Streaming, FailedStopIsReportedSilentlyAndStillUnmaps) {
    open_camera();
    ASSERT_EQ(capture_stdout([&] { EXPECT_EQ(bufs->start_capturing(), 0); }), "");
    sim::fail(sim::Op::ioctl, VIDIOC_STREAMOFF, 1, EIO);
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = bufs->stop_capturing(); }), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sim::mapping_count(), 0);
}

} // namespace
