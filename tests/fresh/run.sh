#!/usr/bin/env bash
# The first day on a fresh machine: in a new copy of a fresh Debian 12 root
# (tests/fresh/make-root.sh), the first steps of README.md (its block under
# "## On a fresh Debian 12") run as written, as root, with TOVRIN_GIT set to
# a clone of this repository's committed HEAD (uncommitted changes stay
# out); then `make test` where they leave off, and a goal's missing packages
# for a user without sudo (tests/fresh/steps.bash). All of it in a chroot in
# mount and PID namespaces of its own, so that no mount reaches the host and
# no process outlives the test, however it ends.
# Prints each step with its time, then ctest's summary; the output of every
# step is in LOG (default: fresh.log beside ROOT.tar).
# Usage: tests/fresh/run.sh ROOT.tar [LOG]  (as root)
set -u
here=$(readlink -f "$(dirname "$0")")
src=$(readlink -f "$here/../..")
root_tar=$(readlink -f "$1")
log=$(readlink -f "${2:-$(dirname "$root_tar")/fresh.log}")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "a chroot needs root"
work=$(mktemp -d "$(dirname "$root_tar")/fresh.XXXXXX")
root=$work/root
ns_pid=
started=$EPOCHREALTIME

seconds_since() {
  local now=$EPOCHREALTIME
  local tenths=$(((${now/[.,]/} - ${1/[.,]/}) / 100000))
  echo "$((tenths / 10)).$((tenths % 10))"
}
# Processes whose root directory is in the work tree, and mounts under it.
leftover_processes() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $r == "$work" || $r == "$work"/* ]] && echo "${p#/proc/}"
  done
}
leftover_mounts() { awk -v w="$work" '$5 == w || index($5, w "/") == 1 { print $5 }' /proc/self/mountinfo; }

# However the test ends: the namespaces end (the first process in them is
# killed with unshare, and takes every other with it), then the copy of the
# root goes, unless something is still mounted in it.
cleanup() {
  if [ -n "$ns_pid" ]; then
    kill -KILL "$ns_pid" 2>/dev/null
    wait "$ns_pid" 2>/dev/null
  fi
  for _ in $(seq 1 100); do
    [ -z "$(leftover_processes)" ] && break
    sleep 0.1
  done
  local procs mounts
  procs=$(leftover_processes)
  mounts=$(leftover_mounts)
  if [ -n "$procs" ] || [ -n "$mounts" ]; then
    echo "FAIL: left behind: processes ${procs:-none}; mounts ${mounts:-none}; $work kept" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ok() { printf '  %-70s %6s s\n' "$1" "$(seconds_since "$2")"; }

t=$EPOCHREALTIME
mkdir "$root"
tar -C "$root" --xattrs --xattrs-include='*' -xf "$root_tar" || fail "cannot unpack $root_tar"
ok "a new copy of the fresh Debian 12 root" "$t"

# The address that the first steps clone from: a bare repository in the
# root holding this repository's HEAD as its only branch.
t=$EPOCHREALTIME
head=$(git -C "$src" rev-parse HEAD) || fail "no commit in $src"
{ git init -q --bare "$root/srv/tovrin.git" &&
  git -C "$src" push -q "$root/srv/tovrin.git" "$head:refs/heads/main" &&
  git -C "$root/srv/tovrin.git" symbolic-ref HEAD refs/heads/main; } || fail "cannot make the repository to clone"
note=
[ -z "$(git -C "$src" status --porcelain)" ] || note=", uncommitted changes left out"
ok "TOVRIN_GIT=/srv/tovrin.git: HEAD ${head:0:12}$note" "$t"

# The README's first steps: the fenced block after its heading, as written.
readme_steps=$(git -C "$src" show "$head:README.md" | awk '
  /^## On a fresh Debian 12$/ { under = 1; next }
  under && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }')
[ -n "$readme_steps" ] || fail "README.md has no block of first steps under '## On a fresh Debian 12'"
# shellcheck disable=SC2016 # the variable's name, as the block spells it
grep -qF '"$TOVRIN_GIT"' <<<"$readme_steps" || fail "the README's first steps do not clone \"\$TOVRIN_GIT\""

# A login shell's environment, nothing of the host's (no MAKEFLAGS, no
# locale the root lacks).
unshare --mount --pid --fork --kill-child --propagation private \
  bash "$here/chroot.sh" "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TOVRIN_GIT=/srv/tovrin.git \
  bash -c "$(cat "$here/steps.bash")" steps "$readme_steps" 3>&1 >"$log" 2>&1 </dev/null &
ns_pid=$!
wait "$ns_pid"
status=$?
ns_pid=
echo "fresh: $( [ $status -eq 0 ] && echo ok || echo FAILED) in $(seconds_since "$started") s (every step's output: $log)"
# ctest's summary, and what follows it when tests failed.
sed -n '/tests passed, [0-9]* tests failed out of/,/^Total Test time/p;/The following tests FAILED/,/^[^[:space:]]/p' "$log"
if [ $status -ne 0 ]; then
  echo "--- the end of $log:"
  tail -40 "$log"
  exit 1
fi
