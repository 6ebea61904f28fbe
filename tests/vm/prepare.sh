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
    x86_64) debarch=amd64 flavour=amd64 karch=x86_64 cross='' triplet=x86_64-linux-gnu ;;
    arm) debarch=armhf flavour=armmp karch=arm cross=arm-linux-gnueabihf- triplet=arm-linux-gnueabihf ;;
    arm64) debarch=arm64 flavour=arm64 karch=arm64 cross=aarch64-linux-gnu- triplet=aarch64-linux-gnu ;;
    *) echo "unknown guest architecture $arch" >&2; exit 2 ;;
esac
# What the guest can load: the drivers under test (the camera, the virtual
# framebuffer, three DRM display drivers and the virtual KMS driver vkms),
# the media-controller test driver vimc, the 9p share and the network card
# of the stand-in lab board that offers SSH (tests/vm/lab-board.py).
modules=(vivid vfb vimc vkms 9p 9pnet_virtio virtio_pci virtio_mmio virtio-gpu bochs cirrus virtio_net)

mkdir -p "$cache/debs"
# One architecture's guest is made once, by the first of its tests; the
# three architectures are made side by side, as their first tests start
# together: only the package downloads and the kernel source that they
# share take turns (fetch, and the source below).
exec 9>"$cache/.lock-$arch"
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
    # In the command substitution's own shell: the lock goes with it.
    exec 8>"$cache/.fetch-lock"
    flock 8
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
fi

# Debian's kernels lack some drivers under test: vfb on ARM (neither the
# armmp nor the arm64 kernel has vfb.ko), vimc (CONFIG_VIDEO_VIMC is not
# set) and vkms (CONFIG_DRM_VKMS) everywhere. They are built out of tree
# for the guest, against the kernel package's own headers, from the same
# kernel source release. vimc's test pattern library (v4l2-tpg) and
# videobuf2 come with the kernel package, as vivid needs them too; so do
# vkms's KMS and GEM shmem helpers, as virtio-gpu needs them.
extra=(vimc:drivers/media/test-drivers/vimc vkms:drivers/gpu/drm/vkms)
[ "$arch" = x86_64 ] || extra+=(vfb:drivers/video/fbdev/vfb.c)
# Their sources come out of the release's 130 MB archive, which takes an
# xz pass through all of it: once for every architecture, kept in the cache.
src=$cache/src-$srcver
exec 7>"$cache/.src-lock"
flock 7
if [ ! -f "$src/ready" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    dpkg-deb --fsys-tarfile "$(fetch linux-source-6.1 "$srcver")" |
        tar -xO ./usr/src/linux-source-6.1.tar.xz |
        tar -xJ -C "$src" --strip-components=1 linux-source-6.1/drivers/media/test-drivers/vimc \
            linux-source-6.1/drivers/gpu/drm/vkms linux-source-6.1/drivers/video/fbdev/vfb.c
    touch "$src/ready"
fi
flock -u 7
hdr=$dir/hdr
for p in "linux-headers-$kver:$debarch" "linux-headers-${kver%-*}-common" linux-kbuild-6.1; do
    dpkg-deb -x "$(fetch "$p" "$srcver")" "$hdr"
done
# The package's Makefile includes the common headers by absolute path.
sed -i "s|/usr/src/|$hdr/usr/src/|" "$hdr/usr/src/linux-headers-$kver/Makefile"
mkdir -p "$root/lib/modules/$kver/extra"
for m in "${extra[@]}"; do
    name=${m%%:*} path=${m#*:}
    mkdir -p "$dir/$name"
    if [ -d "$src/$path" ]; then
        cp -r "$src/$path/." "$dir/$name/"
        # Its Makefile names the objects under the CONFIG_ option that the
        # package's configuration does not set.
        sed "s/^obj-.*+= *$name\.o/obj-m += $name.o/" "$dir/$name/Makefile" >"$dir/$name/Kbuild"
    else
        cp "$src/$path" "$dir/$name/"
        echo "obj-m := $name.o" >"$dir/$name/Kbuild"
    fi
    make -s -j"$(nproc)" -C "$hdr/usr/src/linux-headers-$kver" M="$dir/$name" ARCH="$karch" \
        CROSS_COMPILE="$cross" modules >&2
    cp "$dir/$name/$name.ko" "$root/lib/modules/$kver/extra/"
    rm -rf "$dir/$name"
done
rm -rf "$hdr"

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
# v4l-utils' v4l2-ctl and media-ctl of the guest's architecture, with the
# shared libraries they need and the dynamic loader, so that scenarios can
# set a pipeline by hand and record with the reference tool.
utils=$dir/utils
for p in v4l-utils libv4l-0 libv4lconvert0 libv4l2rds0 libjpeg62-turbo libudev1 libcap2 \
    libstdc++6 libgcc-s1 libc6; do
    pver=$(apt-cache show "$p:$debarch" | sed -n 's/^Version: //p' | head -n1)
    dpkg-deb -x "$(fetch "$p:$debarch" "$pver")" "$utils"
done
cp "$utils/usr/bin/v4l2-ctl" "$utils/usr/bin/media-ctl" "$img/bin/"
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# in_utils PATH: the file PATH stands for inside the fetched packages, its
# links followed there (the loader's link is absolute).
in_utils() {
    local p=$1 t
    while [ -L "$utils$p" ]; do
        t=$(readlink "$utils$p")
        case $t in /*) p=$t ;; *) p=$(dirname "$p")/$t ;; esac
    done
    echo "$utils$p"
}
loader=$(readelf -l "$utils/usr/bin/v4l2-ctl" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
mapfile -t todo < <(needed "$utils/usr/bin/v4l2-ctl"; needed "$utils/usr/bin/media-ctl")
declare -A copied=()
while [ "${#todo[@]}" -gt 0 ]; do
    lib=${todo[0]}
    todo=("${todo[@]:1}")
    [ -z "${copied[$lib]:-}" ] || continue
    copied[$lib]=1
    found=
    for d in /lib/$triplet /usr/lib/$triplet; do
        if [ -e "$(in_utils "$d/$lib")" ]; then
            found=$d/$lib
            break
        fi
    done
    [ -n "$found" ] || { echo "v4l-utils: $lib is in none of the fetched packages" >&2; exit 1; }
    mkdir -p "$img$(dirname "$found")"
    cp "$(in_utils "$found")" "$img$found"
    mapfile -t -O "${#todo[@]}" todo < <(needed "$img$found")
done
mkdir -p "$img$(dirname "$loader")"
cp "$(in_utils "$loader")" "$img$loader"
rm -rf "$utils"

(cd "$img" && find . | cpio -o -H newc --quiet) >"$dir/base.cpio"
rm -rf "$root" "$dir/bb" "$img"
touch "$dir/ready"
echo "$dir"
