# shellcheck shell=sh disable=SC2154 # $out and $work come from host-lib.sh
# -l on vivid's default nodes: the capture node with every format, size and
# rate, the output and metadata nodes, and the missing /dev/video4.
guest() {
    load_vivid
    run list lumograb -l
}

check() {
    expect_status list 255
    vivid_listing vivid_webcam_mode_lines >"$out/list.expected"
    expect_output list "$out/list.expected"
}
