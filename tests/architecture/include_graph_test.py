#!/usr/bin/env python3
"""include_graph.py finds each fault it is for, on a small tree made here."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import include_graph  # noqa: E402


def in_namespace(name):
    return f"namespace {name} {{\n}}\n"


SOUND = {
    "platform/entry_reading.h": "#include <string>\n" + in_namespace("platform"),
    "state/state_entries.h": '#include "platform/entry_reading.h"\n' + in_namespace("state"),
    "devices/serial.h": '#include "state/state_entries.h"\n' + in_namespace("devices"),
    "devices/serial_posix.cpp": '#include <unistd.h>\n#include "devices/serial.h"\n' + in_namespace("devices"),
    "common/handshake.h": '#include "devices/serial.h"\n' + in_namespace("common"),
    "player/main.cpp": '#include "common/handshake.h"\n',
    "display_ctl/console/socket_posix.cpp": "#include <sys/socket.h>\n" + in_namespace("display_ctl::console"),
    "display_ctl/store/state_files.h": '#include "common/handshake.h"\n' + in_namespace("display_ctl::store"),
    "display_ctl/inspect/status.h": '#include "display_ctl/store/state_files.h"\n' + in_namespace("display_ctl::inspect"),
    "display_ctl/console/routes.h": '#include "display_ctl/inspect/status.h"\n' + in_namespace("display_ctl::console"),
    "display_ctl/cli/serve_command.cpp": '#include "display_ctl/console/routes.h"\n' + in_namespace("display_ctl::cli"),
    "display_ctl/main.cpp": '#include "display_ctl/cli/serve_command.h"\n',
    "display_ctl/cli/serve_command.h": in_namespace("display_ctl::cli"),
    "platform/entry_facts.h": in_namespace("platform"),
    "platform/checked_open_posix.h": '#include "platform/entry_facts.h"\n' + in_namespace("platform"),
    "platform/entry_reading_posix.cpp": '#include "platform/checked_open_posix.h"\n' + in_namespace("platform"),
    "tools/check.sh": "#!/bin/sh\n",
}


def faults_of(changes):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**SOUND, **changes}.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return include_graph.check(pathlib.Path(root))


class IncludeGraph(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        self.assertEqual(faults_of({}), [])

    def test_each_fault_is_found(self):
        cases = [
            ("an include pointing up", {"platform/state_dir.h": '#include "state/state_entries.h"\n'},
             "not below platform/"),
            ("a program including another", {"midi_bridge/a.cpp": '#include "player/b.h"\n', "player/b.h": ""},
             "not below midi_bridge/"),
            ("a system call in the contract", {"state/state_entries.cpp": "#include <fcntl.h>\n"},
             "system calls belong"),
            ("a system call in a program", {"player/mode.cpp": "#include <sys/stat.h>\n"}, "system calls belong"),
            ("a system call in display_ctl outside a facility file",
             {"display_ctl/inspect/status.cpp": "#include <pwd.h>\n"}, "or a *_posix file"),
            ("a platform #if in a program", {"player/x.cpp": "#if defined(_WIN32)\n#endif\n"}, "platform #if"),
            ("a circle", {"display_ctl/cli/cli.cpp": '#include "display_ctl/cli/server.h"\n',
                          "display_ctl/cli/server.h": '#include "display_ctl/cli/cli.h"\n', "display_ctl/cli/cli.h": ""},
             "a circle of includes"),
            ("a circle through a backend, which is one module with its header",
             {"platform/checked_open_posix.h": '#include "platform/entry_reading.h"\n', "platform/entry_reading.h": ""},
             "a circle of includes: platform/entry_reading -> platform/checked_open -> platform/entry_reading"),
            ("a room including one above it",
             {"display_ctl/store/mode.cpp": '#include "display_ctl/inspect/status.h"\n'},
             "not below display_ctl/store/"),
            ("the console including the command line",
             {"display_ctl/console/routes.cpp": '#include "display_ctl/cli/serve_command.h"\n'},
             "not below display_ctl/console/"),
            ("a room including a sibling of the same rank", {"display_ctl/pictures/convert.cpp": '#include "display_ctl/store/state_files.h"\n'},
             "not below display_ctl/pictures/"),
            ("a folder of display_ctl that is no room", {"display_ctl/misc/thing.cpp": '#include "display_ctl/store/state_files.h"\n'},
             "display_ctl/misc/ is not one of display_ctl's rooms"),
            ("a file loose beside the rooms", {"display_ctl/helpers.h": "",
                                               "display_ctl/cli/cli.cpp": '#include "display_ctl/helpers.h"\n'},
             "display_ctl's top, which nothing includes"),
            ("C++ under tools", {"tools/helper.cpp": ""}, "C++ source under tools/"),
            ("a layer's file in another layer's namespace",
             {"devices/serial.h": '#include "state/state_entries.h"\nnamespace platform {\n}\n'},
             "devices/serial.h: namespace platform is not that of devices/"),
            ("a program's file in the global namespace", {"player/mode.cpp": "int getMode() { return 0; }\n"},
             "player/mode.cpp: declares nothing in namespace player"),
            ("a room's namespace outside its program",
             {"display_ctl/console/routes.h": '#include "display_ctl/inspect/status.h"\nnamespace console {\n}\n'},
             "namespace console is not that of display_ctl/"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                faults = faults_of(changes)
                self.assertTrue(any(expected in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
