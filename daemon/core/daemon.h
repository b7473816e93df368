#pragma once
// Turning the resident daemon into a background process with a pid file.

#include <sys/types.h>

#include <string>

#include "daemon/core/pid_lock.h"

class CDaemon {
public:
    static constexpr const char* PID_FILE = "/var/run/q8mdd.pid";

    // Takes the start-up lock of the pid file (CPidLock) before anything
    // else. When another daemon holds it (OtherRunning()), nothing more is
    // done: no fork, and the pid file is left as it is. Otherwise daemonises
    // (unless the parent is process 1) and writes the daemon's pid ("%d", no
    // line end, mode 0644) over whatever a killed run left there; the daemon
    // keeps the lock. A lock or pid file that cannot be taken or written for
    // another reason (a folder at the pid file's path) leaves the daemon
    // running without one (HasPidFile() tells). The agent daemon passes its
    // own pid file path.
    explicit CDaemon(const char* szPidFile = PID_FILE);
    // Removes the pid file when it is this daemon's (locked by it).
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    // Unless the parent is process 1: fork, the parent exits 0; the child sets
    // umask 027, leads a new session and moves to "/". Any failure exits 1.
    // Returns true when the process forked.
    static bool Daemonize();
    // Points standard input, output and error at /dev/null, so a launcher that
    // reads the daemon's output through a pipe ("q8mdd -f conf | cat") sees its
    // end. Called once the daemon is set up, and only when it forked: a daemon
    // run by the service manager keeps the streams it was given.
    // When the environment names a file in STDERR_FILE_ENV, standard error is
    // appended to that file instead (created 0600, never through a link): the
    // test sandbox sets it so that sanitizer reports, which go to standard
    // error, are kept and checked. 0 or -1.
    static constexpr const char* STDERR_FILE_ENV = "Q8_DAEMON_STDERR";
    static int DetachStdio();

    // Another process holds the pid file's lock: this one must not run.
    bool OtherRunning() const { return m_bOtherRunning; }
    // Then: the pid that the pid file names (0 when it names no process that
    // runs this program, e.g. the holder has not written it yet).
    pid_t RunningPid() const { return m_pidLock.HolderPid(); }
    // Then: "<program> is already running (pid N)" on standard error.
    void PrintOtherRunning(const char* szProgram) const;
    bool IsDaemon() const { return m_bDaemon; }
    // True when this process is the child of the daemonising fork.
    bool Forked() const { return m_bForked; }
    bool HasPidFile() const { return m_bPidFile; }
    // The folder of the start-up lock while this daemon holds it (root's,
    // mode 0700: what the daemon notes there for the service script no other
    // user can write); "" otherwise.
    std::string LockFolder() const;

private:
    bool m_bOtherRunning = false;
    bool m_bDaemon = false;
    bool m_bForked = false;
    bool m_bPidFile = false;
    CPidLock m_pidLock;
};
