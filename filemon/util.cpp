/*
 * Gathers the monitor's process and filesystem helpers: reading /proc links for this or another
 * process, reading the install path and daemon settings through the shared CConfig, removing files
 * and folder trees, signalling a process found by its program, listing login users and making
 * temporary files. CUtil and CDateTime are function-local singletons. Every string lookup ends in
 * CopyOut, which refuses a buffer that is too small instead of cutting the text. Each config
 * reader pairs its LoadConf with UnLoadConf before returning, on failure as well. Removal works
 * through open folder descriptors and the *at() calls, so each name is resolved inside the folder
 * that was examined.
 */
#include "filemon/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nsfs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/core/conf_file.h"
#include "filemon/config.h"
#include "filemon/logger.h"
#include "filemon/suite_programs.h"

namespace fbmon {
namespace {

// Size of the stack buffers for link targets and config values; ReadLink asks readlink for at most
// 4095 bytes of it.
constexpr size_t kTextBuffer = 4096;
constexpr unsigned kImmutableFlag = 0x10;  // FS_IMMUTABLE_FL
// Holds 62 characters, so each X in MakeTempFile takes one base-62 digit of the running value.
constexpr const char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// readlink writes no terminating NUL, so the returned byte count sets the string length. On
// failure it returns false and leaves errno from readlink for the caller's log.
bool ReadLink(const std::string& strPath, std::string& strOut) {
    char sz[kTextBuffer];
    const ssize_t n = readlink(strPath.c_str(), sz, sizeof sz - 1);
    if (n < 0) return false;
    strOut.assign(sz, static_cast<size_t>(n));
    return true;
}

// True only for a non-empty run of ASCII digits: "1234" passes, while "" and "self" do not. It
// picks the pid entries out of the proc folder.
bool IsDigits(const char* sz) {
    if (*sz == '\0') return false;
    for (; *sz; ++sz)
        if (*sz < '0' || *sz > '9') return false;
    return true;
}


// Lets unique_ptr close a DIR. The result of closedir is dropped because nothing can be done about
// it in a destructor.
struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A DIR over a duplicate of fd, so that fd stays usable for the *at() calls.
UniqueDir OpenDirOf(int nFd) {
    const int nDup = fcntl(nFd, F_DUPFD_CLOEXEC, 0);
    if (nDup < 0) return nullptr;
    // On success fdopendir owns nDup, so the DirCloser's closedir also closes the duplicate.
    DIR* p = fdopendir(nDup);
    if (p == nullptr) (void)close(nDup);  // fdopendir did not take it
    return UniqueDir(p);
}

}  // namespace

// Raises the calling thread's priority to nice value nNice for the object's lifetime. The tid
// makes PRIO_PROCESS act on this one thread. Example: old nice 10 and nNice 0 sets it to 0 and the
// destructor puts back 10. An old nice of -5 is left unchanged. On failure m_nError keeps errno
// and nothing is restored later.
CScopedThreadNice::CScopedThreadNice(int nNice) : m_nTid(gettid()) {
    // -1 is a valid nice value: errno tells a failure.
    errno = 0;
    m_nOld = getpriority(PRIO_PROCESS, static_cast<id_t>(m_nTid));
    if (errno != 0) {
        m_nError = errno;
        return;
    }
    if (m_nOld <= nNice) return;  // already at least as high
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(m_nTid), nNice) != 0) {
        m_nError = errno;
        return;
    }
    m_bRaised = true;
}

// Restores the old value only when the constructor changed it, and does so on the recorded tid.
CScopedThreadNice::~CScopedThreadNice() {
    if (m_bRaised) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(m_nTid), m_nOld);
}

// User namespaces nested this deep at most (the kernel's own bound is 32).
namespace {
// User namespaces nested this deep at most (the kernel's own bound is 32).
constexpr int kUserNamespaceDepth = 33;
}  // namespace

