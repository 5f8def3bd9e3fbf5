#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test everything.
set -euo pipefail
packages=(
    cmake g++ ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev libgl-dev
    libqt6sql6-sqlite libqt6sql6-odbc libqt6sql6-psql unixodbc-dev
    odbc-postgresql libsqliteodbc tdsodbc
    libgsm1-dev libpulse-dev
    postgresql postgresql-client sqlite3
    espeak-ng sox ffmpeg curl openssl
    xvfb xauth fonts-noto-cjk
    clang-format clang libclang-rt-14-dev strace desktop-file-utils systemd
    pulseaudio pulseaudio-utils qt6-websockets-dev
    chromium nodejs xdotool
)
missing=()
# npm ships with some Node.js builds and conflicts with Debian's package there: only ask for it when absent.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
