#!/usr/bin/env bash
# Boots a guest with the tool and one scenario, collects what the scenario
# left in the share and checks it on the host.
#   run.sh ARCH LUMOGRAB V4L2_CTRL SCENARIO WORKDIR [ARGUMENT...]
# The arguments go to the guest in /args, one a line.
# Exit status 0: passed, 1: failed, 77: the guest cannot run here (never
# in CI, where that is a failure too).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
arch=$1 bin=$2 ctrl=$3 scenario=$4 work=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)

cannot_run() {
    echo "cannot run the $arch guest: $*"
    if [ "${CI:-}" = true ]; then exit 1; fi
    echo "skipped"
    exit 77
}

case $arch in
    x86_64) qemu=(qemu-system-x86_64 -cpu max) console=ttyS0 ;;
    arm) qemu=(qemu-system-arm -M 'virt,highmem=off' -cpu cortex-a15) console=ttyAMA0 ;;
    # Cortex-A72 rather than "max": emulating pointer authentication costs
    # TCG much time and proves nothing about the tool.
    arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72) console=ttyAMA0 ;;
    *) echo "unknown guest architecture $arch"; exit 2 ;;
esac
command -v "${qemu[0]}" >/dev/null || cannot_run "${qemu[0]} is not installed"
guest=$("$here/prepare.sh" "$arch") || cannot_run "preparing the guest failed"

# The payload: the tool (with its shared libraries, if it has any), the
# control helper, the scenario and its helpers.
rm -rf "$work"
mkdir -p "$work/out" "$work/payload/bin"
cp "$bin" "$work/payload/bin/lumograb"
cp "$ctrl" "$work/payload/bin/v4l2_ctrl"
for f in "$bin" "$ctrl"; do
    if readelf -l "$f" | grep -q 'Requesting program interpreter'; then
        ldd "$f" | grep -o '/[^ ]*' | while read -r lib; do
            mkdir -p "$work/payload$(dirname "$lib")"
            cp -L "$lib" "$work/payload$lib"
        done
    fi
done
cp "$here/guest-lib.sh" "$work/payload/lib.sh"
cp "$here/scenarios/$scenario.sh" "$work/payload/scenario.sh"
: >"$work/payload/args"
if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$work/payload/args"; fi
(cd "$work/payload" && find . | cpio -o -H newc --quiet) >"$work/payload.cpio"
cat "$guest/base.cpio" "$work/payload.cpio" >"$work/initrd.cpio"

# shellcheck source=host-lib.sh
. "$here/host-lib.sh"
# shellcheck source=/dev/null
. "$here/scenarios/$scenario.sh"
# A scenario may give the guest devices of its own (a display adapter).
devices=()
if declare -F qemu_devices >/dev/null; then
    read -ra devices <<<"$(qemu_devices "$arch" "$@")"
fi

start=$(date +%s%N)
status=0
timeout 300 "${qemu[@]}" -nodefaults -display none -no-reboot -m 512 \
    -kernel "$guest/vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=$console panic=-1 quiet vt.global_cursor_default=0" \
    -serial "file:$work/console.log" \
    -virtfs "local,path=$work/out,mount_tag=out,security_model=none,id=out" \
    -monitor "unix:$work/monitor.sock,server=on,wait=off" "${devices[@]}" \
    </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
serve_screendumps "$qemu_pid"
wait "$qemu_pid" || status=$?
ms=$((($(date +%s%N) - start) / 1000000))
printf "guest cycle took %d.%03d s\n" $((ms / 1000)) $((ms % 1000))
if [ "$status" -ne 0 ] || [ ! -f "$work/out/guest.status" ]; then
    cat "$work/qemu.log" "$work/console.log"
    echo "FAIL: the guest did not finish its scenario (qemu status $status)"
    exit 1
fi
if [ -s "$work/out/guest.log" ]; then
    echo "guest log:"
    cat "$work/out/guest.log"
fi

expect_status guest 0
check
finish