// Tells whether nPid lives in a user namespace nested below ours. If it does, nUid gets the owner
// uid of the namespace one level below ours on that chain. The walk climbs with NS_GET_PARENT from
// the process's namespace until a parent matches ours by device and inode. Example: the process is
// in N2, N2's parent is N1, and N1's parent is ours. The first step reaches N1, and the second
// step finds ours and returns N1's owner. A failed ioctl or running out of depth returns false.
bool UserNamespaceMaker(pid_t nPid, uid_t& nUid) {
    // Our own namespace identity is read once, on the first call. An inode of 0 marks a failed
    // stat and makes every call return false.
    static const struct stat own = [] {
        struct stat st {};
        if (stat("/proc/self/ns/user", &st) != 0) st.st_ino = 0;
        return st;
    }();
    char szNs[64];
    std::snprintf(szNs, sizeof szNs, "/proc/%d/ns/user", static_cast<int>(nPid));
    struct stat st {};
    // A process in our own namespace is not nested, so it returns false before any walk.
    if (own.st_ino == 0 || stat(szNs, &st) != 0 || (st.st_dev == own.st_dev && st.st_ino == own.st_ino)) return false;
    // If the open fails, ns is empty, the loop never runs and the result is false.
    q8::UniqueFd ns(open(szNs, O_RDONLY | O_CLOEXEC));
    for (int nDepth = 0; ns && nDepth < kUserNamespaceDepth; ++nDepth) {
        q8::UniqueFd parent(ioctl(ns.get(), NS_GET_PARENT));
        if (!parent || fstat(parent.get(), &st) != 0) return false;
        if (st.st_dev == own.st_dev && st.st_ino == own.st_ino) {
            uid_t nOwner = 0;
            if (ioctl(ns.get(), NS_GET_OWNER_UID, &nOwner) != 0) return false;
            nUid = nOwner;
            return true;
        }
        // Moving parent into ns closes the child's descriptor and moves the walk one level up.
        ns = std::move(parent);
    }
    return false;
}

// Returns a pidfd, or -1 with errno set; flags are 0.
int PidfdOpen(pid_t nPid) { return static_cast<int>(syscall(SYS_pidfd_open, nPid, 0)); }
// With null info and flags 0 this sends nSignal the way kill would, but only to the process the
// pidfd holds; it returns 0 on success.
int PidfdSendSignal(int nPidfd, int nSignal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, nPidfd, nSignal, nullptr, 0));
}

CUtil* CUtil::GetInstance() {
    static CUtil util;
    return &util;
}

// Copies the text and its NUL only when they fit whole: "/opt" needs nSize 5 or more. A smaller
// buffer is left untouched, and the caller's message is logged at level 3.
int CUtil::CopyOut(const std::string& strText, char* szOut, size_t nSize, const char* szSizeMessage) {
    if (szOut == nullptr) return UTIL_ERR_NO_BUFFER;
    if (nSize < strText.size() + 1) {
        FB_LOG(3, "%s", szSizeMessage);
        return UTIL_ERR_SIZE;
    }
    std::memcpy(szOut, strText.c_str(), strText.size() + 1);
    return UTIL_OK;
}

// The size message is formatted before CopyOut runs, because CopyOut only gets the text and cannot
// build it.
int CUtil::GetCurrentDirectory(char* szOut, size_t nSize) {
    std::string strDir;
    if (!ReadLink("/proc/self/cwd", strDir)) {
        FB_LOG(3, "[CUtil::GetCurrentDirectory] readlink for '/proc/self/cwd' fail (0x%8x)", errno);
        return UTIL_ERR_LINK;
    }
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage,
                  "[CUtil::GetCurrentDirectory] size (%d) you requested is not enough. size (%lu) is needed",
                  static_cast<int>(nSize), static_cast<unsigned long>(strDir.size() + 1));
    return CopyOut(strDir, szOut, nSize, szMessage);
}

// Keeps what follows the last slash of the executable's link target, so "/usr/bin/app" gives
// "app". When the binary was replaced on disk, the kernel's " (deleted)" suffix stays in the name.
int CUtil::GetProcessName(char* szOut, size_t nSize) {
    std::string strExe;
    if (!ReadLink("/proc/self/exe", strExe)) {
        FB_LOG(3, "[CUtil::GetProcessName] readlink for '/proc/self/exe' fail (0x%8x)", errno);
        return UTIL_ERR_LINK;
    }
    const size_t slash = strExe.rfind('/');
    if (slash == std::string::npos) {
        FB_LOG(3, "[CUtil::GetProcessName] finding last slash fail : %s", strExe.c_str());
        return UTIL_ERR_NO_SLASH;
    }
    const std::string strName = strExe.substr(slash + 1);
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage,
                  "[CUtil::GetProcessName] size (%d) you requested is not enough. size (%d) is needed",
                  static_cast<int>(nSize), static_cast<int>(strName.size() + 1));
    return CopyOut(strName, szOut, nSize, szMessage);
}

int CUtil::GetProcessPath(char* szOut, size_t nSize) {
    std::string strExe;
    if (!ReadLink("/proc/self/exe", strExe)) {
        FB_LOG(3, "[CUtil::GetProcessPath] readlink for '/proc/self/exe' fail (0x%8x)", errno);
        return UTIL_ERR_LINK;
    }
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage,
                  "[CUtil::GetProcessPath] size (%d) you requested is not enough. size (%lu) is needed",
                  static_cast<int>(nSize), static_cast<unsigned long>(strExe.size() + 1));
    return CopyOut(strExe, szOut, nSize, szMessage);
}

