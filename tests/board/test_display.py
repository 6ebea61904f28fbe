"""Display mode on vfb, overlay off so that frames are comparable: after
each run the view is back on page 0 of a virtual screen three pages high,
page 0 is as it was, and pages 1 and 2 hold the conversion of a frame
recorded under the same settings; and Ctrl-C in the middle of a pass.

Where the board's files come to the host (QEMU's share, SSH) the dumps of
the screen and the recordings are compared whole, here. Where they would
cross a serial console, the board compares page 0 with the one dumped
before the run and pages 1 and 2 with each other where they were alike
before (cmp, every byte), and the host checks the conversion in bands of
rows that the board cuts out of its dumps and recordings: the top and
bottom rows of the page, its middle, and the rows where a picture ends."""
import pytest

import picture
import vivid as v

pytestmark = pytest.mark.guest("screen")

# Virtual size and pan position after a run: three pages, page 0 on view.
PUT_BACK = b"640,1440\n0,0\n"


def show(board, name, args, lines):
    """A display run; the name of its dump of the screen's memory."""
    got = board.run(name, *args)
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(lines)
    board.sh(f"fb_state {name}.fb && fb_dump {name}.raw")
    assert board.read(f"{name}.fb") == PUT_BACK
    return f"{name}.raw"


def record(board, name, args, lines):
    """A recording of one frame; the name of its file."""
    got = board.run(name, *args, "-t", "0", "-of", board.path(f"{name}.yuv"))
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(lines)
    return f"{name}.yuv"


def bands(yres, *heights):
    """The rows (first, end) that the host checks of a board's pages: two
    at the top, the middle and the bottom of the page, and the last of each
    picture with the first below it."""
    rows = {(0, 2), (yres // 2 - 1, yres // 2 + 1), (yres - 2, yres)}
    rows |= {(h - 1, h + 1) for h in heights if 0 < h < yres}
    return sorted(rows)


def check_pages(board, shown, xres, yres, bpp, before, frame, width, height,
                background=None, bw=0, bh=0, order="rgb", fetched=None):
    """picture.pages (pages32 at 32 bpp) of the dump SHOWN against BEFORE
    and the recordings, whole where the files come to the host (FETCHED
    keeps what came for a later check), else as the module's docstring
    says."""
    check = picture.pages if bpp == 16 else picture.pages32
    more = [background, bw, bh] if bpp == 16 else [order]

    def run(got, rows=None):
        args = [got[shown], xres, yres, got[before], got[frame], width, height]
        if bpp == 16 and background:
            more[0] = got[background]
        check(*args, *more, rows=rows)

    names = [shown, before, frame] + ([background] if background else [])
    if not board.by_console:
        fetched = {} if fetched is None else fetched
        for n in names:
            if n not in fetched:
                fetched[n] = board.fetch(n)
        run(fetched)
        return
    stride = xres * bpp // 8
    page = stride * yres
    rows = bands(yres, height, bh if background else 0)
    pictures = [f"{shown} {stride} 3 {yres}", f"{before} {stride} 3 {yres}",
                f"{frame} {width * 2} 1 {height}"]
    if background:
        pictures.append(f"{background} {bw * 2} 1 {bh}")
    out, files = board.probe(
        f"pages_alike {shown} {before} {page}; "
        f"bands probe '{' '.join(f'{y0}:{y1}' for y0, y1 in rows)}' {' '.join(pictures)}")
    said = {line.strip() for line in out}
    assert "@page0" in said, f"{shown}: page 0 differs from {before}'s (cmp on the board)"
    if "@alike-before" in said:
        assert "@alike" in said, f"{shown}: pages 1 and 2 differ (cmp on the board)"
    for i, band in enumerate(rows):
        run({n: files[f"{n}.{i}"] for n in names}, band)


@pytest.mark.parametrize("params,size", [
    pytest.param([], 614400, id="single-planar"),
    # Only the multi-planar API, with its header before each picture.
    pytest.param(["multiplanar=2"], 614528, id="mplane"),
])
def test_display_rgb565(board, vfb, params, size):
    board.load_vivid(params)
    board.osd_off()
    board.sh("fb_dump before.raw")
    m2 = record(board, "rec2", ["-m", "2"], v.setup(640, 480, 25, size))
    shown = show(board, "show2", ["-m", "2", "-t", "2"], v.setup(640, 480, 25, size))
    fetched = {}
    check_pages(board, shown, 640, 480, 16, "before.raw", m2, 640, 480, fetched=fetched)
    if params:
        return
    # The second, smaller picture covers only the top-left corner; the rest
    # of the back pages keeps the first picture. Its recording keeps the
    # rate index that 640x480 allowed.
    m0 = record(board, "rec0", ["-m", "0"], v.setup(320, 180, 25, 115200))
    shown = show(board, "show0", ["-m", "0", "-t", "2"], v.setup(320, 180, 30, 115200))
    check_pages(board, shown, 640, 480, 16, "before.raw", m0, 320, 180, m2, 640, 480,
                fetched=fetched)


@pytest.mark.vfb("640x480-32")
def test_display_xrgb(board, vfb, vivid):
    """At 32 bits per pixel vfb's pixels are the bytes R, G, B, X."""
    board.osd_off()
    board.sh("fb_dump before.raw")
    m2 = record(board, "rec2", ["-m", "2"], v.setup(640, 480, 25, 614400))
    shown = show(board, "show32", ["-m", "2", "-t", "2"], v.setup(640, 480, 25, 614400))
    check_pages(board, shown, 640, 480, 32, "before.raw", m2, 640, 480, order="rgb")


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
