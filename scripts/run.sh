#!/usr/bin/env bash
# Installs, builds and runs roomhost on the sample catalogue and web root (ports from env, above 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

web_port=${KORVEL_WEB_PORT:-8080}
voice_port=${KORVEL_VOICE_PORT:-8081}
host=${KORVEL_VOICE_HOST:-127.0.0.1}
demo=build/demo/roomhost

mkdir -p "$demo/DataBase"
cp build/share/catalogue/Web.mdb "$demo/DataBase/Web.mdb"
rm -rf "$demo/Web"
if [ -d build/bin/Web ]; then
    cp -r build/bin/Web "$demo/Web"
else
    cp -r webroot "$demo/Web"
fi
cat >"$demo/config.ini" <<INI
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

args=(--dir "$demo")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    args+=(--headless)
fi
echo "roomhost portal:     http://$host:$web_port/"
echo "roomhost voice port: $voice_port"
exec build/bin/roomhost "${args[@]}"
