#!/usr/bin/env bash
# The show on a machine with no hardware: builds what is missing, starts the
# simulated display in a private state directory, sets mode 0 and plays the
# picture that plays there, <state>/picture.bmp (seeded from the example), with
# the image player, as the package's unit does: `display_ctl picture play NAME`
# from another terminal changes it at the next pass. The simulator draws every row it
# receives in this terminal until Ctrl+C, which stops both programs and leaves
# the PNG of one pass of what the display showed (the last rows received, as
# many as the picture is high).
#
#   SHOW_BITMAP  picture.bmp to start with (default examples/tessaline.bmp)
#   SHOW_PNG     picture written at exit (default ./show.png)
#   SHOW_PACE    row period of the simulated device in ms (default 40)
#   SHOW_CONSOLE where the operator's console listens (default 127.0.0.1:0, a free port)
# The operator's console (display_ctl serve) runs beside the show; its address,
# with the token, is printed at the start, kept in the terminal's title while
# the rows scroll by, and printed again at the end. 'display_ctl status' and
# 'display_ctl monitor' in another terminal (with the TESSALINE_DIR printed)
# show what the programs do.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/packages.sh
source "$here/tools/packages.sh"
build=${BUILD_DIR:-$here/build/show}
bitmap=${SHOW_BITMAP:-$here/examples/tessaline.bmp}
png=${SHOW_PNG:-$PWD/show.png}
pace=${SHOW_PACE:-40}
console_listen=${SHOW_CONSOLE:-127.0.0.1:0}

ensure_packages cmake make g++ pkg-config librtmidi-dev libpng-dev libmicrohttpd-dev nlohmann-json3-dev \
    libjpeg62-turbo-dev libgif-dev libwebp-dev libfreetype-dev fonts-dejavu-core
# The build shows its progress: the first one takes minutes.
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "Configuring the build in $build ..." >&2
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TESTS=OFF
fi
echo "Building the programs ..." >&2
cmake --build "$build" -j"$(nproc)" --target bitmap_player display_sim display_ctl midi_bridge

# The picture's height (a negative height is a top-down bitmap): the PNG keeps
# that many rows, one pass of what the display showed.
picture_rows() {
    local height
    height=$(od -An -td4 -j22 -N4 "$1" 2>/dev/null | tr -d ' ')
    height=${height#-}
    if [ -n "$height" ] && [ "$height" -gt 0 ] 2>/dev/null; then echo "$height"; else echo 10000; fi
}
png_rows=$(picture_rows "$bitmap")

# A private state directory: it belongs to this user, and 'display_ctl doctor'
# tells it from an installation's (no operators' group is needed here).
state=$(mktemp -d /tmp/tessaline-show.XXXXXX)
export TESSALINE_DIR=$state
# The programs publish their status beside it, whatever the environment says.
unset TESSALINE_RUNTIME_DIR
sim_pid= player_pid= console_pid= console_address=

# The console's address in the terminal's title stays in sight while the
# simulator's rows scroll the text away.
show_title() {
    if [ -t 2 ]; then printf '\033]0;%s\007' "$1" >&2; fi
}

# Ctrl+C reaches the whole process group; the programs may be gone already, so
# nothing here may end the script early.
stop_show() {
    trap - INT TERM EXIT
    if [ -n "$console_pid" ]; then
        kill -TERM "$console_pid" 2>/dev/null || true
        wait "$console_pid" 2>/dev/null || true
    fi
    if [ -n "$player_pid" ]; then
        kill -TERM "$player_pid" 2>/dev/null || true
        wait "$player_pid" 2>/dev/null || true
    fi
    if [ -n "$sim_pid" ]; then
        kill -INT "$sim_pid" 2>/dev/null || true  # the simulator writes the PNG as it ends
        wait "$sim_pid" 2>/dev/null || true
    fi
    show_title ""
    echo
    echo "Stopped. Picture: $png ($png_rows rows, one pass)    State directory: $state (player.log holds the player's output)"
    if [ -n "$console_address" ]; then echo "The operator's console was at: $console_address"; fi
}
trap stop_show INT TERM EXIT

"$build/display_ctl/display_ctl" mode 0 >/dev/null
install -m 0664 "$bitmap" "$state/picture.bmp"
"$build/display_sim/display_sim" --port COM3 --ack-delay "$pace" --draw --colour \
    --png "$png" --png-rows "$png_rows" --png-every "$png_rows" &
sim_pid=$!
for _ in $(seq 500); do [ -e "$state/COM3" ] && break; sleep 0.01; done

echo "State directory: $state   (export TESSALINE_DIR=$state to steer the show from another terminal)" >&2
"$build/display_ctl/display_ctl" serve --listen "$console_listen" >"$state/console.address" 2>"$state/console.log" &
console_pid=$!
for _ in $(seq 500); do [ -s "$state/console.address" ] && break; sleep 0.01; done
if [ -s "$state/console.address" ]; then
    console_address=$(head -n 1 "$state/console.address")
    echo "Operator's console: $console_address" >&2
    show_title "Tessaline show - console: $console_address"
    # Long enough to read and copy before the rows start to scroll.
    echo "The rows start in 3 seconds; the address stays in the terminal's title and comes again at the end." >&2
    sleep 3
else
    echo "The operator's console did not start: $(cat "$state/console.log")" >&2
fi
"$build/player/bitmap_player" -c"$here/examples/config.txt" -b"$state/picture.bmp" -pCOM3 >"$state/player.log" 2>&1 &
player_pid=$!
wait "$sim_pid"
