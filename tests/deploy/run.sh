#!/usr/bin/env bash
# Three Tovrin instances, each in a network namespace of its own linked to
# this one as deploy/tovrin-instance links them, behind HAProxy with
# deploy/haproxy.cfg as it ships (a self-signed certificate in its
# certificate path), in a network and mount namespace of the test's own:
#  - /admin/ through the balancer is refused to any other address by the
#    balancer, and to this host by the instances, which see the balancer as
#    a peer that is no loopback address; on port 80 and on 443 with HTTP/1.1
#    and HTTP/2; so are names that begin with "." but ACME's challenge path;
#    port 80 redirects to https;
#  - HTTP/2 through the balancer gives every route, a range, a conditional GET
#    and a listing with the status, fields and body of a direct request, and
#    headless Chromium loads the site over HTTP/2 (browser_https.sh);
#  - under wrk load: one instance killed and started again once marked down,
#    with no more failures than requests in flight on it;
#  - under wrk load: deploy/rolling-restart drains and restarts every instance
#    in turn, with no failed request at all;
#  - under wrk load, one instance stopped (SIGSTOP): no failed request, the
#    slowest bounded, the instance marked down and, once continued, up again;
#    meanwhile two downloads of 100 MiB that read at 1 MiB/s complete.
# Prints the figures of each case.
# Usage: tests/deploy/run.sh build/tovrin   (`make test-deploy`)
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.bash"
# A mount namespace as well as a network one: the instances' namespaces under
# /run/netns, the runtime API socket under /run/haproxy and the certificate
# under /etc/haproxy are on tmpfs mounts that only this test sees.
in_own_namespaces mn "$@"
bin=$(readlink -f "$1")
repo=$(cd "$here/../.." && pwd)
DURATION=${DURATION:-16}
CONNS=${CONNS:-32}
# The hung instance: the longest a request may take (the balancer's
# `timeout server` and one retry, with a wide margin for a shared machine) and
# the longest until the balancer marks it down.
HUNG_MAX_LATENCY=${HUNG_MAX_LATENCY:-5}
HUNG_MAX_DOWN=${HUNG_MAX_DOWN:-4}
HUNG_STOP=${HUNG_STOP:-6}
BIG_MIB=${BIG_MIB:-100}
socket=/run/haproxy/admin.sock
# The configuration under test (default: the one that ships).
cfg=$(readlink -f "${HAPROXY_CFG:-$repo/deploy/haproxy.cfg}")

work=$(mktemp -d)
cleanup() {
  for f in "$work"/tovrin?.pid; do
    [ -f "$f" ] && kill -CONT "$(cat "$f")" 2>/dev/null && kill -KILL "$(cat "$f")" 2>/dev/null
  done
  for p in ${haproxy_pid:-} ${wrk_pid:-} ${access_pid:-} ${dl_pids[@]:-}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p /run/netns /run/haproxy /var/lib/haproxy
for d in /run/netns /run/haproxy /etc/haproxy /var/lib/haproxy; do
  mount -t tmpfs tmpfs "$d" || fail "cannot mount a tmpfs on $d"
done
cp -r "$repo/web" "$work/web"
head -c "${BIG_MIB}M" /dev/urandom >"$work/web/big.bin"
cd "$work"

# The certificate, for localhost, 127.0.0.1 and the "other address" below.
mkdir -p /etc/haproxy/certs
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:10.77.0.2" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.err" || fail "openssl: $(cat "$work/openssl.err")"
cat "$work/cert.pem" "$work/key.pem" >/etc/haproxy/certs/tovrin.pem

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }

# Instance i runs in namespace tovrin$i, serving $work/web; each run logs to a
# file of its own, tovrin$i.$run.err, the newest named by tovrin$i.run. The
# same script restarts an instance for deploy/rolling-restart.
cat >"$work/restart-instance" <<EOF
#!/usr/bin/env bash
i=\$1
cd "$work"
if [ -f tovrin\$i.pid ]; then
  pid=\$(cat tovrin\$i.pid)
  kill -TERM "\$pid" 2>/dev/null
  while kill -0 "\$pid" 2>/dev/null; do sleep 0.01; done