// Reads the pid's exe link under m_files.strProc rather than a fixed /proc. The buffer is zeroed
// first and readlink gets at most nSize-1 bytes, so the result always ends in NUL. A target longer
// than that comes back cut to nSize-1 bytes. Buffers of 20 bytes or fewer are refused.
int CUtil::GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize) {
    if (szOut == nullptr) {
        FB_LOG(3, "[CUtil::GetProcessPathFromPID] buffer is not valid (0x%8x)", UTIL_ERR_NO_BUFFER);
        return UTIL_ERR_NO_BUFFER;
    }
    std::memset(szOut, 0, nSize);
    if (nSize <= 20) {
        FB_LOG(3,
               "[CUtil::GetProcessPathFromPID]  the size of buffer (%lu) you requested is not enough. size (%lu) is "
               "needed (0x%8x)",
               static_cast<unsigned long>(nSize), 20ul, UTIL_ERR_SIZE);
        return UTIL_ERR_SIZE;
    }
    const std::string strLink = m_files.strProc + "/" + std::to_string(nPid) + "/exe";
    if (readlink(strLink.c_str(), szOut, nSize - 1) < 0) {
        FB_LOG(3, "[CUtil::GetProcessPathFromPID] readlink for '%d' pid failed (%d)", static_cast<int>(nPid), errno);
        return UTIL_ERR_LINK;
    }
    return UTIL_OK;
}

// Loads m_files.strInstallConf, reads InstallPath and unloads the config before any check.
// ConfInstallPathProblem returns an empty string for an acceptable value and otherwise a reason
// that is logged. A failed GetValue is reported as UTIL_ERR_LINK.
int CUtil::GetInstallPath(char* szOut, size_t nSize) {
    CConfig* pConfig = CConfig::GetInstance();
    if (pConfig->LoadConf(m_files.strInstallConf.c_str()) != CONF_OK) {
        FB_LOG(3, "[CUtil::GetInstallPath] LoadConf fail (0x%8x) : %s", UTIL_ERR_LOAD, m_files.strInstallConf.c_str());
        (void)pConfig->UnLoadConf();
        return UTIL_ERR_LOAD;
    }
    char szPath[kTextBuffer] = {};
    const int nGet = pConfig->GetValue("InstallPath", szPath, sizeof szPath);
    (void)pConfig->UnLoadConf();
    if (nGet != CONF_OK) {
        FB_LOG(3, "[CUtil::GetInstallPath] GetValue fail (0x%8x) : %s", UTIL_ERR_LINK, "InstallPath");
        return UTIL_ERR_LINK;
    }
    const std::string strPath(szPath);
    // Every file of the monitor (its logs first) lies below this folder: an
    // empty or relative one would put them under the working folder, and a
    // folder that is not there would be made where nothing is installed.
    const std::string strProblem = ConfInstallPathProblem(strPath);
    if (!strProblem.empty()) {
        FB_LOG(3, "[CUtil::GetInstallPath] %s: InstallPath %s", m_files.strInstallConf.c_str(), strProblem.c_str());
        return UTIL_ERR_INSTALL_PATH;
    }
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage,
                  "[CUtil::GetInstallPath] size (%d) you requested is not enough. size (%lu) is needed (0x%8x)",
                  static_cast<int>(nSize), static_cast<unsigned long>(strPath.size() + 1), UTIL_ERR_SIZE);
    return CopyOut(strPath, szOut, nSize, szMessage);
}

// Appends "/log" to the install path, so "/opt/x" becomes "/opt/x/log". Errors from GetInstallPath
// pass through unchanged.
int CUtil::GetLogPath(char* szOut, size_t nSize) {
    char szInstall[kTextBuffer] = {};
    const int nResult = GetInstallPath(szInstall, sizeof szInstall);
    if (nResult != UTIL_OK) {
        FB_LOG(3, "[CUtil::GetLogPath] GetInstallPath fail (0x%8x)", nResult);
        return nResult;
    }
    const std::string strPath = std::string(szInstall) + "/log";
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage,
                  "[CUtil::GetLogPath] size (%d) you requested is not enough. size (%lu) is needed (0x%8x)",
                  static_cast<int>(nSize), static_cast<unsigned long>(strPath.size() + 1), UTIL_ERR_SIZE);
    return CopyOut(strPath, szOut, nSize, szMessage);
}

