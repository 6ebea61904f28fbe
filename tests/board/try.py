#!/usr/bin/env python3
"""Runs one lumograb command line on a QEMU guest of the board suite, with
vivid and vfb loaded (or, with --drm DRIVER, that DRM driver's screen), and
prints the tool's output and status and where it left them, with a PNG of
what the screen showed last (on a DRM screen: QEMU's grab 1.5 s after the
tool has named it).

  try.py --arch ARCH --lumograb BIN --v4l2-ctrl BIN --work DIR [--drm DRIVER] -- OPTION...
"""
import argparse
import shlex
import sys
import time
from pathlib import Path

from labgrid import Environment

import boardlib
import picture

DRM = {"virtio": "virtio-gpu", "bochs": "bochs", "cirrus": "cirrus"}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arch", default="x86_64", choices=["x86_64", "arm", "arm64"])
    p.add_argument("--lumograb", required=True)
    p.add_argument("--v4l2-ctrl", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--drm", choices=sorted(DRM))
    p.add_argument("options", nargs=argparse.REMAINDER)
    a = p.parse_args()
    options = a.options[1:] if a.options[:1] == ["--"] else a.options
    env_file = boardlib.HERE / "env" / f"qemu-{a.arch}.yaml"
    work = Path(a.work).resolve()
    try:
        qemu_work = boardlib.prepare_qemu(env_file, a.lumograb, a.v4l2_ctrl, work)
    except boardlib.CannotRun as e:
        sys.exit(f"cannot run the {a.arch} guest: {e}")
    lab = boardlib.Lab(Environment(str(env_file)), qemu_work)
    try:
        lab.boot(boardlib.GUESTS[f"kms-{a.drm}"] if a.drm else "")
        board = boardlib.Board(lab, "try", work / "try")
        board.load_vivid()
        cmd = " ".join(shlex.quote(o) for o in options)
        png = work / "screen.png"
        png.unlink(missing_ok=True)
        if a.drm:
            board.modprobe(DRM[a.drm])
            board.sh("wait_for /dev/dri/card0")
            board.sh(f"start lumograb lumograb {cmd}")
            board.sh('wait_for_line lumograb.out "Display: "')
            time.sleep(1.5)
            if board.sh("running $(cat lumograb.pid)", check=False)[1] == 0:
                picture.ppm2png(board.grab("screen"), png)
            board.sh("finish lumograb")
        else:
            board.load_vfb()
            board.sh(f"watch_pages lumograb lumograb {cmd}")
            if board.has(board.path("lumograb.screen")):
                picture.png(board.fetch("lumograb.screen"), 640, 480, 0, png)
        got = board.result("lumograb")
    finally:
        lab.close()
    print("$ lumograb " + cmd)
    sys.stdout.flush()
    sys.stdout.buffer.write(got.out + got.err)
    print(f"(exit status {got.status})")
    if png.exists():
        print(f"screen: {png}")
    print(f"output: {board.fetch('lumograb.out')}")


if __name__ == "__main__":
    main()
