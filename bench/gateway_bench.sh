#!/usr/bin/env bash
# Whole-process times of kv37ctl through network gateways, against a general
# Modbus TCP master (mbpoll) on the same virtual module, and against the
# module's own serial line (a pseudo-terminal) at the same speed.
#   bench/gateway_bench.sh [build-dir] [--runs N]
# Prints min / median / max in ms of N runs (default 20) of each command, the
# commands taken in turn so that a drift of the machine's speed touches each alike.
set -u
source "$(dirname "$0")/bench_env.sh"

build=build
runs=20
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs=$2; shift ;;
        -h|--help) usage; exit 0 ;;
        *) build=$1 ;;
    esac
    shift
done
ctl=$build/ctl/kv37ctl
sim=$build/tools/kv37sim
command -v mbpoll >/dev/null || { echo "mbpoll is not installed (.ci/setup installs it)" >&2; exit 1; }
[ -x "$ctl" ] && [ -x "$sim" ] || { echo "build first (cmake --build $build)" >&2; exit 1; }

export XDG_CONFIG_HOME=$(mktemp -d)
logs=$(mktemp -d)
pids=()
start_sim() {  # start_sim NAME OPTIONS...: the first line it prints goes into $NAME
    local name=$1
    shift
    "$sim" "$@" >"$logs/$name" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$logs/$name" ] && break
        sleep 0.1
    done
    printf -v "$name" '%s' "$(head -1 "$logs/$name")"
}
# bench_env.sh may have set a trap of its own: keep it.
earlier=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT\$/\1/")
trap 'kill -INT "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$logs" "$XDG_CONFIG_HOME"; '"$earlier" EXIT
start_sim mbap --modbus-tcp 0
start_sim rtu --tcp 0
start_sim pty
port=${mbap##*:}

names=(
    "kv37ctl read, modbus-tcp://"
    "mbpoll, ch1 and ch2 (one request)"
    "kv37ctl get ch1, modbus-tcp://"
    "mbpoll, ch1 (the same request)"
    "kv37ctl read, tcp:// at 9600"
    "kv37ctl read, pseudo-terminal at 9600"
)
commands=(
    "$ctl --port $mbap read"
    "mbpoll -m tcp -p $port -a 1 -t 4 -r 40 -c 2 -0 -1 127.0.0.1"
    "$ctl --port $mbap get ch1"
    "mbpoll -m tcp -p $port -a 1 -t 4 -r 40 -c 1 -0 -1 127.0.0.1"
    "$ctl --port $rtu read"
    "$ctl --port $pty read"
)
declare -A times
for ((r = 0; r < runs; ++r)); do
    for i in "${!commands[@]}"; do
        t0=$(date +%s%N)
        ${commands[$i]} >/dev/null 2>&1 || echo "failed: ${commands[$i]}" >&2
        t1=$(date +%s%N)
        times[$i]+="$(((t1 - t0) / 1000)) "
    done
done
printf '%-40s %s\n' "command ($runs runs)" "min / median / max, ms"
for i in "${!commands[@]}"; do
    printf '%-40s ' "${names[$i]}"
    tr ' ' '\n' <<<"${times[$i]}" | grep . | sort -n |
        awk '{ v[NR] = $1 } END { printf "%.1f / %.1f / %.1f\n", v[1] / 1000, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000, v[NR] / 1000 }'
done
