#pragma once
// Real-time file events: one fanotify group in notification mode marks every
// file system mounted here (but /proc) for opens and closes after writing,
// whichever mount or mount namespace a file is reached through; a file system
// mounted later is marked as it appears. Each event becomes a scan target for
// the workers, queued with the event's own descriptor for the user whose
// process touched the file, after dropping the monitor's own accesses, the
// suite's programs, folders, exclusions and files already waiting in that
// user's turn. It never
// answers a permission event: nobody waits for a scan.
//
// A file found clean gets an ignore mark for opens only, and only while
// nobody holds it writable: every close after writing (the release of its
// last writable mapping included) takes the mark away and has the file
// judged again.
//
// Threads: the event thread and up to three more readers (half the
// processors) read events and add pending paths, one user's events costing
// them no more than their read once her share of the queue is full, and no
// more than their identity past her share of events looked at in full each
// second when their file already waits in her turn; the scan
// workers mark clean files and finish pending paths; the control thread
// starts and stops the loop and fills the lists. Locks: run flag (atomic),
// exceptions, pending, budget, processes, mounts (the event thread writes the mount
// table's ids and upper folders, the readers read them); the descriptor lock keeps a worker's mark
// from reaching a descriptor number that Finalize closed and the system reused.

#include <sys/types.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filemon/mount_paths.h"
#include "filemon/msgqueue.h"

struct pollfd;

namespace fbmon {

constexpr int EXCEPT_DIR = 1;
constexpr int EXCEPT_EXTENSION = 2;
constexpr int EXCEPT_FILE = 3;

// Names the only mount points whose file systems are marked, separated by
// ':' (tests confine a monitor to its sandbox's own file systems this way; a
// name that is mounted later is marked then); unset, every mount but /proc.
constexpr const char* FAN_MOUNTS_ENV = "Q8_FBMOND_MOUNTS";

class CFanRealTimeFileEvtHandler {
public:
    static CFanRealTimeFileEvtHandler* GetInstance();
    CFanRealTimeFileEvtHandler();
    ~CFanRealTimeFileEvtHandler();

    int Fan_Initialize();
    int Fan_Finalize();
    void Fan_StartFileEventsHandler();
    void Fan_StopFileEventsHandler();
    void Fan_CheckFileEventsHandlerRunning(bool& bRunning) const { bRunning = m_bFanRun.load(); }
    int Fan_SetMsgQueue(CMsgQueue* pQueue);
    // Marks the file systems of the mount table (each once; a file system
    // that refuses a mark of its own gets one on its mount); fails when not
    // one could be marked. Called again, it marks only what is new.
    int Fan_SetMountPointsToMonitor();
    // Waits until the event thread of the current start has its marks in
    // place (true) or gave up (false); false also after the time-out.
    bool Fan_WaitMonitoring(std::chrono::milliseconds timeout);
    // Whether a mount point is one to mark (every one but /proc, or only
    // those that szOnly names, ':'-separated, when it is not null).
    static bool Fan_IsMountToMark(const char* szDir, const char* szOnly);
    int Fan_AddFanotifyMark(const char* szDir);
    int Fan_RemoveFanotifyMark(const char* szDir);
    int Fan_RemoveAllFanotifyMark();
    int Fan_FlushFanotifyMark(const char* szDir);
    int Fan_FlushAllFanotifyMark();
    // Ignore mark (opens only) on a clean file's inode; cleared by the kernel
    // when the file is written, and by the handler at every close after
    // writing, so a changed file is scanned again.
    int Fan_MarkExceptFanotify(const char* szPath);
    // The same on the inode of an open descriptor (the file that was scanned,
    // whatever its path names by now).
    int Fan_MarkExceptFanotifyFd(int nFd, const char* szPathForLog);
    // Takes a file's ignore mark away again (there may be none).
    void Fan_UnmarkExceptFanotifyFd(int nFd);

