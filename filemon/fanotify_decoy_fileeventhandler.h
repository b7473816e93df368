#pragma once
// Ransomware decoys: one fresh folder under /root, /opt and the home folder
// of every login user, two sparse 10 MiB picture-named files in each, every
// decoy file marked for modification in a fanotify group of its own. A write
// by another process is handed to the decoy scanner, which knows a decoy by
// its identity alone (whatever name, link or mount the write came through)
// and acts against the writer only when the decoy counts against the
// writer's user (root, the user of the home it is in, or for /opt also a
// user with no decoy of his own); a decoy written by anybody else was aimed
// at him, and nobody is acted against. After either, every decoy is replaced
// by new ones with new names.
//
// Events are read and acted on while their writers still run, whatever else
// is going on: the decoy thread waits on its descriptors and does nothing
// but read events, tell hits and hold their writers (SIGSTOP through a
// pidfd, the moment the event is read, then what the writer runs is pinned);
// the grace before a writer's SIGKILL, the quarantine and the rows happen on
// the hit queue's threads (decoy_hit_queue.h), so that no number of one
// user's writers holds up another user's stop. A decoy opened for writing and
// closed counts as written (stores through a mapping, native AIO and
// truncation raise no modify event here); the decoys are marked again in a
// group that reports file ids (decoy_fid_watch.h), where an open by a process
// that can write one, and a truncation, are hits at once. A writer is judged
// once for all its events while it runs the same program (an exec makes it
// judged again), and one that was spared is judged again at each write it
// makes (never at each look that finds it holding the decoy). A decoy closed
// by a writer that has ended before its event was read is a hit as any
// other (reported, its program unknown), unless that writer was judged
// already.
// Re-arming (planting a new generation, then removing the old one,
// however much a user put into its folders) runs on a thread of its own
// beside it; the requests that arrive while it works are served by one more
// re-arm, and re-arms follow one another no faster than twice a second (so a
// replaced generation stays watched a while, however many writes ask). Every writer is acted against, not only the first: each pass reads
// the event queue until it is empty (a flood aside), the scanner keeps the
// last generations it was given, and the new generation is planted, handed
// to the scanner and marked (each decoy opened to others only once its mark
// is in place) before the old one is removed; the old one keeps its marks,
// so a process that still holds a replaced decoy open and writes it is seen
// and still counts.
// Every decoy of a kept generation is held open here; when the scanner
// forgets a generation its marks are removed, whatever became of its names
// (a link to one somebody kept, a descriptor handed on), so the group's
// marks stay within the generations kept. A forgotten decoy somebody kept a
// link to is emptied, and a home's is given to the user of the home.
//
// Decoys sit in folders other users can write to, so nothing here goes by
// name once made: each folder is created, opened O_DIRECTORY|O_NOFOLLOW and
// checked to be the empty root folder just made, then given mode 01777 (the
// sticky bit keeps others from removing or renaming the decoys); decoy files
// are created, written and marked through the folder's and their own
// descriptors, and removed with *at() calls on the held folder, so a folder
// replaced by a link never leads anywhere else. Names come from getrandom.
//
// Threads: the decoy thread plants the first generation and reads events;
// the re-arm thread and the hit queue's threads, started and joined by the
// decoy thread's loop, replace generations and remove the replaced ones, and
// end writers and handle hits; the control thread starts and stops and
// copies the folder list. The lists, the folder descriptors and
// the group descriptor are under one lock (m_lock), the re-arm requests and
// the replaced folders waiting for removal under another (m_rearmLock); the
// run flag is an atomic. Lock order: m_lock, m_rearmLock, the decoy scanner,
// the logger.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/decoy_fid_watch.h"
#include "filemon/decoy_hit_queue.h"
#include "filemon/decoy_files.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/pid_reuse.h"

struct pollfd;
struct fanotify_event_metadata;

