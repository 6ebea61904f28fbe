#!/usr/bin/env bash
# Runs one lumograb command line in a guest with vivid and vfb, using the
# tool of the native build (or, with --arm or --arm64 first, of the armhf or
# arm64 build; with --drm DRIVER next, on that DRM driver's screen instead
# of vfb: virtio, or on x86_64 also bochs or cirrus):
#   tests/vm/try.sh [--arm|--arm64] [--drm DRIVER] [LUMOGRAB OPTION...]
# Prints the tool's output and status and where it left them, with a PNG of
# what the screen showed last. The guest is the board suite's (tests/board).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=x86_64 build=$root/build/release make=build
case ${1:-} in
    --arm) arch=arm build=$root/build/armhf make=armhf; shift ;;
    --arm64) arch=arm64 build=$root/build/arm64 make=arm64; shift ;;
esac
drm=()
if [ "${1:-}" = --drm ]; then
    drm=(--drm "$2")
    shift 2
fi
work=${LUMOGRAB_VM_WORK:-$root/build/vm-try/$arch}
for f in "$build/src/lumograb" "$build/tests/board/v4l2_ctrl"; do
    [ -x "$f" ] || { echo "$f is missing: build first (make $make)" >&2; exit 1; }
done
cd "$root/tests/board"
exec /usr/bin/python3 try.py --arch "$arch" --lumograb "$build/src/lumograb" \
    --v4l2-ctrl "$build/tests/board/v4l2_ctrl" --work "$work" "${drm[@]}" -- "$@"
