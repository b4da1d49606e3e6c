#!/bin/sh
# Packs a built tree as a Debian package, unpacks it into a temporary root and
# checks what a technician's machine would get from it.
#   tst_package.sh BUILD-DIR VERSION CPACK
# Exits 77 (skipped) where Debian's packaging tools are missing.
set -eu
build=$1
version=$2
cpack=$3

fail() { echo "FAIL: $*"; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "SKIP: $tool is missing (packages dpkg-dev, lintian, desktop-file-utils)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/out/kv37console_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$work/out")"
echo "package: $(basename "$deb"), $(wc -c <"$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# Control fields: the version of the build, libraries found from the binaries, the window's font.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6serialport6 libqt6network6 libc6 fonts-wqy-zenhei; do
    case ", $depends" in *", $dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
for field in Maintainer Section Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for program in kv37console kv37sim; do
    [ -x "$root/usr/bin/$program" ] || fail "no /usr/bin/$program"
done
desktop=$root/usr/share/applications/kv37console.desktop
for file in "$desktop" "$root/usr/share/doc/kv37console/copyright" "$root/usr/share/doc/kv37console/changelog.gz"; do
    [ -f "$file" ] || fail "no ${file#"$root"}"
done

# Every program has its manual page, compressed without a time stamp.
for program in "$root"/usr/bin/*; do
    page=$root/usr/share/man/man1/$(basename "$program").1.gz
    [ -f "$page" ] || fail "no manual page for $(basename "$program")"
    gzip -t "$page" || fail "${page#"$root"} is no gzip file"
    [ "$(od -An -tu1 -j4 -N4 "$page" | tr -d ' ')" = "0000" ] || fail "${page#"$root"} carries a time stamp"
done

# The icon the menu entry names, at every size, each as large as its folder says.
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x$size/apps/$icon.png
    [ -f "$png" ] || fail "no icon ${png#"$root"}"
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
    [ "$dims" = "${size}x$size" ] || fail "${png#"$root"} is $dims"
done
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "the menu entry starts '$exec_line', which the package lacks"
desktop-file-validate "$desktop" || fail "desktop-file-validate"

# The unpacked programs answer without a display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/kv37console" --version) ||
    fail "kv37console --version failed"
[ "$out" = "kv37console $version" ] || fail "kv37console --version said '$out'"
env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/kv37console" --help | grep -q -- '--version' ||
    fail "kv37console --help lists no --version"
"$root/usr/bin/kv37sim" --help >"$work/help" || fail "kv37sim --help failed"
grep -q -- '--baud' "$work/help" || fail "kv37sim --help lists no --baud"
[ "$("$root/usr/bin/kv37sim" --version)" = "kv37sim $version" ] || fail "kv37sim --version"

# lintian: no error; warnings are printed (the README lists the known ones).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log"; then
    fail "lintian reports errors"
fi
echo "PASS"
