#!/usr/bin/env bash
# Soaks a Tovrin binary: PHASES rounds of DURATION seconds in which wrk loads
# the sample site from several sides at once (index page, listing, stylesheet,
# a 3 MB file whole and in ranges, health check, metrics page) while
# bench/hostile_clients.py misbehaves beside it. After each phase it prints the
# server's resident memory and open descriptors. It fails when descriptors are
# left over after the last phase, or when the server wrote anything to
# standard error but its start-up line and request lines (a sanitizer's
# report, a failed handler), so a sanitizer build can be soaked too.
# Usage: bench/soak.sh path/to/tovrin   (DURATION=30, PHASES=3)
set -euo pipefail
bin=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-30}
PHASES=${PHASES:-3}

source "$here/lib.bash"
enter_bench_netns "$@"
split_cpus

work=$(mktemp -d)
pid=
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp -r "$here/../web" "$work/web"
head -c 3000000 /dev/urandom >"$work/web/big.bin"
cd "$work"
taskset -c "$server_set" "$bin" 2>"$work/err" &
pid=$!
for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:8080/api/healthz && break; sleep 0.05; done
curl -s -o /dev/null http://127.0.0.1:8080/app/
descriptors() { ls "/proc/$pid/fd" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
start_fds=$(descriptors)
printf 'start: RSS %s KiB, %s descriptors\n' "$(rss)" "$start_fds"

loads=("/app/ 200" "/app/files/ 100" "/app/css/site.css 100" "/app/big.bin 64" "/api/healthz 300"
  "/admin/metrics 50")
for phase in $(seq 1 "$PHASES"); do
  loaders=()
  for load in "${loads[@]}"; do
    read -r path conns <<<"$load"
    taskset -c "$client_set" wrk -t2 -c"$conns" -d"${DURATION}s" "http://127.0.0.1:8080$path" >"$work/wrk.$phase.${#loaders[@]}" &
    loaders+=($!)
  done
  taskset -c "$client_set" wrk -t2 -c64 -d"${DURATION}s" -H "Range: bytes=0-99,5000-6000,-50" \
    http://127.0.0.1:8080/app/big.bin >"$work/wrk.$phase.ranges" &
  loaders+=($!)
  hostile=$(taskset -c "$client_set" python3 "$here/hostile_clients.py" 8080 "$DURATION")
  wait "${loaders[@]}"
  requests=$(awk '/requests in/ {n += $1} END {print n + 0}' "$work"/wrk."$phase".*)
  sleep 1
  printf 'phase %d: %s requests, %s hostile connections; RSS %s KiB, %s descriptors\n' \
    "$phase" "$requests" "$hostile" "$(rss)" "$(descriptors)"
done

status=0
end_fds=$(descriptors)
if [ "$end_fds" -gt "$start_fds" ]; then
  echo "FAIL: $end_fds descriptors open after the load, $start_fds before"
  status=1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
# Request lines are "date time peer METHOD target"; the start-up line is the first.
other=$(tail -n +2 "$work/err" | grep -Ev '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} (\[[0-9a-f:.]+\]|[0-9.]+):[0-9]+ [A-Z]+ ' || true)
if [ -n "$other" ]; then
  echo "FAIL: the server wrote more than request lines:"
  head -n 40 <<<"$other"
  status=1
fi
[ "$status" = 0 ] && echo "soak: ok"
exit "$status"
