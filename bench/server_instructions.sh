#!/usr/bin/env bash
# User-space instructions per request of the whole server under keep-alive
# load, counted by callgrind: the real binary with one event loop (pinned to
# one CPU), loaded by wrk over CONNS keep-alive connections. Two loads of
# different sizes are counted (each over connections of its own, instruments
# zeroed before and dumped after), and the difference of their instructions
# divided by the difference of their requests (the log lines written) leaves
# out start-up and the connections' opening and closing.
#
#   bash bench/server_instructions.sh [BINARY]   (default build-bench/tovrin)
#   TARGET=/app/style.css CONNS=1024 SMALL=20000 LARGE=60000
#   SERVER_CPU=11 CLIENT_CPUS=12-13 (keep both off CPUs others measure on)
#   KEEP=FILE keeps the larger load's callgrind dump (for callgrind_annotate)
#   CACHE=1 also simulates a core's caches (32 KiB L1 data, its own 1 MiB L2
#   as the last level, each 8-way, 64-byte lines) and prints the data misses
#   per request of each: what a turn's working set costs beyond its
#   instructions, repeatably.
# The file is the bench tree's 4 KiB style sheet (bench/peers.bash).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ -z "${1:-}" ]; then
  build=$root/build-bench
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target tovrin >/dev/null
  set -- "$build/tovrin"
fi
source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
bin=$(readlink -f "$1")
TARGET=${TARGET:-/app/style.css}
CONNS=${CONNS:-1024}
SMALL=${SMALL:-20000}
LARGE=${LARGE:-60000}
SERVER_CPU=${SERVER_CPU:-11}
CLIENT_CPUS=${CLIENT_CPUS:-12-13}
start_bench_work
out=$work/callgrind.out
cache=()
[ "${CACHE:-0}" = 1 ] && cache=(--cache-sim=yes --D1=32768,8,64 --LL=1048576,8,64)
(cd "$work" && exec taskset -c "$SERVER_CPU" valgrind --tool=callgrind --instr-atstart=no "${cache[@]}" \
  --callgrind-out-file="$out" --log-file="$work/logs/valgrind.log" "$bin" 2>"$work/logs/tovrin.log") &
pid[tovrin]=$!
for _ in $(seq 1 600); do
  curl -s -o /dev/null "http://127.0.0.1:8080$TARGET" && break
  sleep 0.1
done
# The calls of malloc in a dump (names are given once, then by number).
malloc_calls() {
  awk '/^c?fn=/ { id = $1; sub(/^c?fn=/, "", id); if (NF > 1) name[id] = $2 }
    /^cfn=/ { callee = name[id] }
    /^calls=/ && callee == "malloc" { split($1, c, "="); n += c[2] } END { print n + 0 }' "$1"
}
# What one load of N requests costs: instructions and log lines.
load() {
  local before after
  callgrind_control -z "${pid[tovrin]}" >/dev/null 2>&1
  callgrind_control -i on "${pid[tovrin]}" >/dev/null 2>&1
  before=$(wc -l <"$work/logs/tovrin.log")
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNS" -d 600s --timeout 60s -s "$here/count.lua" \
    "http://127.0.0.1:8080$TARGET" -- "$1" 2 >/dev/null &
  local client=$!
  # Each of wrk's threads stops after its share; wrk itself sleeps out its
  # duration unless interrupted.
  threads() { ls "/proc/$client/task" 2>/dev/null | wc -l; }
  while [ "$(threads)" -le 1 ] && kill -0 "$client" 2>/dev/null; do sleep 0.05; done
  while [ "$(threads)" -gt 1 ]; do sleep 0.2; done
  kill -INT "$client" 2>/dev/null || true
  wait "$client" || true
  callgrind_control -i off "${pid[tovrin]}" >/dev/null 2>&1
  after=$(wc -l <"$work/logs/tovrin.log")
  rm -f "$out".* "$out"
  callgrind_control -d "${pid[tovrin]}" >/dev/null 2>&1
  for _ in $(seq 1 100); do compgen -G "$out.*" >/dev/null && break; sleep 0.1; done
  sleep 0.5
  # totals: Ir, and with the cache simulated also Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw.
  echo "$(awk '/^totals:/ { print $2, ($6 + $7), ($9 + $10); exit }' "$out".*) $(malloc_calls "$out".*) $((after - before))"
}
# A first load warms the allocator and the media-type table.
load 2000 >/dev/null
read -r ir1 d1 l1 m1 n1 <<<"$(load "$SMALL")"
read -r ir2 d2 l2 m2 n2 <<<"$(load "$LARGE")"
[ -n "${KEEP:-}" ] && cp "$out".* "$KEEP"
per_request=$(((ir2 - ir1) / (n2 - n1)))
mallocs=$(awk -v a=$((m2 - m1)) -v n=$((n2 - n1)) 'BEGIN { printf "%.2f", a / n }')
echo "whole server, $TARGET, $CONNS connections: Ir per request $per_request, malloc calls per request $mallocs ($n1 and $n2 requests)"
if [ "${CACHE:-0}" = 1 ]; then
  awk -v d=$((d2 - d1)) -v l=$((l2 - l1)) -v n=$((n2 - n1)) \
    'BEGIN { printf "data misses per request: L1 %.1f, L2 (1 MiB, the last level simulated) %.1f\n", d / n, l / n }'
fi
