#!/usr/bin/env bash
# Runs host_bench stages under the kernel's tracer and splits every ACK ->
# packet turn of one program into its steps (bench/handshake_turns.py).
#
#   bench/trace_handshakes.sh [--host midi_bridge|bitmap_player] [--over MICROS] BUILD_DIR [STAGE...]
#
# Needs root (tracefs). The trace uses the monotonic clock, the clock the
# benchmark stamps its packets with. Default: the bridge stage, the bridge's
# turns, the steps of every turn over 700 us listed.
set -euo pipefail

host=midi_bridge
over=700
while [ $# -gt 0 ]; do
    case $1 in
    --host) host=$2; shift 2 ;;
    --over) over=$2; shift 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { sed -n '5p' "$0" >&2; exit 2; }
build=$1; shift
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(bridge)

here=$(cd "$(dirname "$0")" && pwd)
tracing=/sys/kernel/tracing
mountpoint -q "$tracing" || mount -t tracefs nodev "$tracing"
work=$(mktemp -d)
trap 'echo 0 >"$tracing/tracing_on"; echo >"$tracing/set_event"; rm -rf "$work"' EXIT

echo 0 >"$tracing/tracing_on"
echo >"$tracing/trace"
echo mono >"$tracing/trace_clock"
echo 40000 >"$tracing/buffer_size_kb"
echo >"$tracing/set_event"
for event in sched:sched_waking sched:sched_wakeup sched:sched_switch power:cpu_idle \
    workqueue:workqueue_execute_start workqueue:workqueue_execute_end \
    syscalls:sys_enter_write syscalls:sys_enter_read syscalls:sys_exit_read \
    syscalls:sys_enter_poll syscalls:sys_exit_poll syscalls:sys_enter_ppoll syscalls:sys_exit_ppoll; do
    echo "$event" >>"$tracing/set_event"
done
echo 1 >"$tracing/tracing_on"
"$build/bench/host_bench" "${stages[@]}" | grep -E "load average|handshake latency" || true
echo 0 >"$tracing/tracing_on"
cat "$tracing/trace" >"$work/trace"
[ -z "${KEEP_TRACE:-}" ] || cp "$work/trace" "$KEEP_TRACE"
python3 "$here/handshake_turns.py" --host "$host" --over "$over" "$work/trace"
