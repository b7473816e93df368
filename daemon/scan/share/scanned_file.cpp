#include "daemon/scan/share/scanned_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/held_removal.h"
#include "common/safe_path_walk.h"
#include "daemon/scan/share/callback_table.h"

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string Identity(dev_t nDev, ino_t nIno) {
    return "device " + std::to_string(static_cast<unsigned long long>(nDev)) + " inode " +
           std::to_string(static_cast<unsigned long long>(nIno));
}

// Empty when st is the scanned file, else why not.
std::string Mismatch(const struct stat& st, const SScannedFile& file) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (file.bKnown && (st.st_dev != file.nDev || st.st_ino != file.nIno))
        return "not the file scanned (" + Identity(st.st_dev, st.st_ino) + ", scanned " +
               Identity(file.nDev, file.nIno) + ")";
    return {};
}

// The folder of szPath, reached without links a user controls, and the name.
// kMissing when the folder is not there.
q8::EPathWalk OpenParent(const char* szPath, q8::UniqueFd& dirFd, std::string& strName, std::string& strWhy) {
    q8::SPathWalkStop stop;
    const q8::EPathWalk e = q8::OpenParentRefusingUserLinks(szPath != nullptr ? szPath : "", dirFd, strName, &stop);
    if (e != q8::EPathWalk::kOk) strWhy = stop.Text();
    return e;
}

// Whether the user belongs to the group: her own group or one of those the
// group database lists her in. Her files' group is not asked: a set-group-id
// folder gives its group to whatever is made in it.
bool UserInGroup(uid_t nUid, gid_t nGid) {
    constexpr size_t kPasswdBuffer = 16384;
    constexpr int kGroupsMax = 65536;
    std::vector<char> buf(kPasswdBuffer);
    struct passwd pw {};
    struct passwd* p = nullptr;
    if (::getpwuid_r(nUid, &pw, buf.data(), buf.size(), &p) != 0 || p == nullptr) return false;
    if (p->pw_gid == nGid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            break;
        }
        if (n <= static_cast<int>(groups.size()) || n > kGroupsMax) return false;
        groups.resize(static_cast<size_t>(n));
    }
    for (gid_t g : groups)
        if (g == nGid) return true;
    return false;
}

}  // namespace

SScannedFile ScannedFileOf(const SOxaApi& api, TCallbackData pData) {
    SScannedFile file;
    const STCbTopFileId* pId = nullptr;
    if (api.CbGetCallbackData == nullptr || CbGetRecord(api, pData, VTCBDATA_TOP_FILE_ID, pId) != ECbRecord::kOk)
        return file;
    file.bKnown = true;
    file.nDev = static_cast<dev_t>(pId->nDev);
    file.nIno = static_cast<ino_t>(pId->nIno);
    return file;
}

