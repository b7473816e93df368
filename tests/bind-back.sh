# Sourced (bash) by tests/sandbox.sh and .ci/run, which run as root in a mount
# namespace of their own and mount empty file systems over /tmp, /var/tmp, /run
# and others. A checkout or a build folder may live below one of them (a CI
# clone under /var/tmp, `cmake -B /tmp/build`): each such folder is held open
# before those mounts and bound back at its own path after them, so it stays in
# view wherever it lives.
#
#   q8_hold ro|rw FOLDER...  holds each folder (missing or empty names are passed
#                            over), to be bound back read-only or read-write
#   q8_bind_back             binds every held folder back at its path (parents
#                            first) and closes what it held
#
# Q8_HELD lists the held folders, one physical path a line, once q8_hold ran.

Q8_HELD=
q8_held_fds=()
q8_held_modes=()
q8_held_paths=()

q8_hold() {
  local mode=$1 dir path fd
  shift
  for dir in "$@"; do
    [ -n "$dir" ] && [ -d "$dir" ] || continue
    path=$(cd "$dir" && pwd -P)
    case $'\n'"$Q8_HELD" in *$'\n'"$path"$'\n'*) continue ;; esac
    # The descriptor keeps the folder reachable once a mount above it hides its path.
    exec {fd}<"$path"
    q8_held_fds+=("$fd")
    q8_held_modes+=("$mode")
    q8_held_paths+=("$path")
    Q8_HELD+="$path"$'\n'
  done
}

q8_bind_back() {
  local i fd path
  # Shortest paths first: a folder held inside another one is bound on top of it.
  for i in $(for i in "${!q8_held_paths[@]}"; do echo "${#q8_held_paths[$i]} $i"; done | sort -n | cut -d' ' -f2); do
    fd=${q8_held_fds[$i]}
    path=${q8_held_paths[$i]}
    mkdir -p "$path"
    # -c: the source is the held folder itself, not what its name shows now;
    # -n: no notes of the mount in /run, which may be a private one.
    mount -n -c --bind "/proc/self/fd/$fd" "$path"
    if [ "${q8_held_modes[$i]}" = ro ]; then
      mount -n -c -o remount,bind,ro "$path"
    fi
    exec {fd}<&-
  done
  q8_held_fds=()
}
