#include "daemon/scan/update_monitor.h"

#include "common/download_lock.h"
#include "common/fixed_name.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "daemon/core/log.h"
#include "daemon/scan/ini_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct CallbackRow {
    uint32_t id;
    UpdateMonitorCallback fn;
};

constexpr CallbackRow kTemplate[] = {
    {CALLBACK_FILE_COUNT, nullptr}, {CALLBACK_FILES, nullptr},    {CALLBACK_DEBUG_LOG, nullptr},
    {CALLBACK_ERROR_LOG, nullptr},  {CALLBACK_RESERVED, nullptr}, {CALLBACK_END, nullptr},
};
constexpr size_t kRows = sizeof(kTemplate) / sizeof(kTemplate[0]);

// g_mutex guards the table, the downloader path and the environment; nothing
// is called back while it is held.
std::mutex g_mutex;
CallbackRow g_table[kRows] = {
    {CALLBACK_FILE_COUNT, nullptr}, {CALLBACK_FILES, nullptr},    {CALLBACK_DEBUG_LOG, nullptr},
    {CALLBACK_ERROR_LOG, nullptr},  {CALLBACK_RESERVED, nullptr}, {CALLBACK_END, nullptr},
};
std::string g_strDownloader;
std::string g_strWork;
UpdateMonitorEnv g_env;
// How long a preparation waits for the download lock: a download starting
// (its agent handing it over) holds it a moment before it is said to run.
constexpr std::chrono::milliseconds kDownloadLockWait{1000};
std::atomic<int> g_nCancel{0};
// The follow lock (common/download_lock.h) of the run prepared last, held
// until UpdateMonitor_EndFollow; guarded by g_mutex.
q8::UniqueFd g_follow;

UpdateMonitorEnv Env() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_env;
}

void Pause(const UpdateMonitorEnv& env) {
    if (env.fnSleep) {
        env.fnSleep();
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Opens a file of a world-writable folder for reading: never through a link,
// never a FIFO or device, and only when root wrote it and nobody else can.
q8::UniqueFd OpenTrusted(const std::string& strPath, uid_t owner) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & S_IWOTH) != 0) {
        fd.reset();
        errno = EPERM;
    }
    return fd;
}

// 0 removed or absent, -1 when it is there and stays. The downloader's own
// file of an earlier run (root's) is removed; whatever else a user put at the
// name is moved aside and logged, so that it costs no update.
int RemoveStale(const std::string& strPath) {
    const q8::SFreedName freed = q8::FreeFixedName(strPath, {S_IFREG});
    const std::string strWhat = q8::DescribeFreedName(strPath, freed);
    if (freed.eResult == q8::EFreeName::kFailed) {
        Q8_LOG_EVENT(LOGLV_ERROR, "%s", strWhat.c_str());
        return -1;
    }
    if (!strWhat.empty()) Q8_LOG_EVENT(LOGLV_WARNING, "%s", strWhat.c_str());
    return 0;
}

// True when pid runs the downloader program (also after it replaced its own
// file) as nUid, the owner of the files it writes (root): anyone may run the
// program, and a user who keeps a process of it at the pid a killed
// downloader's stale file names would keep the run waiting.
bool IsDownloader(pid_t pid, const std::string& strProgram, uid_t nUid) {
    if (strProgram.empty() || !q8::AllUidsAre(pid, nUid)) return false;
    char szLink[PATH_MAX + 1];
    const std::string strProc = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(strProc.c_str(), szLink, PATH_MAX);
    if (n <= 0) return false;
    const std::string strExe(szLink, static_cast<size_t>(n));
    std::string strWant = strProgram;
    if (char* szReal = ::realpath(strProgram.c_str(), nullptr)) {
        strWant = szReal;
        std::free(szReal);
    }
    return strExe == strWant || strExe == strWant + " (deleted)";
}

// The pid of the pid file when it can be trusted and names one above 1; 0 otherwise.
pid_t PidOfFile(const UpdateMonitorEnv& env) {
    q8::UniqueFd fd = OpenTrusted(env.strPidPath, env.trustedUid);
    if (!fd) return 0;
    char szLine[VU_PID_LINE_MAX + 1] = "";
    ssize_t n;
    do {
        n = ::read(fd.get(), szLine, VU_PID_LINE_MAX);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return 0;
    szLine[n] = '\0';
    long nPid = 0;
    for (const char* p = szLine; *p >= '0' && *p <= '9'; ++p) {
        nPid = nPid * 10 + (*p - '0');
        if (nPid > INT_MAX) return 0;
    }
    return nPid > 1 ? static_cast<pid_t>(nPid) : 0;
}

std::string Downloader() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_strDownloader;
}

