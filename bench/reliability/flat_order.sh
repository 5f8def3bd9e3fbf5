#!/usr/bin/env bash
# Flat-out relay, 500 clients in 50 rooms, side by side in one run: baseline, roomhost, roomhost of another
# build (OTHER_BIN, e.g. the main checkout's, for a before figure), baseline again. Prints bench_loadgen's
# line for each (lost, reordered, p50/p99/max delay).
#     bench/reliability/flat_order.sh [seconds] [pace]      # defaults: 10 s, flat
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
pace=${2:-flat}
bin=${BIN:-build/bin}
other=${OTHER_BIN:-}
out=$(mktemp -d)
ulimit -n 8192
. bench/ports.sh
. bench/roomhost.sh

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

bl_port=$(free_port)
"$bin/bench_baseline_relay" "$bl_port" >/dev/null &
bl_pid=$!
pids+=("$bl_pid")
rh_voice=$(make_roomhost "$out/new")
"$bin/roomhost" --dir "$out/new" --headless >/dev/null 2>&1 &
rh_pid=$!
pids+=("$rh_pid")
wait_port "$bl_port"
wait_port "$rh_voice"
if [ -n "$other" ]; then
    old_voice=$(make_roomhost "$out/old")
    "$other/roomhost" --dir "$out/old" --headless >/dev/null 2>&1 &
    old_pid=$!
    pids+=("$old_pid")
    wait_port "$old_voice"
fi

run() { # label port pid first-room
    "$bin/bench_loadgen" --label "$1" --protocol roomhost --port "$2" --pid "$3" --clients 500 --rooms 50 \
        --pace "$pace" --threads 4 --seconds "$seconds" --first-room "$4"
    sleep 2
}
run base "$bl_port" "$bl_pid" 1001
run roomhost "$rh_voice" "$rh_pid" 1
[ -n "$other" ] && run roomhost-other "$old_voice" "$old_pid" 1
run base "$bl_port" "$bl_pid" 2001
