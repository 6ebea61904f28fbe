#!/usr/bin/env bash
# Dynamic instructions per pixel of the per-frame work on 32- and 64-bit ARM,
# counted exactly under qemu-user, side by side with libyuv's NEON path.
#
#   bench/arm_insns.sh [--arch armhf,arm64] [--sizes 640x480,720x576,1920x1080]
#   bench/arm_insns.sh --arch arm64 --libyuv-only   # only fetch and build libyuv
#
# qemu 7.2 has no plugins, so the count comes from its own log: with
# `-d nochain,exec,in_asm` every translated block is listed once with its
# instructions, and every execution of a block is logged (no chaining lets
# a block run unlogged). The sum over the blocks run from the entry of
# lumograb_mark_begin to the entry of lumograb_mark_end is the count of the
# work between the two calls; the "empty" case, nothing between them, is
# taken off. Before anything is measured, two loops of known length check
# the method: N more iterations must cost exactly 2N and 5N instructions.
#
# Debian's armhf libyuv is built without NEON, so libyuv comes from Debian's
# own source package (apt-get source, deb-src added to the Debian sources
# if missing), built with NEON for each target. Sources and libraries are
# cached in ~/.cache/lumograb-bench (LUMOGRAB_BENCH_CACHE); the drivers are
# built in build/arm-insns-ARCH with the cross presets.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${LUMOGRAB_BENCH_CACHE:-$HOME/.cache/lumograb-bench}
ARCHES=armhf,arm64
SIZES=640x480,720x576,1920x1080
LIBYUV_ONLY=0

while [ "$#" -gt 0 ]; do
    case "$1" in
        --arch) ARCHES=$2; shift 2 ;;
        --sizes) SIZES=$2; shift 2 ;;
        --libyuv-only) LIBYUV_ONLY=1; shift ;;
        *) echo "usage: $0 [--arch armhf,arm64] [--sizes WxH,...] [--libyuv-only]" >&2; exit 2 ;;
    esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

log() { echo "arm_insns: $*" >&2; }

# --- libyuv from Debian's source package -----------------------------------

libyuv_source() {
    local dir
    dir=$(ls -d "$CACHE"/src/libyuv-*/ 2>/dev/null | head -n 1 || true)
    if [ -n "$dir" ]; then
        echo "${dir%/}"
        return
    fi
    # Source indexes: deb-src on the Types line of the Debian sources.
    local changed=0 f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        if grep -q '^Types:.*\bdeb\b' "$f" && ! grep -q '^Types:.*deb-src' "$f"; then
            log "adding deb-src to $f"
            $SUDO sed -i 's/^Types: *deb *$/Types: deb deb-src/' "$f"
            changed=1
        fi
    done
    # The one-line format of older installations: a deb-src twin of each
    # deb line.
    f=/etc/apt/sources.list
    if [ -f "$f" ] && grep -q '^deb ' "$f" && ! grep -q '^deb-src ' "$f"; then
        log "adding deb-src lines to $f"
        sed -n 's/^deb /deb-src /p' "$f" | $SUDO tee -a "$f" >/dev/null
        changed=1
    fi
    if [ "$changed" -eq 1 ] || ! apt-get source --print-uris -qq libyuv >/dev/null 2>&1; then
        $SUDO apt-get update -qq >&2
    fi
    mkdir -p "$CACHE/src"
    log "fetching Debian's libyuv source into $CACHE/src"
    (cd "$CACHE/src" && apt-get source -qq libyuv) >"$CACHE/apt-source.log" 2>&1 ||
        { cat "$CACHE/apt-source.log" >&2; exit 1; }
    dir=$(ls -d "$CACHE"/src/libyuv-*/ | head -n 1)
    echo "${dir%/}"
}

