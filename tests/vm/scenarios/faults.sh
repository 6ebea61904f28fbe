# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# What the real kernel answers where a recording or a screen cannot take the
# frames: a full disk (/dev/full) and a recording path that names a
# directory. Each gets its line and exit status 1.
guest() {
    load_vivid
    run full lumograb -t 1 -of /dev/full
    run dir lumograb -t 0 -of /tmp
}

check() {
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    m0="	 WxH@fps = 320x180@30	 Image size = 115200"
    expect_status full 1
    expect_lines full "$found" "$fmt" "$m0" "Unable to write y frame recording file"
    expect_status dir 1
    expect_lines dir "$found" "$fmt" "$m0" "Unable to create y frame recording file"
}
