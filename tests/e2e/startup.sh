#!/usr/bin/env bash
# The real binary: the start-up line, serving on 8080 over IPv4 and IPv6, its
# limit on open files, and the fatal line with exit status 1 when the port is
# taken.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/web"
cd "$work"

# Started with a low soft limit on open files: it takes the hard one, so that
# it is not capped at a thousand or so connections.
prlimit --nofile=256:4096 "$bin" 2>"$work/first.err" &
pid=$!
wait_for_port || fail "server did not start"
grep -Eq '^Max open files +4096 +4096 ' /proc/$pid/limits || fail "open files: $(grep 'open files' /proc/$pid/limits)"
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Starting server on port 8080' "$work/first.err" ||
  fail "start-up line: $(cat "$work/first.err")"
[ "$(wc -l <"$work/first.err")" -eq 1 ] || fail "more than the start-up line: $(cat "$work/first.err")"

body=$(curl -s http://127.0.0.1:8080/api/healthz) || fail "curl over IPv4"
[ "$body" = "OK" ] || fail "healthz over IPv4 said: $body"
if ip -6 addr show dev lo | grep -q '::1'; then
  body=$(curl -s 'http://[::1]:8080/api/healthz') || fail "curl over IPv6"
  [ "$body" = "OK" ] || fail "healthz over IPv6 said: $body"
fi

# A second server finds the port taken.
"$bin" 2>"$work/second.err"
status=$?
[ $status -eq 1 ] || fail "exit status $status, want 1"
mapfile -t lines <"$work/second.err"
[ ${#lines[@]} -eq 2 ] || fail "want two lines, got: $(cat "$work/second.err")"
[[ ${lines[0]} =~ ^[0-9/]{10}\ [0-9:]{8}\ Starting\ server\ on\ port\ 8080$ ]] || fail "line 1: ${lines[0]}"
[[ ${lines[1]} =~ ^[0-9/]{10}\ [0-9:]{8}\ listen\ tcp\ :8080:\ bind:\ address\ already\ in\ use$ ]] ||
  fail "line 2: ${lines[1]}"

# A termination signal ends the process without a line.
before=$(wc -l <"$work/first.err")
kill -TERM $pid
wait $pid
status=$?
[ $status -eq 143 ] || fail "killed by SIGTERM: status $status, want 143"
[ "$(wc -l <"$work/first.err")" -eq "$before" ] || fail "lines after the signal: $(cat "$work/first.err")"
echo "startup: ok"
