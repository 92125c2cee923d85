# The servers the bench scripts compare, each started and stopped the same
# way: Tovrin and its peers nginx, lighttpd and h2o (Debian packages, run as
# black boxes). Each serves the same tree under /app/ and a 2-byte "OK" at
# /api/healthz, writes an access log to a file and runs as many workers as
# Tovrin has event-loop threads.
#
# The caller sets `work` (a temporary directory) and `bin` (Tovrin's binary),
# then calls make_bench_tree and write_peer_configs WORKERS.

declare -A port=([tovrin]=8080 [nginx]=8081 [lighttpd]=8082 [h2o]=8083)
declare -A pid=()

# A scratch folder ($work) with the served tree in it; it goes, and every
# server with it, when the script ends.
start_bench_work() {
  work=$(mktemp -d)
  trap 'stop_all_servers; rm -rf "$work"' EXIT
  make_bench_tree
}

# The tree every server serves: the site under web/ and, for the peers that
# have no fixed reply of their own, the health check's two bytes under api/.
make_bench_tree() {
  mkdir -p "$work/web/list" "$work/logs" "$work/api"
  chmod 755 "$work"         # the peers' workers run as unprivileged users
  chmod 1777 "$work/logs"
  # An index page of 1 KiB, a 4 KiB stylesheet and 1 KiB and 1 MiB files.
  local page=$'<!doctype html>\n<title>Bench</title>\n<link rel="stylesheet" href="style.css">\n<p>'
  { printf '%s' "$page"; printf '%*s' $((1024 - ${#page} - 5)) '' | tr ' ' x; printf '</p>\n'; } >"$work/web/index.html"
  for i in $(seq 1 200); do printf '.c%03d { margin: %dpx; }\n' "$i" "$i"; done >"$work/web/style.css"
  truncate -s 4096 "$work/web/style.css"
  head -c 1024 /dev/urandom >"$work/web/1k.bin"
  head -c 1048576 /dev/urandom >"$work/web/1m.bin"
  for i in $(seq -w 1 200); do echo "entry $i" >"$work/web/list/file-$i.txt"; done
  printf OK >"$work/api/healthz"
}

# write_peer_configs WORKERS: the peers' configurations, for WORKERS workers.
write_peer_configs() {
  local workers=$1
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/logs/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log $work/logs/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  default_type application/octet-stream;
  types { text/html html; text/css css; }
  server {
    listen 8081 reuseport;
    listen [::]:8081 reuseport;
    location = /api/healthz { return 200 "OK"; }
    location /app/ { alias $work/web/; autoindex on; }
  }
}
CONF
  # Stat cache off: every request examines its file afresh, as Tovrin must.
  cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_indexfile", "mod_alias", "mod_dirlisting", "mod_staticfile", "mod_accesslog")
server.document-root = "$work/web"
server.port = 8082
server.max-worker = $workers
server.stat-cache-engine = "disable"
server.network-backend = "sendfile"
server.max-keep-alive-requests = 1000000000
server.max-keep-alive-idle = 3600
server.max-fds = 65536
server.max-connections = 30000
server.errorlog = "$work/logs/lighttpd-error.log"
accesslog.filename = "$work/logs/lighttpd-access.log"
index-file.names = ("index.html")
dir-listing.activate = "enable"
alias.url = ("/app/" => "$work/web/", "/api/" => "$work/api/")
mimetype.assign = (".html" => "text/html", ".css" => "text/css", "" => "application/octet-stream")
CONF
  # h2o keeps a small cache of open files of its own, which no setting of
  # this version turns off.
  cat >"$work/h2o.conf" <<CONF
listen: 8083
num-threads: $workers
max-connections: 30000
user: nobody
pid-file: $work/logs/h2o.pid
error-log: $work/logs/h2o-error.log
access-log: $work/logs/h2o-access.log
http1-request-timeout: 3600
hosts:
  default:
    paths:
      /app:
        file.dir: $work/web
        file.dirlisting: ON
      /api:
        file.dir: $work/api
CONF
}

peer_versions() {
  printf 'nginx %s, lighttpd %s, h2o %s' "$(nginx -v 2>&1 | sed 's/.*\///')" \
    "$(lighttpd -v | sed -n '1s/^lighttpd\/\([^ ]*\).*/\1/p')" "$(h2o -v | sed -n '1s/^h2o version //p')"
}

# start_server NAME CPUS: starts NAME pinned to the CPU list CPUS and waits
# until it answers.
start_server() {
  local name=$1 cpus=$2
  case $name in
    tovrin)
      (cd "$work" && exec taskset -c "$cpus" "$bin" 2>"$work/logs/tovrin.log") &
      pid[tovrin]=$!
      ;;
    nginx)
      taskset -c "$cpus" nginx -c "$work/nginx.conf" -g 'daemon on;'
      ;;
    lighttpd)
      # A session of its own: on SIGTERM its master signals its whole
      # process group, which would otherwise include this script.
      setsid taskset -c "$cpus" lighttpd -D -f "$work/lighttpd.conf" 2>>"$work/logs/lighttpd-error.log" &
      pid[lighttpd]=$!
      ;;
    h2o)
      taskset -c "$cpus" h2o -c "$work/h2o.conf" >>"$work/logs/h2o-error.log" 2>&1 &
      pid[h2o]=$!
      ;;
  esac
  wait_port "${port[$name]}"
  [ "$name" = nginx ] && pid[nginx]=$(cat "$work/nginx.pid")
  return 0
}

