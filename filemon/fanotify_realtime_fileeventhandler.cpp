#include "filemon/fanotify_realtime_fileeventhandler.h"

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/mount_paths.h"
#include "filemon/msgqueue.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE |
                                FAN_UNLIMITED_MARKS;  // 0x37
// The kernel opens each event's file as the event is read: without
// O_NONBLOCK, a user's write lease on her own file (she may take one on any
// file of hers that nobody else has open) would hold that read, and every
// user's events behind it, for the kernel's lease-break time (45 s by
// default) at each of her events.
constexpr unsigned kEventFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
// An event whose file could not be opened is read with the error in place of
// its descriptor, rather than dropped unseen (Linux 6.13 on).
#ifndef FAN_REPORT_FD_ERROR
#define FAN_REPORT_FD_ERROR 0x00002000
#endif
// Clean judgements forgotten at most this often for events whose file could
// not be opened: each time, every clean file is scanned again at its next
// open, a cost to every user that one user's leases must not set.
constexpr std::chrono::seconds kForgetCleanEvery{10};
constexpr uint64_t kEventMask = FAN_OPEN | FAN_CLOSE_WRITE;  // 0x28
// No FAN_MARK_IGNORED_SURV_MODIFY: a modification clears the ignore mask, so a
// file rewritten after it was found clean is scanned again. The mask ignores
// opens only: a close after writing is never ignored, since a change made
// through a mapping (or by a writer that opened the file before its mark)
// raises no modification.
// Evictable: the mark does not pin the file's inode in memory (a mark for
// every clean file would, without bound); a file the kernel evicts loses it
// and is scanned again at its next open.
constexpr unsigned kIgnoreFlags = FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE;
constexpr uint64_t kIgnoreMask = FAN_OPEN;
// Bytes of /proc/<pid>/status read for its Uid line (it stands near the top).
constexpr size_t kStatusRead = 1024;
constexpr size_t kPathBuffer = 4096;
// One read takes up to this many bytes of events (some 2,700 events): a
// burst costs a read call per thousands of its events, not per 340.
constexpr size_t kEventBuffer = 65536;
constexpr int kPollTimeoutMs = 1000;
constexpr long kPauseNs = 100000000;
// Processes of one batch looked at, at most, before the list starts again.
constexpr size_t kBatchProcesses = 64;
// The event readers' nice value.
constexpr int kEventThreadNice = -10;
// Threads reading events, at most (half the processors, at least one).
constexpr size_t kMaxEventReaders = 4;
// How often the excepted programs' identities are read again at most.
constexpr int kExceptIdsRefreshMs = 1000;
// A helping reader looks at the run flag this often while it waits.
constexpr int kHelperPollMs = 200;
// A read of this many bytes of events tells a backlog: the other readers help.
constexpr size_t kBacklogRead = kEventBuffer / 2;
// The event thread's nap after a batch short of that.
constexpr long kGatherNs = 2000000;
// Events of one user's that the readers look at in full each second; past
// them, her events on files that wait in her turn already are merged at the
// least cost (their look would only tell what the entry says).
constexpr uint32_t kFullEventsPerSecond = 1000;
// The nap after a batch that held such events: while it lasts, the kernel
// merges her further events of one process on one file into one, at her
// processes' own cost. It is 19 times what reading the batch took (the
// reader then spends at most a twentieth of its time on such batches), within
// these bounds: another user's event waits no longer than the longest.
constexpr long kOverGatherNs = 20000000;
constexpr long kOverGatherMaxNs = 250000000;
constexpr long kOverDuty = 19;
// Users whose counts are kept, at most, before those of past seconds go.
constexpr size_t kBudgetUsers = 4096;
// The turn (and share) of opens whose process ended before the event was
// read: no user's id (-1 is none), so that nobody's opens of another's files
// wait in his turn.
constexpr uid_t kEndedOpenerTurn = static_cast<uid_t>(-1);

// Whether an event's path names the file: the descriptor of a file that was
// linked in after it was opened (O_TMPFILE) shows its first, unlinked name.
bool IsNamed(const std::string& strPath) {
    constexpr std::string_view kDeleted = " (deleted)";
    return strPath.size() < kDeleted.size() ||
           strPath.compare(strPath.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0;
}

}  // namespace

CFanRealTimeFileEvtHandler* CFanRealTimeFileEvtHandler::GetInstance() {
    static CFanRealTimeFileEvtHandler handler;
    return &handler;
}

CFanRealTimeFileEvtHandler::CFanRealTimeFileEvtHandler() : m_nOwnPid(getpid()) {}

CFanRealTimeFileEvtHandler::~CFanRealTimeFileEvtHandler() { (void)Fan_Finalize(); }

int CFanRealTimeFileEvtHandler::Fan_Initialize() {
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_Initialize] called ");
    sigset_t set;
    sigemptyset(&set);
    for (int nSignal : {SIGKILL, SIGUSR1, SIGSEGV, SIGTSTP, 30}) sigaddset(&set, nSignal);
    const int nSigFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (nSigFd < 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_Initialize] signalfd fail (%d)", errno);
        SetMarks(EMarks::FAILED, true);
        return -1;
    }
    int nFanFd = fanotify_init(kInitFlags | FAN_REPORT_FD_ERROR, kEventFileFlags);
    if (nFanFd < 0 && errno == EINVAL) nFanFd = fanotify_init(kInitFlags, kEventFileFlags);
    if (nFanFd < 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_Initialize] fanotify_init fail (%d)", errno);
        (void)close(nSigFd);
        FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_Initialize] executed (%d)", -1);
        SetMarks(EMarks::FAILED, true);
        return -1;
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_fdLock);
        m_nSigFd = nSigFd;
        m_nFanFd = nFanFd;
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_Initialize] executed (%d)", 0);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_Finalize() {
    {
        std::unique_lock<std::shared_mutex> lock(m_fdLock);
        if (m_nFanFd >= 0) (void)close(m_nFanFd);  // closing the group drops every mark and ignore mark
        if (m_nSigFd >= 0) (void)close(m_nSigFd);
        m_nFanFd = -1;
        m_nSigFd = -1;
        m_vecMarkedMounts.clear();
        m_markedFs.clear();
        if (m_nMountsFd >= 0) (void)close(m_nMountsFd);
        m_nMountsFd = -1;
    }
    SetMarks(EMarks::FAILED, true);
    return 0;
}

void CFanRealTimeFileEvtHandler::SetMarks(EMarks eState, bool bOnlyIfPending) {
    {
        std::lock_guard<std::mutex> lock(m_marksLock);
        if (bOnlyIfPending && m_eMarks != EMarks::PENDING) return;
        m_eMarks = eState;
    }
    m_marksCv.notify_all();
}

bool CFanRealTimeFileEvtHandler::Fan_WaitMonitoring(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_marksLock);
    (void)m_marksCv.wait_for(lock, timeout, [&] { return m_eMarks != EMarks::PENDING; });
    return m_eMarks == EMarks::PLACED;
}

void CFanRealTimeFileEvtHandler::Fan_StartFileEventsHandler() {
    SetMarks(EMarks::PENDING, false);
    m_bFanRun.store(true);
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_StartFileEventsHandler] m_bFanRun (%d)", 1);
}

