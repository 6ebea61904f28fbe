"""-snap on vivid: the PNG of a run's last frame holds exactly the
reference conversion (formats.py, written from README's definitions) of
that frame, the R, G and B before any pack to a screen's layout, for YUV
(packed, semi-planar, planar, in one buffer and in several), grey, RGB
and Bayer alike. The run that writes the picture records its frame too
(-of and -snap together), so the picture is held to the very frame it
came from.

And on a target with no screen at all (the camera guest: no vfb, no DRM
card), a display run with -snap says so, goes on without showing, writes
the picture of its last frame and ends with status 0."""
import re

import pytest

import formats
import still
import vivid as v

WIDTH, HEIGHT = 320, 180

# vivid's overlay off (every frame the same) and a picture of many colours
# whose samples, with the picture controls away from their defaults, use
# every bit: set by the run itself, through -ctrl.
PICTURE = "osd_text_mode=2,test_pattern=4,brightness=140,contrast=100,saturation=90,hue=10"
PICTURE_LINE = (b"Controls: osd_text_mode=2 (None), test_pattern=4 (100% Color Squares), "
                b"brightness=140, contrast=100, saturation=90, hue=10")

PLANE_LINE = re.compile(rb"^\s*Bytes per Line\s*:\s*(\d+)$", re.M)
MODE = re.compile(rb"^\t WxH@fps = 320x180@30\t Image size = \d+$")

# Each family, and in each the variants where a fault would hide: chroma
# order, subsampling, sample depth and word order, channel widths, Bayer
# sites; the formats of several buffers on vivid's multi-planar node.
SNAPSHOTS = [pytest.param(params, fmt, id=fmt.strip()) for params, fmt in (
    ([], "YUYV"), ([], "VYUY"), ([], "YUV4"), ([], "AYUV"),
    ([], "NV12"), ([], "NV61"), ([], "NV42"), ([], "YU12"), ([], "422P"),
    ([], "GREY"), ([], "Y10 "), ([], "Y16 "),
    ([], "RGBP"), ([], "AR12"), ([], "BGR3"), ([], "XR24"), ([], "RA24"),
    ([], "BA81"), ([], "GRBG"), ([], "GB10"), ([], "RG12"), ([], "BYR2"),
    (["multiplanar=2"], "NM21"), (["multiplanar=2"], "YM16"),
)]


def need_v4l2_ctl(board):
    if not board.lab.has_program("v4l2-ctl"):
        pytest.skip("the target has no v4l2-ctl (v4l-utils)")


def strides(board, name):
    """The driver's line distance of each plane, as v4l2-ctl reads it back."""
    board.sh(f"v4l2-ctl -d /dev/video0 --get-fmt-video >{name} 2>&1")
    return [int(s) for s in PLANE_LINE.findall(board.read(name))]


@pytest.mark.parametrize("params,fmt", SNAPSHOTS)
def test_snapshot_is_the_reference_conversion(board, params, fmt):
    need_v4l2_ctl(board)
    board.load_vivid(params)
    got = board.run("snap", "-fmt", fmt, "-m", "0", "-t", "0", "-ctrl", PICTURE,
                    "-of", board.path("snap.rec"), "-snap", board.path("snap.png"))
    assert (got.status, got.err) == (0, b""), got
    lines = got.out.splitlines()
    assert len(lines) == 5 and lines[:2] == [v.FOUND, b"pixelformat (output by camera): "
                                             + fmt.encode()], got
    assert MODE.match(lines[2]) and lines[3] == PICTURE_LINE, got
    assert lines[4] == b"Snapshot: %s %dx%d" % (board.path("snap.png").encode(), WIDTH, HEIGHT)
    frame = board.read("snap.rec")
    want = formats.to_rgb(frame, fmt, WIDTH, HEIGHT, strides(board, "snap.fmt"))
    width, height, rows = still.read_png(board.read("snap.png"))
    assert (width, height) == (WIDTH, HEIGHT)
    assert rows == want, f"{fmt!r}: the picture is not the reference conversion of its " \
        f"frame, first at {still.first_difference(rows, want)}"
    assert len({px for row in rows for px in row}) >= 8, "not a picture of many colours"


def no_screen(board):
    for node in ("/dev/fb0", "/dev/dri/card0", "/dev/dri/card1"):
        if board.has(node):
            pytest.skip(f"the target has a screen ({node})")


@pytest.mark.parametrize("fmt", ["YUYV", "BA81"])
def test_display_without_screen_writes_the_snapshot(board, fmt):
    """Two passes of a second each with nothing to show on: the run says
    so once, takes its frames, and the picture is the reference conversion
    of a frame of the same still pattern recorded afterwards; without
    -snap the same run fails as it always has."""
    need_v4l2_ctl(board)
    no_screen(board)
    board.load_vivid()
    shot = board.path("shot.png")
    got = board.run("show", "-fmt", fmt, "-m", "0", "-t", "1", "-loop", "1", "-ctrl", PICTURE,
                    "-snap", shot)
    assert (got.status, got.err) == (0, b""), got
    size = WIDTH * HEIGHT * (2 if fmt == "YUYV" else 1)
    assert got.out == v.text([v.FOUND, b"pixelformat (output by camera): " + fmt.encode(),
                              v.mode_line(WIDTH, HEIGHT, 30, size), PICTURE_LINE,
                              b"Display: no screen, the frames are not shown", b"loop 1 done!",
                              b"Snapshot: %s %dx%d" % (shot.encode(), WIDTH, HEIGHT)])
    rec = board.run("rec", "-fmt", fmt, "-m", "0", "-t", "0", "-of", board.path("rec.raw"))
    assert (rec.status, rec.err) == (0, b""), rec
    want = formats.to_rgb(board.read("rec.raw"), fmt, WIDTH, HEIGHT, [size // HEIGHT])
    width, height, rows = still.read_png(board.read("shot.png"))
    assert (width, height) == (WIDTH, HEIGHT)
    assert rows == want, f"first at {still.first_difference(rows, want)}"
    plain = board.run("plain", "-fmt", fmt, "-m", "0", "-t", "0")
    assert plain.status == 1 and plain.out.splitlines()[-1] == b"Unable to open frame buffer", plain


@pytest.mark.parametrize("where,prepare", [
    pytest.param("nodir", "true", id="no-directory"),
    # A file system of one page: the picture does not fit.
    pytest.param("full", "mkdir full && mount -t tmpfs -o size=4k tmpfs full", id="full"),
])
def test_snapshot_that_cannot_be_written(board, vivid, where, prepare):
    """One line, status 1, and no part of a picture left behind (neither
    the file nor the one it is written under)."""
    board.sh(prepare)
    try:
        path = board.path(f"{where}/shot.png")
        got = board.run("fail", "-m", "0", "-t", "0", "-of", board.path("x.raw"), "-snap", path)
        listing = board.sh(f"ls -1A {where} 2>/dev/null || true")
    finally:
        board.sh(f"umount {where} 2>/dev/null || true")
    assert (got.status, got.err) == (1, b""), got
    assert got.out == v.text(v.setup(WIDTH, HEIGHT, 30, WIDTH * HEIGHT * 2)
                             + [b"Unable to write snapshot file " + path.encode()])
    assert not [f for f in listing if f.strip()], listing
