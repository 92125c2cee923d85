#!/usr/bin/env bash
# Hostile clients against a Tovrin binary, one function per case, each against
# a server of its own in this script's network namespace. It prints what the
# clients cost the server; it passes or fails nothing.
#
# Usage: bench/stress.sh path/to/tovrin [CASE...]   (default: every case)
#
#   header_memory    CONNS (500) connections each send BYTES (1000000) of a
#                    header block that never ends, then wait: the server's
#                    resident memory while they wait, and after they close;
#                    WAVES (2) times. SHAPE=fields (lines of 2000 bytes) or
#                    SHAPE=line (one).
#   unread_chunked   ROUNDS (40) times POST /admin/reset with an unread chunked
#                    body of 300000 bytes, in one piece and chunk by chunk: how
#                    many replies say "Connection: close" and how many
#                    connections the server ends.
#   large_listing    a directory of ENTRIES (100000) files: its listing fetched
#                    once by a server on one CPU (one event-loop thread) and
#                    by LISTINGS (20) clients at once from a server on all,
#                    while health checks run on other connections (the
#                    longest a health check waited); then asked for by
#                    NONREADERS (50) clients that never read (the server's
#                    resident memory).
#   stalled_log      standard error is a FIFO whose reader has stopped
#                    reading; logged requests on every event loop, twice over,
#                    each with a line larger than the FIFO's buffer, fill it
#                    and wait for their lines. Then REQUESTS (20) requests that
#                    write no line (a 404), one after another, TIMEOUT (5) s
#                    each: how many are answered and how long they take; and,
#                    for comparison, the same with a reader that keeps reading.
#   pipeline_flood   a server of one event loop; one connection pipelines
#                    GET /api/healthz (logged) flat out, PER_WRITE (4)
#                    requests to each write, for SECONDS (5) s, then the same
#                    with /nowhere (a 404, no line): the longest a probe on
#                    another connection waited.
#   chunked_framing_flood  a server of one event loop; POST /admin/reset with
#                    an unread chunked body that is mostly framing (one data
#                    byte to each chunk line of 4 KiB) sent flat out, at most
#                    SECONDS (30) s: the bytes sent before the reply came, and
#                    the longest a probe on another connection waited.
#   malformed_chunked  ROUNDS (10) times each of three malformed chunked
#                    bodies with 400 KB behind: whether the connection ends
#                    with a clean close or a reset.
#
# A new case is a function stress_NAME and its name in `cases`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
enter_bench_netns "$@"

