#!/usr/bin/env bash
# Runs COMMAND as root in the directory tree ROOT, as on a machine of its
# own: /proc of this PID namespace, the host's /sys, /dev and /dev/pts, and
# the host's /etc/resolv.conf so that apt reaches Debian's archive. Meant to
# run as the first process of private mount and PID namespaces (unshare
# --mount --pid --fork): the mounts are in that mount namespace only, and
# every process left in the root ends when this one does.
# Usage: chroot.sh ROOT COMMAND...
set -euo pipefail
root=$1
shift
[ "$$" -eq 1 ] || { echo "chroot.sh: not the first process of a PID namespace" >&2; exit 1; }
# Nothing mounted here reaches the host's mount table, even where a mount
# point of the host is shared.
mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
[ -e "$root/dev/pts/ptmx" ] || mount -t devpts devpts "$root/dev/pts"
rm -f "$root/etc/resolv.conf"
touch "$root/etc/resolv.conf"
mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
# Not exec: as the first process this shell stays to reap the orphans that
# the command leaves, as an init does.
chroot "$root" "$@" &
wait $!
