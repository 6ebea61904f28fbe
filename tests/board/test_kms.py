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
    assert (got.status, got.err, got.out) == (0, b"", v.text(m2 + [display])), got
    board.sh("sleep 1")
    after = board.grab("after")

    board.start("int", "-m", "2", "-t", "30")
    board.sh('wait_for_line int.out "Display: "')
    time.sleep(1.5)
    board.sh("kill -INT $(cat int.pid)")
    got = board.finish("int")
    assert (got.status, got.err) == (0, b""), got
    assert got.out == v.text(m2 + [display, b"Ctrl-C received. Exiting."])
    board.sh("sleep 1")
    after_int = board.grab("afterint")

    picture.grab(during, board.fetch("m2.yuv"), 640, 480, bits)
    picture.same(before, after)
    picture.same(before, after_int)
