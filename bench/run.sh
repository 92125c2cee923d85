#!/usr/bin/env bash
# Benchmarks Tovrin against nginx, lighttpd and h2o on the same work, in one
# invocation: wrk on loopback, servers and wrk pinned to separate cores, every
# server with its access log on and as many workers as Tovrin has event-loop
# threads (bench/peers.bash says how each is set up). All servers run
# throughout and take turns case by case, so that a change in the machine's
# speed during the run falls on all of them.
# Usage: bench/run.sh path/to/tovrin   (DURATION=10s, IDLE_CONNS=10000,
# ROUNDS=1, SERVER_CPUS=a third of them: the rest run wrk,
# RESULTS_DIR=beside the binary, bench-results/)
#
# Each case also shows how busy the servers' and wrk's CPUs were. When wrk's
# are saturated, the figure measures what the load generator spends per
# request, not what the server can do; that is why wrk gets two thirds of the
# CPUs.
# The steal column is the share of CPU time the hypervisor took from this
# machine during the case's runs; where it is high the figures are noise.
#
# The results go to RESULTS_DIR/bench.tsv, and bench/chart.sh draws them into
# RESULTS_DIR/bench.svg.
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-10s}
IDLE_CONNS=${IDLE_CONNS:-10000}
# Rounds: the servers take turns this many times and the best figure of each
# case counts, so that a disturbance of one run does not decide a ratio.
ROUNDS=${ROUNDS:-1}
RESULTS_DIR=${RESULTS_DIR:-$(dirname "$bin")/bench-results}

source "$here/lib.bash"
source "$here/peers.bash"
enter_bench_netns "$@"
split_cpus
cpus=$(nproc)
servers=(tovrin nginx lighttpd h2o)
peers=(nginx lighttpd h2o)

start_bench_work
write_peer_configs "$server_cpus"

declare -a names paths conns headers
add() { names+=("$1"); conns+=("$2"); paths+=("$3"); headers+=("${4:-}"); }
add "2-byte reply, 1 conn" 1 /api/healthz
add "2-byte reply, 64 conns" 64 /api/healthz
add "2-byte reply, 1024 conns" 1024 /api/healthz
add "index page /app/, 64 conns" 64 /app/
add "index page /app/, 1024 conns" 1024 /app/
add "1 KiB file, 64 conns" 64 /app/1k.bin
add "1 KiB file, 1024 conns" 1024 /app/1k.bin
add "4 KiB file, 64 conns" 64 /app/style.css
add "4 KiB file, 1024 conns" 1024 /app/style.css
add "1 MiB file, 64 conns" 64 /app/1m.bin
add "1 MiB file, 1024 conns" 1024 /app/1m.bin
add "listing of 200, 64 conns" 64 /app/list/
add "listing of 200, 1024 conns" 1024 /app/list/
add "range 1000-1999 of 1 MiB, 64 conns" 64 /app/1m.bin "Range: bytes=1000-1999"
add "range 1000-1999 of 1 MiB, 1024 conns" 1024 /app/1m.bin "Range: bytes=1000-1999"
add "two ranges of 1 MiB, 64 conns" 64 /app/1m.bin "Range: bytes=0-99,1000-1999"

