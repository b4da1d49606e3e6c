#!/usr/bin/env bash
# Builds, once, the Windows Qt the project cross-builds against: Qt 6.4.2's
# Core, Gui, Widgets, Network, Test (Debian's qt6-base source), SerialPort and
# Charts (their sources in shared/windows), and libmosquitto (Debian's source,
# without TLS), all with Debian's MinGW-w64 into a cache outside the work tree.
# A cache that is complete is reused; the script then returns at once.
#   packaging/windows/build-qt.sh          builds it when missing, prints its prefix
#   packaging/windows/build-qt.sh --prefix prints the prefix if it is complete, else fails
# KV37_WINQT_CACHE sets the cache (default /var/cache/kv37-winqt as root,
# ~/.cache/kv37-winqt otherwise). The first build takes about 3 min on 15
# cores and 13 min on 2 (measured: 162 s and 789 s).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "$(id -u)" -eq 0 ]; then
    cache=${KV37_WINQT_CACHE:-/var/cache/kv37-winqt}
else
    cache=${KV37_WINQT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kv37-winqt}
fi
version=6.4.2
prefix=$cache/qt-$version
# Raised whenever what is built changes, so an older cache is built anew.
recipe=3
stamp=$prefix/kv37-recipe

# The offscreen platform of the tests draws with the fonts in the Qt's lib/fonts
# (Wine keeps QT_QPA_FONTDIR from the program): the host's, linked there.
link_fonts() {
    mkdir -p "$prefix/lib/fonts"
    local font
    for font in /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc /usr/share/fonts/truetype/wqy/wqy-microhei.ttc \
                /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
                /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf; do
        [ -f "$font" ] && ln -sf "$font" "$prefix/lib/fonts/"
    done
    return 0
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    link_fonts
    echo "$prefix"
    exit 0
fi
if [ "${1:-}" = "--prefix" ]; then
    echo "no Windows Qt in $cache: packaging/windows/build-qt.sh builds it" >&2
    exit 1
fi

# The sources of the two Qt modules Debian does not carry at this version.
shared=""
for d in "$root/../shared/windows" "$root/shared/windows"; do
    [ -f "$d/qtserialport-$version.tar.xz" ] && shared=$(cd "$d" && pwd) && break
done
if [ -z "$shared" ]; then
    echo "qtserialport-$version.tar.xz and qtcharts-$version.tar.xz not found in ../shared/windows" >&2
    exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt-get source needs a deb-src entry; Debian's images carry none.
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "Adding a deb-src entry for Debian's sources"
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    $sudo tee /etc/apt/sources.list.d/kv37-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $sudo apt-get update -qq
fi

echo "Building the Windows Qt $version into $prefix (once; about 13 min on 2 cores, 3 min on 15)" >&2
started=$(date +%s)
jobs=$(nproc)
toolchain=$here/mingw-w64.cmake
src=$cache/src
build=$cache/build
rm -rf "$prefix" "$build"
mkdir -p "$src" "$build"

# The host's Qt tools build this Qt: the two must be the same version.
for package in qt6-base mosquitto; do
    ls -d "$src/$package"-[0-9]*/ >/dev/null 2>&1 || (cd "$src" && apt-get source -qq "$package" >/dev/null 2>&1)
done
base=$src/qt6-base-$version+dfsg
mosquitto=$(ls -d "$src"/mosquitto-[0-9]*/ | head -n1)
if [ ! -d "$base" ] || [ -z "$mosquitto" ]; then
    echo "apt-get source did not bring qt6-base $version and mosquitto into $src" >&2
    exit 1
fi
rm -rf "$src/qtserialport-$version" "$src/qtcharts-$version"
tar -C "$src" -xf "$shared/qtserialport-$version.tar.xz"
tar -C "$src" -xf "$shared/qtcharts-$version.tar.xz"

# Debian's repacked source drops the tablet headers; Wine's carry the same
# interface but expect two of Wine's own macros.
mkdir -p "$base/src/3rdparty/wintab"
cp /usr/include/wine/wine/windows/pktdef.h "$base/src/3rdparty/wintab/"
{
    cat <<'EOF'
/* Wine's header, with the Wine macros it expects defined for MinGW. */
#ifndef WINELIB_NAME_AW
# ifdef UNICODE
#  define WINELIB_NAME_AW(func) func##W
# else
#  define WINELIB_NAME_AW(func) func##A
# endif
#endif
#ifndef DECL_WINELIB_TYPE_AW
# define DECL_WINELIB_TYPE_AW(type) typedef WINELIB_NAME_AW(type) type;
#endif
#ifndef API
# define API WINAPI
#endif
EOF
    cat /usr/include/wine/wine/windows/wintab.h
} >"$base/src/3rdparty/wintab/wintab.h"

log() { echo "  $1 ($(( $(date +%s) - started )) s)" >&2; }

# No OpenGL, Direct2D or DirectWrite 3: the console draws in software, and
# turning a feature off together with what depends on it needs no patch.
# FreeType is what the offscreen platform plugin needs.
cmake -G Ninja -S "$base" -B "$build/qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF -DFEATURE_system_zlib=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_openssl=OFF >"$build/qtbase.log" 2>&1 \
    || { tail -30 "$build/qtbase.log" >&2; exit 1; }
cmake --build "$build/qtbase" --parallel "$jobs" >>"$build/qtbase.log" 2>&1 \
    || { grep -m5 -A5 "error:" "$build/qtbase.log" >&2; exit 1; }
cmake --install "$build/qtbase" >/dev/null
log "qtbase"

for module in qtserialport qtcharts; do
    "$prefix/bin/qt-cmake" -G Ninja -S "$src/$module-$version" -B "$build/$module" \
        -DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >"$build/$module.log" 2>&1 \
        && cmake --build "$build/$module" --parallel "$jobs" >>"$build/$module.log" 2>&1 \
        || { tail -30 "$build/$module.log" >&2; exit 1; }
    cmake --install "$build/$module" >/dev/null
    log "$module"
done

# The client library only: no broker, no TLS (Debian has no OpenSSL for
# MinGW), no threads of its own (the publisher drives it from one thread).
cmake -G Ninja -S "$mosquitto" -B "$build/mosquitto" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DWITH_TLS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
    -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_STATIC_LIBRARIES=OFF \
    -DWITH_THREADING=OFF -DWITH_UNIX_SOCKETS=OFF >"$build/mosquitto.log" 2>&1 \
    && cmake --build "$build/mosquitto" --parallel "$jobs" >>"$build/mosquitto.log" 2>&1 \
    || { tail -30 "$build/mosquitto.log" >&2; exit 1; }
cmake --install "$build/mosquitto" >/dev/null
# Its install rule leaves out the import library.
cp "$build/mosquitto/lib/libmosquitto.dll.a" "$prefix/lib/"
log "libmosquitto"

# The compiler's own runtime beside the Qt DLLs: one folder holds all that a
# program needs, for Wine's path and for the setup program.
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
cp "$runtime/libgcc_s_seh-1.dll" "$runtime/libstdc++-6.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$prefix/bin/"

rm -rf "$build"
link_fonts
echo "$recipe" >"$stamp"
echo "Windows Qt built in $(( $(date +%s) - started )) s, $(du -sh "$prefix" | cut -f1) in $prefix" >&2
echo "$prefix"
