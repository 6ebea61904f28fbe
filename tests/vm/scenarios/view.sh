# shellcheck shell=sh disable=SC2154 # $out, $work and $here come from host-lib.sh
# The guest's busybox sh reads this file too: plain sh syntax only.
# A look at a recording made on the real driver, with README's own ffmpeg
# command lines run on the host as a user would: the YUYV line on the
# recording, the UYVY line on the same frames in UYVY byte order. Every
# frame must come out as one picture that shows it.
guest() {
    load_vivid
    run rec lumograb -m 1 -t 2 -of "$OUT/rec.yuv"
}

check() {
    expect_status rec 0
    expect_lines rec "Found v4l2 capture device /dev/video0." \
        "pixelformat (output by camera): YUYV" \
        "	 WxH@fps = 640x360@30	 Image size = 460800"
    command -v ffmpeg >/dev/null || { fail "ffmpeg is not installed (scripts/install-deps.sh)"; return; }

    for fmt in yuyv uyvy; do
        cmd=$(grep -E "^ffmpeg -f rawvideo -pixel_format ${fmt}422 " "$here/../../README.md" || true)
        [ "$(printf '%s\n' "$cmd" | grep -c .)" -eq 1 ] ||
            { fail "README: no single ffmpeg line for $fmt"; continue; }
        case $cmd in
            *" -video_size 640x360 "*) ;;
            *) fail "README's $fmt line is not for the size the run printed (640x360): $cmd" ;;
        esac
        dir=$work/view-$fmt
        rm -rf "$dir"
        mkdir -p "$dir"
        if [ "$fmt" = yuyv ]; then
            cp "$out/rec.yuv" "$dir/rec.yuv"
        else
            python3 "$here/picture.py" uyvy "$out/rec.yuv" "$dir/rec.yuv"
        fi
        echo "$fmt: $cmd"
        (cd "$dir" && bash -c "$cmd" </dev/null >ffmpeg.log 2>&1) ||
            { fail "$fmt: ffmpeg failed"; tail -n 5 "$dir/ffmpeg.log"; continue; }
        python3 "$here/picture.py" pictures "$dir" "$dir/rec.yuv" 640 360 "$fmt" ||
            fail "$fmt: the pictures"
    done
}
