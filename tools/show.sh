#!/usr/bin/env bash
# The show on a machine with no hardware: builds what is missing, starts the
# simulated display in a private state directory, sets mode 0 and plays the
# picture that plays there, <state>/picture.bmp (seeded from the example), with
# the image player, as the package's unit does: `display_ctl picture play NAME`
# from another terminal changes it at the next pass. The simulator draws every row it
# receives in this terminal until Ctrl+C, which stops both programs and leaves
# the PNG of what the display received.
#
#   SHOW_BITMAP  picture.bmp to start with (default examples/tessaline.bmp)
#   SHOW_PNG     picture written at exit (default ./show.png)
#   SHOW_PACE    row period of the simulated device in ms (default 40)
#   SHOW_CONSOLE where the operator's console listens (default 127.0.0.1:0, a free port)
# The operator's console (display_ctl serve) runs beside the show; its address,
# with the token, is printed at the start.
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
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target bitmap_player display_sim display_ctl midi_bridge >/dev/null

state=$(mktemp -d /tmp/tessaline-show.XXXXXX)
export TESSALINE_DIR=$state
sim_pid= player_pid= console_pid=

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
    echo
    echo "Stopped. Picture: $png    State directory: $state (player.log holds the player's output)"
}
trap stop_show INT TERM EXIT

"$build/display_ctl/display_ctl" mode 0 >/dev/null
install -m 0664 "$bitmap" "$state/picture.bmp"
"$build/display_sim/display_sim" --port COM3 --ack-delay "$pace" --draw --colour \
    --png "$png" --png-every 100 &
sim_pid=$!
for _ in $(seq 500); do [ -e "$state/COM3" ] && break; sleep 0.01; done

echo "State directory: $state   (export TESSALINE_DIR=$state to steer the show from another terminal)" >&2
"$build/display_ctl/display_ctl" serve --listen "$console_listen" >"$state/console.address" 2>"$state/console.log" &
console_pid=$!
for _ in $(seq 500); do [ -s "$state/console.address" ] && break; sleep 0.01; done
if [ -s "$state/console.address" ]; then
    echo "Operator's console: $(head -n 1 "$state/console.address")" >&2
else
    echo "The operator's console did not start: $(cat "$state/console.log")" >&2
fi
"$build/player/bitmap_player" -c"$here/examples/config.txt" -b"$state/picture.bmp" -pCOM3 >"$state/player.log" 2>&1 &
player_pid=$!
wait "$sim_pid"