// Whether the pid file names a running downloader: the same test a cancel
// makes before it signals.
bool DownloaderRuns(const UpdateMonitorEnv& env) {
    const pid_t pid = PidOfFile(env);
    return pid > 1 && IsDownloader(pid, Downloader(), env.trustedUid);
}

}  // namespace

void UpdateMonitor_SetEnv(const UpdateMonitorEnv& env) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_env = env;
}

void UpdateMonitor_SetDownloader(const std::string& strProgram, const std::string& strWork) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_strDownloader = strProgram;
    g_strWork = strWork;
}

void UpdateMonitor_ClearCallbacks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < kRows; ++i) g_table[i] = kTemplate[i];
}

int UpdateMonitor_SetCallback(callback_id id, UpdateMonitorCallback fn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < kRows && g_table[i].id != CALLBACK_END; ++i) {
        if (g_table[i].id == id) g_table[i].fn = fn;
    }
    return 0;
}

int UpdateMonitor_Notify(callback_id id, int a, int b, const char* text) {
    UpdateMonitorCallback fn = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (size_t i = 0; i < kRows && g_table[i].id != CALLBACK_END; ++i) {
            if (g_table[i].id == id) fn = g_table[i].fn;
        }
    }
    return fn != nullptr ? fn(id, a, b, text) : 0;
}

int UpdateMonitor_Init(const UpdateMonitorCallback* callbacks) {
    g_nCancel.store(0);
    UpdateMonitor_ClearCallbacks();
    if (callbacks != nullptr) {
        for (unsigned id = CALLBACK_FILE_COUNT; id <= CALLBACK_RESERVED; ++id) {
            (void)UpdateMonitor_SetCallback(static_cast<callback_id>(id), callbacks[id]);
        }
    }
    const UpdateMonitorEnv env = Env();
    std::string strWork;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        strWork = g_strWork;
    }
    // Only the download that holds the download lock writes these files:
    // held here, they are an earlier run's.
    q8::UniqueFd downloadLock;
    if (!strWork.empty()) {
        // A running download (its pid file names it) is told at once; a
        // holder that is none yet (a download starting) is waited for a moment.
        q8::EDownloadLock eLock = q8::TakeDownloadLock(strWork, std::chrono::milliseconds(0), downloadLock);
        if (eLock == q8::EDownloadLock::kBusy && !DownloaderRuns(env)) {
            eLock = q8::TakeDownloadLock(strWork, kDownloadLockWait, downloadLock);
        }
        if (eLock != q8::EDownloadLock::kTaken) {
            const pid_t nPid = PidOfFile(env);
            if (eLock == q8::EDownloadLock::kBusy) {
                Q8_LOG_EVENT(LOGLV_ERROR, "A download runs (%s%d, started by hand or by another daemon; its "
                                          "progress is in %s): its files are left alone and no update starts until "
                                          "it has ended.", nPid > 1 ? "pid " : "pid unknown ", nPid > 1 ? nPid : 0,
                             env.strDownPath.c_str());
            } else {
                Q8_LOG_EVENT(LOGLV_ERROR, "The download lock %s/%s cannot be taken (%s): whether a download runs is "
                                          "unknown, so its files are left alone and no update starts.",
                             strWork.c_str(), q8::kDownloadLockName, std::strerror(errno));
            }
            UpdateMonitor_Notify(CALLBACK_ERROR_LOG, VU_INIT_CANNOT_DELETE, 0,
                                 "Vorla Update Initialize Fail [Can't delete PID File] !!!");
            return VU_INIT_CANNOT_DELETE;
        }
    }
    if (RemoveStale(env.strDownPath) != 0) {
        UpdateMonitor_Notify(CALLBACK_ERROR_LOG, VU_INIT_CANNOT_DELETE, 0,
                             "Vorla Update Initialize Fail [Can't delete Down File] !!!");
        return VU_INIT_CANNOT_DELETE;
    }
    if (RemoveStale(env.strPidPath) != 0) {
        UpdateMonitor_Notify(CALLBACK_ERROR_LOG, VU_INIT_CANNOT_DELETE, 0,
                             "Vorla Update Initialize Fail [Can't delete PID File] !!!");
        return VU_INIT_CANNOT_DELETE;
    }
    if (!strWork.empty()) {
        // Taken while the download lock is, so no download run by hand starts
        // between the two; this daemon's hold of an earlier run goes first
        // (a second hold of its own would be refused).
        UpdateMonitor_EndFollow();
        q8::UniqueFd follow;
        if (q8::TakeFollowLock(strWork, follow) != q8::EDownloadLock::kTaken) {
            // The run goes on: only a download run by hand right after this
            // one's end could then take its files.
            Q8_LOG_EVENT(LOGLV_WARNING, "The follow lock %s/%s cannot be taken (%s): a download run by hand just "
                                        "as this update's ends may take its place.",
                         strWork.c_str(), q8::kDownloadFollowName, std::strerror(errno));
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_follow = std::move(follow);
    }
    return 0;
}

