#include "platform/dovrin/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/dovrin/tree_files.h"

namespace dovrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalHead = "dovrin copy journal 1";
constexpr const char* kJournalInstall = "install ";
constexpr const char* kJournalReplaced = "old ";
constexpr const char* kJournalAdded = "new ";
constexpr const char* kJournalEnd = "end";
// ErrNo values a record may carry: those of the downloader (never negative).
constexpr int kRecordErrNoMax = 255;

// A file of the install folder or the backup, opened for a copy (never through a link).
q8::UniqueFd OpenRegular(const std::string& strPath, struct stat& st) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

std::string Parent(const std::string& strPath) { return fs::path(strPath).parent_path().string(); }

// strDir and each folder above it up to strTop: the folders whose entries a
// step changed (a folder made on the way is an entry of the one above it).
void AddFolders(std::set<std::string>& folders, const std::string& strDir, const std::string& strTop) {
    for (fs::path p = strDir;; p = p.parent_path()) {
        folders.insert(p.string());
        if (p.string().size() <= strTop.size() || p == p.parent_path()) break;
    }
}

bool SyncFolders(const std::set<std::string>& folders, std::string& strWhy) {
    for (const std::string& strDir : folders) {
        if (!SyncFolder(strDir)) {
            strWhy = ErrnoText("cannot write " + strDir + " to disk");
            return false;
        }
    }
    return true;
}

// A relative path below a tree as a journal may name it: no empty, "." or
// ".." part, no leading '/', no control character.
bool BelowTree(const std::string& strRel) {
    if (strRel.empty() || strRel.front() == '/' || strRel.size() > 4096) return false;
    if (std::any_of(strRel.begin(), strRel.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return false;
    }
    std::istringstream in(strRel);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return strRel.back() != '/';
}

void AddWhy(std::string& strWhy, const std::string& strMore) { strWhy += (strWhy.empty() ? "" : "; ") + strMore; }

// The records of failed copy steps in the work folder: (name, ErrNo).
std::vector<std::pair<std::string, int>> FailureRecords(const std::string& strWork) {
    std::vector<std::pair<std::string, int>> records;
    q8::UniqueFd fd(::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) return records;
    (void)fd.release();  // closedir closes it
    const size_t nPrefix = std::strlen(kFailedPrefix);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string strName = entry->d_name;
        if (strName.size() <= nPrefix || strName.size() > nPrefix + 3 ||
            strName.compare(0, nPrefix, kFailedPrefix) != 0)
            continue;
        const std::string strNumber = strName.substr(nPrefix);
        if (!std::all_of(strNumber.begin(), strNumber.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const int nErrNo = std::stoi(strNumber);
        if (nErrNo > 0 && nErrNo <= kRecordErrNoMax) records.emplace_back(strName, nErrNo);
    }
    (void)::closedir(dir);  // a listing only read
    return records;
}

}  // namespace

CUpdateInstall::CUpdateInstall(std::string strStage, std::string strInstall, std::string strWork)
    : m_strStage(std::move(strStage)), m_strInstall(std::move(strInstall)), m_strWork(std::move(strWork)) {}

std::string CUpdateInstall::Backup(const SEntry& e) const {
    return m_strWork + "/" + kBackupName + "/" + e.strRel;
}

std::string CUpdateInstall::JournalPath() const {
    return m_strWork + "/" + (m_bReported ? kJournalReportedName : kJournalName);
}

bool CUpdateInstall::KeepOld(const SEntry& e, std::string& strWhy) {
    const std::string strBackup = Backup(e);
    if (!MakeFolders(Parent(strBackup))) {
        strWhy = ErrnoText(Parent(strBackup));
        return false;
    }
    // A second name of the very file: no room taken, nothing to copy, and
    // the old bytes are already on disk.
    if (::linkat(AT_FDCWD, Target(e).c_str(), AT_FDCWD, strBackup.c_str(), 0) == 0) return true;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        strWhy = ErrnoText("cannot keep " + Target(e) + " in " + strBackup);
        return false;
    }
    struct stat st {};
    q8::UniqueFd fd = OpenRegular(Target(e), st);
    if (!fd || !CopyInto(fd.get(), st, strBackup, ECopyAs::kKept)) {
        strWhy = ErrnoText("cannot keep " + Target(e) + " in " + strBackup);
        return false;
    }
    return true;
}

