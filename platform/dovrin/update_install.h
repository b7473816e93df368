#pragma once
// Puts the staged files of an update in place as one transaction that holds
// across a kill, a power cut and a full disk.
//
// A copy step writes its journal before it touches anything (Begin): at first
// it names no file, so a copy step cut short even then is found and reported.
// Each file the update replaces is then kept in the backup folder of the work
// folder (a second link to it, which takes no room, or a synced copy where
// the backup folder is on another file system), and the journal is written
// again, naming every file the update replaces (with the identity of the file
// it replaces), adds, and every folder it makes for them, the backups on disk
// first. The staged files then go in by rename (a copy through a temporary
// file only across file systems). The journal goes only when the update holds
// (Commit) or when every file it names is back as it was (CloseJournal).
// Until then whatever starts next finds it (FindJournal) and puts the old
// files back (Restore) before the engine runs on them: the way back is again
// links and renames, so it needs no free room, and it keeps the backup until
// the journal is closed, so a way back cut short can be done again. A way
// back that cannot put every file back keeps the journal and the backup, is
// reported once (KeepJournal), and is tried again at the next start.
//
// A copy step that failed leaves its ErrNo in the work folder (the name of an
// empty file, or of the journal it closed) until the resident daemon has
// written it into its own log (PendingFailure, then DropFailures when the
// daemon says so). Every step syncs what it wrote before the next one relies
// on it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "platform/dovrin/tree_files.h"

namespace dovrin {

// Names in the work folder.
inline constexpr const char* kBackupName = "backup";
inline constexpr const char* kJournalName = "copy.journal";
// A journal whose files could not all be put back, reported as such once.
inline constexpr const char* kJournalReportedName = "copy.journal.reported";
// "copy.failed.<ErrNo>": a failed copy step not yet reported to the daemon.
inline constexpr const char* kFailedPrefix = "copy.failed.";
// Put there by the resident daemon before it hands over to a copy step, and
// gone once that copy step's journal is in or its failure recorded: a copy
// step that dies before its journal is in is still known to have been asked
// for (CopyRequested).
inline constexpr const char* kCopyRequestedName = "copy.requested";
// Beside the journal once the service the copy step started runs the new
// engine, before the commit: a copy step that dies between the two is
// committed by whatever settles it, never taken back.
inline constexpr const char* kCopyCheckedName = "copy.checked";
// The copy mark, kept outside the work folder (an administrator may empty
// that by hand, and the journal goes with it), in the install folder's
// kCopyMarkFolder: "copy.begun" names the copy step's id from before the
// first file of the install is replaced until the install holds a whole set
// again, when it becomes "copy.ended" (the commit or the way back is done,
// its journal about to go) and then goes. A begun mark that outlives its
// journal is a copy step cut short that nothing can take back: the install
// holds part of an update. Once that is recorded the mark is "copy.stuck",
// so that it is reported once, until the set is whole again (reinstall).
// The ended mark of a way back also says the ErrNo it ended with (a second
// line, "failed <ErrNo>"): a way back cut short once it had ended its mark,
// its work folder then emptied, is still reported (EndedMarkFailure).
inline constexpr const char* kCopyMarkFolder = "dovrin/conf";
inline constexpr const char* kCopyBegunName = "copy.begun";
inline constexpr const char* kCopyEndedName = "copy.ended";
inline constexpr const char* kCopyStuckName = "copy.stuck";
// A mark holds an id, a short line.
inline constexpr size_t kCopyMarkBytesMax = 128;
// A journal names at most as many files as a tree holds; a line at most a path.
inline constexpr size_t kJournalBytesMax = 16 * 1024 * 1024;

enum class ECopyMark {
    kNone,    // no copy step has begun to change the install (or its end is done)
    kBegun,   // one has, and its journal speaks for it while there is one
    kEnded,   // one has put a whole set back or in; its mark is a leftover
    kStuck,   // one whose journal is gone, recorded as such (ErrNo 16) once
};

enum class EJournal {
    kNone,        // no copy step was cut short
    kFound,       // one was: Restore puts its files back
    kReported,    // one whose files could not all be put back; that was reported
    kUnreadable,  // a journal that cannot be read (strWhy): nothing can be put back by it
};

class CUpdateInstall {
public:
    // strStage: the staged files; strInstall: where they go; strWork: the
    // downloader's work folder, which holds the backup and the journal;
    // strMarkDir: where the copy mark goes (outside the work folder).
    CUpdateInstall(std::string strStage, std::string strInstall, std::string strWork, std::string strMarkDir);

    // Called with "kept" once the replaced files are kept and before the
    // journal names them, "mark:sync" once the copy mark is written, before
    // its sync, "install:N" before the N-th file goes in and
    // "restore:N" before the N-th file goes back (1 the first), "close:ended"
    // and "commit:ended" once the copy mark is ended, before the journal
    // goes: where a test stops.
    void SetStepHook(std::function<void(const std::string&)> fn) { m_fnStep = std::move(fn); }

