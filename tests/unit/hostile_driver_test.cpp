// Drivers that misbehave, as one table: each run of the whole tool against
// such a camera or framebuffer prints its defined lines, ends with its
// defined result and releases everything. The simulated buffers and
// framebuffer memory are exactly as long as the driver says, so under the
// sanitizers any read or write past their end fails the test.
#include "tool_run.h"

#include "sim_drm.h"
#include "sim_fb.h"
#include "sim_media.h"
#include "sim_v4l2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using tool_run::Result;

namespace {

constexpr uint32_t W = 64;
constexpr uint32_t H = 48;
const std::string FOUND = "Found v4l2 capture device /dev/video0.\n";
const std::string PIXFMT = "pixelformat (output by camera): YUYV\n";
const std::string SETUP_OUT = FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 6144\n";
const std::string LOOP = "loop 1 done!\n";

struct Case {
    const char *what;
    bool record;
    void (*camera)(sim::VideoConfig &);
    void (*screen)(sim::FbConfig &);
    std::string out;
    int run;
    // Bytes the recording must hold at the end (record mode).
    long recorded = 0;
    // Extra simulator rules armed before the run.
    void (*rules)() = nullptr;
    // A node of a format in several buffers: run on the multi-planar API
    // only.
    bool mplane_only = false;
};

void none(sim::VideoConfig &) {}
void plain(sim::FbConfig &) {}

std::string pass_pans_refused() {
    return "FBIOPAN_DISPLAY1 failed\nFBIOPAN_DISPLAY2 failed\nFBIOPAN_DISPLAY1 failed\n"
           "FBIOPAN_DISPLAY2 failed\nFBIOPAN_DISPLAY failed\n";
}

const std::string NO_FRAME = "No frame from the capture device\n";
const std::string TOO_SMALL = "Image size exceeds the capture buffer size\n";
const std::string BAD_FRAME = "VIDIOC_DQBUF failed.\n";
const long FRAME = W * H * 2;
constexpr uint32_t HEADER = 128;

// A node that offers only the multi-planar API and puts a header of
// HEADER bytes before each picture, as vivid's multi-planar mode does.
void with_header(sim::VideoConfig &c) {
    c.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    c.data_offset = HEADER;
}
const std::string SETUP_HEADER = FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 6272\n";

// NM12 in two buffers on a multi-planar node, each plane with a header of
// its own: luma 3072 bytes after 128, chroma 1536 after 32.
constexpr uint32_t LUMA = W * H;
constexpr uint32_t CHROMA = W * H / 2;
constexpr uint32_t CHROMA_HEADER = 32;
void two_buffers(sim::VideoConfig &c) {
    with_header(c);
    c.formats[0].pixelformat = V4L2_PIX_FMT_NV12M;
    c.later_data_offset = CHROMA_HEADER;
}
const std::string SETUP_NM12 = FOUND + "pixelformat (output by camera): NM12\n" +
                               "\t WxH@fps = 64x48@15\t Image size = 4768\n";
const std::string NM12_LINE = FOUND + "pixelformat (output by camera): NM12\n";

// A compressed stream: each frame as long as its bytesused, which varies.
void mjpg(sim::VideoConfig &c) {
    c.formats[0].pixelformat = V4L2_PIX_FMT_MJPEG;
}
const std::string SETUP_MJPG = FOUND + "pixelformat (output by camera): MJPG\n" +
                               "\t WxH@fps = 64x48@15\t Image size = 3072\n";
long compressed_frames(long count, uint32_t sizeimage) {
    long total = 0;
    for (long seq = 0; seq < count; ++seq) {
        total += sim::compressed_bytesused(seq, sizeimage);
    }
    return total;
}

const Case cases[] = {
    {"fewer buffers granted than asked", false, [](sim::VideoConfig &c) { c.grant_buffers = 2; },
     plain, SETUP_OUT + "VIDIOC_QUERYBUF error\nstart_capturing failed\n", -1},
    {"more buffers granted than asked", false, [](sim::VideoConfig &c) { c.grant_buffers = 5; },
     plain, SETUP_OUT + LOOP, 0},
    {"image size larger than the buffer, recording", true,
     [](sim::VideoConfig &c) {
         c.sizeimage = 3 * FRAME;
         c.buffer_length = FRAME;
     },
     plain, FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 18432\n" + TOO_SMALL, -1, 0},
    {"image size larger than the buffer, display", false,
     [](sim::VideoConfig &c) {
         c.sizeimage = 3 * FRAME;
         c.buffer_length = FRAME;
     },
     plain, FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 18432\n" + LOOP, 0},
    {"bytesused 0, recording", true, [](sim::VideoConfig &c) { c.zero_bytesused = true; }, plain,
     SETUP_OUT + LOOP, 0, 8 * FRAME},
    {"bytesused 0, display", false, [](sim::VideoConfig &c) { c.zero_bytesused = true; }, plain,
     SETUP_OUT + LOOP, 0},
    {"dequeued index outside 0..2", false, [](sim::VideoConfig &c) { c.bad_index_at = 2; }, plain,
     SETUP_OUT + BAD_FRAME + LOOP, -1},
    // The size the driver settled on is the one read.
    {"frame size adjusted down, display", false,
     [](sim::VideoConfig &c) {
         c.adjust_width = 32;
         c.adjust_height = 24;
     },
     plain, FOUND + PIXFMT + "\t WxH@fps = 32x24@15\t Image size = 1536\n" + LOOP, 0},
    {"frame size adjusted down, recording", true,
     [](sim::VideoConfig &c) {
         c.adjust_width = 32;
         c.adjust_height = 24;
     },
     plain, FOUND + PIXFMT + "\t WxH@fps = 32x24@15\t Image size = 1536\n" + LOOP, 0, 8 * 1536},
    {"frame size adjusted up", false,
     [](sim::VideoConfig &c) {
         c.adjust_width = 80;
         c.adjust_height = 60;
     },
     [](sim::FbConfig &f) {
         f.xres = 80;
         f.yres = 60;
     },
     FOUND + PIXFMT + "\t WxH@fps = 80x60@15\t Image size = 9600\n" + LOOP, 0},
    {"padded lines, display", false, [](sim::VideoConfig &c) { c.bytesperline = W * 2 + 64; },
     plain, FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 9216\n" + LOOP, 0},
    // Lines that overlap: the frame is not read as if they did not.
    {"line distance shorter than a line, display", false,
     [](sim::VideoConfig &c) { c.bytesperline = W * 2 - 8; }, plain,
     FOUND + PIXFMT + "Pixel format YUYV 64x48 does not fit in its line length\n",
     tool_run::NOT_REACHED},
    {"image size smaller than the picture, recording", true,
     [](sim::VideoConfig &c) { c.sizeimage = FRAME - 1; }, plain,
     FOUND + PIXFMT + "Pixel format YUYV 64x48 does not fit in its image size\n",
     tool_run::NOT_REACHED, -1},
    // Padding and all, as the driver delivered it.
    {"padded lines, recording", true, [](sim::VideoConfig &c) { c.bytesperline = W * 2 + 64; },
     plain, FOUND + PIXFMT + "\t WxH@fps = 64x48@15\t Image size = 9216\n" + LOOP, 0, 8 * 9216},
    {"G_PARM refused", false, [](sim::VideoConfig &c) { c.refuse_g_parm = true; }, plain,
     FOUND + PIXFMT + "VIDIOC_G_PARM failed\n\t WxH@fps = 64x48@30\t Image size = 6144\n" + LOOP,
     0},
    {"step-wise size list", false,
     [](sim::VideoConfig &c) {
         sim::FrameSize range{0, 0, {{1, 15}}};
         range.type = V4L2_FRMSIZE_TYPE_STEPWISE;
         range.stepwise = {16, 1920, 16, 16, 1080, 16};
         c.formats[0].sizes = {range};
     },
     plain, SETUP_OUT + LOOP, 0},
    {"frames stop coming", false, [](sim::VideoConfig &c) { c.stop_after_frames = 2; }, plain,
     SETUP_OUT + NO_FRAME + LOOP + NO_FRAME, -1},
    // Multi-planar frames: the picture lies between data_offset and
    // bytesused; numbers that put it outside the buffer are a bad frame.
    {"header before the picture, recording", true, with_header, plain, SETUP_HEADER + LOOP, 0,
     8 * FRAME},
    {"header and bytesused 0, recording", true,
     [](sim::VideoConfig &c) {
         with_header(c);
         c.zero_bytesused = true;
     },
     plain, SETUP_HEADER + LOOP, 0, 8 * FRAME},
    {"short bytesused, recording", true,
     [](sim::VideoConfig &c) {
         with_header(c);
         c.report_bytesused = HEADER + 1000;
     },
     plain, SETUP_HEADER + LOOP, 0, 8 * 1000},
    {"bytesused past the buffer, recording", true,
     [](sim::VideoConfig &c) {
         with_header(c);
         c.report_bytesused = FRAME + HEADER + 4096;
     },
     plain, SETUP_HEADER + BAD_FRAME + LOOP + BAD_FRAME, -1, 0},
    {"data_offset past bytesused, recording", true,
     [](sim::VideoConfig &c) {
         with_header(c);
         c.report_data_offset = FRAME + HEADER + 1;
     },
     plain, SETUP_HEADER + BAD_FRAME + LOOP + BAD_FRAME, -1, 0},
    {"header before the picture, display", false, with_header, plain, SETUP_HEADER + LOOP, 0},
    {"data_offset pushes the picture past the buffer, display", false,
     [](sim::VideoConfig &c) {
         with_header(c);
         c.report_data_offset = HEADER + 2;
     },
     plain, SETUP_HEADER + BAD_FRAME + LOOP + BAD_FRAME, -1},
    // Compressed frames hold their bytesused, on either API.
    {"compressed frames, recording", true, mjpg, plain, SETUP_MJPG + LOOP, 0,
     compressed_frames(8, W *H)},
    {"compressed frames flagged by the driver alone, recording", true,
     [](sim::VideoConfig &c) {
         c.formats[0].pixelformat = v4l2_fourcc('Q', 'Q', 'Q', 'Q');
         c.formats[0].flags = V4L2_FMT_FLAG_COMPRESSED;
     },
     plain,
     FOUND + "pixelformat (output by camera): QQQQ\n\t WxH@fps = 64x48@15\t Image size = 6144\n" +
         LOOP,
     0, compressed_frames(8, FRAME)},
    {"compressed bytesused past the buffer, recording", true,
     [](sim::VideoConfig &c) {
         mjpg(c);
         c.report_bytesused = W * H + 1;
     },
     plain, SETUP_MJPG + BAD_FRAME + LOOP + BAD_FRAME, -1, 0},
    // Two buffers a frame: both planes from their data_offset, one after
    // the other; any plane's numbers outside its buffer make a bad frame.
    {"two buffers with headers, recording", true, two_buffers, plain, SETUP_NM12 + LOOP, 0,
     8 * (LUMA + CHROMA), nullptr, true},
    {"second plane's bytesused past its buffer, recording", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.report_later_bytesused = CHROMA + CHROMA_HEADER + 1;
     },
     plain, SETUP_NM12 + BAD_FRAME + LOOP + BAD_FRAME, -1, 0, nullptr, true},
    {"second plane's data_offset past its bytesused, recording", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.report_later_data_offset = CHROMA + CHROMA_HEADER + 1;
     },
     plain, SETUP_NM12 + BAD_FRAME + LOOP + BAD_FRAME, -1, 0, nullptr, true},
    {"second plane's data_offset pushes the chroma past its buffer, display", false,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.report_later_data_offset = CHROMA_HEADER + 1;
     },
     plain, SETUP_NM12 + BAD_FRAME + LOOP + BAD_FRAME, -1, 0, nullptr, true},
    {"second plane's buffer shorter than its image size, recording", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.later_buffer_length = CHROMA;
     },
     plain, SETUP_NM12 + TOO_SMALL, -1, 0, nullptr, true},
    {"second plane's buffer shorter than the chroma, display", false,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.later_buffer_length = CHROMA - 1;
     },
     plain, SETUP_NM12 + TOO_SMALL, -1, 0, nullptr, true},
    {"a dequeue that reports one plane of two", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.report_planes = 1;
     },
     plain, SETUP_NM12 + BAD_FRAME + LOOP + BAD_FRAME, -1, 0, nullptr, true},
    {"plane count the format does not have", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.formats[0].planes = 1;
     },
     plain, NM12_LINE + "Pixel format NM12 64x48 comes in 1 planes, not 2\n", tool_run::NOT_REACHED,
     -1, nullptr, true},
    {"chroma lines shorter than the width", false,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.later_bytesperline = W - 2;
     },
     plain, NM12_LINE + "Pixel format NM12 64x48 does not fit in its line length\n",
     tool_run::NOT_REACHED, 0, nullptr, true},
    {"chroma image size too small", true,
     [](sim::VideoConfig &c) {
         two_buffers(c);
         c.data_offset = 0;
         c.later_data_offset = 0;
         c.later_sizeimage = CHROMA - 1;
     },
     plain, NM12_LINE + "Pixel format NM12 64x48 does not fit in its image size\n",
     tool_run::NOT_REACHED, -1, nullptr, true},
    {"framebuffer at 24 bits per pixel", false, none,
     [](sim::FbConfig &f) { f.bits_per_pixel = 24; },
     SETUP_OUT + "Frame buffer depth of 24 bits per pixel is not supported, 16 is needed\n", -1},
    {"framebuffer at 32 bits per pixel", false, none,
     [](sim::FbConfig &f) { f.bits_per_pixel = 32; },
     SETUP_OUT + "Frame buffer depth of 32 bits per pixel is not supported, 16 is needed\n", -1},
    {"written-back virtual height too small", false, none,
     [](sim::FbConfig &f) { f.max_yres_virtual = 2 * H; },
     SETUP_OUT + "Frame buffer virtual height 96 is below three screens of 48 lines\n", -1},
    {"padded lines", false, none, [](sim::FbConfig &f) { f.line_length = W * 2 + 24; },
     SETUP_OUT + LOOP, 0},
    {"cannot pan", false, none, plain, SETUP_OUT + pass_pans_refused() + LOOP + pass_pans_refused(),
     -1, 0, [] { sim::fail(sim::Op::ioctl, FBIOPAN_DISPLAY, 1, EINVAL, -1); }},
};

