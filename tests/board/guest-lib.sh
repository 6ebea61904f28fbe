# Helpers that the board suite runs on the target (busybox sh or any POSIX
# sh), sourced once in the shell that runs its commands; each command runs
# in the test's own directory.
# shellcheck shell=sh

# wait_for PATH [TENTHS]: until PATH exists (10 s unless told).
wait_for() {
    n=0
    while [ ! -e "$1" ] && [ $n -lt "${2:-100}" ]; do
        sleep 0.1
        n=$((n + 1))
    done
    [ -e "$1" ]
}

# running PID: the process exists and has not ended (a zombie has).
running() {
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

# start NAME COMMAND...: COMMAND in the background, its stdout and stderr in
# NAME.out and NAME.err, its process id in NAME.pid and, once it has ended,
# its exit status in NAME.status. Each of the two appears whole, by a rename:
# a file that exists before its line is written reads empty to a waiter.
start() {
    name=$1
    shift
    rm -f "$name.pid" "$name.status"
    (
        "$@" >"$name.out" 2>"$name.err" </dev/null &
        echo $! >"$name.pid.new" && mv "$name.pid.new" "$name.pid"
        wait $!
        echo $? >"$name.status.new" && mv "$name.status.new" "$name.status"
    ) >/dev/null 2>&1 </dev/null &
    wait_for "$name.pid"
}

# finish NAME [TENTHS]: until the command started as NAME has ended.
finish() {
    wait_for "$1.status" "${2:-600}"
}

# wait_for_line FILE TEXT: until the file holds a line starting with TEXT.
wait_for_line() {
    n=0
    while ! grep -q "^$2" "$1" 2>/dev/null && [ $n -lt 300 ]; do
        sleep 0.1
        n=$((n + 1))
    done
}

# until_changed VALUE COMMAND...: waits (3 s at most) until COMMAND's output
# is no longer VALUE.
until_changed() {
    v=$1
    shift
    n=0
    while [ "$("$@")" = "$v" ] && [ $n -lt 300 ]; do
        sleep 0.01
        n=$((n + 1))
    done
}

# The virtual screen, by default 640x480 at 16 bpp, memory for three pages.
# The framebuffer console lets go of it, or its cursor draws on page 0.
load_vfb() {
    modprobe vfb vfb_enable=1 videomemorysize=4194304 mode_option="${1:-640x480-16}" || return
    wait_for /dev/fb0 || return
    for c in /sys/class/vtconsole/vtcon*; do
        if grep -q "frame buffer" "$c/name"; then
            echo 0 >"$c/bind"
        fi
    done
}

# fb_state NAME: virtual size and pan position, one line each.
fb_state() {
    cat /sys/class/graphics/fb0/virtual_size /sys/class/graphics/fb0/pan >"$1"
}

# fb_dump NAME: the whole memory of the screen (all its pages).
fb_dump() {
    cat /dev/fb0 >"$1" 2>/dev/null
    [ -s "$1" ]
}

pan() {
    cat /sys/class/graphics/fb0/pan
}

ctrlc_lines() {
    grep -c "Ctrl-C received" "$1.out"
}

# ctrlc_at_flip NAME COMMAND...: starts a display run, waits until the view
# has left page 0 and flipped once more, then sends SIGINT (status in
# NAME.kill1), and once the run has said so, a second SIGINT while it still
# runs (NAME.alive: 0 if it did).
ctrlc_at_flip() {
    name=$1
    shift
    start "$name" "$@"
    pid=$(cat "$name.pid")
    until_changed 0,0 pan
    until_changed "$(pan)" pan
    kill -INT "$pid"
    echo $? >"$name.kill1"
    until_changed 0 ctrlc_lines "$name"
    running "$pid"
    echo $? >"$name.alive"
    kill -INT "$pid"
    finish "$name"
}

# break_stream NAME BYTES COMMAND...: starts a recording into NAME.rec, waits
# until BYTES are in it, then makes vivid end the stream with an error.
break_stream() {
    name=$1 bytes=$2
    shift 2
    start "$name" "$@"
    n=0
    while [ "$(wc -c <"$name.rec" 2>/dev/null || echo 0)" -lt "$bytes" ] && [ $n -lt 200 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    v4l2_ctrl /dev/video0 "Inject Fatal Streaming Error" 1 >"$name.inject" 2>&1
    echo $? >"$name.inject.status"
    finish "$name"
}

# fb_page: the bytes of the page on view (a line's stride times the mode's
# height).
fb_page() {
    h=$(sed -n '1s/^[^:]*:[0-9]*x\([0-9]*\).*/\1/p' /sys/class/graphics/fb0/modes)
    echo $(($(cat /sys/class/graphics/fb0/stride) * h))
}

# watch_pages NAME COMMAND...: runs COMMAND (a display run on vfb) as start
# does; while it runs, copies the page on view to NAME.screen whenever the
# view stays on it across the copy (the tool never draws into the page on
# view), so that the last copy is what the screen showed last.
watch_pages() {
    name=$1
    shift
    start "$name" "$@"
    pid=$(cat "$name.pid")
    page=$(fb_page)
    h=$(sed -n '1s/^[^:]*:[0-9]*x\([0-9]*\).*/\1/p' /sys/class/graphics/fb0/modes)
    while running "$pid"; do
        y=$(cut -d, -f2 /sys/class/graphics/fb0/pan)
        if [ "$y" != 0 ]; then
            # One read of the whole page: quick enough to catch it still on view.
            dd if=/dev/fb0 of=/tmp/shot bs="$page" skip=$((y / h)) count=1 2>/dev/null
            if [ "$(cut -d, -f2 /sys/class/graphics/fb0/pan)" = "$y" ]; then
                mv /tmp/shot "$name.screen"
            fi
        fi
        sleep 0.1
    done
    finish "$name"
}

# Large data is checked where it lies; these cut out of it the little the
# host needs, or compare it in place.

# bands DIR "Y0:Y1 ..." FILE STRIDE UNITS ROWS [FILE STRIDE UNITS ROWS]...:
# for each band of rows Y0 to Y1 (Y1 not included) and each FILE, which
# holds UNITS pictures (frames, pages) of ROWS rows of STRIDE bytes one
# after the other, DIR/FILE.N (N the band's place in the list, from 0):
# those rows of each picture, as far as the picture has them.
bands() {
    b_dir=$1 b_list=$2
    shift 2
    while [ $# -ge 4 ]; do
        b_n=0
        for b_rows in $b_list; do
            b_y0=${b_rows%:*} b_y1=${b_rows#*:}
            [ "$b_y1" -gt "$4" ] && b_y1=$4
            b_out="$b_dir/${1##*/}.$b_n"
            : >"$b_out" || return
            b_u=0
            while [ "$b_y0" -lt "$b_y1" ] && [ "$b_u" -lt "$3" ]; do
                dd if="$1" bs="$2" skip=$((b_u * $4 + b_y0)) count=$((b_y1 - b_y0)) \
                    2>/dev/null >>"$b_out" || return
                b_u=$((b_u + 1))
            done
            b_n=$((b_n + 1))
        done
        shift 4
    done
}

# pages_alike SHOWN BEFORE PAGE: of two dumps of a screen three pages of
# PAGE bytes high, "@page0" where page 0 is the same in both,
# "@alike-before" where BEFORE's pages 1 and 2 are the same, "@alike" where
# SHOWN's are.
pages_alike() {
    cmp -s -n "$3" "$1" "$2" && echo @page0
    back_pages_same "$2" "$3" && echo @alike-before
    back_pages_same "$1" "$3" && echo @alike
    rm -f .page1 .page2
}

# back_pages_same DUMP PAGE: whether pages 1 and 2 of DUMP are the same.
back_pages_same() {
    dd if="$1" of=.page1 bs="$2" skip=1 count=1 2>/dev/null &&
        dd if="$1" of=.page2 bs="$2" skip=2 count=1 2>/dev/null &&
        cmp -s .page1 .page2
}

# unlike FILE SIZE [OFFSET LENGTH]: for each SIZE-byte unit of FILE after
# the first (a frame of a recording), "@first N" where its LENGTH bytes at
# OFFSET (the whole unit unless told) differ from the first unit's, and
# "@previous N" where the whole unit differs from the one before; then
# "@units COUNT" and "@bytes SIZE" of the file. Each unit is cut out by dd,
# which seeks: cmp reads its way through what it skips.
unlike() {
    u_total=$(wc -c <"$1") || return
    u_off=${3:-0} u_len=${4:-$2}
    dd if="$1" of=.unit0 bs="$2" count=1 2>/dev/null || return
    u_previous=.unit0 u_n=1
    while [ $(((u_n + 1) * $2)) -le "$u_total" ]; do
        # Two files in turn: the one before stays for the comparison.
        u_this=.unit$((u_n % 2 + 1))
        dd if="$1" of="$u_this" bs="$2" skip="$u_n" count=1 2>/dev/null || return
        cmp -s -n "$u_len" .unit0 "$u_this" "$u_off" "$u_off" || echo "@first $u_n"
        cmp -s "$u_previous" "$u_this" || echo "@previous $u_n"
        u_previous=$u_this u_n=$((u_n + 1))
    done
    rm -f .unit0 .unit1 .unit2
    echo "@units $((u_total / $2))"
    echo "@bytes $u_total"
}
