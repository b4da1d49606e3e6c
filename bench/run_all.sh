#!/usr/bin/env bash
# Runs every benchmark of a build tree and prints its figures.
#   bench/run_all.sh [build-dir] [--quick]
# build-dir defaults to build; --quick shortens the long runs (idle 5 s, polling 10 s, 1 h of
# simulated polling, 20000 monitor entries, one scan of kv37ctl per speed, 5 runs through the gateways,
# one doctor run per cause, 20 backups under load, 5 s rates, 1 h of the bus and 10 s of its window,
# a 10 s stable time for the calibration, 10 s for the plant's lines).
set -u
source "$(dirname "$0")/bench_env.sh"

build=build
quick=0
for arg in "$@"; do
    case "$arg" in
        --quick) quick=1 ;;
        -h|--help) usage; exit 0 ;;
        *) build=$arg ;;
    esac
done

dir="$build/bench"
if [ ! -x "$dir/bench_monitor" ]; then
    echo "no benchmarks in $dir: build first (cmake --build $build)" >&2
    exit 1
fi

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

if [ "$quick" -eq 1 ]; then
    monitor_args=(--entries 20000)
    day_args=(--hours 1)
    idle_args=(--seconds 5)
    poll_args=(--seconds 10)
    ctl_args=(--repeats 5 --scans 1)
    gateway_args=(--runs 5)
    doctor_args=(--repeats 1)
    load_args=(--backups 20)
    bus_args=(--seconds 5 --hours 1 --cpu-seconds 10)
    calib_args=(--stable-for 10)
    plant_args=(--seconds 10)
else
    monitor_args=()
    day_args=()
    idle_args=()
    poll_args=()
    ctl_args=()
    gateway_args=()
    doctor_args=()
    load_args=()
    bus_args=()
    calib_args=()
    plant_args=()
fi

status=0
run() {
    echo "== $1"
    if [ -x "$dir/$1" ]; then
        "$dir/$@" || status=1
    else
        echo "(not built here: it needs the virtual module's pseudo-terminal)"
    fi
    echo
}

run bench_monitor "${monitor_args[@]}"
run bench_monitor_day "${day_args[@]}"
run bench_idle_cpu "${idle_args[@]}"
run bench_poll_cpu "${poll_args[@]}"
run bench_latency
run bench_ctl "${ctl_args[@]}"
echo "== gateway_bench.sh"
"$(dirname "$0")/gateway_bench.sh" "$build" "${gateway_args[@]}" || status=1
run bench_doctor "${doctor_args[@]}"
run bench_backup_load "${load_args[@]}"
run bench_bus "${bus_args[@]}"
echo "== calib_bench.sh"
"$(dirname "$0")/calib_bench.sh" "$build" "${calib_args[@]}" || status=1
echo "== plant_bench.sh"
"$(dirname "$0")/plant_bench.sh" "$build" "${plant_args[@]}" || status=1
exit $status