bool CUpdateInstall::WriteJournal(std::string& strWhy) {
    if (m_strInstall.find('\n') != std::string::npos) {
        strWhy = "the install folder's path holds a line end";
        return false;
    }
    std::string text = std::string(kJournalHead) + "\n" + kJournalInstall + m_strInstall + "\n";
    for (const SEntry& e : m_entries) text += (e.bReplaced ? kJournalReplaced : kJournalAdded) + e.strRel + "\n";
    text += std::string(kJournalEnd) + "\n";
    // Named as a copy's temporary file, so a write cut short is cleared as one.
    const std::string strJournal = m_strWork + "/" + kJournalName;
    std::string strTmp = strJournal + ".dovrin-XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) {
        strWhy = ErrnoText("cannot write the journal " + strJournal);
        return false;
    }
    if (q8::WriteAll(fd.get(), text.data(), text.size()) != 0 || ::fsync(fd.get()) != 0 ||
        ::rename(strTmp.c_str(), strJournal.c_str()) != 0) {
        strWhy = ErrnoText("cannot write the journal " + strJournal);
        (void)::unlink(strTmp.c_str());  // not the journal: nothing relies on it
        return false;
    }
    m_bJournalled = true;
    if (!SyncFolder(m_strWork)) {
        strWhy = ErrnoText("cannot write the journal " + strJournal + " to disk");
        return false;
    }
    return true;
}

bool CUpdateInstall::Apply(const std::vector<std::string>& files, std::string& strWhy) {
    m_entries.clear();
    m_installed.clear();
    m_bJournalled = false;
    m_bReported = false;
    q8::UniqueFd fdStage;
    STreeProblem problem;
    if (OpenTree(m_strStage, fdStage, problem) != ETreeOpen::kOk) {
        strWhy = m_strStage + ": " + problem.Text();
        return false;
    }
    // Every staged file and every target is looked at before anything changes.
    for (const std::string& strRel : files) {
        struct stat stNew {};
        if (!OpenInTree(fdStage.get(), strRel, stNew, problem)) {
            strWhy = "staged " + problem.Text();
            return false;
        }
        SEntry e{strRel, false};
        struct stat stOld {};
        if (::lstat(Target(e).c_str(), &stOld) == 0) {
            if (!S_ISREG(stOld.st_mode)) {
                strWhy = Target(e) + " is not a regular file: not replaced";
                return false;
            }
            e.bReplaced = true;
        } else if (errno != ENOENT) {
            strWhy = ErrnoText(Target(e));
            return false;
        }
        m_entries.push_back(e);
    }

    // What the update replaces is kept, and on disk, before the journal says so.
    const std::string strBackupDir = m_strWork + "/" + kBackupName;
    std::error_code ec;
    fs::remove_all(strBackupDir, ec);  // a finished copy step's
    if (::mkdir(strBackupDir.c_str(), 0700) != 0) {
        strWhy = ErrnoText(strBackupDir);
        return false;
    }
    std::set<std::string> folders;
    AddFolders(folders, strBackupDir, m_strWork);
    bool bKept = true;
    for (const SEntry& e : m_entries) {
        if (!e.bReplaced) continue;
        bKept = KeepOld(e, strWhy);
        if (!bKept) break;
        AddFolders(folders, Parent(Backup(e)), m_strWork);
    }
    if (!bKept || !SyncFolders(folders, strWhy) || !WriteJournal(strWhy)) {
        if (!m_bJournalled) fs::remove_all(strBackupDir, ec);  // nothing was replaced
        return false;
    }

    std::set<std::string> targets;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const SEntry& e = m_entries[i];
        if (m_fnStep) m_fnStep("install:" + std::to_string(i + 1));
        // Opened and checked again: what goes in is the file that was checked.
        struct stat stNew {};
        q8::UniqueFd fdNew = OpenInTree(fdStage.get(), e.strRel, stNew, problem);
        if (!fdNew) {
            strWhy = "staged " + problem.Text();
            return false;
        }
        const std::string strTarget = Target(e);
        if (!MakeFolders(Parent(strTarget))) {
            strWhy = ErrnoText(Parent(strTarget));
            return false;
        }
        (void)RemoveTempCopies(strTarget);  // of a copy cut short before this one
        // Root's (the stage is root's), no more than rwxr-xr-x, and on disk
        // before its name is the install's.
        const mode_t nMode = stNew.st_mode & 0755;
        if (((stNew.st_mode & 07777) != nMode && ::fchmod(fdNew.get(), nMode) != 0) || ::fsync(fdNew.get()) != 0) {
            strWhy = ErrnoText("cannot install " + strTarget);
            return false;
        }
        if (::rename((m_strStage + "/" + e.strRel).c_str(), strTarget.c_str()) != 0 &&
            (errno != EXDEV || !CopyInto(fdNew.get(), stNew, strTarget, ECopyAs::kInstalled))) {
            strWhy = ErrnoText("cannot install " + strTarget);
            return false;
        }
        m_installed.push_back(e.strRel);
        AddFolders(targets, Parent(strTarget), m_strInstall);
    }
    return SyncFolders(targets, strWhy);
}