fi
run=\$(( \$(cat tovrin\$i.run 2>/dev/null || echo 0) + 1 ))
ip netns exec tovrin\$i "$bin" </dev/null >/dev/null 2>"tovrin\$i.\$run.err" &
echo \$! >tovrin\$i.pid
echo \$run >tovrin\$i.run
EOF
chmod +x "$work/restart-instance"
pid_of() { cat "$work/tovrin$1.pid"; }
log_of() { echo "$work/tovrin$1.$(cat "$work/tovrin$1.run").err"; }
wait_healthy() {
  for _ in $(seq 1 100); do
    [ "$(ip netns exec "tovrin$1" curl -s http://127.0.0.1:8080/api/healthz)" = OK ] && return 0
    sleep 0.05
  done
  fail "instance $1 did not start: $(cat "$(log_of "$1")")"
}
start_instance() {
  "$work/restart-instance" "$1"
  wait_healthy "$1"
}
for i in 1 2 3; do
  "$repo/deploy/tovrin-instance" network "$i" || fail "cannot make namespace tovrin$i and its link"
  start_instance "$i"
done

haproxy -c -f "$cfg" >"$work/haproxy-c.out" 2>&1 || fail "haproxy -c: $(cat "$work/haproxy-c.out")"
# HAProxy's access lines, as its ring forwards them to the socket in its
# chroot that tovrin-haproxy-log.socket holds on a server: here socat takes
# each connection and appends it to access.log.
socat UNIX-LISTEN:/var/lib/haproxy/tovrin-access.sock,fork,mode=666 OPEN:"$work/access.log",creat,append \
  2>"$work/socat.err" &
access_pid=$!
for _ in $(seq 1 100); do [ -S /var/lib/haproxy/tovrin-access.sock ] && break; sleep 0.05; done
haproxy -f "$cfg" -db >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fail "no runtime API socket: $(cat "$work/haproxy.log")"
[ "$(stat -c '%a %U' "$socket")" = "600 root" ] || fail "the runtime API socket is $(stat -c '%a %U' "$socket"), not 600 root"

api() { printf '%s\n' "$1" | socat -t 10 - "UNIX-CONNECT:$socket"; }
# A field of `show stat` by its name in the header, for a server (tovrin1...)
# or BACKEND: status (UP, DOWN...), scur, wretr, wredis...
stat_field() {
  api "show stat" | awk -F, -v s="$1" -v name="$2" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    $1 == "tovrin" && $2 == s { print $c }'
}
server_status() { stat_field "tovrin$1" status; }
wait_status() {  # server, status, seconds
  local deadline
  deadline=$(awk -v t="$(now)" -v s="$3" 'BEGIN { printf "%.3f", t + s }')
  while awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t < d) }'; do
    [[ $(server_status "$1") == "$2"* ]] && return 0
    sleep 0.05
  done
  return 1
}
for i in 1 2 3; do
  wait_status "$i" UP 15 || fail "tovrin$i is not UP on the balancer: $(server_status "$i"); $(cat "$work/haproxy.log")"
done

# wrk through the balancer over https: $1 seconds, $2 connections, then the
# URL's path and any more options of wrk. Sets wrk_pid; wrk_result reads its
# output into requests, failed (non-2xx/3xx and socket errors), non2xx, sock
# and max_latency (seconds).
wrk_start() {
  local d=$1 c=$2 path=$3
  shift 3
  wrk -t 2 -c "$c" -d "${d}s" --latency "$@" "https://127.0.0.1$path" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
}
wrk_result() {
  wait "$wrk_pid" || fail "wrk: $(cat "$work/wrk.out")"
  wrk_pid=
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
  non2xx=$(awk -F': *' '/Non-2xx or 3xx responses/ { print $2 }' "$work/wrk.out")
  non2xx=${non2xx:-0}
  sock=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$work/wrk.out")
  sock=${sock:-0}
  failed=$((non2xx + sock))
  max_latency=$(awk '$1 == "Latency" && !done { done = 1; v = $4; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    f = (u == "us") ? 1e-6 : (u == "ms") ? 1e-3 : (u == "s") ? 1 : (u == "m") ? 60 : 3600
    printf "%.2f", v * f }' "$work/wrk.out")
  rate=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out")
  [ "${requests:-0}" -gt 0 ] || fail "no requests: $(cat "$work/wrk.out")"
}

