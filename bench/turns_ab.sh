#!/usr/bin/env bash
# Two Tovrin binaries in turn on the cases that taking turns could slow down:
# keep-alive health checks at 1, 64 and 1024 connections, and pipelined ones
# (DEPTH requests to each write, bench/pipeline.lua) on a few connections,
# logged (/api/healthz) and not (/nowhere, a 404). Prints requests/s and the
# server's CPU time per request (user + system, in microseconds; steadier
# than requests/s on a shared machine), the best of ROUNDS (3) runs of
# DURATION (3s) each, who goes first alternating.
#
# Usage: bench/turns_ab.sh BINARY_A BINARY_B   (ONLY=REGEX: the cases whose
# name matches)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
enter_bench_netns "$@"
split_cpus
bins=("$(readlink -f "$1")" "$(readlink -f "$2")")
ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-3s} DEPTH=${DEPTH:-16} PCONNS=${PCONNS:-4}
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cp -r "$here/../web" "$work/web"

# run BINARY CONNS PATH [LUA ARGS...]: requests/s and CPU microseconds per request
run() {
  local bin=$1 conns=$2 path=$3 threads out before after
  shift 3
  threads=$((conns < client_threads ? conns : client_threads))
  (cd "$work" && exec taskset -c "$server_set" "$bin" 2>/dev/null) &
  pid=$!
  wait_for_port || fail "the server did not start"
  local args=(-t "$threads" -c "$conns" -d "$DURATION")
  [ $# -gt 0 ] && args+=(-s "$here/pipeline.lua")
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$(taskset -c "$client_set" wrk "${args[@]}" "http://127.0.0.1:8080$path" ${1:+-- "$@"})
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%s %.2f\n", r, (n > 0 ? ticks / hz * 1e6 / n : 0) }' <<<"$out"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

cases=("keep-alive|1|/api/healthz" "keep-alive|64|/api/healthz" "keep-alive|1024|/api/healthz"
  "pipelined x$DEPTH|$PCONNS|/api/healthz|$DEPTH" "pipelined x$DEPTH|$PCONNS|/nowhere|$DEPTH"
  "pipelined x$DEPTH|64|/api/healthz|$DEPTH")
printf 'server on CPUs %s, wrk on %s; best of %d runs of %s\n' "$server_set" "$client_set" "$ROUNDS" "$DURATION"
printf '%-40s %24s %24s\n' case "A req/s (CPU us/req)" "B req/s (CPU us/req)"
for c in "${cases[@]}"; do
  IFS='|' read -r name conns path depth <<<"$c"
  [[ "$name, $conns conns, $path" =~ ${ONLY:-.} ]] || continue
  rps=(0 0) cpu=(1e9 1e9)
  for round in $(seq 1 "$ROUNDS"); do
    for k in 0 1; do
      i=$(((k + round) % 2))
      read -r r u <<<"$(run "${bins[$i]}" "$conns" "$path" ${depth:+"$depth"})"
      rps[i]=$(awk -v a="${rps[i]}" -v b="${r:-0}" 'BEGIN { print (b + 0 > a + 0) ? b : a }')
      cpu[i]=$(awk -v a="${cpu[i]}" -v b="${u:-1e9}" 'BEGIN { print (b + 0 < a + 0) ? b : a }')
    done
  done
  printf '%-40s %14s (%7s) %14s (%7s)\n' "$name, $conns conns, $path" "${rps[0]}" "${cpu[0]}" "${rps[1]}" "${cpu[1]}"
done
