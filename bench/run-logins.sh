#!/usr/bin/env bash
# Login churn against voice: logins and logouts at RATE per second for SECONDS, RSS every 10 s, and the time
# from each login to the first frame relayed to it (talkers send a frame every millisecond).
# Usage: bench/run-logins.sh [seconds] [rate]   (env: BUILD=build-perf, KORVEL_BENCH_NO_BUILD=1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
rate=${2:-1000}
build=${BUILD:-build-perf}
bin=$build/bin
out=$build/bench-logins
mkdir -p "$out"

if [ -z "${KORVEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j4 --target voice bench_login_churn voice_management_db
fi
ulimit -n 8192

. bench/ports.sh

vc=$out/voice
rm -rf "$vc" && mkdir -p "$vc"
cp "$build/share/management/voice.db" "$vc/voice.db"
vc_port=$(free_port)
"$bin/voice" --dir "$vc" --headless --port "$vc_port" >/dev/null 2>&1 &
vc_pid=$!
trap 'kill $vc_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
wait_port "$vc_port"

results=$out/results.txt
load=$(cut -d' ' -f1-3 /proc/loadavg)
figures=$("$bin/bench_login_churn" --port "$vc_port" --pid "$vc_pid" --rate "$rate" --seconds "$seconds")
# The log's size is its high-water mark: how far it grew between two copies back into the file.
wal=$(stat -c %s "$vc/voice.db-wal" 2>/dev/null || echo 0)
echo "$figures wal_bytes=$wal load=${load// /,}" | tee -a "$results"
