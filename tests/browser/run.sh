#!/usr/bin/env bash
# Loads /app/ of the sample site in headless Chromium and checks that the page,
# its stylesheet and its image arrived. Usage: tests/browser/run.sh build/tovrin
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
repo=$(cd "$here/../.." && pwd)
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || fail "chromium not found on PATH (set CHROMIUM)"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
cp -r "$repo/web" "$work/web"
cd "$work"
"$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile")
# Chromium refuses to start as root without this; users run it unprivileged.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
timeout 60 "$chromium" "${flags[@]}" --virtual-time-budget=5000 --dump-dom http://127.0.0.1:8080/app/ \
  >"$work/dom.html" 2>"$work/chromium.err" || fail "chromium failed: $(tail -5 "$work/chromium.err")"

grep -q '<h1>Tovrin</h1>' "$work/dom.html" || fail "page did not render: $(head -c 500 "$work/dom.html")"
for asset in /app/ /app/css/site.css /app/img/logo.svg; do
  grep -Eq " GET ${asset}\$" "$work/err" || fail "the browser did not fetch $asset: $(cat "$work/err")"
done
echo "browser: ok (page, stylesheet and image served)"
