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
#   large_requests   CONNS (300) connections each send a complete GET of
#                    /app/big.bin (a file far larger than the socket buffers)
#                    of about BYTES (1000000) bytes and never read the reply:
#                    the bytes held per connection against the bytes sent, and
#                    the server's resident memory at the start, while they
#                    wait and 1 s and 5 s after they close; WAVES (2) times.
#                    SHAPE=target (the bytes in the query) or SHAPE=fields
#                    (in field lines of 2000 bytes); both when unset.
#   listing_readers  CLIENTS (2000) connections read the listing of a
#                    directory of ENTRIES (20000) files slowly for
#                    SECONDS_READING (5) seconds, then close: the server's
#                    resident memory at the start, while they read and 1 s
#                    and 5 s after they close.
#   accept_stalled_log  the server on 2 CPUs with 64 descriptors; HOLD (100)
#                    connections use them up, so accepting fails and backs
#                    off, then close: how long a new connection then waits for
#                    its answer, with standard error read and with it a FIFO
#                    whose reader has stopped reading (stalled first by a line
#                    larger than its buffer).
#   backlog_memory   standard error a FIFO whose reader has stopped reading;
#                    CLIENTS (300) logged requests with a query of BYTES
#                    (1000000) each wait for their lines; then the FIFO is
#                    read dry and the clients close: the server's resident
#                    memory at the start, while stalled, and 1 s and 5 s after.
#   fd_limit         the server under `ulimit -n 16` (soft = hard) on every
#                    CPU, and under 5: whether it serves, its exit status and
#                    its last line.
#   huge_listing     two directories in a tmpfs, HUGE (1000000) files with
#                    names of 8 bytes and HUGE_LONG (200000) with names of 200
#                    bytes: the server's CPU time (user+sys, from /proc) for
#                    one listing of each, read at once by one client, and its
#                    peak resident memory; the same for nginx (autoindex on,
#                    one worker) beside it when it is installed.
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
cases=(header_memory unread_chunked large_listing stalled_log large_requests listing_readers accept_stalled_log backlog_memory fd_limit huge_listing pipeline_flood chunked_framing_flood malformed_chunked)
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

stress_large_requests() {
  local conns=${CONNS:-300} bytes=${BYTES:-1000000} waves=${WAVES:-2} shape
  truncate -s 64M "$work/web/big.bin"
  for shape in ${SHAPE:-target fields}; do
    echo "large_requests: $conns connections x a GET of $bytes bytes ($shape) whose reply they never read, $waves waves"
    start_server
    python3 "$here/stress_clients.py" large 8080 "$server_pid" "$conns" "$bytes" "$shape" "$waves"
    stop_server
  done
  rm -f "$work/web/big.bin"
}

