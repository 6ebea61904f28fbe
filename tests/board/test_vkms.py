"""Display mode on vkms, the kernel's virtual KMS driver, proven by the CRC
that vkms computes of every frame it composes (debugfs crtc-0/crc): while
the tool shows vivid's picture the CRC is that of a dumb buffer holding the
reference conversion of a recorded frame at the top-left, black around it;
it follows the picture when vivid's test pattern changes; and after the run
(ended by its time or by Ctrl-C) the CRTC's state and CRC are the ones
found before it. Also whether vivid's buffers, vmalloc and DMA-contiguous,
leave it as DMA-BUFs that vkms imports and scans out as they are. One guest
boot with no display adapter: vkms's card is the only one."""
import re

import pytest

import formats
import vivid as v

pytestmark = pytest.mark.guest("kms-vkms")

DEBUGFS = "/sys/kernel/debug/dri/0"
# vkms's one connector in its preferred mode, set by its fbdev emulation;
# its primary plane offers RGB565, which the tool takes.
CONVERTED = b"Display: /dev/dri/card0 Virtual-1 1024x768 RG16"


def not_taken(drm):
    """The line that says why frames of a format with a DRM name are
    converted: vkms 6.1's primary plane lists RGB formats only."""
    return (b"Display: camera buffers not shown directly: the primary plane of Virtual-1 does "
            b"not take " + drm.encode())


# A run in vivid's YUYV: converted, and the line that says why.
DISPLAY = [CONVERTED, not_taken("YUYV")]
M2 = v.setup(640, 480, 25, 614400)
# vivid's "Test Pattern" menu: two pictures that differ everywhere.
PATTERNS = {"bars": 0, "squares": 4}


@pytest.fixture
def vkms(board):
    """vkms as /dev/dri/card0 with its debugfs, the console on its screen
    (text on it, so that a screen not put back shows)."""
    # One round trip: the card, its debugfs, its name and the console's text.
    name = board.modprobe("vkms", then="wait_for /dev/dri/card0 && "
                          "{ grep -q ' /sys/kernel/debug debugfs' /proc/mounts || "
                          "mount -t debugfs debugfs /sys/kernel/debug; } && "
                          f"cat {DEBUGFS}/name && "
                          "printf '\\033[2J\\033[Hlumograb: the console before the run\\n' "
                          ">/dev/tty1 && sleep 1")
    if not name or not name[0].startswith("vkms "):
        pytest.skip(f"/dev/dri/card0 is not vkms's card here ({name})")
    return "/dev/dri/card0"


def crc_line(board, command):
    out = board.sh(command)
    found = [line for line in out if re.fullmatch(r"crc 0x[0-9a-f]{8}", line)]
    assert found, out
    return found[-1]


def crc(board):
    """The CRC vkms computes of what it shows, once it has stayed the same
    for three frames."""
    return crc_line(board, f"kms_crc crc {DEBUGFS}")


def crc_once_changed(board, old):
    """The CRC of what vkms shows once it is no longer OLD (the picture
    before: the frames queued before a change still hold it) and has
    stayed the same for half a second, 10 s at most: the frames of the
    pattern are all alike, and a CRC read as the mode is set may be of a
    frame composed before it took effect. A screen that keeps showing
    something else, torn frames among them, never settles on the
    reference. One pass of kms_crc: vkms composes each frame in software
    while its CRCs are read, and each new reader costs several frames."""
    return crc_line(board, f"kms_crc changed {DEBUGFS} {old.split()[-1]}")


def reference_crc(board, name, width, height, fmt="YUYV", strides=None):
    """The CRC of a dumb buffer holding the tool's RGB565 conversion of the
    frame NAME.yuv recorded in FMT (YUYV: lines of twice the width) at its
    top-left, black around it."""
    rows = formats.to_rgb(board.read(f"{name}.yuv"), fmt, width, height, strides or [width * 2])
    board.put_bytes(f"{name}.rg16", formats.picture(rows, "rgb565"))
    return crc_line(board, f"kms_crc show /dev/dri/card0 {DEBUGFS} RG16 {width} {height} "
                    f"{name}.rg16")


def crtc_state(board):
    """What the CRTC shows, from vkms's atomic state: the planes' framebuffers,
    positions and formats, the CRTC's mode. Counters and the flags of the
    last commit are left out: they say how it got there."""
    lines = board.sh(f"cat {DEBUGFS}/state")
    skip = re.compile(r"\s*(refcount|vaddr|pages_use_count|vmap_use_count|\w+_changed)=")
    return [line for line in lines if not skip.match(line)]


