# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Setup of several capture modes of vivid's webcam input. The driver keeps
# its rate index across opens; S_PARM picks the first of the current size's
# intervals not longer than asked (or its shortest), and S_FMT then cuts the
# index to what the new size allows. The -t 0 recording keeps the capture
# run to a single frame.
guest() {
    load_vivid
    for m in 0 1 2 3 4 5; do
        run "m$m" lumograb -m "$m" -t 0 -of /tmp/f.yuv
    done
    run m1-fr5 lumograb -m 1 -fr 5 -t 0 -of /tmp/f.yuv
    run m1-fr60 lumograb -m 1 -fr 60 -t 0 -of /tmp/f.yuv
    run m6 lumograb -m 6 -t 0 -of /tmp/f.yuv
}

check() {
    fmt="pixelformat (output by camera): YUYV"
    found="Found v4l2 capture device /dev/video0."
    expect_status m0 0
    expect_lines m0 "$found" "$fmt" "	 WxH@fps = 320x180@30	 Image size = 115200"
    expect_status m1 0
    expect_lines m1 "$found" "$fmt" "	 WxH@fps = 640x360@30	 Image size = 460800"
    # 640x480 offers 25 fps at most.
    expect_status m2 0
    expect_lines m2 "$found" "$fmt" "	 WxH@fps = 640x480@25	 Image size = 614400"
    # 12.5 fps is 2/25, shown rounded half up.
    expect_status m3 0
    expect_lines m3 "$found" "$fmt" "	 WxH@fps = 1280x720@13	 Image size = 1843200"
    expect_status m4 0
    expect_lines m4 "$found" "$fmt" "	 WxH@fps = 1920x1080@5	 Image size = 4147200"
    expect_status m5 0
    expect_lines m5 "$found" "$fmt" "	 WxH@fps = 3840x2160@2	 Image size = 16588800"
    # Asked while the size was still 3840x2160, where 5 fps is not offered.
    expect_status m1-fr5 0
    expect_lines m1-fr5 "$found" "$fmt" "	 WxH@fps = 640x360@2	 Image size = 460800"
    expect_status m1-fr60 0
    expect_lines m1-fr60 "$found" "$fmt" "	 WxH@fps = 640x360@40	 Image size = 460800"
    expect_status m6 255
    expect_lines m6 "$found" "$fmt" "get capture mode 6 framesize failed"
}
