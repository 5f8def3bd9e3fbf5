#!/usr/bin/env bash
# Builds the harnesses in build-fuzz with clang and runs each for SECONDS (default 15).
# Usage: fuzz/run.sh [SECONDS] [harness...]   A longer run: fuzz/run.sh 600 (ten minutes each).
# Seeds stay in fuzz/corpus/; grown corpora and crash files go to build-fuzz/. Exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
all=(fuzz_request fuzz_template fuzz_bytes2bstr fuzz_profile fuzz_roomhost_units fuzz_dispatch_command)
harnesses=("${@:-${all[@]}}")
[ $# -eq 0 ] && harnesses=("${all[@]}")
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
cmake --build build-fuzz -j "${JOBS:-4}" --target "${harnesses[@]}"
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='*=false'
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/abuse/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for h in "${harnesses[@]}"; do
    work=build-fuzz/corpus/$h
    art=build-fuzz/artifacts/$h/
    mkdir -p "$work" "$art"
    echo "== $h: ${seconds}s"
    # -timeout flags a single input that runs over 10 s as a hang; -rss_limit_mb catches runaway memory.
    if ! build-fuzz/$h -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$art" -print_final_stats=1 "$work" "fuzz/corpus/$h" >"build-fuzz/$h.log" 2>&1; then
        failed+=("$h")
        tail -40 "build-fuzz/$h.log"
    else
        grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/$h.log" | tr '\n' ' '
        echo
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "findings in: ${failed[*]} (inputs under build-fuzz/artifacts/)"
    exit 1
fi
