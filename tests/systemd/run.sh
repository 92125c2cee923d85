#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 root (tests/systemd/make-root.sh)
# booted with systemd-nspawn in a network namespace of its own (loopback
# only, and a host "outside" that the test links to it), the package
# installed with apt inside, then:
#  - nothing answers other hosts on 8080 after the installation;
#  - the single unit, once enabled, serves in its sandbox (a dynamic user, no
#    capabilities, a read-only /usr, no file outside the site through a
#    symbolic link), comes back after SIGKILL, fails to start with the port
#    taken or without its site root, saying why;
#  - the README's recipe for three instances behind HAProxy, run as written:
#    the instances serve through the balancer (HTTPS, HTTP/2), which is
#    confined (systemd-analyze security) and refuses names that begin with
#    "."; a stop during a download lets it complete; an upgrade of the
#    package under load restarts every instance with no failed request;
#  - after a reboot of the container all of it serves again, with no command
#    run in between; a purge leaves no unit of the package enabled.
# Prints each check and how long it took, and the figures one per line in
# the form "NAME: VALUE".
# Usage: tests/systemd/run.sh TOVRIN.deb ROOT.tar  (HAPROXY_CFG: another
# configuration than the one the package ships; LOAD_SECONDS: the upgrade's
# load, default 12)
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

source "$src/tests/systemd/container.bash"
trap 'kill $wrk_pid 2>/dev/null; stop_container; rm -rf "$work"' EXIT
wrk_pid=
LOAD_SECONDS=${LOAD_SECONDS:-12}
figure() { printf '%s: %s\n' "$1" "$2"; }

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

# The commands of the README's block of shell commands under HEADING (the
# first fenced "sh" block after that line), one per line.
readme_block() {
  awk -v h="$1" '$0 == h { found = 1; next } found && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on { print }' \
    "$src/README.md"
}

# The test's other host: a namespace "outside" inside the container, linked
# to it (the container 10.99.0.1, outside 10.99.0.2). Prints whether
# port 8080 of the container answers it: "answered" or "refused".
make_outside() {
  in_c ip netns add outside &&
    in_c ip link add outside type veth peer name eth0 netns outside &&
    in_c ip addr add 10.99.0.1/24 dev outside && in_c ip link set outside up &&
    in_c ip -n outside addr add 10.99.0.2/24 dev eth0 && in_c ip -n outside link set eth0 up &&
    in_c ip -n outside link set lo up || fail "cannot make the host outside"
}
from_outside() {
  if in_c ip netns exec outside curl -s -m 5 -o /dev/null http://10.99.0.1:8080/app/; then echo answered; else echo refused; fi
}

# wrk in the container's network over https to the balancer: $1 seconds,
# then the path. Sets wrk_pid; wrk_result sets requests and failed.
wrk_start() {
  nsenter -t "$pid1" -n wrk -t 2 -c 32 -d "${1}s" "https://127.0.0.1$2" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
}
wrk_result() {
  wait "$wrk_pid" || fail "wrk: $(cat "$work/wrk.out")"
  wrk_pid=
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
  local non2xx sock
  non2xx=$(awk -F': *' '/Non-2xx or 3xx responses/ { print $2 }' "$work/wrk.out")
  sock=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$work/wrk.out")
  failed=$((${non2xx:-0} + ${sock:-0}))
  [ "${requests:-0}" -gt 0 ] || fail "no requests: $(cat "$work/wrk.out")"
}

# --- The root, booted ---------------------------------------------------------
mkdir "$root"
tar -C "$root" -xf "$root_tar" || fail "cannot unpack $root_tar"
ok "unpacked the Debian 12 root"
boot_container
ok "booted under systemd $(in_c systemctl --version | awk 'NR == 1 {print $2}'), state running"

# nspawn puts a tmpfs on /tmp: the package goes to /var/tmp.
cp "$deb" "$root/var/tmp/tovrin.deb"
in_c env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /var/tmp/tovrin.deb \
  >"$work/apt.log" 2>&1 || fail "apt-get install: $(tail -20 "$work/apt.log")"
ok "installed the package with apt"

