#pragma once
// The decoy scanner: decides whether a modified file is one of the ransomware
// decoys and acts against the process that wrote it. A decoy is known by its
// identity alone (the device and inode of the event's descriptor), never by
// the name, link or mount the write came through: ransomware that reaches its
// files through a hard link it made, or through a mount of its own, still
// writes the decoy. A write is a hit when the decoy counts against the
// writer's user (its file-system uid, read as its event is read): root's
// writes count on every decoy, a home's decoys count against the user they
// were planted for, and the decoys of a shared folder (/opt) also against
// every user who has no decoy of his own (service accounts, users whose home
// got none). Decoys are writable by everyone, so a decoy linked into a
// shared folder, a link to one or a descriptor of one handed to another
// user's program could otherwise turn the monitor against that program: a
// decoy written by a user it does not count against has been aimed at him,
// and is logged and replaced with nobody acted against. Root and the users
// the shared decoys count against can still be aimed at that way; that is
// the price of catching their ransomware. With decoy cleaning on, the writer
// of a hit is ended (through a pidfd taken when its event was read, so never
// another process that got its pid); its program is copied to quarantine by
// q8mdd (which copies that very file, by its device and inode, or nothing)
// and deleted only when it is the writer's user's own, a file that user
// could have removed: root acts for a user only on what is his, so a program
// of another user's (or root's, or a system program) that the writer ran is
// kept and reported, and so is one the writer no longer ran when it was
// stopped. A virus-log and, for a program dealt with, a statistics row are
// sent; with cleaning off the hit is only reported. Pid 1, the monitor itself
// and a process running one of the suite's programs as root are never acted
// against; a user's process counts against its user whatever file it runs
// (the suite's, with a library of hers preloaded). For an interpreter the
// script its command line names is recorded beside the program (and left
// alone). A writer in a mount namespace of its own names its files as its
// mounts place them: those names are made the monitor's before anything is
// logged, copied or removed by them (DS_NameInMonitorsMounts), and one that
// cannot be is marked as its namespace's and acts on nothing. A writer that
// had ended before its event was read is still reported, as "unknown" with
// the decoy it wrote (nothing is left to act against), when its event shows
// a write. No scan engine is involved; every
// row names "Malware/RKW.Ransom".
//
// The scanner tells writes apart by the current generation of decoys and by
// the last ones it replaced: a writer that opened a decoy before it was
// replaced and writes it afterwards still counts. An inode number a decoy
// had is never taken for that decoy once another file has it: only the decoy
// group's marked inodes raise the events handed here, the decoy handler
// holds every decoy of a kept generation open (so its inode stays its own)
// and removes its marks when the generation is forgotten, and a new decoy
// that gets an old one's number is told by the generation looked at first
// (the newest).
//
// Threads: DS_IsDecoy and DS_ClassifyFile run on the decoy thread as an
// event is read, DS_LogWrite and DS_CleanFile on the hit queue's cure thread
// (or the decoy thread without it); the list setters where a generation is
// planted (the decoy thread before its loop, the re-arm thread after),
// DS_SetCureOptions on the control thread (atomics). The generations are
// under the scanner's own lock, taken inside the decoy handler's lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/mount_paths.h"

namespace fbmon {

constexpr const char* DECOY_DETECTION_NAME = "Malware/RKW.Ransom";
constexpr int DECOY_QUARANTINE_TRIES = 3;
// The program of a writer that had ended before its event was read.
constexpr const char* DECOY_UNKNOWN_PROGRAM = "unknown";
// Longest path text a virus-log request carries.
constexpr size_t DECOY_REPORT_PATH_MAX = 4095;
// Longest path a quarantine request carries (its field, less the NUL).
constexpr size_t DECOY_QUARANTINE_PATH_MAX = 4095;
// Files taken beside a writer's program, at most, when what it runs is told
// through a loader (other programs of its user's that it maps): its process
// chooses how many it maps, so past this the rest are kept and its hit is not
// cleaned.
constexpr size_t DECOY_ALSO_TAKEN_MAX = 8;
// Longest program path taken from the kernel when its link cannot name it
// (deeper than a page): a program deeper still is stopped all the same, but
// left unnamed, and so kept. As long as a decoy log line is kept whole.
constexpr size_t DECOY_PROGRAM_PATH_MAX = 65536;

// One decoy file by identity.
struct SDecoyFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const SDecoyFileId&) const = default;
};

