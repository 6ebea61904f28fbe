#!/bin/sh
# The board suite's board-neutral checks as LAVA test cases, for any POSIX
# shell with busybox's or coreutils' tools: the "your camera" checks of
# tests/board/test_camera.py first, then listing, setup, record, display and
# the error cases. Each check is one lava-test-case (outside LAVA, one line
# on stdout); nothing here knows what the camera is: the listing says what
# it offers, and each run is held to what the tool printed.
#   checks.sh [CAPTURE NODE]      LUMOGRAB=path overrides the tool
# shellcheck shell=dash
tool=${LUMOGRAB:-lumograb}
work=${TMPDIR:-/tmp}/lumograb-checks
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

case_result() { # NAME pass|fail|skip [MEASUREMENT UNITS]
    if command -v lava-test-case >/dev/null; then
        if [ -n "${3:-}" ]; then
            lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
        else
            lava-test-case "$1" --result "$2"
        fi
    else
        echo "$1: $2${3:+ $3 $4}"
    fi
}

# check NAME COMMAND...: one case, passed when COMMAND succeeds; what it
# said goes to the log.
# (The shell's variables are all global: each function has names of its own.)
check() {
    check_case=$1
    shift
    if "$@" >"$work/$check_case.why" 2>&1; then
        case_result "$check_case" pass
    else
        echo "$check_case:" && sed 's/^/    /' "$work/$check_case.why"
        case_result "$check_case" fail
    fi
}

# run NAME ARG...: the tool with its stdout, stderr and status in NAME.*.
run() {
    run_name=$1
    shift
    "$tool" "$@" >"$run_name.out" 2>"$run_name.err" </dev/null
    echo $? >"$run_name.status"
}

is() { # NAME STATUS: the run ended with STATUS and wrote nothing on stderr
    [ "$(cat "$1.status")" = "$2" ] || { echo "status $(cat "$1.status"), not $2"; cat "$1.out"; return 1; }
    [ ! -s "$1.err" ] || { echo "stderr:"; cat "$1.err"; return 1; }
}

setup_line() { # NAME: width height fps image-size of the run's setup line
    sed -n 's/^	 WxH@fps = \([0-9]*\)x\([0-9]*\)@\([0-9]*\)	 Image size = \([0-9]*\)$/\1 \2 \3 \4/p' "$1.out" | head -n1
}

# The camera: as given, else the first capture node of the listing.
run list -l
camera=${1:-$(sed -n 's/^Found v4l2 capture device \(\/dev\/[^ ]*\)$/\1/p' list.out | head -n1)}

# --- Your camera -----------------------------------------------------------
listing_ok() {
    is list 255 || return 1
    grep -qx "Found v4l2 capture device $camera" list.out || { echo "no $camera in:"; cat list.out; return 1; }
    # The camera's block: from its Found line to the next empty line.
    sed -n "\|^Found v4l2 capture device $camera\$|,/^\$/p" list.out >camera.list
    grep -q '^pixelformat (output by camera): ....$' camera.list || { echo "no format"; return 1; }
    grep -q '^CaptureMode=[0-9]*, Width=[1-9][0-9]*, Height=[1-9][0-9]* [0-9]*\.[0-9][0-9][0-9] fps$' \
        camera.list || { echo "no size"; return 1; }
    # Every line of the listing is one the listing's grammar has.
    if grep -v -e '^$' -e '^open video device /dev/[^ ]* $' -e '^Found v4l2 capture device /dev/' \
        -e '^pixelformat (output by camera): ....$' -e '^CaptureMode=[0-9]*, Width=[0-9]*, Height=[0-9]* [0-9.]* fps$' \
        -e '^unable to open /dev/[^ ]* for capture device\.$' -e '^Video device /dev/[^ ]* not support v4l2 capture$' \
        list.out; then
        echo "lines outside the listing's grammar (above)"
        return 1
    fi
    tail -n1 list.out | grep -q '^unable to open /dev/[^ ]* for capture device\.$'
}
if [ -z "$camera" ]; then
    echo "no capture node: nothing to check" >&2
    case_result camera-listing fail
    exit 0
