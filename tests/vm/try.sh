#!/usr/bin/env bash
# Runs one lumograb command line in a guest with vivid and vfb, using the
# tool of the native build (or, with --arm or --arm64 first, of the armhf or
# arm64 build):
#   tests/vm/try.sh [--arm|--arm64] [LUMOGRAB OPTION...]
# Prints the tool's output and status and where it left them, with a PNG of
# what the screen showed last.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=x86_64 build=$root/build/release make=build
case ${1:-} in
    --arm) arch=arm build=$root/build/armhf make=armhf; shift ;;
    --arm64) arch=arm64 build=$root/build/arm64 make=arm64; shift ;;
esac
work=${LUMOGRAB_VM_WORK:-$root/build/vm-try/$arch}
for f in "$build/src/lumograb" "$build/tests/vm/v4l2_ctrl"; do
    [ -x "$f" ] || { echo "$f is missing: build first (make $make)" >&2; exit 1; }
done
"$root/tests/vm/run.sh" "$arch" "$build/src/lumograb" "$build/tests/vm/v4l2_ctrl" \
    cmdline "$work" "$@"