void CFanRealTimeFileEvtHandler::Fan_StopFileEventsHandler() {
    m_bFanRun.store(false);
    if (m_pQueue != nullptr) m_pQueue->MQ_ClearMsgForScanTarget();
    Fan_ClearScanTarget();
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_StopFileEventsHandler] m_bFanRun (%d)", 0);
}

int CFanRealTimeFileEvtHandler::Fan_SetMsgQueue(CMsgQueue* pQueue) {
    m_pQueue = pQueue;
    return 0;
}

bool CFanRealTimeFileEvtHandler::Fan_IsMountToMark(const char* szDir, const char* szOnly) {
    const std::string_view dir(szDir != nullptr ? szDir : "");
    if (dir == "/proc") return false;
    if (szOnly == nullptr) return true;
    std::string_view only(szOnly);
    while (!only.empty()) {
        const size_t nColon = only.find(':');
        if (only.substr(0, nColon) == dir) return true;
        if (nColon == std::string_view::npos) break;
        only.remove_prefix(nColon + 1);
    }
    return false;
}

namespace {
bool MountIdsOf(const char* szFile, std::unordered_set<int>& ids);
}  // namespace

int CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor() {
    FILE* f = setmntent("/proc/mounts", "r");
    if (f == nullptr) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] setmntent failed (%d)", errno);
        SetMarks(EMarks::FAILED, true);
        return -1;
    }
    const char* szOnly = std::getenv(FAN_MOUNTS_ENV);
    const bool bFirst = m_markedFs.empty() && m_vecMarkedMounts.empty();
    if (szOnly != nullptr && bFirst)
        FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] only the mounts %s=%s", FAN_MOUNTS_ENV,
               szOnly);
    // The file systems mounted now: one that was unmounted everywhere lost its
    // mark with it, and its device number may come back for a new one.
    std::unordered_set<dev_t> seen;
    std::vector<std::pair<std::string, std::string>> overlays;  // mount point, upper folder
    int nMarked = 0;
    mntent ent {};
    char szBuffer[4096];
    while (getmntent_r(f, &ent, szBuffer, sizeof szBuffer) != nullptr) {
        // An overlay reaches its upper layer through a mount of its own,
        // which no mount table shows: its accesses there are known by this.
        if (std::strcmp(ent.mnt_type, "overlay") == 0) {
            const char* szUpper = hasmntopt(&ent, "upperdir");
            if (szUpper != nullptr && std::strncmp(szUpper, "upperdir=", 9) == 0) {
                const std::string_view upper(szUpper + 9, std::strcspn(szUpper + 9, ","));
                if (!upper.empty() && upper[0] == '/') overlays.emplace_back(ent.mnt_dir, upper);
            }
        }
        if (!Fan_IsMountToMark(ent.mnt_dir, szOnly)) {
            if (bFirst) FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] %s Skipped", ent.mnt_dir);
            continue;
        }
        struct stat st {};
        if (stat(ent.mnt_dir, &st) != 0) continue;  // covered by a later mount, or gone meanwhile
        seen.insert(st.st_dev);
        if (m_markedFs.count(st.st_dev) != 0) {
            ++nMarked;
            continue;
        }
        const int nResult = Fan_AddFanotifyMark(ent.mnt_dir);
        if (nResult == 0) {
            ++nMarked;
            FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] AddMarkFanotify success : %s (%d)",
                   ent.mnt_dir, nResult);
        } else {
            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] AddMarkFanotify fail : %s (%d)",
                   ent.mnt_dir, nResult);
        }
        FB_LOG(5,
               "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] AddMarkFanotify Info : '%s' , '%s' , '%s' , "
               "'%s' , '%d' , '%d'",
               ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts, ent.mnt_freq, ent.mnt_passno);
    }
    endmntent(f);  // always 1
    {
        std::unordered_set<int> ownMounts;
        (void)MountIdsOf("/proc/self/mountinfo", ownMounts);
        // Each overlay's own mount learnt once while it stays mounted (the
        // event thread alone writes the list: read here without the lock).
        std::vector<SOverlayUpper> vecOverlays;
        for (const auto& overlay : overlays) {
            const std::string& strMountPoint = overlay.first;
            const std::string& strUpper = overlay.second;
            SOverlayUpper o;
            const auto known = std::find_if(m_vecOverlays.begin(), m_vecOverlays.end(), [&](const SOverlayUpper& k) {
                // (The same overlay: mounted anew, it has a device and a mount
                // of its own; its root reached as when it was learnt.)
                if (k.strMountPoint != strMountPoint || k.strUpperDir != strUpper || !k.upper || k.nOverlayDev == 0)
                    return false;
                q8::UniqueFd root;
                struct stat st {};
                return q8::OpenFolderRefusingUserLinks(strMountPoint, root) == q8::EPathWalk::kOk &&
                       fstat(root.get(), &st) == 0 && st.st_dev == k.nOverlayDev;
            });
            if (known != m_vecOverlays.end() && (known->nPrivateMount < 0 || ownMounts.count(known->nPrivateMount) == 0))
                o = *known;
            else if (!MP_LearnOverlayUpper(strMountPoint, strUpper, ownMounts, o))
                continue;
            if (o.nPrivateMount < 0)
                FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] overlay %s: its own mount not "
                          "learnt, its upper folder looked in",
                       strMountPoint.c_str());
            vecOverlays.push_back(std::move(o));
        }
        std::unique_lock<std::shared_mutex> lock(m_mountsLock);
        m_vecOverlays.swap(vecOverlays);
        m_ownMounts.swap(ownMounts);
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_fdLock);
        for (auto it = m_markedFs.begin(); it != m_markedFs.end();) it = seen.count(*it) ? std::next(it) : m_markedFs.erase(it);
    }
    // Without a single mark nothing is watched: that is no start.
    if (nMarked == 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] no mount could be marked");
        SetMarks(EMarks::FAILED, true);
        return -1;
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_SetMountPointsToMonitor] Set Monitoring Executed");
    SetMarks(EMarks::PLACED, true);
    return 0;
}

