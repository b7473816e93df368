#!/bin/bash
# Install script of the suite: starts, stops and reports the daemons of the
# install tree it lies in, by their pid files.
#
#   q8md.sh start         q8md-agentd, then q8mdd (and q8fbmond when installed),
#                         each with -f <install>/conf/q8mdd.conf; waits until each
#                         runs (and has opened its socket); what a user put at
#                         the socket names is moved aside first (free_socket_name),
#                         and an update's copy step that was cut short is taken
#                         back before that (recover_update); while a copy step
#                         runs, it waits for it, and starts nothing when it
#                         still runs after a minute; a copy step that died
#                         while the service ran its files is settled first
#                         (settle_update); exits 6 when it started the service
#                         but the files an update replaced are not all back
#                         (q8mdd then runs no engine, and starting again
#                         changes nothing: the way out is the downloader's
#                         reinstall, then restart); while such a reinstall
#                         runs it changes nothing and exits 1, and so it does,
#                         starting nothing, when the take-back of a copy step
#                         did not finish (the downloader killed: the next
#                         start finishes it) or nothing can take it back (the
#                         downloader or its settings missing); a running
#                         q8mdd, whoever started it, that runs the engine of
#                         files that have changed since it loaded them (it
#                         notes them in q8mdd.engine beside its start-up
#                         lock), that has not noted them, or that holds its
#                         engine back for a copy step settled since, is
#                         started again; to settle an update, the scanning
#                         daemons are stopped whether a pid file names them
#                         or not; a q8mdd or agent that runs but does not
#                         answer on its socket is named, left as it is, and
#                         the start exits 1
#   q8md.sh stop          the watcher, the scanning daemons, then the agent,
#                         each found by what it runs, whether a pid file
#                         names it or not (an agent that hands an update over
#                         to the downloader is no daemon any more: it is
#                         left to its copy step); no pid file or socket of
#                         theirs is left; exits 1 naming each that still runs
#   q8md.sh restart       stop, then start (nothing while a reinstall runs);
#                         exits 1 when the stop left one running
#   q8md.sh status        one line per daemon; 0 when all run, 3 otherwise, 1
#                         when a daemon runs that no pid file names (it holds
#                         its start-up lock; start names it and leaves it), 1
#                         when the service runs without q8fbmond while
#                         real-time protection is on (realtime_on of the
#                         database, read with the sqlite3 program when there
#                         is one), and 1 when q8fbmond runs but waits to turn
#                         real-time scanning on (no scan engine ready, say), as
#                         its state file in /var/run/q8md says; 1 also when
#                         an update is neither in nor taken back (a copy step
#                         died after its start: start settles it; or the files
#                         it replaced are not all back), while a reinstall
#                         runs, and when q8mdd runs the engine of files that
#                         have changed since it loaded them (or has not said
#                         which it loaded within START_WAIT s, or holds its
#                         engine back); 1 when q8mdd or the agent runs but
#                         does not answer on its socket within ANSWER_WAIT s
#                         (it serves no one); a copy step that runs is named
#   q8md.sh watchdogstop  ahead of an update's copy step: stops q8mdd and q8fbmond
#                         (also one no pid file names: what runs counts for the
#                         update) when they were started without systemd (q8md-agentd, which
#                         runs it then, ends by itself); under the systemd service
#                         the service stop that follows does it, and stopping its
#                         main process here would have systemd run the stop command
#                         while the agent is still handing over
#   q8md.sh watchdogstart starts what is not running
#   q8md.sh supervise     for the systemd unit: start, then leave a watcher
#                         (pid file /var/run/q8md-watch.pid) that ends with
#                         status 1 once q8mdd or q8fbmond is no longer running,
#                         so that the service manager restarts the service
#
# Every verb needs root (exit status 4 otherwise): the daemons' pid files are
# checked through /proc/<pid>/exe, which only root may read for them.
#
# A start shows the daemons' own messages (their standard error) and, when one
# does not come up, stops the daemons that this start started.
#
# A pid is signalled only when it is above 1, /proc/<pid>/exe is the program
# of this install tree and the process is root's (anyone may run the programs),
# so a stale pid file never hits another process. That is looked at again
# right before every signal, with the process's start time (field 22 of
# /proc/<pid>/stat) as it was when the pid was first judged: a daemon that
# has ended and whose pid another process (any user's) has taken since is
# gone, neither waited for nor signalled. Pid files and /proc entries are
# read by bash itself, each in one read: a file rewritten meanwhile is read
# as it was before or after, never half of each. A pid file that names no
# such process is stale, whoever holds it open or locked: the daemons take
# their start-up lock on files of root's under /var/run/q8md, not on it.
# q8mdd does not end on SIGTERM (it stops its scan job and records the
# service stop): it gets Q8_STOP_GRACE seconds (default 3) for that, then SIGKILL.
#
# One hand on the service at a time: every verb but the watcher's loop holds
# the service lock (flock on "q8md.sh.lock" in the daemons' lock folder,
# root's and mode 0700, so no user can create, open or hold it) from its start
# to its end, waiting up to LOCK_WAIT seconds for another run to end. A start
# lets it go only while the downloader takes back an update's copy step cut
# short: that may wait for a copy step, which runs the service's own verbs.
# Daemons and the watcher are started without the lock's descriptor.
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
INSTALL_CONF=/etc/q8md.install.conf
WATCH_PID_FILE="$RUN_DIR/q8md-watch.pid"
WATCH_EVERY=2
LOCK_DIR="$RUN_DIR/q8md"
LOCK_FILE="$LOCK_DIR/q8md.sh.lock"
# How long a running q8mdd or agent is given to answer on its socket before
# it counts as one that serves no one (Q8_ANSWER_WAIT, seconds). q8mdd serves
# one request at a time, and one that waits for the agent's answer takes up
# to 10 s.
ANSWER_WAIT=${Q8_ANSWER_WAIT:-15}
case "$ANSWER_WAIT" in ''|*[!0-9]*|0) ANSWER_WAIT=15 ;; esac
# A start waits up to START_WAIT s for each daemon, a stop up to 30 s past its
# grace: another run ends within this.
LOCK_WAIT=300
# The daemons this start started, in order, to be stopped when it fails.
STARTED=""

