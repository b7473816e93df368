#!/bin/sh
# Install script of the suite: starts, stops and reports the daemons of the
# install tree it lies in, by their pid files.
#
#   q8md.sh start         q8md-agentd, then q8mdd (and q8fbmond when installed),
#                         each with -f <install>/conf/q8mdd.conf; waits until each
#                         runs (and has opened its socket)
#   q8md.sh stop          the scanning daemons, then the agent; no pid file or
#                         socket of theirs is left
#   q8md.sh restart       stop, then start
#   q8md.sh status        one line per daemon; 0 when all run, 3 otherwise
#   q8md.sh watchdogstop  ahead of an update's copy step: stops q8mdd and q8fbmond
#                         when they were started without systemd (q8md-agentd, which
#                         runs it then, ends by itself); under the systemd service
#                         the service stop that follows does it, and stopping its
#                         main process here would have systemd run the stop command
#                         while the agent is still handing over
#   q8md.sh watchdogstart starts what is not running
#
# A pid is signalled only when it is above 1 and /proc/<pid>/exe is the
# program of this install tree, so a stale pid file never hits another process.
# q8mdd does not end on SIGTERM (it stops its scan job and records the
# service stop): it gets Q8_STOP_GRACE seconds (default 3) for that, then SIGKILL.
#
# Each call is recorded when Q8_STANDIN_LOG names a file (tests).
set -u
if [ -n "${Q8_STANDIN_LOG:-}" ]; then
  printf 'q8md.sh %s\n' "$*" >> "$Q8_STANDIN_LOG"
fi

DIR=$(cd "$(dirname "$0")" && pwd -P) || exit 1
CONF="$DIR/conf/q8mdd.conf"
RUN_DIR=/var/run
STOP_GRACE=${Q8_STOP_GRACE:-3}
case "$STOP_GRACE" in ''|*[!0-9]*) STOP_GRACE=3 ;; esac
START_WAIT=30

# pid_of PROGRAM: the pid of PROGRAM of this install tree from its pid file,
# printed; status 1 when the pid file names no such process.
pid_of() {
  pidfile="$RUN_DIR/$1.pid"
  [ -f "$pidfile" ] && [ ! -L "$pidfile" ] || return 1
  pid=$(head -c 32 "$pidfile" 2>/dev/null | tr -cd '0-9')
  case "$pid" in ''|0*) return 1 ;; esac
  [ "${#pid}" -le 9 ] && [ "$pid" -gt 1 ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  case "$exe" in
    # A program replaced by an update still runs as its old, deleted file.
    "$DIR/bin/$1" | "$DIR/bin/$1 (deleted)") printf '%s\n' "$pid"; return 0 ;;
  esac
  return 1
}

# stale_pid_file PROGRAM: true when the pid file names no running process at
# all (one left by a killed daemon); a pid file of a live process, even of
# another install tree, is not ours to remove.
stale_pid_file() {
  pidfile="$RUN_DIR/$1.pid"
  [ -e "$pidfile" ] || [ -L "$pidfile" ] || return 1
  pid=$(head -c 32 "$pidfile" 2>/dev/null | tr -cd '0-9')
  case "$pid" in ''|0*) return 0 ;; esac
  [ "${#pid}" -le 9 ] || return 0
  [ ! -e "/proc/$pid" ]
}

socket_of() {
  case "$1" in
    q8mdd) echo /tmp/.q8mdd.sock ;;
    q8md-agentd) echo /tmp/.q8md_agentd.sock ;;
    *) echo "" ;;
  esac
}

alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# wait_gone PID SECONDS: true once the process has ended.
wait_gone() {
  n=$(( $2 * 10 ))
  while [ "$n" -gt 0 ]; do
    alive "$1" || return 0
    sleep 0.1
    n=$(( n - 1 ))
  done
  ! alive "$1"
}

remove_leftovers() {
  sock=$(socket_of "$1")
  rm -f -- "$RUN_DIR/$1.pid"
  if [ -n "$sock" ]; then rm -f -- "$sock"; fi
}

# stop_one PROGRAM GRACE: SIGTERM, GRACE seconds, then SIGKILL.
stop_one() {
  if pid=$(pid_of "$1"); then
    kill -TERM "$pid" 2>/dev/null
    if ! wait_gone "$pid" "$2"; then
      kill -KILL "$pid" 2>/dev/null
      if ! wait_gone "$pid" 10; then
        echo "$1 (pid $pid) did not stop" >&2
        return 1
      fi
    fi
    remove_leftovers "$1"
    echo "$1 stopped"
  elif stale_pid_file "$1"; then
    remove_leftovers "$1"
  fi
  return 0
}

start_one() {
  if pid=$(pid_of "$1"); then
    echo "$1 is already running (pid $pid)"
    return 0
  fi
  # What a killed run left behind would stand in the way.
  if stale_pid_file "$1"; then remove_leftovers "$1"; fi
  if [ "$1" = q8fbmond ]; then
    # The monitor does not detach by itself: it gets a session of its own.
    setsid "$DIR/bin/q8fbmond" </dev/null >/dev/null 2>&1 &
    rc=0
  else
    "$DIR/bin/$1" -f "$CONF" </dev/null >/dev/null 2>&1
    rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "$1 failed to start (exit status $rc); see $DIR/log" >&2
    return 1
  fi
  sock=$(socket_of "$1")
  n=$(( START_WAIT * 10 ))
  while [ "$n" -gt 0 ]; do
    if pid=$(pid_of "$1"); then
      if [ -z "$sock" ] || [ -S "$sock" ]; then
        echo "$1 started (pid $pid)"
        return 0
      fi
    fi
    sleep 0.1
    n=$(( n - 1 ))
  done
  echo "$1 did not come up within $START_WAIT s; see $DIR/log" >&2
  return 1
}

scanners() {
  echo q8mdd
  if [ -x "$DIR/bin/q8fbmond" ]; then echo q8fbmond; fi
}

do_start() {
  [ -r "$CONF" ] || { echo "q8md.sh: cannot read $CONF" >&2; return 1; }
  start_one q8md-agentd || return 1
  for p in $(scanners); do start_one "$p" || return 1; done
  return 0
}

do_stop_scanners() {
  rc=0
  # The monitor first: it is a client of q8mdd.
  if [ -x "$DIR/bin/q8fbmond" ]; then stop_one q8fbmond 10 || rc=1; fi
  stop_one q8mdd "$STOP_GRACE" || rc=1
  return $rc
}

# True when q8mdd runs inside the product's systemd service.
under_service() {
  pid=$(pid_of q8mdd) || return 1
  grep -Eq '/(q8merid|q8ondrel)\.service$' "/proc/$pid/cgroup" 2>/dev/null
}

do_watchdogstop() {
  if under_service; then return 0; fi
  do_stop_scanners
}

do_stop() {
  rc=0
  do_stop_scanners || rc=1
  stop_one q8md-agentd 10 || rc=1
  return $rc
}

do_status() {
  rc=0
  for p in q8md-agentd $(scanners); do
    if pid=$(pid_of "$p"); then
      echo "$p is running (pid $pid)"
    else
      echo "$p is stopped"
      rc=3
    fi
  done
  return $rc
}

case "${1:-}" in
  start | watchdogstart) do_start ;;
  stop) do_stop ;;
  restart) do_stop; do_start ;;
  status) do_status ;;
  watchdogstop) do_watchdogstop ;;
  *) echo "usage: q8md.sh {start|stop|restart|status|watchdogstop|watchdogstart}" >&2; exit 2 ;;
esac
