#!/usr/bin/env bash
# How throughput grows with cores: requests/s of the health check and of the
# index page /app/ with 1, 2, 4 and 8 event-loop threads for Tovrin and as
# many workers for nginx and lighttpd, each server pinned to that many CPUs.
# wrk always runs on the same CPUs, the ones above the largest server set,
# so that the load generator's capacity is the same in every row; where its
# CPUs are saturated, it and not the server set the figure.
# Usage: bench/scaling.sh path/to/tovrin   (THREADS="1 2 4 8", CONNS=1024,
# DURATION=5s, ROUNDS=2: best of that many turns)
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
THREADS=${THREADS:-1 2 4 8}
CONNS=${CONNS:-1024}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-2}

source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
cpus=$(nproc)
largest=0
for n in $THREADS; do [ "$n" -gt "$largest" ] && largest=$n; done
if [ "$largest" -ge "$cpus" ]; then
  echo "scaling: $largest server CPUs leave none for wrk on $cpus CPUs" >&2
  exit 1
fi
client_set="$largest-$((cpus - 1))"
client_threads=$((cpus - largest))
servers=(tovrin nginx lighttpd)

start_bench_work

declare -a names paths
names=("2-byte reply" "index page /app/")
paths=(/api/healthz /app/)
declare -A result
for n in $THREADS; do
  server_set="0-$((n - 1))"
  write_peer_configs "$n"
  for server in "${servers[@]}"; do start_server "$server" "$server_set"; done
  for round in $(seq 1 "$ROUNDS"); do
    for i in "${!names[@]}"; do
      for server in "${servers[@]}"; do
        r=$(wrk_run "$server" "$CONNS" "${paths[$i]}" "$server_set" "$client_set" "$client_threads")
        result[$server,$i,$n]=$(better "${result[$server,$i,$n]:-0 0}" "$r")
      done
    done
  done
  stop_all_servers
done

printf '\n%s; %d CPUs: servers on CPUs 0..N-1, wrk on %s (%d threads); %d connections, %s per run, best of %d\n' \
  "$(peer_versions)" "$cpus" "$client_set" "$client_threads" "$CONNS" "$DURATION" "$ROUNDS"
printf 'per core: req/s over N times the req/s of one core (1.00 = every core adds as much as the first)\n\n'
for i in "${!names[@]}"; do
  printf '%-18s %3s' "${names[$i]}" N
  for server in "${servers[@]}"; do printf ' %10s %8s %11s' "$server" "per core" "CPU% s/wrk"; done
  echo
  for n in $THREADS; do
    printf '%-18s %3d' "" "$n"
    for server in "${servers[@]}"; do
      read -r rps _ srv wrk _ <<<"${result[$server,$i,$n]}"
      read -r one _ <<<"${result[$server,$i,${THREADS%% *}]}"
      first=${THREADS%% *}
      per=$(awk -v r="$rps" -v o="$one" -v n="$n" -v f="$first" 'BEGIN { if (o > 0) printf "%.2f", r * f / (o * n); else print "-" }')
      printf ' %10.0f %8s %11s' "$rps" "$per" "$srv/$wrk"
    done
    echo
  done
  echo
done