# runs_as_root PID: true when every uid of the process (real, effective,
# saved, file system) is 0.
runs_as_root() {
  proc_status "$1" || return 1
  uids=${status_text#*$'\n'Uid:}
  [ "$uids" != "$status_text" ] || return 1
  uids=${uids%%$'\n'*}
  # Split into its four numbers (digits only: nothing to glob).
  set -- $uids
  [ "$#" -eq 4 ] && [ "$1" = 0 ] && [ "$2" = 0 ] && [ "$3" = 0 ] && [ "$4" = 0 ]
}

# proc_status PID: sets status_text to /proc/PID/status, read whole by the
# shell itself (this runs for every process looked at, often in a wait's
# loop, and a program started for it costs more than the read). Read a line
# at a time, the text would be rendered anew for each line at that line's
# offset: a line before the one looked for that changed length in between
# ("State:", running or sleeping) would shift it out of sight. Read in one
# go, it is one rendering. Status 1 when nothing could be read (it has ended).
proc_status() {
  status_text=""
  IFS= read -r -d '' -N 16384 status_text 2>/dev/null <"/proc/$1/status"
  [ -n "$status_text" ]
}

# find_daemon PROGRAM: sets found_pid and found_start (its start time) to
# PROGRAM of this install tree from its pid file; status 1 when the pid file
# names no such process run by root.
find_daemon() {
  found_pid=""
  found_start=""
  pidfile="$RUN_DIR/$1.pid"
  [ -f "$pidfile" ] && [ ! -L "$pidfile" ] || return 1
  pid_digits "$pidfile"
  case "$digits" in ''|0*) return 1 ;; esac
  [ "${#digits}" -le 9 ] && [ "$digits" -gt 1 ] || return 1
  # The start time first: a process judged after it is the one it names.
  proc_start "$digits" || return 1
  runs_program "$digits" "$1" && runs_as_root "$digits" || return 1
  found_pid=$digits
  found_start=$started
}

# pid_of PROGRAM: the pid find_daemon finds, printed.
pid_of() {
  find_daemon "$1" || return 1
  printf '%s\n' "$found_pid"
}

# proc_start PID: sets started to when the process started (field 22 of its
# stat: what tells it from a later process that got its pid), read in one
# read; status 1 when it cannot be read (it has ended).
proc_start() {
  started=""
  stat=""
  IFS= read -r -N 1024 stat 2>/dev/null <"/proc/$1/stat" || [ -n "$stat" ] || return 1
  # The fields after the program's name, which may hold blanks and ')'.
  set -- ${stat##*) }
  [ "$#" -ge 20 ] || return 1
  started=${20}
  case "$started" in ''|*[!0-9]*) started=""; return 1 ;; esac
}

# same_process PID START: true while the process PID is the one that started
# at START (not one that took its pid since).
same_process() {
  proc_start "$1" && [ "$started" = "$2" ]
}

# still_daemon PROGRAM PID START: true while PID is still the process judged
# to be PROGRAM of this install tree run by root (program, owner and start
# time looked at again), or, for PROGRAM "watch", this tree's watcher.
still_daemon() {
  same_process "$2" "$3" || return 1
  if [ "$1" = watch ]; then
    is_watcher "$2"
  else
    runs_program "$2" "$1" && runs_as_root "$2"
  fi && same_process "$2" "$3"
}

# signal_daemon SIGNAL PROGRAM PID START: sends SIGNAL to PID only while it
# is still the process judged (still_daemon); status 1 when it is not.
signal_daemon() {
  still_daemon "$2" "$3" "$4" || return 1
  kill "-$1" "$3" 2>/dev/null
  return 0
}

# runs_program PID PROGRAM: true when the process runs PROGRAM of this install
# tree: the file it runs is that file (device and inode), or it runs the old,
# deleted file at that name that an update replaced.
runs_program() {
  exe="/proc/$1/exe"
  if [ ! -e "$exe" ]; then
    # Its first thread has ended while others run (a zombie leader, whose
    # own link no longer reads): what another of its threads runs.
    exe=""
    for task in "/proc/$1/task"/*; do
      if [ -e "$task/exe" ]; then
        exe="$task/exe"
        break
      fi
    done
    [ -n "$exe" ] || return 1
  fi
  # -ef: the same device and inode, both followed as stat -L does.
  [ "$exe" -ef "$DIR/bin/$2" ] && return 0
  [ "$(readlink "$exe" 2>/dev/null)" = "$DIR/bin/$2 (deleted)" ]
}

# pid_digits FILE: sets digits to the digits of the first 32 bytes of FILE
# (what a pid file names), the file read whole in one read (bash reads a
# regular file's -N bytes at once): one rewritten meanwhile is read as it was
# before or after, never half of each. A single line of digits is the form
# the daemons write; of anything else the digits of its first 32 bytes count.
pid_digits() {
  text=""
  IFS= read -r -N 64 text 2>/dev/null <"$1"
  line=${text%$'\n'}
  case "$line" in
    ''|*[!0-9]*) ;;
    *)
      if [ "${#line}" -le 32 ]; then
        digits=$line
        return 0
      fi ;;
  esac
  text=${text:0:32}
  digits=${text//[!0-9]/}
}

# ancestors: the pids this script runs under, this one's first, one a line.
ancestors() {
  p=$$
  while [ "$p" -gt 1 ] 2>/dev/null; do
    printf '%s\n' "$p"
    read -r stat < "/proc/$p/stat" 2>/dev/null || break
    set -- ${stat##*) }
    p=${2:-0}
  done
}

# runners PROGRAM...: the pids of the root processes that run any PROGRAM of
# this install tree (by what they run: runs_program), lowest first, one a
# line, whatever pid file names them or not. A process this script runs
# under is none: the agent hands the service over to the downloader from a
# child of its own (which runs this script's stop) while that child still
# holds its lock.
runners() {
  mine=" "
  for p in $(ancestors); do mine="$mine$p "; done
  wants=""
  for p in "$@"; do
    want=$(stat -L -c '%d:%i' -- "$DIR/bin/$p" 2>/dev/null) && wants="$wants $want"
  done
  # Two calls for all processes (this runs at every stop of a stopped
  # daemon): those that run a program's file, and those that run the
  # deleted file at its name that an update replaced.
  candidates=$(
    stat -L -c '%d:%i %n' /proc/[0-9]*/exe 2>/dev/null | while read -r id exe; do
      case "$wants " in *" $id "*) printf '%s\n' "$exe" ;; esac
    done
    QUOTING_STYLE=literal stat -c '%N' /proc/[0-9]*/exe 2>/dev/null | while IFS= read -r line; do
      for p in "$@"; do
        case "$line" in *" -> $DIR/bin/$p (deleted)") printf '%s\n' "${line%% -> *}" ;; esac
      done
    done | sort -u)
  for exe in $candidates; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case "$pid" in ''|*[!0-9]*) continue ;; esac
    case "$mine" in *" $pid "*) continue ;; esac
    runs_as_root "$pid" || continue
    for p in "$@"; do
      if runs_program "$pid" "$p"; then
        printf '%s\n' "$pid"
        break
      fi
    done
  done | sort -n
}

