#!/bin/busybox sh
# shellcheck shell=dash source-path=SCRIPTDIR
# PID 1 of the test guest: mounts the basics and the share at /out, runs
# the guest part of the scenario that the payload brought, powers off.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in virtio_pci virtio_mmio 9pnet_virtio 9p; do
    modprobe "$m" 2>/dev/null
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out
OUT=/out
# shellcheck source=guest-lib.sh
. /lib.sh
# shellcheck source=/dev/null
. /scenario.sh
cd /tmp || exit
guest >"$OUT/guest.log" 2>&1
echo $? >"$OUT/guest.status"
sync
umount /out
reboot -f