namespace {

// The mount ids (first field of each line) of a mountinfo file; false when
// it cannot be read.
bool MountIdsOf(const char* szFile, std::unordered_set<int>& ids) {
    ids.clear();
    q8::UniqueFd fd(open(szFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    bool bWhole = false;
    const std::string text = MP_ReadText(fd.get(), MOUNTINFO_TEXT_MAX, bWhole);
    for (size_t at = 0; at < text.size();) {
        const size_t nEnd = text.find('\n', at);
        ids.insert(std::atoi(text.c_str() + at));
        if (nEnd == std::string::npos) break;
        at = nEnd + 1;
    }
    return true;
}

}  // namespace


bool CFanRealTimeFileEvtHandler::ReachedThroughAMount(int nMountId, int nFd, const char* szPath,
                                                      const struct stat& st) {
    // The caller holds the mounts lock (shared).
    if (nMountId < 0 || m_ownMounts.count(nMountId) != 0) return true;
    // Any other mount but an overlay's own: a process of another mount
    // namespace (a user's own) reaching its files through its own mounts, or
    // through one it has taken away since: scanned, whatever its names are
    // here.
    return !MP_IsOverlaysOwnAccess(m_vecOverlays, nFd, nMountId, st, szPath);
}

bool CFanRealTimeFileEvtHandler::NameIsTheMonitors(int nMountId, const char* szPath, const struct stat& st) {
    // The caller holds the mounts lock (shared).
    return (nMountId >= 0 && m_ownMounts.count(nMountId) != 0) || MP_NameLeadsTo(szPath, st);
}

size_t CFanRealTimeFileEvtHandler::MarkedCount() {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    return m_markedFs.size() + m_vecMarkedMounts.size();
}

int CFanRealTimeFileEvtHandler::Fan_AddFanotifyMark(const char* szDir) {
    std::unique_lock<std::shared_mutex> lock(m_fdLock);
    struct stat st {};
    if (m_nFanFd < 0 || stat(szDir, &st) != 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_AddFanotifyMark] Couldn't add monitor : '%s' (%d)", szDir, errno);
        return -1;
    }
    // The file system's mark sees its files through every mount of it, in
    // every mount namespace (a user's own among them) and in mounts made
    // later. A file system that takes none (some pseudo file systems) is
    // watched through this mount.
    if (fanotify_mark(m_nFanFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, AT_FDCWD, szDir) == 0) {
        m_markedFs.insert(st.st_dev);
        FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_AddFanotifyMark] Added Disk : %s", szDir);
        return 0;
    }
    const int nFsErr = errno;
    if (fanotify_mark(m_nFanFd, FAN_MARK_ADD | FAN_MARK_MOUNT, kEventMask, AT_FDCWD, szDir) != 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_AddFanotifyMark] Couldn't add monitor : '%s' (%d)", szDir, errno);
        return -1;
    }
    m_vecMarkedMounts.emplace_back(szDir);
    // Its device counts as marked: the walk does not mark this mount again.
    m_markedFs.insert(st.st_dev);
    FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_AddFanotifyMark] Added Disk (this mount only, %d) : %s", nFsErr, szDir);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_RemoveFanotifyMark(const char* szDir) {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    if (m_nFanFd < 0) return -1;
    return fanotify_mark(m_nFanFd, FAN_MARK_REMOVE | FAN_MARK_MOUNT, kEventMask, AT_FDCWD, szDir) == 0 ? 0 : -1;
}

int CFanRealTimeFileEvtHandler::Fan_RemoveAllFanotifyMark() {
    int nResult = 0;
    for (const std::string& dir : m_vecMarkedMounts) nResult = Fan_RemoveFanotifyMark(dir.c_str());
    return nResult;
}

int CFanRealTimeFileEvtHandler::Fan_FlushFanotifyMark(const char* szDir) {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    if (m_nFanFd < 0) return -1;
    return fanotify_mark(m_nFanFd, FAN_MARK_FLUSH | FAN_MARK_MOUNT, kEventMask, AT_FDCWD, szDir) == 0 ? 0 : -1;
}

int CFanRealTimeFileEvtHandler::Fan_FlushAllFanotifyMark() {
    int nResult = 0;
    for (const std::string& dir : m_vecMarkedMounts) nResult = Fan_FlushFanotifyMark(dir.c_str());
    m_vecMarkedMounts.clear();
    return nResult;
}

int CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotify(const char* szPath) {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    // FAN_MARK_DONT_FOLLOW: a link planted at the path gets the mark, never its target.
    if (m_nFanFd < 0 ||
        fanotify_mark(m_nFanFd, kIgnoreFlags | FAN_MARK_DONT_FOLLOW, kIgnoreMask, AT_FDCWD, szPath) != 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotify]  Exception Added fail : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotify] Exception Added : '%s'", szPath);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotifyFd(int nFd, const char* szPathForLog) {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    if (m_nFanFd < 0 || nFd < 0 || fanotify_mark(m_nFanFd, kIgnoreFlags, kIgnoreMask, nFd, nullptr) != 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotify]  Exception Added fail : '%s' (%d)",
               szPathForLog, errno);
        return -1;
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_MarkExceptFanotify] Exception Added : '%s'", szPathForLog);
    return 0;
}

void CFanRealTimeFileEvtHandler::Fan_UnmarkExceptFanotifyFd(int nFd) {
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    // ENOENT: the file had no mark, the common case.
    if (m_nFanFd >= 0 && nFd >= 0)
        (void)fanotify_mark(m_nFanFd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, kIgnoreMask, nFd, nullptr);
}

int CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan(int nType, const char* szText) {
    if (szText == nullptr) return -1;
    if (nType == EXCEPT_DIR) {
        // An empty text would become "/", an exclusion of everything.
        if (*szText == '\0') return -1;
        struct stat st {};
        // A folder that does not exist (yet) is kept by its path: the prefix
        // test covers what appears under it once it is made.
        if (stat(szText, &st) != 0) {
            FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan] stat() fail: %s", szText);
        } else if (!S_ISDIR(st.st_mode)) {
            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan] Invalid Except Scan Target Requested : %s",
                   szText);
            return 0;
        }
        std::string strDir = szText;
        if (strDir.empty() || strDir.back() != '/') strDir += '/';
        {
            std::lock_guard<std::mutex> lock(m_exceptLock);
            m_vecExceptDir.push_back(strDir);
        }
        FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan] Except Scan Target Added : %s",
               strDir.c_str());
    } else if (nType == EXCEPT_FILE) {
        {
            std::lock_guard<std::mutex> lock(m_exceptLock);
            m_vecExceptFile.emplace_back(szText);
        }
        FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan] Except Scan Target Added (FILE): %s", szText);
    } else if (nType == EXCEPT_EXTENSION) {
        {
            std::lock_guard<std::mutex> lock(m_exceptLock);
            m_vecExceptExt.emplace_back(szText);
        }
        FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_AddExceptTargetToScan] Except Scan Target Added (Extension): %s",
               szText);
    }
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_AddExceptSuiteFolder(const char* szDir) {
    if (szDir == nullptr || *szDir != '/') return -1;
    std::string strDir = szDir;
    if (strDir.back() != '/') strDir += '/';
    std::lock_guard<std::mutex> lock(m_exceptLock);
    m_vecSuiteFolders.push_back(std::move(strDir));
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_ClearExceptTargetToScan(int nType) {
    {
        std::lock_guard<std::mutex> lock(m_exceptLock);
        if (nType == EXCEPT_DIR) m_vecExceptDir.clear();
        if (nType == EXCEPT_FILE) m_vecExceptFile.clear();
        if (nType == EXCEPT_EXTENSION) m_vecExceptExt.clear();
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_ClearExceptTargetToScan] Except Scan Target Cleared");
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_CheckExceptTargetToScan(const char* szPath, bool& bFound) {
    bFound = false;
    if (szPath == nullptr) return 0;
    const std::string_view path(szPath);
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    const char* szKind = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_exceptLock);
        for (const std::string& dir : m_vecSuiteFolders) {
            if (path.substr(0, dir.size()) == dir) {
                szKind = "[CFanRealTimeFileEvtHandler::Fan_CheckExceptTargetToScan] Except Scan Target Found (DIR) : %s";
                break;
            }
        }
        for (const std::string& dir : m_vecExceptDir) {
            if (szKind != nullptr) break;
            if (path.substr(0, dir.size()) == dir) {
                szKind = "[CFanRealTimeFileEvtHandler::Fan_CheckExceptTargetToScan] Except Scan Target Found (DIR) : %s";
                break;
            }
        }
        if (szKind == nullptr) {
            for (const std::string& file : m_vecExceptFile) {
                if (base == file) {
                    szKind = "[CFanRealTimeFileEvtHandler::Fan_CheckExceptTargetToScan] Except Scan Target Found "
                             "(FILE): %s";
                    break;
                }
            }
        }
        if (szKind == nullptr && dot != std::string_view::npos) {
            const std::string_view ext = base.substr(dot + 1);
            for (const std::string& e : m_vecExceptExt) {
                if (ext == e) {
                    szKind = "[CFanRealTimeFileEvtHandler::Fan_CheckExceptTargetToScan] Except Scan Target Found "
                             "(EXTENSION): %s";
                    break;
                }
            }
        }
    }
    if (szKind != nullptr) {
        bFound = true;
        FB_LOG(8, "%s", (std::string(szKind, std::strlen(szKind) - 2) + szPath).c_str());
    }
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_AddExceptDecoyFile(const char* szPath) {
    struct stat st {};
    if (szPath == nullptr || lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    {
        std::lock_guard<std::mutex> lock(m_exceptLock);
        m_vecExceptDecoy.push_back(SDecoyFile{szPath, st.st_dev, st.st_ino});
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddExceptDecoyFile] Except Decoy File Added : %s", szPath);
    return 0;
}

void CFanRealTimeFileEvtHandler::Fan_ClearExceptDecoyFiles() {
    std::lock_guard<std::mutex> lock(m_exceptLock);
    m_vecExceptDecoy.clear();
}

bool CFanRealTimeFileEvtHandler::Fan_CheckExceptDecoyFile(const char* szPath, const struct stat& st) {
    std::lock_guard<std::mutex> lock(m_exceptLock);
    for (const SDecoyFile& d : m_vecExceptDecoy)
        if (d.nDev == st.st_dev && d.nIno == st.st_ino && d.strPath == szPath) return true;
    return false;
}

bool CFanRealTimeFileEvtHandler::KeyOfPath(const char* szPath, SFileKey& key) {
    struct stat st {};
    if (szPath == nullptr || lstat(szPath, &st) != 0) return false;
    key = SFileKey{st.st_dev, st.st_ino};
    return true;
}

int CFanRealTimeFileEvtHandler::Fan_QueueScanTarget(const char* szPath) {
    if (szPath == nullptr || m_pQueue == nullptr) return -1;
    SScanTarget target;
    target.strPath = szPath;
    target.fd.reset(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!target.fd || fstat(target.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Gone, or no file to scan: its worker finds that, and tells so (a
        // rescan waiting for it then ends).
        target.fd.reset();
        return m_pQueue->MQ_PutMsgForScanTarget(std::move(target));
    }
    target.bKnown = true;
    target.nDev = st.st_dev;
    target.nIno = st.st_ino;
    target.nUid = st.st_uid;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        const SFileKey key{st.st_dev, st.st_ino};
        if (PendingFor(key, st.st_uid) || ScanningFor(key, st.st_uid)) return 0;
    }
    return Fan_PutScanTarget(std::move(target));
}

bool CFanRealTimeFileEvtHandler::PendingFor(const SFileKey& key, uid_t nUid) const {
    const auto it = m_pending.find(key);
    return it != m_pending.end() && std::find(it->second.begin(), it->second.end(), nUid) != it->second.end();
}

bool CFanRealTimeFileEvtHandler::ScanningFor(const SFileKey& key, uid_t nUid) const {
    const auto it = m_scanning.find(key);
    return it != m_scanning.end() && std::find(it->second.begin(), it->second.end(), nUid) != it->second.end();
}

void CFanRealTimeFileEvtHandler::AddPending(const SFileKey& key, uid_t nUid) {
    std::vector<uid_t>& users = m_pending[key];
    if (std::find(users.begin(), users.end(), nUid) == users.end()) users.push_back(nUid);
}

void CFanRealTimeFileEvtHandler::ErasePending(const SFileKey& key, uid_t nUid) {
    const auto it = m_pending.find(key);
    if (it == m_pending.end()) return;
    std::vector<uid_t>& users = it->second;
    users.erase(std::remove(users.begin(), users.end(), nUid), users.end());
    if (users.empty()) m_pending.erase(it);
}

int CFanRealTimeFileEvtHandler::Fan_PutScanTarget(SScanTarget&& target) {
    const SFileKey key{target.nDev, target.nIno};
    const uid_t nUid = target.nUid;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        AddPending(key, nUid);
        // The name it is queued by (a rescan's) counts as told.
        if (IsNamed(target.strPath)) m_lastNames.emplace(key, target.strPath);
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddScanTarget] Scan Target Added : %s", target.strPath.c_str());
    const int nPut = m_pQueue != nullptr ? m_pQueue->MQ_PutMsgForScanTarget(std::move(target)) : -1;
    if (nPut != 0) {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        ErasePending(key, nUid);
        // Names are kept only of files waiting or being scanned: a file not
        // queued (its user's share full) leaves none behind.
        if (m_scanning.count(key) == 0 && m_pending.count(key) == 0) m_lastNames.erase(key);
    }
    return nPut;
}

int CFanRealTimeFileEvtHandler::Fan_AddExceptProcess(const char* szPath) {
    if (szPath == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(m_processLock);
        m_vecExceptProcess.emplace_back(szPath);
        m_bExceptIdsRead = false;
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddExceptProcess] Except Process Added : %s", szPath);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_ClearExceptProcess() {
    std::lock_guard<std::mutex> lock(m_processLock);
    m_vecExceptProcess.clear();
    m_vecExceptIds.clear();
    m_bExceptIdsRead = false;
    return 0;
}

bool CFanRealTimeFileEvtHandler::Fan_IsExceptProcess(pid_t nPid) {
    // What the process runs, by identity: the name its exe link shows is
    // its mount namespace's, which may lead elsewhere here.
    struct stat st {};
    if (stat(("/proc/" + std::to_string(nPid) + "/exe").c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> lock(m_processLock);
    const auto now = std::chrono::steady_clock::now();
    if (!m_bExceptIdsRead || now - m_tExceptIds >= std::chrono::milliseconds(kExceptIdsRefreshMs)) {
        // The listed programs as root reaches them (an update replaces the
        // files): each reached without a link a user controls.
        m_vecExceptIds.clear();
        for (const std::string& strPath : m_vecExceptProcess) {
            q8::UniqueFd dir;
            std::string strName;
            struct stat stFile {};
            if (q8::OpenParentRefusingUserLinks(strPath, dir, strName) == q8::EPathWalk::kOk &&
                fstatat(dir.get(), strName.c_str(), &stFile, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(stFile.st_mode))
                m_vecExceptIds.emplace_back(stFile.st_dev, stFile.st_ino);
        }
        m_tExceptIds = now;
        m_bExceptIdsRead = true;
    }
    for (const auto& [nDev, nIno] : m_vecExceptIds)
        if (nDev == st.st_dev && nIno == st.st_ino) return true;
    return false;
}

int CFanRealTimeFileEvtHandler::Fan_CheckExceptProcess(const char* szPath, bool& bFound) {
    bFound = false;
    if (szPath == nullptr || *szPath == '\0') return 0;
    {
        std::lock_guard<std::mutex> lock(m_processLock);
        for (const std::string& p : m_vecExceptProcess) {
            if (p == szPath) {
                bFound = true;
                break;
            }
        }
    }
    if (bFound) FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_CheckExceptProcess] Except Process Found : %s", szPath);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_AddScanTarget(const char* szPath) {
    struct stat st {};
    if (szPath == nullptr || lstat(szPath, &st) != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        AddPending(SFileKey{st.st_dev, st.st_ino}, st.st_uid);
    }
    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_AddScanTarget] Scan Target Added : %s", szPath);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_DeleteScanTarget(const char* szPath) {
    struct stat st {};
    if (szPath == nullptr || lstat(szPath, &st) != 0) return 0;
    const SFileKey key{st.st_dev, st.st_ino};
    bool bRemoved = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        bRemoved = PendingFor(key, st.st_uid);
        ErasePending(key, st.st_uid);
    }
    if (bRemoved) FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_DeleteScanTarget] Scan Target Deleted : %s", szPath);
    return 0;
}

void CFanRealTimeFileEvtHandler::Fan_ClearScanTarget() {
    // Scans under way end on their own (their workers end them); nothing is
    // queued again once real-time scanning stopped. The targets kept for
    // that are let go outside the lock (their descriptors close).
    std::unordered_map<SFileKey, std::vector<SScanTarget>, SFileKeyHash> gone;
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.clear();
    m_lastNames.clear();
    gone.swap(m_writtenWhileScanned);
}

int CFanRealTimeFileEvtHandler::Fan_CheckScanTarget(const char* szPath, bool& bFound) {
    bFound = false;
    SFileKey key {};
    if (!KeyOfPath(szPath, key)) return 0;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        bFound = m_pending.count(key) != 0 || m_scanning.count(key) != 0;  // in anybody's turn
    }
    if (bFound) FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_CheckScanTarget] Scan Target Checked : %s", szPath);
    return 0;
}