# --- HTTPS and HTTP/2 --------------------------------------------------------
curl -V | grep -q '^Features:.* HTTP2' || fail "this curl has no HTTP/2: $(curl -V)"
tls=(curl -s --cacert "$work/cert.pem")

# Port 80 sends every client to https, and https says to stay there.
expect_eq "$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' 'http://127.0.0.1/app/files/?x=1')" \
  "301 https://127.0.0.1/app/files/?x=1" "port 80"
hsts=$("${tls[@]}" --http2 -o /dev/null -D - https://127.0.0.1/app/ | tr -d '\r' | grep -i '^strict-transport-security:')
[ -n "$hsts" ] || fail "no Strict-Transport-Security on https"

# The administration routes through the balancer. From this host they reach
# an instance, which refuses them: its peer is the balancer's address on the
# link, no loopback one. From any other address the balancer refuses them on
# every listener, however the path is written, and no instance hears of it.
expect_eq "$(curl -sL --cacert "$work/cert.pem" -o /dev/null -w '%{http_code}' http://127.0.0.1/admin/metrics)" 403 \
  "metrics from this host, through the balancer"
ip addr add 10.77.0.2/32 dev lo || fail "cannot add an address"
remote=(curl -s --cacert "$work/cert.pem" --interface 10.77.0.2 -o /dev/null -w '%{http_code}')
for base in http://10.77.0.2 https://10.77.0.2 h2:https://10.77.0.2; do
  r=("${remote[@]}")
  [[ $base == h2:* ]] && r+=(--http2) && base=${base#h2:}
  [[ $base == https:* ]] && [[ ${r[*]} != *--http2* ]] && r+=(--http1.1)
  code=200
  [[ $base == http:* ]] && code=301
  expect_eq "$("${r[@]}" "$base/app/")" $code "the site from another address ($base ${r[*]: -1})"
  expect_eq "$("${r[@]}" "$base/api/healthz")" $code "the health check from another address ($base)"
  for path in /admin/metrics /%61dmin/metrics /admin//metrics //admin/metrics /admin/%zz; do
    expect_eq "$("${r[@]}" --path-as-is "$base$path")" 403 "GET $path from another address ($base ${r[*]: -1})"
  done
  expect_eq "$("${r[@]}" -X POST "$base/admin/reset")" 403 "POST /admin/reset from another address ($base)"
  # Dot segments: Tovrin redirects to the clean path, which the balancer refuses.
  for path in /app/../admin/metrics /./admin/metrics; do
    expect_eq "$("${r[@]}" -L --path-as-is "$base$path")" 403 "GET $path (redirects followed, $base ${r[*]: -1})"
  done
  # HTTP/2 has no absolute form: its :path is the path alone.
  if [[ ${r[*]} != *--http2* ]]; then
    expect_eq "$("${r[@]}" --request-target "$base/admin/metrics" "$base/")" 403 \
      "an absolute-form target from another address ($base)"
  fi
done
admin_lines=$(cat "$work"/tovrin?.1.err | grep -c ' /admin/')
expect_eq "$admin_lines" 1 "admin requests that reached an instance"
grep -q ' 169\.254\.80\.254:[0-9]* GET /admin/metrics$' "$work"/tovrin?.1.err ||
  fail "the instance's peer was not the balancer's address on the link"
echo "admin through the balancer: this host 403 from the instance; another address 403 for 9 forms of /admin/ on port 80 and for 9 on https with HTTP/1.1 and 8 with HTTP/2"

# Names that begin with "." never leave through the balancer, however they
# are written and over every protocol; ACME's challenge path reaches the
# instances (which have no such route: 404).
mkdir -p "$work/web/.git" "$work/web/files/.hidden"
echo secret >"$work/web/.git/config"
echo secret >"$work/web/.env"
echo secret >"$work/web/files/.hidden/x"
dot_paths=(/app/.git/config /app/%2egit/config /app/%2Egit/config /app/.env /app//.env /app/files/.hidden/x
  /app/files/%2Ehidden/x /app/./files/ /app/files/../.env /.well-known/acme-challenge/../../app/.env
  /.well-known/acme-challenge/.x /app/%2e%2e/app/.env)
for base in http://127.0.0.1 https://127.0.0.1 h2:https://127.0.0.1; do
  r=(curl -s --cacert "$work/cert.pem" -o /dev/null -w '%{http_code}' --path-as-is)
  [[ $base == h2:* ]] && r+=(--http2) && base=${base#h2:}
  [[ $base == https:* ]] && [[ ${r[*]} != *--http2* ]] && r+=(--http1.1)
  for path in "${dot_paths[@]}"; do
    expect_eq "$("${r[@]}" "$base$path")" 403 "GET $path through the balancer ($base ${r[*]: -1})"
  done
  expect_eq "$("${r[@]}" "$base/.well-known/acme-challenge/Tok3n_-x")" "$([[ $base == http:* ]] && echo 301 || echo 404)" \
    "ACME's challenge path through the balancer ($base)"
done
[ "$(cat "$work"/tovrin?.1.err | grep -c '/\.\|%2[eE]')" -eq 0 ] || fail "a path with a dot segment reached an instance"
echo "names that begin with \".\": ${#dot_paths[@]} paths refused (403) on port 80, https with HTTP/1.1 and HTTP/2; ACME's challenge path passes"

# Each case: a name, then curl's options and the path. The same request goes
# to instance 1 directly from this host (the balancer's own address on the
# link, so the administration routes are refused there too) and through the
# balancer with HTTP/2; status, body and these fields must be the same.
css_date=$(ip netns exec tovrin1 curl -sI http://127.0.0.1:8080/app/css/site.css | tr -d '\r' |
  awk -F': ' 'tolower($1) == "last-modified" { print $2 }')
css_etag=$(ip netns exec tovrin1 curl -sI http://127.0.0.1:8080/app/css/site.css | tr -d '\r' |
  awk -F': ' 'tolower($1) == "etag" { print $2 }')
[ -n "$css_date" ] || fail "no Last-Modified on the stylesheet"
fields='content-type|content-length|content-range|accept-ranges|last-modified|etag|location'
cases=(
  "health check|/api/healthz"
  "index page|/app/"
  "stylesheet|/app/css/site.css"
  "image|/app/img/logo.svg"
  "text file|/app/files/readme.txt"
  "listing|/app/files/"
  "redirect to the directory|/app/files"
  "not found|/app/no-such-file"
  "head|-I|/app/"
  "range|-H|Range: bytes=10-99|/app/css/site.css"
  "two ranges|-H|Range: bytes=0-4,20-30|/app/css/site.css"
  "unsatisfiable range|-H|Range: bytes=999999-|/app/css/site.css"
  "if-modified-since|-H|If-Modified-Since: $css_date|/app/css/site.css"
  "metrics|/admin/metrics"
  "reset|-X|POST|/admin/reset"
)
[ -n "$css_etag" ] && cases+=("if-none-match|-H|If-None-Match: $css_etag|/app/css/site.css")
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r -a a <<<"$c"
  name=${a[0]}
  path=${a[-1]}
  opts=("${a[@]:1:${#a[@]}-2}")
  # Through the balancer first. The administration routes are refused on
  # both ways; were they not, the metrics page would show the count of
  # whichever instance answered, so a count is compared as "N".
  via=$("${tls[@]}" --http2 "${opts[@]}" -D "$work/h.via" -o "$work/b.via" -w '%{http_code} %{http_version}' "https://127.0.0.1$path")
  direct=$(curl -s "${opts[@]}" -D "$work/h.direct" -o "$work/b.direct" -w '%{http_code}' "http://169.254.80.1:8080$path")
  expect_eq "$via" "$direct 2" "$name ($path): status and HTTP version through the balancer"
  # With -I curl writes the header block where the body would go.
  [ "${opts[0]:-}" = -I ] && : >"$work/b.via" && : >"$work/b.direct"
  if [ "$name" = metrics ]; then
    sed -i -E 's/visited [0-9]+ times/visited N times/' "$work/b.via" "$work/b.direct"
  fi
  # A multipart reply's boundary is new for every reply.
  for f in via direct; do
    b=$(tr -d '\r' <"$work/h.$f" | sed -n -E 's/^[Cc]ontent-[Tt]ype: multipart\/byteranges; boundary=(.*)$/\1/p')
    [ -n "$b" ] && sed -i "s/$b/BOUNDARY/g" "$work/b.$f" "$work/h.$f"
  done
  cmp -s "$work/b.via" "$work/b.direct" || fail "$name ($path): the bodies differ: $(cmp "$work/b.via" "$work/b.direct")"
  for f in h.via h.direct; do
    tr -d '\r' <"$work/$f" | awk -F': ' -v keep="^($fields)$" 'NR > 1 && tolower($1) ~ keep { print tolower($1) ": " $2 }' |
      sed -E 's#^(location: )https?://(127\.0\.0\.1|169\.254\.80\.1:8080)#\1#' | sort >"$work/$f.kept"
    # The count's digits set the metrics page's length.
    [ "$name" = metrics ] && sed -i '/^content-length:/d' "$work/$f.kept"
  done
  diff "$work/h.via.kept" "$work/h.direct.kept" >/dev/null ||
    fail "$name ($path): fields differ: $(diff "$work/h.via.kept" "$work/h.direct.kept")"
  n=$((n + 1))
done
echo "HTTP/2 through the balancer: $n requests with the status, fields and body of a direct request"

bash "$here/browser_https.sh" "$work/cert.pem" "$work" || fail "the browser over https"

# Every instance count begins anew here: the reset above left one at zero.
for i in 1 2 3; do start_instance "$i"; done
for i in 1 2 3; do
  api "set server tovrin/tovrin$i health down" >/dev/null
  wait_status "$i" UP 15 || fail "tovrin$i is not UP again: $(server_status "$i")"
done

# --- One instance killed -----------------------------------------------------
# Instance 2 is killed after 3 s and started again 1 s after the balancer has
# marked it down.
wrk_start "$DURATION" "$CONNS" /app/
sleep 3
killed_at=$(now)
kill -KILL "$(pid_of 2)"
wait_status 2 DOWN 15 || fail "the balancer did not mark tovrin2 down: $(server_status 2)"
down_at=$(now)
sleep 1
restart_at=$(now)
start_instance 2
wait_status 2 UP 15 || fail "the balancer did not mark tovrin2 up again: $(server_status 2)"
up_at=$(now)
wrk_result
served2=$(grep -c ' GET /app/$' "$(log_of 2)")
echo "kill: $requests requests through the balancer in ${DURATION}s with $CONNS connections ($rate req/s; a shared, noisy machine)"
echo "kill: failed requests: $failed (non-2xx $non2xx, socket errors $sock); balancer retries $(stat_field BACKEND wretr), redispatches $(stat_field BACKEND wredis)"
echo "kill: tovrin2 killed: marked down after $(elapsed "$killed_at" "$down_at") s; restarted, marked up after $(elapsed "$restart_at" "$up_at") s; then served $served2 site requests"
# At most one request is in flight on each connection.
[ "$failed" -le "$CONNS" ] || fail "$failed requests failed, more than could be in flight: $(cat "$work/wrk.out")"
[ "$served2" -gt 0 ] || fail "the restarted instance got no traffic"

# --- Rolling restart ---------------------------------------------------------
# Every instance drained, restarted and set ready in turn while wrk loads the
# site; wrk runs on for 2 s after the last one is back.
for i in 1 2 3; do runs_before[$i]=$(cat "$work/tovrin$i.run"); done
wrk_start 300 "$CONNS" /app/
sleep 2
rr_start=$(now)
RESTART_CMD="$work/restart-instance %i" HAPROXY_SOCKET=$socket "$repo/deploy/rolling-restart" \
  >"$work/rolling.out" 2>&1 || fail "rolling-restart: $(cat "$work/rolling.out")"
rr_end=$(now)
sleep 2
kill -INT "$wrk_pid"
wrk_result
sed 's/^/rolling restart: /' "$work/rolling.out"
echo "rolling restart: $requests requests in $(elapsed "$rr_start" "$rr_end") s of restarts and 4 s around them, $CONNS connections; failed: $failed (non-2xx $non2xx, socket errors $sock)"
expect_eq "$failed" 0 "failed requests during the rolling restart ($(cat "$work/wrk.out"))"
for i in 1 2 3; do
  [ "$(cat "$work/tovrin$i.run")" -gt "${runs_before[$i]}" ] || fail "tovrin$i was not restarted"
  expect_eq "$(server_status "$i")" UP "tovrin$i after the rolling restart"
  [ "$(grep -c ' GET /app/$' "$(log_of "$i")")" -gt 0 ] || fail "the restarted tovrin$i got no traffic"
done

# The script refuses what it cannot do, and says so.
out=$(HAPROXY_SOCKET=$socket "$repo/deploy/rolling-restart" tovrin9 2>&1) && fail "rolling-restart accepted tovrin9"
[[ $out == *"tovrin9: not in backend tovrin"* ]] || fail "rolling-restart on an unknown server: $out"
api "set server tovrin/tovrin2 state maint" >/dev/null
api "set server tovrin/tovrin3 state maint" >/dev/null
out=$(RESTART_CMD=false HAPROXY_SOCKET=$socket "$repo/deploy/rolling-restart" tovrin1 2>&1) &&
  fail "rolling-restart drained the only server up"
[[ $out == *"no other server"* ]] || fail "rolling-restart with one server up: $out"
api "set server tovrin/tovrin2 state ready" >/dev/null
api "set server tovrin/tovrin3 state ready" >/dev/null
for i in 2 3; do wait_status "$i" UP 15 || fail "tovrin$i is not UP: $(server_status "$i")"; done
out=$(RESTART_CMD=false HAPROXY_SOCKET=$socket "$repo/deploy/rolling-restart" tovrin1 2>&1) &&
  fail "rolling-restart went on after a failed restart"
[[ $out == *"restart command failed"* ]] || fail "rolling-restart with a failing restart: $out"
expect_eq "$(server_status 1)" DRAIN "tovrin1 after a failed restart command"
api "set server tovrin/tovrin1 state ready" >/dev/null
for i in 1 2 3; do wait_status "$i" UP 15 || fail "tovrin$i is not UP: $(server_status "$i")"; done
# Without socat it speaks to the socket through python3.
mkdir "$work/no-socat"
IFS=: read -r -a path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    [ "$name" = socat ] || [ -e "$work/no-socat/$name" ] || ln -s "$f" "$work/no-socat/$name"
  done
done
run_before=$(cat "$work/tovrin3.run")
PATH=$work/no-socat RESTART_CMD="$work/restart-instance %i" HAPROXY_SOCKET=$socket "$repo/deploy/rolling-restart" tovrin3 \
  >"$work/rolling.out" 2>&1 || fail "rolling-restart without socat: $(cat "$work/rolling.out")"
[ "$(cat "$work/tovrin3.run")" -gt "$run_before" ] || fail "rolling-restart without socat did not restart tovrin3"
expect_eq "$(server_status 3)" UP "tovrin3 after rolling-restart without socat"
echo "rolling restart: refuses an unknown server, draining the only server up, and stops on a failed restart; restarts without socat too"

# --- A hung instance, and slow readers ---------------------------------------
# Two clients download $BIG_MIB MiB through the balancer at 1 MiB/s, over
# HTTP/2 and over HTTP/1.1; an instance that serves neither is stopped under
# load for HUNG_STOP (6) s, then continued.
dl_pids=()
dl_start=$(now)
for v in 2 1.1; do
  "${tls[@]}" --http$v --limit-rate 1M -o "$work/big.$v" -w '%{http_code} %{http_version} %{size_download} %{time_total}\n' \
    https://127.0.0.1/app/big.bin >"$work/dl.$v" 2>&1 &
  dl_pids+=($!)
done
serving=""
for _ in $(seq 1 100); do
  serving=$(for i in 1 2 3; do grep -q ' GET /app/big.bin$' "$(log_of "$i")" && echo "$i"; done | sort -u | tr -d '\n')
  [ "$(cat "$work"/tovrin?.*.err | grep -c ' GET /app/big.bin$')" -ge 2 ] && break
  sleep 0.05
done
victim=$(for i in 3 2 1; do [[ $serving == *$i* ]] || echo "$i"; done | head -1)
[ -n "$victim" ] || fail "no instance free of the downloads (serving: $serving)"

api "clear counters" >/dev/null
wrk_start $((HUNG_STOP + 10)) "$CONNS" /app/ --timeout 60s
sleep 3
stopped_at=$(now)
kill -STOP "$(pid_of "$victim")"
wait_status "$victim" DOWN 40 || fail "the balancer did not mark the stopped tovrin$victim down: $(server_status "$victim")"
hung_down=$(elapsed "$stopped_at" "$(now)")
sleep $(awk -v t="$(now)" -v s="$stopped_at" 'BEGIN { d = '"$HUNG_STOP"' - (t - s); print (d > 0 ? d : 0) }')
continued_at=$(now)
kill -CONT "$(pid_of "$victim")"
wait_status "$victim" UP 15 || fail "the balancer did not mark tovrin$victim up again: $(server_status "$victim")"
hung_up=$(elapsed "$continued_at" "$(now)")
wrk_result
echo "hung: tovrin$victim stopped for $HUNG_STOP s under load: $requests requests, failed $failed (non-2xx $non2xx, socket errors $sock), slowest $max_latency s; retries $(stat_field BACKEND wretr), redispatches $(stat_field BACKEND wredis)"
echo "hung: marked down $hung_down s after SIGSTOP; up again $hung_up s after SIGCONT"
expect_eq "$failed" 0 "failed requests with a hung instance ($(cat "$work/wrk.out"))"
awk -v m="$max_latency" -v b="$HUNG_MAX_LATENCY" 'BEGIN { exit !(m <= b) }' ||
  fail "with a hung instance a request took $max_latency s (more than $HUNG_MAX_LATENCY s)"
awk -v m="$hung_down" -v b="$HUNG_MAX_DOWN" 'BEGIN { exit !(m <= b) }' ||
  fail "the hung instance was marked down after $hung_down s (more than $HUNG_MAX_DOWN s)"

for k in 0 1; do wait "${dl_pids[$k]}" || fail "a download ended with an error: $(cat "$work"/dl.*)"; done
dl_pids=()
want=$(sha256sum <"$work/web/big.bin")
for v in 2 1.1; do
  read -r code ver size secs <"$work/dl.$v"
  expect_eq "$code $ver $size" "200 $v $((BIG_MIB * 1048576))" "the slow download over HTTP/$v"
  expect_eq "$(sha256sum <"$work/big.$v")" "$want" "the bytes of the slow download over HTTP/$v"
  echo "slow reader: $BIG_MIB MiB over HTTP/$v at 1 MiB/s completed in $secs s (the downloads on instance(s) $(sed 's/./& /g' <<<"$serving")while tovrin$victim hung)"
done

# Each instance counts its own site requests: the count on each page is the
# number of site requests in that run's log.
total=0
for i in 1 2 3; do
  page=$(ip netns exec "tovrin$i" curl -s http://127.0.0.1:8080/admin/metrics)
  [[ $page =~ visited\ ([0-9]+)\ times ]] || fail "metrics of tovrin$i: $page"
  expect_eq "${BASH_REMATCH[1]}" "$(grep -c ' /app/' "$(log_of "$i")")" "count of tovrin$i"
  total=$((total + BASH_REMATCH[1]))
done
echo "visit counts, summed over the instances: $total (each count began again at its instance's last restart)"

# HAProxy's access lines (client, date, then the frontend "www", "www~" over
# TLS) against the requests its frontend counted, through all of it, as a
# figure: here socat stands in for the package's reader, and the ring
# carries HAProxy's other lines too (a server marked down or up), which are
# not counted. `make test-systemd` holds the package's own way to every line.
front=$(api "show stat" | awk -F, '
  NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == "req_tot") c = i; next }
  $1 == "www" && $2 == "FRONTEND" { print $c }')
access_lines() { grep -cE '^[^ ]+ \[[^]]+\] www~? ' "$work/access.log"; }
for _ in $(seq 1 50); do
  [ "$(access_lines)" -ge "$front" ] && break
  sleep 0.1
done
echo "access lines kept: $(access_lines) of $front"
echo "deploy: ok"
