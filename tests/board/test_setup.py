"""Setup of capture modes on vivid: the size, the rate and the image size
that each -m and -fr give, and the modes that do not exist. vivid keeps its
rate index across opens; S_PARM picks the first of the current size's
intervals not longer than asked (or its shortest), and S_FMT then cuts the
index to what the new size allows, so each table is one sequence. The -t 0
recording keeps each capture run to a single frame."""
import pytest

import vivid as v

WEBCAM = [
    (["-m", "0"], 0, v.setup(320, 180, 30, 115200)),
    (["-m", "1"], 0, v.setup(640, 360, 30, 460800)),
    # 640x480 offers 25 fps at most.
    (["-m", "2"], 0, v.setup(640, 480, 25, 614400)),
    # 12.5 fps is 2/25, shown rounded half up.
    (["-m", "3"], 0, v.setup(1280, 720, 13, 1843200)),
    (["-m", "4"], 0, v.setup(1920, 1080, 5, 4147200)),
    (["-m", "5"], 0, v.setup(3840, 2160, 2, 16588800)),
    # Asked while the size was still 3840x2160, where 5 fps is not offered.
    (["-m", "1", "-fr", "5"], 0, v.setup(640, 360, 2, 460800)),
    (["-m", "1", "-fr", "60"], 0, v.setup(640, 360, 40, 460800)),
    (["-m", "6"], 255, [v.FOUND, v.YUYV, b"get capture mode 6 framesize failed"]),
]

# One HDMI input: its frame sizes are one step-wise range, and the tool
# takes the current format's size (720p60) from it. The driver reports the
# time per frame of 720p60 unreduced, 12375/742500: the rate it stands for
# is 60.
HDMI = [
    (["-m", "0"], 0, v.setup(1280, 720, 60, 1843200)),
    (["-m", "1"], 255, [v.FOUND, v.YUYV, b"get capture mode 1 framesize failed"]),
]

# Only the multi-planar API: a header of 128 bytes before each picture
# (data_offset) makes the image size 128 bytes more.
MPLANE = [
    (["-m", "0"], 0, v.setup(320, 180, 30, 115328)),
    (["-m", "1"], 0, v.setup(640, 360, 30, 460928)),
]


@pytest.mark.parametrize("params,steps", [
    pytest.param({}, WEBCAM, id="webcam"),
    pytest.param({"num_inputs": 1, "input_types": 3}, HDMI, id="hdmi"),
    pytest.param({"multiplanar": 2}, MPLANE, id="mplane"),
])
def test_setup(board, params, steps):
    board.load_vivid([f"{k}={val}" for k, val in params.items()])
    wrong = []
    for n, (args, status, lines) in enumerate(steps):
        got = board.run(f"step{n}", *args, "-t", "0", "-of", "/tmp/lumograb-setup.yuv")
        if (got.status, got.out, got.err) != (status, v.text(lines), b""):
            wrong.append(f"{' '.join(args)}: expected status {status} and {v.text(lines)!r}, "
                         f"got {got!r}")
    assert not wrong, "\n".join(wrong)