# --- Nothing exposed by the installation --------------------------------------
make_outside
outside=$(from_outside)
figure "outside 8080 after install" "$outside"
[ "$outside" = refused ] || fail "after the installation port 8080 answers another host"
[ "$(in_c systemctl is-enabled tovrin)" = disabled ] || fail "tovrin.service is $(in_c systemctl is-enabled tovrin)"
ok "after the installation nothing listens on 8080; tovrin.service is disabled"

# --- The single unit ----------------------------------------------------------
in_c systemctl enable --quiet --now tovrin || fail "systemctl enable --now tovrin"
check_single_unit_serves
[ "$(from_outside)" = answered ] || fail "tovrin.service, enabled, does not answer another host"
ok "tovrin.service enabled by hand serves the site, to other hosts too"
check_sandbox tovrin.service
ok "tovrin.service: dynamic user, no capabilities, read-only /usr and site"

# A symbolic link that leads out of the site finds nothing there: the unit
# shows the server only its own files.
ln -s /etc "$root/var/lib/tovrin/web/etc"
ln -s / "$root/var/lib/tovrin/web/top"
for path in etc/passwd etc/hostname top/var/lib/dpkg/status top/usr/share/doc/tovrin/copyright; do
  code=$(in_c curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/app/$path")
  [ "$code" = 404 ] || fail "/app/$path through a link out of the site: $code"
done
figure "symlink out of site" "$code"
ok "links out of the site find nothing of /etc, /var or /usr"

pid=$(main_pid tovrin)
in_c kill -9 "$pid"
until_in_c 10 sh -c "p=\$(systemctl show -p MainPID --value tovrin); [ \$p -gt 0 ] && [ \$p -ne $pid ]" ||
  fail "tovrin.service did not come back after SIGKILL"
check_single_unit_serves
[ "$(in_c systemctl show -p NRestarts --value tovrin)" = 1 ] || fail "restarts: $(in_c systemctl show -p NRestarts --value tovrin)"
ok "tovrin.service back after kill -9 (Restart=, 1 restart)"

# With port 8080 taken, the start fails.
in_c systemctl stop tovrin
in_c systemd-run --quiet --unit=port-taken socat TCP-LISTEN:8080,reuseaddr,fork OPEN:/dev/null ||
  fail "cannot take port 8080"
until_in_c 5 bash -c '(exec 3<>/dev/tcp/127.0.0.1/8080)' || fail "nothing took port 8080"
in_c systemctl start tovrin 2>/dev/null
status=$?
figure "start with port taken" "exit $status"
[ "$status" -ne 0 ] || fail "systemctl start tovrin succeeded with port 8080 taken"
in_c systemctl stop port-taken
in_c systemctl stop tovrin
in_c systemctl reset-failed tovrin

# The unit's log: /var/log/tovrin/single, every file of it in order.
single_log() { in_c sh -c 'cd /var/log/tovrin/single && zcat -f $(ls @* 2>/dev/null) current'; }
grep -q 'listen tcp :8080: bind: address already in use' <(single_log) || fail "no line saying why: $(single_log | tail -3)"

mv "$root/var/lib/tovrin/web" "$root/var/lib/tovrin/web.away"
# Only what the log gets from here on.
seen=$(single_log | wc -l)
in_c systemctl start tovrin 2>/dev/null && fail "tovrin.service started without its site root"
until_in_c 20 systemctl is-failed --quiet tovrin || fail "tovrin.service is $(in_c systemctl is-active tovrin), not failed"
sleep 0.2
single_log | tail -n +$((seen + 1)) >"$work/journal"
line='Not started: the site root /var/lib/tovrin/web does not exist (the sample site is in /usr/share/tovrin/web)'
grep -qxF "$line" "$work/journal" || fail "no line saying why in the log: $(cat "$work/journal")"
grep -q 'Starting server' "$work/journal" && fail "the server started without its site root"
in_c curl -s http://127.0.0.1:8080/api/healthz && fail "something answers on 8080 without the site root"
ok "systemctl start fails with port 8080 taken and without the site root, and the log says why"
mv "$root/var/lib/tovrin/web.away" "$root/var/lib/tovrin/web"
in_c systemctl reset-failed tovrin
in_c systemctl start tovrin || fail "tovrin.service does not start again with its site root"
check_single_unit_serves

# --- Three instances behind HAProxy, as the README says ----------------------
recipe=$(readme_block '### Three instances under systemd, and what a reboot brings back')
[ -n "$recipe" ] || fail "no recipe for three instances in the README"
while IFS= read -r cmd; do
  in_c env DEBIAN_FRONTEND=noninteractive sh -c "$cmd" >"$work/step.log" 2>&1 ||
    fail "the README's step '$cmd': $(tail -20 "$work/step.log")"
  if [ -n "${HAPROXY_CFG:-}" ] && [[ $cmd == cp\ */haproxy.cfg\ * ]]; then
    cp "$HAPROXY_CFG" "$root/etc/haproxy/haproxy.cfg"
  fi
done <<<"$recipe"
ok "the README's recipe for three instances, as written ($(wc -l <<<"$recipe") commands)"
check_instances
ok "tovrin@1..3 serve, each in its network namespace tovrin1..3"
in_c haproxy -c -q -f /etc/haproxy/haproxy.cfg || fail "haproxy -c: $(in_c haproxy -c -f /etc/haproxy/haproxy.cfg 2>&1)"
ok "haproxy -c passes on the shipped configuration, with the placeholder certificate"
check_balancer_spreads
ok "30 requests through HAProxy, each instance served some"
check_sandbox tovrin@2.service
ok "tovrin@2.service: dynamic user, no capabilities, read-only /usr and site"
check_https() {
  local reply
  reply=$(in_c curl -sk --http2 -w ' %{http_version}' https://127.0.0.1/api/healthz)
  [ "$reply" = 'OK 2' ] || fail "over HTTPS: '$reply', not OK over HTTP/2"
  reply=$(in_c curl -s -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1/app/)
  [ "$reply" = '301 https://127.0.0.1/app/' ] || fail "port 80 answered '$reply', not a redirect to https"
  ok "${1}HTTPS on :443 answers through HAProxy, over HTTP/2; :80 redirects to it"
}
check_https ""
in_c sh -c 'for p in $(pgrep -x haproxy); do awk "/^Uid:/ { print \$2 }" /proc/$p/status; done' | grep -qx "$(in_c id -u haproxy)" ||
  fail "no HAProxy worker runs as the haproxy user"
security=$(in_c systemd-analyze security haproxy.service | sed -n 's/.*Overall exposure level for haproxy.service: \([0-9.]*\).*/\1/p')
figure "haproxy security" "$security"
awk -v s="$security" 'BEGIN { exit !(s != "" && s <= 3.0) }' || fail "haproxy.service rates $security, above 3.0"
ok "HAProxy confined: its workers as the haproxy user, systemd-analyze security $security"

echo secret >"$root/var/lib/tovrin/web/.env"
code=$(in_c curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1/app/.env)
figure "dotfile through balancer" "$code"
[ "$code" = 403 ] || fail "/app/.env through the balancer: $code"
code=$(in_c curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1/app/etc/passwd)
[ "$code" = 404 ] || fail "/app/etc/passwd through the balancer: $code"
ok "through the balancer: /app/.env refused, /etc through a link not found"

# A stop of the instance that serves a download waits until it is done.
head -c 50M /dev/urandom >"$root/var/lib/tovrin/web/big.bin"
in_c sh -c 'curl -sk --limit-rate 16M -o /var/tmp/big.bin -w "%{http_code} %{size_download}" https://127.0.0.1/app/big.bin >/var/tmp/big.out 2>&1 &'
serving=
for _ in $(seq 1 100); do
  for i in 1 2 3; do
    in_c grep -q ' GET /app/big.bin$' "/var/log/tovrin/$i/current" && serving=$i
  done
  [ -n "$serving" ] && break
  sleep 0.1
done
[ -n "$serving" ] || fail "no instance serves the download"
in_c systemctl stop "tovrin@$serving" || fail "systemctl stop tovrin@$serving"
until_in_c 30 test -s /var/tmp/big.out || fail "the download did not end"
sleep 0.2
read -r code size <"$root/var/tmp/big.out"
if [ "$code $size" = "200 52428800" ] && cmp -s "$root/var/tmp/big.bin" "$root/var/lib/tovrin/web/big.bin"; then
  figure "stop during download" complete
else
  figure "stop during download" "cut ($code, $size bytes)"
  fail "systemctl stop tovrin@$serving cut the download"
fi
in_c systemctl start "tovrin@$serving" || fail "tovrin@$serving does not start again"
rm -f "$root/var/lib/tovrin/web/big.bin"
ok "systemctl stop tovrin@$serving during a 50 MB download: it completed (sha256 equal), then the stop"

# An upgrade under load: every instance runs the new binary after it, and no
# request failed.
dpkg-deb -R "$deb" "$work/next" || fail "cannot unpack $deb"
sed -i 's/^Version: \(.*\)$/Version: \1+next/' "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$root/var/tmp/next.deb" >/dev/null || fail "cannot build the later package"
for i in 1 2 3; do
  until_in_c 10 sh -c "echo 'show stat' | socat - /run/haproxy/admin.sock | grep -q '^tovrin,tovrin$i,.*,UP,'" ||
    fail "tovrin$i is not UP in the balancer"
  before[$i]=$(main_pid "tovrin@$i")
done
# What HAProxy counted: requests to its frontend, and 2xx replies from the
# instances.
haproxy_counts() {
  in_c sh -c "echo 'show stat' | socat - /run/haproxy/admin.sock" | awk -F, '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "www" && $2 == "FRONTEND" { f = $col["req_tot"] }
    $1 == "tovrin" && $2 ~ /^tovrin[0-9]+$/ { s += $col["hrsp_2xx"] }
    END { print f + 0, s + 0 }'
}
read -r front0 served0 <<<"$(haproxy_counts)"
marker='/app/?under-load'
wrk_start "$LOAD_SECONDS" "$marker"
sleep 2
in_c env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /var/tmp/next.deb >"$work/upgrade.log" 2>&1 ||
  fail "the upgrade: $(tail -20 "$work/upgrade.log")"
wrk_result
figure "upgrade under load" "$failed failed of $requests"
# Every line of the load in the log files, across the restarts: the
# instances' own, and HAProxy's access lines.
sleep 2
read -r front1 served1 <<<"$(haproxy_counts)"
log_lines() { in_c sh -c "cd /var/log/tovrin/$1 && zcat -f \$(ls @* 2>/dev/null) current" | grep -cE "$2"; }
kept=0
for i in 1 2 3; do kept=$((kept + $(log_lines "$i" ' GET /app/\?under-load$'))); done
figure "lines kept" "$kept of $((served1 - served0)) requests"
access=$(log_lines haproxy '"GET /app/\?under-load HTTP/1\.1"$')
figure "access lines kept" "$access of $((front1 - front0))"
for i in 1 2 3; do
  pid=$(main_pid "tovrin@$i")
  [ "$pid" != "${before[$i]}" ] || fail "tovrin@$i was not restarted by the upgrade"
  in_c readlink "/proc/$pid/exe" | grep -q deleted && fail "tovrin@$i runs a deleted binary"
done
[ "$failed" -eq 0 ] || fail "$failed requests failed during the upgrade: $(cat "$work/wrk.out") $(cat "$work/upgrade.log")"
ok "an upgrade under load restarted tovrin@1..3 in turn: $requests requests, none failed"
[ "$kept" -eq $((served1 - served0)) ] || fail "the instances' logs kept $kept lines of $((served1 - served0)) requests"
[ "$access" -eq $((front1 - front0)) ] || fail "HAProxy's log kept $access lines of $((front1 - front0)) requests"
[ "$kept" -gt 0 ] || fail "no line of the load in the instances' logs"
ok "every line of the load kept across the restarts: $kept of the instances', $access of HAProxy's"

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

# --- A purge ------------------------------------------------------------------
in_c env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tovrin >"$work/purge.log" 2>&1 ||
  fail "apt-get purge: $(tail -20 "$work/purge.log")"
left=$(in_c find /etc/systemd/system /var/log -name 'tovrin*')
[ -z "$left" ] || fail "after the purge: $left"
running=$(in_c systemctl list-units --all --no-legend 'tovrin*' | grep 'active running')
[ -z "$running" ] || fail "units of the package still run: $running"
ok "purged: no unit of the package left enabled or running, no log file left"

echo "systemd: ok in $(elapsed "$start_time") s"
echo "$checks passed, 0 failed"