EJournal CUpdateInstall::FindJournal(std::string& strWhy) {
    m_entries.clear();
    m_installed.clear();
    m_bJournalled = false;
    (void)RemoveTempCopies(m_strWork + "/" + kJournalName);  // a journal whose write was cut short
    for (const bool bReported : {false, true}) {
        m_bReported = bReported;
        q8::UniqueFd fd(::open(JournalPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd && errno == ENOENT) continue;
        m_bJournalled = true;  // whatever it holds, it stays until it is dealt with
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            strWhy = ErrnoText(JournalPath());
            return EJournal::kUnreadable;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 0 ||
            static_cast<uint64_t>(st.st_size) > kJournalBytesMax) {
            strWhy = JournalPath() + " is not a journal this program wrote";
            return EJournal::kUnreadable;
        }
        std::string text(static_cast<size_t>(st.st_size), '\0');
        if (q8::ReadAll(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            strWhy = ErrnoText(JournalPath());
            return EJournal::kUnreadable;
        }
        // Written whole and synced before it was renamed into place: anything
        // but the whole form is not one of this program's journals.
        std::istringstream in(text);
        std::string strLine;
        bool bForm = std::getline(in, strLine) && strLine == kJournalHead && std::getline(in, strLine) &&
                     strLine.rfind(kJournalInstall, 0) == 0 && strLine.size() > std::strlen(kJournalInstall) + 1 &&
                     strLine[std::strlen(kJournalInstall)] == '/';
        if (bForm) m_strInstall = strLine.substr(std::strlen(kJournalInstall));
        bool bEnd = false;
        while (bForm && !bEnd && std::getline(in, strLine)) {
            if (strLine == kJournalEnd) {
                bEnd = true;
            } else if (strLine.rfind(kJournalReplaced, 0) == 0 || strLine.rfind(kJournalAdded, 0) == 0) {
                const bool bReplaced = strLine.rfind(kJournalReplaced, 0) == 0;
                SEntry e{strLine.substr(std::strlen(bReplaced ? kJournalReplaced : kJournalAdded)), bReplaced};
                bForm = BelowTree(e.strRel);
                m_entries.push_back(e);
            } else {
                bForm = false;
            }
        }
        if (!bForm || !bEnd || in.peek() != std::char_traits<char>::eof() || text.back() != '\n') {
            m_entries.clear();
            strWhy = JournalPath() + " is not a journal this program wrote";
            return EJournal::kUnreadable;
        }
        return bReported ? EJournal::kReported : EJournal::kFound;
    }
    m_bReported = false;
    return EJournal::kNone;
}

bool CUpdateInstall::PutBack(const SEntry& e, std::string& strWhy) {
    const std::string strTarget = Target(e);
    (void)RemoveTempCopies(strTarget);
    if (!e.bReplaced) {
        if (::unlink(strTarget.c_str()) == 0 || errno == ENOENT) return true;
        strWhy = ErrnoText("cannot remove " + strTarget);
        return false;
    }
    const std::string strBackup = Backup(e);
    struct stat st {};
    if (::lstat(strBackup.c_str(), &st) != 0) {
        // Kept before the journal was written: gone means put back already.
        if (errno == ENOENT) return true;
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = strBackup + " is not a regular file: " + strTarget + " cannot be put back";
        return false;
    }
    if (!MakeFolders(Parent(strTarget))) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    if (::rename(strBackup.c_str(), strTarget.c_str()) == 0) {
        // A file the copy never replaced is the backup's own: the rename then
        // leaves both names, and the backup's goes.
        (void)::unlink(strBackup.c_str());  // gone already after a real rename
        return true;
    }
    if (errno != EXDEV) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    // The backup is a copy on another file system; the stage is gone already,
    // so a copy back has the most room it can have.
    q8::UniqueFd fd = OpenRegular(strBackup, st);
    if (!fd || !CopyInto(fd.get(), st, strTarget, ECopyAs::kKept)) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    (void)::unlink(strBackup.c_str());  // put back: a second copy back does no harm
    return true;
}

bool CUpdateInstall::Restore(std::string& strWhy) {
    bool bOk = true;
    std::set<std::string> folders;
    size_t n = 0;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (m_fnStep) m_fnStep("restore:" + std::to_string(++n));
        std::string strOne;
        if (!PutBack(*it, strOne)) {
            AddWhy(strWhy, strOne);
            bOk = false;
        }
        AddFolders(folders, Parent(Target(*it)), m_strInstall);
    }
    for (const std::string& strDir : folders) {
        if (!SyncFolder(strDir) && errno != ENOENT) {
            AddWhy(strWhy, ErrnoText("cannot write " + strDir + " to disk"));
            bOk = false;
        }
    }
    m_installed.clear();
    return bOk;
}

