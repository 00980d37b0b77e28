#!/usr/bin/env bash
# The fuzz campaign: builds every fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each one, one at a time and at low priority, until it
# has used the given CPU time. Not part of CI: CI replays the corpus (tests/fuzz/corpus)
# through every target instead.
#
#   scripts/fuzz.sh [-m CPU_MINUTES] [-t TARGET]... [-j JOBS]
#
# Each run starts from the target's corpus in the repository and keeps what it learns in
# build-fuzz/corpus/<target>; inputs that crash land in build-fuzz/artifacts/<target>/.
# Copy such an input into tests/fuzz/corpus/<target>/ together with the fix and a unit test.
# At the end a table gives, per target: CPU minutes, executions, coverage (edges and
# features), corpus size and findings. Nothing stays running when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
jobs=2
targets=()
while getopts "m:t:j:" opt; do
    case "$opt" in
        m) minutes="$OPTARG" ;;
        t) targets+=("$OPTARG") ;;
        j) jobs="$OPTARG" ;;
        *) echo "usage: $0 [-m CPU_MINUTES] [-t TARGET]... [-j JOBS]" >&2; exit 2 ;;
    esac
done

build=build-fuzz
export CCACHE_BASEDIR="$PWD"
nice -n 15 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPROJ_FUZZ=ON -DVANTU_BENCH=OFF \
    > "$build.configure.log"
if [ "${#targets[@]}" -eq 0 ]; then
    for f in tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$f" _fuzz.cpp)")
    done
fi
nice -n 15 ninja -C "$build" -j"$jobs" "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
limit=$((minutes * 60))
results="$build/results.txt"
: > "$results"
running=""
stop_running() {
    if [ -n "$running" ] && kill -0 "$running" 2>/dev/null; then
        kill -INT "$running" 2>/dev/null || true
        sleep 2
        kill -KILL "$running" 2>/dev/null || true
    fi
}
trap stop_running EXIT INT TERM

cpu_seconds() {
    # utime + stime of the process, in clock ticks, as seconds.
    local ticks
    ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0)
    echo $((ticks / $(getconf CLK_TCK)))
}

for name in "${targets[@]}"; do
    corpus="$build/corpus/$name"
    artifacts="$build/artifacts/$name/"
    log="$build/$name.log"
    mkdir -p "$corpus" "$artifacts"
    cp -n tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    echo "== $name: $minutes CPU minutes"
    # Wall time is no bound on a shared machine: the fuzzer runs until its CPU time is used.
    nice -n 15 "$build/tests/fuzz/${name}_fuzz" "$corpus" -artifact_prefix="$artifacts" \
        -max_total_time=$((limit * 20)) -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
        > "$log" 2>&1 &
    running=$!
    used=0
    while kill -0 "$running" 2>/dev/null; do
        sleep 10
        used=$(cpu_seconds "$running")
        if [ "$used" -ge "$limit" ]; then
            kill -INT "$running" 2>/dev/null || true
            break
        fi
    done
    wait "$running" 2>/dev/null || true
    running=""
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(echo "$last" | grep -o 'cov: [0-9]*' | awk '{print $2}')
    ft=$(echo "$last" | grep -o 'ft: [0-9]*' | awk '{print $2}')
    corp=$(ls "$corpus" | wc -l)
    found=$(ls "$artifacts" | wc -l)
    printf '%-20s cpu_min=%-5s execs=%-12s cov=%-6s ft=%-7s corpus=%-6s findings=%s\n' \
        "$name" "$(awk "BEGIN{printf \"%.1f\", $used/60}")" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "$corp" "$found" | tee -a "$results"
done
echo "== results (also in $results)"
cat "$results"
