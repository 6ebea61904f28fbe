# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# vivid with multiplanar=2 stands for the SoC capture drivers that offer
# only the multi-planar API, even for one-plane formats. It puts a header of
# 128 bytes before each picture (data_offset), so its image size is 128
# bytes more than the single-planar node's. The listing, the setup of two
# modes, a record run of three passes (the pictures alone, checked as the
# record scenario checks them), a run without a framebuffer (status 1) and
# a display run whose pages hold the conversion of a recorded frame. With
# the overlay off every frame of the pattern is the same, so the picture
# recorded from the multi-planar node must equal, byte for byte, the frame
# that the single-planar node records once vivid is loaded again without
# the parameter.
guest() {
    load_vivid multiplanar=2
    run list lumograb -l
    run m0 lumograb -m 0 -t 0 -of /tmp/f.yuv
    run rec lumograb -m 1 -t 1 -loop 2 -of "$OUT/rec.yuv"
    run nofb lumograb -m 1 -t 0
    load_vfb
    osd_off
    fb_dump before.raw
    run rec2 lumograb -m 2 -t 0 -of "$OUT/m2.yuv"
    run show2 lumograb -m 2 -t 2
    fb_state show2.fb
    fb_dump show2.raw
    rmmod vivid
    load_vivid
    osd_off
    run sp2 lumograb -m 2 -t 0 -of "$OUT/sp2.yuv"
}

check() {
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    expect_status list 255
    # The formats of the single-planar node and those of several planes.
    vivid_listing vivid_webcam_mode_lines vivid-mplane-formats.txt >"$out/list.expected"
    expect_output list "$out/list.expected"
    expect_status m0 0
    expect_lines m0 "$found" "$fmt" "	 WxH@fps = 320x180@30	 Image size = 115328"
    expect_status rec 0
    expect_lines rec "$found" "$fmt" "	 WxH@fps = 640x360@30	 Image size = 460928" \
        "loop 2 done!" "loop 1 done!"
    python3 "$here/picture.py" bars "$out/rec.yuv" 640 360 460800 || fail "rec.yuv"
    frames=$(($(wc -c <"$out/rec.yuv") / 460800))
    [ "$frames" -ge 6 ] || fail "rec.yuv: only $frames frames in three passes"
    expect_status nofb 1
    expect_lines nofb "$found" "$fmt" "	 WxH@fps = 640x360@30	 Image size = 460928" \
        "Unable to open frame buffer"
    m2="	 WxH@fps = 640x480@25	 Image size = 614528"
    for run in rec2 show2; do
        expect_status $run 0
        expect_lines $run "$found" "$fmt" "$m2"
    done
    printf '640,1440\n0,0\n' | cmp -s - "$out/show2.fb" ||
        fail "show2: virtual size and pan $(tr '\n' ' ' <"$out/show2.fb"), expected 640,1440 0,0"
    python3 "$here/picture.py" pages "$out/show2.raw" 640 480 "$out/before.raw" \
        "$out/m2.yuv" 640 480 || fail "show2.raw"
    expect_status sp2 0
    expect_lines sp2 "$found" "$fmt" "	 WxH@fps = 640x480@25	 Image size = 614400"
    [ "$(wc -c <"$out/m2.yuv")" -eq 614400 ] || fail "m2.yuv: $(wc -c <"$out/m2.yuv") bytes, expected one picture of 614400"
    cmp -s "$out/m2.yuv" "$out/sp2.yuv" || fail "m2.yuv differs from the single-planar node's sp2.yuv"
}
