#!/usr/bin/env bash
# Ways to keep every request's log line at a rolling restart's load, side by
# side: Tovrin's line of each routed request (per instance) and HAProxy's
# access line of each request, under a real systemd. A Debian 12 root
# (build/systemd-root-HASH.tar of `make test-systemd`, whose apt cache holds
# haproxy, daemontools and socat) is booted with systemd-nspawn in a network
# namespace of its own, as tests/systemd/run.sh does; the package and haproxy
# are installed inside with apt and set up as the README says: the shipped
# haproxy.cfg, tovrin@1..3 enabled, the placeholder certificate. The way the
# package ships (D: each instance's standard error a FIFO read by multilog
# into gzip-compressed files, HAProxy's ring forwarded to a reader of its
# own) is measured against the journal options, for which each option's
# drop-ins turn the shipped plumbing off (standard error to the journal,
# HAProxy on "log stdout"). For each option in turn, wrk on the host (in the
# container's network namespace) loads https://127.0.0.1/app/ through
# HAProxy at about 40k requests/s, and the script prints one row per option:
#
#   requests HAProxy counted and the rate wrk achieved; Tovrin's /app/ lines
#   kept against the instances' visit counts; HAProxy's access lines kept
#   against its requests, and its DroppedLogs counter; the messages journald
#   says it suppressed; the CPU time of the log pipeline (journald's units,
#   or the readers' slice) per line kept, and the servers' CPU per request;
#   the bytes the stores grew on disk per line; and how long the sizes in
#   use keep lines at REF_RATE requests/s.
#
# Usage: bench/log_options.sh TOVRIN.deb ROOT.tar [OPTION...]
#   OPTION: A0 A A1 A2 B C Cgz Crestart D Drestart (default: all, in order);
#   --print [OPTION...] prints each option's files instead of running it
#   (D and Drestart have none: they are the package as it is).
#   DURATION=30 (s of load per option), CONNS=480, THREADS=6, GAP_MS=10 (each
#   connection waits this long between a reply and its next request, so the
#   load is at most CONNS*1000/GAP_MS requests/s), REF_RATE=42000 (requests/s
#   for the retention column), DEBS=DIR (.deb files to install too).
# Needs root (systemd-nspawn); installs wrk, socat and systemd-container on
# the host with scripts/setup.sh. bench/README.md explains the options.
set -u
src=$(readlink -f "$(dirname "$0")/..")
source "$src/tests/e2e/lib.bash"
print_only=
if [ "${1:-}" = --print ]; then
  print_only=1
  shift
