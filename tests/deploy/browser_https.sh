#!/usr/bin/env bash
# Headless Chromium loads /app/ of the sample site from the balancer over
# https, with the test's self-signed certificate accepted by its public key
# alone: the page must render, its stylesheet and image must reach an
# instance, and Chromium's network log must show the connection speaking
# HTTP/2. Run by tests/deploy/run.sh, inside its namespaces, with the
# balancer up. Usage: browser_https.sh CERT.pem WORK_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.bash"
cert=$1
work=$2
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || fail "chromium not found on PATH (set CHROMIUM)"
out=$(mktemp -d "$work/browser.XXXXXX")

spki=$(openssl x509 -in "$cert" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$out/profile"
       --ignore-certificate-errors-spki-list="$spki" --log-net-log="$out/netlog.json")
# Chromium refuses to start as root without this; users run it unprivileged.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
timeout 60 "$chromium" "${flags[@]}" --virtual-time-budget=5000 --dump-dom https://127.0.0.1/app/ \
  >"$out/dom.html" 2>"$out/chromium.err" || fail "chromium failed: $(tail -5 "$out/chromium.err")"

grep -q '<h1>Tovrin</h1>' "$out/dom.html" || fail "page did not render over https: $(head -c 500 "$out/dom.html")"
for asset in /app/ /app/css/site.css /app/img/logo.svg; do
  cat "$work"/tovrin?.*.err | grep -Eq " GET ${asset}\$" ||
    fail "the browser's request of $asset did not reach an instance"
done
grep -q '"negotiated_protocol":"h2"' "$out/netlog.json" ||
  fail "no HTTP/2 session in Chromium's network log ($(grep -o '"negotiated_protocol":"[^"]*"' "$out/netlog.json" | sort -u | tr '\n' ' '))"
echo "browser over https: page, stylesheet and image served; HTTP/2 in Chromium's network log"
