#!/bin/sh
# The real-time monitor's CPU per file of a write burst, this build against
# the build before, side by side (bench/fbmond_event_cost.py says how).
# Runs as root; re-executes itself inside tests/sandbox.sh.
# Usage: bench/fbmond-event-cost.sh BUILD_DIR OTHER_BUILD_DIR [FILES] [ROUNDS]
set -eu
[ "$#" -ge 2 ] || { echo "usage: $0 BUILD_DIR OTHER_BUILD_DIR [FILES] [ROUNDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
other=$(cd "$2" && pwd)
for b in "$build" "$other"; do
  [ -x "$b/bin/q8fbmond" ] || { echo "missing $b/bin/q8fbmond (build first)" >&2; exit 2; }
done
if [ "${Q8_IN_SANDBOX:-}" != 1 ]; then
  Q8_BUILD_DIR=$build exec "$(dirname "$0")/../tests/sandbox.sh" /bin/sh "$0" "$@"
fi
# Installing from a build folder writes its install manifest there: the
# other build is read through an overlay of the sandbox, and stays as it is.
mkdir -p /tmp/.other-build/upper /tmp/.other-build/work
mount -n -t overlay overlay \
  -o lowerdir="$other",upperdir=/tmp/.other-build/upper,workdir=/tmp/.other-build/work "$other"
exec /usr/bin/python3 "$(dirname "$0")/fbmond_event_cost.py" "$build" "$other" "${3:-10000}" "${4:-5}"