# lock_holder PROGRAM: the pid of a root process running PROGRAM of this
# install tree that holds its start-up lock file open, printed: a daemon that
# runs although no pid file names it (its file removed by hand, say). Status
# 1 when there is none. A forked daemon shares its parent's open lock file, so
# the lowest such pid is printed.
lock_holder() {
  lock="$LOCK_DIR/$1.lock"
  [ -e "$lock" ] || return 1
  for pid in $(runners "$1"); do
    for fd in "/proc/$pid/fd"/*; do
      if [ "$fd" -ef "$lock" ]; then
        printf '%s\n' "$pid"
        return 0
      fi
    done
  done
  return 1
}

# daemon_runs PROGRAM...: true while a root process runs any PROGRAM of this
# install tree, whether a pid file names it or not (what runs is what counts
# for an update's files and its engine).
daemon_runs() {
  for named in "$@"; do
    find_daemon "$named" && return 0
  done
  [ -n "$(runners "$@")" ]
}

# daemon_pid PROGRAM: sets daemon to the pid of the daemon PROGRAM of this
# install tree: the one its pid file names, else the one that holds its
# start-up lock. Status 1 when none runs.
daemon_pid() {
  if find_daemon "$1"; then
    daemon=$found_pid
    return 0
  fi
  daemon=$(lock_holder "$1")
}

# stale_pid_file PROGRAM: true when there is a pid file that names no process
# running a program of that name as root: one left by a killed daemon, whose
# pid may since have gone to any process, a user's too. What it names is
# printed (for remove_leftovers). The pid file of a PROGRAM of another install
# tree is not ours to remove.
stale_pid_file() {
  pidfile="$RUN_DIR/$1.pid"
  [ -e "$pidfile" ] || [ -L "$pidfile" ] || return 1
  pid_digits "$pidfile"
  pid=$digits
  printf '%s\n' "$pid"
  [ -f "$pidfile" ] && [ ! -L "$pidfile" ] || return 0
  case "$pid" in ''|0*) return 0 ;; esac
  [ "${#pid}" -le 9 ] && [ "$pid" -gt 1 ] || return 0
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 0
  exe=${exe% (deleted)}
  [ "${exe##*/}" = "$1" ] && runs_as_root "$pid" && return 1
  return 0
}

# lock_service: takes the service lock on descriptor 9, waiting up to
# LOCK_WAIT s; status 1, said, when it cannot. The folder is the daemons'
# lock folder: made root's and mode 0700 when missing, refused when it is
# not a folder of root's that only root may write.
lock_service() {
  if [ ! -e "$LOCK_DIR" ] && [ ! -L "$LOCK_DIR" ]; then
    (umask 077; mkdir -- "$LOCK_DIR" 2>/dev/null)
  fi
  info=$(stat -c '%u %a %F' -- "$LOCK_DIR" 2>/dev/null) || info=""
  case "$info" in
    "0 "*" directory")
      mode=${info#0 }
      mode=${mode%% *}
      # Digits of group and others: no write bit (2, 3, 6, 7) in either.
      case "$mode" in *[2367]? | *[2367]) info="" ;; esac ;;
    *) info="" ;;
  esac
  if [ -z "$info" ]; then
    echo "q8md.sh: $LOCK_DIR is not a folder of root's that only root may write: the service lock is not taken there, and nothing is done" >&2
    return 1
  fi
  umask_was=$(umask)
  umask 077
  command exec 9>>"$LOCK_FILE"
  opened=$?
  umask "$umask_was"
  if [ "$opened" -ne 0 ]; then
    echo "q8md.sh: cannot open $LOCK_FILE: nothing is done" >&2
    return 1
  fi
  case "$(stat -L -c '%u %F' /proc/$$/fd/9 2>/dev/null)" in
    "0 regular file" | "0 regular empty file") ;;
    *)
      echo "q8md.sh: $LOCK_FILE is not a regular file of root's: nothing is done" >&2
      return 1 ;;
  esac
  if ! flock -w "$LOCK_WAIT" 9; then
    echo "q8md.sh: another q8md.sh run has held the service lock ($LOCK_FILE) for $LOCK_WAIT s: nothing is done" >&2
    return 1
  fi
}

unlock_service() {
  flock -u 9
}

# socket_of PROGRAM: sets sock to the daemon's socket ("" for none).
socket_of() {
  case "$1" in
    q8mdd) sock=/tmp/.q8mdd.sock ;;
    q8md-agentd) sock=/tmp/.q8md_agentd.sock ;;
    *) sock="" ;;
  esac
}

# answers PROGRAM: true when the daemon PROGRAM answers on its socket within
# ANSWER_WAIT s: q8mdd a request for its scan state (11), the agent one that
# is neither of its own two (it answers nine zero bytes). A daemon that runs
# and does not answer (its socket closed, or it is stopped or hung) serves no
# one. True when it cannot be asked (no q8pkt in the install tree): nothing is
# concluded then.
answers() {
  socket_of "$1"
  [ -n "$sock" ] && [ -x "$DIR/tools/q8pkt" ] || return 0
  case "$1" in
    q8mdd) asked=11 ;;
    *) asked=0 ;;
  esac
  timeout -k 1 "$ANSWER_WAIT" "$DIR/tools/q8pkt" --socket "$sock" "$asked" </dev/null >/dev/null 2>&1
}

