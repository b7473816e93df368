#include "platform/dovrin/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/io.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "platform/dovrin/stage_mark.h"
#include "platform/dovrin/tree_files.h"

namespace dovrin {

namespace fs = std::filesystem;

namespace {

// The second form names the identity of each replaced file and the folders
// made; a journal of the first form (no identity, no folders) is still read.
// The third is the second with folders an update replaces by a file.
constexpr const char* kJournalHead = "dovrin copy journal 2";
constexpr const char* kJournalHeadFirst = "dovrin copy journal 1";
constexpr const char* kJournalHeadThird = "dovrin copy journal 3";
constexpr const char* kJournalReplacedFolder = "olddir ";
constexpr const char* kJournalInstall = "install ";
constexpr const char* kJournalReplaced = "old ";
constexpr const char* kJournalAdded = "new ";
constexpr const char* kJournalFolder = "dir ";
constexpr const char* kJournalEnd = "end";
// The second line of the ended mark of a way back, before its ErrNo.
constexpr const char* kEndedFailedTag = "failed ";
// A token's bytes, and the most a token file may hold.
constexpr size_t kTokenBytes = 16;
constexpr size_t kTokenTextMax = 64;
constexpr std::chrono::milliseconds kLockPollEvery{100};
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

// "<dev>:<ino> " at the start of text: the identity of a replaced file in a
// journal of the second form; the rest of the text after it in strRest.
bool ParseIdentity(const std::string& text, dev_t& nDev, ino_t& nIno, std::string& strRest) {
    const size_t nColon = text.find(':');
    const size_t nBlank = text.find(' ');
    if (nColon == std::string::npos || nBlank == std::string::npos || nColon == 0 || nColon + 1 >= nBlank) {
        return false;
    }
    auto number = [](const std::string& digits, uint64_t& nOut) {
        if (digits.empty() || digits.size() > 20 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        errno = 0;
        nOut = std::strtoull(digits.c_str(), nullptr, 10);
        return errno == 0;
    };
    uint64_t nD = 0, nI = 0;
    if (!number(text.substr(0, nColon), nD) || !number(text.substr(nColon + 1, nBlank - nColon - 1), nI)) return false;
    nDev = static_cast<dev_t>(nD);
    nIno = static_cast<ino_t>(nI);
    strRest = text.substr(nBlank + 1);
    return true;
}

// Removes the folder strDir and the folders below it, all of them empty but
// for folders; false with errno (ENOTEMPTY where anything else is in them).
bool RemoveEmptyFolders(const std::string& strDir, size_t nDepth = 0) {
    if (nDepth > kTreeDepthMax) {
        errno = ENOTEMPTY;
        return false;
    }
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(strDir, ec)) {
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) {
            errno = ENOTEMPTY;
            return false;
        }
        if (!RemoveEmptyFolders(entry.path().string(), nDepth + 1)) return false;
    }
    if (ec) {
        errno = ec.value();
        return false;
    }
    return ::rmdir(strDir.c_str()) == 0;
}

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

// Whether strPath is a regular file of this process's user (never through a
// link); its first line, bounded, in pText.
bool ReadOwnMark(const std::string& strPath, std::string* pText) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (pText != nullptr) {
        char buf[kCopyMarkBytesMax];
        const ssize_t n = q8::ReadAll(fd.get(), buf, sizeof(buf));
        std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        text = text.substr(0, text.find('\n'));
        // Logged: nothing but the id's own letters.
        if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; })) {
            text.clear();
        }
        *pText = text;
    }
    return true;
}

}  // namespace

CUpdateInstall::CUpdateInstall(std::string strStage, std::string strInstall, std::string strWork,
                               std::string strMarkDir)
    : m_strStage(std::move(strStage)),
      m_strInstall(std::move(strInstall)),
      m_strWork(std::move(strWork)),
      m_strMarkDir(std::move(strMarkDir)) {}

bool CUpdateInstall::WriteBegunMark(std::string& strWhy) {
    const std::string strMark = m_strMarkDir + "/" + kCopyBegunName;
    if (!MakeFolders(m_strMarkDir)) {
        strWhy = ErrnoText("cannot write the copy mark " + strMark);
        return false;
    }
    std::string strId = NewCopyToken();
    if (strId.empty()) strId = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
    const std::string text = strId + "\n";
    // Made anew beside it and renamed in: the mark is whole or not there.
    std::string strTmp = strMark + ".dovrin-XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) {
        strWhy = ErrnoText("cannot write the copy mark " + strMark);
        return false;
    }
    const bool bWritten = q8::WriteAll(fd.get(), text.data(), text.size()) == 0;
    if (bWritten && m_fnStep) m_fnStep("mark:sync");
    if (!bWritten || ::fsync(fd.get()) != 0 || ::rename(strTmp.c_str(), strMark.c_str()) != 0) {
        strWhy = ErrnoText("cannot write the copy mark " + strMark);
        (void)::unlink(strTmp.c_str());  // not the mark: nothing relies on it
        return false;
    }
    if (!SyncFolder(m_strMarkDir)) {
        strWhy = ErrnoText("cannot write the copy mark " + strMark + " to disk");
        return false;
    }
    return true;
}