namespace fbmon {

// Reads of the event queue one pass of the loop makes at most (8 KiB each).
constexpr int DECOY_EVENT_BATCHES_MAX = 256;

class CFanDecoyFileEvtHandler {
public:
    static CFanDecoyFileEvtHandler* GetInstance();
    CFanDecoyFileEvtHandler();
    ~CFanDecoyFileEvtHandler();

    int FanDecoy_Initialize();
    int FanDecoy_Finalize();
    void FanDecoy_StartFileEventsHandler();
    int FanDecoy_StopFileEventsHandler();
    void FanDecoy_CheckFileEventsHandlerRunning(bool& bRunning) const { bRunning = m_bDecoyRun.load(); }
    int FanDecoy_GetMonitoringDirectory(std::vector<std::string>& vecOut);
    int FanDecoy_DecoyScanStart();
    void FanDecoy_DecoyScanStop();
    // Replaces the current generation by a new one: the new decoys planted
    // and marked first, then the old ones removed (their marks left). When
    // the new one cannot be planted the old one stays. 0 or -1. (The decoy
    // loop does the same on its re-arm thread.)
    int FanDecoy_DecoyScanReplace();
    // Removes the decoy folders a killed monitor left in the candidate
    // parents and the login users' homes (never the current generation).
    // Run at start-up and when the decoys are switched off; returns how many
    // were removed.
    int FanDecoy_DeleteLeftoverDirectory();

    int FanDecoy_GetFilePathFromFD(int nFd, char* szOut, size_t nSize);
    int FanDecoy_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize);
    int FanDecoy_SignalEventsHandler(pollfd* pEntries);
    // pEntries: the signal, event and file-id group entries of the loop.
    int FanDecoy_FileEventsHandler(pollfd* pEntries);
    // Reads and handles events until the queue is empty (or
    // DECOY_EVENT_BATCHES_MAX reads, so a flood cannot hold the loop): the
    // writer of each hit is held at once and handed to the hit queue, which
    // the loop's threads serve (without them, the hits are handled here once
    // all is read). 0, or -1 after a record of another version.
    int FanDecoy_ReadEvents();
    // The one way in for a write to a decoy, whatever event source saw it:
    // the file of fstat st (szPath its name, for the logs) was written by
    // process nPid (pidfd: the process itself, invalid when the source gave
    // none; taken). Whether it is a hit, and whose, goes by the file's
    // identity and the writer's user; a hit's writer is held at once and
    // handed to the hit queue, and the decoys are replaced. bWriteSeen: the
    // source saw data written or the decoy held for writing (not only a
    // close after an open for writing); bOpen: what it saw is a hold alone
    // (a look found the writer able to write), no write of its own, which
    // does not have a spared writer judged again.
    // lookedFsUid: the writer's file-system uid as a look at its open read
    // it, which counts when it has ended by now.
    void FanDecoy_DecoyWritten(const char* szPath, const struct stat& st, pid_t nPid, q8::UniqueFd pidfd,
                               bool bWriteSeen, std::optional<uid_t> lookedFsUid = std::nullopt,
                               bool bOpen = false);
    // The decoy loop: waits on the signal and event descriptors and handles
    // events as they come, with the re-arm thread beside it for as long as it
    // runs.
    int FanDecoy_MainHandler();