fi
check camera-listing listing_ok

# The format the tool takes, its every listed size, and the first size of
# every other format, each set up as listed when -fmt names it.
setup_sizes() {
    run probe -d "$camera" -t 0 -of "$work/probe.raw"
    is probe 0 || return 1
    taken=$(sed -n 's/^pixelformat (output by camera): \(....\)$/\1/p' probe.out)
    awk -v taken="$taken" '
        /^pixelformat \(output by camera\): / { fmt = substr($0, 33, 4); first = 1; next }
        /^CaptureMode=/ {
            split($0, f, /[=, ]+/); m = f[2]; w = f[4]; h = f[6]; r = f[7]
            key = fmt SUBSEP m
            if (fmt != taken && !first && !(key in seen)) next
            if (!(key in seen)) { order[++n] = key; seen[key] = 1; fm[key] = fmt; mo[key] = m; wd[key] = w; ht[key] = h }
            rates[key] = rates[key] " " r
            first = 0
            next
        }
        END { for (i = 1; i <= n; i++) { k = order[i]; printf "%s|%s|%s|%s|%s\n", fm[k], mo[k], wd[k], ht[k], rates[k] } }
    ' camera.list >sizes
    [ -s sizes ] || { echo "no sizes listed"; return 1; }
    bad=0
    while IFS='|' read -r fmt m w h rates; do
        run size -d "$camera" -fmt "$fmt" -m "$m" -t 0 -of "$work/size.raw"
        set -- $(setup_line size)
        ok=0
        if is size 0 >/dev/null && grep -qx "pixelformat (output by camera): $fmt" size.out &&
            [ "$1" = "$w" ] && [ "$2" = "$h" ]; then
            for r in $rates; do
                awk -v a="$3" -v b="$r" 'BEGIN { exit !((a - b) <= 0.5 && (b - a) <= 0.5) }' && ok=1
            done
        fi
        if [ $ok = 0 ]; then
            echo "'$fmt' mode $m: listed ${w}x$h at$rates, got:"
            cat size.out size.err
            bad=1
        fi
    done <sizes
    return $bad
}
check camera-setup setup_sizes

# A record pass: whole frames of the printed image size, as many as the
# statistics and the printed rate say, within 10%.
run rec -d "$camera" -t 3 -stats 1 -of "$work/rec.raw"
record_ok() {
    is rec 0 || return 1
    set -- $(setup_line rec)
    fps=$3 size=$4
    stats=$(sed -n 's/^pass 1: \([0-9]*\) frames in \([0-9.]*\) s, \([0-9.]*\) fps, .*/\1 \2 \3/p' rec.out)
    [ -n "$stats" ] || { echo "no statistics line"; cat rec.out; return 1; }
    set -- $stats
    length=$(wc -c <"$work/rec.raw")
    echo "$length bytes, $1 frames in $2 s at $3 fps, $fps fps set up, frames of $size bytes"
    awk -v len="$length" -v size="$size" -v frames="$1" -v s="$2" -v fps="$fps" 'BEGIN {
        if (len == 0 || len % size) exit 1
        n = len / size; d = n - frames; if (d < 0) d = -d; if (d > 0.1 * frames) exit 1
        e = fps * s; d = n - e; if (d < 0) d = -d; exit !(d <= 0.1 * e) }'
}
check camera-record record_ok
stats=$(sed -n 's/^pass 1: \([0-9]*\) frames in [0-9.]* s, \([0-9.]*\) fps, .*/\1 \2/p' rec.out)
if [ -n "$stats" ]; then
    set -- $stats
    case_result camera-record-frames pass "$1" frames
    case_result camera-record-rate pass "$2" fps
fi