int OpenScannedFile(const char* szPath, const SScannedFile& file, q8::UniqueFd& fdOut, std::string& strWhy) {
    fdOut.reset();
    strWhy.clear();
    q8::UniqueFd dirFd;
    std::string strName;
    if (OpenParent(szPath, dirFd, strName, strWhy) != q8::EPathWalk::kOk) return -1;
    q8::UniqueFd fd(::openat(dirFd.get(), strName.c_str(), kReadFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        // O_NOFOLLOW refuses a link in the file's place with ELOOP.
        strWhy = errno == ELOOP ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    // Checked on the descriptor: what is read is what was checked.
    strWhy = Mismatch(st, file);
    if (!strWhy.empty()) return -1;
    fdOut = std::move(fd);
    return 0;
}

int OpenHeldFile(const SHeldFile& held, const SScannedFile& file, const char* szRecorded, q8::UniqueFd& fdOut,
                 std::string& strWhy) {
    fdOut.reset();
    strWhy.clear();
    if (!file.bKnown) {
        strWhy = "the file held has no identity to be checked by";
        return -1;
    }
    if (held.nHolderFd < 0 || held.nFd < 0) {
        strWhy = "no holder";
        return -1;
    }
    // A copy of the holder's descriptor, taken from the process itself: no
    // open of what it holds, and no other process's descriptor however its
    // pid was given again.
    const q8::UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, held.nHolderFd, held.nFd, 0)));
    struct stat st {};
    if (!taken || ::fstat(taken.get(), &st) != 0) {
        strWhy = "descriptor " + std::to_string(held.nFd) + " of process " + std::to_string(held.nHolder) + ": " +
                 std::strerror(errno);
        return -1;
    }
    strWhy = Mismatch(st, file);
    if (!strWhy.empty()) return -1;
    // Opened again through its own link, which reopens that very file, named
    // or not (so without O_NOFOLLOW, which would refuse that link): a
    // description of its own to read (the holder's may open nothing, or
    // share its offset with the holder).
    const std::string strLink = "/proc/self/fd/" + std::to_string(taken.get());
    q8::UniqueFd fd(::open(strLink.c_str(), kReadFlags & ~O_NOFOLLOW));
    struct stat again {};
    if (!fd || ::fstat(fd.get(), &again) != 0) {
        strWhy = strLink + ": " + std::strerror(errno);
        return -1;
    }
    strWhy = Mismatch(again, file);
    if (!strWhy.empty()) return -1;
    // The name it is recorded under is only what its holder was told (by a
    // process of the owner's, in a mount namespace of hers, any folder may
    // show). A folder of root's, say, would have a restore put her file
    // where she could never have put it.
    q8::UniqueFd dirFd;
    std::string strName;
    struct stat dir {};
    if (OpenParent(szRecorded, dirFd, strName, strWhy) != q8::EPathWalk::kOk) {
        strWhy = "the folder of the name it had: " + strWhy;
        return -1;
    }
    if (::fstat(dirFd.get(), &dir) != 0) {
        strWhy = std::string("the folder of the name it had: ") + std::strerror(errno);
        return -1;
    }
    const bool bHers = again.st_uid == 0 || (dir.st_mode & S_IWOTH) != 0 ||
                       (dir.st_uid == again.st_uid && (dir.st_mode & S_IWUSR) != 0) ||
                       (dir.st_uid != again.st_uid && (dir.st_mode & S_IWGRP) != 0 &&
                        UserInGroup(again.st_uid, dir.st_gid));
    if (!bHers) {
        char szWhy[160];
        std::snprintf(szWhy, sizeof szWhy,
                      "the folder of the name it had is not one its owner (user %u) could make a name in (user %u's, "
                      "mode %04o)",
                      static_cast<unsigned>(again.st_uid), static_cast<unsigned>(dir.st_uid),
                      static_cast<unsigned>(dir.st_mode & 07777));
        strWhy = szWhy;
        return -1;
    }
    fdOut = std::move(fd);
    return 0;
}

