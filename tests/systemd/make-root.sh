#!/usr/bin/env bash
# Makes the Debian 12 root that tests/systemd/run.sh boots, as a tar file:
# debootstrap's minimal base with systemd as init, and Debian's haproxy and
# the package's own dependencies downloaded into apt's cache beside it, so
# that the test installs them with apt inside a container that has no
# network but its own loopback.
# Usage: tests/systemd/make-root.sh OUT.tar [MIRROR]
set -euo pipefail
out=$1
mirror=${2:-http://deb.debian.org/debian}
tmp=$(mktemp -d "$(dirname "$out")/systemd-root.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

debootstrap --variant=minbase \
  --include=systemd,systemd-sysv,dbus,iproute2,curl,openssl,procps \
  bookworm "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 || {
  tail -20 "$tmp/debootstrap.log" >&2
  exit 1
}
# The root's apt lists and haproxy's packages, fetched now while the host's
# network is at hand.
chroot "$root" apt-get update -qq
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only haproxy socat daemontools >/dev/null
echo tovrin-test >"$root/etc/hostname"
tar -C "$root" -cf "$tmp/root.tar" .
mv "$tmp/root.tar" "$out"