    int Fan_AddExceptTargetToScan(int nType, const char* szText);
    int Fan_ClearExceptTargetToScan(int nType);
    int Fan_CheckExceptTargetToScan(const char* szPath, bool& bFound);
    // The decoy files themselves (not their folders, where anybody may write)
    // are left to the decoy handler: excluded by path and by the identity the
    // file had when it was added.
    int Fan_AddExceptDecoyFile(const char* szPath);
    void Fan_ClearExceptDecoyFiles();
    bool Fan_CheckExceptDecoyFile(const char* szPath, const struct stat& st);
    // Queues a path for a worker unless its file already waits in its
    // owner's turn or is being scanned (a file to be scanned again, not from
    // an event; called by the control thread, so a file the event thread
    // queues at the same moment may be scanned twice). The file is opened
    // here and waits in its owner's turn.
    int Fan_QueueScanTarget(const char* szPath);
    int Fan_AddExceptProcess(const char* szPath);
    // Whether process nPid runs one of the excepted programs: the file its
    // exe shows is one of those files, by device and inode.
    bool Fan_IsExceptProcess(pid_t nPid);
    // A folder of the suite's own (root's alone), left out like a folder
    // exclusion but kept when the exclusion lists are replaced.
    int Fan_AddExceptSuiteFolder(const char* szDir);
    int Fan_ClearExceptProcess();
    int Fan_CheckExceptProcess(const char* szPath, bool& bFound);
    // Files are known by device and inode, and wait in the turn of a user: an
    // event of a file that waits in another user's turn queues it in its own
    // user's turn as well, so that nobody's event waits for somebody else's
    // turn (root's included). The calls by path look the path up and stand
    // for the file's owner.
    int Fan_AddScanTarget(const char* szPath);
    int Fan_DeleteScanTarget(const char* szPath);
    void Fan_ClearScanTarget();
    // Whether the file of a path waits in the queue (in anybody's turn) or a
    // worker is scanning it.
    int Fan_CheckScanTarget(const char* szPath, bool& bFound);
    // A worker took a file queued in nUid's turn and scans it: from here on,
    // a write closed on the file is not left to that scan, which may have
    // read it already.
    void Fan_TakeScanTarget(dev_t nDev, ino_t nIno, uid_t nUid);
    // The worker's scan of a file in nUid's turn ended; a file she wrote
    // meanwhile is queued again in her turn (after the scan, so two workers
    // never take one file at once for one user).
    void Fan_EndScanTarget(dev_t nDev, ino_t nIno, uid_t nUid);
    // An event's file, told (target: its descriptor, identity, name and the
    // user whose process touched it): queued in that user's turn unless it
    // waits there already, or kept for after the scan under way when it was
    // written (bWritten) or first named. MQ_OK when queued, MQ_FULL when her
    // share of the queue is full, 1 when it needs no entry of its own.
    int Fan_OfferEventTarget(struct SScanTarget&& target, bool bWritten);
    // Whether a file waits in nUid's turn again, or was written while a
    // worker scanned it: it is judged again soon. (Waiting in another
    // user's turn does not count: her entry must not keep his file from
    // being marked clean.)
    bool Fan_WaitsAgain(dev_t nDev, ino_t nIno, uid_t nUid);
    // The last name an event gave a file waiting or being scanned ("" for
    // none): the name of a file linked in after its descriptor was opened
    // (O_TMPFILE), which that descriptor never shows.
    std::string Fan_LastNameOf(dev_t nDev, ino_t nIno);
    int Fan_CheckDirectory(const char* szPath, bool& bDirectory);
    int Fan_GetFilePathFromFD(int nFd, char* szOut, size_t nSize);
    int Fan_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize);
    int Fan_SignalEventsHandler(pollfd* pEntries);
    int Fan_FileEventsHandler(pollfd* pEntries);
    int Fan_MainHandler();

    // Events seen and paths queued since the process started (benchmarks, logs).
    uint64_t EventCount() const { return m_nEvents.load(); }
    uint64_t QueuedCount() const { return m_nQueued.load(); }
    // Events not scanned because their user's share of the queue was full.
    uint64_t DroppedCount() const { return m_nDropped.load(); }
    // Events merged at the least cost into a file waiting in their user's
    // turn, past her share of events looked at in full.
    uint64_t MergedCount() const { return m_nMerged.load(); }
    // File systems marked now (tests).
    size_t MarkedCount();

