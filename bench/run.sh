#!/usr/bin/env bash
# Benchmarks Tovrin against nginx on the same work, in one invocation: wrk on
# loopback, server and wrk pinned to separate cores, both servers with their
# access log on and as many workers as Tovrin has event-loop threads. Both
# servers run throughout (Tovrin on 8080, nginx on 8081) and take turns case by
# case, so that a change in the machine's speed during the run falls on both.
# Usage: bench/run.sh path/to/tovrin   (DURATION=10s, IDLE_CONNS=10000,
# ROUNDS=1, SERVER_CPUS=a third of them: the rest run wrk)
#
# Each case also shows how busy the server's and wrk's CPUs were. When wrk's
# are saturated, the figure measures what the load generator spends per
# request, not what the server can do; that is why wrk gets two thirds of the
# CPUs.
# The steal column is the share of CPU time the hypervisor took from this
# machine during the case's runs; where it is high the figures are noise.
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-10s}
IDLE_CONNS=${IDLE_CONNS:-10000}
# Rounds: the servers take turns this many times and the best figure of each
# case counts, so that a disturbance of one run does not decide a ratio.
ROUNDS=${ROUNDS:-1}

source "$here/lib.bash"
enter_bench_netns "$@"
split_cpus
cpus=$(nproc)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as an unprivileged user
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The tree both servers serve.
mkdir -p "$work/web/list" "$work/logs"
head -c 1024 /dev/urandom >"$work/web/1k.bin"
head -c 1048576 /dev/urandom >"$work/web/1m.bin"
for i in $(seq -w 1 200); do echo "entry $i" >"$work/web/list/file-$i.txt"; done

cat >"$work/nginx.conf" <<CONF
worker_processes $server_cpus;
pid $work/nginx.pid;
error_log $work/logs/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log $work/logs/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  default_type application/octet-stream;
  server {
    listen 8081 reuseport;
    listen [::]:8081 reuseport;
    location = /api/healthz { return 200 "OK"; }
    location /app/ { alias $work/web/; autoindex on; }
  }
}
CONF

start_tovrin() {
  (cd "$work" && exec taskset -c "$server_set" "$bin" 2>"$work/logs/tovrin.log") &
  server_pid=$!
  wait_port 8080
}
stop_tovrin() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
start_nginx() {
  taskset -c "$server_set" nginx -c "$work/nginx.conf" -g 'daemon on;'
  wait_port 8081
}
stop_nginx() {
  kill "$(cat "$work/nginx.pid")"
  for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] || break; sleep 0.05; done
  sleep 0.3
}
wait_port() {
  for _ in $(seq 1 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/api/healthz"; then return 0; fi
    sleep 0.05
  done
  echo "server did not come up" >&2
  exit 1
}

declare -A port=([tovrin]=8080 [nginx]=8081)

# wrk_run SERVER CONNS PATH [HEADER] -> "requests/s MB/s server-busy% wrk-busy% steal%"
wrk_run() {
  local server=$1 conns=$2 path=$3 header=${4:-}
  local threads=$client_threads
  [ "$threads" -gt "$conns" ] && threads=$conns
  local args=(-t "$threads" -c "$conns" -d "$DURATION")
  [ -n "$header" ] && args+=(-H "$header")
  local out before after
  before=$(cpu_ticks)
  out=$(taskset -c "$client_set" wrk "${args[@]}" "http://127.0.0.1:${port[$server]}$path")
  after=$(cpu_ticks)
  local rps mbs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec:/ {v=$2; if (v ~ /GB$/) {sub(/GB/,"",v); v*=1024} else if (v ~ /MB$/) {sub(/MB/,"",v)} else if (v ~ /KB$/) {sub(/KB/,"",v); v/=1024} else {sub(/B$/,"",v); v/=1048576}; printf "%.1f", v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $server gave non-2xx replies for $path" >&2; fi
  echo "$rps $mbs $(busy_percent "$before" "$after" "$server_set") $(busy_percent "$before" "$after" "$client_set")" \
    "$(steal_percent "$before" "$after")"
}

# Per CPU "number busy total steal" from /proc/stat.
cpu_ticks() { awk '/^cpu[0-9]/ {b = $2 + $3 + $4 + $7 + $8; print substr($1, 4), b, b + $5 + $6, $9}' /proc/stat | tr '\n' ' '; }
# busy_percent BEFORE AFTER SET: how busy the CPUs of SET ("a-b" or "a") were.
busy_percent() {
  awk -v x="$1" -v y="$2" -v set="$3" 'BEGIN {
    n = split(set, r, "-"); lo = r[1]; hi = (n > 1) ? r[2] : r[1]
    split(x, a, " "); split(y, b, " ")
    for (i = 1; i in a; i += 4) if (a[i] >= lo && a[i] <= hi) { busy += b[i + 1] - a[i + 1]; total += b[i + 2] - a[i + 2] }
    printf "%.0f", (total > 0) ? 100 * busy / total : 0 }'
}
# steal_percent BEFORE AFTER: the hypervisor's share of all CPUs' time.
steal_percent() {
  awk -v x="$1" -v y="$2" 'BEGIN {
    split(x, a, " "); split(y, b, " ")
    for (i = 1; i in a; i += 4) { steal += b[i + 3] - a[i + 3]; total += b[i + 2] - a[i + 2] + b[i + 3] - a[i + 3] }
    printf "%.0f", (total > 0) ? 100 * steal / total : 0 }'
}

