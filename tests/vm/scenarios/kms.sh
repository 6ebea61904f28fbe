# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Display mode on a DRM driver (the argument: virtio, bochs or cirrus),
# proven by what the screen shows: QEMU's screendump while the run shows
# frames holds the conversion of a recorded frame at its top-left corner
# and black around it; a grab after the run equals the one before it, and
# so does one after a run ended by Ctrl-C in the middle of its pass.
driver_module() {
    case $1 in
        virtio) echo virtio-gpu ;;
        bochs) echo bochs ;;
        cirrus) echo cirrus ;;
    esac
}

# On ARM too the GPU sits on PCI: the virt board's virtio-mmio transport is
# a legacy device by default, which virtio-gpu does not drive.
qemu_devices() {
    case $2 in
        virtio) echo "-device virtio-gpu-pci" ;;
        bochs) echo "-device bochs-display" ;;
        cirrus) echo "-device cirrus-vga" ;;
    esac
}

guest() {
    drv=$(head -n1 /args)
    load_vivid
    osd_off
    modprobe "$(driver_module "$drv")"
    wait_for /dev/dri/card0
    # Text on the console, so that a screen left dark would differ from it;
    # then let it settle before the first grab.
    sleep 1
    printf '\033[2J\033[Hlumograb: the console before the run\n' >/dev/tty1
    sleep 1
    screen_grab before
    run rec lumograb -m 2 -t 0 -of "$OUT/m2.yuv"
    lumograb -m 2 -t 4 >"$OUT/show.out" 2>"$OUT/show.err" &
    pid=$!
    wait_for_line "$OUT/show.out" "Display: "
    sleep 1.5
    screen_grab during
    wait $pid
    echo $? >"$OUT/show.status"
    sleep 1
    screen_grab after
    lumograb -m 2 -t 30 >"$OUT/int.out" 2>"$OUT/int.err" &
    pid=$!
    wait_for_line "$OUT/int.out" "Display: "
    sleep 1.5
    kill -INT $pid
    wait $pid
    echo $? >"$OUT/int.status"
    sleep 1
    screen_grab afterint
}

check() {
    drv=$(head -n1 "$work/payload/args")
    case $drv in
        virtio) line="Display: /dev/dri/card0 Virtual-1 1280x800 XR24" bits=8 ;;
        bochs) line="Display: /dev/dri/card0 Virtual-1 1280x800 XR24" bits=8 ;;
        cirrus) line="Display: /dev/dri/card0 VGA-1 1024x768 RG16" bits=5 ;;
        *) fail "unknown driver $drv"; return ;;
    esac
    found="Found v4l2 capture device /dev/video0."
    fmt="pixelformat (output by camera): YUYV"
    m2="	 WxH@fps = 640x480@25	 Image size = 614400"
    expect_status rec 0
    expect_lines rec "$found" "$fmt" "$m2"
    expect_status show 0
    expect_lines show "$found" "$fmt" "$m2" "$line"
    expect_status int 0
    expect_lines int "$found" "$fmt" "$m2" "$line" "Ctrl-C received. Exiting."
    for g in before during after afterint; do
        [ -s "$out/$g.ppm" ] || fail "no screen grab $g"
    done
    python3 "$here/picture.py" grab "$out/during.ppm" "$out/m2.yuv" 640 480 "$bits" ||
        fail "the screen during the run"
    python3 "$here/picture.py" same "$out/before.ppm" "$out/after.ppm" ||
        fail "the screen after the run differs from before"
    python3 "$here/picture.py" same "$out/before.ppm" "$out/afterint.ppm" ||
        fail "the screen after Ctrl-C differs from before"
}
