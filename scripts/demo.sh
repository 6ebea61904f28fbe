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
LUMOGRAB_VM_WORK=$work/fb tests/vm/try.sh -m 2 -t 5
echo
if [ -f "$work/fb/screen.png" ]; then
    echo "What the screen showed is in $work/fb/screen.png."
else
    echo "The screen showed no picture."
fi
echo
echo "On a DRM/KMS screen (virtio-gpu):"
LUMOGRAB_VM_WORK=$work/kms tests/vm/try.sh --drm virtio -m 2 -t 5
if [ -f "$work/kms/screen.png" ]; then
    echo "What that screen showed is in $work/kms/screen.png."
fi
