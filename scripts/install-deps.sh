#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user-static
    libyuv-dev libswscale-dev
    libdrm-dev
    # -snap writes PNG with libpng; the ARM builds link it statically.
    libpng-dev zlib1g-dev libpng-dev:armhf zlib1g-dev:armhf libpng-dev:arm64 zlib1g-dev:arm64
    # apt-get source, for bench/arm_insns.sh's NEON build of libyuv
    dpkg-dev
    clang libclang-rt-14-dev valgrind
    # qemu-system-arm holds qemu-system-aarch64 too.
    qemu-system-x86 qemu-system-arm busybox-static cpio kmod python3
    debootstrap dpkg-dev binutils man-db ffmpeg
    # CPack's Debian generator asks `file` what each installed binary is;
    # tests/vm/prepare.sh unpacks the kernel source's .tar.xz.
    file xz-utils
    # The board suite (tests/board): labgrid as Debian ships it, pytest,
    # and pypng to read the pictures -snap writes; the SSH client for the
    # stand-in lab board with SSH (tests/vm/lab-board.py).
    python3-labgrid python3-pytest python3-png openssh-client
    # What lava-dispatcher 2023.01 imports, for tests/lava/run-job.sh, which
    # unpacks lava-dispatcher itself: installed, it would pull in systemd-sysv
    # and libguestfs, which the job never uses.
    python3-voluptuous python3-jinja2 python3-magic python3-netifaces python3-pexpect
    python3-pyudev python3-requests python3-setproctitle python3-tz python3-yaml
    python3-configobj
)
# The ARM guests' kernels and busybox come from the armhf and arm64 archives
# (their package lists arrive with the update before the installation: an
# architecture just added leaves its packages missing).
for a in armhf arm64; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        $SUDO dpkg --add-architecture "$a"
    fi
done
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update -qq
    # What the packages only recommend (some 190 more: systemd, GTK, QEMU's
    # firmware and GUI, gnupg, LLVM's development files) nothing here uses,
    # and fetching and unpacking it was a fifth of the installation's time.
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