long file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The whole table on a single-planar node and again on one that offers
// only the multi-planar API (without a header, so every line stays).
TEST(HostileDrivers, EachGetsItsLineAndACleanEnd) {
    const std::string path = "/tmp/lumograb-hostile-" + std::to_string(::getpid()) + ".yuv";
    for (int round = 0; round < 2; ++round) {
        const bool mplane = round == 1;
        for (const Case &c : cases) {
            if (c.mplane_only && !mplane) {
                continue;
            }
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(mplane ? "multi-planar" : "single-planar");
            std::shared_ptr<sim::VideoNode> cam;
            std::shared_ptr<sim::FbNode> fb;
            std::vector<std::string> args = {"-t", "1", "-loop", "1"};
            if (c.record) {
                args.insert(args.end(), {"-of", path});
            }
            // A setup that fails creates no file (-1 below).
            ::unlink(path.c_str());
            Result r = tool_run::run(args, [&] {
                sim::VideoConfig cfg = sim::simple_camera({{W, H}});
                cfg.timeperframe = {1, 15};
                cfg.frame_period_us = 250000;
                if (mplane) {
                    cfg.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
                }
                c.camera(cfg);
                cam = sim::add_video("/dev/video0", cfg);
                if (cfg.formats[0].sizes[0].type == V4L2_FRMSIZE_TYPE_STEPWISE) {
                    // The size the input runs at now, within the range.
                    cam->fmt.fmt.pix.width = W;
                    cam->fmt.fmt.pix.height = H;
                    cam->fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
                }
                if (!c.record) {
                    sim::FbConfig f;
                    f.xres = W;
                    f.yres = H;
                    c.screen(f);
                    fb = sim::add_fb("/dev/fb0", f);
                }
                if (c.rules != nullptr) {
                    c.rules();
                }
            });
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.run, c.run);
            EXPECT_EQ(r.status(), c.run == tool_run::NOT_REACHED ? 255 : (c.run < 0 ? 1 : 0));
            EXPECT_EQ(r.leaks, "");
            if (c.record) {
                EXPECT_EQ(file_size(path), c.recorded);
            }
            if (fb != nullptr && cam->streamons > 0) {
                // Back on page 0, which was never written.
                EXPECT_EQ(fb->var.yoffset, 0u);
                size_t line = fb->config.line_length != 0 ? fb->config.line_length : W * 2;
                EXPECT_EQ(fb->changed(0, line * fb->var.yres), 0u);
                if (c.run == 0) {
                    EXPECT_GT(fb->changed_total(), 0u);
                }
            }
        }
    }
    ::unlink(path.c_str());
}

