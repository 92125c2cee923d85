#!/usr/bin/env bash
# Makes the fresh Debian 12 that tests/fresh/run.sh starts from, as a tar
# file: what debootstrap's default variant installs (the packages of priority
# required and important) and nothing else, as on a machine just installed.
# debootstrap runs in a mount namespace of its own, so that whatever it
# mounts in the root ends with it, however it ends.
# Usage: tests/fresh/make-root.sh OUT.tar [MIRROR]
set -euo pipefail
out=$1
mirror=${2:-http://deb.debian.org/debian}
tmp=$(mktemp -d "$(dirname "$out")/fresh-root.XXXXXX")
trap 'rm -rf --one-file-system "$tmp"' EXIT

started=$EPOCHREALTIME
unshare --mount --propagation private \
  debootstrap bookworm "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1 || {
  tail -20 "$tmp/debootstrap.log" >&2
  exit 1
}
tar -C "$tmp/root" --xattrs --xattrs-include='*' -cf "$tmp/root.tar" .
mv "$tmp/root.tar" "$out"
now=$EPOCHREALTIME
tenths=$(((${now/[.,]/} - ${started/[.,]/}) / 100000))
printf '  %-70s %6s s\n' "debootstrap bookworm (default variant) from $mirror" "$((tenths / 10)).$((tenths % 10))"
