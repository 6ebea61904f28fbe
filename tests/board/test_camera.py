"""Your camera: the checks an engineer bringing up a new sensor runs first,
on the capture node of --camera (by default the first one the listing
finds; on QEMU, vivid like any other camera). Nothing here knows what the
camera is: the listing says what it offers, and each run is held to what
the tool printed."""
import re
import shlex

import pytest

import still

NODE_OPEN = re.compile(rb"^open video device (/dev/\S+) $")
FOUND = re.compile(rb"^Found v4l2 capture device (/dev/\S+)$")
NOT_CAPTURE = re.compile(rb"^Video device (/dev/\S+) not support v4l2 capture$")
FORMAT = re.compile(rb"^pixelformat \(output by camera\): (.{4})$")
MODE = re.compile(rb"^CaptureMode=(\d+), Width=(\d+), Height=(\d+) (\d+\.\d{3}) fps$")
END = re.compile(rb"^unable to open (/dev/\S+) for capture device\.$")
SETUP = re.compile(rb"^\t WxH@fps = (\d+)x(\d+)@(\d+)\t Image size = (\d+)$")
STATS = re.compile(rb"^pass 1: (\d+) frames in (\d+\.\d{3}) s, (\d+\.\d{2}) fps, (\d+) dropped, "
                   rb"(\d+) broken(?:, latency [0-9./]+ ms)?"
                   rb"(?:, jitter [-+][0-9.]+/[-+][0-9.]+ ms|, timestamps not monotonic)?$")


def parse_listing(out):
    """node -> {format: {mode index: (width, height, [fps...])}}, with every
    line held to the listing's grammar."""
    nodes, node, fmt = {}, None, None
    lines = out.split(b"\n")
    assert lines[-1] == b"", "the listing does not end with a newline"
    for line in lines[:-1]:
        if line == b"":
            node = fmt = None
        elif m := NODE_OPEN.match(line):
            node = m.group(1)
        elif m := FOUND.match(line):
            assert m.group(1) == node, line
            nodes[node.decode()] = {}
        elif m := NOT_CAPTURE.match(line):
            assert m.group(1) == node, line
        elif m := FORMAT.match(line):
            assert node and node.decode() in nodes, line
            fmt = m.group(1)
            nodes[node.decode()][fmt] = {}
        elif m := MODE.match(line):
            assert fmt is not None, line
            i, w, h, fps = int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4))
            modes = nodes[node.decode()][fmt]
            assert i in modes or i == len(modes), f"mode {i} out of order"
            if i in modes:
                assert modes[i][:2] == (w, h), f"mode {i} changes size: {line}"
            modes.setdefault(i, (w, h, []))[2].append(fps)
        elif END.match(line):
            pass
        else:
            raise AssertionError(f"not a listing line: {line!r}")
    assert END.match(lines[-2]), "the listing does not end at the first missing node"
    return nodes


def setup_of(out):
    for line in out.splitlines():
        if m := SETUP.match(line):
            return tuple(int(g) for g in m.groups())
    raise AssertionError(f"no setup line in {out!r}")


def tool_format(out):
    for line in out.splitlines():
        if m := FORMAT.match(line):
            return m.group(1)
    raise AssertionError(f"no format line in {out!r}")


@pytest.fixture
def listing(board, camera):
    got = board.run("list", "-l", spool=True)
    assert got.err == b""
    # -l ends at the first node that is not there, with status 255.
    assert got.status == 255, got
    nodes = parse_listing(got.out)
    assert camera in nodes, f"{camera} is not a capture node of the listing"
    return nodes[camera]


def test_listing_is_well_formed(listing):
    assert listing, "the camera lists no format"
    for fmt, modes in listing.items():
        assert modes, f"{fmt!r} lists no size"
        for i, (w, h, rates) in modes.items():
            assert w > 0 and h > 0 and rates and all(r > 0 for r in rates), (fmt, i)


