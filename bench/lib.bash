# Shared by the bench scripts.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.bash"

# Re-runs the calling script in a network namespace of its own (port 8080 is
# fixed), with room for tens of thousands of connections.
# Usage at the top of a script:  enter_bench_netns "$@"
enter_bench_netns() {
  in_own_netns "$@"
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# Splits the CPUs between the server and its clients: the server gets
# SERVER_CPUS of them (default a third), the clients the rest. Clients copy
# every byte they receive while the servers send files without copying, so
# they need about twice the CPU. Sets server_cpus, server_set, client_set
# and client_threads; on one CPU both share it.
split_cpus() {
  local cpus
  cpus=$(nproc)
  if [ "$cpus" -lt 2 ]; then
    server_cpus=1 server_set=0 client_set=0 client_threads=1
    return
  fi
  server_cpus=${SERVER_CPUS:-$((cpus / 3 > 0 ? cpus / 3 : 1))}
  if [ "$server_cpus" -lt 1 ] || [ "$server_cpus" -ge "$cpus" ]; then
    echo "SERVER_CPUS must be 1..$((cpus - 1))" >&2
    exit 1
  fi
  server_set="0-$((server_cpus - 1))"
  client_set="$server_cpus-$((cpus - 1))"
  client_threads=$((cpus - server_cpus))
}