void CFanRealTimeFileEvtHandler::Fan_TakeScanTarget(dev_t nDev, ino_t nIno, uid_t nUid) {
    const SFileKey key{nDev, nIno};
    std::lock_guard<std::mutex> lock(m_pendingLock);
    ErasePending(key, nUid);
    m_scanning[key].push_back(nUid);
}

void CFanRealTimeFileEvtHandler::Fan_EndScanTarget(dev_t nDev, ino_t nIno, uid_t nUid) {
    const SFileKey key{nDev, nIno};
    std::vector<SScanTarget> again;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        auto it = m_scanning.find(key);
        if (it != m_scanning.end()) {
            auto one = std::find(it->second.begin(), it->second.end(), nUid);
            if (one != it->second.end()) it->second.erase(one);
            if (it->second.empty()) m_scanning.erase(it);
        }
        // The last scan of the file in this user's turn to end queues it
        // again there when it was written meanwhile, unless an event queued
        // it there meanwhile anyway.
        if (!ScanningFor(key, nUid)) {
            auto w = m_writtenWhileScanned.find(key);
            if (w != m_writtenWhileScanned.end()) {
                auto mine = std::find_if(w->second.begin(), w->second.end(),
                                         [&](const SScanTarget& t) { return t.nUid == nUid; });
                if (mine != w->second.end()) {
                    if (!PendingFor(key, nUid)) again.push_back(std::move(*mine));
                    w->second.erase(mine);
                }
                if (w->second.empty()) m_writtenWhileScanned.erase(w);
            }
        }
        if (again.empty() && m_scanning.count(key) == 0 && m_pending.count(key) == 0 &&
            m_writtenWhileScanned.count(key) == 0)
            m_lastNames.erase(key);
    }
    // (Their descriptors close outside the lock when they are not queued.)
    if (!m_bFanRun.load()) return;
    for (SScanTarget& t : again) {
        const std::string strPath = t.strPath;
        if (Fan_PutScanTarget(std::move(t)) == 0) {
            ++m_nQueued;
            FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_EndScanTarget] written while scanned, queued again : %s",
                   strPath.c_str());
        } else {
            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_EndScanTarget] written while scanned, queue fail : %s",
                   strPath.c_str());
        }
    }
}

bool CFanRealTimeFileEvtHandler::Fan_WaitsAgain(dev_t nDev, ino_t nIno, uid_t nUid) {
    const SFileKey key{nDev, nIno};
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return PendingFor(key, nUid) || m_writtenWhileScanned.count(key) != 0;
}

std::string CFanRealTimeFileEvtHandler::Fan_LastNameOf(dev_t nDev, ino_t nIno) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    const auto it = m_lastNames.find(SFileKey{nDev, nIno});
    return it == m_lastNames.end() ? std::string() : it->second;
}

bool CFanRealTimeFileEvtHandler::Fan_EventQueuesScanTarget(SScanTarget& target, bool bWritten) {
    const SFileKey key{target.nDev, target.nIno};
    std::lock_guard<std::mutex> lock(m_pendingLock);
    bool bFirstName = false;
    if (IsNamed(target.strPath)) {
        const auto [it, bNew] = m_lastNames.insert_or_assign(key, target.strPath);
        bFirstName = bNew;
    }
    // Waiting in another user's turn does not count: that turn may come
    // long after this user's. Nor does a scan in another user's turn under
    // way: hers may run at the lowest priority (past her share), and what
    // it finds is not this user's to wait for.
    if (PendingFor(key, target.nUid)) return false;
    // An open whose process has ended: nobody waits for its judgement, so a
    // scan of the file waiting or under way in any turn covers it.
    if (target.nUid == kEndedOpenerTurn && !bWritten && (m_pending.count(key) != 0 || m_scanning.count(key) != 0))
        return false;
    if (!ScanningFor(key, target.nUid)) return true;
    // A file scanned from an event that gave it no name (written through a
    // descriptor opened before it was linked in) is cured through a name
    // only if one is known in time: the first event that names it is kept
    // and scanned once the scan under way ends, so that its cure has the
    // name however late the event is read.
    if (bWritten || bFirstName) {
        std::vector<SScanTarget>& kept = m_writtenWhileScanned[key];
        auto same = std::find_if(kept.begin(), kept.end(), [&](const SScanTarget& t) { return t.nUid == target.nUid; });
        if (same != kept.end())
            *same = std::move(target);
        else
            kept.push_back(std::move(target));
    }
    return false;
}

int CFanRealTimeFileEvtHandler::Fan_OfferEventTarget(SScanTarget&& target, bool bWritten) {
    if (!Fan_EventQueuesScanTarget(target, bWritten)) return 1;
    return Fan_PutScanTarget(std::move(target));
}

