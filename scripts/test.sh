#!/usr/bin/env bash
# Installs what is needed, builds, starts a test PostgreSQL server and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
scripts/build.sh -DKORVEL_WERROR=$werror
eval "$(scripts/pg-test-server.sh start)"
trap 'scripts/pg-test-server.sh stop' EXIT
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