else
  [ $# -ge 2 ] || fail "usage: $0 TOVRIN.deb ROOT.tar [OPTION...]  or  $0 --print [OPTION...]"
  deb=$(readlink -f "$1")
  root_tar=$(readlink -f "$2")
  shift 2
fi
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(A0 A A1 A2 B C Cgz Crestart D Drestart)
DURATION=${DURATION:-30}
CONNS=${CONNS:-480}
THREADS=${THREADS:-6}
GAP_MS=${GAP_MS:-10}
REF_RATE=${REF_RATE:-42000}
if [ -z "$print_only" ]; then
  [ "$(id -u)" -eq 0 ] || fail "systemd-nspawn needs root"
  [ -f "$deb" ] || fail "no package $deb"
  [ -f "$root_tar" ] || fail "no root $root_tar"
  bash "$src/scripts/setup.sh" wrk socat systemd-container curl || fail "cannot install the host's tools"
fi

work=$(mktemp -d)
root=$work/root
nspawn_pid=
side_pid=

source "$src/tests/systemd/container.bash"
cleanup() {
  [ -n "$side_pid" ] && kill "$side_pid" 2>/dev/null
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The container (tests/systemd/container.bash) ---------------------------
# The package and Debian's haproxy, with what the package needs
# (daemontools, socat), from the root's apt cache: the container has no
# network. DEBS=DIR adds .deb files of the host's.
install_packages() {
  local f list=(/var/tmp/debs/tovrin.deb)
  mkdir -p "$root/var/tmp/debs"
  cp "$deb" "$root/var/tmp/debs/tovrin.deb"
  if [ -n "${DEBS:-}" ]; then
    for f in "$DEBS"/*.deb; do
      cp "$f" "$root/var/tmp/debs/"
      list+=("/var/tmp/debs/$(basename "$f")")
    done
  fi
  in_c env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${list[@]}" haproxy \
    >"$work/apt.log" 2>&1 || fail "apt-get install: $(tail -20 "$work/apt.log")"
}

# Three instances behind HAProxy as the README sets them up: the shipped
# haproxy.cfg in /etc/haproxy, tovrin@1..3 enabled (the package installs
# tovrin.service disabled, and it stays so); the placeholder certificate is
# tovrin-certificate.service's, which the instances want, and each option
# starts them before HAProxy.
setup_balancer() {
  [ "$(in_c systemctl is-enabled tovrin.service)" = disabled ] ||
    fail "tovrin.service is $(in_c systemctl is-enabled tovrin.service) after the installation"
  in_c cp /usr/share/tovrin/haproxy.cfg /etc/haproxy/haproxy.cfg || fail "the package has no haproxy.cfg"
  in_c systemctl enable --quiet tovrin@1 tovrin@2 tovrin@3 || fail "cannot enable the instances"
}

# --- The options' files ---------------------------------------------------------
# put PATH: the file at PATH inside the root gets standard input. Each option
# writes all of its files in its own function below, and nothing else does;
# they are removed before the next option, so every option starts from the
# package as installed. They are drop-ins and files of the bench's own: the
# package's units and haproxy.cfg are never copied or changed.
put() {
  mkdir -p "$(dirname "$root$1")"
  cat >"$root$1"
  echo "$1" >>"$work/placed"
}
remove_placed() {
  [ -f "$work/placed" ] || return 0
  local p
  while read -r p; do rm -f "$root$p"; done <"$work/placed"
  rm -f "$work/placed"
}

# The package's own file PATH: as installed in the root, or (for --print,
# before anything is installed) as in this tree, SOURCE.
shipped() {
  if [ -f "$root$1" ]; then cat "$root$1"; else cat "$src/$2"; fi
}
# The shipped ExecStart= of a reader, multilog's processor (!/bin/gzip) left
# out: the same files, uncompressed.
without_gzip() {
  shipped "$1" "$2" | sed -n 's/^ExecStart=//p' | sed 's| !/bin/gzip||'
}

# The journal options: the shipped log plumbing turned off for the
# measurement. Each instance's standard error goes back to the journal, and
# HAProxy runs with the shipped haproxy.cfg but for its log: "log stdout"
# (standard output, the journal under Debian's unit) instead of the ring,
# whose section goes. The pipes (tovrin-log@N.socket, which the instances
# still require, and tovrin-haproxy-log.socket) are there, but nothing
# writes to them, so no reader starts.
files_journal() {
  put /etc/systemd/system/tovrin@.service.d/log-journal.conf <<'EOF'
[Service]
StandardError=journal
EOF
  files_haproxy_stdout
}
files_haproxy_stdout() {
  {
    echo "# The shipped haproxy.cfg with HAProxy's log on standard output instead"
    echo "# of the ring \"access\" (bench/log_options.sh)."
    shipped /usr/share/tovrin/haproxy.cfg deploy/haproxy.cfg
  } | awk '
    # A run of comment lines is held until what follows it is known: those
    # about the ring go with it.
    /^[[:space:]]*#/ { held = held $0 "\n"; next }
    /^ring access$/ { held = ""; in_ring = 1; next }
    in_ring && /^[^[:space:]]/ { in_ring = 0 }
    in_ring { next }
    /^[[:space:]]*log ring@access daemon$/ { held = ""; sub(/log ring@access daemon$/, "log stdout format short daemon") }
    { printf "%s", held; held = ""; print }
    END { printf "%s", held }' | put /etc/haproxy/haproxy-log-stdout.cfg
  grep -q '^[[:space:]]*log stdout format short daemon$' "$root/etc/haproxy/haproxy-log-stdout.cfg" &&
    ! grep -Eq '^ring |ring@' "$root/etc/haproxy/haproxy-log-stdout.cfg" ||
    fail "the shipped haproxy.cfg no longer has the line 'log ring@access daemon' and a ring section: adapt files_haproxy_stdout"
  put /etc/systemd/system/haproxy.service.d/log-stdout.conf <<'EOF'
# The shipped haproxy.cfg with "log stdout" for the ring (Debian's unit reads
# $CONFIG).
[Service]
Environment=CONFIG=/etc/haproxy/haproxy-log-stdout.cfg
EOF
}

# A0: the journal as Debian ships it: journald's default limit (10000
# messages in 30 s per unit, scaled up with the free disk space) applies.
files_A0() { files_journal; }

# A: the limit lifted per unit with 0.
files_A() {
  files_journal
  put /etc/systemd/system/tovrin@.service.d/log-rate.conf <<'EOF'
[Service]
LogRateLimitIntervalSec=0
EOF
  put /etc/systemd/system/haproxy.service.d/log-rate.conf <<'EOF'
[Service]
LogRateLimitIntervalSec=0
EOF
}

# A1: the limit raised per unit. 0 cannot say "no limit" there: to the
# service manager 0 is "not set", so it tells journald nothing and
# journald's own limit applies. A limit it does pass on: a million
# messages a second.
files_A1() {
  files_journal
  put /etc/systemd/system/tovrin@.service.d/log-rate.conf <<'EOF'
# journald's limit for this unit: a million messages a second, far above
# what it serves (LogRateLimitIntervalSec=0 would leave journald's default).
[Service]
LogRateLimitIntervalSec=1s
LogRateLimitBurst=1000000
EOF
  put /etc/systemd/system/haproxy.service.d/log-rate.conf <<'EOF'
[Service]
LogRateLimitIntervalSec=1s
LogRateLimitBurst=1000000
EOF
}

# A2: no limit in the whole journal.
files_A2() {
  files_journal
  put /etc/systemd/journald.conf.d/rate-limit.conf <<'EOF'
[Journal]
RateLimitIntervalSec=0
EOF
}

# B: a journal namespace of Tovrin's own, for the instances and HAProxy, with
# no limit and a size of its own; the system journal keeps its limit.
B_MAX_USE=8G
files_B() {
  files_journal
  put /etc/systemd/journald@tovrin.conf <<EOF
# The journal of Tovrin's instances and of HAProxy (LogNamespace=tovrin):
# every line kept, up to ${B_MAX_USE} on disk, the oldest files deleted first.
# Read with: journalctl --namespace=tovrin
[Journal]
Storage=persistent
RateLimitIntervalSec=0
SystemMaxUse=${B_MAX_USE}
EOF
  put /etc/systemd/system/tovrin@.service.d/log-namespace.conf <<'EOF'
[Service]
LogNamespace=tovrin
EOF
  put /etc/systemd/system/haproxy.service.d/log-namespace.conf <<'EOF'
[Service]
LogNamespace=tovrin
EOF
}

# Cgz: the instances' side as shipped: standard error of each instance is
# the FIFO of tovrin-log@N.socket, read by multilog (tovrin-log@N.service)
# into /var/log/tovrin/N, each full file compressed with gzip. HAProxy logs
# as with the journal options ("log stdout"), its standard output a FIFO as
# well, read by the shipped tovrin-haproxy-log@.service (which otherwise
# reads the ring's connections) into /var/log/tovrin/haproxy: what the ring
# buys against a pipe is D's row against this one.
files_Cgz() { files_haproxy_fifo; }
files_haproxy_fifo() {
  files_haproxy_stdout
  put /etc/systemd/system/tovrin-haproxy-fifo.socket <<'EOF'
# HAProxy's standard output ("log stdout"), held open by systemd as
# tovrin-log@.socket is, and read by the shipped reader of HAProxy's log.
[Unit]
Description=HAProxy access log pipe

[Socket]
ListenFIFO=/run/tovrin-haproxy-fifo/access
DirectoryMode=0700
SocketMode=0600
PipeSize=1M
Service=tovrin-haproxy-log@fifo.service
EOF
  # By path rather than the socket's descriptor: HAProxy makes its log
  # descriptor non-blocking, which on a descriptor shared with the reader
  # would make multilog's reads fail. Its own messages stay in the journal.
  put /etc/systemd/system/haproxy.service.d/log-fifo.conf <<'EOF'
[Unit]
Requires=tovrin-haproxy-fifo.socket
After=tovrin-haproxy-fifo.socket

[Service]
StandardOutput=file:/run/tovrin-haproxy-fifo/access
StandardError=journal
EOF
  # Restarted when stopped under load (Crestart), as tovrin-log@.service is;
  # on a connection of the ring it needs none.
  put /etc/systemd/system/tovrin-haproxy-log@fifo.service.d/restart.conf <<'EOF'
[Service]
Restart=always
EOF
}

# C: Cgz without gzip: the shipped readers' command line without multilog's
# processor, for the CPU and the disk that compression costs.
files_C() {
  files_haproxy_fifo
  {
    echo "[Service]"
    echo "ExecStart="
    echo "ExecStart=$(without_gzip /usr/lib/systemd/system/tovrin-log@.service deploy/tovrin-log@.service)"
  } | put /etc/systemd/system/tovrin-log@.service.d/no-gzip.conf
  {
    echo "[Service]"
    echo "ExecStart="
    echo "ExecStart=$(without_gzip /usr/lib/systemd/system/tovrin-haproxy-log@.service deploy/tovrin-haproxy-log@.service)"
  } | put /etc/systemd/system/tovrin-haproxy-log@.service.d/no-gzip.conf
}

# Crestart: C's files; under the load, the reader of instance 1, instance 2
# and HAProxy's reader are restarted.
files_Crestart() { files_C; }

# D: the package as shipped: the instances as in Cgz; HAProxy logs with the
# shipped haproxy.cfg into its ring buffer (32 MiB in its memory), which it
# sends on over the stream socket of tovrin-haproxy-log.socket (in its chroot,
# /var/lib/haproxy), one connection per HAProxy process, each read by
# multilog (tovrin-haproxy-log@.service) into /var/log/tovrin/haproxy. A line
# waits in the ring while the reader is slow or away, where "log stdout"
# gives up on it at once.
files_D() { :; }

# Drestart: D; under the load, the reader of instance 1, instance 2 and
# HAProxy's reader (its connection closed with it) are restarted.
files_Drestart() { :; }
# Where each option keeps its lines.
store_kind() {
  case $1 in
    A*) echo journal ;;
    B) echo namespace ;;
    C* | D*) echo files ;;
  esac
}

# --- Measuring ------------------------------------------------------------------
cgroup_root=
# Microseconds of CPU that UNIT's cgroup (and its children, those gone
# included) has used; 0 for a unit that has none.
unit_cpu() {
  local cg
  cg=$(in_c systemctl show -p ControlGroup --value "$1" 2>/dev/null)
  [ -n "$cg" ] || { echo 0; return; }
  in_c awk '$1 == "usage_usec" {print $2; found = 1} END {if (!found) print 0}' "$cgroup_root$cg/cpu.stat" 2>/dev/null || echo 0
}
# The log pipeline: journald, its tovrin namespace, the readers' slice.
pipeline_cpu() {
  echo $(($(unit_cpu systemd-journald.service) + $(unit_cpu systemd-journald@tovrin.service) + $(unit_cpu tovrin-log.slice)))
}
servers_cpu() { echo $(($(unit_cpu system-tovrin.slice) + $(unit_cpu haproxy.service))); }

haproxy_cmd() { echo "$1" | socat -t 5 - "UNIX-CONNECT:/proc/$pid1/root/run/haproxy/admin.sock"; }
# FIELD of the row PROXY,SERVER of HAProxy's "show stat".
haproxy_stat() {
  haproxy_cmd "show stat" | awk -F, -v px="$1" -v sv="$2" -v field="$3" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == px && $2 == sv { print $col[field] }'
}
dropped_logs() { haproxy_cmd "show info" | awk -F': ' '$1 == "DroppedLogs" {print $2}'; }
visits() {
  in_c ip netns exec "tovrin$1" curl -s http://127.0.0.1:8080/admin/metrics | sed -n 's/.*visited \([0-9]*\) times.*/\1/p'
}
disk_bytes() { in_c sh -c "du -s -B1 $* 2>/dev/null | awk '{s += \$1} END {print s + 0}'"; }
cursor() { in_c journalctl "$@" -n 1 --show-cursor -o cat 2>/dev/null | sed -n 's/^-- cursor: //p'; }

# Counts, from the lines an option kept since its start, written to
# $work/counts as "NAME VALUE" lines: per instance (tovrin@N) all lines and
# /app/ lines, the same for HAProxy, all lines in the store, and for files
# the bytes and lines of the rotated files.
count_journal() {
  local args=(--no-pager -o with-unit --no-hostname)
  [ -n "$2" ] && args+=(--after-cursor="$2")
  # shellcheck disable=SC2086
  in_c journalctl $1 "${args[@]}" | awk '
    { unit = $5; sub(/\[.*/, "", unit); all++ }
    unit ~ /^tovrin@[0-9]+\.service$/ { sub(/\.service$/, "", unit); lines[unit]++; if ($0 ~ / GET \/app\/$/) app[unit]++ }
    unit == "haproxy.service" { lines["haproxy"]++; if ($0 ~ /"GET \/app\/ HTTP\/1\.1"$/) app["haproxy"]++ }
    /Suppressed [0-9]+ messages from/ { for (i = 1; i <= NF; i++) if ($i == "Suppressed") suppressed += $(i + 1) }
    END {
      for (u in lines) { print u ".lines", lines[u]; print u ".app", app[u] + 0 }
      print "all", all + 0; print "suppressed", suppressed + 0
    }'
}
count_files() {
  local d name
  for d in /var/log/tovrin/1 /var/log/tovrin/2 /var/log/tovrin/3 /var/log/tovrin/haproxy; do
    case $d in
      */haproxy) name=haproxy ;;
      *) name=tovrin@${d##*/} ;;
    esac
    # Every file, whether gzip compressed it or not, oldest first: its lines,
    # /app/ lines and bytes as written.
    in_c sh -c "cd $d 2>/dev/null && { ls @* 2>/dev/null; echo current; } | while read -r f; do zcat -f \"\$f\"; done" |
      awk -v n="$name" '{ lines++; raw += length($0) + 1 } / GET \/app\/$/ || /"GET \/app\/ HTTP\/1\.1"$/ { app++ }
        END { print n ".lines", lines + 0; print n ".app", app + 0; print n ".raw", raw + 0 }'
    # The rotated files alone: what a line takes on disk once its file is
    # done (compressed, with the processor).
    in_c sh -c "cd $d 2>/dev/null && for f in @*; do [ -f \"\$f\" ] || continue; stat -c %s \"\$f\"; zcat -f \"\$f\" | wc -l | sed 's/^/lines /'; done" |
      awk -v n="$name" '$1 == "lines" { lines += $2; next } { disk += $1 }
        END { print n ".rotated_lines", lines + 0; print n ".rotated_disk", disk + 0 }'
  done
  echo "suppressed 0"
}
get() { awk -v k="$1" '$1 == k {print $2; f = 1} END {if (!f) print 0}' "$work/counts"; }

# Waits until the pipeline has been idle (under 20 ms of CPU a second) for
# 2 s in a row, at most 120 s: every line written after the load has then
# been read and stored.
wait_drained() {
  local before after quiet=0
  before=$(pipeline_cpu)
  for _ in $(seq 1 120); do
    sleep 1
    after=$(pipeline_cpu)
    if [ $((after - before)) -lt 20000 ]; then
      quiet=$((quiet + 1))
      [ $quiet -ge 2 ] && return 0
    else
      quiet=0
    fi
    before=$after
  done
  echo "  (the pipeline was still busy 120 s after the load)"
}

# --- Each option ------------------------------------------------------------------
stop_stack() {
  in_c systemctl stop haproxy.service 'tovrin@*.service' 'tovrin-log@*' 'tovrin-haproxy-log*' \
    'tovrin-haproxy-fifo.socket' 'systemd-journald@tovrin*' 2>/dev/null
  in_c systemctl reset-failed 2>/dev/null
}
# Every option starts with empty stores: the system journal's archived files
# deleted (its active ones are new and small), the namespace's journal and
# the log files removed (LogsDirectory= of the readers' dynamic user makes
# /var/log/tovrin/N a link into /var/log/private/tovrin, made again at the
# reader's start).
clear_stores() {
  in_c journalctl --rotate >/dev/null 2>&1
  in_c journalctl --vacuum-size=1 >/dev/null 2>&1
  in_c sh -c 'rm -rf /var/log/journal/*.tovrin /var/log/private/tovrin /var/log/tovrin'
}
start_stack() {
  in_c systemctl start tovrin@1 tovrin@2 tovrin@3 ||
    fail "the instances do not start: $(in_c journalctl -b -u 'tovrin*' -n 30 --no-pager)"
  in_c systemctl start haproxy || fail "haproxy does not start: $(in_c journalctl -u haproxy -n 20 --no-pager)"
  local i up
  for _ in $(seq 1 100); do
    up=0
    for i in 1 2 3; do [ "$(haproxy_stat tovrin "tovrin$i" status 2>/dev/null)" = UP ] && up=$((up + 1)); done
    [ $up -eq 3 ] && break
    sleep 0.2
  done
  [ $up -eq 3 ] || fail "HAProxy sees $up of 3 instances up"
  [ "$(in_c curl -sk https://127.0.0.1/api/healthz)" = OK ] || fail "no answer through HAProxy"
}

# What runs is what the option means: the instances' standard error (the
# journal, or the FIFO as shipped) and HAProxy's configuration (the shipped
# one with its ring, or the one with "log stdout"); for the ring, its
# connection to a reader.
check_setup() {
  local stderr config want_stderr want_config
  # The journal's stream is a socket; the FIFO is named by its path.
  stderr=$(in_c readlink "/proc/$(in_c systemctl show -p MainPID --value tovrin@1.service)/fd/2")
  config=$(in_c systemctl show -p Environment --value haproxy.service | tr ' ' '\n' | sed -n 's/^CONFIG=//p' | tail -1)
  case $1 in
    files) want_stderr=/run/tovrin-log/1 ;;
    *) want_stderr='socket:*' ;;
  esac
  case $name in
    D*) want_config=/etc/haproxy/haproxy.cfg ;;
    *) want_config=/etc/haproxy/haproxy-log-stdout.cfg ;;
  esac
  # shellcheck disable=SC2053
  [[ $stderr == $want_stderr ]] || fail "$name: tovrin@1's standard error is '$stderr', not $want_stderr"
  [ "$config" = "$want_config" ] || fail "$name: HAProxy reads '$config', not $want_config"
  if [ "$want_config" = /etc/haproxy/haproxy.cfg ]; then
    in_c cmp -s /usr/share/tovrin/haproxy.cfg /etc/haproxy/haproxy.cfg || fail "$name: /etc/haproxy/haproxy.cfg is not the shipped one"
    until_in_c 10 sh -c "systemctl list-units --plain --no-legend --state=active 'tovrin-haproxy-log@*.service' | grep -q ." ||
      fail "$name: HAProxy's ring has no reader: $(in_c journalctl -u haproxy -u 'tovrin-haproxy-log*' -n 20 --no-pager)"
  fi
  echo "  set-up: tovrin@1's standard error $stderr; HAProxy: $config"
}

