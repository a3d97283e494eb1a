#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, and axe-core from
# the npm registry for the browser test), then builds and runs every suite:
#   gcc     g++ build of the README's Release configuration (benchmarks
#           included), all tests, then
#           a soak of SOAK_SECONDS (default 150) with the g++ build's programs:
#           random mode switching, a line held off, output readers paused; it
#           runs beside the next stages and its verdict comes at the end
#   package the Debian package: installed, units checked and run, README walked, purged
#           (tools/package_test.sh; root, or sudo); made from the g++ stage's tree
#           when that stage ran, so that nothing is compiled twice
#   asan    clang++ with AddressSanitizer and UndefinedBehaviorSanitizer, all tests but the browser's
#   tsan    clang++ with ThreadSanitizer, all tests but the browser's
#   fuzz    the libFuzzer targets, each for FUZZ_SECONDS under ASan and UBSan (one per
#           core at a time), built in the asan stage's tree (the same compiler and flags)
#   windows the mingw-w64 cross build, its unit tests and end-to-end tests under wine
# Every stage treats warnings as errors (-DTESSALINE_WERROR=ON, off by default).
# The run ends with each stage's minutes.
# CHECK_STAGES picks stages (default: all of them, in that order);
# BUILD_ROOT says where the build trees go (default: ./build).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/packages.sh
source "$here/tools/packages.sh"
build_root=${BUILD_ROOT:-$here/build}
stages=${CHECK_STAGES:-"gcc package asan tsan fuzz windows"}
fuzz_seconds=${FUZZ_SECONDS:-45}
soak_seconds=${SOAK_SECONDS:-150}
jobs=$(nproc)

packages=(
    cmake make g++ clang libclang-rt-14-dev pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev librtmidi-dev libpng-dev
    netpbm imagemagick python3 python3-pil picocom util-linux procps
    g++-mingw-w64-x86-64-posix wine64 googletest
    nlohmann-json3-dev dpkg-dev file systemd sudo mandoc groff passwd
    libmicrohttpd-dev libcpp-httplib-dev chromium chromium-driver python3-selenium ccache curl
    libjpeg62-turbo-dev libgif-dev libwebp-dev libfreetype-dev fonts-dejavu-core faketime
)

configure() {  # name, cmake options...
    local name=$1; shift
    cmake -S "$here" -B "$build_root/$name" -DTESSALINE_WERROR=ON "$@" >"$build_root/$name.configure.log" \
        || { cat "$build_root/$name.configure.log"; return 1; }
}

configure_and_build() {  # name, cmake options...
    echo "== build $1"
    configure "$@"
    cmake --build "$build_root/$1" -j"$jobs"
}

run_tests() {  # name, ctest options...
    local name=$1; shift
    echo "== test $name"
    ctest --test-dir "$build_root/$name" --output-on-failure -j"$jobs" "$@"
}

stage_gcc() {
    # The README's build by hand (Release), with the tests; the benchmarks are built
    # (not run: their figures are no test) so that they keep compiling.
    configure_and_build gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=ON -DTESSALINE_BENCH=ON
    run_tests gcc
    start_soak
}

# The soak is programs at work on a simulated line for minutes, using little
# of the processor: it runs beside the stages after the g++ one (the next
# build mostly), and the run waits for its verdict before it ends.
soak_pid=
start_soak() {
    echo "== soak for ${soak_seconds}s, beside the next stages ($build_root/soak.log)"
    (
        started=$SECONDS status=0
        "$here/tools/soak.sh" --seconds "$soak_seconds" --build "$build_root/gcc" || status=$?
        echo $((SECONDS - started)) >"$build_root/soak.seconds"
        exit "$status"
    ) >"$build_root/soak.log" 2>&1 &
    soak_pid=$!
}

# A run that stops early takes the soak down with it.
trap '[ -z "$soak_pid" ] || kill "$soak_pid" 2>/dev/null || true' EXIT

finish_soak() {
    [ -n "$soak_pid" ] || return 0
    echo "== soak: its verdict"
    local status=0
    wait "$soak_pid" || status=$?
    soak_pid=
    cat "$build_root/soak.log"
    minutes+=("$(minutes_line soak "$(cat "$build_root/soak.seconds")") (beside the stages after gcc)")
    return "$status"
}

