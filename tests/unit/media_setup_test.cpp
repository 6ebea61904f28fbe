// The whole setup of a media-controller pipeline against a simulated vimc
// whose capture nodes STREAMON only when every link of the pipeline agrees
// at both ends.
#include "tool_run.h"

#include "sim_media.h"

#include <gtest/gtest.h>
#include <linux/media-bus-format.h>
#include <unistd.h>

using tool_run::Result;

namespace {

// The process id keeps test programs that run side by side off each other's file. Within one
// process the path stays the same, so the unlink at the end of a test finds what record_args
// named.
std::string recording() {
    return "/tmp/lumograb-media-test-" + std::to_string(::getpid()) + ".raw";
}

// The extra options go last, after the complete pairs, so a caller has to pass whole pairs such as
// "-fmt", "YUYV".
std::vector<std::string> record_args(const std::string &node, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-d", node, "-t", "0", "-of", recording()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Builds the start of the output, not all of it: callers compare it as a prefix, since more text
// may follow once the stream runs.
std::string setup_lines(const std::string &node, const std::string &pipeline,
                        const std::string &fourcc, const std::string &size) {
    return "Found v4l2 capture device " + node + ".\nPipeline: " + pipeline +
           "\npixelformat (output by camera): " + fourcc + "\n\t WxH@fps = " + size;
}

struct NodeCase {
    const char *node;
    std::string pipeline;
    const char *fourcc;
};

TEST(MediaSetup, EveryVimcNodeStreamsWithItsPipelineSetUp) {
    // In these lines a member shows a code where it differs from the one before. Debayer A turns
    // SBGGR8_1X8 into GBR888_1X24 and is printed with it; Scaler passes that on and stands bare.
    const NodeCase cases[] = {
        {"/dev/video0", "Sensor A SBGGR8_1X8 640x480 > /dev/video0 BA81", "BA81"},
        {"/dev/video1", "Sensor B SBGGR8_1X8 640x480 > /dev/video1 BA81", "BA81"},
        {"/dev/video2",
         "Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3", "RGB3"},
    };
    for (const NodeCase &c : cases) {
        SCOPED_TRACE(c.node);
        // Filled by the function handed to run, but declared out here so that the counters of the
        // simulated nodes can be read after the run.
        sim::Vimc v;
        Result r = tool_run::run(record_args(c.node), [&] { v = sim::add_vimc(); });
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        EXPECT_EQ(r.out.rfind(setup_lines(c.node, c.pipeline, c.fourcc, "640x480@30"), 0), 0u)
            << r.out;
        EXPECT_GE(r.setup, 0);
        EXPECT_EQ(r.run, 0);
        EXPECT_EQ(r.leaks, "");
        // The stream started: the simulated kernel found every link of the
        // pipeline agreeing at both ends.
        int started = 0;
        // The sum runs over all the nodes, so a second start, on this node or on another one,
        // would give 2 and fail.
        for (const auto &node : v.videos) {
            started += static_cast<int>(node->streamons);
        }
        EXPECT_EQ(started, 1);
    }
    ::unlink(recording().c_str());
}

// A second run over a pipeline the first one set up: nothing is set on any
// subdevice, and the output is the same.
TEST(MediaSetup, APipelineThatAgreesIsLeftAsItIs) {
    struct Hand {
        const char *what;
        uint32_t w, h;
    };
    // The codes set below, SRGGB8_1X8 and BGR888_1X24, are not the SBGGR8_1X8 and GBR888_1X24 the
    // tool picks for itself in the test above. The expected line can therefore come only from a
    // pipeline left alone, even at 640x480, where the size would not tell the two apart.
    for (const Hand &hand :
         {Hand{"at the size the tool would take", 640, 480}, Hand{"at another size", 320, 240}}) {
        SCOPED_TRACE(hand.what);
        sim::Vimc v;
        auto arrange = [&] {
            v = sim::add_vimc();
            // What media-ctl and v4l2-ctl would set by hand.
            auto set = [&](uint32_t e, uint32_t pad, uint32_t code) {
                v4l2_subdev_format f{};
                f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
                f.pad = pad;
                f.format.code = code;
                f.format.width = hand.w;
                f.format.height = hand.h;
                v.subdevs[e]->ioctl(VIDIOC_SUBDEV_S_FMT, &f);
                // The request above is counted like one of the tool's. Clearing the counter here
                // leaves just the calls made during the run, which have to come to 0.
                v.subdevs[e]->s_fmt_calls = 0;
            };
            set(sim::SENSOR_A, 0, MEDIA_BUS_FMT_SRGGB8_1X8);
            set(sim::DEBAYER_A, 0, MEDIA_BUS_FMT_SRGGB8_1X8);
            set(sim::DEBAYER_A, 1, MEDIA_BUS_FMT_BGR888_1X24);
            set(sim::SCALER, 0, MEDIA_BUS_FMT_BGR888_1X24);
            // Sensor A feeds /dev/video0 as well as /dev/video2, so both nodes get a format that
            // matches what reaches them: Bayer straight from the sensor, BGR24 behind the debayer.
            for (auto [node, pf] : {std::pair{0, V4L2_PIX_FMT_SRGGB8}, {2, V4L2_PIX_FMT_BGR24}}) {
                v4l2_format f{};
                f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                f.fmt.pix.pixelformat = pf;
                f.fmt.pix.width = hand.w;
                f.fmt.pix.height = hand.h;
                v.videos[static_cast<size_t>(node)]->ioctl(VIDIOC_S_FMT, &f);
            }
        };
        Result r = tool_run::run(record_args("/dev/video2"), arrange);
        const std::string size = std::to_string(hand.w) + "x" + std::to_string(hand.h);
        EXPECT_EQ(
            r.out.rfind(setup_lines("/dev/video2",
                                    "Sensor A SRGGB8_1X8 " + size +
                                        " > Debayer A BGR888_1X24 > Scaler > /dev/video2 BGR3",
                                    "BGR3", size + "@30"),
                        0),
            0u)
            << r.out;
        EXPECT_EQ(r.run, 0);
        long set = 0;
        // The slots are indexed by entity and one may be empty, hence the test of the pointer
        // before its counter is read.
        for (const auto &sd : v.subdevs) {
            set += sd ? sd->s_fmt_calls : 0;
        }
        EXPECT_EQ(set, 0);
        EXPECT_EQ(v.videos[2]->streamons, 1);
    }
    ::unlink(recording().c_str());
}

// `spoil` runs after the vimc is added and before the tool starts. `line` is the reason the tool
// prints, without its newline.
struct FailCase {
    const char *what;
    std::vector<std::string> more;
    std::function<void(sim::Vimc &)> spoil;
    std::string line;
};

TEST(MediaSetup, APipelineThatCannotStreamFailsWithItsLine) {
    // The rows distinguish a request that fails from one that succeeds with other values. EBUSY
    // gives "VIDIOC_SUBDEV_S_FMT failed on"; a width held to 320 when 640 was asked gives
    // "refuses", since a driver may adjust a format and still return success. The tool has to
    // compare what came back.
    const FailCase cases[] = {
        {"the link into the scaler disabled by hand",
         {},
         [](sim::Vimc &v) {
             // Debayer A -> Scaler, the fifth data link of the table.
             v.media->links[v.media->links.size() - 4].flags &= ~MEDIA_LNK_FL_ENABLED;
             // The simulation holds this link in two lists, one counted from the end and one by
             // its place in the table. Both are changed so that they tell the same story; a link
             // added to the table can shift either index.
             v.media->graph.links[4].enabled = false;
         },
         "Pipeline: Scaler pad 0 has no enabled link from a source"},
        {"-fmt naming a format no code can carry",
         {"-fmt", "YUYV"},
         [](sim::Vimc &) {},
         "Pipeline: /dev/video2 makes no YUYV of any code that reaches it"},
        {"a subdevice that refuses every format",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->config.refuse_s_fmt = EBUSY; },
         "Pipeline: VIDIOC_SUBDEV_S_FMT failed on Debayer A pad 0"},
        {"a subdevice that sets another size than asked",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->config.pads[0].width_limit = 320; },
         "Pipeline: Debayer A pad 0 refuses SBGGR8_1X8 640x480"},
        {"a subdevice node that cannot be opened",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->open_error = EACCES; },
         "Pipeline: cannot open /dev/v4l-subdev2 of Debayer A"},
        {"a subdevice whose node is gone",
         {},
         [](sim::Vimc &) { sim::remove_node("/dev/v4l-subdev2"); },
         "Pipeline: no device node 81:66 for Debayer A"},
        {"a subdevice node that is there but cannot be looked at",
         {},
         [](sim::Vimc &v) { v.subdevs[sim::DEBAYER_A]->stat_error = EACCES; },
         "Pipeline: cannot stat /dev/v4l-subdev2 to look for the node of Debayer A"},
        {"the node's own device number cannot be read",
         {},
         [](sim::Vimc &) { sim::fail(sim::Op::fstat, 0, 1, EACCES); },
         "Pipeline: cannot read the device number of /dev/video2"},
        {"the media device cannot be opened: too many files open",
         {},
         [](sim::Vimc &v) { v.media->open_error = EMFILE; },
         "Pipeline: cannot open /dev/media0 to look for the media device of /dev/video2"},
        {"the media device cannot be opened: no permission",
         {},
         [](sim::Vimc &v) { v.media->open_error = EACCES; },
         "Pipeline: cannot open /dev/media0 to look for the media device of /dev/video2"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Vimc v;
        Result r = tool_run::run(record_args("/dev/video2", c.more), [&] {
            v = sim::add_vimc();
            c.spoil(v);
        });
        // The whole output is compared, not a prefix: after the reason nothing more may be
        // printed, so the setup has to stop there.
        EXPECT_EQ(r.out, "Found v4l2 capture device /dev/video2.\n" + c.line + "\n");
        EXPECT_LT(r.setup, 0);
        // An exit status keeps eight bits, so -1 arrives as 255.
        EXPECT_EQ(r.status(), 255);
        // The failures strike at different depths, some with the capture node and subdevices
        // already open, and each path has to give back what it took.
        EXPECT_EQ(r.leaks, "");
    }
}

