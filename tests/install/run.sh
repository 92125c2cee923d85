#!/usr/bin/env bash
# `make install` into a staging root (DESTDIR): the files it lays out, the
# site root filled with the sample only where none exists, and the service
# unit checked offline: `systemd-analyze verify` with nothing to say, and
# `systemd-analyze security` rating it 2.0 ("OK") or better.
# Usage: tests/install/run.sh BUILD_DIR SOURCE_DIR PREFIX UNIT_DIR SITE_ROOT
set -u
source "$(dirname "$0")/../e2e/lib.bash"
build=$(readlink -f "$1")
src=$(readlink -f "$2")
prefix=$3
unit_dir=$4
site_root=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

install_into() {
  DESTDIR="$root" cmake --install "$build" >"$work/install.out" 2>&1 &&
    DESTDIR="$root" cmake --install "$build" --component site-root >>"$work/install.out" 2>&1 ||
    fail "install: $(cat "$work/install.out")"
}
install_into

[ -x "$root$prefix/bin/tovrin" ] || fail "no $prefix/bin/tovrin"
cmp -s "$root$prefix/bin/tovrin" "$build/tovrin" || fail "the installed binary is not the one built"
diff -r "$src/web" "$root$prefix/share/tovrin/web" >/dev/null || fail "the sample site differs from web/"
cmp -s "$src/README.md" "$root$prefix/share/doc/tovrin/README.md" || fail "no README"
examples=$root$prefix/share/doc/tovrin/examples
cmp -s "$src/deploy/haproxy.cfg" "$examples/haproxy.cfg" || fail "no examples/haproxy.cfg"
[ -x "$examples/rolling-restart" ] && cmp -s "$src/deploy/rolling-restart" "$examples/rolling-restart" ||
  fail "no executable examples/rolling-restart"
unit=$root$unit_dir/tovrin.service
[ -f "$unit" ] || fail "no $unit_dir/tovrin.service"
grep -qx "ExecStart=$prefix/bin/tovrin" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "WorkingDirectory=${site_root%/web}" "$unit" || fail "WorkingDirectory: $(grep WorkingDirectory "$unit")"
diff -r "$src/web" "$root$site_root" >/dev/null || fail "the site root is not the sample site"

# A second install leaves an existing site as the operator made it.
echo 'our own page' >"$root$site_root/index.html"
rm "$root$site_root/files/readme.txt"
install_into
[ "$(cat "$root$site_root/index.html")" = 'our own page' ] || fail "a second install replaced the site's index page"
[ ! -e "$root$site_root/files/readme.txt" ] || fail "a second install put back a removed file"

# systemd-analyze resolves the unit's dependencies (multi-user.target and
# the targets behind it) and its ExecStart inside the staging root.
sys_units=$(readlink -f /lib/systemd/system)
mkdir -p "$root/usr/lib/systemd"
cp -r "$sys_units" "$root/usr/lib/systemd/system"
[ -e "$root/lib" ] || ln -s usr/lib "$root/lib"
out=$(systemd-analyze verify --root="$root" "$unit_dir/tovrin.service" 2>&1)
status=$?
[ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $status): $out"
echo "systemd-analyze verify: no finding"

out=$(systemd-analyze security --offline=true --root="$root" --threshold=20 "$unit_dir/tovrin.service" 2>&1)
status=$?
line=$(grep 'Overall exposure level' <<<"$out")
echo "systemd-analyze security: ${line#→ }"
[ $status -eq 0 ] || fail "security rating above 2.0 (status $status): $out"
[[ $line =~ level\ for\ tovrin\.service:\ ([0-9]+)\.([0-9])\ OK ]] || fail "no rating: $out"
[ $(( BASH_REMATCH[1] * 10 + BASH_REMATCH[2] )) -le 20 ] || fail "rated $line"
echo "install: ok"