def test_setup_of_each_listed_size(board, camera, listing):
    """Each size of each format, as the listing shows them: the run, with
    -fmt naming the format, sets it up at one of the listed rates. On a QEMU
    guest's vivid (some 80 formats of 6 sizes each, up to 3840x2160, every
    frame drawn by an emulated CPU) every size of the format the tool takes
    and the first size of every other format; on a board, all of them
    (--camera-sizes chooses)."""
    probe = board.run("probe", "-d", camera, "-t", "0", "-of", "/tmp/lumograb-camera.raw")
    assert probe.status == 0, probe
    fmt = tool_format(probe.out)
    assert fmt in listing, f"the tool captures in {fmt!r}, which the listing lacks"
    # One script for all the runs: a camera may list dozens of formats, and
    # each command through the console costs more than the run itself. A
    # FourCC may hold any byte (big-endian variants set the top bit), so the
    # script is bytes.
    cases, script = [], []
    sizes = board.lab.camera_sizes or ("first" if board.lab.qemu is not None else "all")
    for f, modes in listing.items():
        for i, (w, h, rates) in modes.items():
            if sizes == "first" and f != fmt and i != min(modes):
                continue
            name = f"s{len(cases)}"
            cases.append((name, f, i, w, h, rates))
            script.append(f"lumograb -d {shlex.quote(camera)} -fmt {shlex.quote(f.decode('latin-1'))} "
                          f"-m {i} -t 0 -of /tmp/lumograb-camera.raw "
                          f">{name}.out 2>{name}.err </dev/null; echo $? >{name}.status")
    board.put_bytes("sizes.sh", ("\n".join(script) + "\n").encode("latin-1"))
    board.sh("sh sizes.sh", timeout=1200)
    wrong = []
    runs = board.results([case[0] for case in cases])
    for (name, f, i, w, h, rates), got in zip(cases, runs):
        if got.status != 0 or got.err or tool_format(got.out) != f:
            wrong.append(f"{f!r} mode {i}: {got!r}")
            continue
        gw, gh, fps, _ = setup_of(got.out)
        if (gw, gh) != (w, h) or not any(abs(fps - r) <= 0.5 for r in rates):
            wrong.append(f"{f!r} mode {i}: set up {gw}x{gh}@{fps}, listed {w}x{h} at {rates}")
    assert not wrong, "\n".join(wrong)


def test_record_pass(board, camera):
    """Whole frames of the printed image size, as many as the printed rate
    and the pass's statistics say, within 10%."""
    got = board.run("rec", "-d", camera, "-t", "3", "-stats", "1", "-of", board.path("rec.raw"))
    assert (got.status, got.err) == (0, b""), got
    _, _, fps, size = setup_of(got.out)
    stats = [STATS.match(line) for line in got.out.splitlines() if STATS.match(line)]
    assert len(stats) == 1, got
    frames, seconds = int(stats[0].group(1)), float(stats[0].group(2))
    length = board.size("rec.raw")
    assert length > 0 and length % size == 0, f"{length} bytes: not whole frames of {size}"
    recorded = length // size
    assert abs(recorded - frames) <= 0.1 * frames, f"{recorded} frames in the file, stats say {frames}"
    expected = fps * seconds
    assert abs(recorded - expected) <= 0.1 * expected, \
        f"{recorded} frames in {seconds} s at {fps} fps"


def test_ctrlc_ends_the_run_in_order(board, camera):
    """SIGINT in the middle of a pass: the run says so, ends with status 0
    and leaves whole frames."""
    board.start("int", "-d", camera, "-t", "30", "-of", board.path("int.raw"))
    board.sh("wait_for int.raw && sleep 2 && kill -INT $(cat int.pid)")
    got = board.finish("int")
    assert (got.status, got.err) == (0, b""), got
    assert got.out.splitlines()[-1] == b"Ctrl-C received. Exiting."
    _, _, _, size = setup_of(got.out)
    length = board.size("int.raw")
    assert length > 0 and length % size == 0, f"{length} bytes: not whole frames of {size}"


@pytest.mark.guest("screen")
def test_display_pass(board, camera, keep):
    """A display pass ends with status 0 and the screen as it was: on a
    framebuffer page 0 on view and unchanged. Its last frame, as -snap
    writes it, is kept beside the JUnit report."""
    if not board.has("/dev/fb0"):
        board.load_vfb()
    board.sh("fb_state before.fb && fb_dump before.raw")
    got = board.run("show", "-d", camera, "-t", "2", "-snap", board.path("show.png"))
    assert (got.status, got.err) == (0, b""), got
    keep(still.checked_snapshot(board, got, setup_of(got.out)))
    board.sh("fb_state after.fb && fb_dump after.raw")
    pan = board.read("after.fb").splitlines()[1]
    assert pan == b"0,0", f"pan {pan} after the run"
    page = int(board.sh("fb_page")[0])
    assert page > 0
    # The screen's memory stays on the board: its first page, compared there.
    assert board.digest("after.raw", page) == board.digest("before.raw", page), "page 0 was written"