namespace {

// An event file's status and the id of the mount it was reached through
// (-1 when the kernel does not tell), in one call.
bool StatOf(int nFd, struct stat& st, int& nMountId) {
    struct statx stx {};
    if (statx(nFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return false;
    st = {};
    st.st_mode = stx.stx_mode;
    st.st_nlink = stx.stx_nlink;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_ino = stx.stx_ino;
    st.st_size = static_cast<off_t>(stx.stx_size);
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    nMountId = (stx.stx_mask & STATX_MNT_ID) && stx.stx_mnt_id <= INT32_MAX ? static_cast<int>(stx.stx_mnt_id) : -1;
    return true;
}

}  // namespace

bool CFanRealTimeFileEvtHandler::RealUserOf(pid_t nPid, uid_t& nUid) {
    // The real user: a program set-user-id to another still acts for the
    // user who ran it, and a process made undumpable (its /proc folder then
    // root's) tells its user here all the same.
    char szStatus[64];
    std::snprintf(szStatus, sizeof szStatus, "/proc/%d/status", static_cast<int>(nPid));
    const int nFd = open(szStatus, O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return false;
    char buf[kStatusRead + 1];
    const ssize_t n = read(nFd, buf, kStatusRead);
    (void)close(nFd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strstr(buf, "\nUid:");
    if (p == nullptr) return false;
    char* pEnd = nullptr;
    const unsigned long nReal = std::strtoul(p + 5, &pEnd, 10);
    if (pEnd == p + 5) return false;
    nUid = static_cast<uid_t>(nReal);
    // (The ids of root's namespaces, a container's, are root's to hand out:
    // each stays a user of its own.)
    uid_t nMaker = 0;
    if (UserNamespaceMaker(nPid, nMaker) && nMaker != 0) nUid = nMaker;
    return true;
}

void CFanRealTimeFileEvtHandler::ForgetCleanIfDue() {
    if (!m_bForgetClean.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_lastForget != std::chrono::steady_clock::time_point{} && now - m_lastForget < kForgetCleanEvery) return;
    m_bForgetClean = false;
    m_lastForget = now;
    std::shared_lock<std::shared_mutex> lock(m_fdLock);
    // The group's marks of single files are its clean judgements alone (the
    // file systems and mounts are marked as such); the path is not looked up.
    if (m_nFanFd >= 0 && fanotify_mark(m_nFanFd, FAN_MARK_FLUSH, 0, AT_FDCWD, "/") != 0)
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::ForgetCleanIfDue] clean judgements not forgotten (%d)", errno);
    else
        FB_LOG(5, "[CFanRealTimeFileEvtHandler::ForgetCleanIfDue] a file written could not be opened for its event "
                  "(held under a lease): every clean judgement forgotten");
}

void CFanRealTimeFileEvtHandler::LogBacklog() {
    if (m_pQueue == nullptr) return;
    const size_t nWaiting = m_pQueue->Size();
    // Each reader of events may come here: one of them logs each change.
    if (nWaiting >= BACKLOG_LOG_AT) {
        bool bLogged = false;
        if (m_bBacklogLogged.compare_exchange_strong(bLogged, true))
            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] real-time scanning lags: %zu files wait to "
                      "be scanned",
                   nWaiting);
    } else if (nWaiting < BACKLOG_LOG_AT / 2) {
        bool bLogged = true;
        if (m_bBacklogLogged.compare_exchange_strong(bLogged, false))
            FB_LOG(5, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] real-time scanning caught up: %zu files wait",
                   nWaiting);
    }
}

int CFanRealTimeFileEvtHandler::Fan_CheckDirectory(const char* szPath, bool& bDirectory) {
    struct stat st {};
    if (stat(szPath, &st) != 0) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_CheckDirectory] stat failed for '%s' (%d) ", szPath, errno);
        bDirectory = false;
        return 0;
    }
    bDirectory = S_ISDIR(st.st_mode);
    return 0;
}

int CFanRealTimeFileEvtHandler::Fan_GetFilePathFromFD(int nFd, char* szOut, size_t nSize) {
    return FanPathOfDescriptor("CFanRealTimeFileEvtHandler::Fan_GetFilePathFromFD", nFd, szOut, nSize);
}

int CFanRealTimeFileEvtHandler::Fan_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize) {
    return FanProgramOfProcess("CFanRealTimeFileEvtHandler::Fan_GetProcessPathFromPID", nPid, szOut, nSize, false);
}

int CFanRealTimeFileEvtHandler::Fan_SignalEventsHandler(pollfd* pEntries) { return FanReadSignal("CFanRealTimeFileEvtHandler::Fan_SignalEventsHandler", pEntries[0], m_nSigFd); }

int CFanRealTimeFileEvtHandler::Fan_FileEventsHandler(pollfd* pEntries) {
    if (!(pEntries[1].revents & POLLIN)) {
        FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] event is not handled");
        return -1;
    }
    size_t nRead = 0;
    bool bOver = false;
    timespec cpu0 {}, cpu1 {};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const int nResult = ReadEvents(&nRead, &bOver);
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    // A batch that nearly fills the buffer: events wait behind it, and the
    // other readers take their share until the queue is read down.
    if (nRead >= kBacklogRead) {
        {
            std::lock_guard<std::mutex> lock(m_helpLock);
            ++m_nHelpRounds;
        }
        m_helpCv.notify_all();
    } else if (nRead > 0) {
        // Read at a raised priority, a burst's events would come one or two
        // a read: a short nap lets them gather into batches.
        // After a batch that held a user's events past her share, the nap
        // is long enough that reading such batches takes at most a twentieth
        // of the thread's time, however cheaply the kernel lets her make them.
        long nNap = kGatherNs;
        if (bOver) {
            const long nSpent = (cpu1.tv_sec - cpu0.tv_sec) * 1000000000L + (cpu1.tv_nsec - cpu0.tv_nsec);
            nNap = std::clamp(nSpent * kOverDuty, kOverGatherNs, kOverGatherMaxNs);
        }
        const timespec gather {0, nNap};
        (void)nanosleep(&gather, nullptr);
    }
    return nResult;
}

uint32_t CFanRealTimeFileEvtHandler::FullEventsLeft(uid_t nUid) {
    const int64_t nNow = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(m_budgetLock);
    if (m_budget.size() >= kBudgetUsers) {
        for (auto it = m_budget.begin(); it != m_budget.end();)
            it = it->second.nSecond != nNow ? m_budget.erase(it) : std::next(it);
    }
    // (A user past the bound of users, all of this second, shares one count.)
    const uid_t nKey = m_budget.size() < kBudgetUsers || m_budget.count(nUid) != 0 ? nUid : static_cast<uid_t>(-1);
    SBudget& b = m_budget[nKey];
    if (b.nSecond != nNow) {
        b.nSecond = nNow;
        b.nFull = 0;
    }
    return b.nFull >= kFullEventsPerSecond ? 0 : kFullEventsPerSecond - b.nFull;
}

void CFanRealTimeFileEvtHandler::ChargeFullEvents(uid_t nUid, uint32_t nFull) {
    if (nFull == 0) return;
    std::lock_guard<std::mutex> lock(m_budgetLock);
    auto it = m_budget.find(nUid);
    if (it == m_budget.end()) it = m_budget.find(static_cast<uid_t>(-1));
    if (it != m_budget.end()) it->second.nFull += nFull;
}

bool CFanRealTimeFileEvtHandler::MergedAtLeastCost(int nFd, uid_t nUid, bool bWritten) {
    struct statx stx {};
    if (statx(nFd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) != 0 || !S_ISREG(stx.stx_mode))
        return false;
    const SFileKey key{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)};
    // Reached through an overlay's own private mount, as learnt (never by a
    // name): the overlay's access, as its events are no second look.
    if ((stx.stx_mask & STATX_MNT_ID) && stx.stx_mnt_id <= INT32_MAX) {
        struct stat st {};
        st.st_dev = key.nDev;
        st.st_ino = key.nIno;
        st.st_mode = stx.stx_mode;
        if (MP_IsOverlaysOwnAccess(m_vecOverlays, nFd, static_cast<int>(stx.stx_mnt_id), st, nullptr)) return true;
    }
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return MergesInto(key, nUid, bWritten);
}

bool CFanRealTimeFileEvtHandler::MergesInto(const SFileKey& key, uid_t nUid, bool bWritten) const {
    // A file whose name no event has told yet (linked in after its
    // descriptor was opened) is looked at in full: its cure needs the name
    // an event gives.
    if (m_lastNames.count(key) == 0) return false;
    if (PendingFor(key, nUid)) return true;
    if (!ScanningFor(key, nUid)) return false;
    // Her scan under way covers an open; a write of hers is kept for after
    // that scan once already.
    if (!bWritten) return true;
    const auto w = m_writtenWhileScanned.find(key);
    return w != m_writtenWhileScanned.end() &&
           std::any_of(w->second.begin(), w->second.end(), [&](const SScanTarget& t) { return t.nUid == nUid; });
}