bool CUpdateInstall::EndMark(std::string& strWhy, int nFailed) {
    const std::string strEnded = m_strMarkDir + "/" + kCopyEndedName;
    if (nFailed != 0) {
        // The ended mark of a way back is written anew with its ErrNo, then
        // the begun (or stuck) one goes: until then that one still speaks,
        // and the journal beside it.
        std::string strId;
        if (!ReadOwnMark(m_strMarkDir + "/" + kCopyBegunName, &strId)) {
            (void)ReadOwnMark(m_strMarkDir + "/" + kCopyStuckName, &strId);
        }
        if (strId.empty()) strId = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
        const std::string text = strId + "\n" + kEndedFailedTag + std::to_string(nFailed) + "\n";
        std::string strTmp = strEnded + ".dovrin-XXXXXX";
        q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
        if (!fd || q8::WriteAll(fd.get(), text.data(), text.size()) != 0 || ::fsync(fd.get()) != 0 ||
            ::rename(strTmp.c_str(), strEnded.c_str()) != 0) {
            strWhy = ErrnoText("cannot write the copy mark " + strEnded);
            if (fd) (void)::unlink(strTmp.c_str());  // not the mark: nothing relies on it
            return false;
        }
        for (const char* szName : {kCopyBegunName, kCopyStuckName}) {
            if (::unlink((m_strMarkDir + "/" + szName).c_str()) != 0 && errno != ENOENT) {
                strWhy = ErrnoText("cannot end the copy mark " + m_strMarkDir + "/" + szName);
                return false;
            }
        }
        if (SyncFolder(m_strMarkDir)) return true;
        strWhy = ErrnoText("cannot write " + strEnded + " to disk");
        return false;
    }
    for (const char* szName : {kCopyBegunName, kCopyStuckName}) {
        const std::string strMark = m_strMarkDir + "/" + szName;
        if (::rename(strMark.c_str(), strEnded.c_str()) == 0) {
            if (SyncFolder(m_strMarkDir)) return true;
            strWhy = ErrnoText("cannot write " + strEnded + " to disk");
            return false;
        }
        if (errno != ENOENT) {
            strWhy = ErrnoText("cannot end the copy mark " + strMark);
            return false;
        }
    }
    return true;  // none: a copy step of before the mark, or nothing replaced
}

void CUpdateInstall::DropEndedMark() {
    // A mark left by a crash here says only that the set was whole: the next
    // look removes it.
    if (::unlink((m_strMarkDir + "/" + kCopyEndedName).c_str()) == 0) (void)SyncFolder(m_strMarkDir);
}

std::string CUpdateInstall::BackupName(const SEntry& e) const {
    return m_strWork + "/" + kBackupName + "/" + e.strRel;
}

int CUpdateInstall::BackupFd() const {
    // The backup folder through a descriptor of it, while that is the folder
    // at its name.
    const std::string strDir = m_strWork + "/" + kBackupName;
    struct stat stHeld {}, stNow {};
    if (!m_fdBackup || ::fstat(m_fdBackup.get(), &stHeld) != 0 || ::lstat(strDir.c_str(), &stNow) != 0 ||
        stHeld.st_dev != stNow.st_dev || stHeld.st_ino != stNow.st_ino) {
        m_fdBackup.reset(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return m_fdBackup.get();
}

bool CUpdateInstall::BackupAt(const SEntry& e, bool bMake, SPathIn& at) const {
    // A file below the backup is reached through its own folder's descriptor:
    // its path there is longer than its install path by the work folder's,
    // which may be longer than the install folder's own.
    const int fdBackup = BackupFd();
    if (fdBackup < 0) return false;
    return PathIn(fdBackup, e.strRel, bMake, at);
}

bool CUpdateInstall::SyncBackupFolders(const std::set<std::string>& folders, std::string& strWhy) const {
    for (const std::string& strRel : folders) {
        const int fdBackup = BackupFd();
        if (fdBackup < 0 || !SyncFoldersIn(fdBackup, strRel)) {
            strWhy = ErrnoText("cannot write " + m_strWork + "/" + kBackupName + "/" + strRel + " to disk");
            return false;
        }
    }
    return true;
}

std::string CUpdateInstall::JournalPath() const {
    return m_strWork + "/" + (m_bReported ? kJournalReportedName : kJournalName);
}

bool CUpdateInstall::KeepOld(const SEntry& e, std::string& strWhy) {
    SPathIn backup;
    if (!BackupAt(e, true, backup)) {
        strWhy = ErrnoText(Parent(BackupName(e)));
        return false;
    }
    // A second name of the very file: no room taken, nothing to copy, and
    // the old bytes are already on disk.
    if (::linkat(AT_FDCWD, Target(e).c_str(), backup.fdDir.get(), backup.strName.c_str(), 0) == 0) return true;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        strWhy = ErrnoText("cannot keep " + Target(e) + " in " + BackupName(e));
        return false;
    }
    struct stat st {};
    q8::UniqueFd fd = OpenRegular(Target(e), st);
    if (!fd || !CopyIntoAt(fd.get(), st, backup.fdDir.get(), backup.strName, ECopyAs::kKept)) {
        strWhy = ErrnoText("cannot keep " + Target(e) + " in " + BackupName(e));
        return false;
    }
    return true;
}

bool CUpdateInstall::WriteJournal(const std::vector<SEntry>& entries, std::string& strWhy, const char* szSyncPoint) {
    if (m_strInstall.find('\n') != std::string::npos) {
        strWhy = "the install folder's path holds a line end";
        return false;
    }
    const bool bThird = std::any_of(entries.begin(), entries.end(),
                                    [](const SEntry& e) { return e.eKind == EKind::kReplacedFolder; });
    std::string text = std::string(bThird ? kJournalHeadThird : kJournalHead) + "\n" + kJournalInstall + m_strInstall +
                       "\n";
    for (const SEntry& e : entries) {
        switch (e.eKind) {
            case EKind::kReplaced:
            case EKind::kReplacedFolder: {
                char szId[48];
                std::snprintf(szId, sizeof(szId), "%" PRIu64 ":%" PRIu64 " ", static_cast<uint64_t>(e.nDev),
                              static_cast<uint64_t>(e.nIno));
                text += (e.eKind == EKind::kReplaced ? kJournalReplaced : kJournalReplacedFolder) + std::string(szId) +
                        e.strRel + "\n";
                break;
            }
            case EKind::kAdded: text += kJournalAdded + e.strRel + "\n"; break;
            case EKind::kFolder: text += kJournalFolder + e.strRel + "\n"; break;
        }
    }
    text += std::string(kJournalEnd) + "\n";
    // Named as a copy's temporary file, so a write cut short is cleared as one.
    const std::string strJournal = m_strWork + "/" + kJournalName;
    std::string strTmp = strJournal + ".dovrin-XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) {
        strWhy = ErrnoText("cannot write the journal " + strJournal);
        return false;
    }
    // The rename replaces the journal of the begun copy step in one step.
    const bool bWritten = q8::WriteAll(fd.get(), text.data(), text.size()) == 0;
    if (bWritten && m_fnStep) m_fnStep(szSyncPoint);
    if (!bWritten || ::fsync(fd.get()) != 0 ||
        ::rename(strTmp.c_str(), strJournal.c_str()) != 0) {
        strWhy = ErrnoText("cannot write the journal " + strJournal);
        (void)::unlink(strTmp.c_str());  // not the journal: nothing relies on it
        return false;
    }
    m_entries = entries;
    m_bJournalled = true;
    if (!SyncFolder(m_strWork)) {
        strWhy = ErrnoText("cannot write the journal " + strJournal + " to disk");
        return false;
    }
    return true;
}

