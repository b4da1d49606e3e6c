#!/usr/bin/env bash
# Takes docs/gateway_tooltip.png and docs/gateway_dialog.png: the console under
# Xvfb with the virtual module behind a Modbus TCP gateway mapped as COM20 (the
# usual one on COM1 too): the port list's tool tip of COM20, then the dialog
# "添加网络端口…" after a successful test of a second, RTU over TCP, gateway.
# Needs a build in build/. Usage: tools/screenshot_gateway.sh [DISPLAY]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/screen_session.sh
start_session "${1:-:97}" 800x600x24

build/tools/kv37sim --modbus-tcp 0 --com 20 >"$home/gateway.log" &
gateway=$!
build/tools/kv37sim --tcp 0 >"$home/second.log" &
second=$!
trap 'kill -INT $gateway $second 2>/dev/null || true; wait $gateway $second 2>/dev/null || true; end_session' EXIT
for _ in $(seq 100); do
    [ -s "$home/gateway.log" ] && [ -s "$home/second.log" ] && break
    sleep 0.1
done

QT_QPA_PLATFORM=xcb build/startup/kv37console &
console=$!
sleep 4   # splash, then the main window
win=$(xdotool search --name "KV37" | tail -n1)
eval "$(xdotool getwindowgeometry --shell "$win")"
at() { xdotool mousemove $((X + $1)) $((Y + $2)) "${@:3}"; }

# The port list's popup, the pointer resting on its last item, COM20, below
# COM1 and the computer's own serial devices.
at 56 34 click 1
sleep 0.7
items=$(printf '%s\n' COM1 $(ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* 2>/dev/null) | wc -l)
at 38 $((34 + 24 * items))
sleep 0.3
at 43 $((36 + 24 * items))
sleep 2.5
import -window root -crop "476x280+$X+$Y" +repage docs/gateway_tooltip.png
xdotool key Escape
sleep 0.3

# 添加网络端口… from the list's context menu, the second gateway's address, 测试连接.
at 56 34 click 3
sleep 0.7
at 123 45 click 1
sleep 1
dialog=$(xdotool search --name "添加网络端口" | tail -n1)
eval "$(xdotool getwindowgeometry --shell "$dialog")"
at 240 50 click 1
xdotool type --delay 20 "$(head -1 "$home/second.log")"
at 283 138 click 1
sleep 1.5
import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage docs/gateway_dialog.png
echo "wrote docs/gateway_tooltip.png docs/gateway_dialog.png"
