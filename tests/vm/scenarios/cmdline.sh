# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Any lumograb command line (the payload's /args, one argument a line) in
# the guest's /out, with vivid and vfb loaded. While it runs, the page on
# view is copied whenever the view stays on it across the copy (the tool
# never draws into the page on view), so the last copy is what the screen
# showed last. Nothing is checked: the output, the status and a PNG of the
# screen are left for the user.
guest() {
    load_vivid
    load_vfb
    set --
    while IFS= read -r a; do
        set -- "$@" "$a"
    done </args
    cd "$OUT" || return
    lumograb "$@" >"$OUT/lumograb.out" 2>"$OUT/lumograb.err" &
    pid=$!
    while running $pid; do
        y=$(cut -d, -f2 /sys/class/graphics/fb0/pan)
        if [ "$y" != 0 ]; then
            # One read of the whole page: quick enough to catch it still on view.
            dd if=/dev/fb0 of=/tmp/shot bs=614400 skip=$((y / 480)) count=1 2>/dev/null
            if [ "$(cut -d, -f2 /sys/class/graphics/fb0/pan)" = "$y" ]; then
                mv /tmp/shot /tmp/screen
            fi
        fi
        sleep 0.1
    done
    wait $pid
    echo $? >"$OUT/lumograb.status"
    [ -f /tmp/screen ] && cp /tmp/screen "$OUT/screen.raw"
    fb_state fb.state
}

check() {
    cmd="\$ lumograb"
    while IFS= read -r a; do
        cmd="$cmd $a"
    done <"$work/payload/args"
    echo "$cmd"
    cat "$out/lumograb.out" "$out/lumograb.err"
    echo "(exit status $(cat "$out/lumograb.status"))"
    if [ -f "$out/screen.raw" ]; then
        python3 "$here/picture.py" png "$out/screen.raw" 640 480 0 "$work/screen.png"
        echo "screen: $work/screen.png"
    fi
    echo "output: $out/lumograb.out"
}
