#!/usr/bin/env bash
# Takes docs/calib_window.png: "校准与检验" under Xvfb on a rack of 16 virtual
# modules on COM1 in a bath at 25 °C, with a little noise, module 3's CH1
# 1.2 °C high and module 7's CH2 0.8 °C low, module 5 silent and module 9 with
# a broken sensor: modules 1-15 adjusted against module 16's CH1, typed into
# the window as a technician would, after the run. Needs a build in build/.
# DISPLAY number as $1 (default :97), output file as $2. KV37_LANG=en: in English.
set -euo pipefail
cd "$(dirname "$0")/.."
display=${1:-:97}
out=${2:-docs/calib_window.png}
source tools/screen_session.sh
# The session's own module is replaced by a rack in a bath.
start_session "$display" 1280x900x24
kill -INT "$sim"; wait "$sim" 2>/dev/null || true
kv37_start_sim "$home/kv37sim.log" --address 1-16 --true-temp 25 --noise 0.06 \
    --error-at 3:1:+1.2,7:2:-0.8 --fault-at 5:silent,9:sensor

QT_QPA_PLATFORM=xcb build/startup/kv37console ${KV37_LANG:+--lang "$KV37_LANG"} &
console=$!
sleep 4   # splash, then the main window
main=$(xdotool search --name "KV37" | tail -n1)
xdotool windowfocus --sync "$main"
xdotool key F5
sleep 2
title="校准与检验"
[ "${KV37_LANG:-zh}" = en ] && title="Calibration"
calib=$(xdotool search --name "$title" | tail -n1)
xdotool windowfocus --sync "$calib"

# The plan, field by field in the window's tab order, from the modules on.
field() { xdotool key ctrl+a; xdotool type --delay 20 "$1"; }
next() { xdotool key --repeat "${1:-1}" --delay 50 Tab; }
field "1-15"; next 3              # modules, then past CH1 and CH2
field "16:1"; next 2              # the reference; tolerance as it is
field "5"; next                   # stable for 5 s
field "0.2"; next                 # within ±0.2 °C
field "5"; next 3                 # 5 readings; settle limit and point as they are
field "Li Wei"; next              # operator
field "PT100 ref. No. 17"; next   # instrument
field "$home/report"; next 3      # report folder; past "选择…" and "检验"
xdotool key space                 # 调整

# As found, the offsets, as left: about 20 s at 9600 bit/s; the silent module takes the longest.
sleep 40
import -window "$calib" "$out"
echo "wrote $out"
