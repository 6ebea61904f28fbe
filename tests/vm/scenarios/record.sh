# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Record mode with -loop 2: three passes into one file of whole frames, each
# frame vivid's colour bars under a text overlay that changes every frame.
guest() {
    load_vivid
    run rec lumograb -m 1 -t 1 -loop 2 -of "$OUT/rec.yuv"
}

check() {
    expect_status rec 0
    expect_lines rec "Found v4l2 capture device /dev/video0." \
        "pixelformat (output by camera): YUYV" \
        "	 WxH@fps = 640x360@30	 Image size = 460800" \
        "loop 2 done!" "loop 1 done!"
    python3 "$here/picture.py" bars "$out/rec.yuv" 640 360 460800 || fail "rec.yuv"
    # Three passes of at least a few frames each at 30 fps.
    frames=$(($(wc -c <"$out/rec.yuv") / 460800))
    [ "$frames" -ge 6 ] || fail "rec.yuv: only $frames frames in three passes"
}