uid_t CFanRealTimeFileEvtHandler::EndedTurnOf(uid_t nOwner, bool bWritten) {
    return bWritten ? nOwner : kEndedOpenerTurn;
}

bool CFanRealTimeFileEvtHandler::MergedForOwner(int nFd, bool bWritten) {
    struct statx stx {};
    if (statx(nFd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_UID, &stx) != 0 || !S_ISREG(stx.stx_mode))
        return false;
    const uid_t nOwner = EndedTurnOf(static_cast<uid_t>(stx.stx_uid), bWritten);
    if (FullEventsLeft(nOwner) > 0) {
        ChargeFullEvents(nOwner, 1);
        return false;
    }
    const SFileKey key{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)};
    std::lock_guard<std::mutex> lock(m_pendingLock);
    // (An ended process's open: a scan in any turn covers it, as below.)
    if (nOwner == kEndedOpenerTurn && m_lastNames.count(key) != 0 &&
        (m_pending.count(key) != 0 || m_scanning.count(key) != 0))
        return true;
    return MergesInto(key, nOwner, bWritten);
}

int CFanRealTimeFileEvtHandler::ReadEvents(size_t* pnRead, bool* pbOver) {
    // On the heap, once: the event thread's stack is the default one.
    static thread_local std::unique_ptr<char[]> pBuffer(new char[kEventBuffer]);
    char* buffer = pBuffer.get();
    const ssize_t nRead = read(m_nFanFd, buffer, kEventBuffer);
    if (pnRead != nullptr) *pnRead = nRead > 0 ? static_cast<size_t>(nRead) : 0;
    if (nRead <= 0) return 0;
    // The mount table as the batch's events are judged against it.
    std::shared_lock<std::shared_mutex> mounts(m_mountsLock);
    int nResult = 0;
    size_t nLeft = static_cast<size_t>(nRead);
    const char* p = buffer;
    const bool bDebug = CLogger::GetInstance()->GetLevel() >= 8;
    // The processes seen in this batch, each looked at once.
    static thread_local std::vector<SBatchProcess> procs;
    procs.clear();
    bool bFullLogged = false;
    size_t nDropped = 0;
    size_t nMerged = 0;
    while (nLeft >= sizeof(fanotify_event_metadata)) {
        fanotify_event_metadata meta;
        std::memcpy(&meta, p, sizeof meta);
        if (meta.event_len < sizeof meta || meta.event_len > nLeft) break;
        if (meta.vers != FANOTIFY_METADATA_VERSION) {
            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] Mismatch of fanotify metadata version.");
            // Descriptors of this record and the ones behind it would leak otherwise.
            while (nLeft >= sizeof meta) {
                std::memcpy(&meta, p, sizeof meta);
                if (meta.event_len < sizeof meta || meta.event_len > nLeft) break;
                if (meta.fd >= 0) (void)close(meta.fd);
                p += meta.event_len;
                nLeft -= meta.event_len;
            }
            return -1;
        }
        ++m_nEvents;
        const bool bWritten = (meta.mask & FAN_CLOSE_WRITE) != 0;
        // A file written that could not be opened for its event (held under
        // its user's lease): its clean judgement, if it has one, must not
        // outlive the write, and no other tells which file it was.
        if (bWritten && meta.fd < 0 && meta.pid != m_nOwnPid) m_bForgetClean = true;
        // A close after writing ends what a clean judgement said of the file
        // (a change through a mapping clears no ignore mark by itself): its
        // opens are seen again until it is judged anew. Those of excepted
        // programs included (the monitor itself writes no file it watches).
        if (bWritten && meta.fd >= 0 && meta.pid != m_nOwnPid) Fan_UnmarkExceptFanotifyFd(meta.fd);
        if (meta.pid == m_nOwnPid) {
            // The monitor's own reads of the files it scans: dropped first,
            // at the least cost (they are a good part of a burst's events).
            if (meta.fd >= 0) (void)close(meta.fd);
            p += meta.event_len;
            nLeft -= meta.event_len;
            continue;
        }
        // Whose event it is: each process of a batch is looked at once (a
        // flood interleaves the events of several processes of one user),
        // and a root process's program only (the suite's are spared).
        SBatchProcess* pProc = nullptr;
        for (SBatchProcess& b : procs)
            if (b.nPid == meta.pid) pProc = &b;
        if (pProc == nullptr) {
            if (procs.size() >= kBatchProcesses) {
                for (const SBatchProcess& b : procs)
                    if (b.bKnown) ChargeFullEvents(b.nUid, b.nFull);
                procs.clear();
            }
            SBatchProcess b;
            b.nPid = meta.pid;
            b.bKnown = RealUserOf(meta.pid, b.nUid);
            if (b.bKnown && b.nUid == 0) b.bExcept = Fan_IsExceptProcess(meta.pid);
            if (b.bKnown) b.nFullLeft = FullEventsLeft(b.nUid);
            procs.push_back(b);
            pProc = &procs.back();
        }
        if (pProc->bExcept || (pProc->bKnown && m_pQueue != nullptr && m_pQueue->Full(pProc->nUid))) {
            // The suite's own program run by root, or a user whose share of
            // the queue is full: her event is not scanned (her next open of
            // the file is) and costs the shared thread no more than its read.
            if (!pProc->bExcept) {
                ++nDropped;
                if (!bFullLogged) {
                    char szPath[kPathBuffer];
                    if (meta.fd < 0 || Fan_GetFilePathFromFD(meta.fd, szPath, sizeof szPath) != 0) szPath[0] = '\0';
                    FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] queue of uid %u full, not scanned : %s",
                           static_cast<unsigned>(pProc->nUid), szPath);
                    bFullLogged = true;
                }
            } else if (bDebug) {
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] Process SKIPPED : pid %d",
                       static_cast<int>(meta.pid));
            }
            if (meta.fd >= 0) (void)close(meta.fd);
            p += meta.event_len;
            nLeft -= meta.event_len;
            continue;
        }
        // Past her events' share of this second, an event of a file that
        // waits in her turn already costs no more than its identity: the
        // scan to come reads the file as it is then.
        // (An ended process's event waits in the turn EndedTurnOf gives, and
        // counts in that turn's share.)
        if (meta.fd >= 0 && (pProc->bKnown ? pProc->nFull >= pProc->nFullLeft && MergedAtLeastCost(meta.fd, pProc->nUid, bWritten)
                                           : MergedForOwner(meta.fd, bWritten))) {
            ++nMerged;
            (void)close(meta.fd);
            p += meta.event_len;
            nLeft -= meta.event_len;
            continue;
        }
        ++pProc->nFull;
        char szPath[kPathBuffer];
        const bool bPath = meta.fd >= 0 && Fan_GetFilePathFromFD(meta.fd, szPath, sizeof szPath) == 0;
        if (!bPath) {
            szPath[0] = '\0';
            FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] GetFilePathFromFD fail for  '%d' ", meta.fd);
        }
        {
            if (bDebug) {
                char szProgram[kPathBuffer];
                (void)Fan_GetProcessPathFromPID(meta.pid, szProgram, sizeof szProgram);
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler]  File :  %s (0x%lx) (%s)", szPath,
                       static_cast<unsigned long>(meta.mask), szProgram);
            }
            bool bSkip = false;
            struct stat st {};
            int nMountId = -1;
            const bool bStat = bPath && StatOf(meta.fd, st, nMountId);
            // A process that has ended: the turn EndedTurnOf gives waits for
            // the file instead.
            const uid_t nUid = pProc->bKnown ? pProc->nUid : EndedTurnOf(st.st_uid, bWritten);
            if (!bStat) {
                // A file that cannot be named or told is never queued as an empty path.
            } else if (S_ISDIR(st.st_mode)) {
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler]  Directory SKIPPED :  %s", szPath);
            } else if (!S_ISREG(st.st_mode)) {
                // Devices, FIFOs and sockets hold no file to scan.
            } else if (!ReachedThroughAMount(nMountId, meta.fd, szPath, st)) {
                // The same data is seen through the mount the process used.
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] internal mount SKIPPED : %s", szPath);
            } else if ((Fan_CheckExceptTargetToScan(szPath, bSkip), bSkip) && NameIsTheMonitors(nMountId, szPath, st)) {
                // (A name another namespace gives excludes nothing; it is
                // looked up only when it would.)
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] Except Target : %s", szPath);
            } else if (Fan_CheckExceptDecoyFile(szPath, st)) {
                FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] Except Target (decoy) : %s", szPath);
            } else {
                // The event's own descriptor goes with the file to the worker:
                // the file scanned is the file the event handed over, whatever
                // its name leads to by then, and one with no name left too.
                SScanTarget target;
                target.strPath = szPath;
                target.bKnown = true;
                target.nDev = st.st_dev;
                target.nIno = st.st_ino;
                target.bNameless = st.st_nlink == 0;
                target.nUid = nUid;
                target.fd.reset(meta.fd);
                meta.fd = -1;
                const int nPut = Fan_OfferEventTarget(std::move(target), bWritten);
                if (nPut == 1) {
                    FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] Scan Target Checked : %s", szPath);
                } else {
                    if (nPut == 0) {
                        ++m_nQueued;
                        FB_LOG(8,
                               "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] MQ_PutMsgForScanTarget success : %s",
                               szPath);
                    } else if (nPut == MQ_FULL) {
                        // Her share of the queue is full: this event of hers
                        // is not scanned (her next open of the file is).
                        if (!bFullLogged)
                            FB_LOG(3, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] queue of uid %u full, not "
                                      "scanned : %s",
                                   static_cast<unsigned>(nUid), szPath);
                        bFullLogged = true;
                    } else {
                        FB_LOG(8, "[CFanRealTimeFileEvtHandler::Fan_FileEventsHandler] MQ_PutMsgForScanTarget fail : %s",
                               szPath);
                    }
                    nResult = nPut == MQ_FULL ? 0 : nPut;
                }
            }
        }
        if (meta.fd >= 0) (void)close(meta.fd);
        p += meta.event_len;
        nLeft -= meta.event_len;
    }
    m_nDropped += nDropped;
    m_nMerged += nMerged;
    for (const SBatchProcess& b : procs)
        if (b.bKnown) ChargeFullEvents(b.nUid, b.nFull);
    procs.clear();
    if (pbOver != nullptr) *pbOver = nMerged > 0;
    mounts.unlock();
    LogBacklog();
    return nResult;
}

