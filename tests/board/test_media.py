"""Media-controller pipelines on vimc, the kernel's media-controller test
driver, in its default topology: Sensor A feeds Raw Capture 0 and Debayer
A, which feeds the Scaler and RGB/YUV Capture; Sensor B feeds Raw Capture 1
(and Debayer B, whose link to the Scaler is off). None of the three capture
nodes streams as the driver comes up: the sensors start at RGB888_1X24, the
debayers' inputs at SRGGB8_1X8.

- Each capture node, vimc just loaded and nothing set by hand: the tool
  sets the pipeline up itself, prints its Pipeline line and records whole
  frames, each byte-equal to the frame v4l2-ctl records once media-ctl and
  v4l2-ctl have set the same pipeline by hand.
- A pipeline set by hand at 320x240: the tool changes nothing (every pad's
  format as media-ctl prints it is the same after the run) and records at
  320x240.
- Each capture node shows its picture on vfb at 32 bpp, vimc just loaded:
  the view is back on page 0 after the run, page 0 as it was, and pages 1
  and 2 hold the picture: RGB/YUV Capture's RGB3 frame byte for byte (the
  R, G, B of every pixel), the raw nodes' Bayer frames as the same picture
  on both pages, the colour bars' many colours.
- A link disabled by hand, and -fmt naming a format that no code of the
  pipeline can carry: one Pipeline line, status 255.
"""
import shlex

import pytest

# The sensor's first Bayer code (the debayer takes no other kind), the
# debayer's first RGB code: what the tool chooses, and what by_hand sets.
BAYER = "SBGGR8_1X8"
RGB = "GBR888_1X24"

NODES = [
    pytest.param("Raw Capture 0", "Sensor A {size} > {node} BA81", "BA81", 1, id="raw0"),
    pytest.param("Raw Capture 1", "Sensor B {size} > {node} BA81", "BA81", 1, id="raw1"),
    pytest.param("RGB/YUV Capture",
                 "Sensor A {size} > Debayer A " + RGB + " > Scaler > {node} RGB3", "RGB3", 3,
                 id="rgb"),
]


def tools(board):
    for tool in ("media-ctl", "v4l2-ctl"):
        if not board.lab.has_program(tool):
            pytest.skip(f"the target has no {tool} (v4l-utils)")


def fresh_vimc(board):
    """vimc loaded afresh, in its default topology, with the sensors'
    counters off the picture so that frames compare; its media device."""
    tools(board)
    if "vimc" in board.lab.loaded:
        board.sh("rmmod vimc")
        board.lab.loaded.remove("vimc")
    board.modprobe("vimc")
    media = board.media_device("vimc")
    for sensor in ("Sensor A", "Sensor B"):
        board.sh(f"v4l2-ctl -d $(media-ctl -d {media} -e {shlex.quote(sensor)}) "
                 "-c show_information=2")
    return media


def node_of(board, media, entity):
    out = board.sh(f"media-ctl -d {media} -e {shlex.quote(entity)}")
    return [line.strip() for line in out if line.strip().startswith("/dev/")][0]


def pad_fmt(board, media, entity, pad, code, size):
    fmt = f'"{entity}":{pad} [fmt:{code}/{size}]'
    board.sh(f"media-ctl -d {media} -V {shlex.quote(fmt)}")


def node_fmt(board, node, size, fourcc):
    w, h = size.split("x")
    board.sh(f"v4l2-ctl -d {node} --set-fmt-video width={w},height={h},pixelformat={fourcc}")


def by_hand(board, media, entity, size):
    """The pipeline of the node of ENTITY set by hand, every pad and every
    capture node the pipeline reaches, as the tool is to set it."""
    sensor, debayer = ("Sensor B", "Debayer B") if entity == "Raw Capture 1" else \
        ("Sensor A", "Debayer A")
    pad_fmt(board, media, sensor, 0, BAYER, size)
    pad_fmt(board, media, debayer, 0, BAYER, size)
    if sensor == "Sensor B":
        node_fmt(board, node_of(board, media, "Raw Capture 1"), size, "BA81")
        return
    pad_fmt(board, media, debayer, 1, RGB, size)
    pad_fmt(board, media, "Scaler", 0, RGB, size)
    node_fmt(board, node_of(board, media, "Raw Capture 0"), size, "BA81")
    node_fmt(board, node_of(board, media, "RGB/YUV Capture"), size, "RGB3")


def setup_lines(node, pipeline, fourcc, w, h, bpp):
    return (f"Found v4l2 capture device {node}.\nPipeline: {pipeline}\n"
            f"pixelformat (output by camera): {fourcc}\n"
            f"\t WxH@fps = {w}x{h}@30\t Image size = {w * h * bpp}\n").encode()


