#!/usr/bin/env bash
# Where a server's time goes under load, for Tovrin and lighttpd side by side:
# wrk loads one path (default the 4 KiB file at 1024 connections) while
#  - perf samples the server's threads on a software clock, with call chains
#    (this VM offers no hardware counters), top entries by symbol;
#  - the scheduler's own accounting (/proc/PID/task/*/schedstat) splits each
#    thread's time into running, waiting for a CPU and sleeping (off-CPU:
#    in epoll_wait with nothing to do, or blocked);
#  - strace -c -f counts the system calls of the same kind of load, divided by
#    the requests their access logs recorded meanwhile.
# Usage: bench/profile.sh path/to/tovrin [OUT_DIR]   (TARGET=/app/style.css,
# CONNS=1024, SECONDS_EACH=5, STRACE_REQUESTS=100000, SERVER_CPUS=a third of
# them, SERVERS="tovrin lighttpd", STRACE=1: 0 skips the traced run)
# Beside the summary it leaves SERVER-samples.txt: the requests served while
# perf sampled and the samples per symbol, for bench/profile_loops.sh.
# A binary built with frame pointers gives whole call chains:
#   cmake -S . -B build-prof -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -g" -DTOVRIN_TESTS=OFF
set -euo pipefail
bin=$(readlink -f "$1")
out=$(readlink -f "${2:-$(dirname "$bin")/profile}")
here=$(cd "$(dirname "$0")" && pwd)
TARGET=${TARGET:-/app/style.css}
CONNS=${CONNS:-1024}
SECONDS_EACH=${SECONDS_EACH:-5}
STRACE_REQUESTS=${STRACE_REQUESTS:-100000}
STRACE=${STRACE:-1}
read -r -a servers <<<"${SERVERS:-tovrin lighttpd}"
DURATION=$((SECONDS_EACH + 2))s

source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
split_cpus
mkdir -p "$out"
start_bench_work
write_peer_configs "$server_cpus"
for server in "${servers[@]}"; do start_server "$server" "$server_set"; done

# The threads that serve: Tovrin's event loops (not its main thread),
# lighttpd's workers.
threads_of() {
  local p
  for p in $(server_pids "$1" | tr , ' '); do
    if [ "$1" = tovrin ]; then ls "/proc/$p/task" | grep -vx "$p"; else echo "$p"; fi
  done | tr '\n' ' '
}
# Sum over the threads of "run-ns wait-ns" from schedstat.
schedstat_sum() {
  local t sum_run=0 sum_wait=0 run wait _
  for t in $1; do
    read -r run wait _ <"/proc/$t/schedstat" || continue
    sum_run=$((sum_run + run)) sum_wait=$((sum_wait + wait))
  done
  echo "$sum_run $sum_wait"
}
log_lines() {
  case $1 in
    tovrin) wc -l <"$work/logs/tovrin.log" ;;
    lighttpd) wc -l <"$work/logs/lighttpd-access.log" ;;
  esac
}
load() { taskset -c "$client_set" wrk -t "$client_threads" -c "$CONNS" -d "$DURATION" "http://127.0.0.1:${port[$1]}$TARGET" >"$out/$1-wrk.txt"; }

summary=$out/summary.txt
: >"$summary"
for server in "${servers[@]}"; do
  pids=$(server_pids "$server")
  threads=$(threads_of "$server")
  # CPU profile.
  load "$server" &
  loader=$!
  sleep 1
  lines0=$(log_lines "$server")
  perf record -q -B -N -e cpu-clock -F 1999 -g -p "$pids" -o "$out/$server.perf" -- sleep "$SECONDS_EACH" 2>/dev/null
  lines1=$(log_lines "$server")
  wait "$loader"
  # Samples per symbol (kernel and user apart) and the requests they served.
  {
    echo "requests $((lines1 - lines0)) hz 1999"
    perf report -q -i "$out/$server.perf" --no-children --sort dso,symbol --stdio -g none -n 2>/dev/null |
      sed 's/[ -]*$//' |
      awk 'NF >= 5 && $2 ~ /^[0-9]+$/ { s = $5; for (i = 6; i <= NF; i++) s = s " " $i; print $2, $4, s }'
  } >"$out/$server-samples.txt"
  perf report -q -i "$out/$server.perf" --no-children --sort symbol --stdio -g none --percent-limit 0.7 \
    2>/dev/null | sed '/^$/d; s/ *[- ]*$//' >"$out/$server-top.txt"
  perf report -q -i "$out/$server.perf" --children --sort symbol --stdio -g none --percent-limit 3 \
    2>/dev/null | sed '/^$/d; s/ *[- ]*$//' >"$out/$server-children.txt"
  # On- and off-CPU time of the serving threads.
  load "$server" &
  loader=$!
  sleep 1
  read -r run0 wait0 <<<"$(schedstat_sum "$threads")"
  t0=$(date +%s%N)
  sleep "$SECONDS_EACH"
  read -r run1 wait1 <<<"$(schedstat_sum "$threads")"
  t1=$(date +%s%N)
  wait "$loader"
  n=$(wc -w <<<"$threads")
  awk -v r=$((run1 - run0)) -v w=$((wait1 - wait0)) -v wall=$(((t1 - t0) * n)) -v s="$server" -v n="$n" 'BEGIN {
    printf "%s, %d serving threads: running %.1f%%, waiting for a CPU %.1f%%, sleeping (off-CPU) %.1f%%\n",
      s, n, 100 * r / wall, 100 * w / wall, 100 * (wall - r - w) / wall }' >>"$summary"
  # System calls per request: a known number of requests, all of them
  # inside the traced window.
  [ "$STRACE" = 1 ] || continue
  before=$(log_lines "$server")
  strace_args=()
  for p in $(tr , ' ' <<<"$pids"); do strace_args+=(-p "$p"); done
  strace -c -f -o "$out/$server-strace.txt" "${strace_args[@]}" 2>/dev/null &
  tracer=$!
  sleep 1
  taskset -c "$client_set" wrk -t "$client_threads" -c "$CONNS" -d 20s -s "$here/count.lua" \
    "http://127.0.0.1:${port[$server]}$TARGET" -- "$STRACE_REQUESTS" "$client_threads" >"$out/$server-wrk.txt"
  # lighttpd writes its access log from a buffer about once a second.
  sleep 1.5
  kill -INT "$tracer"
  wait "$tracer" || true
  after=$(log_lines "$server")
  requests=$((after - before))
  {
    printf '\n%s: system calls per request under strace (%d requests of %s, %d connections)\n' \
      "$server" "$requests" "$TARGET" "$CONNS"
    awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { name = $NF; calls = $4; if (n > 0) { total += calls / n;
      printf "  %-16s %6.2f\n", name, calls / n } } END { printf "  %-16s %6.2f\n", "total", total }' "$out/$server-strace.txt"
  } >>"$summary"
done
for server in "${servers[@]}"; do
  printf '\n%s: top entries of the CPU profile (self time)\n' "$server" >>"$summary"
  head -30 "$out/$server-top.txt" >>"$summary"
  printf '%s: time by system call and by a few of its own functions (inclusive)\n' "$server" >>"$summary"
  grep -E '__x64_sys_|net_rx_action|EventLoop::run|Connection::run|serveSite|serveFileReply|connection_state_machine' \
    "$out/$server-children.txt" | cut -c1-110 >>"$summary" || true
done
cat "$summary"
