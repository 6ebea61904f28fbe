# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Display mode on vfb, overlay off so that frames are comparable: after each
# run the view is back on page 0 of a virtual screen three pages high, page
# 0 is as it was, and pages 1 and 2 hold the conversion of a frame recorded
# under the same settings. The second, smaller picture covers only the
# top-left corner; the rest of the back pages keeps the first picture. Then
# the same at 32 bits per pixel (vfb's pixels are R, G, B, X).
guest() {
    load_vivid
    load_vfb
    osd_off
    fb_dump before.raw
    run rec2 lumograb -m 2 -t 0 -of "$OUT/m2.yuv"
    run show2 lumograb -m 2 -t 2
    fb_state show2.fb
    fb_dump show2.raw
    run rec0 lumograb -m 0 -t 0 -of "$OUT/m0.yuv"
    run show0 lumograb -m 0 -t 2
    fb_state show0.fb
    fb_dump show0.raw
    rmmod vfb
    load_vfb 640x480-32
    dd if=/dev/fb0 of="$OUT/before32.raw" bs=2560 count=1440 2>/dev/null
    run show32 lumograb -m 2 -t 2
    fb_state show32.fb
    dd if=/dev/fb0 of="$OUT/show32.raw" bs=2560 count=1440 2>/dev/null
}

check() {
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    m2="	 WxH@fps = 640x480@25	 Image size = 614400"
    # The first run at 320x180 keeps the rate index that 640x480 allowed.
    m0rec="	 WxH@fps = 320x180@25	 Image size = 115200"
    m0="	 WxH@fps = 320x180@30	 Image size = 115200"
    for run in rec2 show2 show32; do
        expect_status $run 0
        expect_lines $run "$found" "$fmt" "$m2"
    done
    expect_status rec0 0
    expect_lines rec0 "$found" "$fmt" "$m0rec"
    expect_status show0 0
    expect_lines show0 "$found" "$fmt" "$m0"
    for run in show2 show0 show32; do
        printf '640,1440\n0,0\n' | cmp -s - "$out/$run.fb" ||
            fail "$run: virtual size and pan $(tr '\n' ' ' <"$out/$run.fb"), expected 640,1440 0,0"
    done
    python3 "$here/picture.py" pages "$out/show2.raw" 640 480 "$out/before.raw" \
        "$out/m2.yuv" 640 480 || fail "show2.raw"
    python3 "$here/picture.py" pages "$out/show0.raw" 640 480 "$out/before.raw" \
        "$out/m0.yuv" 320 180 "$out/m2.yuv" 640 480 || fail "show0.raw"
    python3 "$here/picture.py" pages32 "$out/show32.raw" 640 480 "$out/before32.raw" \
        "$out/m2.yuv" 640 480 rgb || fail "show32.raw"
}