// Whose writes of a decoy count (root's count on every decoy).
struct SDecoyOwner {
    bool bShared = false;  // a shared folder's: also every user with no decoy of his own
    uid_t nUid = 0;        // otherwise the user it was planted for (0: root's own)
};

// One decoy: its identity, its own path (as the kernel names the file
// reached through its own name in its own folder; what the logs and rows
// show) and whom it counts against.
struct SDecoyEntry {
    std::string strPath;
    SDecoyFileId id;
    SDecoyOwner owner;
};

// One generation of decoys, as planted and marked together.
struct SDecoyGeneration {
    std::vector<SDecoyEntry> vecDecoys;
    std::vector<uid_t> vecOwners;  // users with a decoy of their own in it, sorted
};

// Generations a write is told apart by, the current one included: the
// current one and the last ones it replaced (a generation is replaced after
// each hit, so the writers of a burst that opened their decoys together may
// write to a few).
constexpr size_t DECOY_GENERATIONS_KEPT = 4;

// What a write to a decoy's file is.
enum class EDecoyWrite {
    kNone,        // not a decoy of a kept generation
    kHit,         // a decoy, by a user it counts against (or by a writer that had ended)
    kNotItsUser,  // a decoy, by a user it does not count against
};

// A write as DS_ClassifyWrite tells it.
struct SDecoyMatch {
    EDecoyWrite eWrite = EDecoyWrite::kNone;
    bool bCurrent = false;  // a decoy of the current generation, else of one replaced
    std::string strDecoy;   // the decoy's own path
};

// Whether a write to a decoy of owner, in a generation whose users with
// decoys of their own are vecOwners (sorted), counts against a writer of
// file-system uid nFsUid.
bool DS_CountsAgainst(const SDecoyOwner& owner, const std::vector<uid_t>& vecOwners, uid_t nFsUid);

// The write to the file of identity id by a writer of file-system uid fsUid
// (none when the writer had ended before its event was read: nothing can be
// acted against then, and the write is reported as a hit of an unknown
// writer). vecGenerations holds the current generation first, then the
// replaced ones, newest first. Which name, link or mount the write went
// through, and how many links the file has, do not matter.
SDecoyMatch DS_ClassifyWrite(const SDecoyFileId& id, const std::optional<uid_t>& fsUid,
                             const std::vector<SDecoyGeneration>& vecGenerations);

// Who a process is, as the kernel checks its file access.
struct SDecoyIds {
    uid_t nRealUid = 0;
    uid_t nFsUid = 0;
    std::vector<gid_t> vecGroups;  // its file-system gid and its supplementary groups
    uid_t nEffUid = 0;
};
// Groups of a process looked at at most (the kernel's own bound).
constexpr size_t DECOY_GROUPS_MAX = 65536;
// The ids of a process from the text of its /proc status file (its "Uid:",
// "Gid:" and "Groups:" lines). false when the Uid or Gid line is missing or
// invalid; a Groups line that is (a text cut short) gives no supplementary
// group.
bool DS_ParseIds(std::string_view status, SDecoyIds& out);

// How a writer's process is ended.
enum class EDecoyEnd {
    kNotYet,  // not tried: DS_CleanFile ends it when the options say so
    kEnded,   // ended (or gone) before its hit was handled
    kFailed,  // could not be ended
    kLeft,    // not to be ended (the options said so when its event was read)
};

// The process that wrote a decoy, pinned when its event was read.
// An interpreter's script as a writer ran it: its path, its file and when
// the file last changed.
struct SDecoyScriptId {
    std::string strPath;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
};

// What a writer in a mount namespace other than the monitor's (or in one
// that could not be told) names its files by, pinned while it was held:
// until DS_NameInMonitorsMounts, its program's and script's names are its
// namespace's, which may lead elsewhere here or nowhere.
struct SDecoyMountView {
    CMountInfoPin mountinfo;  // its mountinfo, open (empty when it could not be pinned)
    std::string strRoot;      // its root folder as its namespace names it ("" when unknown)
    int nProgramMount = -1;   // the mount its program was reached through (-1 when unknown)
    // Its script as its namespace names it ("" when none or unknown), the
    // file and the mount it was reached through.
    std::string strScript;
    std::optional<SDecoyFileId> scriptId;
    int nScriptMount = -1;
};