// Cards that misbehave, as one table: a display run on each prints its
// defined lines and ends with its defined result; the console's CRTC comes
// back, no buffer on view is written, and every buffer, framebuffer,
// mapping and descriptor is released by the tool itself. Dumb buffers are
// exactly as long as the card says, so the sanitizers catch any write past
// their end.
struct CardCase {
    const char *what;
    void (*edit)(sim::DrmConfig &);
    std::string out;
    int run;
};

// The card's line, and why the YUYV frames are converted.
const std::string DISPLAY = "Display: /dev/dri/card0 Virtual-1 320x200 XR24\n"
                            "Display: camera buffers not shown directly: the primary plane of "
                            "Virtual-1 does not take YUYV\n";
const std::string FLIP_LOST = "DRM page flip did not complete\n";

const CardCase card_cases[] = {
    {"lines padded by the card", [](sim::DrmConfig &c) { c.pitch_pad = 64; },
     SETUP_OUT + DISPLAY + LOOP, 0},
    {"a dumb buffer short of its lines", [](sim::DrmConfig &c) { c.size_short = 1; },
     SETUP_OUT + "Display: /dev/dri/card0: a dumb buffer of 255999 bytes does not hold 320x200 "
                 "pixels\n",
     -1},
    {"a screen mode of 0x0",
     [](sim::DrmConfig &c) {
         c.connectors[0].modes = {sim::drm_mode(0, 0, true)};
         c.connectors[0].encoder = 0;
         c.encoders[0].crtc = 0;
         c.crtcs[0] = sim::DrmCrtc{};
         c.crtcs[0].id = 37;
     },
     SETUP_OUT + "The output width or height is exceeding the resolution of the screen.\n"
                 "wxh: 64x48, screen wxh: 0x0\n",
     -1},
    {"a mode appears between two answers", [](sim::DrmConfig &c) { c.mode_appears = true; },
     SETUP_OUT + DISPLAY + LOOP, 0},
    // Every wait for a flip gives up after its second: the third picture of
    // the first pass and each pass end wait (the waits make the passes
    // shorter).
    {"flip events with a length of 0", [](sim::DrmConfig &c) { c.broken_events = true; },
     SETUP_OUT + DISPLAY + FLIP_LOST + FLIP_LOST + LOOP + FLIP_LOST, -1},
    // The third picture waits in vain and its flip is refused while the
    // card is still busy; the pass end's mode set clears it.
    {"flips that never complete", [](sim::DrmConfig &c) { c.flips_never_complete = true; },
     SETUP_OUT + DISPLAY + FLIP_LOST + "DRM_IOCTL_MODE_PAGE_FLIP failed\n" + LOOP, -1},
    {"a display server holds the card", [](sim::DrmConfig &c) { c.master_held = true; },
     SETUP_OUT + "Display: /dev/dri/card0 is in use by another program: mode setting refused\n",
     -1},
};

