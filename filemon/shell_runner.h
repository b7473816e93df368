#pragma once
// A runner of shell command lines with the semantics of system(): "/bin/sh -c"
// in a child, the caller waits, and meanwhile neither receives SIGCHLD nor
// reacts to SIGINT and SIGQUIT. Only for the fixed command texts of the report
// launcher: nothing built from data may pass through it.

namespace fbmon {

// The raw wait status of the shell (exit code in the second byte; 127 when
// the shell cannot start), or -1 when no child was made or the wait failed.
int ExecuteShell(const char* szCommand);
// With a command: ExecuteShell. Without: 1 when a shell is available, else 0.
int ExecuteCommand(const char* szCommand);

}  // namespace fbmon
