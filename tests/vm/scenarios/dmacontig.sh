# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# vivid with allocators=1 hands out physically contiguous DMA buffers
# (videobuf2-dma-contig), as almost every SoC capture driver does. The 9p
# share cannot take a write straight from such a mapping (EFAULT), as a
# network file system on a board cannot: a recording of two passes into
# the share must still come out complete, whole frames of the pattern.
guest() {
    load_vivid allocators=1
    run rec lumograb -m 1 -t 1 -loop 1 -of "$OUT/rec.yuv"
}

check() {
    expect_status rec 0
    expect_lines rec "Found v4l2 capture device /dev/video0." \
        "pixelformat (output by camera): YUYV" \
        "	 WxH@fps = 640x360@30	 Image size = 460800" \
        "loop 1 done!"
    python3 "$here/picture.py" bars "$out/rec.yuv" 640 360 460800 || fail "rec.yuv"
    frames=$(($(wc -c <"$out/rec.yuv") / 460800))
    [ "$frames" -ge 4 ] || fail "rec.yuv: only $frames frames in two passes"
}