bool CUpdateInstall::Begin(std::string& strWhy) {
    m_entries.clear();
    m_installed.clear();
    m_bReported = false;
    m_bChecked = false;
    // A mark a commit cut short left behind is no word on this copy step:
    // gone, on disk, before its journal is.
    const std::string strMark = m_strWork + "/" + kCopyCheckedName;
    if ((::unlink(strMark.c_str()) != 0 && errno != ENOENT) || !SyncFolder(m_strWork)) {
        strWhy = ErrnoText("cannot remove " + strMark);
        return false;
    }
    return WriteJournal({}, strWhy, "begin:sync");
}

bool CUpdateInstall::Apply(const std::vector<std::string>& files, std::string& strWhy) {
    m_installed.clear();
    q8::UniqueFd fdStage;
    STreeProblem problem;
    if (OpenTree(m_strStage, fdStage, problem) != ETreeOpen::kOk) {
        strWhy = m_strStage + ": " + problem.Text();
        return false;
    }
    // Every staged file and every target is looked at before anything
    // changes; the folders an added file needs and the install lacks are
    // made by the copy, and removed again by its way back.
    std::vector<SEntry> folders, fileEntries, retiredEntries;
    std::set<std::string> seenFolders;
    for (const std::string& strRel : files) {
        struct stat stNew {};
        if (!OpenInTree(fdStage.get(), strRel, stNew, problem)) {
            strWhy = "staged " + problem.Text();
            return false;
        }
        SEntry e{strRel, EKind::kAdded};
        struct stat stOld {};
        if (::lstat(Target(e).c_str(), &stOld) == 0) {
            if (S_ISDIR(stOld.st_mode)) {
                // A folder the update replaces by a file: moved whole into the
                // backup by one rename as the file goes in, and back the same
                // way, which the backup's file system must allow.
                struct stat stWork {};
                if (::stat(m_strWork.c_str(), &stWork) != 0 || stWork.st_dev != stOld.st_dev) {
                    strWhy = Target(e) + " is a folder the update replaces by a file, and the work folder " +
                             m_strWork + " is on another file system: the folder cannot be kept whole for a way "
                             "back; nothing is replaced";
                    return false;
                }
                e.eKind = EKind::kReplacedFolder;
            } else if (S_ISREG(stOld.st_mode)) {
                e.eKind = EKind::kReplaced;
            } else {
                strWhy = Target(e) + " is neither a regular file nor a folder: not replaced";
                return false;
            }
            e.bIdentity = true;
            e.nDev = stOld.st_dev;
            e.nIno = stOld.st_ino;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            strWhy = ErrnoText(Target(e));
            return false;
        } else {
            std::vector<std::string> missing;  // deepest first
            for (fs::path p = fs::path(strRel).parent_path(); !p.empty(); p = p.parent_path()) {
                struct stat stDir {};
                const std::string strDir = m_strInstall + "/" + p.string();
                if (::lstat(strDir.c_str(), &stDir) == 0) {
                    if (S_ISDIR(stDir.st_mode)) break;
                    // A file the update replaces by a folder: kept as any file
                    // it replaces, removed as the folder is made.
                    if (!S_ISREG(stDir.st_mode)) {
                        strWhy = strDir + " is neither a regular file nor a folder, and the update has a folder "
                                 "there: not replaced";
                        return false;
                    }
                    if (seenFolders.insert(p.string()).second) {
                        SEntry retired{p.string(), EKind::kReplaced};
                        retired.bIdentity = true;
                        retired.nDev = stDir.st_dev;
                        retired.nIno = stDir.st_ino;
                        retired.bRetired = true;
                        retiredEntries.push_back(retired);
                    }
                } else if (errno != ENOENT && errno != ENOTDIR) {
                    strWhy = ErrnoText(strDir);
                    return false;
                }
                missing.push_back(p.string());
            }
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                if (seenFolders.insert(*it).second || std::any_of(retiredEntries.begin(), retiredEntries.end(),
                                                                  [&](const SEntry& r) { return r.strRel == *it; })) {
                    if (std::none_of(folders.begin(), folders.end(), [&](const SEntry& f) { return f.strRel == *it; })) {
                        folders.push_back(SEntry{*it, EKind::kFolder});
                    }
                }
            }
        }
        fileEntries.push_back(e);
    }
    // Made before the files that go in them; a file a folder replaces goes
    // before the folder is made.
    std::vector<SEntry> entries = folders;
    entries.insert(entries.end(), retiredEntries.begin(), retiredEntries.end());
    entries.insert(entries.end(), fileEntries.begin(), fileEntries.end());

    // What the update replaces is kept, and on disk, before the journal says so.
    const std::string strBackupDir = m_strWork + "/" + kBackupName;
    (void)RemoveTree(strBackupDir);  // a finished copy step's
    if (::mkdir(strBackupDir.c_str(), 0700) != 0) {
        strWhy = ErrnoText(strBackupDir);
        return false;
    }
    std::set<std::string> synced, syncedBackup;
    AddFolders(synced, strBackupDir, m_strWork);
    bool bKept = true;
    for (const SEntry& e : entries) {
        if (e.eKind != EKind::kReplaced) continue;
        bKept = KeepOld(e, strWhy);
        if (!bKept) break;
        syncedBackup.insert(Parent(e.strRel));
    }
    if (bKept && m_fnStep) m_fnStep("kept");
    if (!bKept || !SyncFolders(synced, strWhy) || !SyncBackupFolders(syncedBackup, strWhy) ||
        !WriteJournal(entries, strWhy, "kept:sync")) {
        // Nothing was replaced; the backup goes with the journal of the begun
        // copy step, or here when there is none.
        if (!m_bJournalled) (void)RemoveTree(strBackupDir);
        return false;
    }

    // From here on the install changes: the mark outside the work folder says
    // so until the set is whole again, also when the work folder is emptied.
    if (!WriteBegunMark(strWhy)) return false;

    std::set<std::string> targets, targetsBackup;
    size_t n = 0;
    for (const SEntry& e : m_entries) {
        if (e.eKind == EKind::kFolder) continue;
        if (e.bRetired) {
            // Kept in the backup: its name goes, for the folder the update makes there.
            if (::unlink(Target(e).c_str()) != 0 && errno != ENOENT) {
                strWhy = ErrnoText("cannot remove " + Target(e) + " for the folder the update makes there");
                return false;
            }
            AddFolders(targets, Parent(Target(e)), m_strInstall);
            continue;
        }
        if (m_fnStep) m_fnStep("install:" + std::to_string(++n));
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
        if (e.eKind == EKind::kReplacedFolder) {
            // The folder goes into the backup whole, in one rename.
            SPathIn backup;
            if (!BackupAt(e, true, backup) ||
                ::renameat(AT_FDCWD, strTarget.c_str(), backup.fdDir.get(), backup.strName.c_str()) != 0) {
                strWhy = ErrnoText("cannot keep the folder " + strTarget + " in " + BackupName(e));
                return false;
            }
            targetsBackup.insert(Parent(e.strRel));
        }
        // Root's (the stage is root's), no more than rwxr-xr-x, and on disk
        // before its name is the install's.
        const mode_t nMode = stNew.st_mode & 0755;
        if (((stNew.st_mode & 07777) != nMode && ::fchmod(fdNew.get(), nMode) != 0) || ::fsync(fdNew.get()) != 0) {
            strWhy = ErrnoText("cannot install " + strTarget);
            return false;
        }
        // The staged file through its folder's descriptor: its path there may
        // be longer than the system takes, and so may the stage's own
        // descriptor's with the file's path below it; its install path is not.
        SPathIn staged;
        if (!PathIn(fdStage.get(), e.strRel, false, staged) ||
            (::renameat(staged.fdDir.get(), staged.strName.c_str(), AT_FDCWD, strTarget.c_str()) != 0 &&
             (errno != EXDEV || !CopyInto(fdNew.get(), stNew, strTarget, ECopyAs::kInstalled)))) {
            strWhy = ErrnoText("cannot install " + strTarget);
            return false;
        }
        m_installed.push_back(e.strRel);
        AddFolders(targets, Parent(strTarget), m_strInstall);
    }
    return SyncFolders(targets, strWhy) && SyncBackupFolders(targetsBackup, strWhy);
}