declare -A result steal
for server in "${servers[@]}"; do start_server "$server" "$server_set"; done
for round in $(seq 1 "$ROUNDS"); do
  # Who goes first rotates from round to round.
  shift_by=$(((round - 1) % ${#servers[@]}))
  order=("${servers[@]:shift_by}" "${servers[@]:0:shift_by}")
  for i in "${!names[@]}"; do
    for server in "${order[@]}"; do
      r=$(wrk_run "$server" "${conns[$i]}" "${paths[$i]}" "$server_set" "$client_set" "$client_threads" "${headers[$i]}")
      result[$server,$i]=$(better "${result[$server,$i]:-0 0}" "$r")
      s=${r##* }
      [ "$s" -gt "${steal[$i]:-0}" ] && steal[$i]=$s || steal[$i]=${steal[$i]:-0}
    done
  done
done
for server in "${servers[@]}"; do
  result[$server,idle]=$(python3 "$here/idle_conns.py" "${port[$server]}" "$IDLE_CONNS" /api/healthz "$(server_pids "$server")")
  stop_server "$server"
done

mkdir -p "$RESULTS_DIR"
tsv=$RESULTS_DIR/bench.tsv
machine="$cpus CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), Linux $(uname -r)"
{
  printf '# Tovrin %s vs %s; %s; servers on CPUs %s, wrk on %s (%d threads); %s per run, best of %d\n' \
    "$(basename "$bin")" "$(peer_versions)" "$machine" "$server_set" "$client_set" "$client_threads" "$DURATION" "$ROUNDS"
  printf 'case\tserver\treq/s\tMB/s\tserver CPU%%\twrk CPU%%\tsteal%%\n'
  for i in "${!names[@]}"; do
    for server in "${servers[@]}"; do
      read -r rps mbs srv wrk _ <<<"${result[$server,$i]}"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${names[$i]}" "$server" "$rps" "$mbs" "$srv" "$wrk" "${steal[$i]}"
    done
  done
} >"$tsv"

printf '\nTovrin %s vs %s\n%s\nservers on CPUs %s, wrk on %s (%d threads); %s per run, best of %d\n\n' \
  "$(basename "$bin")" "$(peer_versions)" "$machine" "$server_set" "$client_set" "$client_threads" "$DURATION" "$ROUNDS"
printf '%-37s %10s %10s %10s %10s %7s %7s %7s %6s\n' "case (req/s)" tovrin nginx lighttpd h2o "t/ngx" "t/lig" "t/h2o" "steal%"
saturated= stolen=
for i in "${!names[@]}"; do
  declare -A rps=() mbs=() srv=() wrk=()
  for server in "${servers[@]}"; do
    read -r rps[$server] mbs[$server] srv[$server] wrk[$server] _ <<<"${result[$server,$i]}"
    if [ "${wrk[$server]:-0}" -ge 95 ]; then saturated+="${saturated:+, }${names[$i]} ($server)"; fi
  done
  ratios=()
  for peer in "${peers[@]}"; do
    ratios+=("$(awk -v a="${rps[tovrin]}" -v b="${rps[$peer]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')")
  done
  printf '%-37s %10.0f %10.0f %10.0f %10.0f %7s %7s %7s %6s\n' "${names[$i]}" "${rps[tovrin]}" "${rps[nginx]}" \
    "${rps[lighttpd]}" "${rps[h2o]}" "${ratios[@]}" "${steal[$i]}"
  if [ "${steal[$i]}" -ge 5 ]; then stolen+="${stolen:+, }${names[$i]}"; fi
done
printf '\n%-37s %16s %16s %16s %16s\n' "case (MB/s, CPU% server/wrk)" tovrin nginx lighttpd h2o
for i in "${!names[@]}"; do
  line=$(printf '%-37s' "${names[$i]}")
  for server in "${servers[@]}"; do
    read -r r m s w _ <<<"${result[$server,$i]}"
    line+=$(printf ' %16s' "$m $s/$w")
  done
  echo "$line"
done
[ -z "$saturated" ] || printf '\nwrk saturated its CPUs in: %s (the load generator, not the server, set the pace)\n' "$saturated"
[ -z "$stolen" ] || printf '\nthe hypervisor took 5%% or more of the CPU time in: %s (run again, or with more ROUNDS)\n' "$stolen"
printf '\n%d idle keep-alive connections, growth of resident memory:\n' "$IDLE_CONNS"
for server in "${servers[@]}"; do
  read -r before after each pending <<<"${result[$server,idle]}"
  printf '  %-9s %8s -> %8s KiB (%s KiB each)\n' "$server" "$before" "$after" "$each"
  [ "$pending" = 0 ] || echo "  warning: $server left $pending idle connections unanswered"
done

bash "$here/chart.sh" "$tsv" "$RESULTS_DIR/bench.svg"
printf '\nresults: %s, chart: %s\n' "$tsv" "$RESULTS_DIR/bench.svg"
