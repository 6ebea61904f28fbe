# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Frame statistics on the real driver: vivid at its own rate loses no
# frame; told to drop half of its buffers, about half of the sequence
# numbers are missing; told to flag one buffer with V4L2_BUF_FLAG_ERROR,
# one frame is broken. The recordings go to /dev/null: only the counts
# matter here.
guest() {
    load_vivid
    run normal lumograb -t 2 -stats 1 -of /dev/null
    v4l2_ctrl /dev/video0 "Percentage of Dropped Buffers" 50
    run drop lumograb -t 3 -stats 1 -of /dev/null
    v4l2_ctrl /dev/video0 "Percentage of Dropped Buffers" 0
    v4l2_ctrl /dev/video0 "Inject V4L2_BUF_FLAG_ERROR" 1
    run broken lumograb -t 1 -loop 1 -stats 1 -of /dev/null
}

# stats_of NAME PASS: "F S R D E" of that pass's statistics line.
stats_of() {
    sed -n "s/^pass $2: \([0-9]*\) frames in \([0-9]*\.[0-9]\{3\}\) s, \([0-9]*\.[0-9]\{2\}\) fps, \([0-9]*\) dropped, \([0-9]*\) broken\$/\1 \2 \3 \4 \5/p" "$out/$1.out"
}

check() {
    head="Found v4l2 capture device /dev/video0.
pixelformat (output by camera): YUYV
	 WxH@fps = 320x180@30	 Image size = 115200"

    for name in normal drop broken; do
        expect_status "$name" 0
        [ "$(head -n 3 "$out/$name.out")" = "$head" ] || fail "$name: setup lines differ"
        [ -s "$out/$name.err" ] && fail "$name: wrote to stderr"
    done
    [ "$(sed -n 4,5p "$out/normal.out" | wc -l)" -eq 1 ] || fail "normal: more than one line after setup"
    # shellcheck disable=SC2046
    set -- $(stats_of normal 1)
    [ $# -eq 5 ] || fail "normal: no statistics line: $(cat "$out/normal.out")"
    f=$1 s=$2 r=$3 d=$4 e=$5
    echo "normal: $f frames in $s s, $r fps, $d dropped, $e broken"
    # A pass of -t 2 lasts between 1 and 2 s of vivid's 30 fps.
    if [ "$f" -lt 25 ] || [ "$f" -gt 62 ]; then fail "normal: $f frames"; fi
    awk -v r="$r" 'BEGIN { exit !(r >= 27 && r <= 33) }' || fail "normal: rate $r"
    [ "$d" -eq 0 ] || fail "normal: $d dropped"
    [ "$e" -eq 0 ] || fail "normal: $e broken"

    # shellcheck disable=SC2046
    set -- $(stats_of drop 1)
    [ $# -eq 5 ] || fail "drop: no statistics line: $(cat "$out/drop.out")"
    f=$1 s=$2 r=$3 d=$4 e=$5
    echo "drop: $f frames in $s s, $r fps, $d dropped, $e broken"
    # Of about 60 to 90 sequence numbers, each lost with probability 1/2.
    awk -v f="$f" -v d="$d" 'BEGIN { exit !(f + d >= 50 && d >= 0.3 * (f + d) && d <= 0.7 * (f + d)) }' ||
        fail "drop: $d of $((f + d)) dropped, not about half"
    awk -v r="$r" 'BEGIN { exit !(r >= 9 && r <= 21) }' || fail "drop: rate $r, not about 15"
    [ "$e" -eq 0 ] || fail "drop: $e broken"

    # The flagged buffer is the first one done after the control was set:
    # pass 1 has it, pass 2 is clean.
    [ "$(sed -n 4,6p "$out/broken.out" | sed 's/^pass \([12]\): .*/pass \1/')" = "pass 1
loop 1 done!
pass 2" ] || fail "broken: lines after setup: $(sed -n '4,$p' "$out/broken.out")"
    # shellcheck disable=SC2046
    set -- $(stats_of broken 1)
    echo "broken: pass 1: $*"
    [ "${5:-}" = 1 ] || fail "broken: pass 1 has ${5:-no} broken frames, expected 1"
    [ "${4:-}" = 0 ] || fail "broken: pass 1 has ${4:-no} dropped frames"
    # shellcheck disable=SC2046
    set -- $(stats_of broken 2)
    echo "broken: pass 2: $*"
    [ "${5:-}" = 0 ] || fail "broken: pass 2 has ${5:-no} broken frames, expected 0"
}
