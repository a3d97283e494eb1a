#!/usr/bin/env python3
"""Splits the ACK -> packet turns of a traced host_bench run into their steps.

Reads the text of /sys/kernel/tracing/trace (events as bench/trace_handshakes.sh
enables them). A turn starts when the simulator's worker writes the one-byte ACK
and ends when that worker's read of the packet returns, as the benchmark times
it. Its steps:

  ack->flush   the ACK written -> the tty's flush work starts (a kernel worker)
  flush->woken flush work -> the host program is woken (sched_wakeup; a wake-up
               sent to a halted virtual CPU lands only when that CPU runs again)
  woken->run   woken -> running (another thread may hold that CPU)
  own          running -> the host's 56-byte write: the host's own code
  device       the write -> the simulator's read returns (the flush work again
               and the simulator's own wake-up)

and their sum "host" (woken -> the write): the host program's own turnaround,
what is left when the machine's wake-ups and the pseudo-terminal's work are
taken out.

For every turn over --over microseconds it names the largest step and, where a
wake-up waited, who held the CPU meanwhile.
"""
import argparse
import collections
import re
import statistics

EVENT = re.compile(r"^\s*(.+?)-(\d+)\s+\[(\d+)\]\s+\S+\s+([\d.]+):\s+(.*)$")
ACK_WRITE = re.compile(r"sys_write\(fd: \w+, buf: \w+, count: 1\)")
PACKET_WRITE = re.compile(r"sys_write\(fd: \w+, buf: \w+, count: 0x38\)")
NEXT_COMM = re.compile(r"next_comm=(\S+)")
TARGET_CPU = re.compile(r"target_cpu=(\d+)")
LONGEST_TURN = 0.1  # seconds
STEPS = ["ack->flush", "flush->woken", "woken->run", "own", "device"]


class Event:
    __slots__ = ("time", "comm", "tid", "cpu", "text")

    def __init__(self, time, comm, tid, cpu, text):
        self.time, self.comm, self.tid, self.cpu, self.text = time, comm, tid, cpu, text


def read_events(path):
    events = []
    with open(path) as trace:
        for line in trace:
            match = EVENT.match(line)
            if match:
                comm, tid, cpu, time, text = match.groups()
                events.append(Event(float(time), comm, int(tid), int(cpu), text))
    events.sort(key=lambda event: event.time)
    return events


def holders(events, start, end, cpu):
    """Who ran on `cpu` between events[start] and events[end], longest first."""
    at = start
    while at > 0 and not (events[at].cpu == cpu and "sched_switch" in events[at].text):
        at -= 1
    match = NEXT_COMM.search(events[at].text)
    running, since = (match.group(1) if match else "?"), events[start].time
    held = collections.Counter()
    for event in events[start:end + 1]:
        if event.cpu == cpu and "sched_switch" in event.text:
            held[running] += event.time - since
            running, since = NEXT_COMM.search(event.text).group(1), event.time
    return held.most_common(2)


def describe_wait(events, woken_at, running_at, cpu):
    held = holders(events, woken_at, running_at, cpu)
    return ", ".join(f"{name} {seconds * 1e6:.0f} us" for name, seconds in held if seconds > 0)


