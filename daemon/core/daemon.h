#pragma once
// Turning the resident daemon into a background process with a pid file.

#include <string>

class CDaemon {
public:
    static constexpr const char* PID_FILE = "/var/run/q8mdd.pid";

    // Daemonises (unless the parent is process 1), then writes the pid file. A
    // pid file that cannot be written leaves the daemon running without one
    // (HasPidFile() tells). The agent daemon passes its own pid file path.
    explicit CDaemon(const char* szPidFile = PID_FILE);
    // Removes the pid file.
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    // Unless the parent is process 1: fork, the parent exits 0; the child sets
    // umask 027, leads a new session and moves to "/". Any failure exits 1.
    // Returns true when the process forked.
    static bool Daemonize();
    // Writes the caller's pid ("%d", no line end, mode 0644); a stale regular
    // file is overwritten, anything else refused. 0 or -1.
    static int CreatePidFile(const char* szPath);
    static void DeletePidFile(const char* szPath);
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

    bool IsDaemon() const { return m_bDaemon; }
    // True when this process is the child of the daemonising fork.
    bool Forked() const { return m_bForked; }
    bool HasPidFile() const { return m_bPidFile; }

private:
    bool m_bDaemon = false;
    bool m_bForked = false;
    bool m_bPidFile = false;
    std::string m_pidFile;
};
