# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# vivid with one HDMI input: its frame sizes are one step-wise range, and
# the tool takes the current format's size (720p60 by default) from it.
# The driver reports the time per frame of 720p60 unreduced, 12375/742500,
# and the setup line shows the rate it stands for, 60.
guest() {
    load_vivid num_inputs=1 input_types=3
    run list lumograb -l
    run m0 lumograb -m 0 -t 0 -of /tmp/f.yuv
    run m1 lumograb -m 1 -t 0 -of /tmp/f.yuv
}

check() {
    fmt="pixelformat (output by camera): YUYV"
    found="Found v4l2 capture device /dev/video0."
    expect_status list 255
    vivid_listing vivid_hdmi_mode_lines >"$out/list.expected"
    expect_output list "$out/list.expected"
    expect_status m0 0
    expect_lines m0 "$found" "$fmt" "	 WxH@fps = 1280x720@60	 Image size = 1843200"
    expect_status m1 255
    expect_lines m1 "$found" "$fmt" "get capture mode 1 framesize failed"
}