size_t CFanRealTimeFileEvtHandler::ReaderCount() {
    // The processors the monitor may run on (a service confined to two gets
    // one reader).
    cpu_set_t set;
    CPU_ZERO(&set);
    const size_t nCpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
    return std::clamp<size_t>(nCpus / 2, 1, kMaxEventReaders);
}

void CFanRealTimeFileEvtHandler::HelpReading() {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kEventThreadNice);
    uint64_t nSeen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_helpLock);
            (void)m_helpCv.wait_for(lock, std::chrono::milliseconds(kHelperPollMs),
                                    [&] { return m_bStopHelpers || m_nHelpRounds != nSeen; });
            if (m_bStopHelpers || !m_bFanRun.load()) return;
            if (m_nHelpRounds == nSeen) continue;
            nSeen = m_nHelpRounds;
        }
        // Batch after batch while they come full; the queue read down (or
        // empty: the read of the non-blocking group finds nothing), back to
        // waiting.
        size_t nRead = 0;
        do {
            (void)ReadEvents(&nRead, nullptr);
        } while (nRead >= kBacklogRead && m_bFanRun.load());
    }
}

int CFanRealTimeFileEvtHandler::Fan_MainHandler() {
    FB_LOG(5, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] Started");
    // Every user's events pass through this one thread: one user's processes
    // keeping the processors busy must not starve it of its turns on them.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kEventThreadNice) != 0)
        FB_LOG(5, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] event thread priority not raised (%d)", errno);
    // The mount table turns readable-for-errors (POLLPRI) when a mount
    // comes or goes: a file system mounted later is marked at once.
    if (m_nMountsFd < 0) m_nMountsFd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    pollfd entries[3] = {};
    {
        std::shared_lock<std::shared_mutex> lock(m_fdLock);
        entries[0].fd = m_nSigFd;
        entries[1].fd = m_nFanFd;
    }
    entries[0].events = POLLIN;
    entries[1].events = POLLIN;
    entries[2].fd = m_nMountsFd;
    entries[2].events = POLLPRI;
    const timespec pause {0, kPauseNs};
    int nResult = 0;
    // More readers of the one queue of events, woken while it has a backlog:
    // the kernel's work for each event read (the descriptor it opens) and
    // the look at it are shared out among them, so that the processes of one
    // user cannot write faster than every user's events are read.
    {
        std::lock_guard<std::mutex> lock(m_helpLock);
        m_bStopHelpers = false;
    }
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < ReaderCount(); ++i) {
        try {
            helpers.emplace_back([this] { HelpReading(); });
        } catch (const std::system_error& e) {
            FB_LOG(3, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] reader thread not started (%s)", e.what());
            break;
        }
    }
    while (m_bFanRun.load()) {
        pthread_testcancel();
        ForgetCleanIfDue();
        const int n = poll(entries, 3, kPollTimeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                FB_LOG(8, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] Continue by Interrupt ");
                continue;
            }
            FB_LOG(3, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] poll_error (%d)", errno);
            nResult = -1;
            break;
        }
        if (n > 0) {
            if (Fan_SignalEventsHandler(entries) == 0) {
                FB_LOG(3, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] Ended (%d)", 0);
                nResult = 0;
                break;
            }
            if (entries[2].revents & (POLLPRI | POLLERR)) {
                FB_LOG(8, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] mount table changed");
                (void)Fan_SetMountPointsToMonitor();
            }
            if (entries[1].revents & POLLIN) {
                nResult = Fan_FileEventsHandler(entries);
                // Events keep coming while a burst lasts: the pause is for quiet times.
                if (nResult == 0) continue;
            }
        }
        (void)nanosleep(&pause, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(m_helpLock);
        m_bStopHelpers = true;
    }
    m_helpCv.notify_all();
    for (std::thread& t : helpers) t.join();
    FB_LOG(5, "[FanotifyRealTimeFileEventHandler::Fan_MainHandler] Ended (%d)", nResult);
    return nResult;
}

}  // namespace fbmon
