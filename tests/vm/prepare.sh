#!/usr/bin/env bash
# Fetches what a guest of one architecture needs and builds its base
# initramfs (busybox, the kernel modules, the init script), all in a cache
# outside the tree that later runs reuse. Prints the guest directory.
#   prepare.sh x86_64|arm|arm64
set -euo pipefail
arch=${1:?usage: prepare.sh x86_64|arm|arm64}
here=$(cd "$(dirname "$0")" && pwd)
cache=${LUMOGRAB_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumograb-vm}
case $arch in
    x86_64) debarch=amd64 flavour=amd64 ;;
    arm) debarch=armhf flavour=armmp karch=arm cross=arm-linux-gnueabihf- ;;
    arm64) debarch=arm64 flavour=arm64 karch=arm64 cross=aarch64-linux-gnu- ;;
    *) echo "unknown guest architecture $arch" >&2; exit 2 ;;
esac
# What the guest can load: the drivers under test (the camera, the virtual
# framebuffer and three DRM display drivers) and the 9p share.
modules=(vivid vfb 9p 9pnet_virtio virtio_pci virtio_mmio virtio-gpu bochs cirrus)

mkdir -p "$cache/debs"
exec 9>"$cache/.lock"
flock 9

# The kernel package behind the metapackage, resolved now, not pinned here.
kpkg=$(apt-cache depends "linux-image-$flavour:$debarch" |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n1)
[ -n "$kpkg" ] || { echo "no linux-image-$flavour:$debarch known to apt (run scripts/install-deps.sh)" >&2; exit 1; }
kver=${kpkg#linux-image-}
# The module set is part of the key: a guest cached with another set is
# built anew.
dir=$cache/$arch/$kver-$(printf '%s\n' "${modules[@]}" | md5sum | cut -c1-8)
if [ -f "$dir/ready" ]; then
    echo "$dir"
    exit 0
fi
srcver=$(apt-cache show "$kpkg:$debarch" | sed -n 's/^Version: //p' | head -n1)

fetch() { # name[:arch] version -> path of the .deb in the cache
    local name=${1%%:*} ver=$2 parch='*' deb
    # The same package of two architectures (busybox-static) shares the
    # cache: the name of the file tells them apart.
    case $1 in *:*) parch=${1#*:} ;; esac
    deb=$(find "$cache/debs" -name "${name}_*${ver#*:}_${parch}.deb" | head -n1)
    if [ -z "$deb" ]; then
        # As root, apt warns that its sandbox user cannot write here.
        (cd "$cache/debs" && apt-get download -q "$1=$ver" 2>&1 |
            { grep -v '^W: Download is performed unsandboxed' || true; } >&2)
        deb=$(find "$cache/debs" -name "${name}_*${ver#*:}_${parch}.deb" | head -n1)
    fi
    [ -n "$deb" ] || { echo "could not fetch $1 $ver" >&2; exit 1; }
    echo "$deb"
}

rm -rf "$dir"
mkdir -p "$dir"
root=$dir/root
dpkg-deb -x "$(fetch "$kpkg:$debarch" "$srcver")" "$root"
cp "$root/boot/vmlinuz-$kver" "$dir/vmlinuz"

if [ "$arch" = x86_64 ]; then
    cp /bin/busybox "$dir/busybox"
else
    bbver=$(apt-cache show "busybox-static:$debarch" | sed -n 's/^Version: //p' | head -n1)
    dpkg-deb -x "$(fetch "busybox-static:$debarch" "$bbver")" "$dir/bb"
    cp "$dir/bb/bin/busybox" "$dir/busybox"
    # Neither the armmp nor the arm64 kernel has vfb.ko: build it out of
    # tree against the package's own headers, from the same kernel source
    # release.
    hdr=$dir/hdr
    for p in "linux-headers-$kver:$debarch" "linux-headers-${kver%-*}-common" linux-kbuild-6.1 linux-source-6.1; do
        dpkg-deb -x "$(fetch "$p" "$srcver")" "$hdr"
    done
    # The package's Makefile includes the common headers by absolute path.
    sed -i "s|/usr/src/|$hdr/usr/src/|" "$hdr/usr/src/linux-headers-$kver/Makefile"
    mkdir -p "$dir/vfb"
    tar -xJf "$hdr/usr/src/linux-source-6.1.tar.xz" -O linux-source-6.1/drivers/video/fbdev/vfb.c >"$dir/vfb/vfb.c"
    echo 'obj-m := vfb.o' >"$dir/vfb/Kbuild"
    make -s -C "$hdr/usr/src/linux-headers-$kver" M="$dir/vfb" ARCH="$karch" \
        CROSS_COMPILE="$cross" modules >&2
    mkdir -p "$root/lib/modules/$kver/extra"
    cp "$dir/vfb/vfb.ko" "$root/lib/modules/$kver/extra/"
    rm -rf "$hdr"
fi

depmod -b "$root" "$kver"

# The base initramfs: busybox, the modules named above with what they
# depend on, modules.dep for busybox modprobe, and the init script.
img=$dir/img
mkdir -p "$img/bin" "$img/lib/modules/$kver" "$img/out"
cp "$dir/busybox" "$img/bin/busybox"
cp "$here/guest-init.sh" "$img/init"
chmod +x "$img/init"
cp "$root/lib/modules/$kver"/modules.* "$img/lib/modules/$kver/"
for m in "${modules[@]}"; do
    modprobe -d "$root" -S "$kver" --show-depends "$m" | sed -n "s|^insmod $root||p"
done | sort -u | while read -r ko _; do
    mkdir -p "$img$(dirname "$ko")"
    cp "$root$ko" "$img$ko"
done
(cd "$img" && find . | cpio -o -H newc --quiet) >"$dir/base.cpio"
rm -rf "$root" "$dir/bb" "$img"
touch "$dir/ready"
echo "$dir"