stage_package() {
    echo "== package"
    local as_root=() tree="$build_root/package"
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    # The g++ stage's tree holds the README's Release build with every program:
    # its package is the one a user makes.
    [ -f "$build_root/gcc/CMakeCache.txt" ] && tree="$build_root/gcc"
    "${as_root[@]}" env PACKAGE_BUILD="$tree" "$here/tools/package_test.sh"
}

# The sanitizer tree serves the asan stage's tests and the fuzzers alike: the
# fuzz targets add -fsanitize=fuzzer to their own file only.
sanitizer_tree_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
                        -DTESSALINE_SANITIZE=address,undefined -DTESSALINE_FUZZ=ON)

stage_asan() {
    configure_and_build asan "${sanitizer_tree_options[@]}"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests asan -LE browser
}

stage_tsan() {
    configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTESSALINE_SANITIZE=thread
    # Every program has threads (the signal thread at least): all tests but the browser's.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests tsan -LE browser
}

stage_windows() {
    # The Linux side of the wine end-to-end tests comes from the g++ tree when
    # that stage has built one.
    if [ -f "$build_root/gcc/CMakeCache.txt" ]; then
        WINDOWS_HOST_TREE="$build_root/gcc" "$here/tools/check_windows.sh" "$build_root"
    else
        "$here/tools/check_windows.sh" "$build_root"
    fi
}

stage_fuzz() {
    echo "== build fuzzers (asan tree)"
    configure asan "${sanitizer_tree_options[@]}"
    cmake --build "$build_root/asan" -j"$jobs" --target fuzzers
    # A fuzzer keeps one core busy for its time: as many run at once as
    # there are cores.
    local target pids=() passed=0 failed=0 i
    for target in "$build_root"/asan/fuzz/*_fuzz; do
        if [ "${#pids[@]}" -ge "$jobs" ]; then
            if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
            pids=("${pids[@]:1}")
        fi
        fuzz_one "$target" &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
    echo "fuzz: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

fuzz_one() {  # target
    local name corpus work status=0
    name=$(basename "$1" _fuzz)
    corpus="$here/fuzz/corpus/$name"
    work=$(mktemp -d)
    echo "== fuzz $name for ${fuzz_seconds}s"
    "$1" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" "$corpus" >"$build_root/fuzz-$name.log" 2>&1 || status=$?
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then
        echo "== fuzz $name failed:"
        tail -50 "$build_root/fuzz-$name.log"
        return 1
    fi
    echo "$name: $(grep -E "stat::number_of_executed_units" "$build_root/fuzz-$name.log" || true)"
}

# The console's browser test runs axe-core, the accessibility checker, in the
# page: this version, from the npm registry, kept under the build root (where
# the test's build looks: <build root>/tools). A rerun finds it and fetches nothing.
axe_core_version=4.10.2
ensure_axe_core() {
    local prefix="$build_root/tools" installed
    installed=$(node -p "require('$prefix/node_modules/axe-core/package.json').version" 2>/dev/null || true)
    [ "$installed" = "$axe_core_version" ] && return 0
    # npm: Debian's package, unless the machine has one already (Node.js's own
    # packages carry it and conflict with Debian's).
    command -v npm >/dev/null || ensure_packages npm
    echo "== installing axe-core $axe_core_version"
    mkdir -p "$prefix"
    npm install --prefix "$prefix" --no-audit --no-fund --prefer-offline "axe-core@$axe_core_version"
}

minutes_line() {  # name, seconds
    awk -v name="$1" -v seconds="$2" 'BEGIN { printf "%-8s %5.1f min\n", name, seconds / 60 }'
}

run_started=$SECONDS
ensure_packages "${packages[@]}"
mkdir -p "$build_root"
ensure_axe_core
minutes=("$(minutes_line set-up $((SECONDS - run_started)))")
# The stages compile the same sources several times (and a rerun compiles them
# again): ccache answers the repeats.
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
# Paths inside the checkout are hashed relative to it, so that a fresh clone
# somewhere else finds what an earlier one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
for stage in $stages; do
    stage_started=$SECONDS
    "stage_$stage"
    minutes+=("$(minutes_line "$stage" $((SECONDS - stage_started)))")
done
finish_soak
echo "== all stages passed: $stages"
printf '%s\n' "${minutes[@]}"
minutes_line total $((SECONDS - run_started))