@pytest.mark.parametrize("entity,pipeline,fourcc,bpp", NODES)
def test_default_topology_streams_as_set_by_hand(board, entity, pipeline, fourcc, bpp):
    media = fresh_vimc(board)
    node = node_of(board, media, entity)
    by_hand(board, media, entity, "640x480")
    board.sh(f"v4l2-ctl -d {node} --stream-mmap --stream-count=3 --stream-to=ref.raw")
    ref = board.read("ref.raw")

    fresh_vimc(board)
    # vimc debayers in software: under QEMU TCG a frame of the RGB node
    # takes most of a second.
    got = board.run("auto", "-d", node, "-t", "3", "-of", board.path("auto.raw"))
    assert (got.status, got.err) == (0, b""), got
    line = pipeline.format(size=f"{BAYER} 640x480", node=node)
    assert got.out == setup_lines(node, line, fourcc, 640, 480, bpp)
    frame = 640 * 480 * bpp
    rec = board.read("auto.raw")
    assert len(ref) >= frame and len(rec) >= 2 * frame and len(rec) % frame == 0, \
        f"{len(rec)} bytes recorded, {len(ref)} by v4l2-ctl, frames of {frame}"
    bad = [i for i in range(len(rec) // frame) if rec[i * frame:(i + 1) * frame] != ref[:frame]]
    assert not bad, f"frames {bad} differ from v4l2-ctl's"


def test_pipeline_set_by_hand_is_left_as_it_was(board):
    media = fresh_vimc(board)
    by_hand(board, media, "RGB/YUV Capture", "320x240")
    node = node_of(board, media, "RGB/YUV Capture")
    before = board.sh(f"media-ctl -d {media} -p")
    got = board.run("small", "-d", node, "-t", "1", "-of", board.path("small.raw"))
    after = board.sh(f"media-ctl -d {media} -p")
    assert (got.status, got.err) == (0, b""), got
    line = f"Sensor A {BAYER} 320x240 > Debayer A {RGB} > Scaler > {node} RGB3"
    assert got.out == setup_lines(node, line, "RGB3", 320, 240, 3)
    assert after == before, "the tool changed a pipeline set by hand"
    rec = board.read("small.raw")
    assert rec and len(rec) % (320 * 240 * 3) == 0, f"{len(rec)} bytes: no whole 320x240 frames"


FAILURES = [
    pytest.param('"Debayer A":1 -> "Scaler":0 [0]', [],
                 "Scaler pad 0 has no enabled link from a source", id="link-disabled"),
    pytest.param(None, ["-fmt", "YUYV"], "{node} makes no YUYV of any code that reaches it",
                 id="fmt-impossible"),
]


@pytest.mark.parametrize("link,args,line", FAILURES)
def test_pipeline_that_cannot_stream_fails_with_its_line(board, link, args, line):
    media = fresh_vimc(board)
    node = node_of(board, media, "RGB/YUV Capture")
    if link:
        board.sh(f"media-ctl -d {media} -l {shlex.quote(link)}")
    got = board.run("fail", "-d", node, *args, "-t", "1", "-of", board.path("fail.raw"))
    assert got.status == 255, got
    assert got.out == (f"Found v4l2 capture device {node}.\nPipeline: "
                       + line.format(node=node) + "\n").encode()


# Virtual size and pan position after a run: three pages, page 0 on view.
PUT_BACK = b"640,1440\n0,0\n"
PAGE = 640 * 480 * 4


@pytest.mark.guest("screen")
@pytest.mark.vfb("640x480-32")
@pytest.mark.parametrize("entity,pipeline,fourcc,bpp", NODES)
def test_default_topology_on_screen(board, vfb, entity, pipeline, fourcc, bpp):
    media = fresh_vimc(board)
    node = node_of(board, media, entity)
    lines = setup_lines(node, pipeline.format(size=f"{BAYER} 640x480", node=node), fourcc, 640,
                        480, bpp)
    board.sh("fb_dump before.raw")
    before = board.read("before.raw")
    got = board.run("rec", "-d", node, "-t", "0", "-of", board.path("rec.raw"))
    assert (got.status, got.out, got.err) == (0, lines, b""), got
    # Two frames at least, one for each back page.
    got = board.run("show", "-d", node, "-t", "3")
    assert (got.status, got.out, got.err) == (0, lines, b""), got
    board.sh("fb_state show.fb && fb_dump show.raw")
    assert board.read("show.fb") == PUT_BACK
    shown = board.read("show.raw")
    assert len(shown) >= 3 * PAGE, f"{len(shown)} bytes: not three pages"
    assert shown[:PAGE] == before[:PAGE], "page 0 was written"
    pages = [shown[p * PAGE:(p + 1) * PAGE] for p in (1, 2)]
    rgb = [bytes(b for i, b in enumerate(page) if i % 4 != 3) for page in pages]
    if fourcc == "RGB3":
        frame = board.read("rec.raw")
        assert rgb[0] == frame and rgb[1] == frame, "the back pages do not hold the frame"
    else:
        assert rgb[0] == rgb[1], "the two back pages show different pictures"
        colours = {rgb[0][i:i + 3] for i in range(0, len(rgb[0]), 3 * 97)}
        assert len(colours) >= 8, f"{len(colours)} colours: no colour bars on the screen"