stop_server() {
  local name=$1
  [ -n "${pid[$name]:-}" ] || return 0
  kill "${pid[$name]}" 2>/dev/null || true
  if [ "$name" = nginx ]; then
    for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] || break; sleep 0.05; done
  else
    wait "${pid[$name]}" 2>/dev/null || true
  fi
  pid[$name]=
  sleep 0.3
}

stop_all_servers() {
  local name
  for name in "${!pid[@]}"; do stop_server "$name"; done
}

# The processes that hold a server's connections (for nginx and lighttpd,
# the workers under the master), comma-separated.
server_pids() {
  case $1 in
    nginx | lighttpd) pgrep -d, -P "${pid[$1]}" ;;
    *) echo "${pid[$1]}" ;;
  esac
}

wait_port() {
  for _ in $(seq 1 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/api/healthz"; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

# Per CPU "number busy total steal" from /proc/stat.
cpu_ticks() { awk '/^cpu[0-9]/ {b = $2 + $3 + $4 + $7 + $8; print substr($1, 4), b, b + $5 + $6, $9}' /proc/stat | tr '\n' ' '; }
# busy_percent BEFORE AFTER SET: how busy the CPUs of SET ("a-b" or "a") were.
busy_percent() {
  awk -v x="$1" -v y="$2" -v set="$3" 'BEGIN {
    n = split(set, r, "-"); lo = r[1]; hi = (n > 1) ? r[2] : r[1]
    split(x, a, " "); split(y, b, " ")
    for (i = 1; i in a; i += 4) if (a[i] >= lo && a[i] <= hi) { busy += b[i + 1] - a[i + 1]; total += b[i + 2] - a[i + 2] }
    printf "%.0f", (total > 0) ? 100 * busy / total : 0 }'
}
# steal_percent BEFORE AFTER: the hypervisor's share of all CPUs' time.
steal_percent() {
  awk -v x="$1" -v y="$2" 'BEGIN {
    split(x, a, " "); split(y, b, " ")
    for (i = 1; i in a; i += 4) { steal += b[i + 3] - a[i + 3]; total += b[i + 2] - a[i + 2] + b[i + 3] - a[i + 3] }
    printf "%.0f", (total > 0) ? 100 * steal / total : 0 }'
}

# wrk_run SERVER CONNS PATH SERVER_SET CLIENT_SET THREADS [HEADER]
#   -> "requests/s MB/s server-busy% wrk-busy% steal%"
wrk_run() {
  local server=$1 conns=$2 path=$3 sset=$4 cset=$5 threads=$6 header=${7:-}
  [ "$threads" -gt "$conns" ] && threads=$conns
  local args=(-t "$threads" -c "$conns" -d "$DURATION")
  [ -n "$header" ] && args+=(-H "$header")
  local out before after
  before=$(cpu_ticks)
  out=$(taskset -c "$cset" wrk "${args[@]}" "http://127.0.0.1:${port[$server]}$path")
  after=$(cpu_ticks)
  local rps mbs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec:/ {v=$2; if (v ~ /GB$/) {sub(/GB/,"",v); v*=1024} else if (v ~ /MB$/) {sub(/MB/,"",v)} else if (v ~ /KB$/) {sub(/KB/,"",v); v/=1024} else {sub(/B$/,"",v); v/=1048576}; printf "%.1f", v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $server gave non-2xx replies for $path" >&2; fi
  if grep -q "Socket errors" <<<"$out"; then
    echo "warning: $server, $path, $conns conns: $(grep 'Socket errors' <<<"$out" | sed 's/^ *//')" >&2
  fi
  echo "${rps:-0} ${mbs:-0} $(busy_percent "$before" "$after" "$sset") $(busy_percent "$before" "$after" "$cset")" \
    "$(steal_percent "$before" "$after")"
}

# The better of two results: the one with more requests/s.
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] + 0 > x[1] + 0) ? b : a }'; }
