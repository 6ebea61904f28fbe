"""A benchmark, not a test: the CPU time (user + system, the tool's own
rusage as busybox's time reports it) per shown frame with the camera's
buffers shown directly against the conversion path, on the same vivid
frames (640x480 XR24, the largest of vivid's sizes that fits vkms's
1024x768 mode; vivid's vmalloc and DMA-contiguous buffers) on vkms, and
the capture-to-screen latency of both from -stats 1. Run it explicitly (it is not collected with the suite), on one guest:

    python3 -m pytest tests/board/bench_zerocopy.py --guest=kms-vkms ...

with the suite's other options (see README). It prints one line per run
and writes zerocopy-bench.json in the board work directory."""
import json
import re
from pathlib import Path

import pytest

from test_vkms import vkms  # noqa: F401  (the fixture)

pytestmark = pytest.mark.guest("kms-vkms")

STATS = re.compile(rb"^pass 1: (\d+) frames in [0-9.]+ s, ([0-9.]+) fps, (\d+) dropped, \d+ broken, "
                   rb"latency (-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+) ms")
SECONDS = re.compile(rb"^(user|sys)\s+(\d+)m\s*([0-9.]+)s$")
RESULTS = []


def cpu_seconds(text):
    total = 0.0
    for line in text.splitlines():
        m = SECONDS.match(line.strip())
        if m:
            total += int(m.group(2)) * 60 + float(m.group(3))
    return total


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("node, memory", [("/dev/video0", "vmalloc"), ("/dev/video4", "dma-contig")])
@pytest.mark.parametrize("zerocopy", ["1", "0"])
def test_cpu_per_shown_frame(request, board, vivid, vkms, node, memory, zerocopy):  # noqa: F811
    board.ctrl("OSD Text Mode", 2, device=node)
    # Timestamps at the start of exposure: when vivid fills the buffer.
    board.ctrl("Timestamp Source", 1, device=node)
    name = f"bench-{memory}-{zerocopy}"
    board.sh(f"time lumograb -d {node} -fmt XR24 -m 2 -t 5 -stats 1 -zerocopy {zerocopy} "
             f">{name}.out 2>{name}.time; echo $? >{name}.status", timeout=300)
    assert board.read(f"{name}.status").strip() == b"0", board.read(f"{name}.out")
    out = board.read(f"{name}.out")
    direct = b"camera buffers shown directly" in out and b"not shown directly" not in out
    assert direct == (zerocopy == "1"), out
    m = next(filter(None, map(STATS.match, out.splitlines())), None)
    assert m, out
    frames = int(m.group(1))
    cpu = cpu_seconds(board.read(f"{name}.time"))
    row = {"memory": memory, "zerocopy": zerocopy == "1", "frames": frames,
           "fps": float(m.group(2)), "dropped": int(m.group(3)), "cpu_s": cpu,
           "cpu_ms_per_frame": 1000 * cpu / frames if frames else None,
           "latency_ms": [float(m.group(i)) for i in (4, 5, 6)]}
    RESULTS.append(row)
    print(json.dumps(row))
    work = Path(request.config.option.board_work or board.local_dir)
    (work / "zerocopy-bench.json").write_text(json.dumps(RESULTS, indent=1))
