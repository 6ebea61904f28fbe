#!/usr/bin/env bash
# Shows the tool at work without a camera or a screen: boots a small x86_64
# guest (QEMU) with the kernel's virtual camera (vivid) and virtual
# framebuffer (vfb), runs lumograb in display mode for five seconds, and
# writes the tool's output and a PNG of what the screen showed last.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$PWD/build/demo
LUMOGRAB_VM_WORK=$work tests/vm/try.sh -m 2 -t 5
echo
echo "The tool's output is in $work/out/lumograb.out."
if [ -f "$work/screen.png" ]; then
    echo "What the screen showed is in $work/screen.png."
else
    echo "The screen showed no picture."
fi