# For C: the instance writes through a non-blocking descriptor of its own on
# the FIFO (the FIFO's mode let its user reopen it), and PID 1 holds the FIFO.
describe_fifo() {
  local pid flags n=0 nb=0
  pid=$(in_c systemctl show -p MainPID --value tovrin@1)
  while read -r flags; do
    n=$((n + 1))
    [ $((8#$flags & 8#4000)) -ne 0 ] && nb=$((nb + 1))
  done < <(in_c sh -c "for f in /proc/$pid/fd/*; do [ \"\$(readlink \$f)\" = /run/tovrin-log/1 ] && awk '/^flags/ {print \$2}' /proc/$pid/fdinfo/\${f##*/}; done")
  echo "  tovrin@1 holds $n descriptors on its FIFO, $nb of them non-blocking; PID 1 holds $(in_c sh -c 'for f in /proc/1/fd/*; do readlink $f; done' | grep -c '^/run/tovrin-log/1$')"
}

# Restarts under load (Crestart, Drestart), in the background.
restart_under_load() {
  local third=$((DURATION / 4))
  sleep "$third"
  echo "  restart at ${third} s: tovrin-log@1.service (reader)" >>"$work/side.log"
  in_c systemctl restart tovrin-log@1.service
  sleep "$third"
  echo "  restart at $((2 * third)) s: tovrin@2.service (instance)" >>"$work/side.log"
  in_c systemctl restart tovrin@2.service
  sleep "$third"
  if [ "$1" = Drestart ]; then
    # A reader of a connection cannot be started again on it: stopped, its
    # connection closes, and HAProxy connects anew to a new reader.
    echo "  stop at $((3 * third)) s: tovrin-haproxy-log@*.service (reader, and its connection)" >>"$work/side.log"
    in_c systemctl stop 'tovrin-haproxy-log@*.service'
  else
    echo "  restart at $((3 * third)) s: tovrin-haproxy-log@fifo.service (reader)" >>"$work/side.log"
    in_c systemctl restart tovrin-haproxy-log@fifo.service
  fi
}

# The size at which the multilog of UNIT (a template: its drop-ins are the
# option's) starts a new file, and the number of files it keeps, from the
# unit's last ExecStart= as systemd reads it: "16777215 1000".
multilog_bounds() {
  in_c systemctl cat "$1" 2>/dev/null | sed -n 's/^ExecStart=\(.*multilog.*\)/\1/p' | tail -1 |
    awk '{ for (i = 2; i <= NF; i++) { if ($i ~ /^s[0-9]+$/) s = substr($i, 2); if ($i ~ /^n[0-9]+$/) n = substr($i, 2) } }
      END { print s + 0, n + 0 }'
}
# Bytes as whole MiB, rounded: "16M".
mib() { awk -v b="$1" 'BEGIN { printf "%.0fM", b / 1048576 }'; }
# "12345678" bytes as seconds of lines at RATE lines/s of BYTES_PER_LINE.
retention() {
  awk -v cap="$1" -v bpl="$2" -v rate="$3" 'BEGIN {
    if (bpl <= 0 || rate <= 0) { print "-"; exit }
    s = cap / (bpl * rate)
    if (s >= 3600) printf "%.1f h", s / 3600; else if (s >= 60) printf "%.0f min", s / 60; else printf "%.0f s", s }'
}
# "4.0G" as bytes.
size_bytes() {
  awk -v s="$1" 'BEGIN { n = s + 0; u = substr(s, length(s));
    m = (u == "K") ? 1024 : (u == "M") ? 1048576 : (u == "G") ? 1073741824 : (u == "T") ? 1099511627776 : 1
    printf "%.0f", n * m }'
}

printf '%-9s %9s %8s %19s %19s %8s %10s %8s %7s %8s %7s %7s  %s\n' option requests 'req/s' 'Tovrin kept/visits' \
  'HAProxy kept/reqs' dropped suppressed 'pipe s' 'µs/line' 'srv µs/r' 'B/line' 'B/rot' 'retention at REF_RATE' >"$work/header"

run_option() {
  local name=$1 kind
  kind=$(store_kind "$name") || true
  if [ -z "$kind" ] || ! declare -F "files_$name" >/dev/null; then fail "no option $name"; fi
  stop_stack
  remove_placed
  "files_$name"
  in_c systemctl daemon-reload
  in_c systemctl restart systemd-journald
  clear_stores
  start_stack
  check_setup "$kind" >"$work/setup.log"

  local store ns=""
  case $kind in
    journal) store="/var/log/journal/*[0-9a-f]" ;;
    namespace) store="/var/log/journal/*.tovrin"; ns=--namespace=tovrin ;;
    files) store="/var/log/private/tovrin" ;;
  esac
  local cur="" disk0 cpu0 srv0 req0 drop0 i
  [ "$kind" = files ] || cur=$(cursor $ns)
  for i in 1 2 3; do in_c ip netns exec "tovrin$i" curl -s -X POST http://127.0.0.1:8080/admin/reset >/dev/null; done
  declare -A ok0
  for i in 1 2 3; do ok0[$i]=$(haproxy_stat tovrin "tovrin$i" hrsp_2xx); done
  disk0=$(disk_bytes "$store")
  req0=$(haproxy_stat www FRONTEND req_tot)
  drop0=$(dropped_logs)
  cpu0=$(pipeline_cpu)
  srv0=$(servers_cpu)
  local load_before
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)

  : >"$work/side.log"
  if [ "$name" = Crestart ] || [ "$name" = Drestart ]; then
    restart_under_load "$name" &
    side_pid=$!
  fi
  nsenter -t "$pid1" -n wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -s "$src/bench/log_load.lua" \
    https://127.0.0.1/app/ -- "$GAP_MS" >"$work/wrk.$name" 2>&1
  if [ -n "$side_pid" ]; then
    wait "$side_pid"
    side_pid=
  fi
  wait_drained
  local cpu1 srv1 req1 drop1 disk1
  cpu1=$(pipeline_cpu)
  srv1=$(servers_cpu)
  req1=$(haproxy_stat www FRONTEND req_tot)
  drop1=$(dropped_logs)
  disk1=$(disk_bytes "$store")
  declare -A vis ok
  for i in 1 2 3; do
    vis[$i]=$(visits "$i")
    ok[$i]=$(($(haproxy_stat tovrin "tovrin$i" hrsp_2xx) - ${ok0[$i]}))
  done
  case $kind in
    files) count_files >"$work/counts" ;;
    *) count_journal "$ns" "$cur" >"$work/counts" ;;
  esac

  local requests rate tovrin_app=0 tovrin_all=0 visits_sum=0 h_app h_all stored pipe_us srv_us
  requests=$((req1 - req0))
  rate=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.$name")
  for i in 1 2 3; do
    tovrin_app=$((tovrin_app + $(get "tovrin@$i.app")))
    tovrin_all=$((tovrin_all + $(get "tovrin@$i.lines")))
    visits_sum=$((visits_sum + ${vis[$i]:-0}))
  done
  h_app=$(get haproxy.app)
  h_all=$(get haproxy.lines)
  stored=$((tovrin_all + h_all))
  [ "$kind" = files ] || stored=$(get all)
  pipe_us=$((cpu1 - cpu0))
  srv_us=$((srv1 - srv0))

  local per_line srv_per_req bpl brot ret
  per_line=$(awk -v c="$pipe_us" -v n="$stored" 'BEGIN { if (n > 0) printf "%.2f", c / n; else print "-" }')
  srv_per_req=$(awk -v c="$srv_us" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f", c / n; else print "-" }')
  bpl=$(awk -v d="$((disk1 - disk0))" -v n="$stored" 'BEGIN { if (n > 0) printf "%.0f", d / n; else print 0 }')
  brot=-
  case $kind in
    journal)
      local max
      max=$(in_c journalctl -b -u systemd-journald -o cat --no-pager | sed -n 's/^System Journal .* max \([0-9.]*[KMGT]\?\).*/\1/p' | tail -1)
      ret="system journal ${max:-?}: $(retention "$(size_bytes "${max:-0}")" "$bpl" $((2 * REF_RATE)))"
      ;;
    namespace)
      ret="namespace ${B_MAX_USE}: $(retention "$(size_bytes "$B_MAX_USE")" "$bpl" $((2 * REF_RATE)))"
      ;;
    files)
      # multilog bounds each directory by files of raw bytes: lines of raw
      # size, whatever the processor makes of them on disk.
      local t_raw=0 t_lines=0 t_rl=0 t_disk=0 h_raw h_rl h_disk t_bpl h_bpl t_dpl h_dpl t_ret h_ret
      for i in 1 2 3; do
        t_raw=$((t_raw + $(get "tovrin@$i.raw")))
        t_lines=$((t_lines + $(get "tovrin@$i.lines")))
        t_rl=$((t_rl + $(get "tovrin@$i.rotated_lines")))
        t_disk=$((t_disk + $(get "tovrin@$i.rotated_disk")))
      done
      h_raw=$(get haproxy.raw) h_rl=$(get haproxy.rotated_lines) h_disk=$(get haproxy.rotated_disk)
      ratio() { awk -v b="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", b / n; else print "-" }'; }
      t_bpl=$(ratio "$t_raw" "$t_lines")
      h_bpl=$(ratio "$h_raw" "$h_all")
      t_dpl=$(ratio "$t_disk" "$t_rl")
      h_dpl=$(ratio "$h_disk" "$h_rl")
      brot=$(awk -v a="$((t_disk + h_disk))" -v n="$((t_rl + h_rl))" 'BEGIN { if (n > 0) printf "%.0f", a / n; else print "-" }')
      local t_size t_files h_size h_files
      read -r t_size t_files < <(multilog_bounds tovrin-log@.service)
      read -r h_size h_files < <(multilog_bounds tovrin-haproxy-log@.service)
      t_ret=$(retention $((t_files * t_size)) "$t_bpl" $((REF_RATE / 3)))
      h_ret=$(retention $((h_files * h_size)) "$h_bpl" "$REF_RATE")
      ret="each instance ${t_files}x$(mib "$t_size") raw: $t_ret; HAProxy ${h_files}x$(mib "$h_size") raw: $h_ret"
      ret+=" (B/line raw, rotated on disk: Tovrin $t_bpl, $t_dpl; HAProxy $h_bpl, $h_dpl)"
      ;;
  esac

  local row
  row=$(printf '%-9s %9d %8s %19s %19s %8s %10s %8.1f %7s %8s %7s %7s  %s' "$name" "$requests" "${rate:-?}" \
    "$tovrin_app/$visits_sum" "$h_app/$requests" "$((drop1 - drop0))" "$(get suppressed)" \
    "$(awk -v u="$pipe_us" 'BEGIN { print u / 1e6 }')" "$per_line" "$srv_per_req" "$bpl" "$brot" "$ret")
  echo "$row" >>"$work/rows"
  echo "$row"
  local detail="  per instance, /app/ lines / visits / HAProxy's 2xx from it:"
  for i in 1 2 3; do detail+=" tovrin@$i $(get "tovrin@$i.app")/${vis[$i]:-?}/${ok[$i]}"; done
  echo "$detail"
  echo "  HAProxy lines missing that it did not count as dropped: $((requests - h_app - (drop1 - drop0)))$([ "$kind" = files ] || echo ' (those journald suppressed among them)')"
  [ "$(get suppressed)" -gt 0 ] && echo "  pipeline CPU per line received (kept and suppressed): $(awk -v c="$pipe_us" -v n="$((stored + $(get suppressed)))" 'BEGIN { printf "%.2f", c / n }') µs"
  echo "  all lines stored: $stored (Tovrin $tovrin_all, HAProxy $h_all); load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  grep -E 'Non-2xx|Socket errors' "$work/wrk.$name" | sed 's/^/  wrk: /'
  cat "$work/setup.log" "$work/side.log"
  case $name in
    A | A1)
      echo "  journald's limit for tovrin@1 (/run/systemd/units): interval $(in_c readlink /run/systemd/units/log-rate-limit-interval:tovrin@1.service || echo 'not set'), burst $(in_c readlink /run/systemd/units/log-rate-limit-burst:tovrin@1.service || echo 'not set')"
      ;;
    C) describe_fifo ;;
  esac
}