    // The copy step begins: a journal that names no file yet, on disk. False
    // with why (nothing was touched then).
    bool Begin(std::string& strWhy);
    // Installs each staged file over its target. Nothing is replaced before
    // every staged file is one root vouches for, every target is a regular
    // file, a folder (replaced whole by the file: it goes into the backup by
    // a rename, so the backup must be on its file system) or absent, every
    // file in the way of a folder the update makes (a file that becomes a
    // folder) is kept as a replaced file, every replaced file is kept and the
    // journal naming them is on disk; a failure up to there leaves the install folder as it was
    // (and the journal, after Begin, naming nothing). After it a failure
    // leaves the journal for Restore. False with why.
    bool Apply(const std::vector<std::string>& files, std::string& strWhy);
    // Whether a journal names what Apply or FindJournal found to take back.
    bool Journalled() const { return m_bJournalled; }
    // Whether that journal's failure to put every file back was recorded before.
    bool Reported() const { return m_bReported; }
    // Whether the journal FindJournal found is of a copy step whose checks
    // had passed (MarkChecked) when it ended.
    bool Checked() const { return m_bChecked; }

    // Looks for the journal of a copy step that did not end; loads it.
    EJournal FindJournal(std::string& strWhy);

    // Puts back every file the journal names as replaced and removes every
    // file it names as added, last first, and the temporary files of a copy
    // cut short beside them, then the folders it made that are empty again.
    // A replaced file goes back as a second link to its backup (or a copy of
    // it), and the backup stays: each step can be done again, and a way back
    // cut short is finished by the next one. A file whose backup is gone is
    // back only when the file at its name is the very one the update
    // replaced. False with why when a file could not go back (the others
    // still do).
    bool Restore(std::string& strWhy);
    // After a Restore that put everything back: the journal becomes the record
    // of the failed copy step nErrNo, and the backup goes. False with why when
    // the record cannot be made (the journal stays then).
    bool CloseJournal(int nErrNo, std::string& strWhy);
    // After a Restore that did not (or a journal that cannot be read): nErrNo
    // is recorded for the daemon unless this journal's failure was recorded
    // before; journal and backup stay for the next start. False when the
    // record cannot be made.
    bool KeepJournal(int nErrNo);

    // The service started on the installed files runs their engine: said on
    // disk beside the journal before the commit. False with why.
    bool MarkChecked(std::string& strWhy);

    // The update holds: the records of earlier failed copy steps go (the
    // update supersedes them), then the journal (from then on the new files
    // are the install), then the backup. False with why when the journal stays.
    bool Commit(std::string& strWhy);

    // Files Apply installed so far.
    const std::vector<std::string>& Installed() const { return m_installed; }
    // The files the journal FindJournal found names as replaced or added.
    std::vector<std::string> Files() const;

private:
    // kReplacedFolder: a folder the update replaces by a file, moved whole
    // into the backup as the file goes in (its identity that of the folder).
    enum class EKind { kReplaced, kAdded, kFolder, kReplacedFolder };
    struct SEntry {
        std::string strRel;
        EKind eKind = EKind::kAdded;
        // A replaced file the update puts a folder in place of: removed, not
        // replaced by a staged file (not journalled: the way back is a
        // replaced file's).
        bool bRetired = false;
        // A replaced file: the identity of the file the update replaced, kept
        // in the backup (unknown in a journal of the first form).
        bool bIdentity = false;
        dev_t nDev = 0;
        ino_t nIno = 0;
    };

    std::string Target(const SEntry& e) const { return m_strInstall + "/" + e.strRel; }
    // Where e is kept in the backup, as the system calls take it (through a
    // descriptor of its folder in the backup; with bMake that folder is made
    // when missing; false with errno), and as it is named in what is said.
    bool BackupAt(const SEntry& e, bool bMake, SPathIn& at) const;
    std::string BackupName(const SEntry& e) const;
    // The backup folder, open (-1 with errno when it cannot be).
    int BackupFd() const;
    // Writes the folders strRel of the backup (and those above them) to disk.
    bool SyncBackupFolders(const std::set<std::string>& folders, std::string& strWhy) const;
    std::string JournalPath() const;
    bool KeepOld(const SEntry& e, std::string& strWhy);
    // szSyncPoint: the step hook's point just before the journal's sync.
    bool WriteJournal(const std::vector<SEntry>& entries, std::string& strWhy, const char* szSyncPoint);
    // The copy mark: begun, on disk, before the first file is replaced.
    bool WriteBegunMark(std::string& strWhy);
    // The install holds a whole set again: the begun (or stuck) mark becomes
    // the ended one, on disk, before the journal goes; then it goes. nFailed:
    // the ErrNo of a way back, which the ended mark then carries (0: a commit).
    bool EndMark(std::string& strWhy, int nFailed = 0);
    void DropEndedMark();
    bool PutBack(const SEntry& e, std::string& strWhy);
    bool PutBackFolder(const SEntry& e, std::string& strWhy);
    bool ParseJournal(const std::string& text);

