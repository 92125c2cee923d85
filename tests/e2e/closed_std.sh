#!/usr/bin/env bash
# The real binary started with standard input, output and error closed, as a
# careless init script or `tovrin 2>&-` does: it serves every request, logged
# or not, and stays alive; its descriptors 0 to 2 are /dev/null, so no socket
# or file took their place.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
repo=$(readlink -f "$2")
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
cp -r "$repo/web" "$work/web"
cd "$work"

check_serves() {  # WHAT DESCRIPTORS...: the server was started with DESCRIPTORS closed
  wait_for_port || fail "$1: server did not start"
  for i in 1 2 3; do
    [ "$(curl -s --max-time 10 http://127.0.0.1:8080/api/healthz)" = OK ] || fail "$1: healthz $i"
    [ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/app/)" = 200 ] ||
      fail "$1: site $i"
    [ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/nowhere)" = 404 ] ||
      fail "$1: 404 $i"
  done
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "$1: the server ended with status $?"; }
  for fd in "${@:2}"; do
    [ "$(readlink "/proc/$pid/fd/$fd")" = /dev/null ] || fail "$1: descriptor $fd is $(readlink "/proc/$pid/fd/$fd")"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=
}

"$bin" 2>&- &
pid=$!
check_serves "standard error closed" 2

"$bin" 0<&- 1>&- 2>&- &
pid=$!
check_serves "all three closed" 0 1 2
echo "closed_std: ok"
