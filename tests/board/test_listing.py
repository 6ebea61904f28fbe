"""The listing (-l) of vivid's nodes, byte for byte, as each of its inputs
and APIs offers them. -l ends with status 255 once it reaches a node that
is not there."""
import pytest

import vivid as v

LISTINGS = [
    # The webcam input: every format, its six sizes and their rates.
    pytest.param({}, v.listing(v.webcam_modes), id="webcam"),
    # One HDMI input: the sizes are one step-wise range.
    pytest.param({"num_inputs": 1, "input_types": 3}, v.listing(v.hdmi_modes), id="hdmi"),
    # Only the multi-planar API: the single-planar formats and those of
    # several planes.
    pytest.param({"multiplanar": 2}, v.listing(v.webcam_modes, "vivid-mplane-formats.txt"),
                 id="mplane"),
]


@pytest.mark.parametrize("params,expected", LISTINGS)
def test_listing(board, params, expected):
    board.load_vivid([f"{k}={val}" for k, val in params.items()])
    got = board.run("list", "-l", spool=True)
    assert got.status == 255, got
    assert got.err == b""
    assert got.out == expected
