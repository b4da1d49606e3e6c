#!/usr/bin/env bash
# Runs every fuzz target of a sanitize build for SECONDS and prints its figures.
#   bench/fuzz_all.sh SECONDS [build-dir] [--jobs N]
# build-dir defaults to build-sanitize; make it with ./test --sanitize (clang
# with libFuzzer must be installed: .ci/setup lists it). --jobs runs N targets
# at a time (default 2). Each target starts from its seeds plus what earlier
# runs of this script found (kept in build-dir/tests/fuzz/long/<target>);
# logs and any failing input go there too.
set -u
source "$(dirname "$0")/bench_env.sh"

seconds=""
build=build-sanitize
jobs=2
while [ $# -gt 0 ]; do
    case "$1" in
        --jobs) jobs=$2; shift ;;
        -h|--help) usage; exit 0 ;;
        *) if [ -z "$seconds" ]; then seconds=$1; else build=$1; fi ;;
    esac
    shift
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    usage >&2
    exit 2
fi

dir="$build/tests/fuzz"
if [ ! -f "$dir/fuzz_targets.sh" ] || ! grep -q '^fuzz_target' "$dir/fuzz_targets.sh"; then
    echo "no libFuzzer targets in $dir: make a sanitize build with clang first (./test --sanitize)" >&2
    exit 1
fi

names=()
fuzz_env=()
# fuzz_target NAME SEEDS OPTIONS...: one line of fuzz_targets.sh, with the test's options.
fuzz_target() {
    local name=$1 seeds=$2 work="$dir/long/$1"
    shift 2
    names+=("$name")
    mkdir -p "$work/corpus"
    (
        cd "$work" || exit 1
        env "${fuzz_env[@]}" "../../$name" -max_total_time="$seconds" "$@" -artifact_prefix="$PWD/" \
            corpus "$seeds" >log 2>&1
        echo $? >status
    ) &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
}

echo "Fuzzing each target for $seconds s, $jobs at a time ..."
# shellcheck source=/dev/null
source "$dir/fuzz_targets.sh"
wait

status=0
printf '%-18s %-7s %12s %9s %7s %8s %8s %9s\n' target result executions exec/s cov ft corpus "rss MB"
for name in "${names[@]}"; do
    work="$dir/long/$name"
    log="$work/log"
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    field() { sed -n "s/.* $1: *\([0-9]*\).*/\1/p" <<<"$last"; }
    stat() { sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" "$log" | tail -n 1; }
    corpus=$(sed -n 's/.* corp: *\([0-9]*\).*/\1/p' <<<"$last")
    result=ok
    if [ "$(cat "$work/status")" != 0 ]; then
        result=FAILED
        status=1
    fi
    printf '%-18s %-7s %12s %9s %7s %8s %8s %9s\n' "$name" "$result" "$(stat number_of_executed_units)" \
        "$(stat average_exec_per_sec)" "$(field cov)" "$(field ft)" "$corpus" "$(stat peak_rss_mb)"
done
if [ $status -ne 0 ]; then
    echo
    echo "Failed targets: see log and the crash-*/leak-*/timeout-* input in $dir/long/<target>/"
fi
exit $status
