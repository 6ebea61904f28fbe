"""Every pixel format the tool shows, on the formats vivid really delivers:
a frame recorded with -fmt holds the bytes v4l2-ctl records in the same
format, and the tool's screen, on vfb at 16 and at 32 bpp, holds exactly
the reference conversion (formats.py, written from README's definitions)
of that recorded frame. vivid offers every shown format but the
MIPI-packed Bayer ones; the formats in two or three buffers exist on its
multi-planar node only.

With its text overlay off and the pattern standing still, vivid's every
frame is the same, so the tool's frame, v4l2-ctl's and the one on the
screen may be taken from different runs. All the runs of a table go into
one script on the target: each command through the console costs more
than the run itself."""
import re
import shlex

import pytest

import formats

pytestmark = pytest.mark.guest("screen")

# vivid's smallest webcam size (mode 0): the pure-Python reference converts
# some sixty frames of it for each screen depth.
WIDTH, HEIGHT = 320, 180
XRES, YRES = 640, 480

SINGLE_PLANAR = [
    "YUYV", "UYVY", "YVYU", "VYUY",
    "YUV4", "AYUV", "XYUV", "VUYA", "VUYX", "YUVA", "YUVX",
    "NV12", "NV21", "NV16", "NV61", "NV24", "NV42",
    "YU12", "YV12", "422P",
    "GREY", "Y10 ", "Y12 ", "Y16 ",
    "RGBP", "RGB3", "BGR3", "AR12", "XR12", "BX24", "XR24", "BA24", "AR24", "XB24", "RX24",
    "AB24", "RA24", "RGB4", "BGR4",
    "BA81", "GBRG", "GRBG", "RGGB", "BG10", "GB10", "BA10", "RG10", "BG12", "GB12", "BA12",
    "RG12", "BYR2", "GB16", "GR16", "RG16",
]
MULTI_BUFFER = ["NM12", "NM21", "NM16", "NM61", "YM12", "YM21", "YM16", "YM61"]

# A picture of many colours with edges in both directions, so that a wrong
# chroma block, sample order or Bayer site shows; it does not move. Away
# from their defaults, the picture controls turn its full-scale colours
# into values that use every bit of a sample.
CONTROLS = [("OSD Text Mode", 2), ("Test Pattern", 4),  # 100% Color Squares
            ("Brightness", 140), ("Contrast", 100), ("Saturation", 90), ("Hue", 10)]

PLANE_LINE = re.compile(r"^\s*Bytes per Line\s*:\s*(\d+)$", re.M)


def name_of(fmt):
    return "f" + fmt.strip()


def _script(board, lines):
    # A script of its own is a new shell: the helpers are sourced again.
    return ("\n".join([f". {board.lab.lib}"] + lines) + "\n").encode()


def _run(cmd, name):
    return f"{cmd} >{name}.out 2>{name}.err </dev/null; echo $? >{name}.status"


def skip_unless_proof_target(board, *programs):
    """Skips on the 32-bit ARM guest and where the target lacks PROGRAMS."""
    # The 32-bit ARM guest is the slowest under TCG; the ARM kernels of the
    # conversion are proven on arm64's guest, and armhf's in the unit tests
    # under qemu-user, so these tables stay off it to keep its suite short.
    if board.lab.qemu is not None and board.sh("uname -m")[0].startswith("armv"):
        pytest.skip("the format proofs run on the x86_64 and arm64 guests")
    for p in programs:
        if not board.lab.has_program(p):
            pytest.skip(f"the target has no {p}")


def record_all(board, fmts):
    """For each format: the tool's one-frame recording, v4l2-ctl's, and the
    driver's line distances of each plane as v4l2-ctl reads them back."""
    board.need("v4l2_ctrl")
    lines = [f"v4l2_ctrl /dev/video0 '{c}' {value}" for c, value in CONTROLS]
    for f in fmts:
        n, q = name_of(f), shlex.quote(f)
        lines.append(_run(f"lumograb -fmt {q} -m 0 -t 0 -of {n}.rec", f"{n}.rec"))
        lines.append(_run(f"v4l2-ctl -d /dev/video0 --set-fmt-video=width={WIDTH},height={HEIGHT},"
                          f"pixelformat={q} --stream-mmap --stream-count=1 --stream-to={n}.ref",
                          f"{n}.ref"))
        lines.append(f"v4l2-ctl -d /dev/video0 --get-fmt-video >{n}.fmt 2>&1")
    board.put_bytes("record.sh", _script(board, lines))
    board.sh("sh record.sh", timeout=1200)


