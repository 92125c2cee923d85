#!/usr/bin/env bash
# `make install` into a staging root (DESTDIR): the files it lays out, the
# site root filled with the sample only where none exists, and the service
# units checked offline: `systemd-analyze verify` with nothing to say on each,
# `systemd-analyze security` rating the server's units (tovrin.service and
# an instance of tovrin@.service) 2.0 ("OK") or better and the namespace
# helper no worse than today, and the instance template running the single
# unit's [Service] section but for its network namespace.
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
[ -f "$root$prefix/share/man/man8/tovrin.8.gz" ] || fail "no man page in $prefix/share/man/man8"
[ ! -e "$root$prefix/share/man/man1/tovrin.1.gz" ] || fail "a man page in section 1"
zcat "$root$prefix/share/man/man8/tovrin.8.gz" | grep -q '^\.TH TOVRIN 8 ' || fail "the man page is not of section 8"
for u in tovrin@.service tovrin-netns@.service; do
  [ -f "$root$unit_dir/$u" ] || fail "no $unit_dir/$u"
done
grep -qx 'Documentation=man:tovrin(8) .*' "$unit" || fail "Documentation: $(grep Documentation "$unit")"

# The instance template is the single unit with a network namespace: the same
# [Service] lines, comments aside, but for NetworkNamespacePath=.
service_lines() { sed -n '/^\[Service\]$/,/^\[/p' "$1" | grep -v '^#' | grep -v '^$'; }
diff <(service_lines "$unit") \
  <(service_lines "$root$unit_dir/tovrin@.service" | grep -vx 'NetworkNamespacePath=/run/netns/tovrin%i') >"$work/svc.diff" ||
  fail "tovrin@.service runs another [Service] than tovrin.service: $(cat "$work/svc.diff")"
grep -qx 'NetworkNamespacePath=/run/netns/tovrin%i' "$root$unit_dir/tovrin@.service" || fail "tovrin@.service has no namespace"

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
# The commands of the units' Exec lines (the shell of the site check, `ip`)
# must be there too, and the man page of Documentation= is the one installed.
mkdir -p "$root/bin"
cp -L /bin/sh /bin/ip "$root/bin/"
export MANPATH=$root$prefix/share/man
# The rating a unit must reach at most, in tenths: 2.0 for the units that run
# the server, 3.9 for the helper that names a namespace as root (what it rates
# today; it cannot have a mount namespace of its own, see its unit).
declare -A max_rating=([tovrin.service]=20 [tovrin@1.service]=20 [tovrin-netns@1.service]=39)
declare -A rating=()
for name in tovrin.service tovrin@1.service tovrin-netns@1.service; do
  out=$(systemd-analyze verify --root="$root" "$unit_dir/$name" 2>&1)
  status=$?
  [ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify $name (status $status): $out"
  echo "systemd-analyze verify $name: no finding"

  limit=${max_rating[$name]}
  out=$(systemd-analyze security --offline=true --root="$root" --threshold=$limit "$unit_dir/$name" 2>&1)
  status=$?
  line=$(grep 'Overall exposure level' <<<"$out")
  echo "systemd-analyze security: ${line#→ }"
  [ $status -eq 0 ] || fail "$name: security rating above $limit tenths (status $status): $out"
  [[ $line =~ level\ for\ ${name//./\\.}:\ ([0-9]+)\.([0-9])\ OK ]] || fail "no rating: $out"
  rating[$name]=$(( BASH_REMATCH[1] * 10 + BASH_REMATCH[2] ))
  [ "${rating[$name]}" -le "$limit" ] || fail "rated $line"
done
[ "${rating[tovrin@1.service]}" -eq "${rating[tovrin.service]}" ] ||
  fail "an instance rates ${rating[tovrin@1.service]} tenths, the single unit ${rating[tovrin.service]}"
echo "install: ok"