// The mark before a name that only the writer's own mount namespace gives
// (one the monitor could not find its own name for): no path of the
// monitor's begins so, and nothing is removed or copied by it.
constexpr std::string_view DECOY_OTHER_MOUNTS_MARK = "[its mount namespace] ";

struct SDecoyWriter {
    pid_t nPid = 0;
    q8::UniqueFd pidfd;      // the process itself; invalid when it had ended
    unsigned long long nStartTime = 0;  // when it started (clock ticks after boot), 0 when unknown
    std::string strProgram;  // its program file ("" when unknown)
    bool bProgramKnown = false;  // strProgram names it (and bIdentityKnown)
    // stProgram is the file it runs, through /proc/<pid>/exe or a live
    // thread's: known even when no name of it can be read (its main thread
    // gone, a path longer than a page).
    bool bIdentityKnown = false;
    struct stat stProgram {};
    // It ran another program, or changed its user, between its event's read
    // and its stop: what it runs now may not be what wrote.
    bool bProgramChanged = false;
    std::string strScript;     // the script an interpreter runs ("" for none)
    std::string strDecoyFile;  // the decoy it wrote, once it is a hit
    std::optional<uid_t> fsUid;  // its file-system uid, while it ran
    std::optional<SDecoyIds> ids;  // all its ids, while it ran
    bool bStopped = false;     // held with SIGSTOP when its event was read, to be ended
    EDecoyEnd eEnd = EDecoyEnd::kNotYet;
    // What /proc/<pid>/exe showed when it was pinned (the dynamic loader
    // for a program run through it, whose file stProgram is then): an exec
    // changes it.
    SDecoyFileId runs;
    // Its exec when it was pinned (DS_ExecPrint), and the identity and
    // change time of its script then: any exec, or a script written since,
    // makes it another writer.
    std::string strExecPrint;
    std::optional<SDecoyScriptId> script;
    // Spared when its hit was told (root running one of the suite's
    // programs, a protected daemon): let go, and judged again at its next
    // write.
    bool bSpared = false;
    // Set for a hit's writer whose mount namespace is not the monitor's (or
    // could not be told), until its names are made the monitor's.
    std::optional<SDecoyMountView> mountView;
    // When what it runs was told through a loader (the system's, or a file
    // that runs alone): the other files of its user's it ran, each by the
    // path its mapping shows ("" when none does) and its identity, taken like
    // its program (the file that runs alone it was started as, when hers, and
    // every other program of hers it maps), at most DECOY_ALSO_TAKEN_MAX.
    struct SAlsoTaken {
        std::string strPath;
        struct stat st {};
        // The link of /proc it was reached by while the writer was held, and
        // the mount it lies in (for a writer of another mount namespace;
        // -1 when unknown).
        std::string strLink;
        int nMount = -1;
    };
    std::vector<SAlsoTaken> vecAlso;
    // Files of its user's it maps that are kept, and so leave its hit not
    // cleaned: how many, and the paths of the first DECOY_ALSO_TAKEN_MAX.
    struct SAlsoKept {
        size_t nCount = 0;
        std::vector<std::string> vecNamed;
    };
    // Those past the bound.
    SAlsoKept alsoOver;
    // Her shared objects with an entry point: a loader may have run one
    // (not told from a library, so not removed).
    SAlsoKept alsoMayHaveRun;
    // What else it maps could not be told (its maps, or a file they name,
    // past what is read): nothing more was taken, and its hit is never
    // reported cleaned.
    bool bLoadedUntold = false;

    // The program as logged: its path, or "unknown".
    std::string ProgramText() const { return bProgramKnown ? strProgram : DECOY_UNKNOWN_PROGRAM; }
};

// For a writer whose names are its own mount namespace's (mountView), the
// monitor's names of its program and script: the name it showed when that
// leads here to the very file, else the name its mount and file system's
// folder give here and that leads to it; else its own name behind
// DECOY_OTHER_MOUNTS_MARK. Its view is let go. Nothing for other writers.
void DS_NameInMonitorsMounts(SDecoyWriter& writer);

// Whether a writer could have removed its program file, so that removing it
// is acting for the writer's user on what is his: the file is owned by the
// writer's file-system uid, which is also its real uid (a program another
// user's setuid bit runs is not the writer's), and the folder holding it lets
// that user remove it (his own folder, or one whose permissions, for the
// class the user is in, give write and search). Root could have removed any
// file of root's. Any other file is somebody else's and is kept.
bool DS_IsWritersOwnProgram(const struct stat& stProgram, const struct stat& stFolder, const SDecoyIds& ids);

