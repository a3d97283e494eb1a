#!/usr/bin/env python3
"""The layers of the source tree, checked from its includes.

Lowest first, every quoted include points down this list (or stays in its own
folder); the programs never include one another:

    platform/    the operating system's basics
    state/       the state directory's contract (no system calls)
    devices/     the serial port, MIDI inputs, the way out after a signal
    common/      the row packet and the handshake
    player/ midi_bridge/ display_sim/ display_ctl/   the programs

Inside display_ctl/ its rooms keep an order of their own, lowest first:

    pictures/ store/  images to pictures; the state directory and library
    inspect/          status, doctor, ports, the programs' view
    console/          the console in a browser
    cli/              the command table and one file per command
    (main.cpp, at the top, may include any of them)

Also: no circle between modules (a header, its sources and its *_posix and
*_win32 backends count as one: serial.h, serial.cpp, serial_posix.cpp), system
headers only in the platform layers and, in the POSIX-only display_sim and
display_ctl, in files named *_posix.*; no C++ source under tools/. Each file
but a program's main.cpp declares its names in its layer's namespace (platform,
state, devices, common, or the program's own; display_ctl's rooms may nest
theirs in it: display_ctl::console).

Usage: include_graph.py SOURCE_DIR   (exit 1 and one line per fault)
"""
import pathlib
import re
import sys

LAYERS = {"platform": 0, "state": 1, "devices": 2, "common": 3,
          "player": 4, "midi_bridge": 4, "display_sim": 4, "display_ctl": 4}
# display_ctl's rooms; a folder of display_ctl not named here is a fault.
ROOMS = {"pictures": 0, "store": 1, "inspect": 2, "console": 3, "cli": 4}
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
NAMED_NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{", re.M)


BACKEND = re.compile(r"_(posix|win32)$")


def module_of(path: pathlib.PurePosixPath) -> str:
    """A header, its sources and its platform backends are one module: foo.h, foo.cpp, foo_posix.cpp."""
    return BACKEND.sub("", str(path.with_suffix("")))


def room_of(path: pathlib.PurePosixPath):
    """display_ctl/<room>/... -> room; display_ctl/main.cpp -> None (the top); other layers -> ""."""
    parts = path.parts
    if parts[0] != "display_ctl":
        return ""
    return parts[1] if len(parts) > 2 else None


def room_fault(rel: pathlib.PurePosixPath, target: str):
    """An include between display_ctl's rooms that does not point down their order."""
    mine, theirs = room_of(rel), room_of(pathlib.PurePosixPath(target))
    for room, path in ((mine, rel), (theirs, target)):
        if room and room not in ROOMS:
            return f"{rel}: includes {target}: display_ctl/{room}/ is not one of display_ctl's rooms"
        if room is None and path is not rel:
            return f"{rel}: includes {target}, display_ctl's top, which nothing includes"
    if mine is None or mine == theirs:
        return None
    if ROOMS[theirs] >= ROOMS[mine]:
        return f"{rel}: includes {target}, which is not below display_ctl/{mine}/"
    return None


def namespace_fault(rel: pathlib.PurePosixPath, folder: str, text: str):
    """A file whose names are not in its layer's namespace (main.cpp holds main() and is exempt)."""
    if rel.name == "main.cpp":
        return None
    named = NAMED_NAMESPACE.findall(text)
    if not named:
        return f"{rel}: declares nothing in namespace {folder}"
    # The first one opened is the file's own; any later one nests in it.
    if named[0] != folder and not named[0].startswith(folder + "::"):
        return f"{rel}: namespace {named[0]} is not that of {folder}/"
    return None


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
                if top == folder == "display_ctl":
                    fault = room_fault(rel, target)
                    if fault:
                        faults.append(fault)
                other = module_of(pathlib.PurePosixPath(target))
                if other != mine:
                    graph.setdefault(mine, set()).add(other)
            fault = namespace_fault(rel, folder, text)
            if fault:
                faults.append(fault)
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