    std::string m_strStage;
    std::string m_strInstall;
    std::string m_strWork;
    std::string m_strMarkDir;
    std::function<void(const std::string&)> m_fnStep;
    std::vector<SEntry> m_entries;  // what the journal names, in the order they go in
    std::vector<std::string> m_installed;
    bool m_bJournalled = false;
    bool m_bReported = false;  // the journal is the reported one
    bool m_bChecked = false;   // the journal's copy step passed its checks
    mutable q8::UniqueFd m_fdBackup;  // the backup folder (BackupFd)
};

// Records the failed copy step nErrNo for the daemon where nothing was
// replaced (no journal): an empty file, which takes no room. False with errno.
bool RecordFailure(const std::string& strWork, int nErrNo);
// The ErrNo of the failed copy step the daemon has not been told of yet (the
// one recorded last), 0 when there is none. pId: set to the record's id, a
// text no other record has had (its inode and change time), which the daemon
// logs with the failure, so that a record that outlives the report (a power
// cut before DropFailures) is known as told.
int PendingFailure(const std::string& strWork, std::string* pId = nullptr);
// The daemon has been told: the records go.
void DropFailures(const std::string& strWork);

// The copy mark in strMarkDir; pId: set to the id it names ("" when none).
// (A mark whose write was cut short is cleared by FindJournal, under the work
// folder's lock.)
// A mark that is not a regular file of this process's user is none of this
// program's (kNone).
ECopyMark FindCopyMark(const std::string& strMarkDir, std::string* pId = nullptr);
// A begun mark whose journal is gone, its failure recorded: it becomes the
// stuck one, on disk. True when there was no begun mark. False with errno.
bool MarkCopyStuck(const std::string& strMarkDir);
// The install holds a whole set again without a journal (reinstall): every
// copy mark goes, on disk. False with errno.
bool DropCopyMarks(const std::string& strMarkDir);
// The ErrNo the ended mark in strMarkDir says its way back ended with; 0 for
// the end of a commit, of a mark of before that line, or for none.
int EndedMarkFailure(const std::string& strMarkDir);

// Whether the resident daemon handed over to a copy step that has neither
// written its journal nor recorded its failure yet.
bool CopyRequested(const std::string& strWork);
// That copy step's journal is in, or its failure recorded: the mark goes,
// on disk. False with errno.
bool DropCopyRequest(const std::string& strWork);

// The work folder's lock: a copy step holds it from start to end, and nothing
// else finishes or undoes a copy step while it is held. The kernel lets it go
// with the process, however that ends.
class CWorkLock {
public:
    enum EResult { kTaken, kBusy, kNoFolder };
    // Takes it without waiting; kNoFolder when the work folder cannot be opened (errno).
    EResult TryLock(const std::string& strWork);
    // Takes it, waiting at most within for its holder to let it go;
    // fnWaiting is called once when it has to wait.
    EResult Lock(const std::string& strWork, std::chrono::milliseconds within,
                 const std::function<void()>& fnWaiting = {});
    // Takes over the lock a copy step's starter took for it before it stopped
    // the service (its descriptor named in kWorkLockFdEnv, which is removed
    // from the environment): so no start that runs between the service's stop
    // and this copy step takes the update it was handed for one whose copy
    // step died. kTaken when the descriptor is the work folder's and holds its
    // lock; kBusy (nothing adopted) otherwise.
    EResult Adopt(const std::string& strWork);
    void Release() { m_fd.reset(); }

private:
    q8::UniqueFd m_fd;
};

// Who holds the work folder's lock, where that is a reinstall: it writes its
// pid and start time into kReinstallNoteName once it holds the lock, and
// removes the note before it lets go, so that a start tells a reinstall, which
// the administrator runs and which starts no service itself, from a copy
// step. A note whose process has ended (or that names another program) says
// nothing; a reinstall that has not written its note yet is taken for a copy
// step until it has.
inline constexpr const char* kReinstallNoteName = "lock.reinstall";
// Written whole by the caller, which holds the lock. False with errno.
bool WriteReinstallNote(const std::string& strWork);
// Removes the note while it names this process (a reinstall that took the
// lock since this one let it go keeps its own).
void DropReinstallNote(const std::string& strWork);
// The pid of the reinstall its note names while that process still runs this
// very program (the same file as the caller's), 0 otherwise.
pid_t ReinstallNoted(const std::string& strWork);

// The start a copy step runs after it has put the files in is its own: the
// one start that may go on while the copy step holds the lock. The copy step
// writes a token no one can guess into the work folder and hands it to that
// start in the environment (kCopyTokenEnv); a start that carries it while the
// token is there is the copy step's own.
inline constexpr const char* kCopyTokenEnv = "DOVRIN_COPY_TOKEN";
// The descriptor of the work folder's lock a copy step's starter hands it.
inline constexpr const char* kWorkLockFdEnv = "DOVRIN_WORK_LOCK_FD";
inline constexpr const char* kCopyTokenName = "copy.token";
// A fresh token (hex text); "" when the system gives no random bytes.
std::string NewCopyToken();
// Writes the token into the work folder (mode 0600, root's). False with errno.
bool WriteCopyToken(const std::string& strWork, const std::string& strToken);
// Whether strToken is not empty and is the token the work folder holds.
bool IsCopyToken(const std::string& strWork, const std::string& strToken);
void DropCopyToken(const std::string& strWork);

}  // namespace dovrin