bool CUpdateInstall::ParseJournal(const std::string& text) {
    m_entries.clear();
    // Written whole and synced before it was renamed into place: anything
    // but the whole form is not one of this program's journals.
    std::istringstream in(text);
    std::string strLine;
    if (!std::getline(in, strLine) ||
        (strLine != kJournalHead && strLine != kJournalHeadFirst && strLine != kJournalHeadThird)) {
        return false;
    }
    const bool bFirstForm = strLine == kJournalHeadFirst;
    const bool bThirdForm = strLine == kJournalHeadThird;
    if (!std::getline(in, strLine) || strLine.rfind(kJournalInstall, 0) != 0 ||
        strLine.size() <= std::strlen(kJournalInstall) + 1 || strLine[std::strlen(kJournalInstall)] != '/') {
        return false;
    }
    m_strInstall = strLine.substr(std::strlen(kJournalInstall));
    bool bEnd = false;
    while (!bEnd && std::getline(in, strLine)) {
        SEntry e;
        std::string strRest;
        if (strLine == kJournalEnd) {
            bEnd = true;
            continue;
        }
        if (strLine.rfind(kJournalReplaced, 0) == 0) {
            e.eKind = EKind::kReplaced;
            strRest = strLine.substr(std::strlen(kJournalReplaced));
            if (!bFirstForm) {
                if (!ParseIdentity(strRest, e.nDev, e.nIno, strRest)) return false;
                e.bIdentity = true;
            }
        } else if (strLine.rfind(kJournalAdded, 0) == 0) {
            strRest = strLine.substr(std::strlen(kJournalAdded));
        } else if (!bFirstForm && strLine.rfind(kJournalFolder, 0) == 0) {
            e.eKind = EKind::kFolder;
            strRest = strLine.substr(std::strlen(kJournalFolder));
        } else if (bThirdForm && strLine.rfind(kJournalReplacedFolder, 0) == 0) {
            e.eKind = EKind::kReplacedFolder;
            strRest = strLine.substr(std::strlen(kJournalReplacedFolder));
            if (!ParseIdentity(strRest, e.nDev, e.nIno, strRest)) return false;
            e.bIdentity = true;
        } else {
            return false;
        }
        if (!BelowTree(strRest)) return false;
        e.strRel = strRest;
        m_entries.push_back(e);
    }
    return bEnd && in.peek() == std::char_traits<char>::eof() && text.back() == '\n';
}

