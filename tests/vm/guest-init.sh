#!/bin/busybox sh
# shellcheck shell=dash
# PID 1 of the test guest: mounts the basics and, where the host gives one,
# the 9p share at /out, then keeps a shell on the console for the board
# suite (tests/board) to drive, as a board's own login shell would be.
/bin/busybox mkdir -p /proc /sys /dev /tmp /out
/bin/busybox --install -s /bin
export PATH=/bin HOME=/tmp PS1='guest# '
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in virtio_pci virtio_mmio 9pnet_virtio 9p; do
    modprobe "$m" 2>/dev/null
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out 2>/dev/null
cd /tmp || exit
while :; do
    setsid cttyhack sh
done