# hands_over PID: true while the q8md-agentd process PID hands an update over
# to the downloader: it holds the downloader's work folder open (the copy
# step's lock, which it takes for the copy step) and no longer its start-up
# lock (it lets go of that, and of its pid file, once q8mdd has said go).
# Such a process is no agent daemon: it stops the service itself and then
# becomes the copy step.
hands_over() {
  work="$DIR/dovrin/tmp"
  lock="$LOCK_DIR/q8md-agentd.lock"
  holds_work=1
  for fd in "/proc/$1/fd"/*; do
    if [ "$fd" -ef "$lock" ]; then return 1; fi
    if [ "$fd" -ef "$work" ]; then holds_work=0; fi
  done
  return $holds_work
}

# alive PID: true while the process runs. Its first thread may have ended
# (a zombie) while others still run: the process, its descriptors and the
# locks on them (a daemon's start-up lock) go only with its last thread.
alive() {
  [ -e "/proc/$1" ] || return 1
  proc_status "$1" || return 0
  procstate=${status_text#*$'\n'State:}
  procstate=${procstate#"${procstate%%[! 	]*}"}
  case "$procstate" in Z*) ;; *) return 0 ;; esac
  set -- "/proc/$1/task"/*
  [ "$#" -gt 1 ]
}

# alive_as PID START: true while the process that started at START runs
# (a later process that took its pid is not it).
alive_as() {
  alive "$1" && same_process "$1" "$2"
}

# wait_gone PID START SECONDS: true once the process that started at START
# has ended (its pid free, or another process's).
wait_gone() {
  n=$(( $3 * 10 ))
  while [ "$n" -gt 0 ]; do
    alive_as "$1" "$2" || return 0
    sleep 0.1
    n=$(( n - 1 ))
  done
  ! alive_as "$1" "$2"
}

# stop_process PROGRAM PID START GRACE: SIGTERM, GRACE seconds, then SIGKILL
# and 30 s more, each signal only while PID is still the process judged
# (still_daemon), and no wait for one that is not. Status 1 when it did not
# stop.
stop_process() {
  signal_daemon TERM "$1" "$2" "$3"
  wait_gone "$2" "$3" "$4" && return 0
  signal_daemon KILL "$1" "$2" "$3"
  # A killed process still ends each thread's system call first (a read or
  # a page fault waiting on a busy disk): it is given time for that.
  wait_gone "$2" "$3" 30
}

# remove_leftovers PROGRAM PID: the pid file and socket of a daemon judged
# gone, PID being what its pid file named then. A pid file that names
# anything else now is another daemon's, written since: it and the socket
# stay. So does the socket while a daemon of PROGRAM runs that no pid file
# names (it holds its start-up lock; its pid file is stale, empty or gone):
# it serves on it.
remove_leftovers() {
  socket_of "$1"
  pidfile="$RUN_DIR/$1.pid"
  if [ -f "$pidfile" ] && [ ! -L "$pidfile" ] && pid_digits "$pidfile" && [ "$digits" != "$2" ]; then
    echo "q8md.sh: $pidfile names another process (pid $digits) than the $1 that ended (pid $2): it is left" >&2
    return 0
  fi
  rm -f -- "$pidfile"
  # Only the daemon's own socket, root's: whatever else stands at the name is
  # a user's, never deleted (the next start moves it aside and names it). In
  # sticky /tmp no one else can replace root's entry before the rm.
  if [ -n "$sock" ] && [ -S "$sock" ] && [ ! -L "$sock" ] &&
     [ -O "$sock" ] && ! lock_holder "$1" >/dev/null; then
    rm -f -- "$sock"
  fi
}

# stop_one PROGRAM GRACE: SIGTERM, GRACE seconds, then SIGKILL.
stop_one() {
  if find_daemon "$1"; then
    pid=$found_pid
    if ! stop_process "$1" "$pid" "$found_start" "$2"; then
      echo "$1 (pid $pid) did not stop" >&2
      return 1
    fi
    remove_leftovers "$1" "$pid"
    echo "$1 stopped"
  elif named=$(stale_pid_file "$1"); then
    remove_leftovers "$1" "$named"
  fi
  return 0
}

# said_unanswered PROGRAM PID: said on standard error, and noted in
# UNANSWERED, when the daemon PROGRAM that runs as PID does not answer on its
# socket (answers); status 1 then.
said_unanswered() {
  answers "$1" && return 1
  socket_of "$1"
  echo "q8md.sh: $1 (pid $2) runs but does not answer on $sock within $ANSWER_WAIT s: it serves no one, and is left as it is (q8md.sh restart starts it again)" >&2
  UNANSWERED="$UNANSWERED $1"
  return 0
}

start_one() {
  if find_daemon "$1"; then
    echo "$1 is already running (pid $found_pid)"
    said_unanswered "$1" "$found_pid"
    return 0
  fi
  # What a killed run left behind would stand in the way.
  if named=$(stale_pid_file "$1"); then remove_leftovers "$1" "$named"; fi
  # The daemons' standard error stays the caller's: what a daemon says about
  # why it cannot run is shown as it says it.
  errors=""
  if [ "$1" = q8fbmond ]; then
    # The monitor does not detach by itself: it gets a session of its own,
    # and no stream of the caller (a terminal would be held open by it). What
    # it says while it starts goes to a file of root's, shown when it does
    # not come up.
    errors=$(mktemp "$RUN_DIR/q8fbmond-start.XXXXXX") || errors=""
    setsid "$DIR/bin/q8fbmond" </dev/null >/dev/null 2>"${errors:-/dev/null}" 9>&- &
    child=$!
    rc=0
  else
    child=""
    "$DIR/bin/$1" -f "$CONF" </dev/null >/dev/null 9>&-
    rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    # A start that ran at the same time may have started it first: the
    # daemon then says it runs already, and its pid file soon names it.
    n=50
    while [ "$n" -gt 0 ]; do
      if find_daemon "$1"; then
        echo "$1 is already running (pid $found_pid)"
        said_unanswered "$1" "$found_pid"
        return 0
      fi
      sleep 0.1
      n=$(( n - 1 ))
    done
    # One that runs with no pid file naming it holds its start-up lock: it is
    # named, and the rest of the service is started beside it.
    if pid=$(lock_holder "$1"); then
      echo "$1 is already running (pid $pid) but no pid file names it: it is left running" >&2
      said_unanswered "$1" "$pid"
      return 0
    fi
    echo "$1 failed to start (exit status $rc)" >&2
    return 1
  fi
  socket_of "$1"
  n=$(( START_WAIT * 10 ))
  while [ "$n" -gt 0 ]; do
    if find_daemon "$1"; then
      if [ -z "$sock" ] || [ -S "$sock" ]; then
        forget_errors
        STARTED="$STARTED $1"
        echo "$1 started (pid $found_pid)"
        return 0
      fi
    elif [ -n "$child" ] && ! alive "$child"; then
      wait "$child"
      rc=$?
      show_errors
      if pid=$(lock_holder "$1"); then
        echo "$1 is already running (pid $pid) but no pid file names it: it is left running" >&2
        return 0
      fi
      echo "$1 ended while starting (exit status $rc)" >&2
      return 1
    fi
    sleep 0.1
    n=$(( n - 1 ))
  done
  # It may still come up later: it is stopped with the rest of this start.
  STARTED="$STARTED $1"
  show_errors
  echo "$1 did not come up within $START_WAIT s; its log is under $DIR/log" >&2
  return 1
}

# What the monitor said on standard error while it started, to the caller's.
show_errors() {
  if [ -n "$errors" ]; then
    head -c 65536 "$errors" >&2
    forget_errors
  fi
}

forget_errors() {
  if [ -n "$errors" ]; then rm -f -- "$errors"; fi
  errors=""
}

# Undoes a failed start: stops, last first, what this start started, found
# by its pid file or by what it runs (one whose pid file it could not write,
# or had not written yet, runs all the same).
undo_start() {
  list=""
  for p in $STARTED; do list="$p $list"; done
  if [ -z "$list" ]; then
    echo "q8md.sh: start failed; it started no daemon" >&2
    return
  fi
  echo "q8md.sh: start failed; stopping what it started:$STARTED" >&2
  left=""
  for p in $list; do
    grace=10
    if [ "$p" = q8mdd ]; then grace=$STOP_GRACE; fi
    undo_rc=0
    stop_one "$p" "$grace" >/dev/null || undo_rc=1
    stop_unnamed "$p" || undo_rc=1
    [ "$undo_rc" -eq 0 ] || left="$left $p"
  done
  if [ -n "$left" ]; then echo "q8md.sh: still running:$left" >&2; fi
}

scanners() {
  echo q8mdd
  if [ -x "$DIR/bin/q8fbmond" ]; then echo q8fbmond; fi
}

# q8fbmond takes the install folder from the install configuration, not from
# its command line; without it the monitor cannot start, which is said here
# before any daemon is started.
check_install_conf() {
  [ -x "$DIR/bin/q8fbmond" ] || return 0
  if [ ! -r "$INSTALL_CONF" ]; then
    echo "q8md.sh: cannot read $INSTALL_CONF (q8fbmond takes InstallPath from it; write InstallPath=$DIR there)" >&2
    return 1
  fi
  if ! grep -Eq '^[[:space:]]*InstallPath[[:space:]]*=' "$INSTALL_CONF"; then
    echo "q8md.sh: $INSTALL_CONF sets no InstallPath (q8fbmond takes it from there; write InstallPath=$DIR)" >&2
    return 1
  fi
}

# free_socket_name PATH: a daemon binds its socket at a fixed name in /tmp,
# where any user may put something while the daemon is not running (a
# folder, a file, a link, a FIFO, a socket of their own). Anything but a
# socket of root's is taken out of the way: an empty folder is removed,
# anything else renamed beside it to PATH.<type>-<time>-<random> (a folder
# keeps its contents; nothing of a user's is ever removed recursively), and
# what was found, with its owner, is said on standard error. It never fails
# the start: the daemon frees the name itself when it binds.
free_socket_name() {
  path=$1
  [ -e "$path" ] || [ -L "$path" ] || return 0
  # stat without -L: the entry itself, never what a link names.
  info=$(stat -c '%u %F' -- "$path" 2>/dev/null) || return 0
  owner=${info%% *}
  case "${info#* }" in
    socket) [ "$owner" = 0 ] && return 0; kind="sock"; what="a socket" ;;
    directory) kind="dir"; what="a folder" ;;
    "regular file" | "regular empty file") kind="file"; what="a regular file" ;;
    "symbolic link") kind="link"; what="a symbolic link" ;;
    fifo) kind="fifo"; what="a FIFO" ;;
    "character special file") kind="chr"; what="a character device" ;;
    "block special file") kind="blk"; what="a block device" ;;
    *) kind="other"; what="an entry" ;;
  esac
  if [ "$kind" = dir ] && rmdir -- "$path" 2>/dev/null; then
    echo "q8md.sh: $path: an empty folder of uid $owner was in the way; removed" >&2
    return 0
  fi
  tries=0
  while [ "$tries" -lt 3 ]; do
    # A random name no one can have taken first; mv -T renames the entry
    # itself and never moves it into a folder of that name.
    aside=$(mktemp -u -- "$path.$kind-$(date +%Y%m%d%H%M%S)-XXXXXX") || break
    if mv -T -- "$path" "$aside" 2>/dev/null; then
      echo "q8md.sh: $path: $what of uid $owner was in the way; moved aside to $aside" >&2
      return 0
    fi
    [ -e "$path" ] || [ -L "$path" ] || return 0
    tries=$(( tries + 1 ))
  done
  echo "q8md.sh: $path: $what of uid $owner is in the way and cannot be moved aside" >&2
  return 0
}

# copy_step_left: the first trace of an update's copy step that has not
# ended (its journal, or its mark in the downloader's settings folder),
# printed; status 1 when there is none.
copy_step_left() {
  for f in "$DIR/dovrin/tmp/copy.journal" "$DIR/dovrin/tmp/copy.journal.reported" \
           "$DIR/dovrin/conf/copy.begun" "$DIR/dovrin/conf/copy.stuck"; do
    if [ -e "$f" ]; then
      printf '%s\n' "$f"
      return 0
    fi
  done
  return 1
}

# recover_update: an update's copy step cut short (its downloader killed,
# the machine gone down) may have left part of an update installed; the
# downloader puts the files it replaced back before any daemon runs the
# engine on them, and records the failure, which q8mdd reports. Nothing is
# done while q8mdd runs (its engine is loaded already) or when no update was
# ever prepared. A copy step that runs is waited for (up to a minute) unless
# this start is its own (the downloader knows it by DOVRIN_COPY_TOKEN, which
# it hands its start); a reinstall that runs is not waited for. Status 1 when
# a copy step still runs (this start starts nothing: the copy step starts the
# service itself once it ends), when a reinstall runs (started again after
# it), when the take-back did not finish (the downloader killed: the next
# start finishes it), or when nothing could take it back (the downloader or
# its settings missing or unreadable); a copy step whose files do not all go
# back does not stop the start (q8mdd then says why its engine stays
# unloaded), but sets HELD: the start then ends with status 6.
recover_update() {
  dl="$DIR/dovrin/bin/dovrin"
  dlconf="$DIR/dovrin/conf/q8md_update.conf"
  if [ ! -x "$dl" ] || [ ! -f "$dlconf" ]; then
    # No update was ever prepared, unless a copy step's journal or mark says
    # otherwise: then nothing can take it back, and no engine may run on it.
    if left=$(copy_step_left); then
      echo "q8md.sh: an update's copy step did not end ($left), and the downloader or its settings ($dlconf) are missing: nothing can take it back, and nothing is started; start the service once they are back (that start takes the update back)" >&2
      return 1
    fi
    return 0
  fi
  if daemon_runs q8mdd; then return 0; fi
  tries=0
  while :; do
    # The copy step it may wait for runs this script's verbs itself.
    unlock_service
    "$dl" -cf "$dlconf" recover </dev/null >/dev/null 2>&1 9>&-
    rc=$?
    lock_service || return 1
    # A monitor alone still runs the files of a copy step that died after its
    # start: stopped, then the update taken back.
    if [ "$rc" -ne 4 ] || [ "$tries" -ge 1 ]; then break; fi
    tries=$(( tries + 1 ))
    stop_for_update
  done
  case $rc in
    0) ;;
    1)
      HELD=1
      echo "q8md.sh: the files an update replaced could not all be put back, and no engine runs until the set is whole again; see $DIR/dovrin/log/dovrin.log; $WAY_OUT" >&2 ;;
    3)
      echo "q8md.sh: an update's copy step is running and has not ended within a minute; it starts the service itself once the update is in or taken back (see $DIR/dovrin/log/dovrin.log)" >&2
      return 1 ;;
    4)
      echo "q8md.sh: an update's copy step ended after it started the service, and the service did not stop: nothing is taken back under it, and nothing is started (see $DIR/dovrin/log/dovrin.log)" >&2
      return 1 ;;
    5)
      echo "q8md.sh: $REINSTALL_RUNS; nothing is started: start the service once the reinstall has ended (see $DIR/dovrin/log/dovrin.log)" >&2
      return 1 ;;
    8)
      echo "q8md.sh: the downloader cannot read its settings ($dlconf): nothing is taken back, and nothing is started; start the service once they can be read" >&2
      return 1 ;;
    *)
      echo "q8md.sh: the take-back of an update's copy step did not finish (the downloader ended with status $rc; see $DIR/dovrin/log/dovrin.log); nothing is started: the next start finishes it" >&2
      return 1 ;;
  esac
  return 0
}

# settle_update: a copy step that started the service on the files it put in
# and then died leaves the service running them with its journal: it is
# settled before anything else. The downloader commits the update when the
# service had passed its checks; otherwise the daemons running the update's
# files are stopped here, and recover_update takes the update back before
# they start again (its failure is reported once by q8mdd). Nothing while a
# copy step runs (it settles its own update) or when no engine daemon runs
# (recover_update then does it all). Status 1, with nothing changed, while a
# reinstall runs or when the downloader's look did not finish.
settle_update() {
  dl="$DIR/dovrin/bin/dovrin"
  dlconf="$DIR/dovrin/conf/q8md_update.conf"
  [ -x "$dl" ] && [ -f "$dlconf" ] || return 0
  daemon_runs q8mdd q8fbmond || return 0
  "$dl" -cf "$dlconf" settle </dev/null >/dev/null 2>&1
  rc=$?
  case $rc in
    0 | 3) ;;
    1)
      HELD=1
      echo "q8md.sh: an update's copy step left files that could not all be put back; see $DIR/dovrin/log/dovrin.log; $WAY_OUT" >&2 ;;
    4)
      # Said once done, by the start, when recover_update has taken it back.
      stop_for_update
      TAKEN_BACK=1 ;;
    5)
      echo "q8md.sh: $REINSTALL_RUNS; the service is left as it is: start it again once the reinstall has ended (see $DIR/dovrin/log/dovrin.log)" >&2
      return 1 ;;
    8)
      echo "q8md.sh: the downloader cannot read its settings ($dlconf): nothing is settled, and the service is left as it is" >&2
      return 1 ;;
    *)
      echo "q8md.sh: the downloader's look at an update's copy step did not finish (status $rc; see $DIR/dovrin/log/dovrin.log): nothing is changed; the next start settles it" >&2
      return 1 ;;
  esac
  return 0
}

# update_unsettled: why an update is neither in nor taken back, or what
# holds the update's lock, printed; status 1 when nothing of the kind is left
# (or no update was ever prepared), 2 when what it printed is no fault (a
# copy step runs).
update_unsettled() {
  dl="$DIR/dovrin/bin/dovrin"
  dlconf="$DIR/dovrin/conf/q8md_update.conf"
  if [ ! -x "$dl" ] || [ ! -f "$dlconf" ]; then
    left=$(copy_step_left) || return 1
    echo "an update's copy step did not end ($left), and the downloader or its settings ($dlconf) are missing: nothing can take it back until they are back (then q8md.sh start does)"
    return 0
  fi
  "$dl" -cf "$dlconf" look </dev/null >/dev/null 2>&1
  rc=$?
  case $rc in
    0) return 1 ;;
    3) echo "an update's copy step runs: it starts the service itself once the update is in or taken back"; return 2 ;;
    4) echo "an update's copy step ended without putting its update in or taking it back: q8md.sh start settles it" ;;
    5) echo "$REINSTALL_RUNS: start the service again once it has ended (q8md.sh start)" ;;
    1) echo "the files an update replaced are not all back: no engine runs until they are (see $DIR/dovrin/log/dovrin.log); $WAY_OUT" ;;
    8) echo "the downloader cannot read its settings ($dlconf): whether an update is left half in place is unknown" ;;
    *) echo "the downloader could not look at the update's state (status $rc; see $DIR/dovrin/log/dovrin.log)" ;;
  esac
  return 0
}

# reinstall_runs: true while a reinstall holds the update's lock (restart
# then stops nothing: the start after the stop would start nothing).
reinstall_runs() {
  dl="$DIR/dovrin/bin/dovrin"
  dlconf="$DIR/dovrin/conf/q8md_update.conf"
  [ -x "$dl" ] && [ -f "$dlconf" ] || return 1
  "$dl" -cf "$dlconf" look </dev/null >/dev/null 2>&1
  [ "$?" -eq 5 ]
}

# engine_files: the engine files of the install as q8mdd notes them when it
# loads its engine (daemon/scan/engine_note.h): every file of system/oxa and
# lib/liboxa_main.so, but the compiled forms the engine writes itself and an
# update's temporary files, each by device, inode, size, modification and
# change time and path, sorted, each ended by a NUL.
engine_files() {
  (cd "$DIR" && find system/oxa lib/liboxa_main.so -type f ! -name '*.cache' ! -name '.dovrin-*' \
     -printf '%D:%i:%s:%T@:%C@:%p\0' 2>/dev/null) | LC_ALL=C sort -z
}

# engine_state: whether the running q8mdd (whoever started it, pid file or
# not) runs the engine of the files installed, as it noted them when it
# loaded its engine (ENGINE_NOTE, root's): status 0 when it does, or its
# engine did not load (q8fbmond says so), or no q8mdd runs; 1 when the files
# have changed since it loaded them; 2 when it has noted nothing yet (its
# engine is loading, or the note could not be written); 3 when it holds its
# engine back (an update's copy step was not settled when it started).
engine_state() {
  daemon_pid q8mdd || return 0
  pid=$daemon
  [ -f "$ENGINE_NOTE" ] && [ ! -L "$ENGINE_NOTE" ] && [ -O "$ENGINE_NOTE" ] || return 2
  proc_start "$pid" || return 2
  noted=""
  IFS= read -r -N 128 noted 2>/dev/null <"$ENGINE_NOTE"
  noted=${noted%%$'\n'*}
  case "$noted" in
    "$pid $started none") return 0 ;;
    "$pid $started held") return 3 ;;
    "$pid $started loaded") ;;
    *) return 2 ;;
  esac
  if { printf '%s\n' "$noted"; engine_files; } | cmp -s -- - "$ENGINE_NOTE"; then return 0; fi
  return 1
}

# engine_settled: engine_state, waiting up to START_WAIT s for the note of a
# q8mdd whose engine is still loading.
engine_settled() {
  n=$(( START_WAIT * 10 ))
  while :; do
    engine_state
    state=$?
    [ "$state" -eq 2 ] && [ "$n" -gt 0 ] || return "$state"
    sleep 0.1
    n=$(( n - 1 ))
  done
}

# daemon_held: true when the running q8mdd holds itself without its engine
# because the install held part of an update when it started or since: its
# last result (request 35) is then 16, and it stays so until q8mdd is started
# again, whatever has mended the install meanwhile.
daemon_held() {
  # Without its socket no q8mdd answers (a stop removes it).
  socket_of q8mdd
  [ -S "$sock" ] && [ -x "$DIR/tools/q8pkt" ] || return 1
  daemon_runs q8mdd || return 1
  reply=$(timeout -k 1 "$ANSWER_WAIT" "$DIR/tools/q8pkt" --socket "$sock" 35 </dev/null 2>/dev/null) || return 1
  # The body's second word, little-endian: 16.
  body=${reply#*$'\n'}
  [ "$body" != "$reply" ] && [ "${body:8:8}" = 10000000 ]
}

# stop_for_update: the service stopped so that an update's files can change
# under it, or so that q8mdd loads the engine installed: the watcher, the
# scanning daemons by their pid files, then any root process that still runs
# one of their programs of this tree (its pid file removed by hand, say: what
# runs is what counts). Status 1 when one does not stop.
stop_for_update() {
  stop_watcher
  update_rc=0
  do_stop_scanners >/dev/null || update_rc=1
  stop_unnamed_scanners || update_rc=1
  return $update_rc
}

# stop_unnamed_scanners: every root process that runs q8fbmond or q8mdd of
# this tree although no pid file names it, named and stopped (SIGTERM, the
# daemon's grace, then SIGKILL). Status 1 when one does not stop.
stop_unnamed_scanners() {
  stop_unnamed q8fbmond q8mdd
}

# stop_unnamed PROGRAM...: every root process that runs one of the PROGRAMs
# of this tree although no pid file names it, named and stopped in the order
# given (SIGTERM, the daemon's grace, then SIGKILL), but an agent that hands
# an update over to the downloader (hands_over): that one stops the service
# itself and then becomes the copy step. One look at the processes for all of
# them. Status 1 when one does not stop (it is named).
stop_unnamed() {
  unnamed_rc=0
  found=$(runners "$@")
  for p in "$@"; do
    grace=10
    if [ "$p" = q8mdd ]; then grace=$STOP_GRACE; fi
    for pid in $found; do
      # Judged again with its start time: the list is a moment old.
      proc_start "$pid" || continue
      start=$started
      runs_program "$pid" "$p" && runs_as_root "$pid" && same_process "$pid" "$start" || continue
      if [ "$p" = q8md-agentd ] && hands_over "$pid"; then continue; fi
      echo "q8md.sh: $p (pid $pid) runs although no pid file names it: it is stopped too" >&2
      if ! stop_process "$p" "$pid" "$start" "$grace"; then
        echo "$p (pid $pid) did not stop" >&2
        unnamed_rc=1
        continue
      fi
      remove_leftovers "$p" "$pid"
    done
  done
  return $unnamed_rc
}

# What holds the update's lock when the downloader says a reinstall does.
REINSTALL_RUNS="a reinstall of an update's files runs (dovrin reinstall)"
# What q8mdd notes, beside its start-up lock, of the engine it loaded.
ENGINE_NOTE="$LOCK_DIR/q8mdd.engine"
# What an administrator does when the install holds part of an update.
WAY_OUT="the way out: the update's whole set in the mirror folder the update settings name, then \"dovrin/bin/dovrin -cf dovrin/conf/q8md_update.conf reinstall\" as root in $DIR, then \"q8md.sh restart\""
# Status of a start that started the service on an install holding part of
# an update (no engine runs).
EXIT_HELD=6

do_start() {
  HELD=0
  TAKEN_BACK=0
  UNANSWERED=""
  [ -r "$CONF" ] || { echo "q8md.sh: cannot read $CONF" >&2; return 1; }
  check_install_conf || return 1
  settle_update || return 1
  recover_update || return 1
  if [ "$TAKEN_BACK" -eq 1 ] && [ "$HELD" -eq 0 ]; then
    echo "q8md.sh: an update's copy step ended after it started the service and before its checks were done; the service is stopped and the update taken back (see $DIR/dovrin/log/dovrin.log)" >&2
  fi
  # A q8mdd held on an install that is whole again (reinstalled) loads its
  # engine only when it starts again; so does one that runs the engine of
  # files that have changed since it loaded them, or that does not say
  # which it loaded.
  if [ "$HELD" -eq 0 ] && daemon_held; then
    echo "q8md.sh: q8mdd runs without its engine since an update's files were not all back; the install is whole again: q8mdd is started again"
    stop_for_update || return 1
  else
    engine_settled
    case $? in
      1)
        echo "q8md.sh: q8mdd runs the engine of files that have changed since it loaded them: it is started again on the files installed"
        stop_for_update || return 1 ;;
      2)
        echo "q8md.sh: q8mdd has not said which engine files it loaded (no $ENGINE_NOTE of its own): it is started again on the files installed"
        stop_for_update || return 1 ;;
      3)
        # Held for a copy step settled since (by this start, or before it).
        if [ "$HELD" -eq 0 ]; then
          echo "q8md.sh: q8mdd runs without its engine since an update's copy step was not settled when it started: it is started again"
          stop_for_update || return 1
        fi ;;
    esac
  fi
  for p in q8md-agentd q8mdd; do
    socket_of "$p"
    free_socket_name "$sock"
  done
  for p in q8md-agentd $(scanners); do
    if ! start_one "$p"; then
      undo_start
      return 1
    fi
  done
  [ -z "$UNANSWERED" ] || return 1
  [ "$HELD" -eq 0 ] || return "$EXIT_HELD"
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
  daemon_pid q8mdd || return 1
  pid=$daemon
  grep -Eq '/(q8merid|q8ondrel)\.service$' "/proc/$pid/cgroup" 2>/dev/null
}

do_watchdogstop() {
  if under_service; then return 0; fi
  watch_rc=0
  do_stop_scanners || watch_rc=1
  # What runs is what an update's files change under: a daemon no pid file
  # names too.
  stop_unnamed_scanners || watch_rc=1
  return $watch_rc
}

# is_watcher PID: true when the process is this install tree's watcher: its
# command line (anyone may give a process this one) and root's.
is_watcher() {
  runs_as_root "$1" || return 1
  # Its arguments, each NUL-ended: the interpreter, this script, "watch".
  words=()
  mapfile -d '' -t words 2>/dev/null <"/proc/$1/cmdline" || return 1
  nwords=${#words[@]}
  [ "$nwords" -ge 3 ] && [ "${words[nwords-2]}" = "$DIR/q8md.sh" ] && [ "${words[nwords-1]}" = watch ]
}

# watcher_pid: sets found_pid and found_start to this install tree's watcher
# from its pid file; status 1 when it names none.
watcher_pid() {
  found_pid=""
  found_start=""
  [ -f "$WATCH_PID_FILE" ] && [ ! -L "$WATCH_PID_FILE" ] || return 1
  pid_digits "$WATCH_PID_FILE"
  case "$digits" in ''|0*) return 1 ;; esac
  [ "${#digits}" -le 9 ] && [ "$digits" -gt 1 ] || return 1
  proc_start "$digits" || return 1
  is_watcher "$digits" || return 1
  found_pid=$digits
  found_start=$started
}

# watchers: the pids of this install tree's watchers (is_watcher), whatever
# pid file names them or not, one a line; none this script runs under.
watchers() {
  mine=" "
  for p in $(ancestors); do mine="$mine$p "; done
  # Only processes whose command line names this script are looked at closely.
  for f in $(grep -lsF -- "$DIR/q8md.sh" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    case "$mine" in *" $pid "*) continue ;; esac
    is_watcher "$pid" && printf '%s\n' "$pid"
  done
}

# The watcher first: the daemons it watches are about to end on purpose. Also
# one that no pid file names.
stop_watcher() {
  if watcher_pid; then
    signal_daemon TERM watch "$found_pid" "$found_start"
    wait_gone "$found_pid" "$found_start" 5 || signal_daemon KILL watch "$found_pid" "$found_start"
  fi
  rm -f -- "$WATCH_PID_FILE"
  for pid in $(watchers); do
    proc_start "$pid" || continue
    start=$started
    signal_daemon TERM watch "$pid" "$start"
    wait_gone "$pid" "$start" 5 || signal_daemon KILL watch "$pid" "$start"
  done
}

# Every daemon of this tree that runs, named by a pid file or not: what runs
# is what serves, and a stop that leaves one running names it ("... did not
# stop") and exits 1.
do_stop() {
  rc=0
  stop_watcher
  do_stop_scanners || rc=1
  stop_one q8md-agentd 10 || rc=1
  stop_unnamed q8fbmond q8mdd q8md-agentd || rc=1
  return $rc
}

# Stop, then start; 1 when the stop left a daemon running, whatever the start
# did (it names and leaves what runs).
do_restart() {
  do_stop
  stopped=$?
  do_start
  restarted=$?
  if [ "$stopped" -ne 0 ]; then
    echo "q8md.sh: restart: not every daemon stopped (see above)" >&2
    [ "$restarted" -ne 0 ] || restarted=1
  fi
  return $restarted
}

# Under the systemd unit (Type=forking): the watcher is the service's main
# process. The agent is not watched: it ends by itself when it hands over to
# the downloader, and the service stop that follows stops the watcher.
do_supervise() {
  stop_watcher
  # A service held without its engine runs all the same (it answers why, and
  # the unit restarting it would change nothing).
  do_start
  rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq "$EXIT_HELD" ] || return 1
  # Its word on which daemon ended goes to the journal when systemd gave one
  # (JOURNAL_STREAM); a caller's pipe or terminal it would hold open for good.
  if [ -n "${JOURNAL_STREAM:-}" ]; then
    setsid "$DIR/q8md.sh" watch </dev/null >/dev/null 9>&- &
  else
    setsid "$DIR/q8md.sh" watch </dev/null >/dev/null 2>&1 9>&- &
  fi
  printf '%s\n' "$!" > "$WATCH_PID_FILE"
}

do_watch() {
  trap 'exit 0' TERM INT
  trap 'pid_digits "$WATCH_PID_FILE"; if [ "$digits" = "$$" ]; then rm -f -- "$WATCH_PID_FILE"; fi' EXIT
  while :; do
    # A sleep in the background, so that TERM ends the wait at once.
    sleep "$WATCH_EVERY" &
    wait $!
    for p in $(scanners); do
      if ! find_daemon "$p"; then
        echo "q8md.sh: $p is no longer running; the watcher ends so that the service is restarted" >&2
        exit 1
      fi
    done
  done
}

# realtime_on of the database, printed (0 or 1); status 1 when it cannot be
# read (no sqlite3 program, no database yet, or the row is locked too long).
realtime_on() {
  db="$DIR/db/q8md.db"
  command -v sqlite3 >/dev/null 2>&1 && [ -f "$db" ] || return 1
  v=$(sqlite3 -readonly -batch -noheader -cmd '.timeout 3000' "$db" \
        'SELECT realtime_on FROM realtime WHERE no = 1' 2>/dev/null) || return 1
  case "$v" in
    0) echo 0 ;;
    [1-9]*) echo 1 ;;
    *) return 1 ;;
  esac
}

# monitor_waits PID: why the monitor of pid PID does not scan in real time
# although its setting asks it to, printed; status 1 when it scans or says
# nothing. It writes its state file (pid=, realtime=, reason= lines) into its
# start-up lock's folder, root's and mode 0700; a file naming another pid is
# one a killed monitor left.
monitor_waits() {
  state="$RUN_DIR/q8md/q8fbmond.state"
  [ -f "$state" ] && [ ! -L "$state" ] && [ -O "$state" ] || return 1
  # The first line of each key counts.
  said_pid=""
  said_realtime=""
  why=""
  seen=" "
  while IFS= read -r line || [ -n "$line" ]; do
    key=${line%%=*}
    [ "$key" != "$line" ] || continue
    case "$seen" in *" $key "*) continue ;; esac
    seen="$seen$key "
    case "$key" in
      pid) said_pid=${line#pid=} ;;
      realtime) said_realtime=${line#realtime=} ;;
      reason) why=${line#reason=} ;;
    esac
  done 2>/dev/null <"$state"
  [ "$said_pid" = "$1" ] || return 1
  [ "$said_realtime" = waiting ] || return 1
  printf '%s\n' "${why:-it gives no reason}"
}

do_status() {
  rc=0
  up=""
  monitor=""
  for p in q8md-agentd $(scanners); do
    if find_daemon "$p"; then
      pid=$found_pid
      echo "$p is running (pid $pid)"
      up="$up $p"
      if [ "$p" = q8fbmond ]; then monitor=$pid; fi
      if ! answers "$p"; then
        echo "$p runs but does not answer on $sock within $ANSWER_WAIT s: it serves no one (q8md.sh restart starts it again)"
        rc=1
      fi
    elif pid=$(lock_holder "$p"); then
      echo "$p is running (pid $pid) but no pid file names it"
      rc=1
      if ! answers "$p"; then
        echo "$p runs but does not answer on $sock within $ANSWER_WAIT s: it serves no one (q8md.sh restart starts it again)"
      fi
    else
      echo "$p is stopped"
      rc=3
    fi
  done
  # The monitor is what protects the machine in real time: a service that
  # runs without it while the setting says on is failing, not stopped; so is
  # one whose monitor waits for what it needs to scan.
  case " $up " in
    *" q8fbmond "*)
      if why=$(monitor_waits "$monitor"); then
        echo "real-time protection is on (realtime_on = 1) but files are not scanned as they are written: $why; q8fbmond turns real-time scanning on by itself once it can"
        rc=1
      fi
      ;;
    "  ") ;;
    *)
      if [ -x "$DIR/bin/q8fbmond" ]; then
        if on=$(realtime_on); then
          if [ "$on" = 1 ]; then
            echo "real-time protection is on (realtime_on = 1) but q8fbmond is not running: files are not scanned as they are written"
            rc=1
          fi
        else
          echo "q8fbmond is not running; whether real-time protection is on is unknown (realtime_on could not be read with sqlite3)"
        fi
      fi
      ;;
  esac
  why=$(update_unsettled)
  unsettled=$?
  if [ "$unsettled" -ne 1 ]; then
    echo "$why"
  fi
  if [ "$unsettled" -eq 0 ]; then
    [ "$rc" -ne 0 ] || rc=1
  elif daemon_held; then
    echo "q8mdd runs without its engine since an update's files were not all back, and loads it only when it starts again: q8md.sh restart (or start)"
    [ "$rc" -ne 0 ] || rc=1
  else
    engine_settled
    case $? in
      1)
        echo "q8mdd runs the engine of files that have changed since it loaded them, not the set installed: q8md.sh restart (or start) loads the installed one"
        [ "$rc" -ne 0 ] || rc=1 ;;
      2)
        echo "q8mdd has not said which engine files it loaded (no $ENGINE_NOTE of its own within $START_WAIT s): whether it runs the set installed is unknown; q8md.sh restart (or start) loads the installed one"
        [ "$rc" -ne 0 ] || rc=1 ;;
      3)
        echo "q8mdd runs without its engine since an update's copy step was not settled when it started (see $DIR/log/event.log): q8md.sh restart (or start) loads it"
        [ "$rc" -ne 0 ] || rc=1 ;;
    esac
  fi
  return $rc
}

usage() {
  echo "usage: q8md.sh {start|stop|restart|status|watchdogstop|watchdogstart|supervise}" >&2
}

case "${1:-}" in
  start | stop | restart | status | watchdogstop | watchdogstart | supervise | watch) ;;
  *) usage; exit 2 ;;
esac
# 4: the LSB status for insufficient privilege.
if [ "$(id -u)" -ne 0 ]; then
  echo "q8md.sh: $1 needs root" >&2
  exit 4
fi

if [ "$1" != watch ]; then
  lock_service || { [ "$1" = status ] && exit 4; exit 1; }
fi

case "$1" in
  start | watchdogstart) do_start ;;
  stop) do_stop ;;
  restart)
    if reinstall_runs; then
      echo "q8md.sh: $REINSTALL_RUNS; the service is left as it is: restart it once the reinstall has ended (see $DIR/dovrin/log/dovrin.log)" >&2
      exit 1
    fi
    do_restart ;;
  status) do_status ;;
  watchdogstop) do_watchdogstop ;;
  supervise) do_supervise ;;
  watch) do_watch ;;
esac
