"""Display mode on vfb, overlay off so that frames are comparable: after
each run the view is back on page 0 of a virtual screen three pages high,
page 0 is as it was, and pages 1 and 2 hold the conversion of a frame
recorded under the same settings; and Ctrl-C in the middle of a pass."""
import pytest

import picture
import vivid as v

pytestmark = pytest.mark.guest("screen")

# Virtual size and pan position after a run: three pages, page 0 on view.
PUT_BACK = b"640,1440\n0,0\n"


def show(board, name, args, lines):
    got = board.run(name, *args)
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(lines)
    board.sh(f"fb_state {name}.fb && fb_dump {name}.raw")
    assert board.read(f"{name}.fb") == PUT_BACK
    return board.fetch(f"{name}.raw")


def record(board, name, args, lines):
    got = board.run(name, *args, "-t", "0", "-of", board.path(f"{name}.yuv"))
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(lines)
    return board.fetch(f"{name}.yuv")


@pytest.mark.parametrize("params,size", [
    pytest.param([], 614400, id="single-planar"),
    # Only the multi-planar API, with its header before each picture.
    pytest.param(["multiplanar=2"], 614528, id="mplane"),
])
def test_display_rgb565(board, vfb, params, size):
    board.load_vivid(params)
    board.osd_off()
    board.sh("fb_dump before.raw")
    before = board.fetch("before.raw")
    m2 = record(board, "rec2", ["-m", "2"], v.setup(640, 480, 25, size))
    shown = show(board, "show2", ["-m", "2", "-t", "2"], v.setup(640, 480, 25, size))
    picture.pages(shown, 640, 480, before, m2, 640, 480)
    if params:
        return
    # The second, smaller picture covers only the top-left corner; the rest
    # of the back pages keeps the first picture. Its recording keeps the
    # rate index that 640x480 allowed.
    m0 = record(board, "rec0", ["-m", "0"], v.setup(320, 180, 25, 115200))
    shown = show(board, "show0", ["-m", "0", "-t", "2"], v.setup(320, 180, 30, 115200))
    picture.pages(shown, 640, 480, before, m0, 320, 180, m2, 640, 480)


@pytest.mark.vfb("640x480-32")
def test_display_xrgb(board, vfb, vivid):
    """At 32 bits per pixel vfb's pixels are the bytes R, G, B, X."""
    board.osd_off()
    board.sh("fb_dump before.raw")
    before = board.fetch("before.raw")
    m2 = record(board, "rec2", ["-m", "2"], v.setup(640, 480, 25, 614400))
    shown = show(board, "show32", ["-m", "2", "-t", "2"], v.setup(640, 480, 25, 614400))
    picture.pages32(shown, 640, 480, before, m2, 640, 480, "rgb")


def test_ctrlc(board, vfb, vivid):
    """Ctrl-C during the first of three display passes, and a second one
    while the pass still waits for its next frame: one line, no further
    pass, status 0 (the second did not kill it), the view back on page 0.
    At 1 fps a frame is a second away right after a flip between the back
    pages."""
    board.sh("ctrlc_at_flip ctrlc lumograb -fr 1 -t 6 -loop 2")
    assert board.read("ctrlc.kill1").strip() == b"0"
    assert board.read("ctrlc.alive").strip() == b"0", "the run was over before the second SIGINT"
    got = board.result("ctrlc")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(v.setup(320, 180, 1, 115200) + [b"Ctrl-C received. Exiting."])
    board.sh("fb_state ctrlc.fb")
    assert board.read("ctrlc.fb") == PUT_BACK
