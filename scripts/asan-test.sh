#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer + UBSan in build-asan and runs the test suite there.
# Usage: scripts/asan-test.sh [ctest args...]   (env JOBS overrides the parallelism, ASAN_SKIP_LABELS a ctest -LE regex)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && [ -z "${JOBS:-}" ] && jobs=4
export CC=${CC:-gcc} CXX=${CXX:-g++}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_WERROR="${KORVEL_WERROR:-OFF}" >/dev/null
cmake --build build-asan -j "$jobs"
# Qt's plugin loader, fontconfig and the ODBC driver manager keep caches alive until exit; only their frames are suppressed.
export LSAN_OPTIONS="suppressions=$root/tests/abuse/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:handle_abort=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/abuse/ubsan.supp"
# Servers already named by the caller are used as they are; those started here are stopped at the end.
stops=":"
if [ -z "${KORVEL_TEST_PG:-}" ] && [ -x scripts/pg-test-server.sh ]; then
    pg_env=$(scripts/pg-test-server.sh start)
    eval "$pg_env"
    stops="$stops; scripts/pg-test-server.sh stop"
fi
if [ -z "${PULSE_SERVER:-}" ] && [ -x scripts/pulse-test-server.sh ]; then
    pulse_env=$(scripts/pulse-test-server.sh start)
    eval "$pulse_env"
    stops="$stops; scripts/pulse-test-server.sh stop"
fi
trap "$stops" EXIT
skip=()
[ -n "${ASAN_SKIP_LABELS:-}" ] && skip=(-LE "$ASAN_SKIP_LABELS")
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 "${skip[@]}" "$@"
