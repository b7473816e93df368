#!/bin/sh
# Install script of the suite: service helper commands. This stand-in knows the
# commands the daemons use and records each call when Q8_STANDIN_LOG names a file.
if [ -n "${Q8_STANDIN_LOG:-}" ]; then
  printf 'q8md.sh %s\n' "$*" >> "$Q8_STANDIN_LOG"
fi
case "${1:-}" in
  watchdogstop|watchdogstart|start|stop|restart|status) exit 0 ;;
  *) echo "usage: q8md.sh {watchdogstop|watchdogstart|start|stop|restart|status}" >&2; exit 2 ;;
esac
