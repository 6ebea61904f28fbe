"""A benchmark, not a test: the CPU time (user + system, the tool's own
rusage as busybox's time reports it) that one more shown frame costs with
the camera's buffers shown directly against the conversion path, on the
same vivid frames on vkms, and the capture-to-screen latency of both from
-stats 1; beside them, the same frames recorded into /dev/null, the cost
of capturing alone (the dequeue, the queueing, the waits), which the screen
adds to. The frames are vivid's 640x480 XR24, vmalloc and DMA-contiguous
buffers: the largest of vivid's sizes that both paths can show on vkms
(vkms's console keeps its 1024x768 mode, which both paths check a frame
against and which vivid's next size, 1280x720, does not fit).

A whole run's CPU time over its frames counts the start and the end of the
run (loading, setup, the buffers cleared, the screen put back) into every
frame. So each path runs twice, a short pass and a long one, in turn, and
the CPU time per shown frame is the difference of their CPU times over the
difference of their frames: what the run costs while it shows frames.
ROUNDS such pairs are added up before dividing. busybox's time gives
10 ms, so the long pass is long enough to make that small against the
frames' difference.

Run it explicitly (it is not collected with the suite), on one guest:

    python3 -m pytest tests/board/bench_zerocopy.py --guest=kms-vkms -s ...

with the suite's other options (see README). It prints one line per run
and one per buffer kind with both paths and their ratio, and writes
zerocopy-bench.json in the board work directory."""
import json
import re
from pathlib import Path

import pytest

from test_vkms import vkms  # noqa: F401  (the fixture)

pytestmark = pytest.mark.guest("kms-vkms")

STATS = re.compile(rb"^pass 1: (\d+) frames in [0-9.]+ s, ([0-9.]+) fps, (\d+) dropped, \d+ broken, "
                   rb"latency (-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+) ms")
RECORDED = re.compile(rb"^pass 1: (\d+) frames in [0-9.]+ s, ([0-9.]+) fps, (\d+) dropped")
SECONDS = re.compile(rb"^(user|sys)\s+(\d+)m\s*([0-9.]+)s$")
# The passes' lengths in seconds (vivid's 640x480 runs at 25 fps), and how
# many short-long pairs each path runs.
SHORT, LONG = 3, 18
ROUNDS = 2
RESULTS = []


def cpu_seconds(text):
    """User and system seconds of busybox's time output."""
    got = {"user": 0.0, "sys": 0.0}
    for line in text.splitlines():
        m = SECONDS.match(line.strip())
        if m:
            got[m.group(1).decode()] = int(m.group(2)) * 60 + float(m.group(3))
    return got


# The ways the frames go: shown directly, converted, recorded (no screen).
PATHS = {"direct": ["-zerocopy", "1"], "converted": ["-zerocopy", "0"],
         "recorded": ["-of", "/dev/null"]}


def timed_run(board, name, node, path, seconds):
    """One pass of SECONDS: its frames, CPU seconds, rate, drops and (on a
    screen) latency (min, mean, max ms)."""
    args = " ".join(PATHS[path])
    board.sh(f"time lumograb -d {node} -fmt XR24 -m 2 -t {seconds} -stats 1 {args} "
             f">{name}.out 2>{name}.time; echo $? >{name}.status", timeout=300)
    out = board.read(f"{name}.out")
    assert board.read(f"{name}.status").strip() == b"0", out
    direct = b"camera buffers shown directly" in out and b"not shown directly" not in out
    assert direct == (path == "direct"), out
    lines = out.splitlines()
    m = next(filter(None, map(STATS.match, lines)), None)
    if path == "recorded":
        m = next(filter(None, map(RECORDED.match, lines)), None)
    assert m, out
    cpu = cpu_seconds(board.read(f"{name}.time"))
    run = {"seconds": seconds, "frames": int(m.group(1)), "fps": float(m.group(2)),
           "dropped": int(m.group(3)), "cpu_s": cpu["user"] + cpu["sys"],
           "user_s": cpu["user"], "sys_s": cpu["sys"],
           "latency_ms": [float(m.group(i)) for i in (4, 5, 6)] if path != "recorded" else None}
    print(name, json.dumps(run))
    return run


@pytest.mark.vivid(n_devs=2, allocators="0,1")
@pytest.mark.parametrize("node, memory", [("/dev/video0", "vmalloc"), ("/dev/video4", "dma-contig")])
def test_cpu_per_shown_frame(request, board, vivid, vkms, node, memory):  # noqa: F811
    board.ctrl("OSD Text Mode", 2, device=node)
    # Timestamps at the start of exposure: when vivid fills the buffer.
    board.ctrl("Timestamp Source", 1, device=node)
    runs = {path: [] for path in PATHS}
    for r in range(ROUNDS):
        for seconds in (SHORT, LONG):
            for path in PATHS:
                runs[path].append(timed_run(board, f"bench-{memory}-{path}-{seconds}-{r}", node,
                                            path, seconds))
    row = {"memory": memory}
    for path in PATHS:
        short = [x for x in runs[path] if x["seconds"] == SHORT]
        long = [x for x in runs[path] if x["seconds"] == LONG]
        frames = sum(x["frames"] for x in long) - sum(x["frames"] for x in short)
        assert frames > 0, runs[path]

        def per_frame(key):
            return 1000 * (sum(x[key] for x in long) - sum(x[key] for x in short)) / frames

        row[path] = {
            "cpu_ms_per_frame": per_frame("cpu_s"),
            "user_ms_per_frame": per_frame("user_s"),
            "sys_ms_per_frame": per_frame("sys_s"),
            "frames_difference": frames,
            # What dividing a whole long run by its frames gives, for
            # comparison.
            "whole_run_cpu_ms_per_frame": 1000 * sum(x["cpu_s"] for x in long) /
            sum(x["frames"] for x in long),
            "dropped": sum(x["dropped"] for x in runs[path]),
            "runs": runs[path],
        }
        if path != "recorded":
            row[path]["latency_mean_ms"] = sum(x["latency_ms"][1] for x in long) / len(long)
            row[path]["latency_range_ms"] = [min(x["latency_ms"][0] for x in long),
                                             max(x["latency_ms"][2] for x in long)]
    converted = row["converted"]["cpu_ms_per_frame"]
    row["ratio"] = row["direct"]["cpu_ms_per_frame"] / converted if converted > 0 else None
    RESULTS.append(row)
    print(memory, "CPU per shown frame: directly %.3f ms, converted %.3f ms, ratio %s; "
          "recorded to /dev/null %.3f ms; latency mean: directly %.1f ms, converted %.1f ms" % (
              row["direct"]["cpu_ms_per_frame"], converted,
              "%.1f%%" % (100 * row["ratio"]) if row["ratio"] is not None else "-",
              row["recorded"]["cpu_ms_per_frame"],
              row["direct"]["latency_mean_ms"], row["converted"]["latency_mean_ms"]))
    work = Path(request.config.option.board_work or board.local_dir)
    (work / "zerocopy-bench.json").write_text(json.dumps(RESULTS, indent=1))
