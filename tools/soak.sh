#!/usr/bin/env bash
# Soak run (not part of CI): the display simulator, the image player and the
# MIDI bridge run together for a chosen time while the mode switches between
# them at random, notes keep arriving on the bridge's MIDI input and user
# patterns are submitted now and then. At the end it reports
#   rows sent      what each program printed "ACK Received" for
#   rows received  the packets the simulated display took, per program
#   cut or lost    packets cut short, bytes thrown away, rows sent but not received (must all be 0)
#   memory growth  resident memory of each program from the end of the warm-up
#                  to the end of the run (must be none, within a small slack)
# and exits with status 0 when all of that holds, 1 otherwise.
#
#   tools/soak.sh [--seconds N] [--baud B] [--build DIR] [--seed N] [--keep]
#
#   --seconds N   length of the run (default 600)
#   --baud B      pace of the simulated line (default 115200; 0: as fast as the
#                 pseudo-terminal goes)
#   --ack-delay MS  the device's time to show a row before it asks for the
#                 next one (default 5; keeps the logs of a long run small)
#   --build DIR   build tree with the programs (default build/soak, built here
#                 in Release when it has no programs yet)
#   --seed N      seed of the random mode switching (default: the time)
#   --keep        keep the state directory with the logs afterwards
#   SOAK_RSS_SLACK_KB  growth tolerated as allocator noise (default 64)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
baud=115200
ack_delay=5
build=$here/build/soak
seed=$(date +%s)
keep=0
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --baud) baud=$2; shift 2 ;;
        --ack-delay) ack_delay=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "soak.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
slack_kb=${SOAK_RSS_SLACK_KB:-64}
RANDOM=$seed

player=$build/player/bitmap_player
bridge=$build/midi_bridge/midi_bridge
sim=$build/tools/display_sim/display_sim
ctl=$build/tools/display_ctl/display_ctl
if [ ! -x "$player" ] || [ ! -x "$bridge" ] || [ ! -x "$sim" ] || [ ! -x "$ctl" ]; then
    echo "== building the programs in $build" >&2
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target bitmap_player midi_bridge display_sim display_ctl >/dev/null
fi

state=$(mktemp -d /tmp/tessaline-soak.XXXXXX)
export TESSALINE_DIR=$state
sim_pid= player_pid= bridge_pid= feeder_pid=