# Ctrl-C in the middle of a pass: the run says so, ends with status 0 and
# leaves whole frames.
ctrlc_ok() {
    "$tool" -d "$camera" -t 30 -of "$work/int.raw" >int.out 2>int.err </dev/null &
    pid=$!
    n=0
    while [ ! -s "$work/int.raw" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
    sleep 2
    kill -INT $pid
    wait $pid
    echo $? >int.status
    is int 0 || return 1
    [ "$(tail -n1 int.out)" = "Ctrl-C received. Exiting." ] || { cat int.out; return 1; }
    size=$(setup_line int | cut -d' ' -f4)
    length=$(wc -c <"$work/int.raw")
    [ "$length" -gt 0 ] && [ $((length % size)) = 0 ] || { echo "$length bytes: not frames of $size"; return 1; }
}
check camera-ctrlc ctrlc_ok

# A display pass on the framebuffer: status 0, page 0 back on view and as
# it was.
fb_page() {
    h=$(sed -n '1s/^[^:]*:[0-9]*x\([0-9]*\).*/\1/p' /sys/class/graphics/fb0/modes)
    echo $(($(cat /sys/class/graphics/fb0/stride) * h))
}
display_ok() {
    page=$(fb_page)
    before=$(head -c "$page" /dev/fb0 | md5sum)
    run show -d "$camera" -t 2
    is show 0 || return 1
    pan=$(cat /sys/class/graphics/fb0/pan)
    [ "$pan" = 0,0 ] || { echo "pan $pan after the run"; return 1; }
    [ "$(head -c "$page" /dev/fb0 | md5sum)" = "$before" ] || { echo "page 0 was written"; return 1; }
}
if [ -e /dev/fb0 ]; then
    check camera-display display_ok
else
    echo "camera-display: the device has no framebuffer"
    case_result camera-display skip
fi

# --- Listing, setup, record and the error cases ------------------------------
# The node's listed sizes set up as listed: done above for every format;
# here -m beyond the last size of the format the tool takes.
beyond_ok() {
    taken=$(sed -n 's/^pixelformat (output by camera): \(....\)$/\1/p' probe.out)
    last=$(awk -v t="$taken" '/^pixelformat/ { f = substr($0, 33, 4) } /^CaptureMode=/ && f == t { split($0, a, /[=,]/); m = a[2] } END { print m }' camera.list)
    run beyond -d "$camera" -m $((last + 1)) -t 0 -of "$work/beyond.raw"
    is beyond 255 || return 1
    [ "$(tail -n1 beyond.out)" = "get capture mode $((last + 1)) framesize failed" ] || { cat beyond.out; return 1; }
}
check setup-mode-beyond-the-list beyond_ok

# Three passes into one file: two loop lines, whole frames.
loop_ok() {
    run loop -d "$camera" -t 1 -loop 2 -of "$work/loop.raw"
    is loop 0 || return 1
    [ "$(grep -c '^loop [12] done!$' loop.out)" = 2 ] || { cat loop.out; return 1; }
    size=$(setup_line loop | cut -d' ' -f4)
    length=$(wc -c <"$work/loop.raw")
    [ "$length" -ge $((3 * size)) ] && [ $((length % size)) = 0 ] || { echo "$length bytes: not 3 passes of frames of $size"; return 1; }
}
check record-loop loop_ok

fault() { # NAME STATUS LAST-LINE ARG...
    fault_name=$1 fault_status=$2 fault_line=$3
    shift 3
    run "$fault_name" "$@"
    is "$fault_name" "$fault_status" || return 1
    [ "$(tail -n1 "$fault_name.out")" = "$fault_line" ] || { echo "last line:"; tail -n1 "$fault_name.out"; return 1; }
}
check error-missing-node fault missing 255 "Unable to open v4l2 capture device." -d /dev/video99
check error-full-disk fault full 1 "Unable to write y frame recording file" -d "$camera" -t 1 -of /dev/full
check error-directory fault dir 1 "Unable to create y frame recording file" -d "$camera" -t 0 -of "$work"
if [ ! -e /dev/fb0 ] && [ ! -e /dev/dri/card0 ]; then
    check error-no-screen fault noscreen 1 "Unable to open frame buffer" -d "$camera" -t 0
fi
exit 0
