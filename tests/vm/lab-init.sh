#!/bin/busybox sh
# shellcheck shell=dash
# PID 1 of a stand-in lab board: a board image as a lab has it. The camera
# (vivid) and the screen (vfb) are loaded at boot, the tool is installed
# where its package puts it, the only way in is a login on the serial
# console and, where the image has an SSH server, SSH on the network. No 9p
# share, nothing from the host.
/bin/busybox mkdir -p /proc /sys /dev /tmp /root /etc/dropbear /var/log
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
hostname lab-board
modprobe vivid
modprobe vfb vfb_enable=1 videomemorysize=4194304 mode_option=640x480-16
# The framebuffer console lets go of the screen, as a board's image whose
# screen shows the camera does.
for c in /sys/class/vtconsole/vtcon*; do
    grep -q "frame buffer" "$c/name" && echo 0 >"$c/bind"
done
if [ -x /usr/sbin/dropbear ] && modprobe virtio_pci && modprobe virtio_net; then
    ip link set lo up
    ip link set eth0 up
    ip addr add 10.0.2.15/24 dev eth0
    ip route add default via 10.0.2.2
    dropbear -R -p 22
fi
echo "lab-board: up"
while :; do
    getty -L 115200 ttyS0 vt100
done