bool CUpdateInstall::CloseJournal(int nErrNo, std::string& strWhy) {
    // One rename: the journal is gone and the record there at once, and no
    // room is needed for either.
    const std::string strRecord = m_strWork + "/" + kFailedPrefix + std::to_string(nErrNo);
    if (::rename(JournalPath().c_str(), strRecord.c_str()) != 0) {
        strWhy = ErrnoText("cannot close the journal " + JournalPath());
        return false;
    }
    m_bJournalled = false;
    m_bReported = false;
    std::error_code ec;
    const bool bSynced = SyncFolder(m_strWork);
    if (!bSynced) strWhy = ErrnoText("cannot write " + m_strWork + " to disk");
    fs::remove_all(m_strWork + "/" + kBackupName, ec);
    return bSynced;
}

bool CUpdateInstall::KeepJournal(int nErrNo) {
    if (m_bReported) return true;
    // Recorded first: a crash in between reports it once more, never not at all.
    if (!RecordFailure(m_strWork, nErrNo)) return false;
    const std::string strFrom = JournalPath();
    m_bReported = true;
    if (::rename(strFrom.c_str(), JournalPath().c_str()) != 0) {
        m_bReported = false;
        return false;
    }
    return SyncFolder(m_strWork);
}

bool CUpdateInstall::Commit(std::string& strWhy) {
    if (::unlink(JournalPath().c_str()) != 0 && errno != ENOENT) {
        strWhy = ErrnoText("cannot remove the journal " + JournalPath());
        return false;
    }
    m_bJournalled = false;
    const bool bSynced = SyncFolder(m_strWork);
    if (!bSynced) strWhy = ErrnoText("cannot write " + m_strWork + " to disk");
    std::error_code ec;
    fs::remove_all(m_strWork + "/" + kBackupName, ec);
    m_entries.clear();
    return bSynced;
}

bool RecordFailure(const std::string& strWork, int nErrNo) {
    const std::string strRecord = strWork + "/" + kFailedPrefix + std::to_string(nErrNo);
    q8::UniqueFd fd(::open(strRecord.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && SyncFolder(strWork);
}

int PendingFailure(const std::string& strWork) {
    // The last one recorded: a rename or a creation sets the change time.
    int nErrNo = 0;
    struct timespec tLast {};
    for (const auto& [strName, nRecord] : FailureRecords(strWork)) {
        struct stat st {};
        if (::lstat((strWork + "/" + strName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool bLater = st.st_ctim.tv_sec != tLast.tv_sec ? st.st_ctim.tv_sec > tLast.tv_sec
                                                              : st.st_ctim.tv_nsec >= tLast.tv_nsec;
        if (nErrNo == 0 || bLater) {
            nErrNo = nRecord;
            tLast = st.st_ctim;
        }
    }
    return nErrNo;
}

void DropFailures(const std::string& strWork) {
    for (const auto& record : FailureRecords(strWork)) (void)::unlink((strWork + "/" + record.first).c_str());
    (void)SyncFolder(strWork);  // a record that comes back is told once more, no worse
}

CWorkLock::EResult CWorkLock::TryLock(const std::string& strWork) {
    m_fd.reset(::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_fd) return kNoFolder;
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int nErr = errno;
        if (nErr == EWOULDBLOCK || nErr == EINTR) {
            m_fd.reset();
            return kBusy;
        }
        // A file system without locks: the lock is only advice between this
        // program's own runs, and a copy step still goes on there.
    }
    return kTaken;
}

}  // namespace dovrin
