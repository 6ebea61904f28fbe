#!/usr/bin/env bash
# Proves the Debian packages that `make package` built:
#   package-check.sh AMD64_DEB ARMHF_DEB ARM64_DEB HELP_TEXT_FILE
#   package-check.sh --root      (only the clean root, made ahead of the check)
# The amd64 package is installed with dpkg into a clean Debian 12 root (made
# once with debootstrap and kept as a tarball in ~/.cache/lumograb-pkg, or
# $LUMOGRAB_PKG_CACHE), where the installed tool must print its help text and
# man must render the page without a warning. The ARM packages' fields and
# contents are checked and their binaries run under qemu-user.
set -euo pipefail
only_root=0
[ "${1:-}" = --root ] && only_root=1
amd64=${1:-} armhf=${2:-} arm64=${3:-} help=${4:-}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
cache=${LUMOGRAB_PKG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumograb-pkg}
root_tar=$cache/bookworm-amd64-root.tar
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The mirror the host's own apt uses, so the root comes from the same archive.
mirror() {
    local m
    m=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1)
    [ -n "$m" ] || m=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | head -n 1)
    echo "${LUMOGRAB_DEBIAN_MIRROR:-$m}"
}

# A minimal root with man-db: what a user's Debian 12 has at the least, plus
# the pager-free man that renders the page. Built once, then reused.
make_root() {
    [ -f "$root_tar" ] && return
    local tmp
    mkdir -p "$cache"
    tmp=$(mktemp -d "$cache/root.XXXXXX")
    echo "making the clean Debian root (once; kept in $root_tar)"
    $SUDO debootstrap --variant=minbase --include=man-db bookworm "$tmp" "$(mirror)" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 20 "$cache/debootstrap.log"; $SUDO rm -rf "$tmp"; exit 1; }
    $SUDO rm -rf "$tmp"/var/cache/apt/archives/*.deb
    $SUDO tar -C "$tmp" -cf "$root_tar.part" .
    mv "$root_tar.part" "$root_tar"
    $SUDO rm -rf "$tmp"
}
if [ "$only_root" -eq 1 ]; then
    make_root
    exit 0
fi

# check_fields DEB ARCH DEPENDS: the package's control fields and contents.
check_fields() {
    local deb=$1 arch=$2 depends=$3 got
    got=$(dpkg-deb -f "$deb" Package)
    [ "$got" = lumograb ] || fail "$deb: Package is '$got'"
    got=$(dpkg-deb -f "$deb" Architecture)
    [ "$got" = "$arch" ] || fail "$deb: Architecture is '$got', expected $arch"
    got=$(dpkg-deb -f "$deb" Depends)
    if [ -z "$depends" ]; then
        [ -z "$got" ] || fail "$deb: Depends is '$got', expected none"
    else
        for d in $depends; do
            grep -q "\b$d\b" <<<"$got" || fail "$deb: Depends '$got' lacks $d"
        done
    fi
    got=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
    [ "$got" = "./usr/bin/lumograb ./usr/share/man/man1/lumograb.1.gz " ] ||
        fail "$deb: holds $got"
}

# check_run NAME STATUS OUTPUT: the help text and its exit status.
check_run() {
    [ "$2" = 255 ] || fail "$1: lumograb -help exited with $2, expected 255"
    cmp -s "$help" "$3" || { fail "$1: lumograb -help printed other text"; diff "$help" "$3" | head; }
}

check_fields "$amd64" amd64 "libc6 libstdc++6"
check_fields "$armhf" armhf ""
check_fields "$arm64" arm64 ""

# The ARM packages: unpacked, the binary is of the board's machine type and
# prints the help text under qemu-user.
for pair in "$armhf:ARM:qemu-arm-static" "$arm64:AArch64:qemu-aarch64-static"; do
    IFS=: read -r deb machine qemu <<<"$pair"
    dir=$(mktemp -d)
    dpkg-deb -x "$deb" "$dir"
    readelf -h "$dir/usr/bin/lumograb" | grep -q "Machine: *$machine" ||
        fail "$deb: binary is not for $machine"
    if readelf -l "$dir/usr/bin/lumograb" | grep -q 'Requesting program interpreter'; then
        fail "$deb: binary is not static"
    fi
    status=0
    "$qemu" "$dir/usr/bin/lumograb" -help >"$dir/help.out" 2>&1 || status=$?
    check_run "$deb" "$status" "$dir/help.out"
    rm -rf "$dir"
done

# The amd64 package in the clean root.
make_root
root=$(mktemp -d)
trap '$SUDO rm -rf "$root"' EXIT
$SUDO tar -C "$root" -xf "$root_tar"
$SUDO cp "$amd64" "$root/tmp/lumograb.deb"
if $SUDO chroot "$root" dpkg -i /tmp/lumograb.deb >"$root.dpkg.log" 2>&1; then
    status=0
    $SUDO chroot "$root" lumograb -help >"$root.help" 2>&1 || status=$?
    check_run "clean root" "$status" "$root.help"
    # man's own warnings (groff's -w all) go to standard error.
    if ! $SUDO chroot "$root" env MANWIDTH=80 LANG=C.UTF-8 man --warnings -l \
        /usr/share/man/man1/lumograb.1.gz >"$root.man" 2>"$root.man.err"; then
        fail "clean root: man -l failed"
    fi
    if [ -s "$root.man.err" ]; then
        fail "clean root: man warned:"
        head -n 10 "$root.man.err"
    fi
    grep -q '^LUMOGRAB(1)' "$root.man" || fail "clean root: man rendered no LUMOGRAB(1) page"
    $SUDO chroot "$root" dpkg -r lumograb >/dev/null 2>&1 || fail "clean root: dpkg -r failed"
    [ ! -e "$root/usr/bin/lumograb" ] || fail "clean root: dpkg -r left /usr/bin/lumograb"
else
    cat "$root.dpkg.log"
    fail "clean root: dpkg -i failed"
fi
rm -f "$root.dpkg.log" "$root.help" "$root.man" "$root.man.err"

if [ "$failures" -gt 0 ]; then
    echo "$failures package check(s) failed"
    exit 1
fi
echo "packages: amd64 installs and runs in a clean Debian 12 root, armhf and arm64 run under qemu-user"
