#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time, side by
# side, starting from the committed seeds. New inputs go to a scratch corpus
# in the build folder; a crash leaves its input in build/fuzz/artifacts and
# fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
mkdir -p "$build/artifacts"
pids=()
names=()
for target in cmdline csc driver; do
    work="$build/corpus/$target"
    mkdir -p "$work"
    "$build/tests/fuzz/fuzz_$target" "$work" "tests/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" >"$build/fuzz_$target.log" 2>&1 &
    pids+=("$!")
    names+=("$target")
done
status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz_${names[$i]}: no failure in ${seconds} s ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz_${names[$i]}.log" || true))"
    else
        echo "fuzz_${names[$i]} FAILED; its log:"
        tail -50 "$build/fuzz_${names[$i]}.log"
        status=1
    fi
done
exit "$status"
