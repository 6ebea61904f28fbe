# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# Device paths that lead nowhere: a node that does not exist, and vivid's
# output node, which is no capture device.
guest() {
    load_vivid
    run missing lumograb -d /dev/video9
    run output lumograb -d /dev/video1 -t 0 -of /tmp/f.yuv
}

check() {
    expect_status missing 255
    expect_lines missing "unable to open /dev/video9 for capture device." \
        "Unable to open v4l2 capture device."
    expect_status output 255
    expect_lines output "VIDIOC_S_PARM failed"
}
