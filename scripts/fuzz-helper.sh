#!/usr/bin/env bash
# Fuzzes the helper's parsers (journal, IPC request line, signature record) under libFuzzer
# with AddressSanitizer and UndefinedBehaviorSanitizer. Each target gets a budget of CPU time
# (FUZZ_CPU_SECONDS, default 600) and at most four times that in wall time, at low priority.
# Not part of CI. Inputs that crash a target are copied into its replay corpus
# (tests/fuzz/corpus/<target>/), which CTest replays with the ordinary build.
# Usage: scripts/fuzz-helper.sh [target ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

budget="${FUZZ_CPU_SECONDS:-600}"
wall="${FUZZ_WALL_SECONDS:-$((budget * 4))}"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    targets=(helper_journal helper_ipc_request helper_signature_record)
fi
export CCACHE_BASEDIR="$PWD"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPROJ_FUZZ=ON -DVANTU_BENCH=OFF -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" >/dev/null
nice -n 15 ninja -C build-fuzz -j2 "${targets[@]/%/_fuzz}"

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) / hz) }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# The targets run side by side; each stops at its own CPU budget or the wall bound.
declare -A pids starts used
for t in "${targets[@]}"; do
    work="build-fuzz/fuzz-work/$t"
    mkdir -p "$work/corpus" "$work/crashes"
    nice -n 15 "build-fuzz/tests/fuzz/${t}_fuzz" "$work/corpus" "tests/fuzz/corpus/$t" \
        -artifact_prefix="$work/crashes/" -print_final_stats=1 -max_len=65536 \
        -rss_limit_mb=4096 -timeout=30 >"$work/log" 2>&1 &
    pids[$t]=$!
    starts[$t]=$SECONDS
    used[$t]=0
done
trap 'for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done' EXIT

# The last CPU time seen of each target: a process that has ended has no /proc entry to read.
note_cpu() {
    local now
    now=$(cpu_seconds "${pids[$1]}")
    if [ "$now" -gt "${used[$1]}" ]; then used[$1]=$now; fi
}

status=0
for t in "${targets[@]}"; do
    pid=${pids[$t]}
    while kill -0 "$pid" 2>/dev/null; do
        note_cpu "$t"
        if [ "${used[$t]}" -ge "$budget" ] || [ $((SECONDS - ${starts[$t]})) -ge "$wall" ]; then
            kill -INT "$pid" 2>/dev/null || true
            break
        fi
        # The others must not overrun their budgets while this one is watched.
        for o in "${targets[@]}"; do
            note_cpu "$o"
            if [ "${used[$o]}" -ge "$budget" ]; then
                kill -INT "${pids[$o]}" 2>/dev/null || true
            fi
        done
        sleep 5
    done
    note_cpu "$t"
    wait "$pid" || true
    work="build-fuzz/fuzz-work/$t"
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo "?")
    echo "$t: ${used[$t]} CPU s, $((SECONDS - ${starts[$t]})) s wall, ${runs} inputs, corpus $(ls "$work/corpus" | wc -l) files"
    for crash in "$work"/crashes/*; do
        [ -e "$crash" ] || continue
        cp "$crash" "tests/fuzz/corpus/$t/"
        echo "$t: crashing input kept as tests/fuzz/corpus/$t/$(basename "$crash")"
        status=1
    done
done
exit "$status"