# libyuv.a and its headers for one target, NEON on; prints the directory.
libyuv_build() {
    local arch=$1 toolchain=$2 flags=$3 src out
    src=$(libyuv_source)
    out="$CACHE/$(basename "$src")-$arch"
    if [ ! -f "$out/libyuv.a" ]; then
        log "building libyuv with NEON for $arch"
        rm -rf "$out" "$out.build"
        cmake -S "$src" -B "$out.build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
            -DTEST=OFF >"$CACHE/libyuv-$arch.log" 2>&1 ||
            { cat "$CACHE/libyuv-$arch.log" >&2; exit 1; }
        cmake --build "$out.build" --target yuv -j "$(nproc)" >>"$CACHE/libyuv-$arch.log" 2>&1 ||
            { tail -n 40 "$CACHE/libyuv-$arch.log" >&2; exit 1; }
        mkdir -p "$out"
        cp -r "$src/include" "$out/"
        cp "$out.build/libyuv.a" "$out/"
        rm -rf "$out.build"
    fi
    echo "$out"
}

# --- the driver ------------------------------------------------------------

driver_build() {
    local arch=$1 libyuv=$2 bdir="$ROOT/build/arm-insns-$1"
    # The build log sits beside the build tree, in a build/ that a fresh
    # checkout does not have yet.
    mkdir -p "$ROOT/build"
    cmake --preset "$arch" -B "$bdir" -DLUMOGRAB_BENCH=ON -DLUMOGRAB_TESTS=OFF \
        -DLUMOGRAB_ARM_INSNS=ON -DLUMOGRAB_LIBYUV_NEON_DIR="$libyuv" >"$bdir.log" 2>&1 ||
        { cat "$bdir.log" >&2; exit 1; }
    cmake --build "$bdir" --target arm_insns_driver -j "$(nproc)" >>"$bdir.log" 2>&1 ||
        { tail -n 40 "$bdir.log" >&2; exit 1; }
    echo "$bdir/bench/arm_insns_driver"
}

# Entry address of a marker, as qemu logs block addresses (hex, no leading
# zeros; the Thumb bit cleared).
marker() {
    local nm=$1 driver=$2 sym=$3 a
    a=$("$nm" "$driver" | awk -v s="$sym" '$3 == s { print $1 }')
    [ -n "$a" ] || { log "no $sym in $driver"; exit 1; }
    printf '%x' $((0x$a & ~1))
}

# Instructions run between the markers for one driver invocation.
QEMU="" DRIVER="" MARK_BEGIN="" MARK_END=""
count() {
    local err rc result
    err=$(mktemp)
    set +e
    result=$("$QEMU" -d nochain,exec,in_asm -D /dev/fd/3 "$DRIVER" "$@" 3>&1 >/dev/null 2>"$err" |
        awk -v b="$MARK_BEGIN" -v e="$MARK_END" '
            function norm(h) { sub(/^0x/, "", h); sub(/^0+/, "", h); return h == "" ? "0" : h }
            /^IN:/ { inb = 1; first = ""; n = 0; next }
            inb {
                if ($0 ~ /^0x[0-9a-f]+:/) {
                    if (first == "") { a = $1; sub(/:$/, "", a); first = norm(a) }
                    n++
                    next
                }
                if (first != "") { size[first] = n }
                inb = 0
            }
            /^Trace / {
                if (done) { next }
                f = $4; gsub(/[\[\]]/, "", f); split(f, p, "/"); pc = norm(p[2])
                if (!on) { if (pc != b) { next } on = 1 }
                if (pc == e) { done = 1; next }
                if (!(pc in size)) { unknown++ }
                total += size[pc]
            }
            END {
                if (!done) { print "no-markers"; exit }
                if (unknown) { print "unknown-blocks"; exit }
                print total
            }')
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        if [ "$rc" -eq 3 ]; then
            rm -f "$err"
            echo "-"
            return
        fi
        log "$DRIVER $* failed ($rc):"
        cat "$err" >&2
        rm -f "$err"
        exit 1
    fi
    rm -f "$err"
    case "$result" in
        '' | *[!0-9]*) log "$DRIVER $*: $result"; exit 1 ;;
    esac
    echo "$result"
}