stop_all() {
    # The player ends by SIGTERM, the bridge by SIGINT (its console handler),
    # the simulator by SIGINT (it then prints its fault counts).
    [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null && wait "$feeder_pid" 2>/dev/null || true
    [ -n "$player_pid" ] && kill -TERM "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null || true
    [ -n "$bridge_pid" ] && kill -INT "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    feeder_pid= player_pid= bridge_pid= sim_pid=
}
cleanup() {
    stop_all
    if [ "$keep" = 1 ]; then echo "state directory kept: $state" >&2; else rm -rf "$state"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

set_mode() {  # whole file by rename, as an operator's tool writes it
    printf '%s\n' "$1" >"$state/.mode.new" && mv -f "$state/.mode.new" "$state/mode.txt"
}

rss_kb() {  # resident memory of a process in KiB
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}

count() {  # lines of a file matching a fixed string
    grep -cF -- "$1" "$2" || true
}

set_mode 0
sim_pace=(--ack-delay "$ack_delay")
[ "$baud" -gt 0 ] && sim_pace+=(--baud "$baud")
"$sim" --port COM3 "${sim_pace[@]}" --record "$state/packets.txt" 2>"$state/sim.err" &
sim_pid=$!
for _ in $(seq 500); do [ -e "$state/COM3" ] && break; sleep 0.01; done
[ -e "$state/COM3" ] || { echo "soak.sh: the simulator did not publish COM3" >&2; exit 1; }

# The bridge reads midi0; the feeder plays a note about every 20 ms into it.
mkfifo "$state/midi0"
"$bridge" >"$state/bridge.out" 2>"$state/bridge.err" &
bridge_pid=$!
(
    exec 3>"$state/midi0"
    while :; do
        printf "\\x90\\x$(printf %02x $((36 + RANDOM % 72)))\\x$(printf %02x $((RANDOM % 128)))" >&3
        sleep 0.02
    done
) &
feeder_pid=$!

"$player" -c"$here/examples/config.txt" -b"$here/examples/tessaline.bmp" -pCOM3 \
    >"$state/player.out" 2>"$state/player.err" &
player_pid=$!

echo "soak: ${seconds}s, seed $seed, state directory $state" >&2
warmup=$((seconds / 10 < 5 ? 5 : seconds / 10))
start=$(date +%s)
end=$((start + seconds))
player_rss0= bridge_rss0= switches=0 patterns=0
while [ "$(date +%s)" -lt "$end" ]; do
    for pid in "$sim_pid" "$player_pid" "$bridge_pid"; do
        kill -0 "$pid" 2>/dev/null || { echo "soak.sh: a program ended early (pid $pid); see $state" >&2; keep=1; exit 1; }
    done
    if [ -z "$player_rss0" ] && [ "$(date +%s)" -ge $((start + warmup)) ]; then
        player_rss0=$(rss_kb "$player_pid")
        bridge_rss0=$(rss_kb "$bridge_pid")
    fi
    # Mostly the player's turn, now and then live mode, once in a while neither.
    roll=$((RANDOM % 10))
    if [ "$roll" -lt 6 ]; then set_mode 0; elif [ "$roll" -lt 9 ]; then set_mode 1; else set_mode 2; fi
    switches=$((switches + 1))
    if [ $((RANDOM % 8)) -eq 0 ] && [ ! -e "$state/user.txt" ]; then
        "$ctl" pattern --no-wait $((RANDOM % 4096)) $((RANDOM % 4096)) 1 2048 0 0 4095 4095 \
            7 3584 1365 2730 0 0 $((RANDOM % 4096)) $((RANDOM % 4096)) >/dev/null 2>&1 && patterns=$((patterns + 1))
    fi
    sleep "0.$(printf %03d $((20 + RANDOM % 980)))"
done
[ -n "$player_rss0" ] || { player_rss0=$(rss_kb "$player_pid"); bridge_rss0=$(rss_kb "$bridge_pid"); }
player_rss1=$(rss_kb "$player_pid")
bridge_rss1=$(rss_kb "$bridge_pid")

# Neither program's turn: both finish the row under way and let the port go.
set_mode 2
sleep 2
stop_all

player_sent=$(count "ACK Received: Writing 56 bytes." "$state/player.out")
bridge_sent=$(count "ACK Received: Writing 56 bytes." "$state/bridge.out")
player_received=$(count " cmd 1 arg 800 |" "$state/packets.txt")
bridge_received=$(count " cmd 2 arg 0 |" "$state/packets.txt")
received=$(wc -l <"$state/packets.txt")
# "display_sim: N packets, B bad magic, S stray bytes, C cut short"
read -r bad_magic stray cut < <(sed -n 's/^display_sim: [0-9]* packets, \([0-9]*\) bad magic, \([0-9]*\) stray bytes, \([0-9]*\) cut short$/\1 \2 \3/p' \
    "$state/sim.err" | tail -1)
bad_magic=${bad_magic:-?} stray=${stray:-?} cut=${cut:-?}
other=$((received - player_received - bridge_received))
player_lost=$((player_sent - player_received))
bridge_lost=$((bridge_sent - bridge_received))
player_growth=$((player_rss1 - player_rss0))
bridge_growth=$((bridge_rss1 - bridge_rss0))

cat <<EOF
soak: ${seconds}s, seed $seed, $switches mode switches, $patterns user patterns submitted
rows sent          player $player_sent, bridge $bridge_sent
rows received      player $player_received, bridge $bridge_received, other $other
rows cut or lost   cut short $cut, bad magic $bad_magic, stray bytes $stray, lost player $player_lost, lost bridge $bridge_lost
memory growth      player ${player_growth} KiB (${player_rss0} -> ${player_rss1}), bridge ${bridge_growth} KiB (${bridge_rss0} -> ${bridge_rss1}); slack ${slack_kb} KiB
EOF

status=0
[ "$cut" = 0 ] && [ "$bad_magic" = 0 ] && [ "$stray" = 0 ] || { echo "FAIL: the display received damaged packets"; status=1; }
[ "$player_lost" = 0 ] && [ "$bridge_lost" = 0 ] && [ "$other" = 0 ] || { echo "FAIL: rows lost or unexpected"; status=1; }
[ "$player_sent" -gt 0 ] && [ "$bridge_sent" -gt 0 ] || { echo "FAIL: a program sent no row"; status=1; }
[ "$player_growth" -le "$slack_kb" ] && [ "$bridge_growth" -le "$slack_kb" ] || { echo "FAIL: memory grew"; status=1; }
[ "$status" = 0 ] && echo "PASS" || keep=1
exit "$status"
