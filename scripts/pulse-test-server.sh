#!/usr/bin/env bash
# Starts a private PulseAudio server for the tests (no system-wide daemon, no autospawn) and prints the
# variables to export; stops it again.
#
# Usage:
#   eval "$(scripts/pulse-test-server.sh start)"    # start (or reuse a running one) and export its variables
#   scripts/pulse-test-server.sh stop                # end it and remove its folder
#   scripts/pulse-test-server.sh status              # exit 0 while it answers
#
# Folder: KORVEL_PULSE_DIR, default /tmp/korvel-pulse-<hash of this checkout's path>, so parallel checkouts
# never share a server. It holds the socket (native), the server's own start script (server.pa), its log
# (server.log), its pid (pid), a client.conf without autospawn, and the runtime and state folders.
#
# What it prints (all exported):
#   PULSE_SERVER          unix:<folder>/native; every client (Qt Multimedia, pactl, parec, pacat,
#                         Chromium) reaches this server only
#   PULSE_RUNTIME_PATH    <folder>/runtime     PULSE_STATE_PATH  <folder>/state
#   PULSE_CLIENTCONFIG    <folder>/client.conf (autospawn = no: a stopped server stays stopped)
#   PULSE_SINK, PULSE_SOURCE  the defaults below, for clients that read them
#   KORVEL_PULSE_DIR      the folder
#   KORVEL_PULSE_SINK     korvel_speaker: a null sink, s16le 8000 Hz mono, the default sink. Record what
#                         is played with `parec -d korvel_speaker.monitor`
#   KORVEL_PULSE_FEED     korvel_mic_feed: a null sink, s16le 8000 Hz mono; play into it (`pacat -d
#                         korvel_mic_feed`) and its monitor hears it
#   KORVEL_PULSE_SOURCE   korvel_mic_feed.monitor: the default source (what a program opening "the
#                         microphone" records)
#   KORVEL_PULSE_PIPE     <folder>/mic.fifo, written by nobody by default: the pipe source korvel_mic_pipe
#                         (s16le 8000 Hz mono) reads it
# A null sink with no client asking for a short latency renders up to 2 s ahead and does not take back
# what it rendered, so a new stream waits up to 2 s before it is played. Each null sink here therefore
# has a recorder of its monitor asking for 10 ms (to /dev/null, pids in keepers), and is suspended and
# resumed once so its clock starts again at that latency. Tests that load sinks of their own do the same
# (tests/sound/SoundSupport.h).
# Tests that need sinks or sources of their own load them with `pactl load-module` under names of their
# own and unload them at the end; the server allows module loading for that.
#
# Runs as root too (CI does): pulseaudio then warns that it is not meant to run as root and carries on in
# user mode (--system=false). A server that cannot start prints an `echo` of the reason to stderr and
# exits 1 with its log on stderr, so `eval "$(... start)"` under `set -e` stops the test command.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
hash=$(printf '%s' "$here" | md5sum | cut -c1-10)
DIR=${KORVEL_PULSE_DIR:-/tmp/korvel-pulse-$hash}
SINK=korvel_speaker
FEED=korvel_mic_feed
SOURCE=$FEED.monitor
PIPE_SOURCE=korvel_mic_pipe

exports() {
    cat <<EOF
export PULSE_SERVER='unix:$DIR/native'
export PULSE_RUNTIME_PATH='$DIR/runtime'
export PULSE_STATE_PATH='$DIR/state'
export PULSE_CLIENTCONFIG='$DIR/client.conf'
export PULSE_SINK='$SINK'
export PULSE_SOURCE='$SOURCE'
export KORVEL_PULSE_DIR='$DIR'
export KORVEL_PULSE_SINK='$SINK'
export KORVEL_PULSE_FEED='$FEED'
export KORVEL_PULSE_SOURCE='$SOURCE'
export KORVEL_PULSE_PIPE='$DIR/mic.fifo'
EOF
}

client_env() {
    env PULSE_SERVER="unix:$DIR/native" PULSE_RUNTIME_PATH="$DIR/runtime" PULSE_STATE_PATH="$DIR/state" \
        PULSE_CLIENTCONFIG="$DIR/client.conf" "$@"
}

answers() {
    [ -S "$DIR/native" ] && client_env timeout 5 pactl info >/dev/null 2>&1
}

stop_server() {
    if [ -f "$DIR/keepers" ]; then
        while read -r k; do kill "$k" 2>/dev/null || true; done <"$DIR/keepers"
    fi
    if [ -f "$DIR/pid" ]; then
        pid=$(cat "$DIR/pid" 2>/dev/null || true)
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
        fi
    fi
}

case "${1:-start}" in
start)
    if answers; then
        exports
        exit 0
    fi
    command -v pulseaudio >/dev/null || {
        echo "echo 'pulseaudio is not installed (scripts/install-deps.sh installs it)' >&2"
        exit 1
    }
    stop_server
    rm -rf "$DIR"
    mkdir -p "$DIR/runtime" "$DIR/state"
    chmod 700 "$DIR" "$DIR/runtime" "$DIR/state"
    printf 'autospawn = no\n' >"$DIR/client.conf"
    fmt="format=s16le rate=8000 channels=1"
    cat >"$DIR/server.pa" <<EOF
.fail
load-module module-native-protocol-unix auth-anonymous=1 socket=$DIR/native
load-module module-null-sink sink_name=$SINK $fmt sink_properties=device.description=$SINK
load-module module-null-sink sink_name=$FEED $fmt sink_properties=device.description=$FEED
load-module module-pipe-source source_name=$PIPE_SOURCE file=$DIR/mic.fifo $fmt source_properties=device.description=$PIPE_SOURCE
set-default-sink $SINK
set-default-source $SOURCE
EOF
    # -n: no system default script; no module-suspend-on-idle, so the sinks and monitors never pause.
    (
        cd "$DIR"
        export PULSE_RUNTIME_PATH="$DIR/runtime" PULSE_STATE_PATH="$DIR/state" HOME="$DIR/state"
        unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
        setsid pulseaudio -n -F "$DIR/server.pa" --daemonize=no --system=false --exit-idle-time=-1 \
            --disallow-exit=no --disallow-module-loading=no --use-pid-file=no --disable-shm=yes \
            --realtime=no --high-priority=no --log-target=file:"$DIR/server.log" --log-level=notice \
            </dev/null >/dev/null 2>&1 &
        echo $! >"$DIR/pid"
    )
    for _ in $(seq 100); do
        answers && break
        sleep 0.1
    done
    if ! answers; then
        echo "echo 'the private PulseAudio server did not start; its log follows' >&2"
        sed 's/^/pulseaudio: /' "$DIR/server.log" >&2 2>/dev/null || true
        stop_server
        exit 1
    fi
    for s in $SINK $FEED; do
        client_env setsid parec -d "$s.monitor" --latency-msec=10 --raw --rate=8000 --channels=1 \
            --format=s16le </dev/null >/dev/null 2>&1 &
        echo $! >>"$DIR/keepers"
    done
    sleep 0.3
    for s in $SINK $FEED; do
        client_env pactl suspend-sink "$s" 1 && client_env pactl suspend-sink "$s" 0 || true
    done
    exports
    ;;
stop)
    answers && client_env timeout 5 pactl exit >/dev/null 2>&1 || true
    stop_server
    rm -rf "$DIR"
    ;;
status)
    answers
    ;;
*)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
