#!/bin/sh
# Builds the benchmarks (Release, tests off) into build/bench and runs them:
# micro_bench (Google Benchmark) first, then host_bench, whose last lines are
# the table of figure, value, target and PASS/MISS.
#
#   bench/run.sh                 everything
#   bench/run.sh paced bridge    only those host_bench stages
#
# Environment: BUILD_DIR (default <source>/build/bench), JOBS (default 2),
# MICRO_ARGS (extra Google Benchmark options, e.g. --benchmark_filter=midi).
# The exit status is host_bench's: 0 when every figure met its target, 1 when
# one missed, 2 when the benchmark could not run.
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-"$source_dir/build/bench"}
jobs=${JOBS:-2}

cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DTESSALINE_BENCH=ON -DTESSALINE_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target host_bench micro_bench -j "$jobs"

echo
echo "== micro_bench"
# shellcheck disable=SC2086  # MICRO_ARGS is a list of options
"$build_dir/bench/micro_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    ${MICRO_ARGS:-}

echo
echo "== host_bench"
status=0
"$build_dir/bench/host_bench" "$@" || status=$?
exit "$status"
