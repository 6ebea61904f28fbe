# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# vimc, the kernel's media-controller test driver, in its default topology:
# Sensor A feeds Raw Capture 0 (/dev/video0) and Debayer A, which feeds the
# Scaler and RGB/YUV Capture (/dev/video2); Sensor B feeds Raw Capture 1
# (/dev/video1). None of the three streams as the driver comes up.
#   - Each capture node, with vimc just loaded and nothing set by hand:
#     the tool sets the pipeline up itself, prints its Pipeline line and
#     records whole frames, each byte-equal to the frame v4l2-ctl records
#     after media-ctl and v4l2-ctl have set the same pipeline by hand.
#   - A pipeline set by hand to 320x240: the tool changes nothing (every
#     pad's format as media-ctl prints it is the same after the run) and
#     records at 320x240.
#   - A link disabled by hand, and -fmt naming a format no code of the
#     pipeline can carry: one Pipeline line, status 255.

# vimc afresh, its counters off the picture so that frames compare.
fresh_vimc() {
    rmmod vimc 2>/dev/null
    modprobe vimc
    wait_for /dev/video2
    wait_for /dev/media0
    for s in "Sensor A" "Sensor B"; do
        v4l2-ctl -d "$(media-ctl -d /dev/media0 -e "$s")" -c show_information=2
    done
}

# by_hand NODE SIZE: sets the pipeline of NODE by hand as the tool is
# expected to: Bayer SBGGR8 from the sensor, GBR888 after the debayer,
# every other capture node the pipeline reaches at its format.
by_hand() {
    size=$2
    case $1 in
    1)
        media-ctl -d /dev/media0 -V "\"Sensor B\":0 [fmt:SBGGR8_1X8/$size]"
        media-ctl -d /dev/media0 -V "\"Debayer B\":0 [fmt:SBGGR8_1X8/$size]"
        v4l2-ctl -d /dev/video1 --set-fmt-video "width=${size%x*},height=${size#*x},pixelformat=BA81"
        ;;
    *)
        media-ctl -d /dev/media0 -V "\"Sensor A\":0 [fmt:SBGGR8_1X8/$size]"
        media-ctl -d /dev/media0 -V "\"Debayer A\":0 [fmt:SBGGR8_1X8/$size]"
        media-ctl -d /dev/media0 -V "\"Debayer A\":1 [fmt:GBR888_1X24/$size]"
        media-ctl -d /dev/media0 -V "\"Scaler\":0 [fmt:GBR888_1X24/$size]"
        v4l2-ctl -d /dev/video0 --set-fmt-video "width=${size%x*},height=${size#*x},pixelformat=BA81"
        v4l2-ctl -d /dev/video2 --set-fmt-video "width=${size%x*},height=${size#*x},pixelformat=RGB3"
        ;;
    esac
}

guest() {
    modprobe vimc
    wait_for /dev/media0
    media-ctl -d /dev/media0 -p >"$OUT/topology.txt" 2>&1
    # (wait_for counts in $n: the loop has a name of its own.)
    for node in 0 1 2; do
        fresh_vimc
        by_hand $node 640x480
        v4l2-ctl -d /dev/video$node --stream-mmap --stream-count=3 \
            --stream-to="$OUT/ref$node.raw" >"$OUT/ref$node.log" 2>&1
        fresh_vimc
        run auto$node lumograb -d /dev/video$node -t 1 -of "$OUT/auto$node.raw"
    done

    fresh_vimc
    by_hand 2 320x240
    media-ctl -d /dev/media0 -p >"$OUT/small-before.txt" 2>&1
    run small lumograb -d /dev/video2 -t 1 -of "$OUT/small.raw"
    media-ctl -d /dev/media0 -p >"$OUT/small-after.txt" 2>&1

    fresh_vimc
    media-ctl -d /dev/media0 -l '"Debayer A":1 -> "Scaler":0 [0]'
    run unlinked lumograb -d /dev/video2 -t 1 -of "$OUT/unlinked.raw"

    fresh_vimc
    run nofmt lumograb -d /dev/video2 -fmt YUYV -t 1 -of "$OUT/nofmt.raw"
}

# expect_frames NAME REF FRAME_BYTES: NAME.raw holds whole frames, at least
# two, each equal to the first frame of REF.raw.
expect_frames() {
    python3 - "$out/$1.raw" "$out/$2.raw" "$3" <<'EOF' || fail "$1.raw"
import sys
got, ref, size = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), int(sys.argv[3])
if len(ref) < size or len(got) % size or len(got) < 2 * size:
    sys.exit(f"{len(got)} bytes recorded, {len(ref)} by v4l2-ctl, frames of {size}")
bad = [i for i in range(len(got) // size) if got[i * size:(i + 1) * size] != ref[:size]]
if bad:
    sys.exit(f"frames {bad} differ from v4l2-ctl's")
EOF
}

check() {
    expect_lines auto0 "Found v4l2 capture device /dev/video0." \
        "Pipeline: Sensor A SBGGR8_1X8 640x480 > /dev/video0 BA81" \
        "pixelformat (output by camera): BA81" \
        "	 WxH@fps = 640x480@30	 Image size = 307200"
    expect_lines auto1 "Found v4l2 capture device /dev/video1." \
        "Pipeline: Sensor B SBGGR8_1X8 640x480 > /dev/video1 BA81" \
        "pixelformat (output by camera): BA81" \
        "	 WxH@fps = 640x480@30	 Image size = 307200"
    expect_lines auto2 "Found v4l2 capture device /dev/video2." \
        "Pipeline: Sensor A SBGGR8_1X8 640x480 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3" \
        "pixelformat (output by camera): RGB3" \
        "	 WxH@fps = 640x480@30	 Image size = 921600"
    for n in 0 1 2; do
        expect_status auto$n 0
    done
    expect_frames auto0 ref0 307200
    expect_frames auto1 ref1 307200
    expect_frames auto2 ref2 921600

    expect_status small 0
    expect_lines small "Found v4l2 capture device /dev/video2." \
        "Pipeline: Sensor A SBGGR8_1X8 320x240 > Debayer A GBR888_1X24 > Scaler > /dev/video2 RGB3" \
        "pixelformat (output by camera): RGB3" \
        "	 WxH@fps = 320x240@30	 Image size = 230400"
    cmp -s "$out/small-before.txt" "$out/small-after.txt" ||
        fail "small: the tool changed a pipeline set by hand"
    if [ ! -s "$out/small.raw" ] || [ $(($(wc -c <"$out/small.raw") % 230400)) -ne 0 ]; then
        fail "small.raw: no whole 320x240 frames"
    fi

    expect_status unlinked 255
    expect_lines unlinked "Found v4l2 capture device /dev/video2." \
        "Pipeline: Scaler pad 0 has no enabled link from a source"
    expect_status nofmt 255
    expect_lines nofmt "Found v4l2 capture device /dev/video2." \
        "Pipeline: /dev/video2 makes no YUYV of any code that reaches it"
}
