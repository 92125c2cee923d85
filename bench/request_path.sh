#!/usr/bin/env bash
# User-space instructions per request of the in-memory request path, counted
# by callgrind: each case runs twice with different request counts, and the
# difference divided by the difference of the counts leaves out start-up.
#
#   bash bench/request_path.sh [BUILD_DIR]
#
# BUILD_DIR (default build-bench) is configured as a Release build with the
# benchmark (and line tables, for callgrind_annotate) when it does not exist
# yet.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=ON >/dev/null
fi
cmake --build "$build" --target request_path_bench >/dev/null
bin=$build/request_path_bench
small=${SMALL:-1000}
large=${LARGE:-6000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total_ir() {  # CASE COUNT
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --log-file="$tmp/log" \
    "$bin" "$1" "$2" >/dev/null 2>/dev/null
  awk '/^(summary|totals):/ { print $2; exit }' "$tmp/out"
}

for c in ${CASES:-healthz app file listing}; do
  # A listing costs a hundred times a small reply: a tenth of the requests.
  div=1
  [ "$c" = listing ] && div=10
  a=$(total_ir "$c" $((small / div)))
  b=$(total_ir "$c" $((large / div)))
  echo "$c: Ir per request $(( (b - a) / ((large - small) / div) ))"
done
