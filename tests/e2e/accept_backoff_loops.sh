#!/usr/bin/env bash
# Every event loop accepts, and descriptors run out for the process as a
# whole: with several loops the back-off still reads as one, a line per
# pause with the delay doubling from 5ms, never the same delay written once
# by each loop.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/web"
cd "$work"

loops=4
[ "$(nproc)" -lt $loops ] && loops=$(nproc)
taskset -c 0-$((loops - 1)) prlimit --nofile=32:32 "$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"
wait_for_probe_closed $pid || fail "the port's probe was not closed"

# Hold idle connections until accepting fails, long enough for the delay to
# pass 320ms (5 + 10 + ... + 320 ms is 635 ms).
fds=()
for _ in $(seq 1 40); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
  fds+=("$fd")
done
sleep 1.5
# The lines of the pause; once descriptors come free, accepting succeeds and
# a later failure starts again at 5ms.
cp "$work/err" "$work/held"
for fd in "${fds[@]}"; do exec {fd}>&-; done
body=$(curl -s -m 5 http://127.0.0.1:8080/api/healthz) || fail "no service after descriptors came free"
[ "$body" = OK ] || fail "healthz: $body"
kill $pid
wait $pid 2>/dev/null

mapfile -t lines < <(grep 'http: Accept error' "$work/held")
[ ${#lines[@]} -ge 6 ] || fail "want at least 6 accept-error lines, got: $(cat "$work/err")"
# Each delay doubles the one before, up to 1s, or starts again at 5ms where
# an accept succeeded in between (a descriptor came free for a moment); one
# line per loop would repeat a delay.
want=5 prev=0 longest=0
for line in "${lines[@]}"; do
  [[ $line =~ accept4:\ too\ many\ open\ files\;\ retrying\ in\ ([0-9]+)(ms|s)$ ]] || fail "not an accept-error line: $line"
  ms=${BASH_REMATCH[1]}
  [ "${BASH_REMATCH[2]}" = s ] && ms=$((ms * 1000))
  if [ "$ms" -ne "$want" ] && { [ "$ms" -ne 5 ] || [ "$prev" -eq 5 ]; }; then
    fail "delay ${ms}ms after ${prev}ms: $(cut -c 21- "$work/held")"
  fi
  [ "$ms" -gt "$longest" ] && longest=$ms
  prev=$ms
  want=$((ms * 2 > 1000 ? 1000 : ms * 2))
done
[ "$longest" -ge 80 ] || fail "the delay never reached 80ms: $(cut -c 21- "$work/held")"
echo "accept_backoff_loops: ok"
