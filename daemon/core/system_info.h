#pragma once
// CSystemInfo: what the daemon runs on. The operating-system name and kernel
// release (uname), the running C library's version, and whether the kernel was
// built with fanotify and inotify (its build configuration file in /boot).
// Nothing is kept: every call reads the system afresh.

#include <string>

// Where the probe reads from. The defaults read the running system; tests
// point the fields at fixture files.
struct SystemProbeSources {
    // A folder holding "ostype" and "osrelease" (the layout of /proc/sys/kernel);
    // empty: ask uname().
    std::string strKernelInfoDir;
    // Folder of the kernel build configuration files "config-<release>".
    std::string strBootDir = "/boot";
    // Version text of the C library; empty: ask the running C library.
    std::string strLibcVersion;
    // Without a readable "config-<release>" (containers, many cloud images),
    // ask the running kernel whether it has fanotify and inotify.
    bool bProbeRunningKernel = true;
};

class CSystemInfo {
public:
    // The process-wide probe of the running system; created on first use.
    static CSystemInfo* GetInstance();

    CSystemInfo() = default;
    explicit CSystemInfo(SystemProbeSources sources) : m_sources(std::move(sources)) {}

    // 0 with the system name (such as "Linux"); -1 when uname fails, string unchanged.
    int GetOSName(std::string& strName) const;
    // 0 with the first three numbers of the kernel release; -1 (all 0) when uname fails.
    int GetKernelVersion(int& nMajor, int& nMinor, int& nPatch) const;
    // Always 0, with the first three numbers of the C library's version text.
    int GetLibcVersion(int& nMajor, int& nMinor, int& nPatch) const;
    int GetLibcVersionText(std::string& strVersion) const;
    // 0 with the four CONFIG_ flags of /boot/config-<release> (all false when
    // the file is missing or unreadable); -1 (all false) when uname fails.
    int GetKernelConfig(bool& bFanotify, bool& bFanotifyAccessPermissions, bool& bInotify, bool& bInotifyUser) const;
    // Set the bool from the kernel configuration; unchanged when uname fails.
    void IsFanotifyConfigured(bool& bConfigured) const;
    void IsInotifyConfigured(bool& bConfigured) const;

    // The first three numbers of a version text split at '.', ' ' and '-';
    // a missing token or one without leading digits gives 0.
    static void ParseVersion(const std::string& strText, int& nMajor, int& nMinor, int& nPatch);

private:
    static void ProbeRunningKernel(bool& bFanotify, bool& bFanotifyAccessPermissions, bool& bInotifyUser);

    int ReadUname(std::string& strSysName, std::string& strRelease) const;

    SystemProbeSources m_sources;
};
