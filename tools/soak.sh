#!/usr/bin/env bash
# Soak run: the display simulator, the image player and the MIDI bridge run
# together for a chosen time while the mode switches between them at random,
# notes keep arriving on the bridge's MIDI input and user patterns are
# submitted now and then. Now and then the line is held off for a few seconds
# (flow control, tcflow TCOOFF/TCOON on the port) and each program's standard
# output reader pauses for a while (the pipe fills and the program waits).
# CI runs it for a few minutes (tools/check.sh soak); an hour is run by hand.
# At the end it reports
#   rows sent      the image player's rows delivered (its closed sessions; a
#                  write that missed its deadline prints "ACK Received" too and
#                  is resent) and the bridge's "ACK Received" lines
#   rows received  the packets the simulated display took, per program
#   cut or lost    packets cut short, bytes thrown away, player rows delivered
#                  but not received (must all be 0); bridge rows whose write a
#                  held-off line refused (live rows: the next one replaces them)
#   stuck episodes held-off periods, and the programs' stderr lines about them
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
#   --no-faults   no held-off line and no output pauses
#   SOAK_RSS_SLACK_KB  growth tolerated as allocator noise (default 64)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
baud=115200
ack_delay=5
build=$here/build/soak
seed=$(date +%s)
keep=0
faults=1
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --baud) baud=$2; shift 2 ;;
        --ack-delay) ack_delay=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --no-faults) faults=0; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "soak.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
slack_kb=${SOAK_RSS_SLACK_KB:-64}
RANDOM=$seed

player=$build/player/bitmap_player
bridge=$build/midi_bridge/midi_bridge
sim=$build/display_sim/display_sim
ctl=$build/display_ctl/display_ctl
if [ ! -x "$player" ] || [ ! -x "$bridge" ] || [ ! -x "$sim" ] || [ ! -x "$ctl" ]; then
    echo "== building the programs in $build" >&2
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target bitmap_player midi_bridge display_sim display_ctl >/dev/null
fi

state=$(mktemp -d /tmp/tessaline-soak.XXXXXX)
export TESSALINE_DIR=$state
sim_pid= player_pid= bridge_pid= feeder_pid= holder_pid= player_reader= bridge_reader=

