#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, at most JOBS of them at once, and
# prints per target the executions, the coverage reached and the findings.
# Fails when any target finds a crash, a leak, a timeout or an out-of-memory.
#
#   run.sh BUILD_DIR SECONDS [JOBS] [TARGET...]
#
# New inputs go to tests/fuzz/corpus-TARGET/ (not committed), beside the
# committed seeds in tests/fuzz/corpus/TARGET/; a failing input is kept as
# tests/fuzz/crash-TARGET-*, which `make fuzz` leaves for a regression test.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-1}
shift $(( $# >= 3 ? 3 : $# ))

# target:max_len. Lengths reach every limit a target can hit in a few KiB:
# the 501st field line, the longest chunk-size line, the 201st range part.
all=(request_parser:4096 chunked_body:8192 router:1024 url:1024 site_path:1024
     ranges:4096 conditions:2048 http_date:128)
if [ $# -gt 0 ]; then
  picked=()
  for want in "$@"; do
    for t in "${all[@]}"; do [ "${t%%:*}" = "$want" ] && picked+=("$t"); done
  done
  all=("${picked[@]}")
fi

logs=$build/fuzz-logs
mkdir -p "$logs"

runOne() {
  local name=$1 maxLen=$2
  local corpus=$here/corpus-$name seeds=$here/corpus/$name dict=()
  mkdir -p "$corpus"
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  # -timeout catches a parser that loops without consuming its input.
  "$build/fuzz_$name" -max_total_time="$seconds" -max_len="$maxLen" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$here/crash-$name-" "${dict[@]}" \
    "$corpus" "$seeds" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
}

for t in "${all[@]}"; do
  name=${t%%:*}
  rm -f "$logs/$name.rc"
  # Findings are the artifacts this run adds, so remember those already there.
  ls "$here"/crash-"$name"-* 2>/dev/null >"$logs/$name.before"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  runOne "$name" "${t##*:}" &
done
wait

failed=0
printf '%-16s %12s %8s %8s %10s %9s  %s\n' target executions exec/s cov ft findings result
for t in "${all[@]}"; do
  name=${t%%:*}
  log=$logs/$name.log
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(comm -13 "$logs/$name.before" <(ls "$here"/crash-"$name"-* 2>/dev/null) | wc -l)
  result=ok
  if [ "$rc" != 0 ] || [ "$found" != 0 ]; then
    result="FAILED (exit $rc, see $log)"
    failed=1
  fi
  printf '%-16s %12s %8s %8s %10s %9s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found" "$result"
done
if [ $failed -ne 0 ]; then
  echo "fuzz: findings above; each failing input is kept as tests/fuzz/crash-<target>-*" >&2
  for t in "${all[@]}"; do
    name=${t%%:*}
    comm -13 "$logs/$name.before" <(ls "$here"/crash-"$name"-* 2>/dev/null) | sed 's/^/  /' >&2
  done
fi
exit $failed