stress_listing_readers() {
  local entries=${ENTRIES:-20000} clients=${CLIENTS:-2000} seconds=${SECONDS_READING:-5}
  echo "listing_readers: $clients clients read the listing of $entries entries slowly for ${seconds}s, then close"
  mkdir -p "$work/web/many"
  (cd "$work/web/many" && python3 -c "
import sys
for i in range(int(sys.argv[1])): open('entry-%06d.txt' % i, 'w').close()" "$entries")
  start_server
  python3 "$here/stress_clients.py" readers 8080 "$server_pid" /app/many/ "$clients" "$seconds"
  stop_server
  rm -rf "$work/web/many"
}

# The server with standard error on the FIFO $work/log: with `stall` a
# reader that never reads and a line larger than the FIFO's buffer stall it,
# else a reader drains it. Extra arguments go in front of the binary
# (prlimit, taskset).
fifo_server() {
  local mode=$1
  shift
  rm -f "$work/log"
  mkfifo "$work/log"
  exec 3<>"$work/log"  # the reader that never reads
  fifo_drain=
  if [ "$mode" = read ]; then
    cat "$work/log" >/dev/null 3>&- &
    fifo_drain=$!
  fi
  (cd "$work" && exec "$@" "$bin" 2>"$work/log" 3>&-) &
  server_pid=$!
  wait_for_port || fail "the server did not start"
  if [ "$mode" = stall ]; then
    (
      exec 5<>/dev/tcp/127.0.0.1/8080
      printf 'GET /api/healthz?%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' \
        "$(head -c 300000 /dev/zero | tr '\0' 'q')" >&5
      cat <&5 >/dev/null
    ) 3>&- 2>/dev/null &
    sleep 0.5
  fi
}
fifo_server_stop() {
  stop_server
  exec 3>&-
  [ -z "$fifo_drain" ] || wait "$fifo_drain"
  wait 2>/dev/null || true
}

stress_accept_stalled_log() {
  local mode hold=${HOLD:-100}
  echo "accept_stalled_log: nofile 64, 2 CPUs, $hold connections use up the descriptors, then close"
  for mode in read stall; do
    fifo_server "$mode" prlimit --nofile=64:64 taskset -c 0-1
    printf '  standard error %-8s' "$([ "$mode" = read ] && echo read: || echo stalled:)"
    python3 "$here/stress_clients.py" accept 8080 "$hold"
    fifo_server_stop
  done
}

stress_backlog_memory() {
  local clients=${CLIENTS:-300} bytes=${BYTES:-1000000}
  echo "backlog_memory: $clients logged requests with a query of $bytes bytes behind a stalled standard error"
  fifo_server none
  python3 "$here/stress_clients.py" backlog 8080 "$server_pid" "$work/log" "$clients" "$bytes"
  fifo_server_stop
}

# fd_limit_run N: the server under N descriptors (soft = hard).
fd_limit_run() {
  local n=$1 pid status served=no i
  (cd "$work" && exec prlimit --nofile="$n:$n" "$bin" 2>"$work/fd.log") &
  pid=$!
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    if (exec 4<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
      [ "$(curl -s -m 5 http://127.0.0.1:8080/api/healthz)" = OK ] && served=yes
      kill "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  status=0
  wait "$pid" 2>/dev/null || status=$?
  printf '  ulimit -n %-3s serves: %s; exit status %d; last line: %s\n' "$n" "$served" "$status" \
    "$(tail -n 1 "$work/fd.log" | cut -c 1-120)"
}

stress_fd_limit() {
  echo "fd_limit: on all $(nproc) CPUs (a server that serves is then killed with SIGTERM: 143)"
  fd_limit_run 16
  fd_limit_run 5
}

# cpu_seconds PID: user+sys time of the process, all its threads, in seconds.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# listing_cpu PID PORT PATH: the CPU time PID spends on one listing of PATH
# read at once, and the listing's size.
listing_cpu() {
  local before after size
  before=$(cpu_seconds "$1")
  size=$(curl -s -o /dev/null -w '%{size_download}' --max-time 600 "http://127.0.0.1:$2$3")
  after=$(cpu_seconds "$1")
  awk -v a="$before" -v b="$after" -v s="$size" 'BEGIN { printf "%.2f s CPU, %d bytes", b - a, s }'
}

stress_huge_listing() {
  local short=${HUGE:-1000000} long=${HUGE_LONG:-200000}
  echo "huge_listing: one listing of $short entries (8-byte names) and of $long (200-byte names), each read at once"
  local dirs
  dirs=$(mktemp -d -p /dev/shm tovrin-huge-XXXXXX)
  chmod 755 "$dirs" "$work" "$work/web"
  # Names in an order of their own (not the order of creation): the 8-byte
  # ones decimal, the long ones hex digests, so that the first bytes differ.
  python3 -c "
import hashlib, os, sys
def make(d, n, name):
    os.mkdir(d)
    for i in range(n):
        os.close(os.open(os.path.join(d, name(i)), os.O_CREAT | os.O_WRONLY, 0o644))
make(sys.argv[1] + '/short', int(sys.argv[2]), lambda i: '%08d' % ((i * 7919) % 100000000))
make(sys.argv[1] + '/long', int(sys.argv[3]),
     lambda i: (hashlib.sha256(str(i).encode()).hexdigest() * 4)[:200])" "$dirs" "$short" "$long"
  ln -s "$dirs/short" "$work/web/huge-short"
  ln -s "$dirs/long" "$work/web/huge-long"

  start_server 0
  printf '  tovrin: %s entries: %s\n' "$short" "$(listing_cpu "$server_pid" 8080 /app/huge-short/)"
  printf '  tovrin: %s entries: %s\n' "$long" "$(listing_cpu "$server_pid" 8080 /app/huge-long/)"
  printf '  tovrin: peak RSS %s\n' "$(awk '/^VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")"
  stop_server

  if command -v nginx >/dev/null; then
    mkdir -p "$work/nginx-logs"
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-logs/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-logs/access.log;
  sendfile on;
  server {
    listen 8081;
    location /app/ { alias $work/web/; autoindex on; }
  }
}
CONF
    taskset -c 0 nginx -c "$work/nginx.conf" -g 'daemon on;'
    local master worker
    for _ in $(seq 1 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
    master=$(cat "$work/nginx.pid")
    sleep 0.3
    worker=$(pgrep -P "$master" | head -1)
    printf '  nginx:  %s entries: %s\n' "$short" "$(listing_cpu "$worker" 8081 /app/huge-short/)"
    printf '  nginx:  %s entries: %s\n' "$long" "$(listing_cpu "$worker" 8081 /app/huge-long/)"
    printf '  nginx:  peak RSS of its worker %s\n' "$(awk '/^VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$worker/status")"
    kill "$master"
    for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] || break; sleep 0.05; done
  fi
  rm -f "$work/web/huge-short" "$work/web/huge-long"
  rm -rf "$dirs"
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
