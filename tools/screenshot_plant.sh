#!/usr/bin/env bash
# Takes docs/bus_plant.png: the bus view ("多模块监测") under Xvfb over the three
# lines of a plant file, after 15 s of reading them at once: chamber1, 16
# virtual modules on COM1 (module 5 silent); chamber2, 12 modules on a
# pseudo-terminal named by its device (module 9 with a broken sensor); and
# gateway, 8 modules behind a Modbus TCP gateway. Every reading goes to a
# mosquitto broker of the session's own on 127.0.0.1 as well. Needs a build in
# build/. DISPLAY number as $1 (default :97), output file as $2. KV37_LANG=en:
# in English.
set -euo pipefail
cd "$(dirname "$0")/.."
display=${1:-:97}
out=${2:-docs/bus_plant.png}
source tools/screen_session.sh
# The session's own module is replaced by the plant's lines.
start_session "$display" 1280x1024x24
kill -INT "$sim"; wait "$sim" 2>/dev/null || true
kv37_start_sim "$home/chamber1.log" --address 1-16 --fault-at 5:silent
build/tools/kv37sim --address 1-12 --fault-at 9:sensor >"$home/chamber2.log" &
chamber2=$!
build/tools/kv37sim --modbus-tcp 0 --address 1-8 >"$home/gateway.log" &
gateway=$!
# The broker on a port of its own, and the console's spool in the session's home.
broker_port=$((20000 + RANDOM % 20000))
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker_port" >"$home/mosquitto.conf"
mosquitto -c "$home/mosquitto.conf" >"$home/mosquitto.log" 2>&1 &
broker=$!
export XDG_DATA_HOME="$home/data"
# The console goes first: it would tell of each line that goes away.
trap '[ -z "$console" ] || { kill "$console" 2>/dev/null; wait "$console" 2>/dev/null; } || true
      kill -INT $chamber2 $gateway 2>/dev/null || true; kill $broker 2>/dev/null || true
      wait $chamber2 $gateway $broker 2>/dev/null || true; end_session' EXIT
for _ in $(seq 100); do
    [ -s "$home/chamber2.log" ] && [ -s "$home/gateway.log" ] && break
    sleep 0.1
done

cat >"$home/plant.ini" <<EOF
[chamber1]
port = COM1
addresses = 1-16

[chamber2]
port = $(head -1 "$home/chamber2.log")
addresses = 1-12

[gateway]
port = $(head -1 "$home/gateway.log")
addresses = 1-8
EOF

QT_QPA_PLATFORM=xcb build/startup/kv37console ${KV37_LANG:+--lang "$KV37_LANG"} --plant "$home/plant.ini" \
    --record "$home/plant.csv" --mqtt "mqtt://127.0.0.1:$broker_port/plant" &
console=$!
sleep 15
title="多模块监测"
[ "${KV37_LANG:-zh}" = en ] && title="Bus monitor"
bus=$(xdotool search --name "$title" | tail -n1)
import -window "$bus" "$out"
echo "wrote $out"
