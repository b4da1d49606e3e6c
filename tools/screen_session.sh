# Sourced by the screenshot scripts: a settings home of its own with COM1 as
# the last opened port, a virtual screen and the virtual module on COM1, all
# gone when the script exits.
#   start_session DISPLAY SIZE     e.g. start_session :97 800x600x24
# Afterwards $home is the settings home, also the place for other files of the
# session; put the console's pid in $console to have it ended as well.
source .ci/setup

start_session() {
    home=$(mktemp -d -t kv37-session.XXXXXX)
    export XDG_CONFIG_HOME="$home"
    # COM1 as the last opened port; the virtual module then adds its mapping.
    mkdir -p "$home/kv37console"
    printf '[Config]\nComPort=1\n' >"$home/kv37console/kv37console.conf"
    Xvfb "$1" -screen 0 "$2" >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=$1
    sim=""
    console=""
    trap end_session EXIT
    kv37_start_sim "$home/kv37sim.log"
}

# Each step goes on whatever the one before gave: the script may be ending on an error.
end_session() {
    [ -z "$console" ] || kill "$console" 2>/dev/null || true
    if [ -n "$sim" ]; then
        kill -INT "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$home"
}
