#!/usr/bin/env bash
# Shows the tool at work without a camera or a screen: boots a small x86_64
# guest (QEMU) with the kernel's virtual camera (vivid) and virtual
# framebuffer (vfb), runs lumograb in display mode for five seconds, and
# writes the tool's output and a PNG of what the screen showed last; then
# the same on a DRM/KMS screen (QEMU's virtio-gpu), grabbed by QEMU while
# the picture is shown.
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
echo
echo "On a DRM/KMS screen (virtio-gpu):"
tests/vm/run.sh x86_64 build/release/src/lumograb build/release/tests/vm/v4l2_ctrl kms \
    "$work/kms" virtio
cat "$work/kms/out/show.out"
python3 tests/vm/picture.py ppm2png "$work/kms/out/during.ppm" "$work/screen-kms.png" >/dev/null
echo "What that screen showed is in $work/screen-kms.png."
