#!/usr/bin/env bash
# The accept loop never waits for standard error. With standard error on a
# FIFO whose reader has stopped reading (one logged request with a line
# larger than the FIFO's buffer stalls it) and descriptors used up, the
# server backs off and its accept-error lines wait in the log's backlog, a
# bounded number of them; once descriptors are free again a new connection
# is served within the back-off's 1 s, although the log is still stalled.
# Once a reader drains the FIFO, every line arrives whole and in order.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
pid= drain= big_reader=
cleanup() {
  for p in $pid $drain $big_reader; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web"
cd "$work"

mkfifo "$work/log"
# A reader that never reads; opened read-write so that the open does not wait.
exec 3<>"$work/log"
prlimit --nofile=64:64 taskset -c 0-1 "$bin" 2>"$work/log" 3>&- &
pid=$!
wait_for_port || fail "server did not start"
wait_for_probe_closed $pid || fail "the port's probe was not closed"

# The line of this request cannot fit in the FIFO's buffer: the log stalls.
big=$(head -c 300000 /dev/zero | tr '\0' 'q')
exec 5<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/healthz?big=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$big" >&5
timeout 120 cat <&5 >"$work/big.reply" 3>&- &
big_reader=$!
sleep 0.5

# Hold connections until accepting fails, long enough for the back-off to
# reach 1 s (5 ms doubled nine times adds up to 2.3 s).
fds=()
for _ in $(seq 1 80); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
  fds+=("$fd")
done
sleep 4
kill -0 "$pid" 2>/dev/null || fail "the server ended"
for fd in "${fds[@]}"; do exec {fd}>&-; done

# Descriptors are free again; the log is still stalled. A request that writes
# no line is answered within the back-off's 1 s (5 s allowed).
code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/nowhere 3>&- 5>&-)
[ "$code" = 404 ] || fail "no answer after descriptors came free while the log is stalled: '$code'"

# The reader comes back.
cat "$work/log" >"$work/lines" 3>&- 5>&- &
drain=$!
wait "$big_reader"
big_reader=
grep -q '^HTTP/1.1 200 OK' "$work/big.reply" || fail "large request: $(head -c 200 "$work/big.reply")"
kill "$pid"
wait "$pid" 2>/dev/null
pid=
exec 3>&- 5>&-
wait "$drain"
drain=

# The start-up line, the large one, then the accept-error lines: each whole,
# the delays doubling from 5ms, no more of them than the accept loop may
# leave waiting (8), at least the first few.
mapfile -t lines <"$work/lines"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
[[ ${lines[0]} =~ ^$stamp\ Starting\ server\ on\ port\ 8080$ ]] || fail "line 1: ${lines[0]}"
[[ ${lines[1]} == *" GET /api/healthz?big=$big" ]] || fail "line 2 is not the large line, whole: ${lines[1]:0:100}"
accepts=$((${#lines[@]} - 2))
[ "$accepts" -ge 3 ] && [ "$accepts" -le 8 ] || fail "want 3 to 8 accept-error lines, got $accepts: $(cut -c 1-120 "$work/lines")"
want=5
for line in "${lines[@]:2}"; do
  [[ $line =~ ^$stamp\ http:\ Accept\ error:\ accept\ tcp\ \[::\]:8080:\ accept4:\ too\ many\ open\ files\;\ retrying\ in\ ([0-9]+)(ms|s)$ ]] ||
    fail "not a whole accept-error line: $line"
  ms=${BASH_REMATCH[1]}
  [ "${BASH_REMATCH[2]}" = s ] && ms=$((ms * 1000))
  [ "$ms" -eq "$want" ] || fail "delay ${ms}ms, want ${want}ms: $line"
  want=$((want * 2 > 1000 ? 1000 : want * 2))
done
echo "accept_stalled_log: ok"
