#!/usr/bin/env python3
"""The layers of the source tree, checked from its includes.

Lowest first, every quoted include points down this list (or stays in its own
folder); the programs never include one another:

    platform/    the operating system's basics
    state/       the state directory's contract (no system calls)
    devices/     the serial port, MIDI inputs, the way out after a signal
    common/      the row packet and the handshake
    player/ midi_bridge/ display_sim/ display_ctl/   the programs

Also: no circle between files (a header and its sources count as one), system
headers only in the platform layers and, in the POSIX-only display_sim and
display_ctl, in files named *_posix.*; no C++ source under tools/.

Usage: include_graph.py SOURCE_DIR   (exit 1 and one line per fault)
"""
import pathlib
import re
import sys

LAYERS = {"platform": 0, "state": 1, "devices": 2, "common": 3,
          "player": 4, "midi_bridge": 4, "display_sim": 4, "display_ctl": 4}
PLATFORM_LAYERS = {"platform", "devices"}
POSIX_ONLY_PROGRAMS = {"display_sim", "display_ctl"}
# Headers that reach the operating system directly rather than through the C++ library.
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|poll|termios|signal|pthread|dirent|pty|grp|pwd|netdb|ifaddrs|io|windows|winsock2|"
    r"ws2tcpip|mmsystem)\.h$|^(sys|arpa|netinet|linux|asm)/")
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANGLED = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
PLATFORM_IFDEF = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_MSC_VER|__linux__|__unix__|__APPLE__)\b", re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def module_of(path: pathlib.PurePosixPath) -> str:
    """A header and its sources are one module: foo.h, foo.cpp."""
    return str(path.with_suffix(""))


def find_cycle(graph):
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root: pathlib.Path):
    faults = []
    graph = {}
    for folder in LAYERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
            text = path.read_text(encoding="utf-8", errors="replace")
            mine = module_of(rel)
            for target in QUOTED.findall(text):
                top = target.split("/", 1)[0]
                if "/" not in target:
                    continue  # generated in the build tree (tessaline_version.h)
                if top not in LAYERS:
                    faults.append(f"{rel}: includes {target}, outside the layers")
                    continue
                if LAYERS[top] > LAYERS[folder] or (LAYERS[top] == LAYERS[folder] and top != folder):
                    faults.append(f"{rel}: includes {target}, which is not below {folder}/")
                other = module_of(pathlib.PurePosixPath(target))
                if other != mine:
                    graph.setdefault(mine, set()).add(other)
            if folder in PLATFORM_LAYERS:
                continue
            may_call_system = folder in POSIX_ONLY_PROGRAMS and rel.stem.endswith("_posix")
            for header in ANGLED.findall(text):
                if header == "sys/types.h":
                    continue  # types only (pid_t, uid_t), no calls
                if SYSTEM_HEADER.search(header) and not may_call_system:
                    faults.append(f"{rel}: includes <{header}>: system calls belong in a platform layer"
                                  + (" or a *_posix file" if folder in POSIX_ONLY_PROGRAMS else ""))
            if PLATFORM_IFDEF.search(text):
                faults.append(f"{rel}: a platform #if outside the platform layers")
    cycle = find_cycle(graph)
    if cycle:
        faults.append("a circle of includes: " + " -> ".join(cycle))
    for path in sorted((root / "tools").rglob("*")):
        if path.suffix in SOURCES:
            faults.append(f"{path.relative_to(root).as_posix()}: C++ source under tools/ (scripts only)")
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    faults = check(pathlib.Path(argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
