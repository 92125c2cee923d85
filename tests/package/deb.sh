#!/usr/bin/env bash
# The Debian package, installed with dpkg into scratch roots (its maintainer
# scripts run with DPKG_ROOT set, so the machine's own systemd is left alone):
# the first installation puts the sample site in /var/lib/tovrin/web, or keeps
# a site that is already there; an upgrade and a reinstallation never touch
# the site; a purge removes only the sample files that were left unchanged.
# Usage: tests/package/deb.sh build-pkg/package/tovrin_VERSION_ARCH.deb
set -u
source "$(dirname "$0")/../e2e/lib.bash"
deb=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An empty dpkg database under $1.
new_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers"
  : >"$1/var/lib/dpkg/status"
  : >"$1/var/lib/dpkg/available"
}
dpkg_in() {
  local root=$1
  shift
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg $*: $(cat "$work/dpkg.out")"
}

# The same package with a later version and another sample page: what an
# upgrade brings.
dpkg-deb -R "$deb" "$work/next" || fail "cannot unpack $deb"
sed -i 's/^Version: \(.*\)$/Version: \1+next/' "$work/next/DEBIAN/control"
echo '<p>the next sample</p>' >"$work/next/usr/share/tovrin/web/index.html"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null || fail "cannot build the later package"

# First installation: the sample site, as shipped, where the unit serves it.
root=$work/a
new_root "$root"
dpkg_in "$root" -i "$deb"
site=$root/var/lib/tovrin/web
[ -x "$root/usr/bin/tovrin" ] || fail "no /usr/bin/tovrin"
grep -qx 'WorkingDirectory=-/var/lib/tovrin' "$root/lib/systemd/system/tovrin.service" ||
  fail "the unit does not serve /var/lib/tovrin: $(grep WorkingDirectory "$root/lib/systemd/system/tovrin.service")"
diff -r "$root/usr/share/tovrin/web" "$site" >/dev/null || fail "the site is not the sample after the first install"
for f in lib/systemd/system/tovrin@.service lib/systemd/system/tovrin-netns@.service usr/share/man/man8/tovrin.8.gz; do
  [ -f "$root/$f" ] || fail "no /$f"
done
# The licence, where Debian looks for it, in the machine-readable format.
copyright=$root/usr/share/doc/tovrin/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable: $(head -1 "$copyright")"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no MIT (Expat) licence"
grep -qx 'Copyright: 2026 Tovrin developers' "$copyright" || fail "the copyright file names no holder"

# The operator's changes: an edited page, a new file, a removed one.
echo '<p>our own page</p>' >"$site/index.html"
echo 'ours' >"$site/files/mine.txt"
rm "$site/files/readme.txt"
snapshot() { (cd "$site" && find . -print0 | sort -z | xargs -0 md5sum 2>/dev/null; find . | sort); }
before=$(snapshot)

dpkg_in "$root" -i "$deb"
[ "$(snapshot)" = "$before" ] || fail "a reinstallation changed the site"
dpkg_in "$root" -i "$work/next.deb"
[ "$(snapshot)" = "$before" ] || fail "an upgrade changed the site"
grep -q 'the next sample' "$root/usr/share/tovrin/web/index.html" || fail "the upgrade did not install its sample"

# Removal keeps the site; a purge removes the unchanged sample files and the
# folders left empty, and keeps the operator's.
dpkg_in "$root" -r tovrin
[ "$(snapshot)" = "$before" ] || fail "a removal changed the site"
[ ! -e "$root/usr/bin/tovrin" ] || fail "the removal left the binary"
dpkg_in "$root" -P tovrin
[ "$(cat "$site/index.html")" = '<p>our own page</p>' ] || fail "the purge removed the edited page"
[ "$(cat "$site/files/mine.txt")" = 'ours' ] || fail "the purge removed the operator's file"
left=$(cd "$site" && find . | sort | tr '\n' ' ')
[ "$left" = '. ./files ./files/mine.txt ./index.html ' ] || fail "after the purge the site holds: $left"
[ ! -e "$root/var/lib/tovrin/sample.md5sums" ] || fail "the purge left its list of sample files"

# A site that is already there at the first installation stays as it is, and
# a purge leaves it whole.
root=$work/b
new_root "$root"
mkdir -p "$root/var/lib/tovrin/web"
echo 'prepared' >"$root/var/lib/tovrin/web/index.html"
dpkg_in "$root" -i "$deb"
left=$(cd "$root/var/lib/tovrin/web" && find . | sort | tr '\n' ' ')
[ "$left" = '. ./index.html ' ] || fail "the first install added to a prepared site: $left"
[ "$(cat "$root/var/lib/tovrin/web/index.html")" = prepared ] || fail "the first install replaced a prepared site"
dpkg_in "$root" -P tovrin
[ "$(cat "$root/var/lib/tovrin/web/index.html")" = prepared ] || fail "the purge removed a prepared site"

# An untouched sample site goes with a purge, and the folder with it.
root=$work/c
new_root "$root"
dpkg_in "$root" -i "$deb"
dpkg_in "$root" -P tovrin
[ ! -e "$root/var/lib/tovrin" ] || fail "the purge left: $(find "$root/var/lib/tovrin")"
echo "package: ok (first install, reinstall, upgrade, removal and purge in scratch roots)"
