"""Display mode on the DRM drivers QEMU emulates, proven by what the screen
shows: QEMU's screendump while the run shows frames holds the conversion of
a recorded frame at its top-left corner and black around it; a grab after
the run equals the one before it, and so does one after a run ended by
Ctrl-C in the middle of its pass. One guest boot per display adapter."""
import time

import pytest

import picture
import vivid as v

# name: (kernel module, the tool's display line, bits per channel compared)
DRIVERS = {
    "virtio": ("virtio-gpu", b"Display: /dev/dri/card0 Virtual-1 1280x800 XR24", 8),
    "bochs": ("bochs", b"Display: /dev/dri/card0 Virtual-1 1280x800 XR24", 8),
    "cirrus": ("cirrus", b"Display: /dev/dri/card0 VGA-1 1024x768 RG16", 5),
}


@pytest.mark.parametrize("driver", [pytest.param(d, marks=pytest.mark.guest(f"kms-{d}"))
                                    for d in DRIVERS])
def test_kms(board, vivid, qemu_displays, driver):
    if driver not in qemu_displays:
        pytest.skip(f"this QEMU machine has no {driver} display adapter here")
    module, display, bits = DRIVERS[driver]
    board.osd_off()
    board.modprobe(module)
    board.sh("wait_for /dev/dri/card0")
    # Text on the console, so that a screen left dark would differ from it;
    # then let it settle before the first grab.
    board.sh("sleep 1; printf '\\033[2J\\033[Hlumograb: the console before the run\\n' "
             ">/dev/tty1; sleep 1")
    before = board.grab("before")
    m2 = v.setup(640, 480, 25, 614400)
    got = board.run("rec", "-m", "2", "-t", "0", "-of", board.path("m2.yuv"))
    assert (got.status, got.err, got.out) == (0, b"", v.text(m2)), got

    board.start("show", "-m", "2", "-t", "4")
    board.sh('wait_for_line show.out "Display: "')
    time.sleep(1.5)
    during = board.grab("during")
    got = board.finish("show")
    # vivid's YUYV has a DRM name, which no primary plane of these lists.
    connector = display.split()[2]
    refused = (b"Display: camera buffers not shown directly: the primary plane of " + connector +
               b" does not take YUYV")
    assert (got.status, got.err, got.out) == (0, b"", v.text(m2 + [display, refused])), got
    board.sh("sleep 1")
    after = board.grab("after")

    board.start("int", "-m", "2", "-t", "30")
    board.sh('wait_for_line int.out "Display: "')
    time.sleep(1.5)
    board.sh("kill -INT $(cat int.pid)")
    got = board.finish("int")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(m2 + [display, refused, b"Ctrl-C received. Exiting."])
    board.sh("sleep 1")
    after_int = board.grab("afterint")

    picture.grab(during, board.fetch("m2.yuv"), 640, 480, bits)
    picture.same(before, after)
    picture.same(before, after_int)


# The adapters that refuse another device's buffers: the tool says so and
# converts, showing exactly what it shows with zero-copy turned off.
FALLBACK = {"virtio": "virtio-gpu", "bochs": "bochs"}


@pytest.mark.parametrize("driver", [pytest.param(d, marks=pytest.mark.guest(f"kms-{d}"))
                                    for d in FALLBACK])
def test_kms_zero_copy_falls_back(board, vivid, qemu_displays, driver):
    if driver not in qemu_displays:
        pytest.skip(f"this QEMU machine has no {driver} display adapter here")
    board.osd_off()
    board.modprobe(FALLBACK[driver])
    board.sh("wait_for /dev/dri/card0")
    board.sh("sleep 1; printf '\\033[2J\\033[Hlumograb: the console before the run\\n' "
             ">/dev/tty1; sleep 1")
    before = board.grab("before")
    setup = [v.FOUND, b"pixelformat (output by camera): XR24", v.mode_line(640, 480, 25, 1228800)]
    grabs = {}
    outs = {}
    for name, extra in (("direct", []), ("converted", ["-zerocopy", "0"])):
        board.start(name, "-fmt", "XR24", "-m", "2", "-t", "4", *extra)
        board.sh(f'wait_for_line {name}.out "Display: "')
        time.sleep(1.5)
        grabs[name] = board.grab(f"during-{name}")
        got = board.finish(name)
        assert (got.status, got.err) == (0, b""), got
        outs[name] = got.out
        board.sh("sleep 1")
        picture.same(before, board.grab(f"after-{name}"))
    display = DRIVERS[driver][1]
    assert outs["converted"] == v.text(setup + [display])
    lines = outs["direct"].splitlines()
    assert lines[:3] == setup, outs["direct"]
    # The adapter's own refusal: virtio-gpu's import (ENODEV), bochs's
    # (ENOSYS); or a connector without a 640x480 mode.
    assert len(lines) == 5 and lines[4] in (
        b"Display: camera buffers not shown directly: DRM_IOCTL_PRIME_FD_TO_HANDLE failed",
        b"Display: camera buffers not shown directly: Virtual-1 has no 640x480 mode"), lines
    assert lines[3] in (display, b"Display: /dev/dri/card0 Virtual-1 640x480 XR24, camera "
                        b"buffers shown directly"), lines
    picture.same(grabs["converted"], grabs["direct"])


@pytest.mark.guest("kms-cirrus")
def test_cirrus_shows_the_camera_buffers_directly(board, vivid, qemu_displays):
    """cirrus imports vivid's buffers (it copies them into its VRAM in the
    kernel; from user space nothing is converted): QEMU's grab while the
    run shows XR24 frames directly is the recorded frame, byte for byte, in
    the 640x480 mode; the screen is put back afterwards."""
    if "cirrus" not in qemu_displays:
        pytest.skip("this QEMU machine has no cirrus display adapter here")
    board.osd_off()
    board.modprobe("cirrus")
    board.sh("wait_for /dev/dri/card0")
    board.sh("sleep 1; printf '\\033[2J\\033[Hlumograb: the console before the run\\n' "
             ">/dev/tty1; sleep 1")
    before = board.grab("before")
    setup = [v.FOUND, b"pixelformat (output by camera): XR24", v.mode_line(640, 480, 25, 1228800)]
    got = board.run("rec", "-fmt", "XR24", "-m", "2", "-t", "0", "-of", "frame.raw")
    assert (got.status, got.err, got.out) == (0, b"", v.text(setup)), got
    board.start("show", "-fmt", "XR24", "-m", "2", "-t", "4")
    board.sh('wait_for_line show.out "Display: "')
    time.sleep(1.5)
    during = board.grab("during")
    got = board.finish("show")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(setup + [b"Display: /dev/dri/card0 VGA-1 640x480 XR24, camera "
                                      b"buffers shown directly"]), got
    board.sh("sleep 1")
    picture.same(before, board.grab("after"))
    w, h, px = picture.read_ppm(during)
    assert (w, h) == (640, 480), (w, h)
    frame = board.read("frame.raw")
    want = bytearray(640 * 480 * 3)
    want[0::3], want[1::3], want[2::3] = frame[2::4], frame[1::4], frame[0::4]
    assert bytes(px) == bytes(want), "the grab is not the camera's frame"