// A node without V4L2_CAP_IO_MC, or one that no media device holds, is set
// up as it always was, with no request the media-controller path makes. A
// media device is absent when its node is not there, or its open says
// there is no device behind it.
TEST(MediaSetup, OtherNodesAreLeftAsToday) {
    // `io_mc` tells whether the node still claims V4L2_CAP_IO_MC, and so whether a search for its
    // media device is expected.
    struct Case {
        const char *what;
        bool io_mc;
        std::function<void(sim::Vimc &)> spoil;
    };
    // ENODEV and ENXIO count as no media device and let the setup go on. EACCES and EMFILE, in the
    // test above, stop it, because the device that could not be opened may be the one that holds
    // the node.
    const Case cases[] = {
        {"no V4L2_CAP_IO_MC, though a media device holds it", false,
         [](sim::Vimc &v) { v.videos[2]->config.capabilities &= ~V4L2_CAP_IO_MC; }},
        {"V4L2_CAP_IO_MC, but no media device", true,
         [](sim::Vimc &) { sim::remove_node("/dev/media0"); }},
        {"V4L2_CAP_IO_MC, and the media device's driver is gone", true,
         [](sim::Vimc &v) { v.media->open_error = ENODEV; }},
        {"V4L2_CAP_IO_MC, and no device behind the media device's node", true,
         [](sim::Vimc &v) { v.media->open_error = ENXIO; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = tool_run::run(record_args("/dev/video2"), [&] {
            sim::Vimc v = sim::add_vimc();
            c.spoil(v);
        });
        EXPECT_EQ(r.out.find("Pipeline:"), std::string::npos) << r.out;
        EXPECT_EQ(sim::count_of(VIDIOC_SUBDEV_S_FMT), 0);
        // The topology is not asked for either, so the path is left before the media graph is
        // read, not merely before a format is set.
        EXPECT_EQ(sim::count_of(MEDIA_IOC_G_TOPOLOGY), 0);
        // vimc's node as it comes up does not stream: the setup goes on as
        // before and the stream's start says so.
        EXPECT_NE(r.out.find("VIDIOC_STREAMON error"), std::string::npos) << r.out;
        // The device number is read with fstat to find the media device. The count shows that a
        // node without the capability skips even this step, while the other rows take it and then
        // find nothing.
        long numbers_read = 0;
        for (const sim::Call &call : r.calls) {
            numbers_read += call.op == sim::Op::fstat ? 1 : 0;
        }
        EXPECT_EQ(numbers_read > 0, c.io_mc);
    }
    ::unlink(recording().c_str());
}

// The media device is found wherever it is: past a media device that
// cannot be opened, and whatever the node's path says when it is looked at
// again, since the number is read from the descriptor already open.
TEST(MediaSetup, TheMediaDeviceIsFoundFromTheOpenNode) {
    struct Case {
        const char *what;
        std::function<void(sim::Vimc &)> spoil;
    };
    // An EACCES on /dev/media0 ended the setup in the failure test, where no other media device
    // was left to try. Here the same error is passed over, because a later device turns out to
    // hold the node.
    const Case cases[] = {
        {"another media device before it that cannot be opened",
         [](sim::Vimc &v) {
             // The vimc's media device gets the name /dev/media1 first; /dev/media0 then goes to a
             // device with an empty graph that refuses to open. A search that gave up at the first
             // failure would not reach the right one.
             sim::add_node("/dev/media1", v.media);
             auto other = std::make_shared<sim::MediaNode>(sim::MediaGraph{});
             other->open_error = EACCES;
             sim::add_node("/dev/media0", other);
         }},
        {"the node's path cannot be looked at once it is open",
         [](sim::Vimc &v) { v.videos[2]->stat_error = EACCES; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Vimc v;
        Result r = tool_run::run(record_args("/dev/video2"), [&] {
            v = sim::add_vimc();
            c.spoil(v);
        });
        // The expected text is the one for an untouched vimc, so neither obstacle may leave a
        // trace in the output.
        EXPECT_EQ(r.out.rfind(setup_lines("/dev/video2",
                                          "Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > "
                                          "Scaler > /dev/video2 RGB3",
                                          "RGB3", "640x480@30"),
                              0),
                  0u)
            << r.out;
        EXPECT_EQ(r.run, 0);
        EXPECT_EQ(r.leaks, "");
        EXPECT_EQ(v.videos[2]->streamons, 1);
    }
    ::unlink(recording().c_str());
}

} // namespace
