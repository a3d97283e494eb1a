#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), then builds and
# runs every suite:
#   gcc     g++ build of the README's Release configuration (benchmarks
#           included), all tests, then
#           a soak of SOAK_SECONDS (default 150) with the g++ build's programs:
#           random mode switching, a line held off, output readers paused
#   package the Debian package: installed, units checked and run, README walked, purged
#           (tools/package_test.sh; root, or sudo)
#   asan    clang++ with AddressSanitizer and UndefinedBehaviorSanitizer, all tests but the browser's
#   tsan    clang++ with ThreadSanitizer, all tests but the browser's
#   fuzz    the libFuzzer targets, each for FUZZ_SECONDS under ASan and UBSan
#   windows the mingw-w64 cross build, its unit tests and end-to-end tests under wine
# Every stage treats warnings as errors (-DTESSALINE_WERROR=ON, off by default).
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

configure_and_build() {  # name, cmake options...
    local name=$1; shift
    echo "== build $name"
    cmake -S "$here" -B "$build_root/$name" -DTESSALINE_WERROR=ON "$@" >"$build_root/$name.configure.log" \
        || { cat "$build_root/$name.configure.log"; return 1; }
    cmake --build "$build_root/$name" -j"$jobs"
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
    echo "== soak for ${soak_seconds}s"
    "$here/tools/soak.sh" --seconds "$soak_seconds" --build "$build_root/gcc"
}

stage_package() {
    echo "== package"
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" env PACKAGE_BUILD="$build_root/package" "$here/tools/package_test.sh"
}

stage_asan() {
    configure_and_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTESSALINE_SANITIZE=address,undefined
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
    configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTESSALINE_FUZZ=ON -DTESSALINE_TESTS=OFF \
        -DTESSALINE_SANITIZE=address,undefined
    local target passed=0
    for target in "$build_root"/fuzz/fuzz/*_fuzz; do
        local name corpus work
        name=$(basename "$target" _fuzz)
        corpus="$here/fuzz/corpus/$name"
        work=$(mktemp -d)
        echo "== fuzz $name for ${fuzz_seconds}s"
        "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" "$corpus" >"$build_root/fuzz-$name.log" 2>&1 \
            || { tail -50 "$build_root/fuzz-$name.log"; rm -rf "$work"; return 1; }
        grep -E "stat::number_of_executed_units" "$build_root/fuzz-$name.log" || true
        rm -rf "$work"
        passed=$((passed + 1))
    done
    echo "fuzz: $passed passed, 0 failed"
}

ensure_packages "${packages[@]}"
# The stages compile the same sources several times (and a rerun compiles them
# again): ccache answers the repeats.
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
# Paths inside the checkout are hashed relative to it, so that a fresh clone
# somewhere else finds what an earlier one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
mkdir -p "$build_root"
for stage in $stages; do
    "stage_$stage"
done
echo "== all stages passed: $stages"