# --- Main -----------------------------------------------------------------------
# --print: each option's files, as the option writes them, and nothing run.
if [ -n "$print_only" ]; then
  for o in "${options[@]}"; do
    declare -F "files_$o" >/dev/null || fail "no option $o"
    rm -rf "$root" "$work/placed"
    mkdir -p "$root"
    "files_$o"
    echo "=== option $o"
    [ -f "$work/placed" ] || { echo "(no files)"; continue; }
    while read -r p; do
      echo "--- $p"
      cat "$root$p"
    done <"$work/placed"
  done
  exit 0
fi
echo "host: $(nproc) CPUs, $(uptime)"
mkdir "$root"
tar -C "$root" -xf "$root_tar" || fail "cannot unpack $root_tar"
boot_container
in_c systemctl --version | awk 'NR == 1 {print "container: systemd " $2}'
install_packages
echo "installed: tovrin $(in_c dpkg-query -W -f='${Version}' tovrin), haproxy $(in_c dpkg-query -W -f='${Version}' haproxy), daemontools $(in_c dpkg-query -W -f='${Version}' daemontools)"
cgroup_root=$(in_c awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
[ -n "$cgroup_root" ] || fail "no cgroup2 hierarchy in the container"
setup_balancer
echo "load: wrk -t$THREADS -c$CONNS, $GAP_MS ms between a reply and the next request, ${DURATION} s per option, https://127.0.0.1/app/ through HAProxy"
echo
cat "$work/header"
for o in "${options[@]}"; do
  run_option "$o"
done
echo
echo "summary (host: $(uptime)):"
cat "$work/header" "$work/rows"