void UpdateMonitor_EndFollow() {
    q8::UniqueFd follow;
    std::lock_guard<std::mutex> lock(g_mutex);
    follow = std::move(g_follow);
}

int UpdateMonitor_Run() {
    const UpdateMonitorEnv env = Env();
    int nResult = VU_RESULT_PENDING;
    int nFailed = 0;
    int nTotalDown = -1;
    int nTotalCopy = -1;
    int nNext = 1;
    int nGone = 0;  // passes in a row with no downloader running
    // Whether the pid file has named a running downloader: one that was seen
    // and is gone has written all it ever will, read or not.
    bool bSeen = false;
    char szMessage[VU_MESSAGE_MAX + 1] = "";

    do {
        bool bLoaded = false;
        bool bFailedPass = false;
        bool bEnd = false;
        q8::IniDictPtr dict;
        if (q8::UniqueFd fd = OpenTrusted(env.strDownPath, env.trustedUid)) {
            dict.reset(q8::ini_load_fd(fd.get()));
            bLoaded = dict != nullptr;
        }
        if (!bLoaded) {
            bFailedPass = true;
        } else {
            const int nErrNo = q8::ini_get_int(dict.get(), "END:ErrNo", VU_RESULT_PENDING);
            if (nErrNo != VU_RESULT_PENDING) {
                nResult = nErrNo;
                if (nErrNo == VU_RESULT_SELF_UPDATE) {
                    break;
                }
                if (nErrNo != 0) {
                    std::snprintf(szMessage, sizeof(szMessage), "Update Fail.");
                    nTotalCopy = -1;
                    break;
                }
            }
            if (nTotalDown == -1 || nTotalCopy == -1) {
                nTotalDown = q8::ini_get_int(dict.get(), "COMMON:TotalDown", -1);
                nTotalCopy = q8::ini_get_int(dict.get(), "COMMON:TotalCopy", -1);
                if (nTotalDown == -1 || nTotalCopy == -1) {
                    bFailedPass = true;
                } else {
                    UpdateMonitor_Notify(CALLBACK_FILE_COUNT, nTotalDown, nTotalCopy,
                                         "Get Total Update Down/Copy File Count");
                    if (nTotalDown == 0) break;
                    nNext = 1;
                }
            }
            if (!bFailedPass) {
                nFailed = 0;
                for (int n = nNext; n <= nTotalDown; ++n) {
                    const std::string strKey = "DOWN:" + std::to_string(n);
                    const char* szName = q8::ini_get_string(dict.get(), strKey.c_str(), "");
                    if (szName == nullptr || *szName == '\0') break;
                    nNext = n + 1;
                    UpdateMonitor_Notify(CALLBACK_FILES, n, nTotalDown, szName);
                }
                bEnd = nResult != VU_RESULT_PENDING;
                if (!bEnd && nGone >= VU_GONE_PASSES) {
                    // This pass read the file after the downloader was last
                    // seen gone: whatever it wrote before it ended is in.
                    Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin ended without its result (no downloader has run for %d s).",
                                 nGone);
                    std::snprintf(szMessage, sizeof(szMessage), "Update Fail.");
                    nResult = VU_RESULT_DOWNLOADER_GONE;
                    break;
                }
                if (!bEnd) {
                    const bool bRuns = DownloaderRuns(env);
                    bSeen = bSeen || bRuns;
                    nGone = bRuns ? 0 : nGone + 1;
                    Pause(env);
                }
            }
        }
        if (bFailedPass) {
            // A progress file that cannot be read (a write that failed, say)
            // keeps no run going once its downloader is gone.
            if (bSeen && nGone >= VU_GONE_PASSES) {
                Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin ended without its result (no downloader has run for %d s).", nGone);
                std::snprintf(szMessage, sizeof(szMessage), "Update Fail.");
                nResult = VU_RESULT_DOWNLOADER_GONE;
                break;
            }
            if (nFailed > VU_MAX_FAILED_PASSES) {
                std::snprintf(szMessage, sizeof(szMessage),
                              bLoaded ? "failed to load %s file(Can't read TotalDown or TotalCopy value).\n"
                                      : "failed to load %s file.\n",
                              env.strDownPath.c_str());
                nResult = VU_RESULT_NO_PROGRESS;
                break;
            }
            ++nFailed;
            const bool bRuns = DownloaderRuns(env);
            bSeen = bSeen || bRuns;
            if (bSeen) nGone = bRuns ? 0 : nGone + 1;
            Pause(env);
        }
    } while (nResult == VU_RESULT_PENDING && g_nCancel.load() == 0);

    if (g_nCancel.load() == 1) {
        nResult = VU_RESULT_CANCELLED;
    } else if (nTotalCopy == 0) {
        nResult = VU_RESULT_NOTHING;
    }
    if (nResult != VU_RESULT_DONE && nResult != VU_RESULT_NOTHING && nResult != VU_RESULT_SELF_UPDATE &&
        nResult != VU_RESULT_CANCELLED) {
        UpdateMonitor_Notify(CALLBACK_ERROR_LOG, nResult, 0, szMessage);
    }
    return nResult;
}

