# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Ctrl-C during the first of three display passes, and a second one while
# the pass still waits for its last frame (at 1 fps): one line, no further
# pass, status 0 (the second did not kill it), the view back on page 0.
guest() {
    load_vivid
    load_vfb
    lumograb -fr 1 -t 4 -loop 2 >"$OUT/ctrlc.out" 2>"$OUT/ctrlc.err" &
    pid=$!
    # Pictures are on view once the pan leaves page 0.
    n=0
    while [ "$(cat /sys/class/graphics/fb0/pan)" = "0,0" ] && [ $n -lt 100 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    sleep 1
    kill -INT $pid
    echo $? >"$OUT/kill1.status"
    sleep 0.3
    kill -INT $pid
    echo $? >"$OUT/kill2.status"
    wait $pid
    echo $? >"$OUT/ctrlc.status"
    fb_state ctrlc.fb
}

check() {
    expect_status kill1 0
    expect_status kill2 0
    expect_status ctrlc 0
    expect_lines ctrlc "Found v4l2 capture device /dev/video0." \
        "pixelformat (output by camera): YUYV" \
        "	 WxH@fps = 320x180@1	 Image size = 115200" \
        "Ctrl-C received. Exiting."
    printf '640,1440\n0,0\n' | cmp -s - "$out/ctrlc.fb" ||
        fail "ctrlc: virtual size and pan $(tr '\n' ' ' <"$out/ctrlc.fb"), expected 640,1440 0,0"
}