    // Pins the writer of an event as the event is read, before anything
    // else: its process through a pidfd (the event's, else one opened for
    // the pid; nPidfd < 0 for none), when it started, its program, its ids
    // and an interpreter's script, kept only when the pinned process still
    // runs afterwards. A writer that has ended is left unknown. Takes nPidfd.
    void TakeWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer);

    // A decoy (open as decoyFd) that the file-id group saw truncated, or
    // opened by a process that can write it, by nPid (pidfd invalid when it
    // has ended; taken): told by its identity and judged by
    // FanDecoy_DecoyWritten as any write is, a write seen when nMask holds
    // FAN_MODIFY (lookedFsUid: as for FanDecoy_DecoyWritten). Called on the
    // decoy thread.
    void FanDecoy_HandleDecoyWriter(q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd, uint64_t nMask,
                                    std::optional<uid_t> lookedFsUid = std::nullopt);

    // How many marks the group holds (its descriptor's fdinfo); -1 when it
    // cannot be read (tests).
    int MarkCount();
    // The decoy files of the current generation (tests, probe).
    std::vector<std::string> DecoyFiles();
    // How many replaced folders wait for (or are in) removal (tests).
    size_t RetiredFolderCount();
    // Candidate parents other than the login users' homes (tests point them
    // at their own folders; the homes are left out when bHomes is false).
    void SetParents(const std::vector<SDecoyParent>& vecParents, bool bHomes) {
        m_vecParents = vecParents;
        m_bHomes = bHomes;
    }

