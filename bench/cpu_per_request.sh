#!/usr/bin/env bash
# CPU time per request: on a shared machine throughput swings with the
# neighbours, but the CPU a server spends on each request holds steady. For
# each case, each server in turn serves wrk for DURATION; the script prints
# req/s and the server's own CPU time per request in microseconds, user +
# system and user alone (all its processes and threads, from /proc's ticks;
# repeat rounds, since the split is sampled at each tick). Several Tovrin builds
# can be compared with each other and with the peers.
# Usage: bench/cpu_per_request.sh NAME=BINARY [NAME=BINARY ...]
#   PEERS="lighttpd h2o" (default; any of nginx lighttpd h2o, or empty)
#   CASES="/api/healthz /app/ /app/style.css" CONNS="1024" ROUNDS=3 DURATION=5s
#   FLOOR=1 adds bench/floor.c's two responders (built here with cc): "floor"
#   (open, fstat, header, sendfile, close) and "floor-copy" (pread, one send).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
PEERS=${PEERS-lighttpd h2o}
CASES=${CASES:-/api/healthz /app/ /app/style.css}
CONNS=${CONNS:-1024}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
declare -A builds=()
order=()
for arg in "$@"; do
  builds[${arg%%=*}]=$(readlink -f "${arg#*=}")
  order+=("${arg%%=*}")
done
split_cpus
if [ -n "${FLOOR:-}" ]; then
  floor_bin=$(mktemp)
  cc -O2 -o "$floor_bin" "$here/floor.c" -lpthread
  PEERS="$PEERS floor floor-copy"
  port[floor]=8084 port[floor-copy]=8085
fi
# The file the floor responders answer with, for the case's path.
floor_file() {
  case $1 in
    /api/*) echo "$work/api/healthz" ;;
    */) echo "$work/web${1#/app}index.html" ;;
    *) echo "$work/web${1#/app}" ;;
  esac
}
bin=${builds[${order[0]}]}
start_bench_work
write_peer_configs "$server_cpus"
tick=$(getconf CLK_TCK)
# The CPU ticks of every process of a server, its workers included: user
# and system, as two numbers.
server_ticks() {
  local p user=0 system=0 u s pids
  # A peer with one worker serves from its master process.
  pids=$(server_pids "$1" || true)
  for p in $(tr , ' ' <<<"${pids:-${pid[$1]}}"); do
    read -r u s < <(awk '{print $14, $15}' "/proc/$p/stat")
    user=$((user + u)) system=$((system + s))
  done
  echo "$user $system"
}
printf '# %s; servers on CPUs %s, wrk on %s; %s per run, %s rounds\n' "$(nproc) CPUs" "$server_set" "$client_set" "$DURATION" "$ROUNDS"
printf '%-20s %6s %-12s %10s %10s %11s\n' case conns server req/s cpu-us/req user-us/req
for path in $CASES; do
  for conns in $CONNS; do
    for round in $(seq 1 "$ROUNDS"); do
      for name in "${order[@]}" $PEERS; do
        server=$name
        if [ -n "${builds[$name]:-}" ]; then
          server=tovrin bin=${builds[$name]}
        fi
        case $server in
          floor | floor-copy)
            mode=; [ "$server" = floor-copy ] && mode=copy
            taskset -c "$server_set" "$floor_bin" "${port[$server]}" "$server_cpus" "$(floor_file "$path")" $mode 2>/dev/null &
            pid[$server]=$!
            wait_port "${port[$server]}"
            ;;
          *) start_server "$server" "$server_set" ;;
        esac
        read -r u0 s0 < <(server_ticks "$server")
        out=$(taskset -c "$client_set" wrk -t "$client_threads" -c "$conns" -d "$DURATION" "http://127.0.0.1:${port[$server]}$path")
        read -r u1 s1 < <(server_ticks "$server")
        stop_server "$server"
        awk -v c="$path" -v k="$conns" -v s="$name" -v d=$((u1 - u0 + s1 - s0)) -v du=$((u1 - u0)) -v hz="$tick" '
          /requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 }
          END { printf "%-20s %6d %-12s %10.0f %10.2f %11.2f\n", c, k, s, r, (n > 0) ? 1e6 * d / hz / n : 0, (n > 0) ? 1e6 * du / hz / n : 0 }' <<<"$out"
      done
    done
  done
done
