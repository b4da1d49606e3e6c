#!/bin/sh
# Makes the Windows setup program, installs it silently under Wine into a
# folder of its own and checks what a technician's PC would get from it: the
# programs start from their folder with the DLLs beside them, the Start-menu
# entry, and an uninstaller that takes it all away again.
#   tst_windows_setup.sh BUILD-DIR VERSION CPACK WINE
set -u
build=$1
version=$2
cpack=$3
wine=$4

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" -G NSIS64 --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
setup=$work/out/kv37console-$version-windows-x64-setup.exe
[ -f "$setup" ] || fail "no $(basename "$setup"); made: $(ls "$work/out")"
echo "setup program: $(basename "$setup"), $(wc -c <"$setup") bytes"

# No WINEPATH: what the programs load must come with them. A Wine prefix of
# its own, as a PC that never had the console.
unset WINEPATH
export WINEPREFIX=$work/wineprefix
wineboot --init >/dev/null 2>&1
wineserver -w
target=$work/installed
"$wine" "$setup" /S "/D=Z:$(echo "$target" | tr / '\\')" >"$work/setup.log" 2>&1 || fail "the silent setup exited $?"
for file in bin/kv37console.exe bin/kv37ctl.exe bin/Qt6Core.dll bin/Qt6Charts.dll bin/libmosquitto.dll \
            bin/platforms/qwindows.dll bin/styles/qwindowsvistastyle.dll Uninstall.exe; do
    [ -f "$target/$file" ] || fail "the installation lacks $file"
done
echo "installed: $(du -sk "$target" | cut -f1) KiB"

"$wine" "$target/bin/kv37ctl.exe" --version >"$work/version" 2>&1 || { cat "$work/version"; fail "the installed kv37ctl did not start"; }
grep -q "kv37ctl $version" "$work/version" || { cat "$work/version"; fail "the installed kv37ctl printed '$(cat "$work/version")'"; }
echo "ok: the installed kv37ctl starts: $(cat "$work/version")"

menu=$(find "$WINEPREFIX/drive_c" -path "*Start Menu*" -name "KV37 调试软件.lnk" 2>/dev/null | head -n1)
[ -n "$menu" ] || fail "no Start-menu entry"
echo "ok: Start-menu entry ${menu#"$WINEPREFIX/"}"

"$wine" "$target/Uninstall.exe" /S >"$work/uninstall.log" 2>&1
# The uninstaller copies itself away and goes on from there: the programs
# go first, the Start-menu entry after them.
for _ in $(seq 600); do
    [ -f "$target/bin/kv37ctl.exe" ] || [ -f "$menu" ] || break
    sleep 0.1
done
[ -f "$target/bin/kv37ctl.exe" ] && fail "the uninstaller left the programs"
[ -f "$menu" ] && fail "the uninstaller left the Start-menu entry"
echo "ok: the uninstaller removed the programs and the entry"
echo "3 passed, 0 failed"
