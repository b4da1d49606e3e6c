#!/usr/bin/env bash
# Takes docs/bus_window.png: the bus view ("多模块监测") under Xvfb on a bus of
# 32 virtual modules on COM1 at 9600 bit/s, module 5 silent, module 9 with a
# broken sensor and module 14 answering with wrong check bytes, after 20 s of
# reading. Needs a build in build/. DISPLAY number as $1 (default :97), output
# file as $2. KV37_LANG=en: in English.
set -euo pipefail
cd "$(dirname "$0")/.."
display=${1:-:97}
out=${2:-docs/bus_window.png}
source tools/screen_session.sh
# The session's own module is replaced by a bus.
start_session "$display" 1280x900x24
kill -INT "$sim"; wait "$sim" 2>/dev/null || true
kv37_start_sim "$home/kv37sim.log" --address 1-32 --fault-at 5:silent,9:sensor,14:badcrc

QT_QPA_PLATFORM=xcb build/startup/kv37console ${KV37_LANG:+--lang "$KV37_LANG"} --port COM1 --bus 1-32 &
console=$!
sleep 20
title="多模块监测"
[ "${KV37_LANG:-zh}" = en ] && title="Bus monitor"
bus=$(xdotool search --name "$title" | tail -n1)
import -window "$bus" "$out"
echo "wrote $out"
