# Shared by the end-to-end scripts: re-runs the calling script inside a network
# namespace of its own (port 8080 is fixed), with loopback up.
# Usage at the top of a script:  source lib.bash; in_own_netns "$@"
in_own_netns() { in_own_namespaces n "$@"; }

# The same with the namespaces FLAGS of unshare(1) ("n" network, "mn" mount
# and network), as root or, when not root, in a user namespace of its own.
in_own_namespaces() {
  local flags=$1
  shift
  if [ -z "${TOVRIN_IN_NETNS:-}" ]; then
    export TOVRIN_IN_NETNS=1
    if [ "$(id -u)" -eq 0 ]; then
      exec unshare -"$flags" -- bash "$0" "$@"
    else
      exec unshare -r"$flags" -- bash "$0" "$@"
    fi
  fi
  ip link set lo up 2>/dev/null || true
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# skip_sanitizer_build NAME BINARY: a sanitizer build maps memory and makes
# system calls of its own, so a test that watches either skips it (status 77).
skip_sanitizer_build() {
  if { nm "$2"; nm -D "$2"; } 2>/dev/null | grep -qE '__(asan|tsan)_init'; then
    echo "$1: skipped for a sanitizer build"
    exit 77
  fi
}

# Waits until something listens on 127.0.0.1:8080.
wait_for_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Waits until process PID holds no socket but its listener: wait_for_port's
# probe is accepted and closed by the server, and a test that counts
# descriptors must not see that one come free later.
wait_for_probe_closed() {
  local n
  for _ in $(seq 1 100); do
    n=$(find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l)
    [ "$n" -le 1 ] && return 0
    sleep 0.02
  done
  return 1
}
