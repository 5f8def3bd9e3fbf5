#!/usr/bin/env bash
# Starts a throw-away PostgreSQL server on 127.0.0.1 for the tests and prints the variables to export.
# Usage: env=$(scripts/pg-test-server.sh start) && eval "$env"   |   scripts/pg-test-server.sh stop
# (eval "$(...)" alone would hide a failed start: eval of an empty text succeeds.)
set -euo pipefail
# Below the kernel's ephemeral ports (32768 and up), which outgoing connections of the tests take.
PGPORT_TEST=${KORVEL_PG_PORT:-15432}
DATA=${KORVEL_PG_DIR:-/tmp/korvel-pg}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] || { echo "PostgreSQL server binaries not found" >&2; exit 1; }
as_pg() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "${1:-start}" in
start)
    # The port may be taken for a moment by another program's outgoing connection (it lies in the kernel's
    # ephemeral range): a taken port moves the server to the next one, a few times, before giving up.
    if ! as_pg "$bindir/pg_ctl" -D "$DATA" status >/dev/null 2>&1; then
        rm -rf "$DATA"
        mkdir -p "$DATA"
        [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$DATA"
        as_pg "$bindir/initdb" -D "$DATA" -U postgres -A trust -E UTF8 >/dev/null
        started=0
        for attempt in 0 1 2 3 4 5 6 7; do
            port=$((PGPORT_TEST + attempt * 7))
            if as_pg "$bindir/pg_ctl" -D "$DATA" -l "$DATA/server.log" -w \
                -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$DATA" start >/dev/null; then
                started=1
                break
            fi
            grep -q "Address already in use" "$DATA/server.log" || break
        done
        if [ "$started" -ne 1 ]; then
            echo "PostgreSQL test server did not start:" >&2
            tail -n 5 "$DATA/server.log" >&2
            exit 1
        fi
        echo "$port" >"$DATA/test-port"
        psql="psql -X -q -h 127.0.0.1 -p $port -U postgres"
        $psql -c "create role korvel login password 'korvel'" >/dev/null
        $psql -c "create database korvel_test owner korvel encoding 'UTF8'" >/dev/null
    fi
    PGPORT_TEST=$(cat "$DATA/test-port" 2>/dev/null || echo "$PGPORT_TEST")
    driver=$(odbcinst -q -d 2>/dev/null | tr -d '[]' | grep -i '^PostgreSQL Unicode' | head -n 1 || true)
    [ -n "$driver" ] || driver="PostgreSQL Unicode"
    echo "export KORVEL_TEST_PG='Driver={$driver};Server=127.0.0.1;Port=$PGPORT_TEST;Database=korvel_test;Uid=korvel;Pwd=korvel;'"
    echo "export KORVEL_TEST_PG_URL='postgresql://korvel:korvel@127.0.0.1:$PGPORT_TEST/korvel_test'"
    ;;
stop)
    as_pg "$bindir/pg_ctl" -D "$DATA" -m fast stop >/dev/null 2>&1 || true
    ;;
esac