bin=$(readlink -f "$1")
shift
cases=(header_memory unread_chunked large_listing stalled_log pipeline_flood chunked_framing_flood malformed_chunked)
[ $# -gt 0 ] && cases=("$@")

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$here/../web" "$work/web"

# start_server [CPUS]: on the CPUs given (taskset list), else on all.
start_server() {
  (cd "$work" && exec taskset -c "${1:-0-$(($(nproc) - 1))}" "$bin" 2>"$work/server.log") &
  server_pid=$!
  wait_for_port || fail "the server did not start"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

stress_header_memory() {
  local conns=${CONNS:-500} bytes=${BYTES:-1000000} shape=${SHAPE:-fields} waves=${WAVES:-2}
  echo "header_memory: $conns connections x $bytes bytes of a header block that never ends ($shape), $waves waves"
  start_server
  python3 "$here/stress_clients.py" stall 8080 "$server_pid" "$conns" "$bytes" "$shape" "$waves"
  stop_server
}

stress_unread_chunked() {
  local rounds=${ROUNDS:-40}
  echo "unread_chunked: $rounds x POST /admin/reset with an unread chunked body of 300000 bytes"
  start_server
  python3 "$here/stress_clients.py" chunked 8080 "$rounds"
  stop_server
}

stress_large_listing() {
  local entries=${ENTRIES:-100000} listings=${LISTINGS:-20} nonreaders=${NONREADERS:-50}
  echo "large_listing: a directory of $entries entries"
  mkdir -p "$work/web/big"
  (cd "$work/web/big" && python3 -c "
import sys
for i in range(int(sys.argv[1])): open('entry-%06d.txt' % i, 'w').close()" "$entries")
  # One CPU, so one event-loop thread that the probes share with the listing.
  echo " one event-loop thread:"
  start_server 0
  python3 "$here/stress_clients.py" listing 8080 /app/big/ 1
  stop_server
  echo " one event-loop thread per CPU:"
  start_server
  python3 "$here/stress_clients.py" listing 8080 /app/big/ "$listings"
  python3 "$here/stress_clients.py" noread 8080 "$server_pid" /app/big/ "$nonreaders"
  stop_server
  rm -rf "$work/web/big"
}

# time_unlogged WHAT: REQUESTS 404s one after another; prints the figures.
time_unlogged() {
  local times=() answered=0 t i
  for i in $(seq 1 "${REQUESTS:-20}"); do
    if t=$(curl -s -o /dev/null -w '%{time_total}' --max-time "${TIMEOUT:-5}" http://127.0.0.1:8080/nowhere); then
      answered=$((answered + 1))
      times+=("$t")
    fi
  done
  printf '  %-24s %d of %d unlogged requests answered within %ss' "$1:" "$answered" "${REQUESTS:-20}" "${TIMEOUT:-5}"
  if [ "$answered" -gt 0 ]; then
    printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 * 1000 } END {
      printf "; median %.2f ms, slowest %.2f ms\n", v[int((NR + 1) / 2)], v[NR] }'
  else
    echo
  fi
}

# The server with standard error on a FIFO; with `stall` its reader never
# reads and logged requests fill it first, else a reader drains it.
stalled_log_run() {
  rm -f "$work/log"
  mkfifo "$work/log"
  exec 3<>"$work/log"  # the reader that never reads
  local drain= big i
  if [ "$1" != stall ]; then
    cat "$work/log" >/dev/null 3>&- &
    drain=$!
  fi
  (cd "$work" && exec "$bin" 2>"$work/log" 3>&-) &
  server_pid=$!
  wait_for_port || fail "the server did not start"
  if [ "$1" = stall ]; then
    big=$(head -c 100000 /dev/zero | tr '\0' 'q')
    for i in $(seq 1 $((2 * $(nproc)))); do
      (
        exec 5<>/dev/tcp/127.0.0.1/8080
        printf 'GET /api/healthz?%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$big" >&5
        cat <&5 >/dev/null
      ) 3>&- 2>/dev/null &
    done
    sleep 1
    time_unlogged "standard error stalled"
  else
    time_unlogged "standard error read"
  fi
  stop_server
  exec 3>&-
  [ -z "$drain" ] || wait "$drain"
}

stress_stalled_log() {
  echo "stalled_log: requests that write no line, standard error on a FIFO (timings on a shared machine are noisy)"
  stalled_log_run read
  stalled_log_run stall
  # The stuck clients end with the server.
  wait 2>/dev/null || true
}

stress_pipeline_flood() {
  local per_write=${PER_WRITE:-4} seconds=${SECONDS_EACH:-5}
  echo "pipeline_flood: one connection pipelines flat out ($per_write requests a write, ${seconds} s), one event loop"
  start_server 0
  python3 "$here/stress_clients.py" pipeline_flood 8080 /api/healthz "$per_write" "$seconds"
  python3 "$here/stress_clients.py" pipeline_flood 8080 /nowhere "$per_write" "$seconds"
  stop_server
}

stress_chunked_framing_flood() {
  echo "chunked_framing_flood: an unread chunked body of 1-byte chunks with 4 KiB lines, one event loop"
  start_server 0
  python3 "$here/stress_clients.py" framing_flood 8080 "${SECONDS_MAX:-30}"
  stop_server
}

stress_malformed_chunked() {
  local rounds=${ROUNDS:-10}
  echo "malformed_chunked: $rounds x POST /admin/reset with a malformed chunked body and 400 KB behind it"
  start_server
  python3 "$here/stress_clients.py" malformed_chunked 8080 "$rounds"
  stop_server
}

for c in "${cases[@]}"; do
  "stress_$c"
done
