# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# What the real kernel answers where a recording or a screen cannot take the
# frames: a full disk (/dev/full), a recording path that names a directory,
# and a framebuffer at 32 bits per pixel, which the three-page RGB565 layout
# cannot be drawn into. Each gets its line and exit status 1, and the
# refused screen is left with its view on line 0.
guest() {
    load_vivid
    run full lumograb -t 1 -of /dev/full
    run dir lumograb -t 0 -of /tmp
    load_vfb 640x480-32
    run deep lumograb -t 1
    cat /sys/class/graphics/fb0/bits_per_pixel /sys/class/graphics/fb0/pan >"$OUT/deep.fb"
}

check() {
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    m0="	 WxH@fps = 320x180@30	 Image size = 115200"
    expect_status full 1
    expect_lines full "$found" "$fmt" "$m0" "Unable to write y frame recording file"
    expect_status dir 1
    expect_lines dir "$found" "$fmt" "$m0" "Unable to create y frame recording file"
    expect_status deep 1
    expect_lines deep "$found" "$fmt" "$m0" \
        "Frame buffer depth of 32 bits per pixel is not supported, 16 is needed"
    printf '32\n0,0\n' | cmp -s - "$out/deep.fb" ||
        fail "deep: depth and pan $(tr '\n' ' ' <"$out/deep.fb"), expected 32 0,0"
}
