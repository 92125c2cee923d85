#!/usr/bin/env bash
# Byte comparison of two builds: the raw replies to every route and its
# errors, and the log lines, from bench/reply_bytes.py; prints the
# differences and fails when there are any. For a change that must leave the
# wire and the log as they are.
#   bash bench/compare_replies.sh OLD_BINARY NEW_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
enter_bench_netns "$@"
a=$(mktemp) b=$(mktemp)
trap 'rm -f "$a" "$b"' EXIT
python3 "$here/reply_bytes.py" "$1" >"$a"
python3 "$here/reply_bytes.py" "$2" >"$b"
if diff -a "$a" "$b"; then
  echo "same bytes: $(grep -c '^=== case' "$a") cases, $(sed -n '/^=== log/,$p' "$a" | tail -n +2 | wc -l) log lines"
else
  exit 1
fi
