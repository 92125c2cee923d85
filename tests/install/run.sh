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
cmp -s "$src/deploy/haproxy.cfg" "$root$prefix/share/tovrin/haproxy.cfg" || fail "no share/tovrin/haproxy.cfg"
[ -x "$root$prefix/sbin/tovrin-rolling-restart" ] && cmp -s "$src/deploy/rolling-restart" "$root$prefix/sbin/tovrin-rolling-restart" ||
  fail "no executable sbin/tovrin-rolling-restart"
[ -x "$root$prefix/libexec/tovrin/tovrin-instance" ] || fail "no executable libexec/tovrin/tovrin-instance"
cmp -s "$src/deploy/haproxy-sandbox.conf" "$root$unit_dir/haproxy.service.d/tovrin-sandbox.conf" ||
  fail "no drop-in $unit_dir/haproxy.service.d/tovrin-sandbox.conf"
unit=$root$unit_dir/tovrin.service
[ -f "$unit" ] || fail "no $unit_dir/tovrin.service"
grep -qx "ExecStart=$prefix/bin/tovrin" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "WorkingDirectory=-${site_root%/web}" "$unit" || fail "WorkingDirectory: $(grep WorkingDirectory "$unit")"
diff -r "$src/web" "$root$site_root" >/dev/null || fail "the site root is not the sample site"
[ -f "$root$prefix/share/man/man8/tovrin.8.gz" ] || fail "no man page in $prefix/share/man/man8"
[ ! -e "$root$prefix/share/man/man1/tovrin.1.gz" ] || fail "a man page in section 1"
zcat "$root$prefix/share/man/man8/tovrin.8.gz" | grep -q '^\.TH TOVRIN 8 ' || fail "the man page is not of section 8"
for u in tovrin@.service tovrin-netns@.service tovrin-certificate.service tovrin-log@.socket tovrin-log@.service \
  tovrin-haproxy-log.socket tovrin-haproxy-log@.service haproxy.service.d/tovrin-log.conf; do
  [ -f "$root$unit_dir/$u" ] || fail "no $unit_dir/$u"
done
grep -qx 'Documentation=man:tovrin(8) .*' "$unit" || fail "Documentation: $(grep Documentation "$unit")"

# The instance template is the single unit with a network namespace, its
# number and a drain before the stop: the same [Service] lines, comments
# aside, but for those.
service_lines() { sed -n '/^\[Service\]$/,/^\[/p' "$1" | grep -v '^#' | grep -v '^$'; }
instance=$root$unit_dir/tovrin@.service
helper=$prefix/libexec/tovrin/tovrin-instance
instance_only=("NetworkNamespacePath=/run/netns/tovrin%i" "ExecStop=+$helper drain %i" "TimeoutStopSec=320s")
for line in "${instance_only[@]}"; do
  grep -qxF "$line" "$instance" || fail "tovrin@.service has no line $line"
done
diff <(service_lines "$unit") \
  <(service_lines "$instance" | grep -vxF "${instance_only[@]/#/-e}" |
    sed -e 's/^\(ExecStartPost=.* started\) %i$/\1/' -e 's#^StandardError=file:/run/tovrin-log/%i$#StandardError=file:/run/tovrin-log/single#') \
  >"$work/svc.diff" || fail "tovrin@.service runs another [Service] than tovrin.service: $(cat "$work/svc.diff")"

# The server sees the site, its binary and libraries and the media-type
# tables, little else: every file that the media-type table may read and
# every library the binary loads is in a tree the unit binds.
binds=$(sed -n 's/^BindReadOnlyPaths=//p' "$unit" | tr ' ' '\n' | sed 's/^-//')
grep -qx '^TemporaryFileSystem=/usr:ro /etc:ro /var:ro /run:ro .*' "$unit" || fail "the unit shows the server all of /usr, /etc, /var or /run"
bound() {
  local p=$1 b
  for b in $binds; do [[ $p == "$b" || $p == "$b"/* ]] && return 0; done
  return 1
}
tables=$(grep -o '"/[a-z/0-9.]*\(globs2\|mime\.types\)"' "$src/src/content/media_types.cpp" | tr -d '"')
[ -n "$tables" ] || fail "found no media-type tables in media_types.cpp"
for t in $tables "$site_root" "$prefix/bin/tovrin" /etc/localtime; do
  bound "$t" || fail "the unit does not bind $t"
done
libs=$(ldd "$build/tovrin" | awk '$3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libs" ] || fail "ldd names no library of the binary"
for l in $libs; do
  # /lib is /usr/lib on Debian 12.
  real=$(readlink -f "$l")
  bound "${real}" || bound "${l/#\/lib/\/usr\/lib}" || fail "the unit does not bind the library $l ($real)"
done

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
mkdir -p "$root/bin" "$root/usr/bin"
cp -L /bin/sh /bin/ip "$root/bin/"
cp -L /usr/bin/multilog "$root/usr/bin/"
export MANPATH=$root$prefix/share/man
# The rating a unit must reach at most, in tenths: 2.0 for the units that run
# the server, 3.9 for the helper that names a namespace as root (what it rates
# today; it cannot have a mount namespace of its own, see its unit).
declare -A max_rating=([tovrin.service]=20 [tovrin@1.service]=20 [tovrin-netns@1.service]=39 [tovrin-certificate.service]=20
  [tovrin-log@1.service]=20 [tovrin-haproxy-log@1.service]=20)
declare -A rating=()
for name in tovrin.service tovrin@1.service tovrin-netns@1.service tovrin-certificate.service tovrin-log@1.service \
  tovrin-haproxy-log@1.service; do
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
  [[ $line =~ level\ for\ ${name//./\\.}:\ ([0-9]+)\.([0-9])\ (OK|SAFE) ]] || fail "no rating: $out"
  rating[$name]=$(( BASH_REMATCH[1] * 10 + BASH_REMATCH[2] ))
  [ "${rating[$name]}" -le "$limit" ] || fail "rated $line"
done
[ "${rating[tovrin@1.service]}" -eq "${rating[tovrin.service]}" ] ||
  fail "an instance rates ${rating[tovrin@1.service]} tenths, the single unit ${rating[tovrin.service]}"
echo "install: ok"
