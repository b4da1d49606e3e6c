#!/usr/bin/env bash
# Takes docs/windows_console.png: the Windows build's console, installed by its
# setup program into a Wine prefix of its own, on a virtual screen, after
# "读取所有" read both channels of the virtual module behind a network gateway
# mapped as COM1 (Wine carries no line settings to a pseudo-terminal).
# Needs build/ (kv37sim) and the setup program in build-windows/ (./test --windows).
# Usage: tools/screenshot_windows.sh [OUTPUT] [DISPLAY]; as root, the host's
# /dev/ttyS0 is hidden from Wine, whose port open waits for its carrier.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/windows_console.png}
if [ "$(id -u)" -eq 0 ] && [ -z "${KV37_SHOT_NS:-}" ]; then
    exec env KV37_SHOT_NS=1 unshare -m "$0" "$@"
fi
[ -n "${KV37_SHOT_NS:-}" ] && [ -e /dev/ttyS0 ] && mount --bind /dev/null /dev/ttyS0

setup=$(ls build-windows/kv37console-*-windows-x64-setup.exe | head -n1)
work=$(mktemp -d -t kv37-wine.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
Xvfb "${2:-:96}" -screen 0 1024x700x24 >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=${2:-:96}
sim=""
trap '[ -n "$sim" ] && kill "$sim"; wineserver -k 2>/dev/null; kill "$xvfb"; rm -rf "$work"' EXIT

wineboot --init >/dev/null 2>&1
wineserver -w
"$wine" "$setup" /S >/dev/null 2>&1
wineserver -w

build/tools/kv37sim --tcp 0 >"$work/sim.log" &
sim=$!
for _ in $(seq 100); do
    [ -s "$work/sim.log" ] && break
    sleep 0.1
done
gateway=$(head -n1 "$work/sim.log")
# The console's settings, where Windows keeps them: the gateway as COM1, opened last.
key='HKCU\Software\kv37console\kv37console'
"$wine" reg add "$key\\Ports" /v COM1 /d "$gateway" /f >/dev/null 2>&1
"$wine" reg add "$key\\Config" /v ComPort /d 1 /f >/dev/null 2>&1
# Wine's own window captions have no CJK face: the one the console falls back to.
"$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d "WenQuanYi Zen Hei" /f >/dev/null 2>&1
wineserver -w

cd "$WINEPREFIX/drive_c/Program Files/KV37 Service Console/bin"
"$wine" explorer /desktop=kv37,1024x700 kv37console.exe >/dev/null 2>&1 &
cd - >/dev/null
sleep 10   # Wine's start, the splash, then the main window, centred on the screen
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.5; }
click 349 162   # 打开
click 384 294   # 读取所有
sleep 2
import -window root -crop 486x548+268+78 +repage "$out"
echo "wrote $out"