// Reads szKey from conf/q8mdd.conf under the install path. Failures return either UTIL_ codes from
// GetInstallPath or the CONF_ codes of LoadConf and GetValue, so callers see both sets. szTag only
// names the caller in the logs.
int CUtil::ReadDaemonConfInt(const char* szKey, int& nOut, const char* szTag) {
    char szInstall[kTextBuffer] = {};
    int nResult = GetInstallPath(szInstall, sizeof szInstall);
    if (nResult != UTIL_OK) {
        FB_LOG(3, "[CUtil::%s] GetInstallPath fail (0x%8x)", szTag, nResult);
        return nResult;
    }
    const std::string strConf = std::string(szInstall) + "/conf/q8mdd.conf";
    CConfig* pConfig = CConfig::GetInstance();
    nResult = pConfig->LoadConf(strConf.c_str());
    if (nResult != CONF_OK) {
        FB_LOG(3, "[CUtil::%s] LoadConf fail (0x%8x) : %s ", szTag, nResult, strConf.c_str());
        (void)pConfig->UnLoadConf();
        return nResult;
    }
    char szValue[10] = {};  // longer values are read cut to 9 characters
    nResult = pConfig->GetValue(szKey, szValue, sizeof szValue);
    (void)pConfig->UnLoadConf();
    if (nResult != CONF_OK) {
        FB_LOG(3, "[CUtil::%s] GetValue fail (0x%8x) : %s", szTag, nResult, szKey);
        return nResult;
    }
    // atoi keeps the leading digits and gives 0 for text with none: "12abc" gives 12 and "abc"
    // gives 0.
    nOut = std::atoi(szValue);  // nine digits cannot overflow an int
    return UTIL_OK;
}

int CUtil::GetLogLevel(int& nOut) { return ReadDaemonConfInt("LogLevel", nOut, "GetLogLevel"); }

int CUtil::GetLogSize(int& nOut) { return ReadDaemonConfInt("LogSize", nOut, "GetLogSize"); }

// Tries a plain unlinkat first. If that fails, it opens the entry without following links
// (O_NONBLOCK keeps a FIFO from blocking the open), clears the immutable inode flag and tries once
// more. Any flags that were changed go back on afterwards. It returns 0 on removal, otherwise an
// errno value.
int CUtil::RemoveFileAt(int nDirFd, const char* szName, const std::string& strPath) {
    // unlinkat with AT_FDCWD and a path is remove() for a file; a link goes as a link.
    if (unlinkat(nDirFd, szName, 0) == 0) return 0;
    FB_LOG(5, "[CUtil::RemoveFile] remove fail : %s (0x%8x)", strPath.c_str(), errno);
    q8::UniqueFd fd(openat(nDirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int nErr = errno;
        FB_LOG(5, "[CUtil::RemoveFile] Clean Request Fail - : %s (0x%8x)", strPath.c_str(), nErr);
        return nErr;
    }
    int nLastErr = 0;
    // The kernel reads and writes an int through these requests.
    int nFlags = 0;
    bool bCleared = false;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &nFlags) != 0) {
        nLastErr = errno;
        FB_LOG(5, "[CUtil::RemoveFile] Get File Flags Fail : %s (0x%8x)", strPath.c_str(), nLastErr);
    } else {
        FB_LOG(5, "[CUtil::RemoveFile] Get File Flags Success : %s", strPath.c_str());
        // Example: flags 0x10|0x80000 give nCleared 0x80000. When the immutable bit is not set,
        // nCleared equals nFlags and no SETFLAGS call is made.
        int nCleared = nFlags & ~static_cast<int>(kImmutableFlag);
        if (nCleared == nFlags || ioctl(fd.get(), FS_IOC_SETFLAGS, &nCleared) == 0) {
            // Set only when SETFLAGS really changed the flags, so putBack never writes flags that
            // were not altered.
            bCleared = nCleared != nFlags;
            FB_LOG(5, "[CUtil::RemoveFile] Set File Flags Success : %s", strPath.c_str());
        } else {
            nLastErr = errno;
            FB_LOG(5, "[CUtil::RemoveFile] Set File Flags Fail : %s (0x%8x)", strPath.c_str(), nLastErr);
        }
    }
    // What was cleared to remove the file goes back on whenever it stays:
    // its name kept, or another name (a hard link) keeping it.
    auto putBack = [&]() {
        struct stat st {};
        // fstat runs on the still-open descriptor. A link count of 0 means the last name is gone
        // and nothing is left to protect. If fstat fails, the flags are restored anyway.
        if (bCleared && (fstat(fd.get(), &st) != 0 || st.st_nlink > 0) &&
            ioctl(fd.get(), FS_IOC_SETFLAGS, &nFlags) != 0)
            FB_LOG(3, "[CUtil::RemoveFile] File Flags Not Put Back : %s (0x%8x)", strPath.c_str(), errno);
    };
    // The second attempt can still fail for reasons the immutable bit does not cover. In that case
    // the file stays and its flags are put back.
    if (unlinkat(nDirFd, szName, 0) == 0) {
        FB_LOG(5, "[CUtil::RemoveFile] Second Clean Request Success - Delete File : %s", strPath.c_str());
        putBack();
        return 0;
    }
    nLastErr = errno;
    FB_LOG(5, "[CUtil::RemoveFile] Second Clean Request Fail - Delete File: %s (0x%8x)", strPath.c_str(), nLastErr);
    putBack();
    return nLastErr;
}