    // Files waiting past which the backlog is logged (once, until it is
    // back under half of it).
    static constexpr size_t BACKLOG_LOG_AT = 50000;

private:
    struct SFileKey {
        dev_t nDev;
        ino_t nIno;
        bool operator==(const SFileKey& o) const { return nDev == o.nDev && nIno == o.nIno; }
    };
    struct SFileKeyHash {
        size_t operator()(const SFileKey& k) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(k.nIno) * 0x9E3779B97F4A7C15ull ^
                                         static_cast<uint64_t>(k.nDev));
        }
    };
    static bool KeyOfPath(const char* szPath, SFileKey& key);
    // Marks a file as waiting and queues it for a worker (unmarked again when
    // it cannot be queued).
    int Fan_PutScanTarget(struct SScanTarget&& target);
    // Whether an event of a file queues it: not when it waits already in the
    // turn of the event's user (that scan reads the file as it is then);
    // when a worker scans it in her turn, a closed write (bWritten) has the
    // event's target queued again once that scan ends.
    bool Fan_EventQueuesScanTarget(struct SScanTarget& target, bool bWritten);
    // The waiting entries (the pending lock held).
    bool PendingFor(const SFileKey& key, uid_t nUid) const;
    bool ScanningFor(const SFileKey& key, uid_t nUid) const;
    void AddPending(const SFileKey& key, uid_t nUid);
    void ErasePending(const SFileKey& key, uid_t nUid);
    // The real user of a process (false when it cannot be told: the process
    // has ended, and EndedTurnOf's turn waits for its file instead). For a
    // process of a user namespace that a user other than root made, that
    // user: the ids it maps (her subordinate ones) are all hers, so that she
    // gets no turn, share or budget of her own for each.
    static bool RealUserOf(pid_t nPid, uid_t& nUid);
    // A process of the batch of events being read (event thread).
    struct SBatchProcess {
        pid_t nPid = 0;
        bool bKnown = false;   // nUid is its real user
        uid_t nUid = 0;
        bool bExcept = false;  // root runs one of the suite's programs
        uint32_t nFullLeft = 0;  // events of its user's still looked at in full this second
        uint32_t nFull = 0;      // looked at in full in this batch
    };
    // Each user's events looked at in full in the current second (any
    // reader thread; the budget lock): past kFullEventsPerSecond, her events
    // of files that wait in her turn are merged at the least cost.
    struct SBudget {
        int64_t nSecond = 0;
        uint32_t nFull = 0;
    };
    std::mutex m_budgetLock;
    std::unordered_map<uid_t, SBudget> m_budget;
    uint32_t FullEventsLeft(uid_t nUid);
    void ChargeFullEvents(uid_t nUid, uint32_t nFull);
    // Whether the file of an event's descriptor waits in nUid's turn, or is
    // being scanned there and the event adds nothing to that (the event then
    // needs no look of its own).
    // (An event through an overlay's own private mount, as learnt, is the
    // overlay's access: it too needs no look. The caller holds the mounts
    // lock, shared.)
    bool MergedAtLeastCost(int nFd, uid_t nUid, bool bWritten);
    // The same for an event of an ended process, in the turn and the share
    // of EndedTurnOf (counted there when it is looked at in full).
    bool MergedForOwner(int nFd, bool bWritten);
    // The turn an ended process's event waits in: a close after writing in
    // the file's owner's (only one she let write it could have written it);
    // an open in one turn of its own, kEndedOpenerTurn, since any user may
    // open another's readable files and end before the event is read.
    static uid_t EndedTurnOf(uid_t nOwner, bool bWritten);
    bool MergesInto(const SFileKey& key, uid_t nUid, bool bWritten) const;  // the pending lock held
    void LogBacklog();
    // Whether an event's file (open as nFd, reached through mount nMountId)
    // was reached through a mount some process uses (one of the monitor's
    // namespace, or of another), not through the mount an overlay made for
    // itself to reach its upper layer (the overlay's own access, on behalf
    // of a process whose own event names the overlay's file), told as
    // SOverlayUpper says. The caller holds the mounts lock, shared.
    bool ReachedThroughAMount(int nMountId, int nFd, const char* szPath, const struct stat& st);
    // Whether the name an event gave its file is the monitor's own name of
    // it: reached through a mount of the monitor's namespace, or leading to
    // the very file here without a link. Only such a name excludes a file:
    // one another namespace gives (a user's folder bound over an excluded
    // one, a file bound at an excluded name) is hers to shape. The caller
    // holds the mounts lock, shared.
    bool NameIsTheMonitors(int nMountId, const char* szPath, const struct stat& st);
    // Reads one batch of events and queues their files (any reader thread);
    // pnRead: the bytes of events read; pbOver: whether a user's events past
    // her share were merged (the reader then naps longer, so that the
    // kernel merges her next ones).
    int ReadEvents(size_t* pnRead, bool* pbOver);
    // A reader beside the event thread: reads while the event thread finds
    // a backlog, until the handler ends.
    void HelpReading();
    std::mutex m_helpLock;
    std::condition_variable m_helpCv;
    uint64_t m_nHelpRounds = 0;   // backlogs the event thread found
    bool m_bStopHelpers = false;
    // Threads reading events (the event thread among them).
    static size_t ReaderCount();
    CMsgQueue* m_pQueue = nullptr;
    std::shared_mutex m_fdLock;  // exclusive to close the group, shared to mark through it
    int m_nFanFd = -1;
    int m_nSigFd = -1;
    pid_t m_nOwnPid;
    std::atomic<bool> m_bFanRun{false};
    // Marks of the current start: pending until the event thread placed them
    // or gave up. Set by the event thread, waited for by the control thread.
    enum class EMarks { PENDING, PLACED, FAILED };
    std::mutex m_marksLock;
    std::condition_variable m_marksCv;
    EMarks m_eMarks = EMarks::PENDING;
    void SetMarks(EMarks eState, bool bOnlyIfPending);

    std::mutex m_exceptLock;
    std::vector<std::string> m_vecExceptDir, m_vecExceptFile, m_vecExceptExt;
    std::vector<std::string> m_vecSuiteFolders;
    struct SDecoyFile {
        std::string strPath;
        dev_t nDev;
        ino_t nIno;
    };
    std::vector<SDecoyFile> m_vecExceptDecoy;
    std::mutex m_pendingLock;
    // Queued, not taken yet: per file, the users in whose turns it waits
    // (most often one; at most one entry per user and file, each counted in
    // that user's share of the queue).
    std::unordered_map<SFileKey, std::vector<uid_t>, SFileKeyHash> m_pending;
    // Taken by a worker: per file, the user of each scan under way.
    std::unordered_map<SFileKey, std::vector<uid_t>, SFileKeyHash> m_scanning;
    // Written while a worker scans them in the writer's turn: the target to
    // queue after that scan, one per user.
    std::unordered_map<SFileKey, std::vector<SScanTarget>, SFileKeyHash> m_writtenWhileScanned;
    std::unordered_map<SFileKey, std::string, SFileKeyHash> m_lastNames;  // of files waiting or being scanned
    std::vector<std::string> m_vecMarkedMounts;  // mounts marked on their own (event thread only)
    std::unordered_set<dev_t> m_markedFs;        // file systems marked (event thread; fd lock)
    int m_nMountsFd = -1;                        // the mount table, polled for changes (event thread)
    // The mount table as the readers judge events against it: written by
    // the event thread (exclusive lock), read by every reader (shared).
    std::shared_mutex m_mountsLock;
    std::unordered_set<int> m_ownMounts;      // ids of the mounts of the monitor's own namespace
    std::vector<SOverlayUpper> m_vecOverlays;  // the overlays of the mount table
    std::atomic<bool> m_bBacklogLogged{false};
    std::mutex m_processLock;
    std::vector<std::string> m_vecExceptProcess;
    // Their identities as last read (under the process lock).
    std::vector<std::pair<dev_t, ino_t>> m_vecExceptIds;
    std::chrono::steady_clock::time_point m_tExceptIds{};
    bool m_bExceptIdsRead = false;

    std::atomic<uint64_t> m_nEvents{0};
    std::atomic<uint64_t> m_nQueued{0};
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<uint64_t> m_nMerged{0};

    // A close after writing whose file the kernel could not open for the
    // event (its user holds it under a lease): which file it was is not
    // told, so every clean judgement is forgotten, at most once each
    // kForgetCleanEvery (set by any reader, acted on by the event thread).
    std::atomic<bool> m_bForgetClean{false};
    std::chrono::steady_clock::time_point m_lastForget{};  // event thread only
    void ForgetCleanIfDue();
};

}  // namespace fbmon