EJournal CUpdateInstall::FindJournal(std::string& strWhy) {
    m_entries.clear();
    m_installed.clear();
    m_bJournalled = false;
    m_bChecked = false;
    // What a write cut short left beside the journal, the token, the stage's
    // mark and the copy marks (each written whole beside its name, then
    // renamed in).
    for (const char* szName : {kJournalName, kCopyTokenName, kStageMarkName, kReinstallNoteName}) {
        (void)RemoveWriteLeftovers(m_strWork + "/" + szName);
    }
    for (const char* szName : {kCopyBegunName, kCopyEndedName}) (void)RemoveWriteLeftovers(m_strMarkDir + "/" + szName);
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
        if (text.empty() || !ParseJournal(text)) {
            m_entries.clear();
            strWhy = JournalPath() + " is not a journal this program wrote";
            return EJournal::kUnreadable;
        }
        struct stat stMark {};
        m_bChecked = ::lstat((m_strWork + "/" + kCopyCheckedName).c_str(), &stMark) == 0 && S_ISREG(stMark.st_mode);
        return bReported ? EJournal::kReported : EJournal::kFound;
    }
    m_bReported = false;
    return EJournal::kNone;
}

bool CUpdateInstall::PutBack(const SEntry& e, std::string& strWhy) {
    const std::string strTarget = Target(e);
    if (e.eKind == EKind::kFolder) {
        // Made by the copy step; what else went into it since stays, with it
        // (a file the update replaced by it is back there already).
        if (::rmdir(strTarget.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST ||
            errno == ENOTDIR) {
            return true;
        }
        strWhy = ErrnoText("cannot remove " + strTarget);
        return false;
    }
    (void)RemoveTempCopies(strTarget);
    if (e.eKind == EKind::kReplacedFolder) return PutBackFolder(e, strWhy);
    if (e.eKind == EKind::kAdded) {
        // ENOTDIR: a file the update had replaced by its folder is back already.
        if (::unlink(strTarget.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
        strWhy = ErrnoText("cannot remove " + strTarget);
        return false;
    }
    struct stat stTarget {};
    const bool bTarget = ::lstat(strTarget.c_str(), &stTarget) == 0;
    // The very file the update replaced is in place: never replaced, or put
    // back already.
    if (e.bIdentity && bTarget && stTarget.st_dev == e.nDev && stTarget.st_ino == e.nIno) return true;
    // A folder the update made in place of the file, emptied by the way back
    // already (its files go first): it goes, with the empty folders the
    // update made in it, for the file.
    if (bTarget && S_ISDIR(stTarget.st_mode) && !RemoveEmptyFolders(strTarget)) {
        strWhy = ErrnoText("cannot remove the folder " + strTarget + " the update made in place of a file");
        return false;
    }
    SPathIn backup;
    struct stat st {};
    if (!BackupAt(e, false, backup) ||
        ::fstatat(backup.fdDir.get(), backup.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A journal of the first form put a file back by moving its backup:
        // gone means put back already. Else the backup stays until the journal
        // is closed, and one gone (removed by hand) leaves the new file.
        if (errno == ENOENT && !e.bIdentity) return true;
        if (errno == ENOENT) {
            strWhy = BackupName(e) + " is gone and " + strTarget +
                     " is not the file the update replaced: it cannot be put back";
        } else {
            strWhy = ErrnoText("cannot put back " + strTarget);
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = BackupName(e) + " is not a regular file: " + strTarget + " cannot be put back";
        return false;
    }
    if (!MakeFolders(Parent(strTarget))) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    if (!e.bIdentity) {
        if (::renameat(backup.fdDir.get(), backup.strName.c_str(), AT_FDCWD, strTarget.c_str()) == 0) {
            // A file the copy never replaced is the backup's own: the rename then
            // leaves both names, and the backup's goes.
            (void)::unlinkat(backup.fdDir.get(), backup.strName.c_str(), 0);  // gone already after a real rename
            return true;
        }
        if (errno != EXDEV) {
            strWhy = ErrnoText("cannot put back " + strTarget);
            return false;
        }
    } else if (LinkInto(backup.strPath, strTarget)) {
        return true;
    } else if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    // The backup is a copy on another file system; the stage is gone already,
    // so a copy back has the most room it can have.
    q8::UniqueFd fd = OpenRegular(backup.strPath, st);
    if (!fd || !CopyInto(fd.get(), st, strTarget, ECopyAs::kKept)) {
        strWhy = ErrnoText("cannot put back " + strTarget);
        return false;
    }
    if (!e.bIdentity) (void)::unlinkat(backup.fdDir.get(), backup.strName.c_str(), 0);  // a second copy back does no harm
    return true;
}

bool CUpdateInstall::PutBackFolder(const SEntry& e, std::string& strWhy) {
    const std::string strTarget = Target(e);
    struct stat st {};
    // Never moved, or moved back already: the very folder is in place.
    if (::lstat(strTarget.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == e.nDev && st.st_ino == e.nIno) {
        return true;
    }
    SPathIn backup;
    struct stat stKept {};
    if (!BackupAt(e, false, backup) ||
        ::fstatat(backup.fdDir.get(), backup.strName.c_str(), &stKept, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(stKept.st_mode) || stKept.st_dev != e.nDev || stKept.st_ino != e.nIno) {
        strWhy = "the folder " + strTarget + " the update replaced is neither in place nor in " + BackupName(e) +
                 ": it cannot be put back";
        return false;
    }
    // The update's file goes, then the folder comes back in one rename.
    if (::lstat(strTarget.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || ::unlink(strTarget.c_str()) != 0) {
            strWhy = strTarget + " is not the update's file: the folder it replaced cannot be put back";
            return false;
        }
    }
    if (!MakeFolders(Parent(strTarget)) ||
        ::renameat(backup.fdDir.get(), backup.strName.c_str(), AT_FDCWD, strTarget.c_str()) != 0) {
        strWhy = ErrnoText("cannot put the folder " + strTarget + " back");
        return false;
    }
    (void)::fsync(backup.fdDir.get());  // the target's folder is synced with the rest
    return true;
}

bool CUpdateInstall::Restore(std::string& strWhy) {
    // The install changes again until every file is back: the mark says so
    // first (a journal of before the mark, or one whose commit had ended its
    // mark, has none begun). The way back goes on without it where it cannot
    // be written: it is what makes the set whole.
    switch (FindCopyMark(m_strMarkDir)) {
        case ECopyMark::kBegun:
        case ECopyMark::kStuck: break;
        case ECopyMark::kEnded: {
            // A begun mark of its own, then the ended one goes: the ended one
            // may carry how an earlier way back ended, which is no word on this one.
            std::string strIgnored;
            if (WriteBegunMark(strIgnored) && ::unlink((m_strMarkDir + "/" + kCopyEndedName).c_str()) == 0) {
                (void)SyncFolder(m_strMarkDir);
            }
            break;
        }
        case ECopyMark::kNone: {
            std::string strIgnored;
            (void)WriteBegunMark(strIgnored);
            break;
        }
    }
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
        // One the way back removed (or put a file back in place of) is no folder to sync.
        if (!SyncFolder(strDir) && errno != ENOENT && errno != ENOTDIR) {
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
    // The set is whole again, and how it ended: said outside the work folder
    // before the journal goes.
    if (!EndMark(strWhy, nErrNo)) return false;
    if (m_fnStep) m_fnStep("close:ended");
    if (::rename(JournalPath().c_str(), strRecord.c_str()) != 0) {
        strWhy = ErrnoText("cannot close the journal " + JournalPath());
        return false;
    }
    m_bJournalled = false;
    m_bReported = false;
    const bool bSynced = SyncFolder(m_strWork);
    if (!bSynced) strWhy = ErrnoText("cannot write " + m_strWork + " to disk");
    (void)RemoveTree(m_strWork + "/" + kBackupName);
    if (bSynced) DropEndedMark();
    return bSynced;
}

bool CUpdateInstall::KeepJournal(int nErrNo) {
    if (m_bReported) return MarkCopyStuck(m_strMarkDir);  // a journal of before the mark got one begun
    // Recorded first: a crash in between reports it once more, never not at all.
    if (!RecordFailure(m_strWork, nErrNo)) return false;
    const std::string strFrom = JournalPath();
    m_bReported = true;
    if (::rename(strFrom.c_str(), JournalPath().c_str()) != 0) {
        m_bReported = false;
        return false;
    }
    // Reported: a journal lost after this (the work folder emptied) is not
    // reported again.
    return SyncFolder(m_strWork) && MarkCopyStuck(m_strMarkDir);
}

std::vector<std::string> CUpdateInstall::Files() const {
    std::vector<std::string> files;
    for (const SEntry& e : m_entries) {
        if (e.eKind != EKind::kFolder) files.push_back(e.strRel);
    }
    return files;
}

bool CUpdateInstall::MarkChecked(std::string& strWhy) {
    const std::string strMark = m_strWork + "/" + kCopyCheckedName;
    q8::UniqueFd fd(::open(strMark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !SyncFolder(m_strWork)) {
        strWhy = ErrnoText("cannot write " + strMark);
        return false;
    }
    m_bChecked = true;
    return true;
}

bool CUpdateInstall::Commit(std::string& strWhy) {
    // First: a power cut before the journal goes takes this update back and
    // records that, never an earlier failure beside the update that holds.
    DropFailures(m_strWork);
    // The set is whole: said outside the work folder before the journal goes.
    if (!EndMark(strWhy)) return false;
    if (m_fnStep) m_fnStep("commit:ended");
    if (::unlink(JournalPath().c_str()) != 0 && errno != ENOENT) {
        strWhy = ErrnoText("cannot remove the journal " + JournalPath());
        return false;
    }
    m_bJournalled = false;
    // The mark only ever speaks for the journal beside it; one left by a
    // crash here is removed by the next copy step before its journal.
    (void)::unlink((m_strWork + "/" + kCopyCheckedName).c_str());
    m_bChecked = false;
    const bool bSynced = SyncFolder(m_strWork);
    if (!bSynced) strWhy = ErrnoText("cannot write " + m_strWork + " to disk");
    (void)RemoveTree(m_strWork + "/" + kBackupName);
    m_entries.clear();
    if (bSynced) DropEndedMark();
    return bSynced;
}

ECopyMark FindCopyMark(const std::string& strMarkDir, std::string* pId) {
    if (pId != nullptr) pId->clear();
    if (ReadOwnMark(strMarkDir + "/" + kCopyBegunName, pId)) return ECopyMark::kBegun;
    if (ReadOwnMark(strMarkDir + "/" + kCopyStuckName, pId)) return ECopyMark::kStuck;
    if (ReadOwnMark(strMarkDir + "/" + kCopyEndedName, pId)) return ECopyMark::kEnded;
    return ECopyMark::kNone;
}

bool MarkCopyStuck(const std::string& strMarkDir) {
    if (::rename((strMarkDir + "/" + kCopyBegunName).c_str(), (strMarkDir + "/" + kCopyStuckName).c_str()) != 0) {
        return errno == ENOENT;
    }
    return SyncFolder(strMarkDir);
}

bool DropCopyMarks(const std::string& strMarkDir) {
    bool bDropped = false;
    for (const char* szName : {kCopyBegunName, kCopyStuckName, kCopyEndedName}) {
        if (::unlink((strMarkDir + "/" + szName).c_str()) == 0) {
            bDropped = true;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    return !bDropped || SyncFolder(strMarkDir);
}

int EndedMarkFailure(const std::string& strMarkDir) {
    const std::string strPath = strMarkDir + "/" + kCopyEndedName;
    if (!ReadOwnMark(strPath, nullptr)) return 0;
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char buf[kCopyMarkBytesMax];
    const ssize_t n = fd ? q8::ReadAll(fd.get(), buf, sizeof(buf)) : -1;
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t nLine = text.find('\n');
    if (nLine == std::string::npos || text.compare(nLine + 1, std::strlen(kEndedFailedTag), kEndedFailedTag) != 0) {
        return 0;
    }
    const size_t nDigits = nLine + 1 + std::strlen(kEndedFailedTag);
    const size_t nEnd = text.find('\n', nDigits);
    if (nEnd == std::string::npos || nEnd == nDigits || nEnd - nDigits > 3) return 0;
    int nErrNo = 0;
    for (size_t i = nDigits; i < nEnd; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        nErrNo = nErrNo * 10 + (text[i] - '0');
    }
    return nErrNo <= kRecordErrNoMax ? nErrNo : 0;
}

bool RecordFailure(const std::string& strWork, int nErrNo) {
    const std::string strRecord = strWork + "/" + kFailedPrefix + std::to_string(nErrNo);
    q8::UniqueFd fd(::open(strRecord.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && SyncFolder(strWork);
}

int PendingFailure(const std::string& strWork, std::string* pId) {
    // The last one recorded: a rename or a creation sets the change time.
    int nErrNo = 0;
    struct timespec tLast {};
    ino_t nIno = 0;
    for (const auto& [strName, nRecord] : FailureRecords(strWork)) {
        struct stat st {};
        if (::lstat((strWork + "/" + strName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool bLater = st.st_ctim.tv_sec != tLast.tv_sec ? st.st_ctim.tv_sec > tLast.tv_sec
                                                              : st.st_ctim.tv_nsec >= tLast.tv_nsec;
        if (nErrNo == 0 || bLater) {
            nErrNo = nRecord;
            tLast = st.st_ctim;
            nIno = st.st_ino;
        }
    }
    if (pId != nullptr) {
        // Nothing renames or links a record once it is made, so its change
        // time stays; an inode used again later comes with a later one.
        char szId[80] = "";
        if (nErrNo != 0) {
            std::snprintf(szId, sizeof(szId), "%" PRIu64 "-%lld.%09ld", static_cast<uint64_t>(nIno),
                          static_cast<long long>(tLast.tv_sec), static_cast<long>(tLast.tv_nsec));
        }
        *pId = szId;
    }
    return nErrNo;
}

void DropFailures(const std::string& strWork) {
    for (const auto& record : FailureRecords(strWork)) (void)::unlink((strWork + "/" + record.first).c_str());
    (void)SyncFolder(strWork);  // a record that comes back is told once more, no worse
}

bool CopyRequested(const std::string& strWork) {
    struct stat st {};
    return ::lstat((strWork + "/" + kCopyRequestedName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DropCopyRequest(const std::string& strWork) {
    if (::unlink((strWork + "/" + kCopyRequestedName).c_str()) != 0 && errno != ENOENT) return false;
    return SyncFolder(strWork);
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

CWorkLock::EResult CWorkLock::Adopt(const std::string& strWork) {
    const char* szFd = ::getenv(kWorkLockFdEnv);
    if (szFd == nullptr) return kBusy;
    const std::string strFd(szFd);
    (void)::unsetenv(kWorkLockFdEnv);  // nothing this process starts may take it for its own
    int nFd = -1;
    const auto [pEnd, ec] = std::from_chars(strFd.data(), strFd.data() + strFd.size(), nFd);
    if (ec != std::errc() || pEnd != strFd.data() + strFd.size() || nFd <= STDERR_FILENO) return kBusy;
    struct stat stHeld {};
    struct stat stWork {};
    q8::UniqueFd work(::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!work || ::fstat(work.get(), &stWork) != 0 || ::fstat(nFd, &stHeld) != 0 || !S_ISDIR(stHeld.st_mode) ||
        stHeld.st_dev != stWork.st_dev || stHeld.st_ino != stWork.st_ino) {
        return kBusy;
    }
    // The same open folder that holds the lock takes it again at once;
    // another holder's lock would refuse it.
    if (::flock(nFd, LOCK_EX | LOCK_NB) != 0) return kBusy;
    (void)::fcntl(nFd, F_SETFD, FD_CLOEXEC);  // the service this copy step starts must not hold it
    m_fd.reset(nFd);
    return kTaken;
}

CWorkLock::EResult CWorkLock::Lock(const std::string& strWork, std::chrono::milliseconds within,
                                   const std::function<void()>& fnWaiting) {
    const auto tEnd = std::chrono::steady_clock::now() + within;
    bool bSaid = false;
    for (;;) {
        const EResult e = TryLock(strWork);
        if (e != kBusy || std::chrono::steady_clock::now() >= tEnd) return e;
        if (!bSaid && fnWaiting) fnWaiting();
        bSaid = true;
        std::this_thread::sleep_for(kLockPollEvery);
    }
}


namespace {

// Writes text as the file strPath of the work folder, whole: into a fresh
// file beside it ("<name>.dovrin-XXXXXX", mode 0600), renamed over it. False
// with errno, nothing of it left.
bool WriteWholeBeside(const std::string& strPath, const std::string& text) {
    std::string strTmp = strPath + ".dovrin-XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) return false;
    if (q8::WriteAll(fd.get(), text.data(), text.size()) != 0 || ::rename(strTmp.c_str(), strPath.c_str()) != 0) {
        const int nErr = errno;
        (void)::unlink(strTmp.c_str());  // nothing of it is wanted
        errno = nErr;
        return false;
    }
    return true;
}

// The pid and start time a reinstall's note names; false when it names none
// (no note, none of this user's, or out of form).
bool ReadReinstallNote(const std::string& strWork, pid_t& pid, unsigned long long& nStart) {
    const std::string strPath = strWork + "/" + kReinstallNoteName;
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    char buf[64];
    const ssize_t n = q8::ReadAll(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0) return false;
    std::istringstream in(std::string(buf, static_cast<size_t>(n)));
    long long nPid = 0;
    if (!(in >> nPid >> nStart) || nPid <= 1 || nPid > INT32_MAX || nStart == 0) return false;
    pid = static_cast<pid_t>(nPid);
    return true;
}

}  // namespace

bool WriteReinstallNote(const std::string& strWork) {
    // Whole or not at all: a start that reads a note half written would take
    // this reinstall for a copy step.
    return WriteWholeBeside(strWork + "/" + kReinstallNoteName,
                            std::to_string(::getpid()) + " " + std::to_string(q8::ProcessStartTime(::getpid())) + "\n");
}

void DropReinstallNote(const std::string& strWork) {
    pid_t pid = 0;
    unsigned long long nStart = 0;
    if (!ReadReinstallNote(strWork, pid, nStart) || pid != ::getpid() || nStart != q8::ProcessStartTime(pid)) return;
    (void)::unlink((strWork + "/" + kReinstallNoteName).c_str());  // absent is the same
}

pid_t ReinstallNoted(const std::string& strWork) {
    pid_t pid = 0;
    unsigned long long nStart = 0;
    if (!ReadReinstallNote(strWork, pid, nStart)) return 0;
    if (q8::ProcessStartTime(pid) != nStart) return 0;  // gone, its pid another process's since
    struct stat stSelf {}, stOther {};
    if (::stat("/proc/self/exe", &stSelf) != 0 || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &stOther) != 0 ||
        stSelf.st_dev != stOther.st_dev || stSelf.st_ino != stOther.st_ino) {
        return 0;
    }
    return pid;
}

std::string NewCopyToken() {
    unsigned char bytes[kTokenBytes];
    size_t nGot = 0;
    while (nGot < sizeof(bytes)) {
        const ssize_t n = ::getrandom(bytes + nGot, sizeof(bytes) - nGot, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        nGot += static_cast<size_t>(n);
    }
    std::string strToken;
    char szHex[3];
    for (unsigned char b : bytes) {
        std::snprintf(szHex, sizeof(szHex), "%02x", b);
        strToken += szHex;
    }
    return strToken;
}

bool WriteCopyToken(const std::string& strWork, const std::string& strToken) {
    return WriteWholeBeside(strWork + "/" + kCopyTokenName, strToken);
}

bool IsCopyToken(const std::string& strWork, const std::string& strToken) {
    if (strToken.empty() || strToken.size() > kTokenTextMax) return false;
    q8::UniqueFd fd(::open((strWork + "/" + kCopyTokenName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    char buf[kTokenTextMax + 1];
    const ssize_t n = q8::ReadAll(fd.get(), buf, sizeof(buf));
    return n == static_cast<ssize_t>(strToken.size()) && std::memcmp(buf, strToken.data(), strToken.size()) == 0;
}

void DropCopyToken(const std::string& strWork) {
    (void)::unlink((strWork + "/" + kCopyTokenName).c_str());  // absent is the same
}

}  // namespace dovrin
