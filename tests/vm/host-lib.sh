# Helpers for the host part of a scenario: $work/out holds what the guest
# left, the expected outputs are in expected/.
# shellcheck shell=bash
: "${work:?}" "${here:?}"
failures=0
out=$work/out
expected=$here/expected

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_status NAME STATUS
expect_status() {
    local got
    got=$(cat "$out/$1.status" 2>/dev/null || echo missing)
    [ "$got" = "$2" ] || fail "$1: exit status $got, expected $2"
}

# expect_output NAME [EXPECTED]: stdout byte for byte as expected/NAME.out
# (or the file given), nothing on stderr.
expect_output() {
    local want=${2:-$expected/$1.out}
    if ! cmp -s "$want" "$out/$1.out"; then
        fail "$1: output differs from $want"
        diff -u "$want" "$out/$1.out" | cat -A | head -n 40
    fi
    if [ -s "$out/$1.err" ]; then
        fail "$1: wrote to stderr:"
        head -n 5 "$out/$1.err"
    fi
}

# serve_screendumps PID: while the guest runs, grabs the screen whenever it
# asks (guest-lib's screen_grab) into $out/NAME.ppm through the QEMU monitor.
serve_screendumps() {
    local req name
    while kill -0 "$1" 2>/dev/null; do
        for req in "$out"/grab.*; do
            [ -e "$req" ] || continue
            name=${req##*/grab.}
            python3 "$here/monitor.py" "$work/monitor.sock" "screendump $out/$name.ppm" ||
                echo "screendump $name failed"
            rm -f "$req"
            : >"$out/$name.grabbed"
        done
        sleep 0.2
    done
}

finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
}

# What vivid's default capture node offers, as its webcam input defines
# it: the formats of expected/vivid-formats.txt (printf %b escapes for the
# big-endian ones, whose last byte has bit 7 set), six discrete sizes, and
# for size i the first 2 * (6 - i) of twelve intervals.
vivid_sizes=(320x180 640x360 640x480 1280x720 1920x1080 3840x2160)
vivid_rates=(1.000 2.000 4.000 5.000 10.000 12.500 15.000 25.000 30.000 40.000 50.000 60.000)

# The CaptureMode lines of one format of vivid's webcam input.
vivid_webcam_mode_lines() {
    local i j
    for i in "${!vivid_sizes[@]}"; do
        for ((j = 0; j < 2 * (6 - i); j++)); do
            printf 'CaptureMode=%d, Width=%d, Height=%d %s fps\n' "$i" \
                "${vivid_sizes[i]%x*}" "${vivid_sizes[i]#*x}" "${vivid_rates[j]}"
        done
    done
}

# The CaptureMode line of one format of vivid's HDMI input: its sizes are a
# step-wise range, listed at the current format's size (720p60, YUYV) for
# that format and at the range's largest size for the others.
vivid_hdmi_mode_lines() {
    if [ "$1" = YUYV ]; then
        echo "CaptureMode=0, Width=1280, Height=720 60.000 fps"
    else
        echo "CaptureMode=0, Width=16384, Height=8640 60.000 fps"
    fi
}

# vivid_listing MODES [FORMATS]: the listing of vivid's nodes (video0
# capture, video1 output, video2 and video3 metadata, no video4), with the
# CaptureMode lines of each format printed by the function MODES FORMAT, and
# the formats of expected/FORMATS (vivid-formats.txt unless given).
vivid_listing() {
    local f n formats=$expected/${2:-vivid-formats.txt}
    printf '\nopen video device /dev/video0 \nFound v4l2 capture device /dev/video0\n'
    while IFS= read -r f; do
        printf 'pixelformat (output by camera): %b\n' "$f"
        "$1" "$f"
    done <"$formats"
    for n in 1 2 3; do
        printf '\nopen video device /dev/video%d \nVideo device /dev/video%d not support v4l2 capture\n' "$n" "$n"
    done
    printf '\nunable to open /dev/video4 for capture device.\n'
}

# expect_lines NAME LINE...: stdout is exactly these lines, stderr empty.
expect_lines() {
    local name=$1
    shift
    printf '%s\n' "$@" >"$out/$name.expected"
    expect_output "$name" "$out/$name.expected"
}
