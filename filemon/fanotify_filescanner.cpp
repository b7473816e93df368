#include "filemon/fanotify_filescanner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "filemon/decoy_open_watch.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"
#include "filemon/gxengine_core.h"
#include "filemon/logger.h"
#include "filemon/msgqueue.h"
#include "filemon/report_backlog.h"

namespace fbmon {
namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(100);
// How long a worker waits, at most, for the event that names a detected file
// linked in after its descriptor was opened.
constexpr int kNameWaits = 20;
constexpr auto kNameWaitStep = std::chrono::milliseconds(10);
// Each user's scans may take a tenth of a processor at the workers' own
// priority, and a burst of 0.1 s of worker time more; past that (a scan's
// time counted once it ends, however long it took), her scans run at the
// lowest priority until her use has fallen back, so that they take from
// other users' processes no more than an idle processor gives.
constexpr int64_t kWorkerShareDiv = 10;
constexpr int64_t kWorkerBurstNs = 100000000;
constexpr int kOverShareNice = 19;
// Users whose use is kept, at most, before those whose use has fallen back go.
constexpr size_t kShareUsers = 4096;

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ThreadCpuNs() {
    timespec ts {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SameContent(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

CFanotifyFileScanner* CFanotifyFileScanner::GetInstance() {
    static CFanotifyFileScanner scanner;
    return &scanner;
}

CFanotifyFileScanner::CFanotifyFileScanner(CGXEngineCore* pCore, CFanRealTimeFileEvtHandler* pEvents,
                                           CMsgQueue* pQueue)
    : m_pCore(pCore != nullptr ? pCore : CGXEngineCore::GetInstance()),
      m_pEvents(pEvents != nullptr ? pEvents : CFanRealTimeFileEvtHandler::GetInstance()),
      m_pQueue(pQueue != nullptr ? pQueue : CMsgQueue::GetInstance()) {}

void CFanotifyFileScanner::SetLogSettings(const std::string& strDir, int nLevel, int nSizeMiB) {
    m_strLogDir = strDir;
    m_nLogLevel = nLevel;
    m_nLogSize = nSizeMiB;
    // The scan and virus logs are set up now, not only when the workers start:
    // a line written before that (the engine's finalisation at the end of a
    // run that never switched real-time on) would otherwise go to "./log" of
    // the working folder, which is "/" under systemd.
    (void)m_pCore->GXE_SetLog(m_strLogDir, m_nLogLevel, m_nLogSize);
}

int CFanotifyFileScanner::FS_InitializeEngine(const char* szEngineDir) {
    (void)m_pCore->GXE_SetLog(m_strLogDir, m_nLogLevel, m_nLogSize);
    return static_cast<int>(m_pCore->GXE_Initialize(szEngineDir));
}

int CFanotifyFileScanner::FS_CreateScanThread(const char* szEngineDir) {
    const uint32_t nInit = static_cast<uint32_t>(FS_InitializeEngine(szEngineDir));
    if (nInit != GXE_OK) {
        FB_LOG(3, "[CFanotifyFileScanner::FS_CreateScanThread] GXE_Initialize fail : %s (%d) [%ld] ", szEngineDir,
               static_cast<int>(nInit), static_cast<long>(pthread_self()));
        return static_cast<int>(nInit);
    }
    FB_LOG(5, "[CFanotifyFileScanner::FS_CreateScanThread] GXE_GetEngineVersion called (%d) [%ld]",
           static_cast<int>(m_pCore->GXE_GetEngineVersion()), static_cast<long>(pthread_self()));
    FB_LOG(5, "[CFanotifyFileScanner::FS_CreateScanThread] GXE_GetEngineDate called (%d) [%ld]",
           static_cast<int>(m_pCore->GXE_GetEngineDate()), static_cast<long>(pthread_self()));
    std::lock_guard<std::mutex> lock(m_threadLock);
    // Workers of an earlier start end at their next pass once the generation
    // moves on; they are joined here, before new ones start, so no more than
    // five ever run and none is left behind unjoined.
    const uint64_t nGeneration = ++m_nGeneration;
    (void)JoinWorkers();
    int nResult = 0;
    for (int i = 0; i < FS_WORKERS; ++i) {
        m_args[i] = SWorkerArg{this, i, nGeneration};
        nResult = pthread_create(&m_threads[i], nullptr, WorkerMain, &m_args[i]);
        if (nResult != 0) {
            FB_LOG(3, "[CFanotifyFileScanner::FS_CreateScanThread] thread_fanotify_file_scanner thread creation failed "
                      "(%d) [%ld]",
                   nResult, static_cast<long>(pthread_self()));
            break;
        }
        m_bStarted[i] = true;
        FB_LOG(5,
               "[CFanotifyFileScanner::FS_CreateScanThread] thread_fanotify_file_scanner thread creation succeeded "
               "[%ld]",
               static_cast<long>(pthread_self()));
    }
    return nResult;
}

int CFanotifyFileScanner::JoinWorkers() {
    int nResult = 0;
    for (int i = 0; i < FS_WORKERS; ++i) {
        if (!m_bStarted[i]) continue;
        void* pExit = nullptr;
        nResult = pthread_join(m_threads[i], &pExit);
        m_bStarted[i] = false;
        FB_LOG(5, "[CFanotifyFileScanner::FS_JoinScanThread] thread has been joined : (%d) (%d)(%d) [%ld]", i, nResult,
               0, static_cast<long>(pthread_self()));
    }
    return nResult;
}

int CFanotifyFileScanner::FS_JoinScanThread() {
    int nResult = 0;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        ++m_nGeneration;  // whatever the run flag says now, these workers end
        nResult = JoinWorkers();
    }
    FB_LOG(5, "[FS_CancelThread::FS_JoinScanThread] GXE_Finalize executed (%d) [%ld]",
           static_cast<int>(m_pCore->GXE_Finalize()), static_cast<long>(pthread_self()));
    (void)m_pCore->GXE_SetAllowedMalwareLists({});
    return nResult;
}

int CFanotifyFileScanner::FS_CancelThread() {
    FS_StopFileEventsHandler();
    for (int i = 0; i < FS_WORKERS; ++i)
        FB_LOG(5, "[CFanotifyFileScanner::FS_CancelThread] thread has been requested to cancel : (%d) (%d) [%ld]", i, 0,
               static_cast<long>(pthread_self()));
    return 0;
}

void CFanotifyFileScanner::FS_StartFileEventsHandler() {
    {
        std::lock_guard<std::mutex> lock(m_scannerLock);
        m_bScannerRun.store(true);
    }
    FB_LOG(8, "[CFanotifyFileScanner::FS_StartFileEventsHandler] m_bScannerRun (%d)", 1);
}

void CFanotifyFileScanner::FS_StopFileEventsHandler() {
    {
        std::lock_guard<std::mutex> lock(m_scannerLock);
        m_bScannerRun.store(false);
    }
    FB_LOG(8, "[CFanotifyFileScanner::FS_StopFileEventsHandler] m_bScannerRun (%d)", 0);
}

void CFanotifyFileScanner::FS_SetCureOptions(int nCure, int nKill, int nQuarantine) {
    m_nCure.store(nCure);
    m_nKill.store(nKill);
    m_nQuarantine.store(nQuarantine);
}

int CFanotifyFileScanner::FS_SetAllowedMalwareToScan(const std::vector<std::string>& vecNames) {
    std::lock_guard<std::mutex> lock(m_scannerLock);
    m_vecAllowed = vecNames;
    m_bListUpdated = true;
    for (const std::string& s : vecNames)
        FB_LOG(8, "[CFanotifyFileScanner::FS_SetAllowedMalwareToScan] Add Allowed Malware : %s", s.c_str());
    return 0;
}

int CFanotifyFileScanner::FS_AddAllowedMalwareToScan(const std::string& strName) {
    std::lock_guard<std::mutex> lock(m_scannerLock);
    m_vecAllowed.push_back(strName);
    m_bListUpdated = true;
    FB_LOG(8, "[CFanotifyFileScanner::FS_AddAllowedMalwareToScan] Allowed Malware List Added : %s", strName.c_str());
    return 0;
}

int CFanotifyFileScanner::FS_ClearAllowedMalwareToScan() {
    std::lock_guard<std::mutex> lock(m_scannerLock);
    m_vecAllowed.clear();
    return 0;
}

int CFanotifyFileScanner::FS_GetAllowedMalwareLists(std::vector<std::string>& vecOut) {
    std::lock_guard<std::mutex> lock(m_scannerLock);
    vecOut = m_vecAllowed;
    m_bListUpdated = false;
    return 0;
}

void* CFanotifyFileScanner::WorkerMain(void* pArg) {
    const auto* pWorker = static_cast<const SWorkerArg*>(pArg);
    pWorker->pScanner->WorkerLoop(pWorker->nIndex, pWorker->nGeneration);
    return nullptr;
}

void CFanotifyFileScanner::WorkerLoop(int nIndex, uint64_t nGeneration) {
    const long nSelf = static_cast<long>(pthread_self());
    ++m_nWorkersAlive;
    FB_LOG(5, "[CFanotifyFileScanner::thread_fanotify_file_scanner] Start [%ld] ", nSelf);
    STEngineContext context;
    uint32_t nCode = m_pCore->GXE_ThreadInitialize();
    const bool bThread = nCode == GXE_OK;
    struct SStep {
        const char* szFail;
        std::function<uint32_t()> fn;
    };
    const SStep steps[] = {
        {"[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_CreateEngine fail (%d) [%ld]",
         [&] { return m_pCore->GXE_CreateEngine(&context); }},
        {"[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_CreateOption fail (%d) [%ld]",
         [&] { return m_pCore->GXE_CreateOption(&context); }},
        {"[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_AssignOption fail (%d)  [%ld]",
         [&] { return m_pCore->GXE_AssignOption(&context); }},
        {"[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_SetEngineOptionForDefault fail (%d) [%ld]",
         [&] { return m_pCore->GXE_SetEngineOptionForRealTime(&context); }},
        {"[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_SetEngineCallbackForDefault fail (%d) [%ld]",
         [&] { return m_pCore->GXE_SetEngineCallbackForDefault(&context); }},
    };
    if (!bThread) {
        FB_LOG(3, "[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_ThreadInitialize fail (%d) [%ld]",
               static_cast<int>(nCode), nSelf);
    } else {
        for (const SStep& step : steps) {
            nCode = step.fn();
            if (nCode != GXE_OK) {
                FB_LOG(3, step.szFail, static_cast<int>(nCode), nSelf);
                break;
            }
        }
    }
    if (bThread && nCode == GXE_OK) {
        // (The service's own priority, which a user within her share keeps.)
        errno = 0;
        int nBase = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        if (errno != 0) nBase = 0;
        int nNiceNow = nBase;
        while (m_bScannerRun.load() && m_nGeneration.load() == nGeneration) {
            m_pCore->GXE_SetCureOptions(m_nCure.load(), m_nKill.load(), m_nQuarantine.load());
            bool bUpdated = false;
            {
                std::lock_guard<std::mutex> lock(m_scannerLock);
                bUpdated = m_bListUpdated;
            }
            if (bUpdated) {
                FB_LOG(8, "[CFanotifyFileScanner::thread_fanotify_file_scanner] Allowed Malware Lists Updated");
                std::vector<std::string> vecNames;
                (void)FS_GetAllowedMalwareLists(vecNames);
                (void)m_pCore->GXE_SetAllowedMalwareLists(vecNames);
            }
            // A worker is always left for a user none of whose files is
            // being scanned.
            SScanTarget target;
            if (m_pQueue->MQ_GetMsgForScanTarget(target, FS_WORKERS) != MQ_OK) {
                std::this_thread::sleep_for(kIdlePause);
                continue;
            }
            const uid_t nUid = target.nUid;
            const int nNice = OverShare(nUid) ? std::max(nBase, kOverShareNice) : nBase;
            if (nNice != nNiceNow && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nNice) == 0)
                nNiceNow = nNice;
            const int64_t nStart = ThreadCpuNs();
            ScanOne(nIndex, context, target);
            Charge(nUid, ThreadCpuNs() - nStart);
            m_pQueue->MQ_ScanDone(nUid);
        }
    }
    // Clean-up: the engine of this worker, then its thread state in the library.
    FB_LOG(5, "thread_fanotify_file_scanner_cleanuphandler (%ld) called", nSelf);
    if (context.hEngine != nullptr || context.hOption != nullptr) {
        if (context.hEngine != nullptr)
            FB_LOG(5, "[CFanotifyFileScanner::thread_fanotify_file_scanner_cleanuphandler][%ld]  GXE_DestroyEngine "
                      "executed (%d)",
                   nSelf, static_cast<int>(m_pCore->GXE_DestroyEngine(&context)));
        if (context.hOption != nullptr)
            FB_LOG(5, "[CFanotifyFileScanner::thread_fanotify_file_scanner_cleanuphandler][%ld]  GXE_DestroyOption "
                      "executed (%d)",
                   nSelf, static_cast<int>(m_pCore->GXE_DestroyOption(&context)));
    } else {
        FB_LOG(3, "[CFanotifyFileScanner::thread_fanotify_file_scanner_cleanuphandler][%ld]  hEngine is invalid (%d)",
               nSelf, 0);
    }
    if (bThread)
        FB_LOG(5, "[CFanotifyFileScanner::thread_fanotify_file_scanner_cleanuphandler][%ld]  GXE_ThreadFinalize "
                  "executed (%d)",
               nSelf, static_cast<int>(m_pCore->GXE_ThreadFinalize()));
    FB_LOG(5, "[CFanotifyFileScanner::thread_fanotify_file_scanner] Stopped (%d) [%ld]", static_cast<int>(nCode), nSelf);
    --m_nWorkersAlive;
}

void CFanotifyFileScanner::ScanOne(int nIndex, STEngineContext& context, SScanTarget& target) {
    const long nSelf = static_cast<long>(pthread_self());
    const std::string& strPath = target.strPath;
    if (target.bKnown) m_pEvents->Fan_TakeScanTarget(target.nDev, target.nIno, target.nUid);
    // The file the event handed over: its own descriptor, or (a queue past
    // its share of descriptors) the name opened again, taken only when it
    // still leads to the very file.
    if (!target.fd) {
        target.fd.reset(open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    struct stat before {};
    bool bOpen = target.fd && fstat(target.fd.get(), &before) == 0 && S_ISREG(before.st_mode);
    if (bOpen && target.bKnown && (before.st_dev != target.nDev || before.st_ino != target.nIno)) {
        FB_LOG(8, "[CFanotifyFileScanner::thread_fanotify_file_scanner] not the file of the event any more : %s [%ld]",
               strPath.c_str(), nSelf);
        bOpen = false;
    }
    if (bOpen && before.st_nlink == 0 && m_pCore->GXE_WasRemoved(before.st_dev, before.st_ino)) {
        // An event of the file from before its cure took it away.
        FB_LOG(8, "[CFanotifyFileScanner::thread_fanotify_file_scanner] removed by a cure already : %s [%ld]",
               strPath.c_str(), nSelf);
        bOpen = false;
    }
    int nOutcome = SCAN_OUTCOME_FAILED;
    if (!bOpen) {
        // Gone, a link or not a regular file: nothing to scan and nothing to mark.
        FB_LOG(8, "[CFanotifyFileScanner::thread_fanotify_file_scanner] not a regular file : %s [%ld]", strPath.c_str(),
               nSelf);
    } else {
        // The engine reads the file through the descriptor (its /proc name
        // reopens the very file, also one whose names are all gone), only
        // looking: a file found clean there is the file judged clean. A
        // detection is then acted on by a scan of the file's name now, when
        // that name leads to the very file (the engine cleans an archive's
        // member in place through a name only), the detection counting only
        // when it is found in that file; else through the descriptor again,
        // its cure finding the file by name only where a name leads to it.
        std::string strScan = "/proc/self/fd/" + std::to_string(target.fd.get());
        std::string strName = strPath;
        char szNow[4096];
        const ssize_t nNow = readlink(strScan.c_str(), szNow, sizeof szNow - 1);
        if (nNow > 0) strName.assign(szNow, static_cast<size_t>(nNow));  // its name now, renamed or not
        // A file linked in after its descriptor was opened (O_TMPFILE) has
        // a name that descriptor does not show: the last one an event gave.
        constexpr std::string_view kDeleted = " (deleted)";
        const bool bNameUnseen = before.st_nlink > 0 && strName.size() > kDeleted.size() &&
                                 strName.compare(strName.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
                                 target.bKnown;
        if (bNameUnseen) {
            std::string strLast = m_pEvents->Fan_LastNameOf(target.nDev, target.nIno);
            if (!strLast.empty()) strName = std::move(strLast);
        }
        // A file reached through a mount of another namespace that has gone
        // since (its user's `unshare` ended) shows a name within that mount
        // alone: the name its event gave, when that leads here to the very
        // file, names it.
        const auto leadsHere = [&before](const std::string& strTry) {
            struct stat named {};
            return lstat(strTry.c_str(), &named) == 0 && named.st_dev == before.st_dev &&
                   named.st_ino == before.st_ino;
        };
        if (strName != strPath && !leadsHere(strName) && leadsHere(strPath)) strName = strPath;
        SScanFileInfo info;
        info.pVersion = &before;
        info.szShownPath = strName.c_str();
        info.bNameless = before.st_nlink == 0;
        info.bLookOnly = true;
        uint32_t nCode = m_pCore->GXE_ScanFile(&context, strScan.c_str(), &nOutcome, info);
        if (nCode == GXE_OK && nOutcome == SCAN_OUTCOME_LOOKED) {
            // Held from here on by a descriptor that opens nothing (no
            // access of its own): the engine rewrites an archive in place
            // only while no other descriptor has the file open.
            q8::UniqueFd path(open(strScan.c_str(), O_PATH | O_CLOEXEC));
            if (path) {
                target.fd = std::move(path);
                strScan = "/proc/self/fd/" + std::to_string(target.fd.get());
            }
            // A detection in a file whose name no event has told yet (linked
            // in a moment ago): the event that names it is read within a
            // moment, and the cure needs that name.
            for (int nWait = 0; bNameUnseen && nWait < kNameWaits && strName.size() > kDeleted.size() &&
                                strName.compare(strName.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
                 ++nWait) {
                std::this_thread::sleep_for(kNameWaitStep);
                std::string strLast = m_pEvents->Fan_LastNameOf(target.nDev, target.nIno);
                if (!strLast.empty()) strName = std::move(strLast);
            }
            info.szShownPath = strName.c_str();
            bool bFound = false;
            info.bLookOnly = false;
            info.pFound = &bFound;
            struct stat named {};
            if (!info.bNameless && lstat(strName.c_str(), &named) == 0 && named.st_dev == before.st_dev &&
                named.st_ino == before.st_ino) {
                info.szShownPath = nullptr;
                nCode = m_pCore->GXE_ScanFile(&context, strName.c_str(), &nOutcome, info);
            }
            if (!bFound) {
                info.szShownPath = strName.c_str();
                info.nHeldFd = target.fd.get();
                nCode = m_pCore->GXE_ScanFile(&context, strScan.c_str(), &nOutcome, info);
            }
        }
        if (nCode != GXE_OK) {
            FB_LOG(3, "[CFanotifyFileScanner::thread_fanotify_file_scanner] GXE_ScanFile fail : %s (0x%8x) [%ld]",
                   strName.c_str(), nCode, nSelf);
        } else if (nOutcome == SCAN_OUTCOME_CLEAN && !(target.bKnown && m_pEvents->Fan_WaitsAgain(target.nDev, target.nIno, target.nUid))) {
            // (A file queued again meanwhile, or written while it was
            // scanned, is judged again soon: a mark would only be taken off.)
            MarkClean(target.fd.get(), before, strName, nSelf);
        }
        ++m_nScanned;
    }
    target.fd.reset();
    // Before the scan is ended: a rescan that finds the path neither queued
    // nor being scanned without this was never scanned.
    CReportBacklog::GetInstance()->Scanned(strPath);
    if (target.bKnown) m_pEvents->Fan_EndScanTarget(target.nDev, target.nIno, target.nUid);
    if (m_observer) m_observer(nIndex, strPath, nOutcome);
}

namespace {

// A user's use as it stands now: what she used, less her share of the time gone by.
int64_t UseNow(int64_t nUseNs, int64_t nAtNs, int64_t nNowNs) {
    const int64_t nBack = (nNowNs - nAtNs) / kWorkerShareDiv;
    return nUseNs > nBack ? nUseNs - nBack : 0;
}

}  // namespace

bool CFanotifyFileScanner::OverShare(uid_t nUid) {
    const int64_t nNow = MonotonicNs();
    std::lock_guard<std::mutex> lock(m_shareLock);
    const auto it = m_shares.find(nUid);
    return it != m_shares.end() && UseNow(it->second.nUseNs, it->second.nAtNs, nNow) > kWorkerBurstNs;
}

void CFanotifyFileScanner::Charge(uid_t nUid, int64_t nCpuNs) {
    const int64_t nNow = MonotonicNs();
    std::lock_guard<std::mutex> lock(m_shareLock);
    if (m_shares.size() >= kShareUsers && m_shares.count(nUid) == 0) {
        for (auto it = m_shares.begin(); it != m_shares.end();)
            it = UseNow(it->second.nUseNs, it->second.nAtNs, nNow) == 0 ? m_shares.erase(it) : std::next(it);
        // Past the bound of users who all use the workers now, a new one goes uncounted.
        if (m_shares.size() >= kShareUsers) return;
    }
    SShare& share = m_shares[nUid];
    share.nUseNs = UseNow(share.nUseNs, share.nAtNs, nNow) + (nCpuNs > 0 ? nCpuNs : 0);
    share.nAtNs = nNow;
}

void CFanotifyFileScanner::MarkClean(int nFd, const struct stat& before, const std::string& strPath, long nSelf) {
    // Cached clean only while nobody holds the file writable: a writer (or
    // a writable shared mapping) could change it with no event before its
    // close. The mark goes on first, so a write from now on clears it; then
    // the file must be as it was scanned and have no writer, else the mark
    // comes off again.
    if (m_pEvents->Fan_MarkExceptFanotifyFd(nFd, strPath.c_str()) != 0) {
        FB_LOG(3, "[CFanotifyFileScanner::thread_fanotify_file_scanner] Fan_MarkExceptFanotify fail : %s [%ld]",
               strPath.c_str(), nSelf);
        return;
    }
    struct stat after {};
    const bool bSame = fstat(nFd, &after) == 0 && SameContent(before, after);
    const EDecoyWriters eWriters = bSame ? DW_WritersOf(nFd, true) : EDecoyWriters::kUnknown;
    if (bSame && eWriters == EDecoyWriters::kNone) return;
    m_pEvents->Fan_UnmarkExceptFanotifyFd(nFd);
    FB_LOG(8, "[CFanotifyFileScanner::thread_fanotify_file_scanner] %s, not marked : %s [%ld]",
           !bSame ? "changed while scanned" : (eWriters == EDecoyWriters::kSome ? "held writable" : "writers unknown"),
           strPath.c_str(), nSelf);
}

}  // namespace fbmon
