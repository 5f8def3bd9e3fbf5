#!/usr/bin/env bash
# Installs the browser tests' npm packages exactly as package-lock.json names them. puppeteer-core never
# downloads a browser: the tests drive the system's Chromium.
set -euo pipefail
cd "$(dirname "$0")"
if [ -d node_modules/puppeteer-core ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
    exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
