#!/usr/bin/env bash
# Portal benchmark: wrk against roomhost's room page and a picture, and nginx (one worker) on the same picture;
# portal_load (one request per connection, read to the close) on the picture for both servers.
# Usage: bench/run-portal.sh [seconds]   (env: BUILD=build-perf, KORVEL_BENCH_NO_BUILD=1, CONNS=50,
#        BEFORE=DIR: DIR/bin/roomhost, an earlier build, is measured too, in the same run)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD:-build-perf}
conns=${CONNS:-50}
out=$(realpath -m "$build")/bench-portal
mkdir -p "$out"

if [ -z "${KORVEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j4 --target roomhost korvel_catalogue_sample portal_load
fi
ulimit -n 8192

. bench/ports.sh

rh=$out/roomhost
rm -rf "$rh" && mkdir -p "$rh/DataBase"
cp "$build/share/catalogue/Web.mdb" "$rh/DataBase/Web.mdb"
# A category of 50 rooms (2, 4, ... 100). The room table takes at most 50 rooms at start-up, so the category of
# 2 rooms (3 and 5, which have slots below 100) is added once the server runs, as a site's editor would.
{
    echo "DELETE FROM room;"
    echo "INSERT INTO classfather (classfatherid, classid, classfather) VALUES (50, 1, 'fifty');"
    for r in $(seq 2 2 100); do
        echo "INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)" \
            "VALUES ($r, 'room $r', 'bench', 100, 'bench', 50);"
    done
} | sqlite3 "$rh/DataBase/Web.mdb"
cp -r webroot "$rh/Web"
web_port=$(free_port)
voice_port=$(free_port)
cat >"$rh/config.ini" <<INI
[Data]
Path=
Password=
[Web]
Wwwroot=
Port=$web_port
DefaultPage=index.htm
Defaulttitle=bench
Dataport=$voice_port
DataHostIP=127.0.0.1
INI

# The earlier build serves a copy of the same folder on ports of its own.
if [ -n "${BEFORE:-}" ]; then
    before_rh=$out/roomhost-before
    rm -rf "$before_rh" && cp -r "$rh" "$before_rh"
    before_web_port=$(free_port)
    sed -i "s/^Port=.*/Port=$before_web_port/; s/^Dataport=.*/Dataport=$(free_port)/" "$before_rh/config.ini"
fi

ng=$out/nginx
rm -rf "$ng" && mkdir -p "$ng/logs"
ng_port=$(free_port)
cat >"$ng/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $ng/logs/error.log;
pid $ng/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $ng/tmp;
    proxy_temp_path $ng/tmp;
    fastcgi_temp_path $ng/tmp;
    uwsgi_temp_path $ng/tmp;
    scgi_temp_path $ng/tmp;
    types { image/jpeg jpg; text/html htm; }
    server {
        listen 127.0.0.1:$ng_port;
        root $rh/Web;
    }
}
CONF

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
"$build/bin/roomhost" --dir "$rh" --headless >"$out/roomhost.log" 2>&1 &
rh_pid=$!
pids+=("$rh_pid")
nginx -c "$ng/nginx.conf" -p "$ng" &
ng_pid=$!
pids+=("$ng_pid")
if [ -n "${BEFORE:-}" ]; then
    "$BEFORE/bin/roomhost" --dir "$before_rh" --headless >"$out/roomhost-before.log" 2>&1 &
    before_pid=$!
    pids+=("$before_pid")
    wait_port "$before_web_port"
fi
wait_port "$web_port"
wait_port "$ng_port"
for folder in "$rh" ${BEFORE:+"$before_rh"}; do
    sqlite3 "$folder/DataBase/Web.mdb" "DELETE FROM room WHERE classfatherid=1;
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid) VALUES (3, 'room 3', 'bench', 100, 'bench', 1);
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid) VALUES (5, 'room 5', 'bench', 100, 'bench', 1);"
done

