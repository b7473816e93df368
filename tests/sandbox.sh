#!/usr/bin/env bash
# tests/sandbox.sh CMD... runs CMD as root in private mount and pid namespaces:
# tmpfs over /tmp, /var/tmp and /run, and overlays (upper layer on that tmpfs)
# over /etc, /root, /opt and /home, and over the build folder named by
# Q8_BUILD_DIR; the rest of the root file system is read-only. The checkout
# (read-only) and the build folder stay in view wherever they live, below /tmp,
# /var/tmp or /run too, and so do the folders named in Q8_SANDBOX_KEEP
# (colon-separated, read-write: a bench's folder kept between runs). Pid
# files, sockets, decoys, /etc/q8md.install.conf and what a test writes into the
# build folder (the install manifest, scratch folders) stay inside; every
# process started there ends with CMD. Sandboxes share nothing they write, so
# any number of them can run at once. A real-time monitor started inside
# watches only the file systems made here.
#
# Sanitizer reports (builds with -DQ8_SANITIZE=ON; other builds ignore this):
# every process of the sandbox writes AddressSanitizer and LeakSanitizer reports
# to files under /tmp/.sanitizer (log_path). UndefinedBehaviorSanitizer reports
# of a combined ASan+UBSan build go to standard error whatever its log_path
# says, so the daemons, which point their standard streams at /dev/null once
# they run, append their standard error to /tmp/.sanitizer/daemon-stderr
# instead (Q8_DAEMON_STDERR), and UBSan stops a process at its first report
# (halt_on_error) so that a tool whose error output a test swallows fails too.
# When CMD ends, any report is printed and the sandbox exits 1 even if CMD
# succeeded.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: tests/sandbox.sh CMD..." >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  echo "sandbox.sh: needs root" >&2
  exit 1
fi
if [ "${Q8_IN_SANDBOX:-}" = 1 ]; then
  exec "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd -P)
export Q8_SANDBOX_REPO="$repo"
exec unshare --mount --pid --fork --mount-proc --propagation private \
  /bin/bash -c '
set -euo pipefail
. "$Q8_SANDBOX_REPO/tests/bind-back.sh"
# Held before anything is mounted over them, bound back after the mounts below.
q8_hold ro "$Q8_SANDBOX_REPO" "${Q8_BUILD_DIR:-}"
IFS=: read -ra keep <<<"${Q8_SANDBOX_KEEP:-}"
q8_hold rw "${keep[@]}"
# mount -n: no notes of the mounts in /run (made under the /run of the caller,
# which may be a private one that is checked for leftovers, as in .ci/run).
mount -n -t tmpfs -o mode=1777 tmpfs /run
mkdir -p /run/.sandbox
for d in etc root opt home; do
  mkdir -p /run/.sandbox/$d/upper /run/.sandbox/$d/work
  mount -n -t overlay overlay \
    -o lowerdir=/$d,upperdir=/run/.sandbox/$d/upper,workdir=/run/.sandbox/$d/work /$d
done
chmod 0700 /run/.sandbox
mount -n -t tmpfs -o mode=1777 tmpfs /tmp
mount -n -t tmpfs -o mode=1777 tmpfs /var/tmp
q8_bind_back
if [ -n "${Q8_BUILD_DIR:-}" ] && [ -d "$Q8_BUILD_DIR" ]; then
  mkdir -p /run/.sandbox/build/upper /run/.sandbox/build/work
  mount -n -t overlay overlay \
    -o lowerdir="$Q8_BUILD_DIR",upperdir=/run/.sandbox/build/upper,workdir=/run/.sandbox/build/work \
    "$Q8_BUILD_DIR"
fi
# Everything else of the root file system of the machine is read-only in here,
# so a program that writes where no test expects it (say "/log" of an empty
# install path) fails instead of leaving the file on the machine and in view of
# every other sandbox; /var/tmp is private like /tmp.
mount -n -o remount,bind,ro /
cd "$PWD" 2>/dev/null || cd /
export Q8_IN_SANDBOX=1
# A real-time monitor started here marks only the file systems made above:
# the root file system (the checkout, other work) belongs to the machine.
export Q8_FBMOND_MOUNTS=/tmp:/run:/etc:/root:/opt:/home
san_dir=/tmp/.sanitizer
mkdir -m 1777 "$san_dir"
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  export "$v=${!v:+${!v}:}log_path=$san_dir/report"
done
export UBSAN_OPTIONS="$UBSAN_OPTIONS:print_stacktrace=1:halt_on_error=1"
export Q8_DAEMON_STDERR="$san_dir/daemon-stderr"
# The command is not pid 1, so a daemon it starts sees an ordinary parent.
"$@" &
child=$!
trap "kill -TERM $child 2>/dev/null" TERM INT
set +e
wait $child
rc=$?
# Daemons still running when CMD ends are killed with the namespace; what they
# reported while they ran is already in the files.
shopt -s nullglob
reports=("$san_dir"/report*)
if grep -qE "runtime error:|Sanitizer" "$Q8_DAEMON_STDERR" 2>/dev/null; then
  reports+=("$Q8_DAEMON_STDERR")
fi
if [ "${#reports[@]}" -gt 0 ]; then
  for r in "${reports[@]}"; do
    echo "sandbox.sh: sanitizer report $r:" >&2
    cat "$r" >&2
  done
  [ "$rc" -ne 0 ] || rc=1
fi
exit $rc
' sandbox "$@"
