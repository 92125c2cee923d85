#!/usr/bin/env bash
# With its descriptors used up the server backs off and says so (5ms, 10ms,
# ...), and serves again once descriptors are free. A standard error whose
# reader has gone ends the process with SIGPIPE.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; exec 9>&- 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/web"
cd "$work"

# Room for stdio, the listener, the epoll sets and a handful of connections.
loops=2
taskset -c 0-$((loops - 1)) prlimit --nofile=16:16 "$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"
wait_for_probe_closed $pid || fail "the port's probe was not closed"

# Hold idle connections until accepting fails.
fds=()
for i in $(seq 1 20); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
  fds+=("$fd")
done
sleep 0.3
grep -Eq 'http: Accept error: accept tcp \[::\]:8080: accept4: too many open files; retrying in 5ms$' "$work/err" ||
  fail "no back-off line: $(cat "$work/err")"
grep -Eq 'retrying in 10ms$' "$work/err" || fail "delay did not double: $(cat "$work/err")"
for fd in "${fds[@]}"; do exec {fd}>&-; done
sleep 1.2
body=$(curl -s -m 5 http://127.0.0.1:8080/api/healthz) || fail "no service after descriptors came free"
[ "$body" = OK ] || fail "healthz: $body"
kill $pid; wait $pid 2>/dev/null

# Standard error into a pipe whose reader has gone: the next line ends the process.
mkfifo "$work/pipe"
( exec 3<"$work/pipe"; head -n 1 <&3 >/dev/null ) &
reader=$!
"$bin" 2>"$work/pipe" &
pid=$!
wait $reader
wait_for_port || fail "server did not start the second time"
curl -s -m 2 http://127.0.0.1:8080/api/healthz >/dev/null
wait $pid
status=$?
[ $status -eq $((128 + 13)) ] || fail "exit status $status after a broken standard error, want 141 (SIGPIPE)"
echo "accept_backoff: ok"
