#!/usr/bin/env bash
# Three Tovrin instances, each in a network namespace of its own, behind HAProxy
# with deploy/haproxy.cfg as it ships: wrk loads the site through the balancer
# while one instance is killed and, once the balancer has marked it down,
# started again. No request may fail beyond those in flight on the killed
# instance; the balancer must mark it down and up again; and /admin/ through
# the balancer answers a client on this host but refuses any other.
# Prints the figures: requests, failures, retries, time to mark down and up.
# Usage: tests/deploy/run.sh build/tovrin   (`make test-deploy`)
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.bash"
# A mount namespace as well as a network one: the instances' namespaces are
# named under /run/netns, on a tmpfs that only this test sees.
in_own_namespaces mn "$@"
bin=$(readlink -f "$1")
repo=$(cd "$here/../.." && pwd)
DURATION=${DURATION:-16}
CONNS=${CONNS:-32}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}" ${haproxy_pid:-} ${wrk_pid:-}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns || fail "cannot mount a tmpfs on /run/netns"
cp -r "$repo/web" "$work/web"
cd "$work"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Instance i runs in namespace tovrin$i, serving $work/web; each run logs to a
# file of its own.
start_instance() {
  local i=$1 run=$2
  ip netns exec "tovrin$i" "$bin" 2>"$work/tovrin$i.$run.err" &
  pids[$i]=$!
  for _ in $(seq 1 100); do
    [ "$(ip netns exec "tovrin$i" curl -s http://127.0.0.1:8080/api/healthz)" = OK ] && return 0
    sleep 0.05
  done
  fail "instance $i did not start: $(cat "$work/tovrin$i.$run.err")"
}
for i in 1 2 3; do
  ip netns add "tovrin$i" || fail "cannot make namespace tovrin$i"
  ip -n "tovrin$i" link set lo up
  start_instance "$i" 1
done

haproxy -f "$repo/deploy/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!

# The status of server tovrin$1 on the balancer's status page: UP, DOWN, ...
server_status() {
  curl -s 'http://127.0.0.1:8404/;csv' | awk -F, -v s="tovrin$1" '$1 == "tovrin" && $2 == s { print $18 }'
}
# The balancer's counters for the backend: retries and redispatches.
backend_field() {
  curl -s 'http://127.0.0.1:8404/;csv' | awk -F, -v col="$1" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == col || $i == "# " col) c = i }
    $1 == "tovrin" && $2 == "BACKEND" { print $c }'
}
wait_status() {  # server, status, seconds
  local deadline
  deadline=$(awk -v t="$(now)" -v s="$3" 'BEGIN { printf "%.3f", t + s }')
  while awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t < d) }'; do
    [[ $(server_status "$1") == "$2"* ]] && return 0
    sleep 0.05
  done
  return 1
}
for i in 1 2 3; do
  wait_status "$i" UP 15 || fail "tovrin$i is not UP on the balancer: $(server_status "$i"); $(cat "$work/haproxy.log")"
done

# The administration routes through the balancer. From this host they reach
# an instance, which sees a loopback peer; from any other address the balancer
# refuses them, however the path is written, and no instance hears of it.
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }
expect_eq "$(curl -s http://127.0.0.1/admin/metrics | grep -c 'Welcome, Tovrin Admin')" 1 "metrics from this host"
ip addr add 10.77.0.2/32 dev lo || fail "cannot add an address"
remote=(curl -s --interface 10.77.0.2 -o /dev/null -w '%{http_code}')
expect_eq "$("${remote[@]}" http://10.77.0.2/app/)" 200 "the site from another address"
expect_eq "$("${remote[@]}" http://10.77.0.2/api/healthz)" 200 "the health check from another address"
for path in /admin/metrics /%61dmin/metrics /admin//metrics //admin/metrics /admin/%zz; do
  expect_eq "$("${remote[@]}" --path-as-is "http://10.77.0.2$path")" 403 "GET $path from another address"
done
expect_eq "$("${remote[@]}" -X POST http://10.77.0.2/admin/reset)" 403 "POST /admin/reset from another address"
# Dot segments: Tovrin redirects to the clean path, which the balancer refuses.
for path in /app/../admin/metrics /./admin/metrics; do
  expect_eq "$("${remote[@]}" -L --path-as-is "http://10.77.0.2$path")" 403 "GET $path (redirects followed)"
done
expect_eq "$("${remote[@]}" --request-target http://10.77.0.2/admin/metrics http://10.77.0.2/)" 403 \
  "an absolute-form target from another address"
admin_lines=$(cat "$work"/tovrin?.1.err | grep -c ' /admin/')
expect_eq "$admin_lines" 1 "admin requests that reached an instance"
grep -q ' 127\.0\.0\.1:[0-9]* GET /admin/metrics$' "$work"/tovrin?.1.err || fail "the instance's peer was not loopback"
echo "admin through the balancer: this host 200; another address 403 for 9 forms of /admin/"

# Load through the balancer; instance 2 is killed after 3 s and started again
# 1 s after the balancer has marked it down.
wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency http://127.0.0.1/app/ >"$work/wrk.out" 2>&1 &
wrk_pid=$!
sleep 3
killed_at=$(now)
kill -KILL "${pids[2]}"
wait "${pids[2]}" 2>/dev/null
wait_status 2 DOWN 15 || fail "the balancer did not mark tovrin2 down: $(server_status 2)"
down_at=$(now)
sleep 1
restart_at=$(now)
start_instance 2 2
wait_status 2 UP 15 || fail "the balancer did not mark tovrin2 up again: $(server_status 2)"
up_at=$(now)
wait "$wrk_pid" || fail "wrk: $(cat "$work/wrk.out")"
wrk_pid=

requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
non2xx=$(awk -F': *' '/Non-2xx or 3xx responses/ { print $2 }' "$work/wrk.out")
sock=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$work/wrk.out")
failed=$(( ${non2xx:-0} + ${sock:-0} ))
served2=$(grep -c ' GET /app/$' "$work/tovrin2.2.err")
echo "requests through the balancer: $requests in ${DURATION}s with $CONNS connections ($(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out") req/s; a shared, noisy machine)"
echo "failed requests: $failed (non-2xx ${non2xx:-0}, socket errors ${sock:-0}); balancer retries $(backend_field wretr), redispatches $(backend_field wredis)"
echo "tovrin2 killed: marked down after $(elapsed "$killed_at" "$down_at") s; restarted, marked up after $(elapsed "$restart_at" "$up_at") s; then served $served2 site requests"
[ "${requests:-0}" -gt 0 ] || fail "no requests: $(cat "$work/wrk.out")"
# At most one request is in flight on each connection.
[ "$failed" -le "$CONNS" ] || fail "$failed requests failed, more than could be in flight: $(cat "$work/wrk.out")"
[ "$served2" -gt 0 ] || fail "the restarted instance got no traffic"

# Each instance counts its own site requests: the count on each page is the
# number of site requests in that run's log.
total=0
for i in 1 2 3; do
  run=1
  [ "$i" -eq 2 ] && run=2
  page=$(ip netns exec "tovrin$i" curl -s http://127.0.0.1:8080/admin/metrics)
  [[ $page =~ visited\ ([0-9]+)\ times ]] || fail "metrics of tovrin$i: $page"
  expect_eq "${BASH_REMATCH[1]}" "$(grep -c ' /app/' "$work/tovrin$i.$run.err")" "count of tovrin$i"
  total=$(( total + BASH_REMATCH[1] ))
done
echo "visit counts, summed over the instances: $total (tovrin2's count began again at its restart)"
echo "deploy: ok"
