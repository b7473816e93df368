#pragma once
// Whether the product's service is driven through systemd, and how it is
// started and stopped when it is not: by the install tree's q8md.sh, which
// does the same job as the unit.

#include <string>
#include <vector>

namespace q8 {

// Where the check looks; the defaults are the machine's own.
struct SSystemdProbe {
    // systemd keeps "system" in here while it runs as the init system, and
    // serves "private" (the socket systemctl run by root talks to).
    std::string strRuntimeDir = "/run/systemd";
    // Searched for systemctl; when empty, PATH of the environment (or the
    // default search path when PATH is unset), as posix_spawnp searches it.
    std::string strSearchPath;
    // The init process's root and ours: they differ inside a chroot, where
    // systemctl ignores what it is asked.
    std::string strInitRoot = "/proc/1/root";
    std::string strRoot = "/";
};

// True when systemd manages this machine and systemctl can reach it: systemd
// runs as the init system, this process is not in a chroot below it, a
// systemctl program is on the search path, and the manager's socket takes a
// connection.
bool SystemdRuns(const SSystemdProbe& probe = SSystemdProbe());

// The path of an executable regular file NAME in the colon-separated folders
// of strSearchPath (the environment's PATH when empty); "" when there is none.
std::string FindOnPath(const std::string& strName, const std::string& strSearchPath = "");

// The command that runs VERB ("start" or "stop") on the product service: with
// systemd {"systemctl", VERB, UNIT}, looked up on PATH; without it the install
// tree's script {INSTALLDIR + "/q8md.sh", VERB}.
std::vector<std::string> ServiceCommand(const std::string& strVerb, const std::string& strUnit,
                                        const std::string& strInstallDir, bool bSystemd);

// The words of a command joined with blanks, for logs.
std::string CommandText(const std::vector<std::string>& argv);

}  // namespace q8
