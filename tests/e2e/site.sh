#!/usr/bin/env bash
# The real binary on the sample site, with curl: the index page and its
# assets, a listing, the router's redirect, the count, and the administration
# routes refused to a peer that is not on a loopback address.
set -u
source "$(dirname "$0")/lib.bash"
in_own_netns "$@"
bin=$(readlink -f "$1")
repo=$(readlink -f "$2")
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
cp -r "$repo/web" "$work/web"
cd "$work"
# A second address on the loopback device stands for a remote peer.
ip addr add 10.77.0.2/32 dev lo || fail "cannot add an address"

"$bin" 2>"$work/err" &
pid=$!
wait_for_port || fail "server did not start"

expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }

# The index page, byte for byte, with its type; its stylesheet and image.
curl -s -o "$work/index.out" -D "$work/index.hdr" http://127.0.0.1:8080/app/
cmp -s "$work/index.out" web/index.html || fail "index page differs"
grep -qi '^Content-Type: text/html; charset=utf-8' "$work/index.hdr" || fail "index type: $(cat "$work/index.hdr")"
grep -qi '^Accept-Ranges: bytes' "$work/index.hdr" || fail "index without Accept-Ranges"
expect_eq "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:8080/app/css/site.css)" \
  "200 text/css; charset=utf-8" "stylesheet"
expect_eq "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:8080/app/img/logo.svg)" \
  "200 image/svg+xml" "image"

# A folder without index.html is listed. The sample's own folder may hold
# whatever a user put there, so the exact listing is checked on a fixture of
# its own: names that need percent-encoding in the link, HTML escaping in the
# text, "./" before a colon, and a folder, in byte order.
listing=$(curl -s http://127.0.0.1:8080/app/files/)
head=$'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>'
[[ $listing == "$head"$'\n'* ]] || fail "listing of files/: $listing"
[[ $listing == *$'\n<a href="readme.txt">readme.txt</a>\n'* ]] || fail "files/ lists no readme.txt: $listing"
mkdir web/listing web/listing/sub
for f in 'a b?.txt' 'x:y' '<b>&.txt' '#%.txt' 'Z.txt'; do : >"web/listing/$f"; done
want="$head"
want+=$'\n<a href="%23%25.txt">#%.txt</a>'
want+=$'\n<a href="%3Cb%3E&.txt">&lt;b&gt;&amp;.txt</a>'
want+=$'\n<a href="Z.txt">Z.txt</a>'
want+=$'\n<a href="a%20b%3F.txt">a b?.txt</a>'
want+=$'\n<a href="sub/">sub/</a>'
want+=$'\n<a href="./x:y">x:y</a>'
want+=$'\n</pre>'
expect_eq "$(curl -s http://127.0.0.1:8080/app/listing/)" "$want" "listing"

# The router's redirect for /app, and a range.
expect_eq "$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1:8080/app)" \
  "307 http://127.0.0.1:8080/app/" "redirect"
expect_eq "$(curl -s -r 0-4 http://127.0.0.1:8080/app/index.html -o /dev/null -w '%{http_code}')" "301" \
  "index.html redirects to ./"
expect_eq "$(curl -s -r 2-5 http://127.0.0.1:8080/app/files/readme.txt)" "$(head -c 6 web/files/readme.txt | tail -c 4)" \
  "range"

# Two ranges: a multipart body whose length matches, with both parts.
curl -s -D "$work/multi.hdr" -o "$work/multi.out" -r 0-1,4-5 http://127.0.0.1:8080/app/files/readme.txt
grep -q '^HTTP/1.1 206 Partial Content' "$work/multi.hdr" || fail "multipart status: $(cat "$work/multi.hdr")"
grep -Eq '^Content-Type: multipart/byteranges; boundary=[0-9a-f]{60}'$'\r''$' "$work/multi.hdr" ||
  fail "multipart type: $(cat "$work/multi.hdr")"
len=$(awk 'tolower($1) == "content-length:" {print $2+0}' "$work/multi.hdr")
[ "$len" -eq "$(stat -c %s "$work/multi.out")" ] || fail "multipart length $len vs $(stat -c %s "$work/multi.out")"
size=$(stat -c %s web/files/readme.txt)
grep -q "Content-Range: bytes 0-1/$size" "$work/multi.out" || fail "first part"
grep -q "Content-Range: bytes 4-5/$size" "$work/multi.out" || fail "second part"

# Conditions: -z with the file's own time gives 304; If-Range with it gives
# the range, with an entity tag the whole file.
lm=$(curl -s -I http://127.0.0.1:8080/app/files/readme.txt | awk -F': ' 'tolower($1) == "last-modified" {print $2}' | tr -d '\r')
[ -n "$lm" ] || fail "no Last-Modified"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -z "$lm" http://127.0.0.1:8080/app/files/readme.txt)" "304" "-z"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -r 0-1 -H "If-Range: $lm" http://127.0.0.1:8080/app/files/readme.txt)" \
  "206" "If-Range with the date"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -r 0-1 -H 'If-Range: "x"' http://127.0.0.1:8080/app/files/readme.txt)" \
  "200" "If-Range with a tag"

# So far: /app/ plus two assets, two listings, the range, /app/index.html, the
# multipart range, HEAD, -z and two If-Range requests: twelve site requests.
page=$(curl -s http://127.0.0.1:8080/admin/metrics)
expect_eq "$page" "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited 12 times!</p></body></html>" "metrics"

# From an address that is not loopback: 403, logged, count unchanged.
expect_eq "$(curl -s --interface 10.77.0.2 -w ' %{http_code}' http://10.77.0.2:8080/admin/metrics)" $'403 Forbidden\n 403' \
  "metrics from 10.77.0.2"
expect_eq "$(curl -s --interface 10.77.0.2 -X POST -o /dev/null -w '%{http_code}' http://10.77.0.2:8080/admin/reset)" "403" \
  "reset from 10.77.0.2"
grep -q ' 10\.77\.0\.2:[0-9]* POST /admin/reset$' "$work/err" || fail "refused reset not logged: $(cat "$work/err")"
page=$(curl -s http://127.0.0.1:8080/admin/metrics)
expect_eq "$page" "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited 12 times!</p></body></html>" \
  "count after refused reset"
expect_eq "$(curl -s -X POST -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/admin/reset)" "200" "local reset"
page=$(curl -s 'http://[::1]:8080/admin/metrics')
expect_eq "$page" "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited 0 times!</p></body></html>" \
  "count after reset, over IPv6"
grep -q ' \[::1\]:[0-9]* GET /admin/metrics$' "$work/err" || fail "IPv6 peer not logged: $(cat "$work/err")"
echo "site: ok"
