#!/usr/bin/env bash
# Installs what is needed, builds, starts a test PostgreSQL server and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Everything a test needs is installed and started here, so a test that finds a tool or service missing fails
# instead of skipping: a green run means every case ran.
export KORVEL_TEST_STRICT=${KORVEL_TEST_STRICT:-1}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
scripts/build.sh -DKORVEL_WERROR=$werror
# The browser tests' npm packages (puppeteer-core, as package-lock.json pins it; it downloads no browser).
tests/browser/install.sh
pg_env=$(scripts/pg-test-server.sh start)
eval "$pg_env"
trap 'scripts/pg-test-server.sh stop' EXIT
# The sound tests (label sound) play and record through a private PulseAudio server.
pulse_env=$(scripts/pulse-test-server.sh start)
eval "$pulse_env"
trap 'scripts/pulse-test-server.sh stop; scripts/pg-test-server.sh stop' EXIT
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