stop_all() {
    # The player ends by SIGTERM, the bridge by SIGINT (its console handler),
    # the simulator by SIGINT (it then prints its fault counts).
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null || true
    for reader in $player_reader $bridge_reader; do kill -CONT "$reader" 2>/dev/null || true; done
    [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null && wait "$feeder_pid" 2>/dev/null || true
    [ -n "$player_pid" ] && kill -TERM "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null || true
    [ -n "$bridge_pid" ] && kill -INT "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    for reader in $player_reader $bridge_reader; do wait "$reader" 2>/dev/null || true; done
    feeder_pid= player_pid= bridge_pid= sim_pid= holder_pid= player_reader= bridge_reader=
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

# Holds the line off for $1 seconds, as a peer's flow control does: the port
# takes no bytes while the device goes on sending ACKs.
hold_off_line() {
    /usr/bin/python3 - "$(readlink -f "$state/COM3")" "$1" <<'PY' &
import os, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
termios.tcflow(fd, termios.TCOOFF)
try:
    time.sleep(float(sys.argv[2]))
finally:
    termios.tcflow(fd, termios.TCOON)
PY
    holder_pid=$!
}

# Standard output through a reader that can be paused (SIGSTOP), so that the
# pipe fills and the program waits on its own output.
start_reader() {  # fifo, log file; sets reader_pid
    mkfifo "$1"
    cat "$1" >"$2" &
    reader_pid=$!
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
start_reader "$state/bridge.pipe" "$state/bridge.out"
bridge_reader=$reader_pid
"$bridge" >"$state/bridge.pipe" 2>"$state/bridge.err" &
bridge_pid=$!
(
    exec 3>"$state/midi0"
    while :; do
        printf "\\x90\\x$(printf %02x $((36 + RANDOM % 72)))\\x$(printf %02x $((RANDOM % 128)))" >&3
        sleep 0.02
    done
) &
feeder_pid=$!

start_reader "$state/player.pipe" "$state/player.out"
player_reader=$reader_pid
"$player" -c"$here/examples/config.txt" -b"$here/examples/tessaline.bmp" -pCOM3 \
    >"$state/player.pipe" 2>"$state/player.err" &
player_pid=$!

echo "soak: ${seconds}s, seed $seed, state directory $state" >&2
warmup=$((seconds / 10 < 5 ? 5 : seconds / 10))
start=$(date +%s)
end=$((start + seconds))
player_rss0= bridge_rss0= switches=0 patterns=0 holds=0 pauses=0 paused=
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
    if [ "$faults" = 1 ]; then
        # A paused reader is let go on the next turn; about one turn in
        # twelve holds the line off for 1 to 4 s, one in ten pauses a reader.
        if [ -n "$paused" ]; then kill -CONT "$paused" 2>/dev/null || true; paused=; fi
        if [ $((RANDOM % 12)) -eq 0 ] && ! { [ -n "$holder_pid" ] && kill -0 "$holder_pid" 2>/dev/null; }; then
            hold_off_line "$((1 + RANDOM % 4)).$((RANDOM % 10))"
            holds=$((holds + 1))
        elif [ $((RANDOM % 10)) -eq 0 ]; then
            if [ $((RANDOM % 2)) -eq 0 ]; then paused=$player_reader; else paused=$bridge_reader; fi
            kill -STOP "$paused" 2>/dev/null || true
            pauses=$((pauses + 1))
        fi
    fi
    sleep "0.$(printf %03d $((20 + RANDOM % 980)))"
done
if [ -n "$paused" ]; then kill -CONT "$paused" 2>/dev/null || true; fi
if [ -n "$holder_pid" ]; then wait "$holder_pid" 2>/dev/null || true; holder_pid=; fi
[ -n "$player_rss0" ] || { player_rss0=$(rss_kb "$player_pid"); bridge_rss0=$(rss_kb "$bridge_pid"); }
player_rss1=$(rss_kb "$player_pid")
bridge_rss1=$(rss_kb "$bridge_pid")

# Neither program's turn: both finish the row under way and let the port go.
set_mode 2
sleep 2
stop_all

player_sent=$(count "Close Thing" "$state/player.out")
player_acks=$(count "ACK Received: Writing 56 bytes." "$state/player.out")
player_stuck=$(count "the line takes no bytes" "$state/player.err")
player_moving=$(count "the line moves again" "$state/player.err")
bridge_stuck=$(count "the line takes no bytes" "$state/bridge.err")
bridge_moving=$(count "the line moves again" "$state/bridge.err")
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
output faults      $holds held-off periods of the line, $pauses output reader pauses
rows sent          player $player_sent (writes $player_acks, resent $((player_acks - player_sent))), bridge $bridge_sent
rows received      player $player_received, bridge $bridge_received, other $other
rows cut or lost   cut short $cut, bad magic $bad_magic, stray bytes $stray, lost player $player_lost; bridge writes refused by the held-off line $bridge_lost
stuck episodes     player $player_stuck stuck / $player_moving moving again, bridge $bridge_stuck stuck / $bridge_moving moving again (stderr lines)
memory growth      player ${player_growth} KiB (${player_rss0} -> ${player_rss1}), bridge ${bridge_growth} KiB (${bridge_rss0} -> ${bridge_rss1}); slack ${slack_kb} KiB
EOF

status=0
[ "$cut" = 0 ] && [ "$bad_magic" = 0 ] && [ "$stray" = 0 ] || { echo "FAIL: the display received damaged packets"; status=1; }
[ "$player_lost" = 0 ] && [ "$bridge_lost" -ge 0 ] && [ "$other" = 0 ] || { echo "FAIL: rows lost or unexpected"; status=1; }
[ "$faults" = 1 ] || [ "$bridge_lost" = 0 ] || { echo "FAIL: bridge rows lost with the line flowing"; status=1; }
# The bridge may leave live mode while its line is stuck: its "moving" line
# then waits for its next row, which the run's end may never bring.
[ "$player_stuck" = "$player_moving" ] && [ $((bridge_stuck - bridge_moving)) -le 1 ] \
    || { echo "FAIL: a stuck line was not reported as moving again"; status=1; }
[ "$player_sent" -gt 0 ] && [ "$bridge_sent" -gt 0 ] || { echo "FAIL: a program sent no row"; status=1; }
[ "$player_growth" -le "$slack_kb" ] && [ "$bridge_growth" -le "$slack_kb" ] || { echo "FAIL: memory grew"; status=1; }
[ "$status" = 0 ] && echo "PASS" || keep=1
exit "$status"