bool RemoveScannedFile(const char* szPath, const SScannedFile& file, const RemoveReport& fnReport,
                       q8::CWriteFence* pFence) {
    auto report = [&](ERemoveStep e, const std::string& strWhy = {}) {
        if (fnReport) fnReport(e, strWhy);
    };
    // A file gone by itself: both removals fail and the flags cannot be read.
    auto gone = [&](const std::string& strWhy) {
        report(ERemoveStep::kRemoveFailed);
        report(ERemoveStep::kOpenFailed, strWhy);
        return false;
    };
    if (!file.bKnown) {
        report(ERemoveStep::kRefused, "the engine did not say which file it scanned");
        return false;
    }
    if (pFence != nullptr && !pFence->Holds(file.nDev, file.nIno)) {
        report(ERemoveStep::kRefused, "writers were not kept out of the file scanned since its copy");
        return false;
    }
    q8::UniqueFd dirFd;
    std::string strName, strWhy;
    const q8::EPathWalk eWalk = OpenParent(szPath, dirFd, strName, strWhy);
    if (eWalk == q8::EPathWalk::kMissing) return gone(strWhy);
    if (eWalk != q8::EPathWalk::kOk) {
        report(ERemoveStep::kRefused, strWhy);
        return false;
    }
    enum class ECheck { kSame, kGone, kOther };
    auto check = [&](int nAt, const char* szAt) {
        struct stat st {};
        if (::fstatat(nAt, szAt, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int nErr = errno;
            strWhy = std::strerror(nErr);
            return nErr == ENOENT ? ECheck::kGone : ECheck::kOther;
        }
        strWhy = Mismatch(st, file);
        return strWhy.empty() ? ECheck::kSame : ECheck::kOther;
    };
    switch (check(dirFd.get(), strName.c_str())) {
        case ECheck::kSame: break;
        case ECheck::kGone: return gone(strWhy);
        case ECheck::kOther: report(ERemoveStep::kRefused, strWhy); return false;
    }
    // A name is checked, then acted on: whoever may write the folder (the
    // file's own user, in her folder) can put another file at the name in
    // between. So the name is first moved into a folder of root's beside it,
    // where nobody else can touch it, and looked at there: only the scanned
    // file is removed; anything else goes back where it was. Where no such
    // folder can be made (a full file system), the name is checked through
    // the folder's descriptor and removed, and the file's own count of names
    // tells after whether it was the one removed; but only in a folder that
    // nobody but its owner may write (group and others, ACL entries
    // included, have no write right), where no other user can have put a
    // file of theirs at the name in between. Elsewhere the file is kept.
    // A folder that is immutable or append-only lets no name out, whatever
    // the file's flags (which root does not clear then), and one made in it
    // could not be removed again.
    int nDirFlags = 0;
    if (::ioctl(dirFd.get(), FS_IOC_GETFLAGS, &nDirFlags) == 0 && (nDirFlags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        report(ERemoveStep::kFailed, "its folder is immutable or append-only");
        return false;
    }
    q8::CHoldFolder hold;
    if (!hold.Make(dirFd.get(), strWhy)) {
        struct stat dir {};
        if (::fstat(dirFd.get(), &dir) != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            report(ERemoveStep::kFailed, "no folder of root's could be made beside it (" + strWhy +
                                             "), and others may write its folder");
            return false;
        }
        report(ERemoveStep::kNoHoldFolder, strWhy);
    }
    // Removes the name when it is the scanned file: moved into the hold
    // folder and removed there, or removed in place without one. errno is
    // that of the move or removal that failed. nLeft: the names the file has
    // once this one is gone.
    enum class ETake { kRemoved, kMoveFailed, kOther, kChanged, kRemoveFailed };
    nlink_t nLeft = 0;
    auto take = [&]() {
        const int nAt = hold ? hold.Fd() : dirFd.get();
        const char* szAt = hold ? q8::CHoldFolder::Held() : strName.c_str();
        if (hold && !hold.MoveIn(strName)) return ETake::kMoveFailed;
        auto undo = [&](ETake e) {
            const int nErr = errno;
            if (hold) hold.PutBack(strName);
            errno = nErr;
            return e;
        };
        // Held by a descriptor that opens nothing, to count its names after.
        q8::UniqueFd pathFd(::openat(nAt, szAt, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!pathFd) {
            if (!hold) return ETake::kMoveFailed;  // its name gone: as a failed move
            strWhy = std::strerror(errno);
            return undo(ETake::kOther);
        }
        if (::fstat(pathFd.get(), &st) != 0) {
            strWhy = std::strerror(errno);
            return undo(ETake::kOther);
        }
        strWhy = Mismatch(st, file);
        if (!strWhy.empty()) return undo(ETake::kOther);
        // (Moved into the hold folder, an overlay's file of a lower layer
        // is copied up there, out of every user's reach.)
        if (pFence != nullptr && !pFence->Intact(strWhy, static_cast<bool>(hold))) return undo(ETake::kChanged);
        if (::unlinkat(nAt, szAt, 0) != 0) return undo(ETake::kRemoveFailed);
        struct stat after {};
        if (::fstat(pathFd.get(), &after) != 0) {
            strWhy = std::strerror(errno);
            return ETake::kOther;
        }
        // Without the hold folder, another file may have had the name when
        // it was removed: then the scanned file kept all its names.
        if (!hold && after.st_nlink + 1 != st.st_nlink) {
            strWhy = "another file had its name when it was removed (the file scanned has " +
                     std::to_string(static_cast<unsigned long long>(after.st_nlink)) + " names)";
            return ETake::kOther;
        }
        nLeft = after.st_nlink;
        return ETake::kRemoved;
    };
    // The end of the removal: the name removed, and whether the file keeps
    // another.
    auto removed = [&](ERemoveStep e) {
        hold.Drop();
        report(e);
        if (nLeft == 0) return true;
        report(ERemoveStep::kNamesLeft, "the file keeps " + std::to_string(static_cast<unsigned long long>(nLeft)) +
                                            (nLeft == 1 ? " other name" : " other names"));
        return false;
    };
    ETake eTake = take();
    if (eTake == ETake::kRemoved) return removed(ERemoveStep::kRemoved);
    if (eTake == ETake::kOther || eTake == ETake::kChanged) {
        hold.Drop();
        report(ERemoveStep::kRefused, strWhy);
        return false;
    }
    report(ERemoveStep::kRemoveFailed);
    // Its inode flags (immutable, append-only) keep a file from being
    // renamed or removed: cleared on the scanned file itself, through a
    // descriptor checked to be it, and put back through that descriptor
    // whenever the file stays (under its name, or another).
    q8::UniqueFd fd(::openat(dirFd.get(), strName.c_str(), kReadFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        const int nErr = errno;
        hold.Drop();
        report(ERemoveStep::kOpenFailed, std::strerror(nErr));
        return false;
    }
    strWhy = Mismatch(st, file);
    if (!strWhy.empty()) {
        hold.Drop();
        report(ERemoveStep::kRefused, strWhy);
        return false;
    }
    // The kernel reads and writes an int through these requests.
    int nFlags = 0;
    bool bCleared = false;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &nFlags) == 0) {
        report(ERemoveStep::kGetFlagsOk);
        int nCleared = nFlags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        if (nCleared == nFlags) {
            report(ERemoveStep::kSetFlagsOk);  // nothing to clear
        } else if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &nCleared) == 0) {
            bCleared = true;
            report(ERemoveStep::kSetFlagsOk);
        } else {
            report(ERemoveStep::kSetFlagsFailed);
        }
    } else {
        report(ERemoveStep::kGetFlagsFailed);
    }
    eTake = take();
    const std::string strTakeWhy = strWhy;
    const bool bGone = eTake == ETake::kRemoved && nLeft == 0;
    if (bCleared && !bGone) {
        int nBack = nFlags;
        if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &nBack) == 0)
            report(ERemoveStep::kFlagsPutBack);
        else
            report(ERemoveStep::kFlagsNotPutBack, std::strerror(errno));
    }
    if (eTake == ETake::kRemoved) return removed(ERemoveStep::kSecondRemoved);
    hold.Drop();
    if (eTake == ETake::kOther || eTake == ETake::kChanged) {
        report(ERemoveStep::kRefused, strTakeWhy);
        return false;
    }
    report(ERemoveStep::kSecondRemoveFailed);
    return false;
}

void CNotifiedRemoval::Begin(const char* szPath, const SScannedFile& file) {
    m_fd.reset();
    if (!file.bKnown) return;
    q8::UniqueFd dirFd;
    std::string strName, strWhy;
    if (OpenParent(szPath, dirFd, strName, strWhy) != q8::EPathWalk::kOk) return;
    q8::UniqueFd fd(::openat(dirFd.get(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && Mismatch(st, file).empty()) m_fd = std::move(fd);
}

unsigned long CNotifiedRemoval::NamesLeft() const {
    struct stat st {};
    if (!m_fd || ::fstat(m_fd.get(), &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_nlink);
}
