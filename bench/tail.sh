#!/usr/bin/env bash
# The tail: wrk's 50th and 99th percentile latency per case, for Tovrin (and
# a second build with BEFORE=) beside nginx and lighttpd, each with LOOPS
# workers on CPUs 0..LOOPS-1 and wrk on the CPUs after them. Rounds
# interleave: every server runs every case before the next round begins, so
# that a spell of load from elsewhere falls on all of them. Each figure is
# the median over the rounds, with the lowest and highest round beside it,
# since one run's p99 says little on a shared machine.
# Usage: bench/tail.sh path/to/tovrin   (LOOPS=4, CONNS="1024 64",
# DURATION=5s, ROUNDS=3, BEFORE=path/to/other/tovrin, CLIENT_LAST=last CPU
# for wrk, PEERS="nginx lighttpd")
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
LOOPS=${LOOPS:-4}
CONNS=${CONNS:-1024 64}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
PEERS=${PEERS-nginx lighttpd}

source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
cpus=$(nproc)
client_last=${CLIENT_LAST:-$((cpus - 1))}
server_set="0-$((LOOPS - 1))"
client_set="$LOOPS-$client_last"
client_threads=$((client_last + 1 - LOOPS))
declare -A binary=([tovrin]=$bin)
tovrins=(tovrin)
if [ -n "${BEFORE:-}" ]; then
  binary[before]=$(readlink -f "$BEFORE")
  tovrins=(before tovrin)
fi
read -r -a peers <<<"$PEERS"
servers=("${tovrins[@]}" "${peers[@]}")
port[before]=8080

names=("2-byte reply" "index page /app/" "4 KiB file" "range of 1 MiB")
paths=(/api/healthz /app/ /app/style.css /app/1m.bin)
headers=("" "" "" "Range: bytes=1000-1999")

start_bench_work
write_peer_configs "$LOOPS"
for p in "${peers[@]}"; do start_server "$p" "$server_set"; done

# ms SERVER CONNS PATH HEADER: "rps p50 p99" of one wrk run, latencies in ms.
ms() {
  local args=(-t "$client_threads" -c "$2" -d "$DURATION" --latency)
  [ "$client_threads" -gt "$2" ] && args[1]=$2
  [ -n "$4" ] && args+=(-H "$4")
  taskset -c "$client_set" wrk "${args[@]}" "http://127.0.0.1:${port[$1]}$3" | awk '
    function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms/, "", v); return v + 0 }
                     if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 } return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

declare -A runs
for round in $(seq 1 "$ROUNDS"); do
  for server in "${servers[@]}"; do
    if [ -n "${binary[$server]:-}" ]; then
      bin=${binary[$server]}
      start_server tovrin "$server_set"
    fi
    for c in $CONNS; do
      for i in "${!paths[@]}"; do
        runs[$server,$c,$i]+="$(ms "$server" "$c" "${paths[$i]}" "${headers[$i]}")"$'\n'
      done
    done
    [ -n "${binary[$server]:-}" ] && stop_server tovrin
  done
done

printf '# %d CPUs; servers on %s, wrk on %s (%d threads); %s per run, %d rounds\n' \
  "$cpus" "$server_set" "$client_set" "$client_threads" "$DURATION" "$ROUNDS"
printf '# each cell: p99 ms median [lowest-highest over rounds] / p50 ms median / req/s median\n'
for c in $CONNS; do
  printf '\n%d connections\n%-18s' "$c" case
  for server in "${servers[@]}"; do printf ' %34s' "$server"; done
  echo
  for i in "${!paths[@]}"; do
    printf '%-18s' "${names[$i]}"
    for server in "${servers[@]}"; do
      printf ' %34s' "$(printf '%s' "${runs[$server,$c,$i]}" | awk '
        { r[NR] = $1; a[NR] = $2; b[NR] = $3 }
        function median(x, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
                                           return x[int((n + 1) / 2)] }
        END { n = NR; lo = hi = b[1]; for (i = 2; i <= n; i++) { if (b[i] < lo) lo = b[i]; if (b[i] > hi) hi = b[i] }
              printf "%.2f [%.2f-%.2f] / %.2f / %.0f", median(b, n), lo, hi, median(a, n), median(r, n) }')"
    done
    echo
  done
done
