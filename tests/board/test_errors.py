"""What the real kernel answers where a run cannot go on: device paths that
lead nowhere, a recording that cannot take the frames, no framebuffer, a
stream that the driver breaks. Each gets its line and its exit status."""
import pytest

import vivid as v

M0 = v.setup(320, 180, 30, 115200)
M1_MPLANE = v.setup(640, 360, 30, 460928)

FAULTS = [
    # A node that does not exist.
    pytest.param({}, ["-d", "/dev/video9"], 255,
                 [b"unable to open /dev/video9 for capture device.",
                  b"Unable to open v4l2 capture device."], id="missing-node"),
    # vivid's output node is no capture device.
    pytest.param({}, ["-d", "/dev/video1", "-t", "0", "-of", "/tmp/lumograb-f.yuv"], 255,
                 [b"VIDIOC_S_PARM failed"], id="output-node"),
    # A full disk.
    pytest.param({}, ["-t", "1", "-of", "/dev/full"], 1,
                 M0 + [b"Unable to write y frame recording file"], id="full-disk"),
    # A recording path that names a directory.
    pytest.param({}, ["-t", "0", "-of", "/tmp"], 1,
                 M0 + [b"Unable to create y frame recording file"], id="directory"),
    # Display mode without a framebuffer, on either API.
    pytest.param({}, ["-t", "0"], 1, M0 + [b"Unable to open frame buffer"], id="no-fb"),
    pytest.param({"multiplanar": 2}, ["-m", "1", "-t", "0"], 1,
                 M1_MPLANE + [b"Unable to open frame buffer"], id="no-fb-mplane"),
]


@pytest.mark.parametrize("params,args,status,lines", FAULTS)
def test_fault(board, params, args, status, lines):
    if b"Unable to open frame buffer" in lines[-1] and board.has("/dev/fb0"):
        pytest.skip("the target has a framebuffer")
    board.load_vivid([f"{k}={val}" for k, val in params.items()])
    got = board.run("run", *args)
    assert (got.status, got.err) == (status, b""), got
    assert got.out == v.text(lines)


def test_broken_stream(board, vivid):
    """vivid's error injection breaks the stream in the middle of a pass,
    once frames flow (four of 115200 bytes are in the file). The pass ends
    at the first call the broken queue refuses: the wait for a frame
    (DQBUF), or, when the error comes while a frame is being written,
    giving that buffer back (QBUF); which one is a matter of timing."""
    board.need("v4l2_ctrl")
    # The error ends the pass; its length only has to outlast the wait for
    # the first frames on a guest that shares its core.
    board.sh("break_stream broken 460800 lumograb -t 60 -of broken.rec")
    assert board.read("broken.inject.status").strip() == b"0", board.read("broken.inject")
    got = board.result("broken")
    assert (got.status, got.err) == (1, b""), got
    assert got.out in (v.text(M0 + [b"VIDIOC_DQBUF failed."]),
                       v.text(M0 + [b"VIDIOC_QBUF failed"])), got