TEST(HostileDrivers, CardsGetTheirLineAndACleanEnd) {
    for (const CardCase &c : card_cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<sim::DrmNode> card;
        sim::DrmConfig initial;
        Result r = tool_run::run({"-t", "1", "-loop", "1"}, [&] {
            sim::VideoConfig cfg = sim::simple_camera({{W, H}});
            cfg.timeperframe = {1, 15};
            cfg.frame_period_us = 250000;
            sim::add_video("/dev/video0", cfg);
            sim::DrmConfig d = sim::virtual_card(320, 200);
            c.edit(d);
            initial = d;
            card = sim::add_drm("/dev/dri/card0", d);
        });
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.run, c.run);
        EXPECT_EQ(r.leaks, "");
        EXPECT_EQ(card->freed_at_close, 0);
        EXPECT_EQ(card->torn, 0);
        EXPECT_EQ(card->config.crtcs[0].fb, initial.crtcs[0].fb);
        EXPECT_EQ(card->config.crtcs[0].mode_valid, initial.crtcs[0].mode_valid);
        EXPECT_EQ(card->config.crtcs[0].connectors, initial.crtcs[0].connectors);
        // A card the setup refused is never flipped.
        EXPECT_EQ(card->flips.empty(), c.out.find(DISPLAY) == std::string::npos);
    }
}

