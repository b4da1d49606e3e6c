#!/bin/sh
# kv37ctl of the Windows build under Wine, against the host's virtual module
# behind a network gateway on loopback: its help, a read, a bad option, a
# watch that Ctrl-C ends with its record complete, and a watch whose readings
# reach the host's mosquitto broker (skipped where mosquitto is missing).
#   tst_kv37ctl_wine.sh WINE KV37CTL.EXE KV37SIM
set -u
wine=$1
ctl=$2
sim=$3

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
simpid=""
watchpid=""
brokerpid=""
trap 'for p in $watchpid $simpid $brokerpid; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

"$wine" "$ctl" --help >"$work/help" 2>&1 || fail "--help exited $?"
grep -q "kv37ctl --port COM3 read" "$work/help" || { cat "$work/help"; fail "--help lacks its examples"; }
echo "ok: --help"

"$wine" "$ctl" --baud 12345 read >"$work/bad" 2>&1
status=$?
[ "$status" -eq 1 ] || { cat "$work/bad"; fail "a bad speed exited $status, not 1"; }
echo "ok: a bad option is refused with exit 1"

"$sim" --tcp 0 >"$work/sim" 2>"$work/sim.err" &
simpid=$!
for _ in $(seq 100); do
    [ -s "$work/sim" ] && break
    sleep 0.1
done
gateway=$(head -n1 "$work/sim")
case "$gateway" in tcp://127.0.0.1:*) ;; *) cat "$work/sim.err"; fail "kv37sim printed no gateway: '$gateway'" ;; esac

"$wine" "$ctl" --port "$gateway" read >"$work/read" 2>"$work/read.err" || { cat "$work/read" "$work/read.err"; fail "read exited $?"; }
# The virtual module's channels drift around 25.3 and 31.7 °C.
grep -Eq "2[45]\.[0-9]" "$work/read" && grep -Eq "3[12]\.[0-9]" "$work/read" ||
    { cat "$work/read"; fail "read did not print the module's temperatures"; }
echo "ok: read through $gateway"

# Ctrl-C: Wine turns SIGINT into the console's Ctrl-C event.
"$wine" "$ctl" --port "$gateway" watch --interval 0.2 --csv "$work/watch.csv" >"$work/watch" 2>"$work/watch.err" &
watchpid=$!
for _ in $(seq 300); do
    [ "$(grep -c "" "$work/watch.csv" 2>/dev/null || echo 0)" -ge 4 ] && break
    sleep 0.1
done
[ "$(grep -c "" "$work/watch.csv" 2>/dev/null || echo 0)" -ge 4 ] || { cat "$work/watch.err"; fail "watch wrote no readings"; }
kill -INT "$watchpid"
for _ in $(seq 300); do
    kill -0 "$watchpid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$watchpid" 2>/dev/null && fail "watch went on for 30 s after Ctrl-C"
wait "$watchpid"
status=$?
watchpid=""
[ "$status" -eq 0 ] || { cat "$work/watch.err"; fail "watch ended with $status after Ctrl-C, not 0 (what it did so far)"; }
# Every row whole: the record ends in a complete line.
[ "$(tail -c1 "$work/watch.csv" | od -An -c | tr -d ' ')" = '\n' ] || fail "the record ends in a partial row"
echo "ok: Ctrl-C ended watch with 0 after $(($(grep -c "" "$work/watch.csv") - 1)) readings, the record whole"

broker=$(command -v mosquitto || ls /usr/sbin/mosquitto 2>/dev/null || true)
if [ -z "$broker" ] || ! command -v mosquitto_sub >/dev/null; then
    echo "SKIP: the broker leg needs mosquitto and mosquitto_sub"
    echo "4 passed, 0 failed, 1 skipped"
    exit 0
fi
# A free port: the kernel's pick for a socket that is closed again.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/broker.conf"
"$broker" -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
brokerpid=$!
for _ in $(seq 100); do
    mosquitto_sub -h 127.0.0.1 -p "$port" -t probe -W 1 -C 1 -E >/dev/null 2>&1 && break
    sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'kv37/+/+' -C 5 -W 60 >"$work/readings" 2>&1 &
subpid=$!
sleep 0.5
"$wine" "$ctl" --port "$gateway" --address 1 watch --interval 0.2 --count 5 --mqtt "mqtt://127.0.0.1:$port/kv37" \
    --mqtt-spool "$work/spool" >"$work/mqtt.out" 2>"$work/mqtt.err"
status=$?
[ "$status" -eq 0 ] || { cat "$work/mqtt.out" "$work/mqtt.err"; fail "watch --mqtt exited $status"; }
wait "$subpid"
[ "$(grep -c '"ch1_c":' "$work/readings")" -eq 5 ] || { cat "$work/readings" "$work/mqtt.err"; fail "the broker did not get the 5 readings"; }
grep -q '"address":1,' "$work/readings" || { cat "$work/readings"; fail "the readings do not name address 1"; }
echo "ok: 5 readings on the broker: $(head -n1 "$work/readings")"
echo "5 passed, 0 failed"
