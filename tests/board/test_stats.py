"""Frame statistics (-stats 1) on the real driver: vivid at its own rate
loses no frame; told to drop half of its buffers, about half of the
sequence numbers are missing; told to flag one buffer with
V4L2_BUF_FLAG_ERROR, one frame is broken. The recordings go to /dev/null:
only the counts matter here."""
import re

import pytest

import vivid as v

# vivid's timestamps are CLOCK_MONOTONIC: a recording's line ends with the
# frames' jitter, where the pass took two frames or more (a pass of -t 1
# that begins just before a whole second may end after its first).
STATS = re.compile(rb"^pass (\d+): (\d+) frames in (\d+\.\d{3}) s, (\d+\.\d{2}) fps, "
                   rb"(\d+) dropped, (\d+) broken(?:, jitter ([-+]\d+\.\d)/([-+]\d+\.\d) ms)?$")


def passes(out):
    """The statistics lines: pass number -> (frames, seconds, fps, dropped,
    broken); the jitter of each pass, shortest and longest interval against
    the mean, lies within the pass."""
    found = {}
    for line in out.splitlines():
        m = STATS.match(line)
        if m:
            p, f, s, r, d, e, jlo, jhi = m.groups()
            assert (jlo is None) == (int(f) < 2), line
            if jlo is not None:
                assert -1000 * float(s) <= float(jlo) <= 0 <= float(jhi) <= 1000 * float(s), line
            found[int(p)] = (int(f), float(s), float(r), int(d), int(e))
    return found


def check_normal(out, stats):
    assert len(out.splitlines()) == 4, "more than one line after setup"
    f, s, r, d, e = stats[1]
    # A pass of -t 2 lasts between 1 and 2 s of vivid's 30 fps.
    assert 25 <= f <= 62, f"{f} frames"
    assert 27 <= r <= 33, f"rate {r}"
    assert (d, e) == (0, 0)


def check_drop(out, stats):
    f, s, r, d, e = stats[1]
    # Of about 60 to 90 sequence numbers, each lost with probability 1/2.
    assert f + d >= 50 and 0.3 * (f + d) <= d <= 0.7 * (f + d), f"{d} of {f + d} dropped"
    assert 9 <= r <= 21, f"rate {r}, not about 15"
    assert e == 0, f"{e} broken"


def check_broken(out, stats):
    # The flagged buffer is the first one done after the control was set:
    # pass 1 has it, pass 2 is clean.
    after = [re.sub(rb"^(pass [12]): .*", rb"\1", line) for line in out.splitlines()[3:]]
    assert after == [b"pass 1", b"loop 1 done!", b"pass 2"]
    assert stats[1][3:] == (0, 1), f"pass 1: {stats[1]}"
    assert stats[2][4] == 0, f"pass 2: {stats[2]}"


@pytest.mark.parametrize("controls,args,check", [
    pytest.param([], ["-t", "2"], check_normal, id="normal"),
    pytest.param([("Percentage of Dropped Buffers", 50)], ["-t", "3"], check_drop, id="drop"),
    pytest.param([("Inject V4L2_BUF_FLAG_ERROR", 1)], ["-t", "1", "-loop", "1"], check_broken,
                 id="broken"),
])
def test_stats(board, vivid, controls, args, check):
    for name, value in controls:
        board.ctrl(name, value)
    got = board.run("stats", *args, "-stats", "1", "-of", "/dev/null")
    assert (got.status, got.err) == (0, b""), got
    assert got.out.splitlines()[:3] == v.setup(320, 180, 30, 115200)
    stats = passes(got.out)
    assert 1 in stats, f"no statistics line: {got.out!r}"
    check(got.out, stats)