// Media devices whose graph or subdevices misbehave: each run of the setup
// on vimc's RGB/YUV Capture ends with one Pipeline line (or, where the
// graph is still sound, the pipeline set up as usual), and every
// descriptor is released. The topology arrays are exactly as long as the
// counts the tool hands over, so under the sanitizers a read past them
// fails the test.
struct GraphCase {
    const char *what;
    std::function<sim::MediaGraph()> graph;
    std::function<void(sim::Vimc &)> spoil;
    std::string line;
};

const std::string VIDEO2 = "Found v4l2 capture device /dev/video2.\n";
const std::string VIMC_LINE =
    "Pipeline: Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3\n";

void nothing(sim::Vimc &) {}

// The data link of vimc_graph()'s table `i` in the simulated topology.
media_v2_link &data_link(sim::Vimc &v, size_t i) {
    return v.media->links[v.media->links.size() - v.media->graph.links.size() + i];
}

const GraphCase graph_cases[] = {
    {"a loop upstream: the scaler and the debayer feed each other",
     [] {
         sim::MediaGraph g = sim::vimc_graph();
         g.links = {{sim::DEBAYER_A, 1, sim::SCALER, 0, true},
                    {sim::SCALER, 1, sim::DEBAYER_A, 0, true},
                    {sim::SCALER, 1, sim::RGB_YUV_CAPTURE, 0, true}};
         return g;
     },
     nothing, "Pipeline: the enabled links into Scaler go round in a loop\n"},
    {"a loop downstream: the scaler feeds the debayer back",
     [] {
         sim::MediaGraph g = sim::vimc_graph();
         g.links.push_back({sim::SCALER, 1, sim::DEBAYER_A, 0, true});
         return g;
     },
     nothing, "Pipeline: Debayer A pad 0 refuses GBR888_1X24 640x480\n"},
    {"counts that change once between the two calls", sim::vimc_graph,
     [](sim::Vimc &v) { v.media->grows = 1; }, VIMC_LINE},
    {"counts that change with every call", sim::vimc_graph,
     [](sim::Vimc &v) { v.media->grows = 1000; },
     "Pipeline: the topology of /dev/media0 keeps changing\n"},
    {"counts no graph has", sim::vimc_graph, [](sim::Vimc &v) { v.media->huge_count = 0xFFFFFFFF; },
     "Pipeline: /dev/media0 reports 4294967295 objects of one kind\n"},
    {"counts larger than what the driver writes", sim::vimc_graph,
     [](sim::Vimc &v) { v.media->overstated = 3; }, VIMC_LINE},
    {"a link from a pad that does not exist", sim::vimc_graph,
     [](sim::Vimc &v) { data_link(v, 7).source_id = 9999; }, ""},
    {"a pad of an entity that does not exist", sim::vimc_graph,
     [](sim::Vimc &v) {
         for (media_v2_pad &p : v.media->pads) {
             if (p.entity_id == v.media->entity_ids[sim::SCALER] && p.index == 1) {
                 p.entity_id = 4242;
             }
         }
     },
     ""},
    {"a name without its end", sim::vimc_graph,
     [](sim::Vimc &v) {
         media_v2_entity &e = v.media->entities[sim::SCALER];
         std::memset(e.name, 'S', sizeof e.name);
         data_link(v, 4).flags &= ~MEDIA_LNK_FL_ENABLED;
     },
     "Pipeline: " + std::string(64, 'S') + " pad 0 has no enabled link from a source\n"},
    {"a sensor that lists codes without end", sim::vimc_graph,
     [](sim::Vimc &v) { v.subdevs[sim::SENSOR_A]->config.endless = true; },
     "Pipeline: Debayer A pad 0 refuses BGR888_1X24 640x480\n"},
    {"a subdevice that refuses formats", sim::vimc_graph,
     [](sim::Vimc &v) { v.subdevs[sim::SCALER]->config.refuse_s_fmt = EBUSY; },
     "Pipeline: VIDIOC_SUBDEV_S_FMT failed on Scaler pad 0\n"},
    {"a subdevice node that cannot be opened", sim::vimc_graph,
     [](sim::Vimc &v) { v.subdevs[sim::SCALER]->open_error = ENXIO; },
     "Pipeline: cannot open /dev/v4l-subdev5 of Scaler\n"},
};