private:
    // All under m_lock (the start, stop and copy of a generation).
    int FanDecoy_CreateAllMonitoringFilePath();
    int FanDecoy_CreateMonitoringDirectory();
    int FanDecoy_CreateDecoyFile();
    int FanDecoy_DeleteAllMonitoringFilePath();
    // The same for a generation held apart from the current one.
    int FanDecoy_DeleteAllMonitoringFilePath(std::vector<SDecoyFolder>& vecFolders, std::vector<SDecoyFile>& vecFiles);
    int FanDecoy_DeleteDecoyFile(std::vector<SDecoyFile>& vecFiles, const std::vector<SDecoyFolder>& vecFolders);
    int FanDecoy_DeleteMonitoringDirectory(std::vector<SDecoyFolder>& vecFolders);
    int FanDecoy_SetTargetsToMonitor();
    // The decoy's inode is marked through its open descriptor.
    int FanDecoy_AddFanotifyMark(int nFd, const char* szPath);
    int FanDecoy_RemoveFanotifyMark(const char* szPath);
    int FanDecoy_RemoveAllFanotifyMark();
    int FanDecoy_FlushFanotifyMark(const char* szPath);
    int FanDecoy_FlushAllFanotifyMark();
    // The decoy folders and marked files to the scanner (logged there).
    int FanDecoy_SetMonitoringDirectoryToScanner();
    // The decoys just made to the scanner as its current generation. Done
    // before any is marked: the event thread reads events meanwhile, and a
    // write to a marked decoy the scanner did not know yet would be taken for
    // no decoy's (and its mark removed). An unmarked one raises nothing and
    // stays root's alone.
    void PublishGeneration();
    // The reads of FanDecoy_ReadEvents.
    int ReadEventBatches();
    // One event of another process, with its descriptors.
    void FanDecoy_HandleEvent(const fanotify_event_metadata& meta, q8::UniqueFd eventFd, q8::UniqueFd pidfd);
    // The least TakeWriter does, all a hit needs told: the process through
    // its pidfd (the event's, else one opened for the pid; nPidfd < 0 for
    // none), when it started and its ids, kept only while the pinned process
    // still runs. Takes nPidfd.
    void TakeWriterUser(pid_t nPid, int nPidfd, SDecoyWriter& writer);
    // What a writer taken by TakeWriterUser runs, by identity (stat of
    // /proc/<pid>/exe, else of a live thread's /proc/<pid>/task/<tid>/exe:
    // neither needs its name), then its name where it can be read. bHit: a
    // hit's writer, so the program a loader runs (by what the process maps)
    // and an interpreter's script are looked for too, and a name too deep
    // for its link is read from its maps; without it (a write aimed at
    // another user, only logged, as often as the writer likes) only what
    // its exe link names, at a small fixed cost on the decoy thread.
    void PinProgram(SDecoyWriter& writer, bool bHit);
    // A hit's writer is held (SIGSTOP through its pidfd) the moment its user
    // is known to count, whether or not its program can be named, then what
    // it runs is pinned. Left held when it is to be ended (writer.eEnd
    // kNotYet), let go on otherwise (kLeft): decoy cleaning off, the kill
    // option off, or one of the suite's own processes.
    void HoldWriter(SDecoyWriter& writer);
    // Whether the writer of a hit was judged already for an earlier event
    // within kSeenWriterWindow of it: the same process (by its start time)
    // still in the same exec of the same file with the same script (any
    // exec, or its script written, makes it another writer), or, for
    // one that has ended since (before it was pinned, or while it was
    // looked at), the same pid. A writer that was spared is judged again at
    // a write of its own (bWrite), never for its hold alone, which keeps it
    // remembered.
    bool SeenWriter(const SDecoyWriter& writer, bool bWrite);
    // Records a writer just judged, with what it runs (one spared is judged
    // again at its next write, and one let go once the settings would end it).
    void RememberWriter(const SDecoyWriter& writer);
    // Whether nPid (the process of pidfd nPidfd) is a writer judged lately,
    // the same process by its start time, still running the same file (a
    // spared one is remembered for as long as its hold is seen). Reads
    // nothing of it otherwise.
    bool HeldAlready(pid_t nPid, int nPidfd);
    // Whether nPid (pidfd nPidfd) is a writer of a decoy that does not count
    // against it seen lately, the same process of the same user (or that
    // process, ended since, its pid given to no other meanwhile).
    bool SeenOtherHolding(pid_t nPid, int nPidfd);
    // Whether writers are remembered by pid (the pids given out are counted
    // then, at least every DECOY_PID_SAMPLE), and the count's sample.
    bool KeepsPids() const { return !m_seenWriters.empty() || !m_seenOthers.empty(); }
    void SamplePids();
    // Whether the remembered writer nPid is the process that started at
    // nStartTime and runs what it ran then.
    bool RunsAsSeen(pid_t nPid, unsigned long long nStartTime, int nPidfd) const;
    // Whether the settings have a hit's writer ended (cleaning and the kill
    // both on).
    static bool WouldEnd();

    // The descriptors of a generation's marked decoys, kept open as long as
    // the scanner keeps the generation, so that its marks can be removed when
    // it is forgotten, whatever became of the names.
    struct SMarkedDecoy {
        q8::UniqueFd fd;
        std::string strPath;
        SDecoyOwner owner;
    };
    // Removes the marks of a generation the scanner forgot; a decoy of it that
    // somebody kept a link to is emptied, and a home's is given to its user.
    void ForgetMarked(std::vector<SMarkedDecoy>& vecMarked);
    void ForgetAllMarked();

    // A generation taken out of the lists by a replacement.
    struct SRetired {
        std::vector<SDecoyFolder> vecFolders;
        std::vector<SDecoyFile> vecFiles;
    };
    // Plants, marks and publishes a new generation in place of the current
    // one, which goes to old (still planted and watched). Nothing is planted
    // when the decoys were switched off (old stays empty). 0 or -1 (the
    // current generation is left as it was).
    int PlantReplacement(SRetired& old);
    // Removes a replaced generation's decoys; its folders are left in old.
    void RemoveRetiredFiles(SRetired& old);
    // Removes one folder with whatever it holds, logged; 0 or its errno.
    int RemoveOneFolder(SDecoyFolder& folder);
    // Asks the re-arm thread to replace generation nGeneration (the current
    // one when a decoy of it was written): one more re-arm, however many ask,
    // and none once a re-arm has begun to replace it.
    void RequestRearm(uint64_t nGeneration);
    // The re-arm thread: serves the requests, and removes the replaced
    // folders one at a time between them (one between two re-arms once
    // kRetiredFoldersMax wait); at the end removes those still left.
    void RearmLoop();

    std::mutex m_lock;
    int m_nFanFd = -1;
    int m_nSigFd = -1;
    bool m_bReportPidfd = false;  // the group hands a pidfd with each event
    pid_t m_nOwnPid;
    std::atomic<bool> m_bDecoyRun{false};
    std::atomic<uint64_t> m_nGeneration{0};  // generations published so far (the current one's number)
    bool m_bStartAllowed = true;
    std::mutex m_rearmLock;  // the four below
    std::condition_variable m_rearmCv;
    bool m_bRearmWanted = false;               // the re-arm needed: a current decoy was written
    uint64_t m_nRearmFrom = 0;                 // the generation the last re-arm begun replaced
    bool m_bRearmStop = false;                 // the loop has ended
    std::deque<SDecoyFolder> m_retiredFolders;  // replaced, their decoys gone, waiting for (or in) removal
    // The kept generations' marked decoys, the newest first (under m_lock).
    std::deque<std::vector<SMarkedDecoy>> m_markedGenerations;
    // The decoy thread's own: the writers judged lately, by pid, with what
    // each ran (as its exe showed) and when it was judged (a later event
    // does not put that off).
    struct SSeenWriter {
        unsigned long long nStartTime = 0;
        SDecoyFileId runs;
        std::string strExecPrint;  // its exec (DS_ExecPrint)
        std::optional<SDecoyScriptId> script;
        std::chrono::steady_clock::time_point tFirst;
        // Let go as the settings stood (cleaning or the kill off): judged
        // again once they would end it.
        bool bLetGo = false;
        // Spared (one of the suite's own, run by root): judged again at each
        // write of its own; its window starts again at each look at its hold.
        bool bSpared = false;
        // The pids given out when it was last seen running: an event of a
        // process of its pid that has ended is its own only while no other
        // process may have had that pid since.
        CPidReuse::SMark pidMark;
    };
    std::unordered_map<pid_t, SSeenWriter> m_seenWriters;
    // The decoy thread's own: writers of decoys that do not count against
    // them seen lately, by pid, with their file-system uid, when last seen
    // and the pids given out then: a decoy such a writer closes as it ends,
    // read once it is gone, is its own (logged), not an unknown writer's hit,
    // unless another process may have had its pid since.
    // A look that finds such a writer holding its decoy again (a sweep's,
    // every round) while it runs as seen is passed over: its hold is logged
    // once.
    struct SSeenOther {
        uid_t nFsUid = 0;
        std::chrono::steady_clock::time_point tLast;
        CPidReuse::SMark pidMark;
        unsigned long long nStartTime = 0;  // (0: unknown)
        uid_t nCountedAs = 0;  // the user whose bound it counts in (RememberOther)
    };
    std::unordered_map<pid_t, SSeenOther> m_seenOthers;
    std::unordered_map<uid_t, size_t> m_seenOthersOf;  // how many of them each user's
    // Remembers (or renews) nPid as seen, within its user's bound.
    void RememberOther(pid_t nPid, const SSeenOther& seen);
    // Forgets the one at it; the one after it.
    std::unordered_map<pid_t, SSeenOther>::iterator ForgetOther(std::unordered_map<pid_t, SSeenOther>::iterator it);
    // Whether the remembered other writer nPid is still the process seen
    // (by its start time), of the same user: then its time is renewed.
    bool OtherStillRuns(pid_t nPid, SSeenOther& seen);
    // The kernel's pids given out, counted while writers are remembered (the
    // decoy thread's).
    CPidReuse m_pids;
    CDecoyHitQueue m_hits;  // the hits handed off the decoy thread
    // The decoys marked again in a group reporting file ids (truncations,
    // opens that can write); marked and unmarked with the group's own marks.
    CDecoyFidWatch m_fidWatch;
    std::vector<SDecoyFolder> m_vecFolders;
    std::vector<SDecoyFile> m_vecFiles;
    std::vector<std::string> m_vecMarked;
    std::vector<SDecoyParent> m_vecParents = {{"/root", SDecoyOwner{false, 0}}, {"/opt", SDecoyOwner{true, 0}}};
    bool m_bHomes = true;
};

}  // namespace fbmon
