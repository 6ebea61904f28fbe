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