# The method on loops of known length: N more iterations, exactly k x N
# more instructions.
verify() {
    local arch=$1 loop k n1=1000 n2=3000 c1 c2
    for loop in loop2:2 loop5:5; do
        k=${loop#*:}
        loop=${loop%:*}
        c1=$(count "$loop" "$n1")
        c2=$(count "$loop" "$n2")
        if [ $((c2 - c1)) -ne $((k * (n2 - n1))) ]; then
            log "$arch: $loop counted $((c2 - c1)) instructions for $((n2 - n1)) iterations, not $((k * (n2 - n1)))"
            exit 1
        fi
    done
    log "$arch: the loops of known length count exactly"
}

# --- measuring -------------------------------------------------------------

CASES="csc-YUYV csc-UYVY csc-YUV4 convert-XRGB8888 shown-frame memcpy libyuv-YUYV libyuv-UYVY libyuv-YUY2ToARGB
    rows-YVYU rows-NV12 rows-NV12-XRGB8888 rows-GREY rows-GREY-XRGB8888 rows-BA81 rows-BA81-XRGB8888
    scalar-BA81 frame-NV12 frame-NV12-XRGB8888 frame-GREY frame-BA81 plan-NV12 plan-BA81 libyuv-NV12ToRGB565 libyuv-NV12ToARGB libyuv-J400ToARGB libyuv-I400ToARGB"
declare -A LABEL=(
    [csc-YUYV]="one run (software_csc) YUYV to RGB565"
    [csc-UYVY]="one run (software_csc) UYVY to RGB565"
    [csc-YUV4]="one run (software_csc) YUV4 to RGB565"
    [convert-XRGB8888]="csc_convert (lines) YUYV to XRGB8888"
    [shown-frame]="a shown frame, YUYV (display's per-frame work)"
    [memcpy]="memcpy of the YUYV frame"
    [libyuv-YUYV]="libyuv NEON YUY2ToARGB+ARGBToRGB565 rows"
    [libyuv-UYVY]="libyuv NEON UYVYToARGB+ARGBToRGB565 rows"
    [libyuv-YUY2ToARGB]="libyuv NEON YUY2ToARGB"
    [rows-YVYU]="YVYU to RGB565 rows"
    [rows-NV12]="NV12 to RGB565 rows (two lines a call)"
    [rows-NV12-XRGB8888]="NV12 to XRGB8888 rows"
    [rows-GREY]="GREY to RGB565"
    [rows-GREY-XRGB8888]="GREY to XRGB8888"
    [rows-BA81]="8-bit Bayer (BA81) to RGB565 rows"
    [rows-BA81-XRGB8888]="8-bit Bayer (BA81) to XRGB8888 rows"
    [scalar-BA81]="8-bit Bayer to RGB565, plain scalar rows"
    [frame-NV12]="csc_convert_frame NV12 to RGB565"
    [frame-NV12-XRGB8888]="csc_convert_frame NV12 to XRGB8888"
    [frame-GREY]="csc_convert_frame GREY to RGB565"
    [frame-BA81]="csc_convert_frame BA81 to RGB565"
    [plan-NV12]="csc_run NV12 to RGB565, plan made once"
    [plan-BA81]="csc_run BA81 to RGB565, plan made once"
    [libyuv-NV12ToRGB565]="libyuv NEON NV12ToRGB565"
    [libyuv-NV12ToARGB]="libyuv NEON NV12ToARGB"
    [libyuv-J400ToARGB]="libyuv NEON J400ToARGB"
    [libyuv-I400ToARGB]="libyuv NEON I400ToARGB"
)
# Instructions per pixel, by "arch case size".
declare -A IPP

IFS=, read -r -a arch_list <<<"$ARCHES"
IFS=, read -r -a size_list <<<"$SIZES"

for arch in "${arch_list[@]}"; do
    case "$arch" in
        armhf)
            QEMU=qemu-arm-static
            nm=arm-linux-gnueabihf-nm
            lib=$(libyuv_build armhf "$ROOT/cmake/arm-linux-gnueabihf.cmake" "-O2 -mfpu=neon")
            ;;
        arm64)
            QEMU=qemu-aarch64-static
            nm=aarch64-linux-gnu-nm
            lib=$(libyuv_build arm64 "$ROOT/cmake/aarch64-linux-gnu.cmake" "-O2")
            ;;
        *) log "unknown arch $arch (armhf, arm64)"; exit 2 ;;
    esac
    if [ "$LIBYUV_ONLY" -eq 1 ]; then
        log "$arch: libyuv in $lib"
        continue
    fi
    DRIVER=$(driver_build "$arch" "$lib")
    MARK_BEGIN=$(marker "$nm" "$DRIVER" lumograb_mark_begin)
    MARK_END=$(marker "$nm" "$DRIVER" lumograb_mark_end)
    verify "$arch"
    empty=$(count empty)
    log "$arch: the markers alone: $empty instructions"
    for size in "${size_list[@]}"; do
        w=${size%x*}
        h=${size#*x}
        for c in $CASES; do
            n=$(count "$c" "$w" "$h")
            if [ "$n" = "-" ]; then
                IPP["$arch $c $size"]="-"
            else
                IPP["$arch $c $size"]=$(awk -v n="$n" -v e="$empty" -v p=$((w * h)) \
                    'BEGIN { printf "%.6f", (n - e) / p }')
            fi
        done
        log "$arch $size measured"
    done
done
if [ "$LIBYUV_ONLY" -eq 1 ]; then
    exit 0
fi

fmt() {
    if [ "$1" = "-" ]; then
        echo "-"
    else
        awk -v v="$1" 'BEGIN { printf "%.3f", v }'
    fi
}

ratio() {
    local a=$1 b=$2
    if [ "$a" = "-" ] || [ "$b" = "-" ] || [ -z "$a" ] || [ -z "$b" ]; then
        echo "-"
    else
        awk -v a="$a" -v b="$b" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }'
    fi
}

