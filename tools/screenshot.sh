#!/usr/bin/env bash
# Takes docs/main_window.png: the console under Xvfb with the virtual module on
# COM1, after "读取所有" read both channels. Needs a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/main_window.png}
home=$(mktemp -d)
export XDG_CONFIG_HOME="$home"
mkdir -p "$home/kv37console"
printf '[Config]\nComPort=1\n' >"$home/kv37console/kv37console.conf"

Xvfb :97 -screen 0 800x600x24 >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:97
log=$(mktemp)
build/tools/kv37sim --com 1 >"$log" &
sim=$!
console=""
cleanup() {
    [ -n "$console" ] && kill "$console" 2>/dev/null
    kill -INT "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    rm -rf "$home" "$log"
}
trap cleanup EXIT
until [ -s "$log" ]; do sleep 0.1; done

QT_QPA_PLATFORM=xcb build/startup/kv37console &
console=$!
sleep 4   # splash, then the main window
win=$(xdotool search --name "KV37" | tail -n1)
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.3; }
click 75 59     # 打开
click 110 192   # 读取所有
sleep 1.5       # reply, frame gap and the 300 ms reply delay
import -window "$win" "$out"
echo "wrote $out"