// Opens the parent folder through OpenParentRefusingUserLinks and removes the last name relative
// to it. Walk outcomes are turned into errno values. The three refusal outcomes fall through to a
// logged ELOOP.
int CUtil::RemoveFile(const char* szPath) {
    if (szPath == nullptr || *szPath == '\0') return EINVAL;
    q8::UniqueFd dir;
    std::string strName;
    q8::SPathWalkStop stop;
    switch (q8::OpenParentRefusingUserLinks(szPath, dir, strName, &stop)) {
        case q8::EPathWalk::kOk: return RemoveFileAt(dir.get(), strName.c_str(), szPath);
        case q8::EPathWalk::kMissing: return ENOENT;
        case q8::EPathWalk::kNotFolder: return ENOTDIR;
        case q8::EPathWalk::kBadPath: return EINVAL;
        // Uses the errno the walk recorded, or EIO when it recorded none.
        case q8::EPathWalk::kFailed: return stop.nErrno != 0 ? stop.nErrno : EIO;
        case q8::EPathWalk::kUserLink:
        case q8::EPathWalk::kTooManyLinks:
        case q8::EPathWalk::kNotPrivate: break;
    }
    FB_LOG(3, "[CUtil::RemoveFile] remove refused : %s (%s)", szPath, stop.Text().c_str());
    return ELOOP;
}

// Hands the work to the global RemoveScannedFile with a callback that logs each step and records
// an errno-style code. A later failing step overwrites an earlier code. It returns 0 when the file
// was removed, otherwise the last recorded code or EIO.
int CUtil::RemoveScannedFile(const char* szPath, const SScannedFile& file, q8::CWriteFence* pFence) {
    if (szPath == nullptr || *szPath == '\0') return EINVAL;
    int nLastErr = 0;
    const bool bRemoved = ::RemoveScannedFile(szPath, file, [&](ERemoveStep e, const std::string& strWhy) {
        // errno is read first, before any FB_LOG can change it. A step that reports errno 0 is
        // counted as EIO.
        const int nErr = errno != 0 ? errno : EIO;
        switch (e) {
            case ERemoveStep::kRemoved: break;
            case ERemoveStep::kRemoveFailed:
                nLastErr = nErr;
                FB_LOG(5, "[CUtil::RemoveFile] remove fail : %s (0x%8x)", szPath, nErr);
                break;
            case ERemoveStep::kOpenFailed:
                nLastErr = nErr;
                FB_LOG(5, "[CUtil::RemoveFile] Clean Request Fail - : %s (%s)", szPath, strWhy.c_str());
                break;
            case ERemoveStep::kGetFlagsOk: FB_LOG(5, "[CUtil::RemoveFile] Get File Flags Success : %s", szPath); break;
            case ERemoveStep::kGetFlagsFailed:
                nLastErr = nErr;
                FB_LOG(5, "[CUtil::RemoveFile] Get File Flags Fail : %s (0x%8x)", szPath, nErr);
                break;
            case ERemoveStep::kSetFlagsOk: FB_LOG(5, "[CUtil::RemoveFile] Set File Flags Success : %s", szPath); break;
            case ERemoveStep::kSetFlagsFailed:
                nLastErr = nErr;
                FB_LOG(5, "[CUtil::RemoveFile] Set File Flags Fail : %s (0x%8x)", szPath, nErr);
                break;
            case ERemoveStep::kSecondRemoved:
                FB_LOG(5, "[CUtil::RemoveFile] Second Clean Request Success - Delete File : %s", szPath);
                break;
            case ERemoveStep::kSecondRemoveFailed:
                nLastErr = nErr;
                FB_LOG(5, "[CUtil::RemoveFile] Second Clean Request Fail - Delete File: %s (0x%8x)", szPath, nErr);
                break;
            case ERemoveStep::kRefused:
                nLastErr = ESTALE;
                FB_LOG(3, "[CUtil::RemoveFile] Clean Request Refused - Delete File : %s (%s)", szPath, strWhy.c_str());
                break;
            case ERemoveStep::kFlagsPutBack: FB_LOG(5, "[CUtil::RemoveFile] File Flags Put Back : %s", szPath); break;
            case ERemoveStep::kFlagsNotPutBack:
                FB_LOG(3, "[CUtil::RemoveFile] File Flags Not Put Back : %s (%s)", szPath, strWhy.c_str());
                break;
            case ERemoveStep::kNoHoldFolder:
                FB_LOG(5, "[CUtil::RemoveFile] No folder of root's beside it, removed in place : %s (%s)", szPath,
                       strWhy.c_str());
                break;
            case ERemoveStep::kNamesLeft:
                nLastErr = EMLINK;
                FB_LOG(3, "[CUtil::RemoveFile] Not cleaned, its other names keep it : %s (%s)", szPath, strWhy.c_str());
                break;
            case ERemoveStep::kFailed:
                nLastErr = EPERM;
                FB_LOG(3, "[CUtil::RemoveFile] Clean Request Fail - Delete File : %s (%s)", szPath, strWhy.c_str());
                break;
        }
    }, pFence);
    if (bRemoved) return 0;
    return nLastErr != 0 ? nLastErr : EIO;
}