declare -a names paths conns headers
add() { names+=("$1"); conns+=("$2"); paths+=("$3"); headers+=("${4:-}"); }
add "2-byte reply, 1 conn" 1 /api/healthz
add "2-byte reply, 64 conns" 64 /api/healthz
add "2-byte reply, 1024 conns" 1024 /api/healthz
add "1 KiB file, 64 conns" 64 /app/1k.bin
add "1 MiB file, 64 conns" 64 /app/1m.bin
add "listing of 200, 64 conns" 64 /app/list/
add "range 1000-1999 of 1 MiB, 64 conns" 64 /app/1m.bin "Range: bytes=1000-1999"
add "two ranges of 1 MiB, 64 conns" 64 /app/1m.bin "Range: bytes=0-99,1000-1999"

declare -A result steal
# The better of two results: the one with more requests/s.
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] + 0 > x[1] + 0) ? b : a }'; }
start_tovrin
start_nginx
for round in $(seq 1 "$ROUNDS"); do
  # Who goes first alternates from round to round.
  if [ $((round % 2)) = 1 ]; then order="tovrin nginx"; else order="nginx tovrin"; fi
  for i in "${!names[@]}"; do
    for server in $order; do
      r=$(wrk_run "$server" "${conns[$i]}" "${paths[$i]}" "${headers[$i]}")
      result[$server,$i]=$(better "${result[$server,$i]:-0 0}" "$r")
      s=${r##* }
      [ "$s" -gt "${steal[$i]:-0}" ] && steal[$i]=$s || steal[$i]=${steal[$i]:-0}
    done
  done
done
result[tovrin,idle]=$(python3 "$here/idle_conns.py" 8080 "$IDLE_CONNS" /api/healthz "$server_pid")
stop_tovrin
result[nginx,idle]=$(python3 "$here/idle_conns.py" 8081 "$IDLE_CONNS" /api/healthz "$(pgrep -d, -P "$(cat "$work/nginx.pid")")")
stop_nginx

printf '\nTovrin %s vs nginx %s; %d CPUs: server on %s, wrk on %s (%d threads); %s per run, best of %d\n\n' \
  "$(basename "$bin")" "$(nginx -v 2>&1 | sed 's/.*\///')" "$cpus" "$server_set" "$client_set" "$client_threads" "$DURATION" "$ROUNDS"
printf '%-36s %14s %14s %8s %10s %10s %12s %12s %6s\n' "case" "tovrin req/s" "nginx req/s" "ratio" "tovrin MB/s" "nginx MB/s" \
  "CPU% t:srv/wrk" "CPU% n:srv/wrk" "steal%"
saturated= stolen=
for i in "${!names[@]}"; do
  read -r trps tmbs tsrv twrk _ <<<"${result[tovrin,$i]}"
  read -r nrps nmbs nsrv nwrk _ <<<"${result[nginx,$i]}"
  ratio=$(awk -v a="$trps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-36s %14s %14s %8s %10s %10s %12s %12s %6s\n' "${names[$i]}" "$trps" "$nrps" "$ratio" "$tmbs" "$nmbs" \
    "$tsrv/$twrk" "$nsrv/$nwrk" "${steal[$i]}"
  if [ "${steal[$i]}" -ge 5 ]; then stolen+="${stolen:+, }${names[$i]}"; fi
  if [ "${twrk:-0}" -ge 95 ] || [ "${nwrk:-0}" -ge 95 ]; then saturated+="${saturated:+, }${names[$i]}"; fi
done
[ -z "$saturated" ] || printf '\nwrk saturated its CPUs in: %s (the load generator, not the server, set the pace)\n' "$saturated"
[ -z "$stolen" ] || printf '\nthe hypervisor took 5%% or more of the CPU time in: %s (run again, or with more ROUNDS)\n' "$stolen"
read -r tb ta tper tpend <<<"${result[tovrin,idle]}"
read -r nb na nper npend <<<"${result[nginx,idle]}"
printf '\n%d idle keep-alive connections: tovrin RSS %s -> %s KiB (%s KiB each), nginx %s -> %s KiB (%s KiB each)\n' \
  "$IDLE_CONNS" "$tb" "$ta" "$tper" "$nb" "$na" "$nper"
[ "$tpend" = 0 ] && [ "$npend" = 0 ] || echo "warning: unanswered idle connections: tovrin $tpend, nginx $npend"
