# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# The exit status of runs that fail on the real drivers: no framebuffer,
# and a stream that vivid breaks in the middle of a pass with its own
# error-injection control. Each prints its line and ends with 1.
guest() {
    load_vivid
    run nofb lumograb -t 0
    lumograb -t 10 -of /tmp/err.yuv >"$OUT/broken.out" 2>"$OUT/broken.err" &
    pid=$!
    # Frames flow (four of 115200 bytes are in the file) before the break.
    n=0
    while [ "$(wc -c </tmp/err.yuv 2>/dev/null || echo 0)" -lt 460800 ] && [ $n -lt 200 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    run inject v4l2_ctrl /dev/video0 "Inject Fatal Streaming Error" 1
    wait $pid
    echo $? >"$OUT/broken.status"
}

check() {
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    m0="	 WxH@fps = 320x180@30	 Image size = 115200"
    expect_status nofb 1
    expect_lines nofb "$found" "$fmt" "$m0" "Unable to open frame buffer"
    expect_status inject 0
    expect_status broken 1
    expect_lines broken "$found" "$fmt" "$m0" "VIDIOC_DQBUF failed."
}
