# Helpers for the guest part of a scenario (busybox sh, results in $OUT).
# shellcheck shell=sh

# run NAME COMMAND...: keeps the command's stdout, stderr and exit status.
run() {
    name=$1
    shift
    "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"
    echo $? >"$OUT/$name.status"
}

# running PID: the process exists and has not ended (a zombie has).
running() {
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

wait_for() {
    n=0
    while [ ! -e "$1" ] && [ $n -lt 100 ]; do
        sleep 0.1
        n=$((n + 1))
    done
}

# load_vivid [PARAMETER...]: the virtual camera, by default /dev/video0
# capture, video1 output, video2 and video3 metadata.
load_vivid() {
    modprobe vivid "$@"
    wait_for /dev/video3
}

# The text overlay changes every frame; without it frames are comparable.
osd_off() {
    v4l2_ctrl /dev/video0 "OSD Text Mode" 2
}

# load_vfb [MODE]: the virtual screen, by default 640x480 at 16 bpp, memory
# for three pages. The framebuffer console lets go of it, or its cursor
# draws on page 0.
load_vfb() {
    modprobe vfb vfb_enable=1 videomemorysize=4194304 mode_option="${1:-640x480-16}"
    wait_for /dev/fb0
    for c in /sys/class/vtconsole/vtcon*; do
        if grep -q "frame buffer" "$c/name"; then
            echo 0 >"$c/bind"
        fi
    done
}

# fb_state NAME: virtual size and pan position, one line each.
fb_state() {
    cat /sys/class/graphics/fb0/virtual_size /sys/class/graphics/fb0/pan >"$OUT/$1"
}

# fb_dump NAME: the three pages of the virtual screen.
fb_dump() {
    dd if=/dev/fb0 of="$OUT/$1" bs=1280 count=1440 2>/dev/null
}

# screen_grab NAME: asks the host for a screendump into $OUT/NAME.ppm and
# waits until it is written.
screen_grab() {
    : >"$OUT/grab.$1"
    n=0
    while [ ! -e "$OUT/$1.grabbed" ] && [ $n -lt 300 ]; do
        sleep 0.1
        n=$((n + 1))
    done
}

# wait_for_line FILE TEXT: until the file holds a line starting with TEXT.
wait_for_line() {
    n=0
    while ! grep -q "^$2" "$1" 2>/dev/null && [ $n -lt 300 ]; do
        sleep 0.1
        n=$((n + 1))
    done
}
