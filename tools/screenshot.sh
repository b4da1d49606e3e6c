#!/usr/bin/env bash
# Takes docs/main_window.png: the console under Xvfb with the virtual module on
# COM1, after "读取所有" read both channels. Needs a build in build/. Output
# file as $1, DISPLAY number as $2 (default :97). KV37_LANG=en: in English.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/main_window.png}
source tools/screen_session.sh
start_session "${2:-:97}" 800x600x24

QT_QPA_PLATFORM=xcb build/startup/kv37console ${KV37_LANG:+--lang "$KV37_LANG"} &
console=$!
sleep 4   # splash, then the main window
win=$(xdotool search --name "KV37" | tail -n1)
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.3; }
click 75 59     # 打开
click 110 192   # 读取所有
sleep 1.5       # reply, frame gap and the 300 ms reply delay
import -window "$win" "$out"
echo "wrote $out"