def test_vkms_crc_follows_the_picture(board, vivid, vkms):
    board.osd_off()
    state = crtc_state(board)
    console = crc(board)
    refs = {}
    for name, index in PATTERNS.items():
        board.ctrl("Test Pattern", index)
        got = board.run(f"rec-{name}", "-m", "2", "-t", "0", "-of", board.path(f"{name}.yuv"))
        assert (got.status, got.err, got.out) == (0, b"", v.text(M2)), got
        refs[name] = reference_crc(board, name, 640, 480)
    assert crtc_state(board) == state, "kms_crc did not put the CRTC back"
    assert len({console, *refs.values()}) == 3, (console, refs)

    board.ctrl("Test Pattern", PATTERNS["bars"])
    board.start("show", "-m", "2", "-t", "60")
    board.sh('wait_for_line show.out "Display: "')
    shown = {"bars": crc_once_changed(board, console)}
    board.ctrl("Test Pattern", PATTERNS["squares"])
    shown["squares"] = crc_once_changed(board, shown["bars"])
    board.sh("kill -INT $(cat show.pid)")
    got = board.finish("show")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(M2 + DISPLAY + [b"Ctrl-C received. Exiting."])
    assert shown == refs, f"vkms showed {shown}, the references are {refs}"
    assert crtc_state(board) == state
    assert crc(board) == console


def test_vkms_converts_what_the_plane_does_not_take(board, vivid, vkms):
    """vivid's NV12 has a DRM name, but vkms's primary plane does not list
    it: the line says so, and the frames are converted: the CRC is that of
    a dumb buffer holding the conversion of a recorded frame; after Ctrl-C
    the screen is back as found."""
    board.osd_off()
    state = crtc_state(board)
    console = crc(board)
    setup = [v.FOUND, b"pixelformat (output by camera): NV12", v.mode_line(640, 480, 25, 460800)]
    got = board.run("rec-nv12", "-fmt", "NV12", "-m", "2", "-t", "0", "-of",
                    board.path("nv12.yuv"))
    assert (got.status, got.err, got.out) == (0, b"", v.text(setup)), got
    ref = reference_crc(board, "nv12", 640, 480, "NV12", [640])
    assert ref != console
    board.start("show", "-fmt", "NV12", "-m", "2", "-t", "60")
    board.sh('wait_for_line show.out "Display: "')
    shown = crc_once_changed(board, console)
    board.sh("kill -INT $(cat show.pid)")
    got = board.finish("show")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(setup + [CONVERTED, not_taken("NV12"), b"Ctrl-C received. Exiting."])
    assert shown == ref
    assert crtc_state(board) == state
    assert crc(board) == console


def test_vkms_screen_back_after_timed_run(board, vivid, vkms):
    board.osd_off()
    state = crtc_state(board)
    console = crc(board)
    got = board.run("show", "-m", "2", "-t", "2")
    assert (got.status, got.err, got.out) == (0, b"", v.text(M2 + DISPLAY)), got
    assert crtc_state(board) == state
    assert crc(board) == console


# vivid's two instances: video0 with vmalloc buffers, video4 with
# DMA-contiguous ones (the tool's listing reaches both).
NODES = [("/dev/video0", "vmalloc"), ("/dev/video4", "dma-contig")]


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("node, memory", NODES)
def test_vivid_buffers_export_to_vkms(board, vivid, vkms, node, memory):
    name = board.sh(f"cat /sys/class/video4linux/{node[5:]}/name")
    assert name and name[0].endswith("-vid-cap"), name
    out, status = board.sh(f"v4l2_expbuf {node} /dev/dri/card0", check=False)
    assert status == 0 and out == [
        f"buffer {i} plane 0: 460800 bytes exported, same memory, imported" for i in range(3)
    ], (memory, out)


# The formats both vivid and vkms's primary plane take, as DRM names them
# (V4L2's XR24 and RGBP).
@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("fourcc", ["XR24", "RG16"])
@pytest.mark.parametrize("node, memory", NODES)
def test_vkms_scans_out_vivid_buffers(board, vivid, vkms, node, memory, fourcc):
    """A frame of vivid's, its own buffer imported as a framebuffer in a
    640x480 mode, has the CRC of a dumb buffer holding the same bytes: the
    screen reads the camera's memory, the way a zero-copy display shows it."""
    state = crtc_state(board)
    console = crc(board)
    out = board.sh(f"kms_crc camera /dev/dri/card0 {DEBUGFS} {node} {fourcc} 640 480")
    line = re.compile(r"camera crc (0x[0-9a-f]{8}) dumb crc (0x[0-9a-f]{8})")
    found = [m.groups() for m in map(line.fullmatch, out) if m]
    assert len(found) == 1, out
    camera, dumb = found[0]
    assert camera == dumb, (memory, fourcc, out)
    assert f"crc {camera}" != console, "the camera's frame has the console's CRC"
    assert crtc_state(board) == state
    assert crc(board) == console


