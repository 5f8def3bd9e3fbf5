#!/usr/bin/env bash
# Installs, builds and runs the demo: roomhost (portal and voice rooms) and voice (management server),
# on the sample catalogue, the sample management database and the sample web root. Ctrl-C ends both.
#
# Settings (environment):
#   KORVEL_WEB_PORT    roomhost's portal port                 (default 8080)
#   KORVEL_VOICE_PORT  roomhost's voice port                  (default 8081)
#   KORVEL_VOICE_HOST  address written into the room pages    (default 127.0.0.1)
#   KORVEL_MGMT_PORT   voice's management port                (default 701 when this user may bind it,
#                                                              otherwise 7010)
#   KORVEL_CATALOGUE_PASSWORD  [Data] Password of the catalogue (default empty)
#   KORVEL_HEADLESS=1  no windows even when a display is there
# roomhost keeps ports in 16-bit signed numbers: its ports must lie below 32768.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what the demo runs: the servers, the clients it offers and the sample data. Tests and benchmarks are
# built by scripts/test.sh.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target roomhost voice webvoice roomvoice korvel_palcast_host palcast_host \
    korvel_catalogue_sample voice_management_db korvel_webroot

web_port=${KORVEL_WEB_PORT:-8080}
voice_port=${KORVEL_VOICE_PORT:-8081}
host=${KORVEL_VOICE_HOST:-127.0.0.1}

# Port 701 is a privileged port: only root, a program with CAP_NET_BIND_SERVICE, or a system whose
# net.ipv4.ip_unprivileged_port_start is 701 or less lets voice listen there.
can_bind_701() {
    [ "$(id -u)" -eq 0 ] && return 0
    local start
    start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
    [ "$start" -le 701 ] && return 0
    command -v getcap >/dev/null 2>&1 && getcap build/bin/voice 2>/dev/null | grep -q cap_net_bind_service && return 0
    return 1
}
if [ -n "${KORVEL_MGMT_PORT:-}" ]; then
    mgmt_port=$KORVEL_MGMT_PORT
elif can_bind_701; then
    mgmt_port=701
else
    mgmt_port=7010
    echo "note: voice's port 701 is a privileged port and $(id -un) may not bind it (not root, voice has no"
    echo "      CAP_NET_BIND_SERVICE, ip_unprivileged_port_start is above 701); using port $mgmt_port instead."
    echo "      Set KORVEL_MGMT_PORT to choose another, or run as root for 701."
fi

demo=build/demo
rh=$demo/roomhost
mg=$demo/voice

mkdir -p "$rh/DataBase" "$mg"
cp build/share/catalogue/Web.mdb "$rh/DataBase/Web.mdb"
rm -rf "$rh/Web"
if [ -d build/bin/Web ]; then
    cp -r build/bin/Web "$rh/Web"
else
    cp -r webroot "$rh/Web"
fi
# roomhost reads its settings in the system code page (GBK), like every text file it takes.
iconv -f UTF-8 -t GBK >"$rh/config.ini" <<INI
[Data]
Path=
Password=${KORVEL_CATALOGUE_PASSWORD:-}
[Web]
Wwwroot=
Port=$web_port
DefaultPage=index.htm
Defaulttitle=Korvel网络语音聊天室
Dataport=$voice_port
DataHostIP=$host
INI
# A copy, so that the demo's online users and queued commands never touch the built sample.
cp build/share/management/voice.db "$mg/voice.db"
printf 'Driver=SQLite3;Database=%s\n' "$(cd "$mg" && pwd)/voice.db" >"$mg/config.ini"

gui=1
if [ -n "${KORVEL_HEADLESS:-}" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
    gui=0
fi
rh_args=(--dir "$rh")
mg_args=(--dir "$mg" --port "$mgmt_port")
if [ "$gui" -eq 0 ]; then
    rh_args+=(--headless)
    mg_args+=(--headless)
fi

pids=()
stop_all() {
    trap - INT TERM EXIT
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

build/bin/roomhost "${rh_args[@]}" &
pids+=($!)
build/bin/voice "${mg_args[@]}" &
pids+=($!)
# The browser client: on this machine only (plain HTTP), on the voice port + 1, where the room pages link.
bridge_port=$((voice_port + 1))
build/bin/webvoice --voice-port "$voice_port" --port "$bridge_port" &
pids+=($!)
sleep 1

# The portal's pages, from the sample catalogue itself: main.htm?id=N is a room, room.htm?id=N a category
# (the list of its rooms with their member counts).
catalogue=$rh/DataBase/Web.mdb
list_ids() { sqlite3 "$catalogue" "$1" | paste -sd, - | sed 's/,/, /g'; }
room_ids=$(list_ids "select roomid from room order by roomid")
category_ids=$(list_ids "select classfatherid from classfather order by classfatherid")
demo_room=5
demo_room_name=$(sqlite3 "$catalogue" "select roomname from room where roomid=$demo_room")
demo_category=$(sqlite3 "$catalogue" "select classfatherid from room where roomid=$demo_room")
portal=http://$host:$web_port

cat <<INFO

Korvel voice chat rooms are running ($([ "$gui" -eq 1 ] && echo "with windows" || echo "headless")).
  roomhost portal:       $portal/
    a room's page:       $portal/main.htm?id=N   (rooms: $room_ids)
    a category's rooms:  $portal/room.htm?id=N   (categories: $category_ids)
  roomhost voice port:   $voice_port
  browser voice client:  http://127.0.0.1:$bridge_port/?room=$demo_room   (the room pages link to it)
  voice management port: $mgmt_port   (rooms of the sample management database: 1 to 5)

Start a client:
  a roomhost room (room $demo_room, $demo_room_name; speak a WAV file with --speak FILE, the microphone with --mic;
  on a machine without a sound device add --record FILE to write what is heard to a WAV file):
    build/bin/roomvoice --host $host --port $voice_port --room $demo_room
  then $portal/room.htm?id=$demo_category lists $demo_room_name with its members: (人数:1) while it is in.
  a voice room with the Korvel_Palcast control (user zhang, room 1; it opens a window):
    build/bin/korvel_palcast_host 'zhang#$host#$mgmt_port#1'
    (--audio wav --input speech.wav --output heard.wav uses WAV files instead of the sound card;
     on a machine without a display: xvfb-run -a build/bin/korvel_palcast_host ...)

Ctrl-C ends both servers and the bridge.
INFO

# Either server ending ends the demo.
wait -n "${pids[@]}" || true
