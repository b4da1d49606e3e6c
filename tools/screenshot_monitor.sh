#!/usr/bin/env bash
# Takes docs/monitor_window.png: the monitoring window under Xvfb after it read
# the virtual module on COM1 for a few minutes, started as a PC left logging
# would start it. Needs a build in build/.
#   tools/screenshot_monitor.sh [out.png] [seconds, default 180]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/monitor_window.png}
seconds=${2:-180}
source tools/screen_session.sh
start_session :96 1024x768x24

record=$home/kv37-demo.csv
QT_QPA_PLATFORM=xcb build/startup/kv37console --port COM1 --monitor --interval 1 --record "$record" &
console=$!
sleep "$seconds"
win=$(xdotool search --name "连续监测" | tail -n1)
import -window "$win" "$out"
echo "wrote $out ($(($(wc -l <"$record") - 1)) rows recorded)"
