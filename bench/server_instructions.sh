#!/usr/bin/env bash
# User-space instructions per request of the whole server: the real binary
# with one event loop under callgrind, loaded by wrk over keep-alive
# connections on loopback, in a network namespace of its own. Every thread
# of the server is counted (accept, loop, log, allocator, system call
# wrappers), which bench/request_path.sh, the request path alone in memory,
# leaves out. Each run is made twice with different request counts, and the
# difference divided by the difference of the counts leaves out start-up,
# the connections' set-up and the exit.
#
#   bash bench/server_instructions.sh [BINARY]
#
# BINARY defaults to build-bench/tovrin, configured as a Release build with
# line tables (for callgrind_annotate) when it does not exist yet. The
# environment changes the run: PATHS (default /app/style.css, the 4 KiB
# file; any of the bench tree's paths, blank-separated), CONNS=64, SMALL=4000
# and LARGE=24000 requests, SERVER_CPU (default the first CPU the script may
# run on; one CPU, so one event loop) and CLIENT_CPUS (the others). KEEP=DIR
# keeps the larger run's callgrind output for each path in DIR, for
#   callgrind_annotate --inclusive=yes DIR/callgrind.style.css.out
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
source "$here/lib.bash"
source "$here/peers.bash"

bin=${1:-}
if [[ -z $bin ]]; then
  build=build-bench
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DTOVRIN_TESTS=OFF \
      -DTOVRIN_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target tovrin >/dev/null
  bin=$build/tovrin
fi
bin=$(readlink -f "$bin")
if [[ -n ${KEEP:-} ]]; then
  mkdir -p "$KEEP"
  KEEP=$(readlink -f "$KEEP")
fi
enter_bench_netns "$@"

# The CPUs this script may use: one for the server, the rest for wrk.
allowed=$(taskset -cp $$ | sed 's/.*: //')
first=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
SERVER_CPU=${SERVER_CPU:-$first}
CLIENT_CPUS=${CLIENT_CPUS:-$allowed}
CONNS=${CONNS:-64}
SMALL=${SMALL:-4000}
LARGE=${LARGE:-24000}
PATHS=${PATHS:-/app/style.css}
threads=$(taskset -c "$CLIENT_CPUS" nproc)
[ "$threads" -gt 4 ] && threads=4

work=$(mktemp -d)
server= client=
trap '[ -n "$client" ] && kill "$client" 2>/dev/null; [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
make_bench_tree

# Serves about COUNT requests of PATH on a fresh server; prints the requests
# served (its request lines, each written before its request is served) and
# the run's total instructions. wrk's threads stop after their share
# (count.lua) but wrk itself only at the end of its duration, so it is
# stopped once the lines stop growing.
run() {  # PATH COUNT [KEEP_AS]
  local out="$work/callgrind.out" lines=0 last=-1
  (cd "$work" && exec taskset -c "$SERVER_CPU" valgrind --tool=callgrind --callgrind-out-file="$out" \
    --log-file="$work/valgrind.log" "$bin" 2>"$work/tovrin.log") &
  server=$!
  for _ in $(seq 1 20); do wait_for_port && break; done
  taskset -c "$CLIENT_CPUS" wrk -t "$threads" -c "$CONNS" -d 3600s -s "$here/count.lua" \
    "http://127.0.0.1:8080$1" -- "$2" "$threads" >/dev/null &
  client=$!
  while [ "$lines" -lt "$2" ] || [ "$lines" -ne "$last" ]; do
    sleep 1
    last=$lines
    lines=$(grep -c ' GET ' "$work/tovrin.log" || true)
  done
  kill -INT "$client"
  wait "$client" 2>/dev/null || true
  client=
  sleep 1
  kill -INT "$server"
  wait "$server" 2>/dev/null || true
  server=
  [ -n "${3:-}" ] && cp "$out" "$3"
  echo "$lines $(awk '/^(summary|totals):/ { print $2; exit }' "$out")"
}

for p in $PATHS; do
  read -r na a < <(run "$p" "$SMALL")
  keep=
  [ -n "${KEEP:-}" ] && keep="$KEEP/callgrind.$(basename "$p").out"
  read -r nb b < <(run "$p" "$LARGE" "$keep")
  echo "$p: Ir per request $(((b - a) / (nb - na))) ($na and $nb requests)"
done