def turns(events, host):
    # Every simulator of the run (a stage may start several) writes its ACKs
    # from its own worker thread; other one-byte writes (wake-up pipes) find
    # no packet read by the same thread and are left out. The host's steps
    # follow the thread that writes the packet: a program may have others
    # (the bridge's MIDI reader) that wake meanwhile.
    acks = [i for i, e in enumerate(events) if e.comm == "host_bench" and ACK_WRITE.match(e.text)]
    found = []
    for first in acks:
        device = events[first].tid
        flush = written = read = None
        written_index = None
        device_woken = device_woken_index = device_cpu = None
        for index in range(first + 1, len(events)):
            event = events[index]
            if event.time - events[first].time > LONGEST_TURN or (event.tid == device and ACK_WRITE.match(event.text)):
                break
            if written is None:
                if flush is None and "execute_start" in event.text and "flush_to_ldisc" in event.text:
                    flush = event.time
                if event.comm == host and PACKET_WRITE.match(event.text):
                    written, written_index = event.time, index
            else:
                if f"sched_wakeup: comm=host_bench pid={device} " in event.text and device_woken is None:
                    device_woken, device_woken_index = event.time, index
                    device_cpu = int(TARGET_CPU.search(event.text).group(1))
                if event.tid == device and event.text.startswith("sys_read ->"):
                    read = event.time
                    break
        if None in (flush, written, read):
            continue
        writer = events[written_index].tid
        woken_index = next((i for i in range(written_index, first, -1)
                            if f"sched_wakeup: comm={host} pid={writer} " in events[i].text), None)
        if woken_index is None:
            continue
        running_index = next((i for i in range(woken_index, written_index)
                              if f"next_pid={writer} " in events[i].text), None)
        if running_index is None:
            continue
        woken, running = events[woken_index].time, events[running_index].time
        wake_cpu = int(TARGET_CPU.search(events[woken_index].text).group(1))
        start = events[first].time
        steps = dict(zip(STEPS, [flush - start, woken - flush, running - woken, written - running, read - written]))
        note = ""
        if steps["woken->run"] > 300e-6:
            note = "host's CPU held by " + describe_wait(events, woken_index, running_index, wake_cpu)
        elif steps["own"] > 300e-6:
            note = "host switched out for " + describe_own(events, running_index, written_index, writer)
        elif steps["device"] > 300e-6 and device_woken_index is not None:
            note = "device's CPU held by " + describe_wait(events, device_woken_index, index, device_cpu)
        found.append((start, read - start, steps, note))
    return found


def describe_own(events, running_index, written_index, writer):
    """Why the host's thread left its CPU between running and its write."""
    out = []
    for event in events[running_index:written_index]:
        if f"prev_pid={writer} " in event.text:
            state = re.search(r"prev_state=(\S+)", event.text).group(1)
            out.append(f"state {state} at +{(event.time - events[running_index].time) * 1e6:.0f} us")
        elif event.tid == writer and event.text.startswith("sys_"):
            out.append(event.text.split("(")[0])
    return "; ".join(out[:8])


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="midi_bridge", help="the program whose turns are split")
    parser.add_argument("--over", type=float, default=700, help="list the turns longer than this (us)")
    parser.add_argument("traces", nargs="+")
    arguments = parser.parse_args()

    found = []
    for path in arguments.traces:
        found += turns(read_events(path), arguments.host)
    if not found:
        print(f"no turns of {arguments.host} in the trace")
        return
    print(f"{len(found)} turns of {arguments.host}, in microseconds")
    print(f"{'step':<13}{'median':>8}{'p90':>8}{'p99':>8}{'max':>8}")
    def value(name, total, steps):
        if name == "total":
            return total
        if name == "host":
            return steps["woken->run"] + steps["own"]
        return steps[name]

    for name in ["total"] + STEPS + ["host"]:
        values = [1e6 * value(name, total, steps) for _, total, steps, _ in found]
        print(f"{name:<13}{statistics.median(values):8.0f}{percentile(values, 0.9):8.0f}"
              f"{percentile(values, 0.99):8.0f}{max(values):8.0f}")
    slow = [turn for turn in found if turn[1] * 1e6 > arguments.over]
    print(f"\n{len(slow)} turns over {arguments.over:.0f} us (largest step; who held the CPU a wake-up waited for)")
    for start, total, steps, note in slow:
        largest = max(steps, key=steps.get)
        print(f"  {start:.6f} {total * 1e6:7.0f} us: {largest} {steps[largest] * 1e6:.0f} us  {note}")


if __name__ == "__main__":
    main()
