#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 root (tests/systemd/make-root.sh)
# booted with systemd-nspawn in a network namespace of its own (loopback
# only), the package and Debian's haproxy installed with apt inside, then:
# the single unit serves, in its sandbox (a dynamic user, no capabilities, a
# read-only /usr), comes back after SIGKILL, and refuses to start without its
# site root, saying why in the journal; three instances of tovrin@.service
# serve through HAProxy with the shipped configuration; and after a reboot of
# the container all of it serves again, with no command run in between.
# Prints each check and how long it took.
# Usage: tests/systemd/run.sh TOVRIN.deb ROOT.tar  (HAPROXY_CFG: another
# configuration than deploy/haproxy.cfg)
set -u
source "$(dirname "$0")/../e2e/lib.bash"
deb=$(readlink -f "$1")
root_tar=$(readlink -f "$2")
src=$(readlink -f "$(dirname "$0")/../..")
[ "$(id -u)" -eq 0 ] || fail "systemd-nspawn needs root"
work=$(mktemp -d)
root=$work/root
nspawn_pid=
start_time=$(date +%s.%N)
checks=0

elapsed() { awk -v from="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - from }'; }
ok() {
  checks=$((checks + 1))
  printf 'ok %2d  %-70s %6ss\n' "$checks" "$1" "$(elapsed "$start_time")"
}

# The container ends with the test, whatever happens: SIGTERM asks its
# systemd to power off; SIGKILL if it has not within 20 s.
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  kill "$nspawn_pid" 2>/dev/null
  for _ in $(seq 1 200); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=
}
trap 'stop_container; rm -rf "$work"' EXIT

# Boots the root; sets pid1 to the container's init (its commands run with
# nsenter, as nothing registers the container with a machine manager).
boot=0
boot_container() {
  boot=$((boot + 1))
  systemd-nspawn --register=no --keep-unit --private-network -b -D "$root" \
    </dev/null >"$work/console.$boot.log" 2>&1 &
  nspawn_pid=$!
  pid1=
  for _ in $(seq 1 100); do
    pid1=$(pgrep -P "$nspawn_pid" -x systemd) && break
    sleep 0.1
  done
  [ -n "$pid1" ] || fail "the container did not start: $(tail -5 "$work/console.$boot.log")"
  local state
  until_in_c 60 test -S /run/systemd/private || fail "systemd in the container opened no control socket"
  state=$(timeout 120 nsenter -t "$pid1" -a systemctl is-system-running --wait)
  [ "$state" = running ] || fail "after boot $boot the system is '$state': $(in_c systemctl --failed --no-legend)"
}
in_c() { nsenter -t "$pid1" -a "$@"; }

# Polls COMMAND (run inside) for up to SECONDS until it succeeds.
until_in_c() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 10))); do
    in_c "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

main_pid() { in_c systemctl show -p MainPID --value "$1"; }

# The process of UNIT runs as a dynamic user (systemd's range 61184-65519, in
# a user namespace of its own), with no capability, no way to gain one, and
# a read-only /usr and site.
check_sandbox() {
  local unit=$1 pid status uid
  pid=$(main_pid "$unit")
  [ "$pid" -gt 0 ] || fail "$unit has no main process"
  status=$(in_c cat "/proc/$pid/status")
  uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "$unit runs as uid $uid, not a dynamic user"
  for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qx "$cap:[[:space:]]*0000000000000000" <<<"$status" || fail "$unit: $(grep "^$cap:" <<<"$status")"
  done
  grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "$unit may gain privileges"
  [ "$(in_c awk '{print $1, $2, $3}' "/proc/$pid/uid_map")" != '0 0 4294967295' ] ||
    fail "$unit shares the host's users"
  # The mount that holds a path is the one with the longest mount point
  # before it; its options (field 6) must start with "ro".
  local path
  for path in /usr/bin/tovrin /var/lib/tovrin/web/index.html; do
    in_c awk -v p="$path" '
      index(p "/", $5 == "/" ? "/" : $5 "/") == 1 && length($5) >= best { best = length($5); opts = $6 }
      END { exit opts ~ /^ro(,|$)/ ? 0 : 1 }' "/proc/$pid/mountinfo" ||
      fail "$unit can write to the mount that holds $path"
  done
}