def show_all(board, fmts, bpp):
    """Each format shown for one frame on vfb at BPP. A one-frame pass draws
    into the first back page (the second one's turn, the same for every
    format, is test_display's); the top of that page, where the picture
    goes, is copied after each run, and the whole screen memory before the
    first run and after the last."""
    stride = XRES * bpp // 8
    lines = [f"fb_dump before{bpp}.raw"]
    for f in fmts:
        n, q = name_of(f), shlex.quote(f)
        lines.append(_run(f"lumograb -fmt {q} -m 0 -t 0", f"{n}.show{bpp}"))
        lines.append(f"dd if=/dev/fb0 of={n}.page.{bpp} bs={stride} skip={YRES} count={HEIGHT} "
                     "2>/dev/null")
    lines.append(f"fb_dump after{bpp}.raw")
    board.put_bytes(f"show{bpp}.sh", _script(board, lines))
    board.sh(f"sh show{bpp}.sh", timeout=1200)


def strides_of(board, f):
    text = board.read(f"{name_of(f)}.fmt").decode(errors="replace")
    return [int(s) for s in PLANE_LINE.findall(text)]


def check_recordings(board, fmts):
    wrong = []
    for f in fmts:
        n = name_of(f)
        got = board.result(f"{n}.rec")
        ref = board.result(f"{n}.ref")
        fmt_line = f"pixelformat (output by camera): {f}".encode()
        if got.status != 0 or got.err or fmt_line not in got.out.splitlines():
            wrong.append(f"{f!r}: the tool's recording: {got!r}")
        elif ref.status != 0:
            wrong.append(f"{f!r}: v4l2-ctl's recording: {ref!r}")
        else:
            mine, theirs = board.read(f"{n}.rec"), board.read(f"{n}.ref")
            if not mine or mine != theirs:
                wrong.append(f"{f!r}: the tool recorded {len(mine)} bytes, v4l2-ctl {len(theirs)}"
                             + ("" if len(mine) != len(theirs) else ", not the same ones"))
    return wrong


def check_screen(board, fmts, bpp):
    """Each format's run exits 0 and leaves the reference conversion of its
    recorded frame at the top-left of the first back page; page 0 and the
    back pages outside the picture are never written."""
    layout = formats.VFB_LAYOUTS[bpp]
    line = WIDTH * bpp // 8
    stride = XRES * bpp // 8
    wrong = []
    for f in fmts:
        n = name_of(f)
        got = board.result(f"{n}.show{bpp}")
        fmt_line = f"pixelformat (output by camera): {f}".encode()
        if got.status != 0 or got.err or fmt_line not in got.out.splitlines():
            wrong.append(f"{f!r} at {bpp} bpp: {got!r}")
            continue
        rows = formats.to_rgb(board.read(f"{n}.rec"), f, WIDTH, HEIGHT, strides_of(board, f))
        want = formats.picture(rows, layout)
        shown = board.read(f"{n}.page.{bpp}")
        picture = b"".join(shown[y * stride:y * stride + line] for y in range(HEIGHT))
        if picture != want:
            size = bpp // 8
            px = next((i for i in range(0, len(want), size)
                       if picture[i:i + size] != want[i:i + size]), len(want)) // size
            at = slice(px * size, (px + 1) * size)
            wrong.append(f"{f!r} at {bpp} bpp: the screen differs from the reference first at "
                         f"pixel {px % WIDTH},{px // WIDTH}: shown {picture[at].hex()}, "
                         f"reference {want[at].hex()}")
    before, after = board.read(f"before{bpp}.raw"), board.read(f"after{bpp}.raw")
    page = XRES * YRES * bpp // 8
    if len(after) < 3 * page or after[:page] != before[:page]:
        wrong.append(f"{bpp} bpp: page 0 was written")
    for p in (1, 2):
        for y in range(YRES):
            at = p * page + y * stride
            keep = slice(at + (line if y < HEIGHT else 0), at + stride)
            if after[keep] != before[keep]:
                wrong.append(f"{bpp} bpp: page {p} was written outside the picture, line {y}")
                break
    return wrong


@pytest.mark.parametrize("params,fmts", [
    pytest.param([], SINGLE_PLANAR, id="single-planar"),
    # The formats in two and three buffers, each plane its own mapping.
    pytest.param(["multiplanar=2"], MULTI_BUFFER, id="multi-buffer"),
])
def test_every_format_recorded_and_shown(board, params, fmts):
    skip_unless_proof_target(board, "v4l2-ctl")
    board.load_vivid(params)
    record_all(board, fmts)
    wrong = check_recordings(board, fmts)
    for bpp in (16, 32):
        board.load_vfb(f"{XRES}x{YRES}-{bpp}")
        show_all(board, fmts, bpp)
        board.unload("vfb")
        wrong += check_screen(board, fmts, bpp)
    assert not wrong, "\n".join(wrong)


def test_reference_conversion():
    """The reference itself, on the host: cases worked out by hand from
    README's definitions, and each family's orders against one another."""
    formats.self_test()
