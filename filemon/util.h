#pragma once
// Process, path and file operations of the monitor: where it is installed and
// logs, its own program, removal of files (also immutable ones) and folder
// trees, ending the process that runs a program, the home folders of the
// system's login users, unique temporary files; and the local time as text.
//
// CUtil keeps no state but the file names below (fixed outside tests); the
// getters that read files use the shared CConfig and must not overlap.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/scan/share/scanned_file.h"

namespace fbmon {

constexpr int UTIL_OK = 0;
constexpr int UTIL_ERR_SIZE = 2;
constexpr int UTIL_ERR_OPENDIR = 3;
constexpr int UTIL_ERR_LOAD = 6;
constexpr int UTIL_ERR_LINK = 7;
// InstallPath is empty, relative or names no folder.
constexpr int UTIL_ERR_INSTALL_PATH = 8;
constexpr int UTIL_ERR_RMDIR = 9;
constexpr int UTIL_ERR_NO_SLASH = 0x1011;
constexpr int UTIL_ERR_NO_BUFFER = 0x1012;
constexpr int UTIL_ERR_KILL = 0x1013;

constexpr int UTIL_UID_MIN_DEFAULT = 500;
constexpr int UTIL_UID_MAX_DEFAULT = 60000;
// Folder trees deeper than this are left in place (the walk holds one
// descriptor per level).
constexpr int UTIL_REMOVE_DEPTH_MAX = 128;

struct SUtilFiles {
    std::string strInstallConf = "/etc/q8md.install.conf";
    std::string strLoginDefs = "/etc/login.defs";
    std::string strPasswd;  // empty: the system's password database (getpwent)
    std::string strProc = "/proc";
    // Pid files of the suite's daemons: their processes are never signalled.
    std::vector<std::string> vecSuitePidFiles = {"/var/run/q8mdd.pid", "/var/run/q8md-agentd.pid",
                                                 "/var/run/q8fbmond.pid"};
};

// A login user: an account with UID_MIN <= uid < UID_MAX (from login.defs).
struct SLoginUser {
    std::string strHome;
    uid_t nUid = 0;
};

// The nice value of the threads that stop a decoy's writers: the highest, so
// that however many of one user's processes compete for the processors, the
// thread reading the events and the one ending the writers run as soon as
// they have something to do. Only those two: their work per event is small
// and fixed (a few reads and a signal a writer, each writer stopped at its
// first hit); a look at a decoy's opener, whose cost its user chooses, runs
// on a thread of its own at the service's priority.
constexpr int DECOY_THREAD_NICE = -20;

// Sets the calling thread's nice value (threads it starts afterwards take
// it too) and puts the one it had back when it goes out of scope. Without
// the right to (not root), the thread keeps its own, and Raised() is false.
class CScopedThreadNice {
public:
    explicit CScopedThreadNice(int nNice);
    ~CScopedThreadNice();
    CScopedThreadNice(const CScopedThreadNice&) = delete;
    CScopedThreadNice& operator=(const CScopedThreadNice&) = delete;
    bool Raised() const { return m_bRaised; }
    int Error() const { return m_nError; }

private:
    pid_t m_nTid;
    int m_nOld = 0;
    bool m_bRaised = false;
    int m_nError = 0;
};

// The user who made the outermost user namespace of process nPid below the
// monitor's own (the only one whose maker's id means a user here): the ids
// such a namespace maps are his to hand out. false when the process is in
// the monitor's own or it cannot be told.
bool UserNamespaceMaker(pid_t nPid, uid_t& nUid);

// pidfd_open and pidfd_send_signal (-1 with errno on failure).
int PidfdOpen(pid_t nPid);
int PidfdSendSignal(int nPidfd, int nSignal);

class CUtil {
public:
    static CUtil* GetInstance();

    int GetCurrentDirectory(char* szOut, size_t nSize);
    int GetProcessName(char* szOut, size_t nSize);
    int GetProcessPath(char* szOut, size_t nSize);
    int GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize);
    int GetInstallPath(char* szOut, size_t nSize);
    int GetLogPath(char* szOut, size_t nSize);
    int GetLogLevel(int& nOut);
    int GetLogSize(int& nOut);

    // 0 when the file is gone, else the errno of the last failed step. A link
    // is removed as a link, never followed; the folders on the way are reached
    // without a link a user controls (ELOOP otherwise).
    int RemoveFile(const char* szPath);
    // RemoveFile of the file the engine scanned: 0 when it is gone from
    // szPath; ESTALE when the path no longer leads to it safely (nothing is
    // removed then), else the errno of the last failed step.
    int RemoveScannedFile(const char* szPath, const SScannedFile& file, q8::CWriteFence* pFence = nullptr);
    int KillProcessByPid(pid_t nPid);
    // SIGTERM to the first process whose program is exactly szPath; never
    // pid 1, this process or one of the suite's daemons.
    int KillProcessByPath(const char* szPath);
    // The same for the process whose program is the file of that device and
    // inode (whatever its name is by now; szPath only names it in the log).
    int KillProcessOfFile(const char* szPath, dev_t nDev, ino_t nIno);
    int GetUserHomeDirListsFromPasswordFile(std::vector<std::string>& vecOut);
    // The same accounts with their uids, in password-database order.
    int GetLoginUsersFromPasswordFile(std::vector<SLoginUser>& vecOut);
    // Removes the folder and, with bRecursive, the folders below it. Entries
    // are reached from their opened folder, so nothing outside the tree is
    // ever touched; links are removed as links.
    int RemoveDirectory(const char* szPath, bool bRecursive);
    int MakeTempFile(char* szTemplate, int nSuffixLength);

    // Pid 1, this process and the suite's daemons (a pid a pid file names,
    // while it runs the suite's program as root): never signalled.
    bool IsProtectedPid(pid_t nPid) const;
    // RemoveFile of the entry szName of an opened folder (szPath for the log).
    int RemoveFileAt(int nDirFd, const char* szName, const std::string& strPath);
    // Empties an opened folder as RemoveDirectory does (the folder stays).
    int RemoveDirectoryContentsAt(int nDirFd, const std::string& strPath, bool bRecursive) {
        return RemoveTreeAt(nDirFd, strPath, bRecursive, 0);
    }

    // Tests point the utilities at their own files.
    void SetFiles(const SUtilFiles& files) { m_files = files; }
    const SUtilFiles& Files() const { return m_files; }

private:
    // Signals the first process (not a protected one) for which fnRuns(pid
    // text) holds, checked again through its pidfd.
    int KillFirstProcess(const char* szPath, const std::function<bool(const std::string&)>& fnRuns);

    int CopyOut(const std::string& strText, char* szOut, size_t nSize, const char* szSizeMessage);
    int ReadDaemonConfInt(const char* szKey, int& nOut, const char* szTag);
    int RemoveTreeAt(int nDirFd, const std::string& strPath, bool bRecursive, int nDepth);

    SUtilFiles m_files;
};

class CDateTime {
public:
    static CDateTime* GetInstance();
    // Now as "%Y-%m-%d %H:%M:%S" (19 characters) in a 20-byte buffer; 0 or -1.
    int GetLocalTimeYYYYMMDDHH24MISS(char* szOut);
};

}  // namespace fbmon
