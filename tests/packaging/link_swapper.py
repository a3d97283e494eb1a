#!/usr/bin/env python3
"""Plays a member of the operators' group against a script that writes in the
state directory: whenever an entry whose name starts with PREFIX appears in
DIR, it is taken away and a symbolic link to TARGET put at its name, as fast
as inotify tells. Runs until SIGTERM, then prints how many links it placed.

    link_swapper.py DIR PREFIX TARGET

inotify through ctypes: python3 alone, nothing else installed."""
import ctypes
import os
import select
import signal
import struct
import sys

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
EVENT_HEADER = struct.Struct("iIII")


def main():
    directory, prefix, target = sys.argv[1:4]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        print("link_swapper: inotify: " + os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 1
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    # The watch is in place: whoever started us may go on.
    print("watching", flush=True)
    placed = 0
    while not stop:
        try:
            ready, _, _ = select.select([fd], [], [], 0.1)
        except InterruptedError:
            continue
        if not ready:
            continue
        data = os.read(fd, 65536)
        at = 0
        while at < len(data):
            _, _, _, length = EVENT_HEADER.unpack_from(data, at)
            name = data[at + EVENT_HEADER.size:at + EVENT_HEADER.size + length].rstrip(b"\0").decode()
            at += EVENT_HEADER.size + length
            if not name.startswith(prefix):
                continue
            path = os.path.join(directory, name)
            if os.path.islink(path) and os.readlink(path) == target:
                continue  # our own link's event
            try:
                os.unlink(path)
                os.symlink(target, path)
                placed += 1
            except OSError:
                pass  # gone already: renamed into place or removed
    print(f"placed {placed}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
