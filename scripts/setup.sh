#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet:
# directly as root, through sudo otherwise, or prints the exact apt-get line.
set -euo pipefail
missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${cmd[@]}" || { apt-get update && "${cmd[@]}"; }
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo DEBIAN_FRONTEND=noninteractive "${cmd[@]}" || { sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive "${cmd[@]}"; }
else
  echo "setup: missing packages; run as root:" >&2
  echo "  sudo ${cmd[*]}" >&2
  exit 1
fi
