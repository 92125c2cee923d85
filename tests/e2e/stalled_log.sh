#!/usr/bin/env bash
# The real binary with standard error on a FIFO whose reader stops reading.
# One logged request with a line larger than any pipe's buffer stalls the log.
# Then requests that write no line (a 404 of an unknown path, OPTIONS *, a
# malformed request) are still answered, while a logged request waits for its
# line. Once a reader drains the FIFO, every line arrives whole and in order
# and the waiting requests are answered.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
pid= drain= big_reader= second=
cleanup() {
  for p in $pid $drain $big_reader $second; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web"
cd "$work"

mkfifo "$work/log"
# A reader that never reads; opened read-write so that the open does not wait.
exec 3<>"$work/log"
# On one CPU the server runs one event loop, which every connection shares:
# one stuck request must not stop the others on its loop.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
taskset -c "$cpu" "$bin" 2>"$work/log" 3>&- &
pid=$!
wait_for_port || fail "server did not start"

# 300000 bytes of query: the line cannot fit in the FIFO's buffer (64 KiB at
# most unless raised on purpose), so its request waits.
big=$(head -c 300000 /dev/zero | tr '\0' 'q')
exec 5<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/healthz?big=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$big" >&5
timeout 120 cat <&5 >"$work/big.reply" 3>&- &
big_reader=$!

# Wait until the server has read the whole request: its socket's receive
# queue and the client's send queue are empty.
read_by_server() {
  local queues
  queues=$(ss -Htn state established '( sport = :8080 or dport = :8080 )' | awk '{ s += $1 + $2 } END { print s + 0 }')
  [ "$queues" = 0 ]
}
for _ in $(seq 1 200); do read_by_server && break; sleep 0.05; done
read_by_server || fail "the server did not read the large request"
sleep 0.5
[ -s "$work/big.reply" ] && fail "the large request was answered before its line was written"

# Requests that write no line are answered while the log is stuck.
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/nowhere)
[ "$code" = 404 ] || fail "404 of an unknown path while the log is stuck: '$code'"
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X OPTIONS --request-target '*' http://127.0.0.1:8080/)
[ "$code" = 200 ] || fail "OPTIONS * while the log is stuck: '$code'"
reply=$(timeout 10 bash -c 'exec 6<>/dev/tcp/127.0.0.1/8080; printf "BAD\r\n\r\n" >&6; head -c 12 <&6')
[ "$reply" = "HTTP/1.1 400" ] || fail "malformed request while the log is stuck: '$reply'"

# A logged request waits behind the stuck line.
curl -s --max-time 120 -o "$work/second.reply" "http://127.0.0.1:8080/api/healthz?second" 3>&- 5>&- &
second=$!
sleep 1
[ -s "$work/second.reply" ] && fail "a logged request was answered while its line could not be written"
kill -0 "$pid" 2>/dev/null || fail "the server ended"

# The reader comes back.
cat "$work/log" >"$work/lines" 3>&- 5>&- &
drain=$!
wait "$second" || fail "the logged request was not answered once the log drained"
[ "$(cat "$work/second.reply")" = OK ] || fail "second reply: $(cat "$work/second.reply")"
wait "$big_reader"
big_reader= second=
grep -q '^HTTP/1.1 200 OK' "$work/big.reply" || fail "large request: $(head -c 200 "$work/big.reply")"

kill "$pid"
wait "$pid" 2>/dev/null
pid=
exec 3>&- 5>&-
wait "$drain"
drain=

# Every line whole, in order: the start-up line, the large one, the second.
mapfile -t lines <"$work/lines"
[ ${#lines[@]} -eq 3 ] || fail "want 3 lines, got ${#lines[@]}: $(cut -c 1-100 "$work/lines")"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
[[ ${lines[0]} =~ ^$stamp\ Starting\ server\ on\ port\ 8080$ ]] || fail "line 1: ${lines[0]}"
[[ ${lines[1]} =~ ^$stamp\ 127\.0\.0\.1:[0-9]+\ GET\ /api/healthz\?big=q+$ ]] || fail "line 2: ${lines[1]:0:100}"
[[ ${lines[1]} == *"?big=$big" ]] || fail "line 2 is not whole: ${#lines[1]} bytes"
[[ ${lines[2]} =~ ^$stamp\ 127\.0\.0\.1:[0-9]+\ GET\ /api/healthz\?second$ ]] || fail "line 3: ${lines[2]}"
echo "stalled_log: ok"