# Each of the three instances answered some of 30 requests through the
# balancer: its own visit count says so. A configuration that listens for
# TLS on 443 sends port 80 there, so the requests go to 443.
check_balancer_spreads() {
  local front=http://127.0.0.1
  grep -q '^[[:space:]]*bind[^#]*:443' "$root/etc/haproxy/haproxy.cfg" && front=https://127.0.0.1
  until_in_c 15 sh -c "[ \"\$(curl -sk $front/api/healthz)\" = OK ]" ||
    fail "the balancer does not answer: $(in_c curl -sk $front/api/healthz)"
  for i in 1 2 3; do
    in_c ip netns exec "tovrin$i" curl -s -X POST http://127.0.0.1:8080/admin/reset >/dev/null
  done
  local code
  for _ in $(seq 1 30); do
    code=$(in_c curl -sk -o /dev/null -w '%{http_code}' $front/app/)
    [ "$code" = 200 ] || fail "/app/ through the balancer answered $code"
  done
  local page count total=0
  for i in 1 2 3; do
    page=$(in_c ip netns exec "tovrin$i" curl -s http://127.0.0.1:8080/admin/metrics)
    count=$(sed -n 's/.*visited \([0-9]*\) times.*/\1/p' <<<"$page")
    [ -n "$count" ] && [ "$count" -gt 0 ] || fail "instance $i served none of 30 requests: $page"
    total=$((total + count))
  done
  [ "$total" -eq 30 ] || fail "the instances counted $total of 30 requests"
}

# Each instance runs in its own named namespace.
check_instances() {
  local i pid
  for i in 1 2 3; do
    until_in_c 10 systemctl is-active --quiet "tovrin@$i" || fail "tovrin@$i is $(in_c systemctl is-active "tovrin@$i")"
    pid=$(main_pid "tovrin@$i")
    [ "$(in_c ip netns identify "$pid")" = "tovrin$i" ] ||
      fail "tovrin@$i runs in namespace '$(in_c ip netns identify "$pid")'"
    [ "$(in_c ip netns exec "tovrin$i" curl -s http://127.0.0.1:8080/api/healthz)" = OK ] ||
      fail "tovrin@$i does not answer in its namespace"
  done
}

check_single_unit_serves() {
  until_in_c 10 systemctl is-active --quiet tovrin || fail "tovrin.service is $(in_c systemctl is-active tovrin)"
  until_in_c 5 sh -c '[ "$(curl -s http://127.0.0.1:8080/api/healthz)" = OK ]' || fail "tovrin.service does not answer"
  in_c curl -s http://127.0.0.1:8080/app/ >"$work/index.html" || fail "no /app/"
  cmp -s "$work/index.html" "$root/var/lib/tovrin/web/index.html" || fail "/app/ is not the site's index page"
}

# --- The root, booted ---------------------------------------------------------
mkdir "$root"
tar -C "$root" -xf "$root_tar" || fail "cannot unpack $root_tar"
ok "unpacked the Debian 12 root"
boot_container
ok "booted under systemd $(in_c systemctl --version | awk 'NR == 1 {print $2}'), state running"

# nspawn puts a tmpfs on /tmp: the package goes to /var/tmp.
cp "$deb" "$root/var/tmp/tovrin.deb"
in_c env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /var/tmp/tovrin.deb haproxy \
  >"$work/apt.log" 2>&1 || fail "apt-get install: $(tail -20 "$work/apt.log")"
ok "installed the package and haproxy $(in_c dpkg-query -W -f='${Version}' haproxy) with apt"

# --- The single unit ----------------------------------------------------------
check_single_unit_serves
ok "tovrin.service enabled and started by the package, serves the site"
check_sandbox tovrin.service
ok "tovrin.service: dynamic user, no capabilities, read-only /usr and site"

pid=$(main_pid tovrin)
in_c kill -9 "$pid"
until_in_c 10 sh -c "p=\$(systemctl show -p MainPID --value tovrin); [ \$p -gt 0 ] && [ \$p -ne $pid ]" ||
  fail "tovrin.service did not come back after SIGKILL"
check_single_unit_serves
[ "$(in_c systemctl show -p NRestarts --value tovrin)" = 1 ] || fail "restarts: $(in_c systemctl show -p NRestarts --value tovrin)"
ok "tovrin.service back after kill -9 (Restart=, 1 restart)"

in_c systemctl stop tovrin
mv "$root/var/lib/tovrin/web" "$root/var/lib/tovrin/web.away"
# Only what the journal gets from here on.
cursor=$(in_c journalctl -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
[ -n "$cursor" ] || fail "no journal cursor"
in_c systemctl start tovrin 2>/dev/null && fail "tovrin.service started without its site root"
until_in_c 20 systemctl is-failed --quiet tovrin || fail "tovrin.service is $(in_c systemctl is-active tovrin), not failed"
in_c journalctl -u tovrin --after-cursor="$cursor" --no-pager -o cat >"$work/journal" || fail "no journal"
line='Not started: the site root /var/lib/tovrin/web does not exist (the sample site is in /usr/share/tovrin/web)'
grep -qxF "$line" "$work/journal" || fail "no line saying why in the journal: $(cat "$work/journal")"
grep -q 'Starting server' "$work/journal" && fail "the server started without its site root"
in_c curl -s http://127.0.0.1:8080/api/healthz && fail "something answers on 8080 without the site root"
ok "without its site root tovrin.service fails, and the journal says why"
mv "$root/var/lib/tovrin/web.away" "$root/var/lib/tovrin/web"
in_c systemctl reset-failed tovrin
in_c systemctl start tovrin || fail "tovrin.service does not start again with its site root"
check_single_unit_serves

# --- Three instances behind HAProxy ------------------------------------------
# The shipped configuration, and a self-signed certificate where it expects
# the operator's, so that a TLS listener in it can load.
cp "${HAPROXY_CFG:-$src/deploy/haproxy.cfg}" "$root/etc/haproxy/haproxy.cfg"
mkdir -p "$root/etc/haproxy/certs"
in_c openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout /etc/haproxy/certs/tovrin.key \
  -out /etc/haproxy/certs/tovrin.crt >/dev/null 2>&1 || fail "openssl could not make a certificate"
cat "$root/etc/haproxy/certs/tovrin.crt" "$root/etc/haproxy/certs/tovrin.key" >"$root/etc/haproxy/certs/tovrin.pem"
chmod 600 "$root/etc/haproxy/certs/tovrin.pem"
in_c systemctl enable --quiet --now tovrin@1 tovrin@2 tovrin@3 ||
  fail "the instances do not start: $(in_c journalctl -b -u "tovrin*" -n 30 --no-pager)"
in_c systemctl restart haproxy || fail "haproxy does not start: $(in_c journalctl -u haproxy -n 20 --no-pager)"
check_instances
ok "tovrin@1..3 serve, each in its network namespace tovrin1..3"
in_c haproxy -c -q -f /etc/haproxy/haproxy.cfg || fail "haproxy -c: $(in_c haproxy -c -f /etc/haproxy/haproxy.cfg 2>&1)"
ok "haproxy -c passes on the shipped configuration"
check_balancer_spreads
ok "30 requests through HAProxy, each instance served some"
check_sandbox tovrin@2.service
ok "tovrin@2.service: dynamic user, no capabilities, read-only /usr and site"
# Where the configuration listens for TLS on 443: HTTP/2 there, with the
# test's certificate.
tls=no
grep -q '^[[:space:]]*bind[^#]*:443' "$root/etc/haproxy/haproxy.cfg" && tls=yes
check_https() {
  [ $tls = yes ] || return 0
  local reply
  reply=$(in_c curl -sk --http2 -w ' %{http_version}' https://127.0.0.1/api/healthz)
  [ "$reply" = 'OK 2' ] || fail "over HTTPS: '$reply', not OK over HTTP/2"
  reply=$(in_c curl -s -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1/app/)
  [ "$reply" = '301 https://127.0.0.1/app/' ] || fail "port 80 answered '$reply', not a redirect to https"
  ok "${1}HTTPS on :443 answers through HAProxy, over HTTP/2; :80 redirects to it"
}
check_https ""

# --- A reboot -----------------------------------------------------------------
# Nothing is run inside between the reboot and the checks but the checks.
reboot_start=$(date +%s.%N)
in_c systemctl reboot >/dev/null 2>&1
for _ in $(seq 1 600); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not shut down within 60 s"
wait "$nspawn_pid"
nspawn_pid=
grep -q 'is being rebooted' "$work/console.1.log" || fail "the container did not reboot: $(tail -3 "$work/console.1.log")"
boot_container
ok "rebooted (systemctl reboot), state running again"
check_single_unit_serves
ok "after the reboot: tovrin.service serves"
check_instances
ok "after the reboot: tovrin@1..3 serve, each in its namespace"
in_c systemctl is-active --quiet haproxy || fail "haproxy is $(in_c systemctl is-active haproxy)"
check_balancer_spreads
ok "after the reboot: HAProxy serves, through every instance"
check_https "after the reboot: "
echo "reboot to serving through the balancer: $(elapsed "$reboot_start") s"
in_c haproxy -c -q -f /etc/haproxy/haproxy.cfg || fail "haproxy -c after the reboot"
ok "after the reboot: haproxy -c passes"

echo "systemd: ok in $(elapsed "$start_time") s"
echo "$checks passed, 0 failed"
