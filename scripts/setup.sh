#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed
# yet: directly as root; through sudo where it needs no password, or where it
# asks for one at a terminal; otherwise it prints the command to run as root,
# with su (which a machine without sudo has), and fails.
set -euo pipefail
missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
cmd=(apt-get install -y --no-install-recommends "${missing[@]}")

# Runs the install with the words given before it (none, or sudo); when it
# fails, once more after apt-get update, as apt's lists may be missing or old.
install_with() {
  echo "setup: installing ${missing[*]}" >&2
  "$@" env DEBIAN_FRONTEND=noninteractive "${cmd[@]}" ||
    { "$@" apt-get update && "$@" env DEBIAN_FRONTEND=noninteractive "${cmd[@]}"; }
}

if [ "$(id -u)" -eq 0 ]; then
  install_with
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  install_with sudo
elif command -v sudo >/dev/null && [ -t 0 ] && [ -t 2 ] && sudo -v; then
  # sudo asked for the password at the terminal, and it holds for a while.
  install_with sudo
else
  echo "setup: missing packages: ${missing[*]}; run this as root (su asks for root's password), then the same command again:" >&2
  echo "  su -c 'apt-get update && ${cmd[*]}'" >&2
  if command -v sudo >/dev/null; then
    echo "or, if sudo lets you:" >&2
    echo "  sudo ${cmd[*]}" >&2
  fi
  exit 1
fi
