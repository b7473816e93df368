// CQuarantine's restore: a quarantine file's bytes put back under the file's
// name whole or not at all, and the start-up clean-up of what a restore cut
// short by a kill left in a user's folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_extents.h"
#include "common/held_removal.h"
#include "common/io.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/scan/quarantine.h"
#include "daemon/scan/restore_record.h"

namespace {

constexpr const char* MOVE = "[CQuarantine::MoveFile] ";
constexpr const char* CLEANUP = "[CQuarantine::RemoveUnfinishedRestores] ";
constexpr const char* RECONCILE = "[CQuarantine::DeleteRowsOfRestoredFiles] ";
constexpr mode_t RESTORE_TEMP_MODE = 0600;

#define QLOG(lvl, fmt, ...) Q8_LOG(LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

// The folder of a quarantine file, opened to hold its restore's record and
// read the copy from. A record says what the next start removes, so it is
// kept only in a folder that nobody but root could change (the check the
// copies are made under, OpenPrivateFolder); why not is in pStop.
q8::UniqueFd OpenRecordFolder(const std::string& strDir, q8::SPathWalkStop* pStop = nullptr) {
    q8::UniqueFd fd;
    if (q8::OpenPrivateFolder(strDir, fd, pStop) != q8::EPathWalk::kOk) {
        errno = EPERM;
        return {};
    }
    return fd;
}

// Folder and name of a path; the folder of a name without '/' is ".".
void SplitAtLastSlash(const std::string& strPath, std::string& strDir, std::string& strName) {
    const size_t nPos = strPath.rfind('/');
    strDir = nPos == std::string::npos ? std::string(1, '.') : strPath.substr(0, std::max<size_t>(nPos, 1));
    strName = nPos == std::string::npos ? strPath : strPath.substr(nPos + 1);
}

bool IsPlainName(const std::string& strName) {
    return !strName.empty() && strName.find('/') == std::string::npos && strName != "." && strName != "..";
}

// Whether the entry at the temporary name is surely the file the restore
// made (made: what its record says). With bHeld the restore still holds it
// open, so no other file can have its inode: its identity is enough.
// Otherwise, after a kill, the owner of the folder may have removed it and
// made files until one got its inode number: the birth time tells them
// apart, and the owner and size must be where the restore had got to (its
// own file until whole, then the file's owner at exactly its size). Before
// its identity was recorded, only a file just made qualifies (this program's
// user's, empty, no other name).
bool IsTheMadeFile(int nDirFd, const char* szTemp, const struct stat& st, const SRestoreRecord& made, bool bHeld) {
    if (!S_ISREG(st.st_mode)) return false;
    if (!made.HasTemp()) return st.st_uid == ::geteuid() && st.st_nlink == 1 && st.st_size == 0;
    if (static_cast<uint64_t>(st.st_dev) != made.nTempDev || static_cast<uint64_t>(st.st_ino) != made.nTempIno) {
        return false;
    }
    if (bHeld) return true;
    SRestoreRecord born;
    if (!made.bBirth || !ReadBirthTime(nDirFd, szTemp, AT_SYMLINK_NOFOLLOW, born) ||
        born.nBirthSec != made.nBirthSec || born.nBirthNsec != made.nBirthNsec) {
        return false;
    }
    if (st.st_uid == ::geteuid()) return true;
    return made.bWhole && st.st_uid == made.nUid && st.st_gid == made.nGid &&
           static_cast<uint64_t>(st.st_size) == made.nWholeSize;
}

// Removes the entry strName of nDirFd when fnIsIt says it is the one meant,
// held first where nobody else can swap it (RemoveEntryHeld). Where no folder
// can be made to hold it (a full file system), an entry of root's own is
// removed at its name, but only in a folder where nobody but root could
// rename it (root's, and sticky or written by root alone) or nobody but its
// owner could put an entry of theirs at its name (written by its owner alone).
q8::EHeldRemoval RemoveRestoreEntry(int nDirFd, const std::string& strName, const q8::IsEntryMeant& fnIsIt) {
    const q8::EHeldRemoval e = q8::RemoveEntryHeld(nDirFd, strName, fnIsIt);
    if (e != q8::EHeldRemoval::kNoHold) return e;
    const int nErr = errno;
    struct stat st {}, stDir {};
    if (::fstat(nDirFd, &stDir) != 0 ||
        !(q8::KeepsEntriesForRoot(stDir) || (stDir.st_mode & (S_IWGRP | S_IWOTH)) == 0) ||
        ::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
        !fnIsIt(nDirFd, strName.c_str(), st)) {
        errno = nErr;
        return q8::EHeldRemoval::kFailed;
    }
    return ::unlinkat(nDirFd, strName.c_str(), 0) == 0 ? q8::EHeldRemoval::kRemoved : q8::EHeldRemoval::kFailed;
}

// The temporary file strTemp of folder nDirFd goes, when it is the one the
// restore made (IsTheMadeFile). The name is reached below the held folder
// without following a link, and looked at again where nobody else can swap
// it before it is removed (its owner may rename it away, and anybody then
// make a file at the name in a sticky folder).
enum class ETempRemoval { kRemoved, kGone, kNotOurs, kFailed };
ETempRemoval RemoveTemp(int nDirFd, const std::string& strTemp, const SRestoreRecord& made, bool bHeld,
                        long long& nBytes) {
    const q8::EHeldRemoval e =
        RemoveRestoreEntry(nDirFd, strTemp, [&](int nAtFd, const char* szAt, const struct stat& st) {
            nBytes = static_cast<long long>(st.st_size);
            return IsTheMadeFile(nAtFd, szAt, st, made, bHeld);
        });
    switch (e) {
        case q8::EHeldRemoval::kRemoved:
            (void)::fsync(nDirFd);  // the name is gone either way; a crash can only bring back what the next start removes
            return ETempRemoval::kRemoved;
        case q8::EHeldRemoval::kGone: return ETempRemoval::kGone;
        case q8::EHeldRemoval::kOther: return ETempRemoval::kNotOurs;
        case q8::EHeldRemoval::kNoHold:
        case q8::EHeldRemoval::kFailed: break;
    }
    return ETempRemoval::kFailed;
}

// Whether the entry strName of nDirFd is the file stMade describes (one the
// caller holds open, so no other file has its inode).
bool IsEntry(int nDirFd, const std::string& strName, const struct stat& stMade) {
    struct stat st {};
    return ::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == stMade.st_dev &&
           st.st_ino == stMade.st_ino;
}

// Whether the entry strName of nDirFd is the one stSeen describes, as a look
// at it found it.
bool IsSeen(int nDirFd, const std::string& strName, const struct stat& stSeen) {
    struct stat st {};
    return ::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == stSeen.st_dev &&
           st.st_ino == stSeen.st_ino;
}

// Puts the entry an exchange took from the name strName (now at the
// temporary name strTemp of nDirFd) back at its name. In a sticky folder the
// owner of the entry at the name (the restore's own file is its user's by
// then) may take it away and anybody may make another there, as often as
// they like: whatever is at the name is exchanged back, and a name found
// free is taken only while it still is, again until one of them holds.
// False when the entry stays at the temporary name.
constexpr int SWAP_BACK_TRIES = 64;
bool SwapBack(int nDirFd, const std::string& strTemp, const std::string& strName) {
    for (int nTry = 0; nTry < SWAP_BACK_TRIES; ++nTry) {
        if (::renameat2(nDirFd, strTemp.c_str(), nDirFd, strName.c_str(), RENAME_EXCHANGE) == 0) return true;
        if (errno != ENOENT) return false;
        if (::renameat2(nDirFd, strTemp.c_str(), nDirFd, strName.c_str(), RENAME_NOREPLACE) == 0) return true;
        // Nothing at the temporary name either: its own user took it away.
        if (errno == ENOENT) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Gives the temporary file strTemp of nDirFd, the file stMade describes, the
// name strName: with bReplace over the entry stSeen there (the one whose
// owner was checked), else only while the name is free, so a file that
// appeared since it was checked is never replaced. The owner of the folder
// can swap the temporary name for another file (a FIFO, a link) at any time:
// it is checked to be the file before the rename, so that nothing else
// replaces the file at the name, and the name after it, so that nothing else
// counts as restored: eWhy says kTempSwapped.
//
// A replace exchanges the two names in one step, so that the name is never
// free for another user to take meanwhile, and then looks at what it took
// the place of: the entry seen goes; any other (another user's file, made at
// the name in a sticky folder once the one seen was gone) is exchanged back
// to its name, untouched, and the restore fails (kNotSeen). The record says
// so before the exchange, and that what came out was the entry seen once it
// is known (fnExchanged: the test hook in between), so that the next start
// exchanges back what a kill in between left.
enum class EPutFailure { kNone, kTempSwapped, kNotSeen, kNotRecorded };
int PutInPlace(int nDirFd, const std::string& strTemp, const std::string& strName, bool bReplace,
               const struct stat& stSeen, const struct stat& stMade, CRestoreRecord& record,
               const std::function<void()>& fnExchanged, EPutFailure& eWhy) {
    eWhy = EPutFailure::kNone;
    const auto failed = [&eWhy](EPutFailure e) {
        eWhy = e;
        if (e != EPutFailure::kNotRecorded) errno = ESTALE;
        return -1;
    };
    const auto swapped = [&failed] { return failed(EPutFailure::kTempSwapped); };
    if (!IsEntry(nDirFd, strTemp, stMade)) return swapped();
    if (bReplace) {
        if (record.SetExchanging(strName, true) != 0) return failed(EPutFailure::kNotRecorded);
        if (::renameat2(nDirFd, strTemp.c_str(), nDirFd, strName.c_str(), RENAME_EXCHANGE) == 0) {
            fnExchanged();
            if (!IsSeen(nDirFd, strTemp, stSeen)) {
                // Not the entry seen: back to its name, and the restore's file
                // back to its temporary name, where the caller removes it.
                // Should the entry stay out (the record then keeps saying
                // so), the next start tries again.
                if (SwapBack(nDirFd, strTemp, strName) && IsEntry(nDirFd, strName, stMade)) {
                    // Its owner took it away from the temporary name meanwhile:
                    // the restore's file leaves the name all the same.
                    (void)::renameat2(nDirFd, strName.c_str(), nDirFd, strTemp.c_str(), RENAME_NOREPLACE);
                }
                return failed(EPutFailure::kNotSeen);
            }
            // What came out is the entry seen: from here on the file stays at
            // its name, kill or not. Unless the record can say so: then the
            // entry goes back (or, failing that, the next start puts it back).
            if (record.SetExchanging(strName, false) != 0) {
                const int nErr = errno;
                (void)SwapBack(nDirFd, strTemp, strName);
                errno = nErr;
                return failed(EPutFailure::kNotRecorded);
            }
            // The entry seen, now at the temporary name, goes (held first:
            // its user may rename it away and another file take the name).
            // One that cannot be removed stays there, with the record.
            (void)RemoveRestoreEntry(nDirFd, strTemp, [&stSeen](int, const char*, const struct stat& st) {
                return st.st_dev == stSeen.st_dev && st.st_ino == stSeen.st_ino;
            });
            return IsEntry(nDirFd, strName, stMade) ? 0 : swapped();
        }
        const int nErr = errno;
        // Nothing was exchanged.
        if (record.SetExchanging(strName, false) != 0) return failed(EPutFailure::kNotRecorded);
        // The entry seen is gone (its own user removed it): the name is taken
        // only while it is still free, as if it had been free all along.
        errno = nErr;
        if (errno != ENOENT) return -1;
        if (!IsEntry(nDirFd, strTemp, stMade)) return swapped();
    }
    if (::renameat2(nDirFd, strTemp.c_str(), nDirFd, strName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return -1;
        // A file system without the flag: a link, too, is made only at a free
        // name. The temporary name may stay behind as a second name; the
        // restore's record then stays too, and the next start removes it.
        if (::linkat(nDirFd, strTemp.c_str(), nDirFd, strName.c_str(), 0) != 0) return -1;
        if (!IsEntry(nDirFd, strName, stMade)) return swapped();
        (void)RemoveRestoreEntry(nDirFd, strTemp, [&stMade](int, const char*, const struct stat& st) {
            return st.st_dev == stMade.st_dev && st.st_ino == stMade.st_ino;
        });
        return 0;
    }
    // Swapped between the check and the rename: what took the name is left
    // where it is (the folder's owner could have put it there anyway), and
    // the restore fails with its copy kept.
    return IsEntry(nDirFd, strName, stMade) ? 0 : swapped();
}

// A restore killed between exchanging its file with the entry at the file's
// name and settling what came out (rec.bExchanging): whatever is at the
// temporary name goes back to the name, where the restore's file (its
// identity, and birth time where the file system tells it, whatever its
// user did to it since) is exchanged out to the temporary name for the
// removal that follows, which removes it only when it is surely that file.
// Nothing to do when the name holds anything else or the temporary name
// nothing (its user took it away). False (errno) only when the exchange failed.
bool PutBackExchanged(int nDirFd, const std::string& strTemp, const SRestoreRecord& rec) {
    if (!rec.bExchanging || !IsPlainName(rec.strName) || !rec.HasTemp()) return true;
    struct stat st {};
    SRestoreRecord born;
    if (::fstatat(nDirFd, rec.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_dev) != rec.nTempDev || static_cast<uint64_t>(st.st_ino) != rec.nTempIno ||
        (rec.bBirth && (!ReadBirthTime(nDirFd, rec.strName.c_str(), AT_SYMLINK_NOFOLLOW, born) ||
                        born.nBirthSec != rec.nBirthSec || born.nBirthNsec != rec.nBirthNsec)) ||
        ::fstatat(nDirFd, strTemp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (::renameat2(nDirFd, strTemp.c_str(), nDirFd, rec.strName.c_str(), RENAME_EXCHANGE) != 0)
        return errno == ENOENT;  // one of them went meanwhile: as if it had gone before
    QLOG(LOGLV_ERROR, "%sPut back at %s/%s the entry an unfinished restore had exchanged with its file", CLEANUP,
         rec.strDir.c_str(), rec.strName.c_str());
    return true;
}

}  // namespace

bool LookAtRestoreName(int nDirFd, const std::string& strName, q8::UniqueFd& seenFd, struct stat& st) {
    seenFd.reset(::openat(nDirFd, strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (seenFd && ::fstat(seenFd.get(), &st) == 0) return true;
    seenFd.reset();
    return false;
}

int RestoreKillStageOfEnvironment(const char* szVariable) {
    const char* sz = std::getenv(szVariable);
    return sz != nullptr ? std::atoi(sz) : 0;
}

void CQuarantine::RestoreKillPoint(ERestoreStage stage) const {
    if (m_nRestoreKillStage == static_cast<int>(stage)) (void)::raise(SIGKILL);
    if (m_nRestoreStopStage == static_cast<int>(stage)) (void)::raise(SIGSTOP);
}

int CQuarantine::MoveFile(const char* szFrom, const char* szTo, bool bOverwrite, int nMode) {
    SRestoreTarget target;
    SplitAtLastSlash(szTo != nullptr ? szTo : "", target.strDir, target.strName);
    q8::UniqueFd dirFd(::open(target.strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to create file (%d - %s)", MOVE, nErr, std::strerror(nErr));
        return -1;
    }
    target.nDirFd = dirFd.get();
    target.bReplace = bOverwrite;
    target.nMode = nMode;
    return MoveFileAt(szFrom, target);
}

int CQuarantine::MoveFileAt(const char* szFrom, const SRestoreTarget& target) {
    const std::string strSrc = szFrom != nullptr ? szFrom : "";
    const std::string strDst =
        (target.strDir.empty() || target.strDir.back() != '/' ? target.strDir + "/" : target.strDir) + target.strName;
    QLOG(LOGLV_DEBUG, "%sFrom : [%s] To : [%s] Overwrite : [%d]", MOVE, strSrc.c_str(), strDst.c_str(),
         target.bReplace ? 1 : 0);

    // The copy is read from the folder that holds the restore's record, which
    // nobody but root could change, so the record and the copy are in one
    // folder, the one that was checked.
    std::string strCopyDir, strCopyName;
    SplitAtLastSlash(strSrc, strCopyDir, strCopyName);
    q8::SPathWalkStop stop;
    const q8::UniqueFd recordDirFd = OpenRecordFolder(strCopyDir, &stop);
    if (!recordDirFd) {
        QLOG(LOGLV_ERROR, "%sQuarantine folder refused : %s (%s)", MOVE, strCopyDir.c_str(), stop.Text().c_str());
        return -1;
    }
    q8::UniqueFd srcFd(
        ::openat(recordDirFd.get(), strCopyName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!srcFd) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to open file (%d - %s)", MOVE, nErr, std::strerror(nErr));
        return -1;
    }
    struct stat st {};
    if (::fstat(srcFd.get(), &st) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to get file stat (%d - %s)", MOVE, nErr, std::strerror(nErr));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        QLOG(LOGLV_ERROR, "%sFailed to open file (%d - %s)", MOVE, EINVAL, "not a regular file");
        return -1;
    }
    if (target.nDirFd < 0 || !IsPlainName(target.strName)) {
        QLOG(LOGLV_ERROR, "%sFailed to create file (%d - %s)", MOVE, EINVAL, std::strerror(EINVAL));
        return -1;
    }

    mode_t nNewMode = target.nMode >= 0 ? static_cast<mode_t>(target.nMode) : (st.st_mode & 07777);
    uid_t nUid = st.st_uid;
    gid_t nGid = st.st_gid;
    // One look at the name, the caller's when it checked whom the entry there
    // is: what is replaced is that entry, whatever is at the name later. It
    // is held open meanwhile, so that no other file can take its inode.
    struct stat old = target.stSeen;
    q8::UniqueFd ownSeenFd;
    const bool bExists = target.bLooked ? target.bExisted
                                        : LookAtRestoreName(target.nDirFd, target.strName, ownSeenFd, old);
    struct stat held {};
    if (bExists && target.bLooked &&
        (target.nSeenFd < 0 || ::fstat(target.nSeenFd, &held) != 0 || held.st_dev != old.st_dev ||
         held.st_ino != old.st_ino)) {
        QLOG(LOGLV_ERROR, "%sThe entry looked at is not held : %s", MOVE, strDst.c_str());
        return -1;
    }
    if (bExists) {
        if (!target.bReplace) {
            QLOG(LOGLV_ERROR, "%sAlready exist file [%s]", MOVE, strDst.c_str());
            return -1;
        }
        // A folder is never replaced.
        if (S_ISDIR(old.st_mode)) {
            QLOG(LOGLV_ERROR, "%sFailed to create file (%d - %s)", MOVE, EISDIR, std::strerror(EISDIR));
            return -1;
        }
        if (S_ISREG(old.st_mode) && target.bReplacedAttrs) {
            nNewMode = old.st_mode & 07777;
            nUid = old.st_uid;
            nGid = old.st_gid;
        }
    }

    // The record first, beside the quarantine file: a kill from here on
    // leaves nothing in the target folder that the next start cannot find.
    struct stat stDir {};
    CRestoreRecord record;
    if (::fstat(target.nDirFd, &stDir) != 0 ||
        record.Write(recordDirFd.get(), target.nDirFd, stDir, target.strDir) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to record the restore in %s (%d - %s)", MOVE, strCopyDir.c_str(), nErr,
             std::strerror(nErr));
        return -1;
    }
    RestoreKillPoint(ERestoreStage::kRecorded);
    const std::string& strTemp = record.TempName();
    const std::string strTempShown = target.strDir + "/" + strTemp;
    q8::UniqueFd dstFd(::openat(target.nDirFd, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                RESTORE_TEMP_MODE));
    if (!dstFd) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to create file (%d - %s)", MOVE, nErr, std::strerror(nErr));
        (void)record.Remove();  // nothing was made
        return -1;
    }
    // Its identity, birth time and the owner it is to get: what tells it from
    // any other file at its name at the next start.
    SRestoreRecord made;
    struct stat stTemp {};
    bool bRecorded = ::fstat(dstFd.get(), &stTemp) == 0;
    if (bRecorded) {
        made.nTempDev = static_cast<uint64_t>(stTemp.st_dev);
        made.nTempIno = static_cast<uint64_t>(stTemp.st_ino);
        made.bBirth = ReadBirthTime(dstFd.get(), "", AT_EMPTY_PATH, made);
        made.nUid = static_cast<uint32_t>(nUid);
        made.nGid = static_cast<uint32_t>(nGid);
        bRecorded = record.SetTemp(made) == 0;
    }
    if (!bRecorded) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to record the restore in %s (%d - %s)", MOVE, strCopyDir.c_str(), nErr,
             std::strerror(nErr));
    } else {
        RestoreKillPoint(ERestoreStage::kTempMade);
    }

    bool bOk = false;
    do {
        if (!bRecorded) break;
        unsigned char header[QUARANTINE_HEADER_SIZE] = {};
        const ssize_t nRead = q8::ReadAll(srcFd.get(), header, sizeof(header));
        if (nRead != static_cast<ssize_t>(sizeof(header))) {
            const int nErr = nRead < 0 ? errno : 0;
            QLOG(LOGLV_ERROR, "%sFailed to read header (%d - %s)", MOVE, nErr, std::strerror(nErr));
            break;
        }
        Q8_DUMP(LOGCAT_EVENT, LOGLV_DEBUG, "[CQuarantine::MoveFile] Header ", header, static_cast<int>(sizeof(header)));
        int nSrc = srcFd.get(), nDst = dstFd.get();
        if (std::memcmp(header, QUARANTINE_MAGIC, sizeof(QUARANTINE_MAGIC)) == 0) {
            int32_t nVersion = 0;
            std::memcpy(&nVersion, header + sizeof(QUARANTINE_MAGIC), sizeof(nVersion));
            QLOG(LOGLV_DEBUG, "%sNew-styled file format (%d)", MOVE, nVersion);
            if (nVersion == QUARANTINE_VERSION_SPARSE) {
                if (RestoreSparse(nSrc, static_cast<uint64_t>(st.st_size), nDst) != 0) break;
            } else if (nVersion != QUARANTINE_VERSION) {
                // Not a layout this program writes: guessing would restore wrong bytes.
                QLOG(LOGLV_ERROR, "%sUnknown file format version (%d) : %s", MOVE, nVersion, strSrc.c_str());
                break;
            } else if (RestoreBackupFileWithDecode(nSrc, nDst) != 0) {
                QLOG(LOGLV_ERROR, "%sFailed to RestoreBackupFileWithDecode", MOVE);
                break;
            }
        } else {
            QLOG(LOGLV_DEBUG, "%sOld-styled file format", MOVE);
            if (::lseek(srcFd.get(), 0, SEEK_SET) != 0) {
                const int nErr = errno;
                QLOG(LOGLV_ERROR, "%sFailed to move file pointer (%d - %s)", MOVE, nErr, std::strerror(nErr));
                break;
            }
            if (RestoreBackupFileWithoutDecode(nSrc, nDst) != 0) {
                QLOG(LOGLV_ERROR, "%sFailed to RestoreBackupFileWithoutDecode", MOVE);
                break;
            }
        }
        // Its size, recorded before it is given to its owner: from then on the
        // record says exactly what the file is.
        struct stat stWritten {};
        if (::fstat(dstFd.get(), &stWritten) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to get file stat (%d - %s)", MOVE, nErr, std::strerror(nErr));
            break;
        }
        // A copy cut short (or grown) gives back another file than was taken:
        // not restored, and the copy and its row stay.
        if (target.nSize >= 0 && static_cast<int64_t>(stWritten.st_size) != target.nSize) {
            QLOG(LOGLV_ERROR,
                 "%sThe quarantine file gives %lld bytes, the file had %lld : not restored, the quarantine file is "
                 "kept : %s",
                 MOVE, static_cast<long long>(stWritten.st_size), static_cast<long long>(target.nSize),
                 strSrc.c_str());
            break;
        }
        if (record.SetWhole(static_cast<uint64_t>(stWritten.st_size)) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to record the restore in %s (%d - %s)", MOVE, strCopyDir.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        // Owner before mode: a change of owner would clear set-id bits again.
        if (::fchown(dstFd.get(), nUid, nGid) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to chown (%d - %s)", MOVE, nErr, std::strerror(nErr));
            break;
        }
        if (::fchmod(dstFd.get(), nNewMode) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to chmod (%d - %s)", MOVE, nErr, std::strerror(nErr));
            break;
        }
        // On disk before it takes the name, so that a power cut never leaves
        // the name on a file without its bytes.
        if (::fsync(dstFd.get()) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to sync : %s (%d - %s)", MOVE, strTempShown.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        RestoreKillPoint(ERestoreStage::kWhole);
        if (bExists) QLOG(LOGLV_DEBUG, "%sremove [%s]", MOVE, strDst.c_str());
        EPutFailure eWhy = EPutFailure::kNone;
        // Only what was at the name when it was looked at is replaced: a name
        // that was free is taken only while it still is, so that an entry
        // another user made there meanwhile (in a sticky folder she may) is
        // never replaced.
        if (PutInPlace(target.nDirFd, strTemp, target.strName, target.bReplace && bExists, old, stTemp, record,
                       [this] { RestoreKillPoint(ERestoreStage::kExchanged); }, eWhy) != 0) {
            const int nErr = errno;
            if (eWhy == EPutFailure::kTempSwapped) {
                QLOG(LOGLV_ERROR, "%sNot the file the restore wrote at %s : the restore failed, the quarantine file is "
                     "kept", MOVE, strTempShown.c_str());
            } else if (eWhy == EPutFailure::kNotSeen) {
                QLOG(LOGLV_ERROR, "%sAnother entry than the one looked at took the name %s : left at it, the restore "
                     "failed, the quarantine file is kept", MOVE, strDst.c_str());
            } else if (eWhy == EPutFailure::kNotRecorded) {
                QLOG(LOGLV_ERROR, "%sFailed to record the restore in %s (%d - %s), the quarantine file is kept", MOVE,
                     strCopyDir.c_str(), nErr, std::strerror(nErr));
            } else if (nErr == EINVAL && target.bReplace && bExists) {
                QLOG(LOGLV_ERROR, "%sThe file system of %s cannot exchange two names : the file there is not "
                     "replaced, the quarantine file is kept", MOVE, strDst.c_str());
            } else {
                QLOG(LOGLV_ERROR, "%sFailed to rename %s to its name (%d - %s)", MOVE, strTempShown.c_str(), nErr,
                     std::strerror(nErr));
            }
            break;
        }
        bOk = true;
    } while (false);

    srcFd.reset();
    if (!bOk) {
        // Still held open: no other file can have its identity meanwhile.
        long long nBytes = 0;
        const ETempRemoval removal = RemoveTemp(target.nDirFd, strTemp, made, true, nBytes);
        const int nErr = errno;
        dstFd.reset();
        switch (removal) {
            case ETempRemoval::kRemoved:
            case ETempRemoval::kGone:
                QLOG(LOGLV_DEBUG, "%sremove restoring file : %s", MOVE, strTempShown.c_str());
                (void)record.Remove();
                break;
            case ETempRemoval::kNotOurs:
                if (record.Exchanging() && IsEntry(target.nDirFd, target.strName, stTemp)) {
                    // The entry the exchange took from the name could not be
                    // put back: the record stays, and the next start does it.
                    QLOG(LOGLV_ERROR, "%sThe entry taken from %s is at %s : the next start puts it back", MOVE,
                         strDst.c_str(), strTempShown.c_str());
                    break;
                }
                (void)record.Remove();  // another file at the name: not ours to remove, now or later
                break;
            case ETempRemoval::kFailed:
                // The record stays: the next start removes it.
                QLOG(LOGLV_ERROR, "%sFailed to remove restoring file : %s (%d - %s)", MOVE, strTempShown.c_str(),
                     nErr, std::strerror(nErr));
                break;
        }
        return -1;
    }
    dstFd.reset();
    // The rename on disk before the copy may go.
    if (::fsync(target.nDirFd) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to sync the folder of %s (%d - %s), the quarantine file is kept", MOVE,
             strDst.c_str(), nErr, std::strerror(nErr));
        return -1;
    }
    RestoreKillPoint(ERestoreStage::kInPlace);
    // A temporary name left as a second name keeps its record (PutInPlace).
    struct stat stLeft {};
    if (::fstatat(target.nDirFd, strTemp.c_str(), &stLeft, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        record.Remove() != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to remove the restore's record in %s (%d - %s)", MOVE, strCopyDir.c_str(), nErr,
             std::strerror(nErr));
    }
    if (::unlinkat(recordDirFd.get(), strCopyName.c_str(), 0) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to remove backup file : %s (%d - %s)", MOVE, strSrc.c_str(), nErr,
             std::strerror(nErr));
    } else {
        QLOG(LOGLV_DEBUG, "%sRemoved backup file : %s", MOVE, strSrc.c_str());
        RestoreKillPoint(ERestoreStage::kCopyRemoved);
    }
    return 0;
}

int CQuarantine::RestoreSparse(int nSrcFd, uint64_t nSrcSize, int nDstFd) {
    // Every record is checked before the first byte is written, so a damaged
    // file restores nothing rather than part of the file.
    uint64_t nSize = 0;
    const auto walk = [&](const std::function<bool(const q8::SExtentRecord&)>& fn) {
        return q8::ReadExtentRecords(nSrcFd, QUARANTINE_HEADER_SIZE, nSrcSize, 0, fn, nSize);
    };
    q8::EExtentRecords e = walk(nullptr);
    if (e == q8::EExtentRecords::kOk) {
        e = walk([&](const q8::SExtentRecord& r) {
            if (!q8::CopyBytes(nSrcFd, r.at, nDstFd, r.offset, r.length, true)) return false;
            RestoreKillPoint(ERestoreStage::kCopying);
            return true;
        });
    }
    if (e == q8::EExtentRecords::kMalformed) {
        QLOG(LOGLV_ERROR, "%sDamaged file (version %d): its records do not fit its length", MOVE,
             QUARANTINE_VERSION_SPARSE);
        return -1;
    }
    if (e != q8::EExtentRecords::kOk || ::ftruncate(nDstFd, static_cast<off_t>(nSize)) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to RestoreBackupFileWithDecode (%d - %s)", MOVE, nErr, std::strerror(nErr));
        return -1;
    }
    return 0;
}

int CQuarantine::RemoveUnfinishedRestores() {
    if (m_nRestoreKillStage != 0) {
        QLOG(LOGLV_WARNING, "%s%s: a restore kills the daemon at stage %d", CLEANUP, QUARANTINE_RESTORE_KILL_ENV,
             m_nRestoreKillStage);
    }
    if (m_nRestoreStopStage != 0) {
        QLOG(LOGLV_WARNING, "%s%s: a restore stops the daemon at stage %d", CLEANUP, QUARANTINE_RESTORE_STOP_ENV,
             m_nRestoreStopStage);
    }
    const std::string strDir = GetQuarantineDir();
    const q8::UniqueFd recordDirFd = strDir.empty() ? q8::UniqueFd() : OpenRecordFolder(strDir);
    const int nDup = recordDirFd ? ::fcntl(recordDirFd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(nDup >= 0 ? ::fdopendir(nDup) : nullptr, ::closedir);
    if (!dir) {
        const int nErr = errno;
        if (nDup >= 0) (void)::close(nDup);  // fdopendir failed, so the descriptor is still ours
        QLOG(LOGLV_ERROR, "%sFailed to open : %s (%d - %s)", CLEANUP, strDir.c_str(), nErr, std::strerror(nErr));
        return -1;
    }
    std::vector<std::pair<std::string, std::string>> vecRecords;  // record, temporary file
    while (const struct dirent* pEntry = ::readdir(dir.get())) {
        std::string strTemp;
        if (IsRestoreRecordName(pEntry->d_name, strTemp)) vecRecords.emplace_back(pEntry->d_name, std::move(strTemp));
    }
    int nRemoved = 0;
    for (const auto& [strRecord, strTemp] : vecRecords) {
        SRestoreRecord rec;
        bool bDrop = true;
        if (CRestoreRecord::Read(recordDirFd.get(), strRecord, rec) != 0) {
            // Cut short while it was written: the temporary file came after it.
            QLOG(LOGLV_ERROR, "%sIncomplete restore record removed : %s/%s", CLEANUP, strDir.c_str(),
                 strRecord.c_str());
        } else {
            const std::string strShown = rec.strDir + "/" + strTemp;
            q8::UniqueFd dirFd;
            q8::SPathWalkStop stop;
            const q8::EPathWalk eWalk = q8::OpenFolderRefusingUserLinks(rec.strDir, dirFd, &stop);
            struct stat stDir {};
            if (eWalk == q8::EPathWalk::kFailed) {
                QLOG(LOGLV_ERROR, "%sFailed to open the folder of an unfinished restore, kept for the next start : %s (%s)",
                     CLEANUP, strShown.c_str(), stop.Text().c_str());
                bDrop = false;
            } else if (eWalk != q8::EPathWalk::kOk) {
                // Gone, or reached only through a link a user could have made.
                QLOG(LOGLV_ERROR, "%sThe folder of an unfinished restore is not there as it was, nothing removed : %s (%s)",
                     CLEANUP, strShown.c_str(), stop.Text().c_str());
            } else if (::fstat(dirFd.get(), &stDir) != 0 || static_cast<uint64_t>(stDir.st_dev) != rec.nDirDev ||
                       static_cast<uint64_t>(stDir.st_ino) != rec.nDirIno) {
                QLOG(LOGLV_ERROR, "%sThe folder of an unfinished restore is another folder now, nothing removed : %s",
                     CLEANUP, strShown.c_str());
            } else if (!PutBackExchanged(dirFd.get(), strTemp, rec)) {
                const int nErr = errno;
                QLOG(LOGLV_ERROR,
                     "%sFailed to put back the entry an unfinished restore took from %s/%s, kept for the next start : "
                     "%s (%d - %s)",
                     CLEANUP, rec.strDir.c_str(), rec.strName.c_str(), strShown.c_str(), nErr, std::strerror(nErr));
                bDrop = false;
            } else {
                long long nBytes = 0;
                switch (RemoveTemp(dirFd.get(), strTemp, rec, false, nBytes)) {
                    case ETempRemoval::kRemoved:
                        QLOG(LOGLV_ERROR, "%sRemoved the temporary file of an unfinished restore : %s (%lld bytes)",
                             CLEANUP, strShown.c_str(), nBytes);
                        ++nRemoved;
                        break;
                    case ETempRemoval::kGone:
                        QLOG(LOGLV_DEBUG, "%sNo temporary file left by an unfinished restore : %s", CLEANUP,
                             strShown.c_str());
                        break;
                    case ETempRemoval::kNotOurs:
                        QLOG(LOGLV_ERROR, "%sNot the temporary file an unfinished restore made, left : %s", CLEANUP,
                             strShown.c_str());
                        break;
                    case ETempRemoval::kFailed: {
                        const int nErr = errno;
                        QLOG(LOGLV_ERROR,
                             "%sFailed to remove the temporary file of an unfinished restore, kept for the next "
                             "start : %s (%d - %s)",
                             CLEANUP, strShown.c_str(), nErr, std::strerror(nErr));
                        bDrop = false;
                        break;
                    }
                }
            }
        }
        if (bDrop && ::unlinkat(recordDirFd.get(), strRecord.c_str(), 0) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to remove the restore record : %s/%s (%d - %s)", CLEANUP, strDir.c_str(),
                 strRecord.c_str(), nErr, std::strerror(nErr));
        }
    }
    (void)::fsync(recordDirFd.get());  // a record that comes back is dealt with again, to the same effect
    return nRemoved;
}

int CQuarantine::DeleteRowsOfRestoredFiles() {
    const std::string strDir = GetQuarantineDir();
    q8::SPathWalkStop stop;
    const q8::UniqueFd quarFd = strDir.empty() ? q8::UniqueFd() : OpenRecordFolder(strDir, &stop);
    if (!quarFd) {
        QLOG(LOGLV_ERROR, "%sQuarantine folder refused : %s (%s)", RECONCILE, strDir.c_str(), stop.Text().c_str());
        return -1;
    }
    std::vector<std::pair<int, std::string>> vecRows;
    if (m_db.select_QUARANTINE_backup_files(vecRows) != 0) {
        QLOG(LOGLV_ERROR, "%sFailed to read the quarantine rows", RECONCILE);
        return -1;
    }
    int nDeleted = 0;
    for (const auto& [nNo, strBackup] : vecRows) {
        // Only a copy that is surely gone: a folder that cannot be read, or
        // an entry that cannot be looked at, says nothing.
        struct stat st {};
        if (!IsPlainName(strBackup) || ::fstatat(quarFd.get(), strBackup.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT) {
            continue;
        }
        QUARANTINE row{};
        if (m_db.select_QUARANTINE(nNo, &row) != 0) continue;
        row.file_name[sizeof(row.file_name) - 1] = '\0';
        row.file_path[sizeof(row.file_path) - 1] = '\0';
        // The file back at its name, as a restore puts it (reached as a
        // restore reaches it, by the path's own bytes): its row only stands
        // for a copy that is gone. Without it the row stays; the copy may lie
        // on a file system not there now.
        std::string strPath, strName, strWhy;
        if (!QuarantineRowOrigin(row, strPath, strName, strWhy)) continue;
        q8::UniqueFd dirFd;
        if (strPath.empty() || strPath[0] != '/' || !IsPlainName(strName) ||
            q8::OpenFolderRefusingUserLinks(strPath, dirFd) != q8::EPathWalk::kOk ||
            ::fstatat(dirFd.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const std::string strShown = strPath + "/" + strName;
        if (m_db.delete_QUARANTINE_no(nNo) != 0) {
            QLOG(LOGLV_ERROR, "%sFailed to delete the row of a restored file : %s (row %d)", RECONCILE,
                 strShown.c_str(), nNo);
            continue;
        }
        QLOG(LOGLV_ERROR, "%sRow of a restored file deleted, its copy was gone : %s (row %d)", RECONCILE,
             strShown.c_str(), nNo);
        ++nDeleted;
    }
    return nDeleted;
}
