#!/usr/bin/env bash
# Browser bridge load: 300 simulated pages through webvoice into roomhost, direct voice-port clients beside
# them in the same run. Usage: bench/run-webvoice.sh [seconds] [connections]
# (env: BUILD=build-perf, KORVEL_BENCH_NO_BUILD=1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
connections=${2:-300}
build=${BUILD:-build-perf}
bin=$build/bin
out=$build/bench-webvoice
mkdir -p "$out"
if [ -z "${KORVEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j4 --target roomhost webvoice bench_webvoice
fi
ulimit -n 8192
. bench/ports.sh
. bench/roomhost.sh

rh=$out/roomhost
rh_voice=$(make_roomhost "$rh")
bridge_port=$(free_port)

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
"$bin/roomhost" --dir "$rh" --headless >"$out/roomhost.log" 2>&1 &
rh_pid=$!
pids+=("$rh_pid")
wait_port "$rh_voice"
# All pages come from 127.0.0.1 here: the per-address cap is opened up to the whole bridge.
"$bin/webvoice" --voice-port "$rh_voice" --port "$bridge_port" --max-per-address 500 >"$out/webvoice.log" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")
wait_port "$bridge_port"
"$bin/bench_webvoice" --bridge-port "$bridge_port" --voice-port "$rh_voice" --bridge-pid "$bridge_pid" \
    --roomhost-pid "$rh_pid" --connections "$connections" --seconds "$seconds" | tee "$out/results.txt"