// A system program: a file owned by root that neither group nor others may
// write, in folders that are all root-only from "/" down
// (bFoldersRootOnly, as q8::OpenParentRefusingUserLinks tells): nobody but
// root could have put it there, so no user can make the monitor delete it.
// /tmp, /var/tmp and /dev/shm never qualify. Its process is ended like any
// other; the file is kept and reported.
bool DS_IsSystemProgram(const struct stat& stProgram, bool bFoldersRootOnly);

// Whether a writer ran as root (real and effective uid 0) when its event was
// read: only such a process can be one the monitor spares.
bool DS_RunsAsRoot(const SDecoyWriter& writer);

// Calls f(arg, start) for each argument of a command line as
// /proc/<pid>/cmdline gives it (NUL-separated) after argv[0], start being
// where arg begins in cmdline, at most nMax of them, until f returns false.
template <typename F>
void DS_ForEachArgument(std::string_view cmdline, size_t nMax, F&& f) {
    size_t pos = cmdline.find('\0');  // argv[0]
    for (size_t n = 0; pos != std::string_view::npos && pos + 1 < cmdline.size() && n < nMax; ++n) {
        const size_t start = pos + 1;
        pos = cmdline.find('\0', start);
        if (!f(cmdline.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start), start))
            return;
    }
}

// The script an interpreter's command line names (the arguments as
// /proc/<pid>/cmdline holds them, each ended by NUL): for a program whose
// name is a shell, python, perl, ruby, node, php or lua, the first argument
// that is not an option and that isFile accepts, unless an option before it
// says the code comes from the command line (sh -c, python -c/-m, perl -e...).
// "" for other programs and when there is none.
std::string DS_ScriptArgument(std::string_view strProgram, std::string_view cmdline,
                              const std::function<bool(const std::string&)>& isFile);

// What marks one exec of a process, from its stat text and its command line:
// where its program's code, stack, arguments and environment were placed
// (fields 26-28 and 48-51 of /proc/<pid>/stat, which every exec sets anew
// for the new address space) and the command line itself (the same with
// address randomisation off: then only another program or other arguments
// tell). "" when the stat text holds no such fields.
std::string DS_ExecPrint(std::string_view stat, std::string_view cmdline);

// The path text of the writer's virus-log row: its program; with the script
// of an interpreter, "<program> (script: <script>)"; for a writer whose
// program is unknown, "unknown (decoy file: <decoy>)". Never longer than a
// request carries (the script or decoy is left out rather than cut; a
// program too long itself keeps its head and tail around a mark of the cut).
std::string DS_ReportedPath(const SDecoyWriter& writer);

class CFanotifyDecoyScanner {
public:
    static CFanotifyDecoyScanner* GetInstance();

    // Sets up the decoy scan and virus loggers; also takes the install path
    // (the root-owned programs of its bin/ folder are the suite's, known by
    // identity, learnt now; a process running one as root is never acted
    // against).
    int DS_SetLog(const char* szLogDir, int nLevel, int nSizeMiB);
    void DS_SetCureOptions(int nCure, int nKill, int nQuarantine);
    // The decoy folders and marked files, logged: a write is told apart by
    // the decoys alone (DS_SetMonitorDecoys), so neither list is kept.
    int DS_SetMonitorDirectory(const std::vector<std::string>& vecDirs);
    int DS_SetMonitorLists(const std::vector<std::string>& vecFiles);
    // A new current generation of decoys; the one it replaces is kept among
    // the replaced ones (DS_ClassifyWrite), the oldest beyond
    // DECOY_GENERATIONS_KEPT forgotten.
    int DS_SetMonitorDecoys(SDecoyGeneration generation);
    // Forgets every generation (tests).
    void DS_ClearMonitorDecoys();
    // The install folder of the suite ("" for none).
    void DS_SetInstallPath(const std::string& strPath);