int UpdateMonitor_CopyFailure(std::string* pId, bool bTake) {
    const UpdateMonitorEnv env = Env();
    q8::UniqueFd fd = OpenTrusted(env.strDownPath, env.trustedUid);
    if (!fd) return 0;
    q8::IniDictPtr dict(q8::ini_load_fd(fd.get()));
    if (!dict || std::strcmp(q8::ini_get_string(dict.get(), "END:Step", ""), VU_STEP_COPY) != 0) return 0;
    const int nErrNo = q8::ini_get_int(dict.get(), "END:ErrNo", 0);
    if (nErrNo <= 0) return 0;
    if (pId != nullptr) pId->assign(q8::ini_get_string(dict.get(), "END:Id", ""), 0, VU_COPY_ID_MAX);
    if (!bTake) return nErrNo;
    // The very file read, unless something else took its name meanwhile.
    struct stat stRead {}, stNow {};
    if (::fstat(fd.get(), &stRead) == 0 && ::lstat(env.strDownPath.c_str(), &stNow) == 0 &&
        stRead.st_dev == stNow.st_dev && stRead.st_ino == stNow.st_ino) {
        (void)::unlink(env.strDownPath.c_str());  // one left would be told again, no worse
    }
    return nErrNo;
}

int UpdateMonitor_Stop() {
    const UpdateMonitorEnv env = Env();
    for (int i = 0; i < VU_PID_WAIT_SECONDS; ++i) {
        struct stat st {};
        if (::lstat(env.strPidPath.c_str(), &st) == 0 || errno != ENOENT) break;
        Pause(env);
    }
    const pid_t nPid = PidOfFile(env);
    if (nPid == 0) return -1;
    char szText[64];
    std::snprintf(szText, sizeof(szText), "Check Dovrin PID : %d", static_cast<int>(nPid));
    UpdateMonitor_Notify(CALLBACK_DEBUG_LOG, static_cast<int>(nPid), 0, szText);
    // The process is held by a pidfd before it is checked: the signal goes to
    // the process checked, never to one that took its pid since.
    q8::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0)));
    // Signal nothing but the downloader itself: pid 0 or 1 would reach the
    // process group or init, and a stale file may name a reused pid.
    if (!pidfd || !IsDownloader(nPid, Downloader(), env.trustedUid)) {
        // The downloader wrote this file for this run and has ended since
        // (killed, or it died): nothing is left to signal, and nothing would
        // end the run but the cancel.
        std::snprintf(szText, sizeof(szText), "PID %d is not the downloader", static_cast<int>(nPid));
        UpdateMonitor_Notify(CALLBACK_DEBUG_LOG, static_cast<int>(nPid), 0, szText);
        g_nCancel.store(1);
        return 0;
    }
    // One that ended already needs no signal.
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    g_nCancel.store(1);
    return 0;
}
