#!/usr/bin/env bash
# Instructions in the inner loops of the conversion kernels, read off the
# disassembly: for every function of the object, each backward branch and
# the number of instructions from its target to the branch.
#   bench/loop_insns.sh arm-linux-gnueabihf-objdump build/armhf/src/CMakeFiles/core.dir/csc_neon.cpp.o
#   bench/loop_insns.sh aarch64-linux-gnu-objdump build/arm64/src/CMakeFiles/core.dir/csc_neon.cpp.o
#   bench/loop_insns.sh objdump build/release/src/CMakeFiles/core.dir/csc_avx2.cpp.o
set -euo pipefail
if [ "$#" -ne 2 ]; then
    echo "usage: $0 OBJDUMP OBJECT" >&2
    exit 2
fi
"$1" -d --no-show-raw-insn -C "$2" | awk '
    function hex(s,   i, v) {
        v = 0
        for (i = 1; i <= length(s); i++) {
            v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
        }
        return v
    }
    function flush(   i, n, k) {
        for (i = 1; i <= count; i++) {
            if (target[i] != "" && hex(target[i]) < hex(addr[i])) {
                n = 0
                for (k = 1; k <= count; k++) {
                    if (hex(addr[k]) >= hex(target[i]) &&
                        hex(addr[k]) <= hex(addr[i])) {
                        n++
                    }
                }
                printf "%-70s loop %s..%s: %d instructions\n", name, target[i], addr[i], n
            }
        }
        count = 0
    }
    /^[0-9a-f]+ <.*>:$/ { flush(); name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name); next }
    /^ +[0-9a-f]+:/ {
        count++
        a = $1; sub(/:$/, "", a); addr[count] = a
        op = $2; target[count] = ""
        # ARM, AArch64 (b.cond, cbz, tbnz, ...) and x86 branches; the
        # target is the first operand that is a bare address.
        if ((op ~ /^b/ && op !~ /^(bx|bl|blx|blr|bic|bics|bfi|bfc|bfxil|bif|bit|bsl|br)$/) ||
            op ~ /^(cbz|cbnz|tbz|tbnz)$/ || op ~ /^j/) {
            for (f = 3; f <= NF; f++) {
                t = $f; sub(/,$/, "", t)
                if (t ~ /^[0-9a-f]+$/) { target[count] = t; break }
            }
        }
    }
    END { flush() }
'
