#!/usr/bin/env bash
# kv37ctl calibrate on a rack of 32 virtual modules in a bath at 9600 bit/s,
# errors of -3 to +3 °C on both channels, noise of ±0.03 °C, one point:
# the time from the start to the last certificate against what the rule
# needs (the stable time + 2 bus rounds per phase), and the as-left errors.
#   bench/calib_bench.sh [build-dir] [--stable-for S] [--samples N]
# Default: the command's own rule (30 s, 10 samples); a run takes about 75 s.
set -u
source "$(dirname "$0")/bench_env.sh"

build=build
stable=30
samples=10
while [ $# -gt 0 ]; do
    case "$1" in
        --stable-for) stable=$2; shift ;;
        --samples) samples=$2; shift ;;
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
errors=()
for a in $(seq 1 32); do
    for c in 1 2; do
        # Spread over -3.0 to +3.0, each channel its own.
        errors+=("$a:$c:$(awk -v a="$a" -v c="$c" 'BEGIN { e = -3 + (a * 0.53 + c * 2.9) % 6; printf "%+.2f", e }')")
    done
done
"$sim" --baud 9600 --address 1-32 --true-temp 25 --noise 0.03 \
    --error-at "$(IFS=,; echo "${errors[*]}")" >"$work/port" 2>/dev/null &
simpid=$!
trap 'kill $simpid 2>/dev/null; rm -rf "$work" "$XDG_CONFIG_HOME"' EXIT
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port=$(head -1 "$work/port")

start=$(date +%s.%N)
"$ctl" --port "$port" --address 1-32 --verbose calibrate --reference 25 --stable-for "$stable" \
    --samples "$samples" --report "$work/report" >"$work/out" 2>"$work/err"
status=$?
end=$(date +%s.%N)
total=$(echo "$end - $start" | bc -l)
certificates=$(ls "$work"/report/certificate_*.pdf 2>/dev/null | wc -l)
rounds=$(grep -o '[0-9]* bus round' "$work/err" | grep -o '[0-9]*')
mapfile -t at < <(grep -o 'phase done at [0-9.]*' "$work/err" | grep -o '[0-9.]*$')
found=${at[0]}
adjust=$(echo "${at[1]} - ${at[0]}" | bc -l)
left=$(echo "${at[2]} - ${at[1]}" | bc -l)
# A round of the calibration: both channels of each of the 32 modules.
round=$(echo "($found + $left) / $rounds" | bc -l)

printf 'exit status %d, %d certificates, %d bus rounds of %.2f s each\n' "$status" "$certificates" "$rounds" "$round"
printf '%-10s %7s %9s %s\n' phase took goal "(goal: the stable time + 2 rounds; adjusting: 2 rounds)"
printf '%-10s %6.2fs %8.2fs\n' "as found" "$found" "$(echo "$stable + 2 * $round" | bc -l)"
printf '%-10s %6.2fs %8.2fs\n' "adjust" "$adjust" "$(echo "2 * $round" | bc -l)"
printf '%-10s %6.2fs %8.2fs\n' "as left" "$left" "$(echo "$stable + 2 * $round" | bc -l)"
printf 'start to last certificate: %.2f s; goal %.2f s\n' "$total" "$(echo "2 * $stable + 6 * $round" | bc -l)"
awk -F, 'NR > 1 && $15 != "" { e = $15 + 0; n++; s += e; q += e * e; if (n == 1 || e < lo) lo = e; if (n == 1 || e > hi) hi = e;
                               if (e < 0) e = -e; if (e > m) m = e }
         END { mean = s / n; sd = sqrt(q / n - mean * mean);
               printf "as-left errors of %d channels: %+.3f to %+.3f °C, mean %+.3f, sd %.3f, largest |error| %.2f\n",
                      n, lo, hi, mean, sd, m }' "$work/report/summary.csv"
awk -F, 'NR > 1 && $8 != "" { e = $8 + 0; if (e < 0) e = -e; if (e > m) m = e; n++ }
         END { printf "as-found: %d channels, largest |error| %.2f °C\n", n, m }' "$work/report/summary.csv"
