#!/usr/bin/env bash
# The Windows stage: cross-builds both programs and the Windows unit tests with
# mingw-w64 (warnings as errors), runs the unit tests under wine, then runs
# the Windows end-to-end tests: bitmap_player.exe and midi_bridge.exe under
# wine, driven from a Linux build against the Linux display simulator.
#
#   tools/check_windows.sh [build root]      (default: $BUILD_ROOT or ./build)
#
# Trees: <root>/windows (the cross build), <root>/windows-host (the Linux side
# of the end-to-end tests; WINDOWS_HOST_TREE names an existing Linux build tree
# to use instead), <root>/wineprefix (wine's prefix, made on first
# use; WINEPREFIX overrides it).
# Needs the Debian packages g++-mingw-w64-x86-64-posix and wine64.
# WINDOWS_UNIT_VIA_CTEST=1 runs the unit tests one case per wine process
# through CTest instead of one wine process per test program (much slower).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_root=$(mkdir -p "${1:-${BUILD_ROOT:-$here/build}}" && cd "${1:-${BUILD_ROOT:-$here/build}}" && pwd)
win_tree=$build_root/windows
host_tree=${WINDOWS_HOST_TREE:-$build_root/windows-host}
jobs=$(nproc)
wine=${TESSALINE_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX=${WINEPREFIX:-$build_root/wineprefix}
export WINEDEBUG=-all

fail() { echo "windows: $*" >&2; exit 1; }

check_tools() {
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || fail "x86_64-w64-mingw32-g++-posix missing (package g++-mingw-w64-x86-64-posix)"
    [ -x "$wine" ] || fail "$wine missing (package wine64)"
    [ -x "$wineserver" ] || fail "$wineserver missing (package wine64)"
    [ -d /usr/src/googletest ] || fail "/usr/src/googletest missing (package googletest)"
}

configure() {  # tree, log name, cmake options...
    local tree=$1 log=$2; shift 2
    cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_WERROR=ON "$@" >"$build_root/$log.configure.log" 2>&1 \
        || { cat "$build_root/$log.configure.log"; fail "configure $log failed"; }
}

cross_build() {
    echo "== build windows (mingw-w64 cross build)"
    configure "$win_tree" windows -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DTESSALINE_WINE="$wine"
    cmake --build "$win_tree" -j"$jobs" --target bitmap_player midi_bridge tessaline_windows_tests
    local exe
    for exe in player/bitmap_player.exe midi_bridge/midi_bridge.exe; do
        [ -f "$win_tree/$exe" ] || fail "$exe was not built"
    done
}

# One wine server for the whole stage, and wine's own background processes
# (services, device drivers) started once, with their standard streams on
# /dev/null: a wine program that has to start them lets them inherit its
# output, and whoever reads that output (CTest's test discovery, a test)
# would then wait for them to end. The server is ended on the way out.
start_wine() {
    mkdir -p "$WINEPREFIX"
    "$wineserver" --wait || true  # a server left running cannot be made persistent
    # The server reports on its own standard error (object dumps when a test
    # kills a program): keep that out of the stage's output.
    "$wineserver" --persistent </dev/null >>"$build_root/wineserver.log" 2>&1 \
        || echo "windows: no persistent wine server; wine starts one when it needs one" >&2
    trap '"$wineserver" --kill >/dev/null 2>&1 || true' EXIT
    echo "== starting wine in $WINEPREFIX"
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
    [ -d "$WINEPREFIX/dosdevices" ] || fail "wine made no prefix at $WINEPREFIX"
}

# The test programs of the cross build, as CTest knows them (label "windows").
windows_test_programs() {
    ctest --test-dir "$win_tree" -N -L windows --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
seen = []
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    program = next((part for part in command if part.endswith(".exe")), None)
    if program and program not in seen:
        seen.append(program)
print("\n".join(seen))'
}

unit_tests() {
    echo "== test windows (unit tests under wine)"
    if [ "${WINDOWS_UNIT_VIA_CTEST:-0}" = 1 ]; then
        ctest --test-dir "$win_tree" -L windows --output-on-failure -j"$jobs"
        return
    fi
    local programs program passed=0 failed=0
    programs=$(windows_test_programs)
    [ -n "$programs" ] || fail "no test program carries the label windows"
    for program in $programs; do
        [ -f "$program" ] || { echo "windows: $program was not built" >&2; failed=$((failed + 1)); continue; }
        if (cd "$(dirname "$program")" && "$wine" "$program" --gtest_brief=1); then
            passed=$((passed + 1))
        else
            echo "windows: FAILED $(basename "$program")" >&2
            failed=$((failed + 1))
        fi
    done
    echo "windows unit: $passed programs passed, $failed failed"
    [ "$failed" -eq 0 ] || fail "unit tests failed under wine"
}

e2e_tests() {
    echo "== test windows (end to end under wine, against the Linux simulator)"
    [ -f "$host_tree/CMakeCache.txt" ] || configure "$host_tree" windows-host
    cmake --build "$host_tree" -j"$jobs" --target wine_e2e_test
    TESSALINE_WINDOWS_BUILD="$win_tree" TESSALINE_WINE="$wine" \
        ctest --test-dir "$host_tree" -L wine --output-on-failure -j"$jobs" --no-tests=error
}

check_tools
cross_build
start_wine
unit_tests
e2e_tests
echo "== windows stage passed"
