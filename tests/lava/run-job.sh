#!/usr/bin/env bash
# Runs the board checks (lumograb.yaml) as a LAVA job with LAVA's own
# dispatcher, offline: lava-run of Debian 12's lava-dispatcher 2023.01,
# unpacked once into a cache (~/.cache/lumograb-lava, or
# $LUMOGRAB_LAVA_CACHE), boots the stand-in lab board's kernel and ramdisk
# (tests/vm/lab-board.py) in QEMU from file:// URLs; then every test case in
# LAVA's results must have passed.
#   tests/lava/run-job.sh DEB OUT   (DEB: the tool's amd64 package, or cpack's directory of it)
# Needs root: lava-run works in /var/lib/lava/dispatcher/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "${1:?usage: run-job.sh DEB OUT}")
out=$(realpath -m "${2:?usage: run-job.sh DEB OUT}")
cache=${LUMOGRAB_LAVA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumograb-lava}
skip() {
    echo "run-job.sh: $1" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "lava-run needs root (it works in /var/lib/lava/dispatcher)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"

# lava-dispatcher and the two packages of its own it needs, unpacked: its
# Python dependencies are ordinary Debian packages (scripts/install-deps.sh).
version=2023.01-2
if [ ! -f "$cache/ready-$version" ]; then
    rm -rf "$cache/root" "$cache/debs"
    mkdir -p "$cache/debs"
    (cd "$cache/debs" && apt-get download -q lava-dispatcher="$version" lava-common="$version" \
        lava-dispatcher-host="$version" 2>&1 | { grep -v '^W: Download is performed unsandboxed' || true; } >&2)
    for d in "$cache"/debs/*.deb; do
        dpkg-deb -x "$d" "$cache/root"
    done
    touch "$cache/ready-$version"
fi

rm -rf "$out"
mkdir -p "$out/files" "$out/tftp"
mapfile -t image < <(/usr/bin/python3 "$here/../vm/lab-board.py" --deb "$deb" --work "$out/board" --image)
cp "${image[0]}" "$out/files/vmlinuz"
# LAVA's tftp deploy unpacks a ramdisk by this name only.
gzip -c "${image[1]}" >"$out/files/ramdisk.cpio.gz"
tar -czf "$out/files/lumograb-board.tar.gz" -C "$here" lumograb.yaml checks.sh
sed -e "s|@KERNEL@|file://$out/files/vmlinuz|" -e "s|@RAMDISK@|file://$out/files/ramdisk.cpio.gz|" \
    -e "s|@TESTS@|file://$out/files/lumograb-board.tar.gz|" "$here/qemu-job.yaml" >"$out/job.yaml"
status=0
LAVA_TFTP_DIR=$out/tftp /usr/bin/python3 "$here/lava-run.py" "$cache/root" --job-id 1 \
    --output-dir "$out/output" --device "$here/qemu-device.yaml" "$out/job.yaml" \
    >"$out/lava-run.log" 2>&1 || status=$?
/usr/bin/python3 "$here/results.py" "$out/lava-run.log" lumograb-board || status=1
exit $status
