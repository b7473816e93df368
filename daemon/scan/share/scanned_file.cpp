#include "daemon/scan/share/scanned_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool RemoveScannedFile(const char* szPath, const SScannedFile& file, const RemoveReport& fnReport) {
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
    q8::UniqueFd dirFd;
    std::string strName, strWhy;
    const q8::EPathWalk eWalk = OpenParent(szPath, dirFd, strName, strWhy);
    if (eWalk == q8::EPathWalk::kMissing) return gone(strWhy);
    if (eWalk != q8::EPathWalk::kOk) {
        report(ERemoveStep::kRefused, strWhy);
        return false;
    }
    // The name must be the scanned file just before it is unlinked. Between
    // the two calls only someone who may write this very folder can change
    // the name, and the walk made sure the folder is the one the path names.
    enum class ECheck { kSame, kGone, kOther };
    auto check = [&]() {
        struct stat st {};
        if (::fstatat(dirFd.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int nErr = errno;
            strWhy = std::strerror(nErr);
            return nErr == ENOENT ? ECheck::kGone : ECheck::kOther;
        }
        strWhy = Mismatch(st, file);
        return strWhy.empty() ? ECheck::kSame : ECheck::kOther;
    };
    switch (check()) {
        case ECheck::kSame: break;
        case ECheck::kGone: return gone(strWhy);
        case ECheck::kOther: report(ERemoveStep::kRefused, strWhy); return false;
    }
    if (::unlinkat(dirFd.get(), strName.c_str(), 0) == 0) {
        report(ERemoveStep::kRemoved);
        return true;
    }
    report(ERemoveStep::kRemoveFailed);
    {
        q8::UniqueFd fd(::openat(dirFd.get(), strName.c_str(), kReadFlags));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            report(ERemoveStep::kOpenFailed, std::strerror(errno));
            return false;
        }
        strWhy = Mismatch(st, file);
        if (!strWhy.empty()) {
            report(ERemoveStep::kRefused, strWhy);
            return false;
        }
        // The kernel reads and writes an int through these requests.
        int nFlags = 0;
        if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &nFlags) == 0) {
            report(ERemoveStep::kGetFlagsOk);
            nFlags &= ~FS_IMMUTABLE_FL;
            if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &nFlags) == 0) {
                report(ERemoveStep::kSetFlagsOk);
            } else {
                report(ERemoveStep::kSetFlagsFailed);
            }
        } else {
            report(ERemoveStep::kGetFlagsFailed);
        }
    }
    if (check() != ECheck::kSame) {
        report(ERemoveStep::kRefused, strWhy);
        return false;
    }
    if (::unlinkat(dirFd.get(), strName.c_str(), 0) == 0) {
        report(ERemoveStep::kSecondRemoved);
        return true;
    }
    report(ERemoveStep::kSecondRemoveFailed);
    return false;
}