// Pids of 1 or below and our own pid are always protected; kill treats 0 and negative pids as
// groups. Each suite pid file gets up to 31 bytes read and parsed with atoi, and unreadable files
// are skipped. The first matching file decides, through RunsSuiteProgramAsRoot.
bool CUtil::IsProtectedPid(pid_t nPid) const {
    if (nPid <= 1 || nPid == getpid()) return true;
    for (const std::string& strFile : m_files.vecSuitePidFiles) {
        q8::UniqueFd fd(open(strFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        char sz[32] = {};
        if (!fd || read(fd.get(), sz, sizeof sz - 1) <= 0) continue;
        // A pid file outlives a killed daemon: the pid it names is protected
        // only while that process runs the suite's program as root.
        if (std::atoi(sz) == nPid) return CSuitePrograms::GetInstance()->RunsSuiteProgramAsRoot(nPid);
    }
    return false;
}

// Always returns 0. A protected pid is skipped without a log, and a failed kill is only logged.
int CUtil::KillProcessByPid(pid_t nPid) {
    if (IsProtectedPid(nPid)) return 0;
    if (kill(nPid, SIGTERM) != 0)
        FB_LOG(3, "[CUtil::KillProcessByPid] kill fail for (pid:%d) (0x%8x)", static_cast<int>(nPid), errno);
    return 0;
}

// Scans m_files.strProc for numeric entries in directory order, with no sorting. It takes the
// first one that fnRuns accepts and that is not protected. At most one process gets SIGTERM per
// call. It returns 0 when none matched.
int CUtil::KillFirstProcess(const char* szPath, const std::function<bool(const std::string&)>& fnRuns) {
    UniqueDir dir(opendir((m_files.strProc + "/").c_str()));
    if (!dir) {
        FB_LOG(3, "[CUtil::KillProcessByPath] opendir failed : /proc/ (0x%8x)", errno);
        return UTIL_ERR_OPENDIR;
    }
    pid_t nFound = 0;
    while (const dirent* ent = readdir(dir.get())) {
        if (!IsDigits(ent->d_name) || !fnRuns(ent->d_name)) continue;
        const pid_t nPid = static_cast<pid_t>(std::atoi(ent->d_name));
        if (IsProtectedPid(nPid)) continue;
        FB_LOG(5, "[CUtil::KillProcessByPath] Found '%s' (pid:%d)", szPath, static_cast<int>(nPid));
        nFound = nPid;
        break;
    }
    // The directory is closed once the scan ends, before the pidfd is opened.
    dir.reset();
    if (nFound == 0) return 0;
    // The pid is pinned by a pidfd and its program checked again through it, so
    // a process that ended and whose pid was reused is never signalled.
    q8::UniqueFd pidfd(PidfdOpen(nFound));
    if (!pidfd || !fnRuns(std::to_string(nFound)) || PidfdSendSignal(pidfd.get(), SIGTERM) != 0) {
        FB_LOG(3, "[CUtil::KillProcessByPath] kill failed '%s' (pid:%d) (0x%8x)", szPath, static_cast<int>(nFound),
               errno);
        return UTIL_ERR_KILL;
    }
    return 0;
}

// Matches the exact string of each process's exe link target against szPath. A null or empty path
// returns 0 without scanning.
int CUtil::KillProcessByPath(const char* szPath) {
    if (szPath == nullptr || *szPath == '\0') return 0;
    return KillFirstProcess(szPath, [&](const std::string& strPid) {
        std::string strExe;
        return ReadLink(m_files.strProc + "/" + strPid + "/exe", strExe) && strExe == szPath;
    });
}

// Matches by device and inode of the executable, with stat following the exe link. A program
// started under another name or through a hard link therefore still matches. szPath is only used
// in logs.
int CUtil::KillProcessOfFile(const char* szPath, dev_t nDev, ino_t nIno) {
    return KillFirstProcess(szPath != nullptr ? szPath : "", [&](const std::string& strPid) {
        struct stat st {};
        return stat((m_files.strProc + "/" + strPid + "/exe").c_str(), &st) == 0 && st.st_dev == nDev &&
               st.st_ino == nIno;
    });
}

// Moves each user's home into vecOut after any entries already there, and passes the result code
// through.
int CUtil::GetUserHomeDirListsFromPasswordFile(std::vector<std::string>& vecOut) {
    std::vector<SLoginUser> vecUsers;
    const int nResult = GetLoginUsersFromPasswordFile(vecUsers);
    for (SLoginUser& user : vecUsers) vecOut.push_back(std::move(user.strHome));
    return nResult;
}

// Reads UID_MIN and UID_MAX from m_files.strLoginDefs, as blank-separated keys. If loading or
// parsing fails, each falls back to its default. The range is half-open: with 1000 and 60000, uid
// 999 and uid 60000 are both left out. It always returns UTIL_OK, even when the password file
// cannot be opened.
int CUtil::GetLoginUsersFromPasswordFile(std::vector<SLoginUser>& vecOut) {
    int nUidMin = UTIL_UID_MIN_DEFAULT;
    int nUidMax = UTIL_UID_MAX_DEFAULT;
    CConfig* pConfig = CConfig::GetInstance();
    if (pConfig->LoadConf(m_files.strLoginDefs.c_str()) != CONF_OK) {
        FB_LOG(3, "[CUtil::GetUserHomeDirListsFromPasswordFile] /etc/login.defs load fail");
    } else {
        if (pConfig->GetValueIntByBlank("UID_MIN", nUidMin) != CONF_OK) {
            FB_LOG(3, "[CUtil::GetUserHomeDirListsFromPasswordFile] GetValueIntByBlank for UID_MIN fail");
            nUidMin = UTIL_UID_MIN_DEFAULT;
        }
        if (pConfig->GetValueIntByBlank("UID_MAX", nUidMax) != CONF_OK) {
            FB_LOG(3, "[CUtil::GetUserHomeDirListsFromPasswordFile] GetValueIntByBlank for UID_MAX fail");
            nUidMax = UTIL_UID_MAX_DEFAULT;
        }
    }
    (void)pConfig->UnLoadConf();
    FB_LOG(8, "[CUtil::GetUserHomeDirListsFromPasswordFile] UID_MIN : %d, UID_MAX : %d", nUidMin, nUidMax);

    const auto Take = [&](const passwd* pw) {
        // Widening to long long lets uid_t values above INT_MAX compare correctly with the int
        // limits, instead of wrapping.
        const long long nUid = pw->pw_uid;
        if (nUid < nUidMin || nUid >= nUidMax || pw->pw_dir == nullptr) return;
        FB_LOG(8, "[CUtil::GetUserHomeDirListsFromPasswordFile] %s:%d:%s", pw->pw_name ? pw->pw_name : "",
               static_cast<int>(pw->pw_uid), pw->pw_dir);
        vecOut.push_back(SLoginUser{pw->pw_dir, pw->pw_uid});
    };
    // An empty strPasswd reads the system user database through getpwent. Otherwise the named file
    // is parsed with fgetpwent, and the "e" mode opens it close-on-exec.
    if (m_files.strPasswd.empty()) {
        setpwent();
        while (const passwd* pw = getpwent()) Take(pw);
        endpwent();
    } else if (FILE* f = std::fopen(m_files.strPasswd.c_str(), "re")) {
        while (const passwd* pw = fgetpwent(f)) Take(pw);
        std::fclose(f);
    }
    return UTIL_OK;
}

// Lists the folder through a duplicate of nDirFd and lstats each entry relative to nDirFd. Entries
// that vanished are skipped. It returns UTIL_OK once the listing opened, whatever the single
// removals did.
int CUtil::RemoveTreeAt(int nDirFd, const std::string& strPath, bool bRecursive, int nDepth) {
    UniqueDir dir = OpenDirOf(nDirFd);
    if (!dir) return UTIL_ERR_OPENDIR;
    while (const dirent* ent = readdir(dir.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        const std::string strEntry = strPath + "/" + ent->d_name;
        struct stat st {};
        if (fstatat(nDirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Subfolders are kept when not recursive, and also at UTIL_REMOVE_DEPTH_MAX. Their
            // parents' rmdir then fails and is logged.
            if (!bRecursive || nDepth >= UTIL_REMOVE_DEPTH_MAX) continue;
            q8::UniqueFd sub(openat(nDirFd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat cur {};
            // The folder opened must be the one examined (not swapped since).
            if (!sub || fstat(sub.get(), &cur) != 0 || cur.st_dev != st.st_dev || cur.st_ino != st.st_ino) continue;
            (void)RemoveTreeAt(sub.get(), strEntry, bRecursive, nDepth + 1);
            sub.reset();
            if (unlinkat(nDirFd, ent->d_name, AT_REMOVEDIR) != 0)
                FB_LOG(3, "[CUtil::RemoveDirectory] remove fail (0x%08x): %s", errno, strEntry.c_str());
        } else if (S_ISREG(st.st_mode)) {
            (void)RemoveFileAt(nDirFd, ent->d_name, strEntry);
        } else if (S_ISLNK(st.st_mode)) {
            // A link goes as a link: what it points at is never touched.
            if (unlinkat(nDirFd, ent->d_name, 0) != 0)
                FB_LOG(5, "[CUtil::RemoveFile] remove fail : %s (0x%8x)", strEntry.c_str(), errno);
        }
        // Devices, sockets and pipes are left.
    }
    return UTIL_OK;
}

// Opens the top folder with O_NOFOLLOW, so a link as the last component is refused. The contents
// are removed through that descriptor, and the folder itself is removed by path with rmdir.
// Anything left inside makes rmdir fail with UTIL_ERR_RMDIR.
int CUtil::RemoveDirectory(const char* szPath, bool bRecursive) {
    if (szPath == nullptr || *szPath == '\0') return UTIL_ERR_OPENDIR;
    q8::UniqueFd fd(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        FB_LOG(3, "[CUtil::RemoveDirectory] opendir fail (0x%08x): %s", errno, szPath);
        return UTIL_ERR_OPENDIR;
    }
    if (RemoveTreeAt(fd.get(), szPath, bRecursive, 0) != UTIL_OK) {
        FB_LOG(3, "[CUtil::RemoveDirectory] opendir fail (0x%08x): %s", errno, szPath);
        return UTIL_ERR_OPENDIR;
    }
    fd.reset();
    if (rmdir(szPath) != 0) {
        FB_LOG(3, "[CUtil::RemoveDirectory] remove fail (0x%08x): %s", errno, szPath);
        return UTIL_ERR_RMDIR;
    }
    return UTIL_OK;
}

// Fills the six X's that come just before nSuffixLength suffix characters, as in
// "/tmp/aXXXXXX.log" with 4. O_EXCL makes an existing name fail with EEXIST, which moves on to the
// next value (+1969); any other error stops. It makes up to 62*62*62 = 238328 tries. It returns an
// open descriptor with mode 0600 (before umask), and the template then holds the final name.
int CUtil::MakeTempFile(char* szTemplate, int nSuffixLength) {
    static unsigned long long s_nValue = 0;
    if (szTemplate == nullptr || nSuffixLength < 0) return -1;
    const size_t nLength = std::strlen(szTemplate);
    const size_t nSuffix = static_cast<size_t>(nSuffixLength);
    if (nLength < nSuffix + 6 || std::strncmp(szTemplate + nLength - nSuffix - 6, "XXXXXX", 6) != 0) {
        FB_LOG(3, "[CUtil::MakeTempFile] invalid type : %s ( %d)", szTemplate, nSuffixLength);
        return -1;
    }
    char* pX = szTemplate + nLength - nSuffix - 6;
    // Time and pid are XORed and added on each call, so successive calls start from different
    // values.
    s_nValue += static_cast<unsigned long long>(time(nullptr)) ^ static_cast<unsigned long long>(getpid());
    for (int nTry = 0; nTry < 62 * 62 * 62; ++nTry) {
        unsigned long long v = s_nValue;
        for (int i = 0; i < 6; ++i) {
            // The low six base-62 digits come first. Example: v = 63 gives index 1, then 1, then
            // four zeros, so the name is "bbaaaa".
            pX[i] = kTempChars[v % 62];
            v /= 62;
        }
        const int fd = open(szTemplate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FB_LOG(8, "[CUtil::MakeTempFile] TempFile Name made and opened : %s", szTemplate);
            return fd;
        }
        if (errno != EEXIST) {
            FB_LOG(3, "[CUtil::MakeTempFile] TempFile Name made but failed to open: %s", szTemplate);
            return -1;
        }
        s_nValue += 1969;
    }
    return -1;
}

// Function-local singleton, built on first use.
CDateTime* CDateTime::GetInstance() {
    static CDateTime dateTime;
    return &dateTime;
}

// Writes local time as "YYYY-MM-DD HH:MM:SS": 19 characters plus NUL, so szOut needs at least 20
// bytes. strftime returns 0 when the text would not fit, and any length other than 19 gives -1.
int CDateTime::GetLocalTimeYYYYMMDDHH24MISS(char* szOut) {
    if (szOut == nullptr) return -1;
    const time_t now = time(nullptr);
    struct tm tmNow {};
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tmNow) == nullptr) return -1;
    return strftime(szOut, 20, "%Y-%m-%d %H:%M:%S", &tmNow) == 19 ? 0 : -1;
}

}  // namespace fbmon
