#!/usr/bin/env bash
# The real binary under strace while it serves every kind of reply (files,
# ranges, listings, redirects, errors, the health check and the
# administration routes, a malformed request): every system call it makes
# must pass the SystemCallFilter= lines of the service unit, expanded with
# systemd-analyze. A call outside them would kill the service.
# Sanitizer builds make calls of their own, so they skip (status 77).
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
repo=$(readlink -f "$2")
skip_sanitizer_build syscall_filter "$bin"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
cp -r "$repo/web" "$work/web"
cd "$work"

# The names that a list of filter items stands for, groups expanded.
expand() {
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      expand $(systemd-analyze syscall-filter --no-pager "$item" | awk 'NR > 1 && $1 !~ /^#/ { print $1 }')
    else
      echo "$item"
    fi
  done
}
allow=() deny=()
while IFS= read -r line; do
  value=${line#SystemCallFilter=}
  if [[ $value == "~"* ]]; then deny+=(${value#"~"}); else allow+=($value); fi
done < <(grep '^SystemCallFilter=' "$repo/deploy/tovrin.service.in")
[ ${#allow[@]} -gt 0 ] && [ ${#deny[@]} -gt 0 ] || fail "no SystemCallFilter= lines in the unit"
expand "${allow[@]}" | sort -u >"$work/allowed.all"
expand "${deny[@]}" | sort -u >"$work/denied"
comm -23 "$work/allowed.all" "$work/denied" >"$work/allowed"

strace -f -qq -c -o "$work/summary" "$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"
base=http://127.0.0.1:8080
for args in "$base/app/" "$base/app/files/" "-r 0-3 $base/app/files/readme.txt" \
    "-r 0-1,4-5 $base/app/files/readme.txt" "-I $base/app/css/site.css" "$base/app/img/logo.svg" \
    "$base/app" "$base/app/missing" "$base/api/healthz" "$base/admin/metrics" "-X POST $base/admin/reset" \
    "$base/nowhere" "-X DELETE $base/api/healthz"; do
  curl -s -o /dev/null $args || fail "curl $args"
done
# A header block of 300 KB arrives in many reads: the connection's buffer
# grows in a mapping of its own (mmap, mremap, munmap).
{ printf 'X-Big: '; head -c 300000 /dev/zero | tr '\0' a; echo; } >"$work/big-header"
curl -s -o /dev/null -H @"$work/big-header" "$base/api/healthz" || fail "curl with a large header"
exec 3<>/dev/tcp/127.0.0.1/8080 && printf 'GARBAGE\r\n\r\n' >&3 && cat <&3 >/dev/null
exec 3>&-
kill -TERM "$(pgrep -P $pid)"
wait $pid
# strace -c: a table whose last column is the call's name, between dashed rules.
awk '/^-/ { rule++; next } rule == 1 { print $NF }' "$work/summary" | sort -u >"$work/called"
[ "$(wc -l <"$work/called")" -gt 10 ] || fail "strace saw too few calls: $(cat "$work/summary")"
outside=$(comm -23 "$work/called" "$work/allowed")
[ -z "$outside" ] || fail "calls outside the unit's filter: $outside"
echo "syscall_filter: ok ($(wc -l <"$work/called") distinct calls, all inside the filter)"
