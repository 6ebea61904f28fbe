#!/usr/bin/env bash
# One whole simulated run of the tool under valgrind memcheck: it must end
# with the tool's own exit status, no memcheck error, no definite or
# indirect leak, and nothing left open in the simulator. (The watcher
# thread still waits when the process ends; its thread block is "possibly
# lost", which is no fault.)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/release/tests/sim/lumograb_sim_tool
# Usage: valgrind.sh [scenario [arguments...]]; by default a display run
# of two passes.
scenario="${1:-camera-fb-virtual}"
shift || true
args=("$@")
if [ "${#args[@]}" -eq 0 ]; then
    args=(-t 1 -loop 1)
fi
report=$(mktemp)
log=$(mktemp)
trap 'rm -f "$report" "$log"' EXIT
status=0
LUMOGRAB_SIM_SCENARIO="$scenario" LUMOGRAB_SIM_REPORT="$report" \
    valgrind --quiet --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --log-file="$log" \
    "$tool" "${args[@]}" >/dev/null || status=$?
if [ "$status" -ne 0 ] || [ -s "$log" ]; then
    echo "valgrind: run of scenario $scenario (${args[*]}) ended with status $status"
    cat "$log"
    exit 1
fi
frames=$(sed -n 's/^frames=//p' "$report")
if [ "${frames:-0}" -eq 0 ]; then
    echo "valgrind: the run of scenario $scenario took no frame"
    exit 1
fi
if ! grep -q '^descriptors=0$' "$report" || ! grep -q '^mappings=0$' "$report"; then
    echo "valgrind: the run left something open:"
    cat "$report"
    exit 1
fi
echo "valgrind: scenario $scenario (${args[*]}): $frames frames, no error, nothing leaked"