# The formats both vivid and vkms's primary plane take: V4L2's name, DRM's,
# and the bytes of a 640x480 frame.
DIRECT = [("XR24", "XR24", 1228800), ("RGBP", "RG16", 614400)]


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("v4l2, drm, size", DIRECT)
@pytest.mark.parametrize("node, memory", NODES)
def test_vkms_shows_the_camera_buffers_directly(board, vivid, vkms, node, memory, v4l2, drm,
                                                size):
    """The tool shows vivid's own buffers: in the 640x480 mode, the CRC of
    what vkms scans out is that of a dumb buffer holding a frame recorded
    with the same pattern; it follows the pattern; Ctrl-C ends the run with
    the screen put back as found."""
    board.ctrl("OSD Text Mode", 2, device=node)
    state = crtc_state(board)
    console = crc(board)
    setup = [f"Found v4l2 capture device {node}.".encode(),
             b"pixelformat (output by camera): " + v4l2.encode(),
             v.mode_line(640, 480, 25, size)]
    refs = {}
    for name, index in PATTERNS.items():
        board.ctrl("Test Pattern", index, device=node)
        got = board.run(f"rec-{name}", "-d", node, "-fmt", v4l2, "-m", "2", "-t", "0", "-of",
                        f"{name}.raw")
        assert (got.status, got.err, got.out) == (0, b"", v.text(setup)), got
        refs[name] = crc_line(board, f"kms_crc fit /dev/dri/card0 {DEBUGFS} {drm} 640 480 "
                              f"{name}.raw")
    assert crtc_state(board) == state, "kms_crc did not put the CRTC back"
    assert len({console, *refs.values()}) == 3, (console, refs)

    board.ctrl("Test Pattern", PATTERNS["bars"], device=node)
    board.start("show", "-d", node, "-fmt", v4l2, "-m", "2", "-t", "60")
    board.sh('wait_for_line show.out "Display: "')
    shown = {"bars": crc_once_changed(board, console)}
    board.ctrl("Test Pattern", PATTERNS["squares"], device=node)
    shown["squares"] = crc_once_changed(board, shown["bars"])
    board.sh("kill -INT $(cat show.pid)")
    got = board.finish("show")
    line = f"Display: /dev/dri/card0 Virtual-1 640x480 {drm}, camera buffers shown directly"
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(setup + [line.encode(), b"Ctrl-C received. Exiting."]), got
    assert shown == refs, f"{memory}: vkms showed {shown}, the references are {refs}"
    assert crtc_state(board) == state
    assert crc(board) == console


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("node, memory", NODES)
def test_vkms_zero_copy_off_converts(board, vivid, vkms, node, memory):
    """-zerocopy 0 on the same frames: today's screen, converted."""
    state = crtc_state(board)
    got = board.run("show", "-d", node, "-fmt", "XR24", "-m", "2", "-t", "2", "-zerocopy", "0")
    assert (got.status, got.err) == (0, b""), got
    assert got.out.endswith(CONVERTED + b"\n"), got
    assert crtc_state(board) == state


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("zerocopy", ["1", "0"])
@pytest.mark.parametrize("node, memory", NODES)
def test_vkms_stats_latency(board, vivid, vkms, node, memory, zerocopy):
    """-stats 1 on both paths: latency figures at least 0, in order, and
    below the pass length; the jitter after them. vivid stamps a frame with
    the end of its frame period by default, a period after it made the
    frame: stamped at the start of exposure, the timestamp is when vivid
    fills the buffer."""
    board.ctrl("Timestamp Source", 1, device=node)
    got = board.run("stats", "-d", node, "-fmt", "XR24", "-m", "2", "-t", "2", "-stats", "1",
                    "-zerocopy", zerocopy)
    assert (got.status, got.err) == (0, b""), got
    line = re.compile(rb"pass 1: (\d+) frames in [0-9.]+ s, [0-9.]+ fps, \d+ dropped, 0 broken, "
                      rb"latency (-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+) ms, jitter [-+][0-9.]+/[-+][0-9.]+ ms")
    found = [m for m in map(line.fullmatch, got.out.splitlines()) if m]
    assert len(found) == 1, got.out
    frames, lo, mean, hi = int(found[0][1]), *map(float, found[0].groups()[1:])
    assert frames > 10 and 0 <= lo <= mean <= hi < 2000, (memory, zerocopy, got.out)
    print(memory, "zero-copy" if zerocopy == "1" else "converted", found[0][0].decode())