    // Whether a file of identity id is a decoy of a kept generation (whose
    // write is a hit or not by the writer's user: DS_ClassifyFile).
    bool DS_IsDecoy(const SDecoyFileId& id) const;
    // The write by writer to the file of fstat st, as DS_ClassifyWrite says
    // with the kept generations; nothing is logged.
    SDecoyMatch DS_ClassifyFile(const struct stat& st, const SDecoyWriter& writer) const;
    // What the write to szFile (the path of the event's descriptor; pSt its
    // fstat, nullptr when unknown) by writer is, as DS_ClassifyFile says,
    // logged as DS_LogWrite does.
    int DS_ScanFile(const char* szFile, const struct stat* pSt, const SDecoyWriter& writer, SDecoyMatch& match);
    // Logs a write to szFile told apart as match: on a hit the writer's
    // process information goes to the decoy virus log; a decoy written by a
    // user it does not count against is logged with the decoy's path and the
    // writer's pid, user and program. 0, or -1 for a path without '/' or a
    // writer's program that cannot be looked at.
    int DS_LogWrite(const char* szFile, const SDecoyWriter& writer, const SDecoyMatch& match);
    // Whether the writer is spared whatever the options: pid 1, the monitor,
    // and a process that runs as root (DS_RunsAsRoot) a protected daemon or
    // one of the suite's programs (by identity). Any other user's process is
    // judged whatever file it runs; nothing is read for one.
    bool DS_Spared(const SDecoyWriter& writer) const { return ProtectedReason(writer) != nullptr; }
    // Acts against the writer as the options say: ends it (unless that was
    // done or decided when its event was read: writer.eEnd), then copies its
    // program to quarantine and removes it when it is the writer's own
    // (DS_IsWritersOwnProgram) and no system program; anyone else's program is
    // kept and reported. The files taken beside it (writer.vecAlso) go the
    // same way, each on its own; the row names the program and is cleaned
    // only when every file taken went. The result is that of the program's
    // removal (0 when removed or nothing was to be removed).
    int DS_CleanFile(const SDecoyWriter& writer, bool& bDone);

    int GetCureOption() const { return m_nCure.load(); }
    int GetKillOption() const { return m_nKill.load(); }

private:
    // What becomes of a hit writer's program.
    enum class EProgramFate {
        kRemove,       // the writer's own: copied and removed
        kSystem,       // a system program: kept
        kOthers,       // somebody else's: kept
        kChanged,      // it ran another program by the time it was stopped: kept
        kUnreachable,  // its path does not lead to it from here: nothing copied or removed, a failed cure
    };
    // Why the writer is never acted against, or nullptr.
    const char* ProtectedReason(const SDecoyWriter& writer) const;
    // What becomes of a file the writer ran (its program, or another taken
    // with it): strPath as the writer saw it, stFile its identity and owner
    // as pinned.
    EProgramFate ProgramFate(const SDecoyWriter& writer, const std::string& strPath,
                             const struct stat& stFile) const;
    // Why a file of that fate is kept (nullptr for one removed).
    static const char* WhyKept(EProgramFate eFate);
    // Stops the writer, finds and stops what shares its memory, kills them
    // all and waits until every one is gone: 0, or an errno (ETIMEDOUT: not
    // gone within DECOY_END_WAIT_MS; ESRCH: not to be ended, or what shares
    // its memory not told).
    int EndWriter(const SDecoyWriter& writer);
    // Removes the file from its folder only while the entry is still the
    // file the writer ran; 0 only when that file has no name left, else an
    // errno. When a name was unlinked but the file stays (its name changed
    // in between, or another name holds it), szKept says why.
    int RemoveProgram(const SDecoyWriter& writer, const std::string& strPath, const struct stat& stFile,
                      const char*& szKept);
    // Copies a file of the writer's own to quarantine (when the options say
    // so) and removes it, never without its copy: whether it was removed;
    // nResult gets the removal's result.
    bool QuarantineAndRemove(const SDecoyWriter& writer, const std::string& strPath, const struct stat& stFile,
                             int& nResult);
    // Takes the files taken beside the writer's program, each as its program
    // is: whether every one was removed or kept as a system program, and
    // none of hers was kept (past the bound, or a shared object of hers that
    // a loader may have run).
    bool TakeAlso(const SDecoyWriter& writer);

    std::atomic<int> m_nCure{0};
    std::atomic<int> m_nKill{0};
    std::atomic<int> m_nQuarantine{0};

    mutable std::mutex m_lock;  // the generations
    std::vector<SDecoyGeneration> m_vecGenerations;  // the current one first
};

}  // namespace fbmon
