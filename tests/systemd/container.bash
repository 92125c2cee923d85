# The Debian 12 root of tests/systemd/make-root.sh booted under systemd with
# systemd-nspawn, in a network namespace of its own (loopback only): shared by
# tests/systemd/run.sh and bench/log_options.sh. The caller sets work (a
# scratch folder), root (the unpacked root, under it) and nspawn_pid= before
# it sources this, and has fail (tests/e2e/lib.bash).

# Boots the root; sets pid1 to the container's init (its commands run with
# nsenter, as nothing registers the container with a machine manager). Each
# boot's console is in $work/console.N.log.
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

# The container ends with its caller, whatever happens: SIGTERM asks its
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
