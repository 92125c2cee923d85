#!/usr/bin/env bash
# A connection accepted when no memory can be had for it (its frame) is lost
# alone: it is closed with its panic line, the loop goes on accepting, and the
# server serves again once memory can be had. The address-space limit is
# lowered to what the running server has mapped, so that the next block of
# connection frames cannot be mapped.
# Sanitizer builds map memory of their own, so they skip (status 77).
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
skip_sanitizer_build accept_no_memory "$bin"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/web"
cd "$work"

# One loop, so that its block of frames (64 KiB, some 300 connections) fills.
taskset -c 0 "$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"
mapped=$(awk '/^VmSize:/ {print $2}' "/proc/$pid/status")
prlimit --pid "$pid" --as=$((mapped * 1024)): || fail "cannot lower the address-space limit"
ulimit -n 2048 2>/dev/null
fds=()
for _ in $(seq 1 800); do
  exec {fd}<>/dev/tcp/127.0.0.1/8080 || fail "cannot connect"
  fds+=("$fd")
done
sleep 1
for fd in "${fds[@]}"; do exec {fd}>&-; done
prlimit --pid "$pid" --as=unlimited: || fail "cannot raise the address-space limit"
body=$(curl -s -m 5 http://127.0.0.1:8080/api/healthz) || fail "no service once memory could be had: $(tail -3 "$work/err")"
[ "$body" = OK ] || fail "healthz: $body"
kill -0 "$pid" || fail "the server has gone"
kill $pid
wait $pid 2>/dev/null

lost=$(grep -cE '^[0-9/]{10} [0-9:]{8} http: panic serving 127\.0\.0\.1:[0-9]+: std::bad_alloc$' "$work/err")
[ "$lost" -ge 1 ] || fail "no panic line for a lost connection: $(cut -c 21- "$work/err" | head -5)"
grep -q 'GET /api/healthz' "$work/err" || fail "the request after was not logged"
echo "accept_no_memory: ok ($lost connections lost)"
