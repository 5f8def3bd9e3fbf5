#!/usr/bin/env bash
# Relay benchmark: baseline, roomhost and voice under the same load generator, side by side in one run.
# Usage: bench/run-relay.sh [seconds]   (env: BUILD=build-perf, KORVEL_BENCH_NO_BUILD=1, SYSCALLS=0 skips
# the perf count of system calls; BEFORE=DIR also runs DIR/bin/roomhost and DIR/bin/voice, an earlier build,
# beside these in the same run; SCENARIOS, PACES and BURSTS narrow the set; SERVER_CPUS and LOAD_CPUS pin the
# servers and the load generator to those processors, e.g. SERVER_CPUS=2 LOAD_CPUS=4-7; ROUNDS=K splits each
# real-time scenario into K rounds of seconds/K, each round baseline, servers, baseline again)
# Summary: bench/relay-table.py build-perf/bench-relay/results.txt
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
# Pinning keeps the scheduler from waking a receiver on the server's processor in one run and elsewhere in
# the next, which in real time moves the CPU figures more than the servers differ.
on_servers=()
on_load=()
[ -n "${SERVER_CPUS:-}" ] && on_servers=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && on_load=(taskset -c "$LOAD_CPUS")

. bench/ports.sh
. bench/roomhost.sh

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

bl_port=$(free_port)
"${on_servers[@]}" "$bin/bench_baseline_relay" "$bl_port" >/dev/null &
bl_pid=$!
pids+=("$bl_pid")
wait_port "$bl_port"

# Servers by name: NAME_port, NAME_pid, NAME_log (voice: the log its logins are counted in).
declare -A port pid log
start_servers() { # name bin-folder
    local name=$1 dir=$2
    local rh=$out/$name-roomhost vc=$out/$name-voice
    port[roomhost$name]=$(make_roomhost "$rh")
    "${on_servers[@]}" "$dir/roomhost" --dir "$rh" --headless >"$out/roomhost$name.log" 2>&1 &
    pid[roomhost$name]=$!
    pids+=("$!")
    # voice: the demo management database, copied so the run leaves the build's copy alone.
    rm -rf "$vc" && mkdir -p "$vc"
    cp "$build/share/management/voice.db" "$vc/voice.db"
    port[voice$name]=$(free_port)
    log[voice$name]=$out/voice$name.log
    "${on_servers[@]}" "$dir/voice" --dir "$vc" --headless --port "${port[voice$name]}" >"${log[voice$name]}" 2>&1 &
    pid[voice$name]=$!
    pids+=("$!")
    wait_port "${port[roomhost$name]}"
    wait_port "${port[voice$name]}"
}
start_servers "" "$bin"
variants=("")
if [ -n "${BEFORE:-}" ]; then
    start_servers -before "$BEFORE/bin"
    variants+=(-before)
fi

results=$out/results.txt
: >"$results"
run() { # label protocol port pid clients rooms pace burst-ms threads [extra]
    local label=$1 proto=$2 port=$3 pid=$4 clients=$5 rooms=$6 pace=$7 burst=$8 threads=$9
    shift 9
    [ "$rounds" -gt 1 ] && label=$label-r$round
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    "${on_load[@]}" "$bin/bench_loadgen" --label "$label" --protocol "$proto" --port "$port" --pid "$pid" \
        --clients "$clients" --rooms "$rooms" --pace "$pace" --burst-ms "$burst" --threads "$threads" \
        --seconds "$row_seconds" "$@" | sed "s|\$| load=${load// /,}|" | tee -a "$results"
    sleep 1
}
# Room numbers: voice and the baseline get fresh ones per run; roomhost has only its 50 rooms, emptied by
# the closes of the previous run (the pause lets the servers take those in).
# Interleaved per scenario (baseline, server, baseline) so that each server sees the baseline's load.
# SCENARIOS narrows the set, e.g. SCENARIOS="500" or PACES="realtime".
next_room=1
fresh() { # rooms: first_room is the first of a fresh block (a function, not $(...), so the count persists)
    first_room=$next_room
    next_room=$((next_room + $1))
}
round_of() { # size rooms pace burst threads: baseline, every server, baseline again
    local size=$1 rooms=$2 pace=$3 burst=$4 threads=$5
    local tag="$size-$pace-b$burst"
    fresh "$rooms"
    run "base-$tag" roomhost "$bl_port" "$bl_pid" "$size" "$rooms" "$pace" "$burst" "$threads" \
        --first-room "$first_room"
    for v in "${variants[@]}"; do
        if [ "$size" -le 500 ]; then
            run "roomhost$v-$tag" roomhost "${port[roomhost$v]}" "${pid[roomhost$v]}" "$size" "$rooms" \
                "$pace" "$burst" "$threads" --first-room 1
        fi
        fresh "$rooms"
        run "voice$v-$tag" voice "${port[voice$v]}" "${pid[voice$v]}" "$size" "$rooms" "$pace" "$burst" \
            "$threads" --first-room "$first_room" --login-log "${log[voice$v]}"
    done
    fresh "$rooms"
    run "base2-$tag" roomhost "$bl_port" "$bl_pid" "$size" "$rooms" "$pace" "$burst" "$threads" \
        --first-room "$first_room"
}
for size in ${SCENARIOS:-100 500 3000}; do
    rooms=$((size / 10))
    for pace in ${PACES:-realtime flat}; do
        threads=1
        [ "$pace" = flat ] && threads=4
        # In real time a run's CPU figure moves by up to a fifth with where the scheduler places the generator's
        # thread against the server's, and that placement holds for the run's life: shorter rounds, each
        # with a fresh generator, average over several placements in the same measuring time.
        rounds=1
        row_seconds=$seconds
        if [ "$pace" = realtime ] && [ "${ROUNDS:-1}" -gt 1 ]; then
            rounds=$ROUNDS
            row_seconds=$((seconds / rounds > 0 ? seconds / rounds : 1))
        fi
        for burst in ${BURSTS:-0 5}; do
            for round in $(seq "$rounds"); do
                round_of "$size" "$rooms" "$pace" "$burst" "$threads"
            done
        done
    done
done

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
    fresh 50
    count sc-base-500 "$bl_pid" --protocol roomhost --port "$bl_port" --clients 500 --rooms 50 \
        --first-room "$first_room"
    for v in "${variants[@]}"; do
        count "sc-roomhost$v-500" "${pid[roomhost$v]}" --protocol roomhost --port "${port[roomhost$v]}" \
            --clients 500 --rooms 50 --first-room 1
    done
    fresh 300
    count sc-base-3000 "$bl_pid" --protocol roomhost --port "$bl_port" --clients 3000 --rooms 300 \
        --first-room "$first_room"
    for v in "${variants[@]}"; do
        fresh 300
        count "sc-voice$v-3000" "${pid[voice$v]}" --protocol voice --port "${port[voice$v]}" --clients 3000 \
            --rooms 300 --first-room "$first_room" --login-log "${log[voice$v]}"
    done
fi
echo "results in $results"
