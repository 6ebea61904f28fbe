"""vimc, the kernel's media-controller camera, with its pipeline set by hand
as the user of such a board sets it today: media-ctl for the formats on
the pads, v4l2-ctl for the capture node's. Its capture nodes have no
streaming parameters (VIDIOC_S_PARM) and a step-wise size range; each one
records, with -fmt naming the format set there, the frame v4l2-ctl
records, and shows on vfb, at 16 and at 32 bpp, exactly the reference
conversion (formats.py) of that frame: Bayer on the raw nodes, BGR on the
node behind the debayer and the scaler."""
import pytest

import formats
import vivid as v
from test_formats import skip_unless_proof_target

pytestmark = pytest.mark.guest("screen")

# Half of vimc's default 640x480, so that its software pipeline and the
# Python reference stay quick under TCG.
WIDTH, HEIGHT = 320, 240
XRES, YRES = 640, 480
SIZE = f"{WIDTH}x{HEIGHT}"

# The pipeline as a user sets it: every pad of the graph to the format the
# next one takes, 8-bit RGGB from the sensors, BGR after the debayers. A
# stream start validates links beyond the node's own: with only Sensor A
# set, Raw Capture 0 refuses VIDIOC_STREAMON until its branch through the
# debayer and the scaler agrees too.
PADS = [f'"{e}":{p}[fmt:{code}/{SIZE}]' for e, p, code in (
    ("Sensor A", 0, "SRGGB8_1X8"), ("Sensor B", 0, "SRGGB8_1X8"),
    ("Debayer A", 0, "SRGGB8_1X8"), ("Debayer A", 1, "BGR888_1X24"),
    ("Debayer B", 0, "SRGGB8_1X8"), ("Debayer B", 1, "BGR888_1X24"),
    ("Scaler", 0, "BGR888_1X24"), ("Scaler", 1, "BGR888_1X24"))]
# Each capture node, its format, bytes per pixel, and the path the run's
# Pipeline line names: the pads as they were set, left as they are.
CAPTURE = [("Raw Capture 0", "RGGB", 1, f"Sensor A SRGGB8_1X8 {SIZE} > {{node}} RGGB"),
           ("Raw Capture 1", "RGGB", 1, f"Sensor B SRGGB8_1X8 {SIZE} > {{node}} RGGB"),
           ("RGB/YUV Capture", "BGR3", 3,
            f"Sensor A SRGGB8_1X8 {SIZE} > Debayer A BGR888_1X24 > Scaler > {{node}} BGR3")]


def _script(board, lines):
    # A script of its own is a new shell: the helpers are sourced again.
    return ("\n".join([f". {board.lab.lib}", "set -e"] + lines) + "\n").encode()


@pytest.mark.parametrize("entity,fmt,depth,path", [
    pytest.param(*c, id=i) for c, i in zip(CAPTURE, ("raw0", "raw1", "rgb"))])
def test_hand_set_pipeline(board, entity, fmt, depth, path):
    skip_unless_proof_target(board, "v4l2-ctl", "media-ctl")
    board.modprobe("vimc")
    media = board.media_device("vimc")
    # The sensors' overlay off and a still pattern of many colours (as on
    # vivid, the picture controls away from their defaults), so that every
    # frame is the same and its samples not only 0 and 255.
    lines = [f"m='media-ctl -d {media}'"]
    lines += [f"$m -V '{p}'" for p in PADS]
    lines += [f"v4l2-ctl -d $($m -e '{e}') --set-fmt-video=width={WIDTH},height={HEIGHT},"
              f"pixelformat={f}" for e, f, _, _ in CAPTURE]
    lines += [f"v4l2-ctl -d $($m -e '{s}') -c show_information=2,test_pattern=4,"
              "brightness=140,contrast=100,saturation=90,hue=10" for s in ("Sensor A", "Sensor B")]
    lines += [f"node=$($m -e '{entity}')", "echo $node >node",
              f"st=0; lumograb -d $node -fmt {fmt} -t 0 -of rec.raw >rec.out 2>rec.err </dev/null "
              "|| st=$?; echo $st >rec.status",
              "v4l2-ctl -d $node --stream-mmap --stream-count=1 --stream-to=ref.raw"]
    board.put_bytes("setup.sh", _script(board, lines))
    board.sh("sh setup.sh", timeout=600)
    node = board.read("node").decode().strip()
    image = WIDTH * HEIGHT * depth
    setup = [b"Found v4l2 capture device %s." % node.encode(),
             b"Pipeline: " + path.format(node=node).encode(),
             b"pixelformat (output by camera): " + fmt.encode(),
             # No frame-rate control: the line shows the rate asked for.
             v.mode_line(WIDTH, HEIGHT, 30, image)]
    rec = board.result("rec")
    assert (rec.status, rec.err, rec.out) == (0, b"", v.text(setup)), rec
    frame = board.read("rec.raw")
    assert len(frame) == image and frame == board.read("ref.raw"), \
        "the tool's frame is not the one v4l2-ctl records"
    rows = formats.to_rgb(frame, fmt, WIDTH, HEIGHT, [WIDTH * depth])
    for bpp in (16, 32):
        board.load_vfb(f"{XRES}x{YRES}-{bpp}")
        stride = XRES * bpp // 8
        board.sh(f"fb_dump before{bpp}.raw")
        show = board.run(f"show{bpp}", "-d", node, "-fmt", fmt, "-t", "0")
        board.sh(f"fb_dump after{bpp}.raw")
        board.unload("vfb")
        assert (show.status, show.err, show.out) == (0, b"", v.text(setup)), show
        before, after = board.read(f"before{bpp}.raw"), board.read(f"after{bpp}.raw")
        page = stride * YRES
        assert len(after) >= 3 * page and after[:page] == before[:page], "page 0 was written"
        # A one-frame pass draws into the first back page, at its top-left.
        line = WIDTH * bpp // 8
        shown = b"".join(after[page + y * stride:page + y * stride + line] for y in range(HEIGHT))
        want = formats.picture(rows, formats.VFB_LAYOUTS[bpp])
        if shown != want:
            size = bpp // 8
            px = next(i for i in range(0, len(want), size) if shown[i:i + size] != want[i:i + size])
            px //= size
            at = slice(px * size, (px + 1) * size)
            pytest.fail(f"{entity} at {bpp} bpp: the screen differs from the reference first at "
                        f"pixel {px % WIDTH},{px // WIDTH}: shown {shown[at].hex()}, reference "
                        f"{want[at].hex()}")
        rest = [after[page + y * stride + (line if y < HEIGHT else 0):page + (y + 1) * stride]
                for y in range(YRES)]
        old = [before[page + y * stride + (line if y < HEIGHT else 0):page + (y + 1) * stride]
               for y in range(YRES)]
        assert rest == old, f"{bpp} bpp: the back page was written outside the picture"
