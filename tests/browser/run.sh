#!/usr/bin/env bash
# Runs the browser tests: the page's signal processing in Node, then Debian's Chromium in roomhost rooms.
# Settings: KORVEL_BIN_DIR (the build's bin/), KORVEL_CHROMIUM (a Chromium other than the one on PATH),
# KORVEL_ARTIFACT_DIR (where the screenshot goes), KORVEL_TEST_STRICT=1 (a missing browser fails), PULSE_SERVER
# and the rest of scripts/pulse-test-server.sh's variables (what Chromium plays is recorded there; strict
# mode fails without them).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/puppeteer-core ]; then
    # Normally installed by the test command (tests/browser/install.sh); a direct ctest run gets it here.
    ./install.sh
fi
exec node --test --test-concurrency=1 dsp.test.mjs webvoice.test.mjs
