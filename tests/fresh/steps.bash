# Runs inside the fresh root, as root, from root's home as after a login:
# each line of the README's first steps (STEPS) in this one shell, as an
# operator types them, so that a `cd` or a variable holds for the lines
# after it; then `make test` where they ended; then, as a user without sudo,
# a goal whose packages are missing, which must print the command to run as
# root with su, and that command, run as root, must install them.
# Each step's line and time go to descriptor 3, its output to 1 and 2.
# Usage: bash -c "$(cat steps.bash)" steps STEPS
steps=$1
cd ~ || exit 1

# step NAME COMMAND: runs COMMAND (a line of shell) in this shell; stops
# everything when it fails.
step() {
  local name=$1 started=$EPOCHREALTIME status
  echo "=== $name" >&2
  # Descriptor 3 is this script's own: the steps get none beyond 0, 1, 2.
  eval "$2" </dev/null 3>&-
  status=$?
  printf '  %-70s %6s s\n' "$name" "$(seconds_since "$started")" >&3
  if [ $status -ne 0 ]; then
    echo "FAIL (status $status): $name" >&3
    exit 1
  fi
}
# The seconds, with one decimal, since STARTED (a value of $EPOCHREALTIME).
seconds_since() {
  local now=$EPOCHREALTIME
  local tenths=$(((${now/[.,]/} - ${1/[.,]/}) / 100000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
  step "$line" "$line"
done <<<"$steps"
step "make test" "make test"

# As a user without sudo (a fresh Debian has none).
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qx 'install ok installed'; }
as_op() { setpriv --reuid=op --regid=op --init-groups env -i HOME=/home/op USER=op LOGNAME=op \
  PATH=/usr/local/bin:/usr/bin:/bin bash -c "cd ~ && $1"; }
su_line_installs() {
  # Cloned by root and handed over: git refuses a repository of another owner.
  { useradd --create-home --shell /bin/bash op && git clone -q /srv/tovrin.git /home/op/tovrin &&
    chown -R op:op /home/op/tovrin; } || return 1
  command -v sudo >/dev/null && { echo "this machine has sudo"; return 1; }
  installed clang-format && { echo "clang-format is installed already"; return 1; }
  as_op 'cd tovrin && make setup-format' >/tmp/setup.out 2>&1 && { echo "make setup-format passed without clang-format"; return 1; }
  cat /tmp/setup.out
  grep -q sudo /tmp/setup.out && { echo "a line with sudo, on a machine without it"; return 1; }
  local line
  line=$(sed -n "s/^  \(su -c '.*'\)\$/\1/p" /tmp/setup.out)
  [ -n "$line" ] || { echo "no su -c '…' line"; return 1; }
  eval "$line" || return 1
  installed clang-format || { echo "the su line did not install clang-format"; return 1; }
  as_op 'cd tovrin && make setup-format' || return 1
}
step "no sudo: make setup-format as a user prints a su line that installs" su_line_installs
