#!/usr/bin/env bash
# Relay benchmark: baseline, roomhost and voice under the same load generator, side by side in one run.
# Usage: bench/run-relay.sh [seconds]   (env: BUILD=build-perf, KORVEL_BENCH_NO_BUILD=1, SYSCALLS=0 skips
# the perf count of system calls)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD:-build-perf}
bin=$build/bin
out=$build/bench-relay
mkdir -p "$out"

if [ -z "${KORVEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j4 --target roomhost voice bench_loadgen bench_baseline_relay \
        korvel_catalogue_sample voice_management_db
fi
ulimit -n 8192

. bench/ports.sh

# roomhost: a catalogue of 50 rooms (its most) that each take 100 members; the relay needs no web root.
rh=$out/roomhost
rm -rf "$rh" && mkdir -p "$rh/DataBase" "$rh/Web"
{
    cat sql/catalogue/schema.sql
    echo "INSERT INTO class (classid, class) VALUES (1, 'bench');"
    echo "INSERT INTO classfather (classfatherid, classid, classfather) VALUES (1, 1, 'bench');"
    for r in $(seq 1 50); do
        echo "INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)" \
            "VALUES ($r, 'room $r', 'bench', 100, 'bench', 1);"
    done
} | sqlite3 "$rh/DataBase/Web.mdb"
rh_web=$(free_port)
rh_voice=$(free_port)
cat >"$rh/config.ini" <<INI
[Data]
Path=
Password=
[Web]
Wwwroot=
Port=$rh_web
DefaultPage=index.htm
Defaulttitle=bench
Dataport=$rh_voice
DataHostIP=127.0.0.1
INI

# voice: the demo management database, copied so the run leaves the build's copy alone.
vc=$out/voice
rm -rf "$vc" && mkdir -p "$vc"
cp "$build/share/management/voice.db" "$vc/voice.db"
vc_port=$(free_port)

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

bl_port=$(free_port)
"$bin/bench_baseline_relay" "$bl_port" >/dev/null &
bl_pid=$!
pids+=("$bl_pid")
"$bin/roomhost" --dir "$rh" --headless >"$out/roomhost.log" 2>&1 &
rh_pid=$!
pids+=("$rh_pid")
"$bin/voice" --dir "$vc" --headless --port "$vc_port" >"$out/voice.log" 2>&1 &
vc_pid=$!
pids+=("$vc_pid")
wait_port "$bl_port"
wait_port "$rh_voice"
wait_port "$vc_port"

results=$out/results.txt
: >"$results"
run() { # label protocol port pid clients rooms pace threads [extra]
    local label=$1 proto=$2 port=$3 pid=$4 clients=$5 rooms=$6 pace=$7 threads=$8
    shift 8
    "$bin/bench_loadgen" --label "$label" --protocol "$proto" --port "$port" --pid "$pid" \
        --clients "$clients" --rooms "$rooms" --pace "$pace" --threads "$threads" --seconds "$seconds" \
        "$@" | tee -a "$results"
    sleep 2
}
# voice and the baseline get fresh room numbers per run; roomhost has only its 50 rooms, emptied by the
# closes of the previous run (the pause lets the servers take those in).
# Interleaved per scenario so that each pair sees the same machine load.
run base-500 roomhost "$bl_port" "$bl_pid" 500 50 realtime 1 --first-room 1
run roomhost-500 roomhost "$rh_voice" "$rh_pid" 500 50 realtime 1 --first-room 1
run base-3000 roomhost "$bl_port" "$bl_pid" 3000 300 realtime 1 --first-room 1001
run voice-3000 voice "$vc_port" "$vc_pid" 3000 300 realtime 1 --first-room 1 --login-log "$out/voice.log"
run base-flat-500 roomhost "$bl_port" "$bl_pid" 500 50 flat 4 --first-room 2001
run roomhost-flat-500 roomhost "$rh_voice" "$rh_pid" 500 50 flat 4 --first-room 1
run base-flat-3000 roomhost "$bl_port" "$bl_pid" 3000 300 flat 4 --first-room 3001
run voice-flat-3000 voice "$vc_port" "$vc_pid" 3000 300 flat 4 --first-room 1001 --login-log "$out/voice.log"

if [ "${SYSCALLS:-1}" != 0 ]; then
    # System calls per delivery: a short real-time run of each server with perf counting its calls over
    # the measured window only (its tracepoints slow every call down, so CPU figures of these runs are void).
    sc=$out/syscalls.txt
    : >"$sc"
    count() { # label pid loadgen-args...
        local label=$1 pid=$2
        shift 2
        "$bin/bench_loadgen" --label "$label" --pid "$pid" --seconds 5 --threads 1 \
            --syscalls "$out/perf-$label.txt" "$@" |
            sed -n 's/.*label=\([^ ]*\).* deliveries=\([0-9]*\) .*lost=\([-0-9]*\) .* syscalls=\(.*\)/label=\1 deliveries=\2 lost=\3 syscalls=\4/p' |
            tee -a "$sc"
        sleep 2
    }
    count sc-base-500 "$bl_pid" --protocol roomhost --port "$bl_port" --clients 500 --rooms 50 \
        --first-room 4001
    count sc-roomhost-500 "$rh_pid" --protocol roomhost --port "$rh_voice" --clients 500 --rooms 50 \
        --first-room 1
    count sc-base-3000 "$bl_pid" --protocol roomhost --port "$bl_port" --clients 3000 --rooms 300 \
        --first-room 5001
    count sc-voice-3000 "$vc_pid" --protocol voice --port "$vc_port" --clients 3000 --rooms 300 \
        --first-room 2001 --login-log "$out/voice.log"
fi
echo "results in $results"
