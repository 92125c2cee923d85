#!/usr/bin/env bash
# How throughput grows with cores: requests/s of the health check, the index
# page /app/, the 4 KiB file and a 1000-byte range of the 1 MiB file with 1,
# 2, 4 and 8 event-loop threads for Tovrin and as many workers for nginx and
# lighttpd, each server pinned to that many CPUs.
# wrk always runs on the same CPUs, the ones above the largest server set,
# so that the load generator's capacity is the same in every row; where its
# CPUs are saturated, it and not the server set the figure.
# Usage: bench/scaling.sh path/to/tovrin   (THREADS="1 2 4 8", CONNS=1024,
# DURATION=5s, ROUNDS=2: best of that many turns; BEFORE=path/to/other/tovrin
# adds that binary as the server "before", run in turn with the first, since
# both take port 8080; QUIET=1: before each run, wait up to a minute for
# compilers elsewhere on the machine to finish)
# Every round runs every server on every path before the next round begins,
# so that a spell of load from elsewhere on the machine falls on all of them.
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
# CLIENT_LAST=K keeps wrk on CPUs up to K (the rest of the machine busy
# with other work).
client_last=${CLIENT_LAST:-$((cpus - 1))}
client_set="$largest-$client_last"
client_threads=$((client_last + 1 - largest))
servers=(tovrin nginx lighttpd)
peers=(nginx lighttpd)
tovrins=(tovrin)
declare -A binary=([tovrin]=$bin)
if [ -n "${BEFORE:-}" ]; then
  binary[before]=$(readlink -f "$BEFORE")
  port[before]=8080
  servers=(before "${servers[@]}")
  tovrins=(before tovrin)
fi

start_bench_work

declare -a names paths
names=("2-byte reply" "index page /app/" "4 KiB file" "range of 1 MiB")
paths=(/api/healthz /app/ /app/style.css /app/1m.bin)
headers=("" "" "" "Range: bytes=1000-1999")
declare -A result rounds
quiet() {
  [ "${QUIET:-0}" = 1 ] || return 0
  local _ name busy
  for _ in $(seq 1 60); do
    busy=0
    for name in cc1plus as ld ninja valgrind; do pgrep -x "$name" >/dev/null && busy=1; done
    [ $busy = 0 ] && return 0
    sleep 1
  done
}
run_paths() {
  local server=$1 i r
  for i in "${!names[@]}"; do
    quiet
    r=$(wrk_run "$server" "$CONNS" "${paths[$i]}" "$server_set" "$client_set" "$client_threads" "${headers[$i]}")
    result[$server,$i,$n]=$(better "${result[$server,$i,$n]:-0 0}" "$r")
    rounds[$server,$i,$n]="${rounds[$server,$i,$n]:-} ${r%% *}"
  done
}
for n in $THREADS; do
  server_set="0-$((n - 1))"
  write_peer_configs "$n"
  for server in "${peers[@]}"; do start_server "$server" "$server_set"; done
  for round in $(seq 1 "$ROUNDS"); do
    for server in "${tovrins[@]}"; do
      bin=${binary[$server]}
      start_server tovrin "$server_set"
      run_paths "$server"
      stop_server tovrin
    done
    for server in "${peers[@]}"; do run_paths "$server"; done
  done
  stop_all_servers
done

printf '\n%s; %d CPUs: servers on CPUs 0..N-1, wrk on %s (%d threads); %d connections, %s per run, best of %d\n' \
  "$(peer_versions)" "$cpus" "$client_set" "$client_threads" "$CONNS" "$DURATION" "$ROUNDS"
printf 'per core: req/s over N times the req/s of one core (1.00 = every core adds as much as the first);\n'
printf 'spread: the lowest round below the best, %%; CPU%%: how busy the server'"'"'s CPUs, wrk'"'"'s CPUs and the\n'
printf 'hypervisor (steal, of all CPUs) were in the best round\n\n'
for i in "${!names[@]}"; do
  printf '%-18s %3s' "${names[$i]}" N
  for server in "${servers[@]}"; do printf ' %10s %8s %6s %11s' "$server" "per core" spread "CPU% s/w/st"; done
  echo
  for n in $THREADS; do
    printf '%-18s %3d' "" "$n"
    for server in "${servers[@]}"; do
      read -r rps _ srv wrk steal <<<"${result[$server,$i,$n]}"
      read -r one _ <<<"${result[$server,$i,${THREADS%% *}]}"
      first=${THREADS%% *}
      per=$(awk -v r="$rps" -v o="$one" -v n="$n" -v f="$first" 'BEGIN { if (o > 0) printf "%.2f", r * f / (o * n); else print "-" }')
      spread=$(awk -v list="${rounds[$server,$i,$n]}" 'BEGIN { k = split(list, v, " "); lo = hi = v[1]
        for (j = 2; j <= k; j++) { if (v[j] < lo) lo = v[j]; if (v[j] > hi) hi = v[j] }
        if (hi > 0) printf "%.1f", 100 * (hi - lo) / hi; else print "-" }')
      printf ' %10.0f %8s %6s %11s' "$rps" "$per" "$spread" "$srv/$wrk/$steal"
    done
    echo
  done
  echo
done
