#!/usr/bin/env bash
# What grows with the number of loops: Tovrin profiled (bench/profile.sh, perf
# on the software clock) at 1, 2 and 8 event loops on each path, and every
# symbol's cost per request, kernel and user apart, side by side. A symbol
# whose cost per request grows with the loops is something the loops share:
# a lock, a cache line, a table.
# Usage: bench/profile_loops.sh path/to/tovrin [OUT_DIR]   (LOOPS="1 2 8",
# TARGETS="/app/ /app/style.css", CONNS=1024, SECONDS_EACH=5, TOP=40; with
# REPORT_ONLY=1 it reads OUT_DIR as an earlier run left it)
set -euo pipefail
bin=$(readlink -f "$1")
out=$(readlink -f "${2:-$(dirname "$bin")/profile-loops}")
here=$(cd "$(dirname "$0")" && pwd)
LOOPS=${LOOPS:-1 2 8}
TARGETS=${TARGETS:-/app/ /app/style.css}
TOP=${TOP:-40}
mkdir -p "$out"
for target in $TARGETS; do
  name=$(tr -c 'a-zA-Z0-9.\n' _ <<<"$target")
  for n in $LOOPS; do
    [ "${REPORT_ONLY:-0}" = 1 ] && continue
    TARGET=$target SERVER_CPUS=$n SERVERS=tovrin STRACE=0 bash "$here/profile.sh" "$bin" "$out/$name-$n" >/dev/null
  done
  printf '\n%s at %s connections: µs of CPU per request (samples / 1999 Hz / requests while sampled)\n' \
    "$target" "${CONNS:-1024}"
  for n in $LOOPS; do echo "--- $n"; cat "$out/$name-$n/tovrin-samples.txt"; done | awk -v loops="$LOOPS" -v top="$TOP" '
    /^--- / { n = $2; next }
    /^requests / { req = $2; hz = $4; reqs[n] = req; next }
    { sym = $2 " " $3; for (i = 4; i <= NF; i++) sym = sym " " $i
      us[sym, n] += $1 * 1e6 / hz / req; all[sym] = 1
      side = ($2 == "[k]") ? "kernel" : "user"; total[side, n] += $1 * 1e6 / hz / req }
    END {
      k = split(loops, L, " "); first = L[1]; last = L[k]
      printf "%-8s", "loops"; for (j = 1; j <= k; j++) printf " %9s", L[j]; printf "   requests sampled:"
      for (j = 1; j <= k; j++) printf " %d", reqs[L[j]]; printf "\n"
      split("kernel user", S, " ")
      for (s = 1; s <= 2; s++) { printf "%-8s", S[s]; for (j = 1; j <= k; j++) printf " %9.3f", total[S[s], L[j]]; printf "\n" }
      printf "%-8s", "total"; for (j = 1; j <= k; j++) printf " %9.3f", total["kernel", L[j]] + total["user", L[j]]; printf "\n\n"
      printf "growth from %s to %s loops, largest first (µs per request)\n", first, last
      for (sym in all) { g = us[sym, last] - us[sym, first]; line[sym] = g }
      n = 0; for (sym in line) order[++n] = sym
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (line[order[j]] > line[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n && i <= top; i++) { sym = order[i]; printf "%+8.3f", line[sym]
        for (j = 1; j <= k; j++) printf " %9.3f", us[sym, L[j]]; printf "  %s\n", substr(sym, 1, 70) }
    }'
done
