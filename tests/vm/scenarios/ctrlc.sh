# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Ctrl-C during the first of three display passes, and a second one while
# the pass still waits for its next frame: one line, no further pass,
# status 0 (the second did not kill it), the view back on page 0. At 1 fps
# a frame is a second away right after a flip between the back pages.
pan() {
    cat /sys/class/graphics/fb0/pan
}

# until_changed VALUE COMMAND...: waits (3 s at most) until COMMAND's output
# is no longer VALUE.
until_changed() {
    v=$1
    shift
    n=0
    while [ "$("$@")" = "$v" ] && [ $n -lt 300 ]; do
        sleep 0.01
        n=$((n + 1))
    done
}

watcher_line() {
    grep -c "Ctrl-C received" "$OUT/ctrlc.out"
}

guest() {
    load_vivid
    load_vfb
    lumograb -fr 1 -t 6 -loop 2 >"$OUT/ctrlc.out" 2>"$OUT/ctrlc.err" &
    pid=$!
    until_changed 0,0 pan
    until_changed "$(pan)" pan
    kill -INT $pid
    echo $? >"$OUT/kill1.status"
    until_changed 0 watcher_line
    running $pid
    echo $? >"$OUT/alive.status"
    kill -INT $pid
    wait $pid
    echo $? >"$OUT/ctrlc.status"
    fb_state ctrlc.fb
}

check() {
    expect_status kill1 0
    expect_status alive 0
    expect_status ctrlc 0
    expect_lines ctrlc "Found v4l2 capture device /dev/video0." \
        "pixelformat (output by camera): YUYV" \
        "	 WxH@fps = 320x180@1	 Image size = 115200" \
        "Ctrl-C received. Exiting."
    printf '640,1440\n0,0\n' | cmp -s - "$out/ctrlc.fb" ||
        fail "ctrlc: virtual size and pan $(tr '\n' ' ' <"$out/ctrlc.fb"), expected 640,1440 0,0"
}
