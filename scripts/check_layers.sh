#!/usr/bin/env bash
# The layers of src/, checked from the includes: a folder includes its own
# files and those of the folders below it, never one above, and no two
# folders include each other. The order, bottom up:
#
#   base < http < log < route < io < server < content, admin < top
#
# ("top" is src/*.cpp and src/*.h: start-up and the route table). A folder
# that is not in the order fails too: a new one is placed here first.
#
#   bash scripts/check_layers.sh [SRC_DIR]    (default: src/ beside this script)
#   GRAPH=1 bash scripts/check_layers.sh      also prints the folder graph
#
# Exits 1 on an include that runs upward, a circle or an unplaced folder,
# naming the file and line of each include at fault.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"

# One line per include between two places of src/: "FROM TO FILE:LINE".
# `#include "x/y.h"` names the folder x when src/x is one; a name without a
# folder is the including file's own folder (or, from src/ itself, the top).
edges=$(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort | while read -r file; do
  file=${file#./}
  from=top
  [[ $file == */* ]] && from=${file%%/*}
  { grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true; } | while IFS= read -r hit; do
    line=${hit%%:*}
    name=${hit#*\"}
    name=${name%%\"*}
    to=$from
    if [[ $name == */* && -d ${name%%/*} ]]; then
      to=${name%%/*}
    elif [[ $name != */* && $from != top && ! -e $from/$name && -e $name ]]; then
      to=top
    fi
    echo "$from $to $file:$line"
  done
done)

awk -v graph="${GRAPH:-0}" '
function place(f) { return f == "top" ? "src/*" : f "/" }
BEGIN {
  n = split("base http log route io server content admin top", order, " ")
  rankOf["base"] = 0; rankOf["http"] = 1; rankOf["log"] = 2; rankOf["route"] = 3
  rankOf["io"] = 4; rankOf["server"] = 5; rankOf["content"] = 6; rankOf["admin"] = 6
  rankOf["top"] = 7
  bad = 0
}
{
  from = $1; to = $2; where = $3
  for (i = 1; i <= 2; ++i) {
    f = $i
    if (!(f in rankOf) && !(f in unplaced)) {
      unplaced[f] = 1
      print "check_layers: folder " place(f) " has no place in the order (scripts/check_layers.sh)"
      bad = 1
    }
  }
  if (from == to) next
  key = from " -> " to
  count[key]++
  if (!(key in first)) first[key] = where
  if ((from in rankOf) && (to in rankOf) && rankOf[to] > rankOf[from]) {
    print "check_layers: " where ": " place(from) " includes " place(to) ", a layer above it"
    bad = 1
  }
}
END {
  for (key in count) {
    split(key, p, " -> ")
    back = p[2] " -> " p[1]
    if ((back in count) && p[1] < p[2]) {
      print "check_layers: " place(p[1]) " and " place(p[2]) " include each other (" first[key] ", " first[back] ")"
      bad = 1
    }
  }
  if (graph) {
    print "folder graph (includes per arrow; ^ runs upward, <-> a circle):"
    for (a = 1; a <= n; ++a) for (b = 1; b <= n; ++b) {
      key = order[a] " -> " order[b]
      if (!(key in count)) continue
      mark = ""
      if (rankOf[order[b]] > rankOf[order[a]]) mark = mark " ^"
      if ((order[b] " -> " order[a]) in count) mark = mark " <->"
      printf "  %-18s %3d%s\n", key, count[key], mark
    }
  }
  exit bad
}' <<<"$edges"