header="| dynamic instructions per pixel |"
rule="|---|"
for size in "${size_list[@]}"; do
    header+=" $size |"
    rule+="---|"
done
echo "$header"
echo "$rule"
for arch in "${arch_list[@]}"; do
    for c in $CASES; do
        line="| $arch: ${LABEL[$c]} |"
        for size in "${size_list[@]}"; do
            line+=" $(fmt "${IPP["$arch $c $size"]}") |"
        done
        echo "$line"
    done
    for r in "shown-frame/csc-YUYV:shown frame / conversion alone" \
        "csc-YUYV/libyuv-YUYV:ours / libyuv, YUYV to RGB565" \
        "csc-UYVY/libyuv-UYVY:ours / libyuv, UYVY to RGB565" \
        "convert-XRGB8888/libyuv-YUY2ToARGB:ours / libyuv, YUYV to XRGB8888" \
        "frame-NV12/libyuv-NV12ToRGB565:ours / libyuv, NV12 to RGB565" \
        "frame-NV12-XRGB8888/libyuv-NV12ToARGB:ours / libyuv, NV12 to XRGB8888" \
        "rows-GREY-XRGB8888/libyuv-J400ToARGB:ours / libyuv J400, GREY to XRGB8888" \
        "frame-BA81/scalar-BA81:ours / scalar, Bayer to RGB565"; do
        pair=${r%%:*}
        line="| $arch ratio: ${r#*:} |"
        for size in "${size_list[@]}"; do
            line+=" $(ratio "${IPP["$arch ${pair%/*} $size"]}" "${IPP["$arch ${pair#*/} $size"]}") |"
        done
        echo "$line"
    done
done