picture=images/area.jpg
results=$out/results.txt
: >"$results"
# CPU time of a process in nanoseconds, summed over its threads (schedstat: finer than clock ticks).
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
}
bench() { # label pid url extra-wrk-args
    local label=$1 pid=$2 url=$3
    shift 3
    curl -sf -o /dev/null "$url" || {
        echo "$label: $url does not answer 200" >&2
        return 1
    }
    local r load c0 c1
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    c0=$(cpu_ns "$pid")
    r=$(taskset -c "${WRK_CPUS:-0-14}" wrk -t2 -c"$conns" -d"${seconds}s" --latency "$@" "$url")
    c1=$(cpu_ns "$pid")
    echo "$r" >"$out/wrk-$label.txt"
    local rps p50 p99 errors requests
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$r")
    requests=$(awk '/requests in/ {print $1}' <<<"$r")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$r")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$r")
    errors=$(grep -E 'Socket errors|Non-2xx' <<<"$r" | tr '\n' ' ' || true)
    local cpu_us
    cpu_us=$(awk -v a="$c0" -v b="$c1" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f", (b - a) / 1000 / n }')
    echo "label=$label requests_per_s=$rps cpu_us_per_request=$cpu_us p50=$p50 p99=$p99 load=${load// /,} ${errors}" |
        tee -a "$results"
}
# portal_load on the picture: the bytes wrk sends with "Connection: close", the same 2 threads and
# connections; every answer must be a 200 with the picture's length. Server CPU over the tool's own window.
picture_bytes=$(stat -c %s "$rh/Web/$picture")
load() { # label pid port
    local label=$1 pid=$2 port=$3 load r
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    r=$(taskset -c "${WRK_CPUS:-0-14}" "$build/bin/portal_load" --label "$label" --port "$port" \
        --path "/$picture" --header "Connection: close" --threads 2 --connections "$conns" \
        --seconds "$seconds" --body-bytes "$picture_bytes" --pid "$pid") || true
    echo "$r load=${load// /,}" | tee -a "$results"
}

# Each group runs back to back so it sees the same machine load. The portal closes after every answer, so
# wrk reconnects per request (twice: see bench/README.md); nginx is measured both ways.
bench nginx-picture-keepalive "$ng_pid" "http://127.0.0.1:$ng_port/$picture"
bench nginx-picture-close "$ng_pid" "http://127.0.0.1:$ng_port/$picture" -H "Connection: close"
load load-nginx-picture-close "$ng_pid" "$ng_port"
bench portal-picture "$rh_pid" "http://127.0.0.1:$web_port/$picture"
load load-portal-picture "$rh_pid" "$web_port"
if [ -n "${BEFORE:-}" ]; then
    bench before-picture "$before_pid" "http://127.0.0.1:$before_web_port/$picture"
    load load-before-picture "$before_pid" "$before_web_port"
fi
bench portal-room-50 "$rh_pid" "http://127.0.0.1:$web_port/room.htm?id=50"
bench portal-room-2 "$rh_pid" "http://127.0.0.1:$web_port/room.htm?id=1"
bench portal-main "$rh_pid" "http://127.0.0.1:$web_port/main.htm?id=2"
if [ -n "${BEFORE:-}" ]; then
    bench before-room-50 "$before_pid" "http://127.0.0.1:$before_web_port/room.htm?id=50"
    bench before-room-2 "$before_pid" "http://127.0.0.1:$before_web_port/room.htm?id=1"
    bench before-main "$before_pid" "http://127.0.0.1:$before_web_port/main.htm?id=2"
fi
load load-nginx-picture-close-2 "$ng_pid" "$ng_port"
bench nginx-picture-close-2 "$ng_pid" "http://127.0.0.1:$ng_port/$picture" -H "Connection: close"

# The picture against nginx "Connection: close" (mean of its two runs), for wrk and for portal_load.
awk '
    { for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
      rps[v["label"]] = v["requests_per_s"]
      cpu[v["label"]] = v["label"] ~ /^load-/ ? v["server_cpu_us_per_request"] : v["cpu_us_per_request"] }
    END {
        split("portal-picture before-picture", who, " ")
        for (k in who) for (tool = 0; tool < 2; ++tool) {
            p = (tool ? "load-" : "") who[k]; n = (tool ? "load-" : "") "nginx-picture-close"
            if (!(p in rps)) continue
            ref = (rps[n] + rps[n "-2"]) / 2; refcpu = (cpu[n] + cpu[n "-2"]) / 2
            printf "ratio %s: %.2fx nginx close requests/s, %.2fx its CPU per request\n", p,
                rps[p] / ref, refcpu / cpu[p]
        }
    }' "$results" | tee -a "$results"
echo "results in $results"