TEST(HostileDrivers, MediaGraphsGetTheirLineAndACleanEnd) {
    const std::string path = "/tmp/lumograb-hostile-media-" + std::to_string(::getpid()) + ".raw";
    for (const GraphCase &c : graph_cases) {
        SCOPED_TRACE(c.what);
        std::string line = c.line;
        Result r = tool_run::run({"-d", "/dev/video2", "-t", "0", "-of", path}, [&] {
            sim::Vimc v = sim::add_vimc(c.graph());
            c.spoil(v);
            if (line.empty()) {
                // A dangling id names the link it is in.
                for (const media_v2_link &l : v.media->links) {
                    if (l.source_id == 9999 || l.id == data_link(v, 7).id) {
                        line = "Pipeline: link " + std::to_string(l.id) +
                               " names a pad or entity the topology does not hold\n";
                        break;
                    }
                }
            }
        });
        if (line == VIMC_LINE) {
            EXPECT_EQ(r.out.rfind(VIDEO2 + line, 0), 0u) << r.out;
            EXPECT_EQ(r.run, 0);
        } else {
            EXPECT_EQ(r.out, VIDEO2 + line);
            EXPECT_EQ(r.status(), 255);
        }
        EXPECT_EQ(r.leaks, "");
    }
    ::unlink(path.c_str());
}

} // namespace
