#!/usr/bin/env bash
# kv37ctl watch --plant: four lines of 32 virtual modules at 115200 bit/s at
# once (two pseudo-terminals, an RTU-over-TCP and a Modbus TCP gateway),
# against one line alone; then the same four lines publishing every reading
# to a local mosquitto broker. Prints readings/s, CPU and memory.
#   bench/plant_bench.sh [build-dir] [--seconds S]
set -u
source "$(dirname "$0")/bench_env.sh"

build=build
seconds=15
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        -h|--help) usage; exit 0 ;;
        *) build=$1 ;;
    esac
    shift
done
ctl=$build/ctl/kv37ctl
sim=$build/tools/kv37sim
[ -x "$ctl" ] && [ -x "$sim" ] || { echo "build first (cmake --build $build)" >&2; exit 1; }

export XDG_CONFIG_HOME=$(mktemp -d)
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work" "$XDG_CONFIG_HOME"' EXIT
start_sim() {  # start_sim NAME OPTIONS...: the first line it prints goes into $NAME
    local name=$1
    shift
    "$sim" --baud 115200 --address 1-32 "$@" >"$work/$name" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$work/$name" ] && break
        sleep 0.1
    done
    printf -v "$name" '%s' "$(head -1 "$work/$name")"
}
start_sim pty1
start_sim pty2
start_sim rtu --tcp 0
start_sim mbap --modbus-tcp 0
n=1
for port in "$pty1" "$pty2" "$rtu" "$mbap"; do
    printf '[chamber%d]\nport = %s\nbaud = 115200\naddresses = 1-32\n\n' $n "$port" >>"$work/plant.ini"
    n=$((n + 1))
done

# run NAME ARGS...: kv37ctl for $seconds, its stderr kept, time's figures in $work/NAME.time
run() {
    local name=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" timeout -s INT "$seconds" "$ctl" "$@" \
        >/dev/null 2>"$work/$name.err"
}
# The readings/s of each line at the end (over the last 10 s).
rates() { grep -o '[0-9.]* readings/s' "$work/$1.err" | grep -o '^[0-9.]*'; }
figures() {  # figures NAME: CPU share of one core and peak memory
    read -r elapsed user sys rss < <(tail -1 "$work/$1.time")
    printf 'CPU %.0f %% of one core, peak memory %.1f MB\n' "$(echo "($user + $sys) * 100 / $elapsed" | bc -l)" \
        "$(echo "$rss / 1024" | bc -l)"
}

run one --port "$pty1" --baud 115200 watch --address 1-32 --interval 0
one=$(rates one | tail -1)
printf 'one line alone: %.1f readings/s; ' "$one"
figures one

run four watch --plant "$work/plant.ini" --interval 0
total=0
for r in $(rates four); do total=$(echo "$total + $r" | bc -l); done
printf 'four lines at once: %s readings/s per line, %.1f in all = %.1f %% of four times one line; ' \
    "$(rates four | tr '\n' ' ')" "$total" "$(echo "$total * 100 / (4 * $one)" | bc -l)"
figures four

if [ -x /usr/sbin/mosquitto ]; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
    pids+=($!)
    sleep 0.5
    run mqtt watch --plant "$work/plant.ini" --interval 0 --mqtt "mqtt://127.0.0.1:$port/bench" \
        --mqtt-spool "$work/spool"
    total=0
    for r in $(rates mqtt); do total=$(echo "$total + $r" | bc -l); done
    printf 'four lines, every reading to the broker: %.1f readings/s in all = %.1f %% of four times one line; ' \
        "$total" "$(echo "$total * 100 / (4 * $one)" | bc -l)"
    figures mqtt
    grep 'published' "$work/mqtt.err" | sed 's/^kv37ctl: /  /'
fi
