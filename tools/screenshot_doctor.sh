#!/usr/bin/env bash
# Takes docs/doctor_window.png: the console under Xvfb with a virtual module
# set to 4800 bit/s, even parity, 2 stop bits and address 17 on COM1, after
# "通讯诊断" found it. Needs a build in build/. DISPLAY number as $1 (default :97),
# output file as $2. KV37_LANG=en: in English.
set -euo pipefail
cd "$(dirname "$0")/.."
display=${1:-:97}
out=${2:-docs/doctor_window.png}
source .ci/setup

home=$(mktemp -d -t kv37-doctor.XXXXXX)
export XDG_CONFIG_HOME="$home"
mkdir -p "$home/kv37console"
printf '[Config]\nComPort=1\n' >"$home/kv37console/kv37console.conf"
Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
sim=""
console=""
finish() {
    [ -z "$console" ] || kill "$console" 2>/dev/null || true
    [ -z "$sim" ] || { kill -INT "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$home"
}
trap finish EXIT
kv37_start_sim "$home/kv37sim.log" --baud 4800 --parity even --stop-bits 2 --address 17

QT_QPA_PLATFORM=xcb build/startup/kv37console ${KV37_LANG:+--lang "$KV37_LANG"} &
console=$!
sleep 4   # splash, then the main window
win=$(xdotool search --name "KV37" | tail -n1)
xdotool mousemove --window "$win" 180 72 click 1   # 通讯诊断
# The doctor listens a second, then probes all 60 framings, in about 17 s.
sleep 26
title="通讯诊断"
[ "${KV37_LANG:-zh}" = en ] && title="Diagnostics"
doctor=$(xdotool search --name "$title" | tail -n1)
import -window "$doctor" "$out"
echo "wrote $out"
