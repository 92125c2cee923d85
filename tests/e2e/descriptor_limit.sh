#!/usr/bin/env bash
# Under a low limit on open files the server starts fewer event loops, so
# that descriptors are left for connections, and serves; with too few
# descriptors for even one loop it ends the one fatal way: its line through
# the logger and exit status 1, never an abort.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/web"
cd "$work"

# 16 descriptors, soft = hard, on every CPU of the machine (a loop per CPU
# would need two descriptors each).
prlimit --nofile=16:16 "$bin" 2>"$work/sixteen.err" &
pid=$!
wait_for_port || fail "server did not start under 16 descriptors: $(cat "$work/sixteen.err")"
for _ in 1 2 3; do
  body=$(curl -s -m 5 http://127.0.0.1:8080/api/healthz) || fail "no answer under 16 descriptors"
  [ "$body" = OK ] || fail "healthz under 16 descriptors: $body"
done
kill -0 $pid 2>/dev/null || fail "the server ended under 16 descriptors"
kill $pid
wait $pid 2>/dev/null
pid=

# 5: standard input, output and error, the listener, and one epoll set; the
# loop's wake-up descriptor does not fit. A sanitizer's runtime needs
# descriptors of its own (UndefinedBehaviorSanitizer opens a pipe to check
# memory), so a sanitizer build stops here.
if { nm "$bin"; nm -D "$bin"; } 2>/dev/null | grep -qE '__(asan|tsan)_init'; then
  echo "descriptor_limit: ok (5 descriptors skipped for a sanitizer build)"
  exit 0
fi
prlimit --nofile=5:5 "$bin" 2>"$work/five.err"
status=$?
[ $status -eq 1 ] || fail "exit status $status under 5 descriptors, want 1: $(cat "$work/five.err")"
mapfile -t lines <"$work/five.err"
[ ${#lines[@]} -eq 2 ] || fail "want two lines, got: $(cat "$work/five.err")"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
[[ ${lines[0]} =~ ^$stamp\ Starting\ server\ on\ port\ 8080$ ]] || fail "line 1: ${lines[0]}"
[[ ${lines[1]} =~ ^$stamp\ event\ loop:\ cannot\ create\ epoll\ or\ eventfd:\ too\ many\ open\ files$ ]] ||
  fail "line 2: ${lines[1]}"
echo "descriptor_limit: ok"
