#include "report/launcher/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fixed_name.h"
#include "common/safe_path_walk.h"

namespace report {

namespace {

// Puts a new private folder at strPath; what stood there is moved aside (or,
// an empty folder, removed) and described in vecFreed.
int PutNewFolder(const std::string& strPath, std::string& strWhy, std::vector<std::string>& vecFreed) {
    std::string strFresh;
    int err = EEXIST;
    for (int i = 0; i < q8::kFixedNameAttempts && err == EEXIST; ++i) {
        strFresh = q8::FreshNameBeside(strPath);
        err = mkdir(strFresh.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err != 0) {
        strWhy = std::string("cannot be made: ") + std::strerror(err);
        return err;
    }
    // The launcher's own folder is kept where it is; anything else exchanged
    // out of the way is moved aside.
    const q8::STakenName taken = q8::TakeFixedName(strPath, strFresh, {S_IFDIR, true});
    for (const q8::SFreedName& freed : taken.vecDisplaced) {
        const std::string strLine = q8::DescribeFreedName(strPath, freed);
        if (!strLine.empty()) vecFreed.push_back(strLine);
    }
    if (!taken.bTaken) {
        (void)rmdir(strFresh.c_str());  // empty and ours: nothing of anyone's is lost
        strWhy = std::string("cannot be taken: ") + std::strerror(taken.nErrno);
        return taken.nErrno != 0 ? taken.nErrno : EEXIST;
    }
    return 0;
}

}  // namespace

int OpenWorkFolder(const std::string& strPath, uid_t nOwner, q8::UniqueFd& fdOut, std::string& strWhy,
                   std::vector<std::string>& vecFreed) {
    struct stat st {};
    // Only the expected user can have made their own folder, and in the sticky
    // /tmp nobody else can rename or replace it afterwards.
    const bool bOwn = lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == nOwner;
    if (!bOwn) {
        if (const int err = PutNewFolder(strPath, strWhy, vecFreed); err != 0) return err;
    }
    // The checks are made on the opened folder, so what was checked is what is used;
    // every folder on the way is walked from "/" without a link a user controls.
    q8::UniqueFd fd;
    q8::SPathWalkStop stop;
    if (const q8::EPathWalk e = q8::OpenFolderRefusingUserLinks(strPath, fd, &stop); e != q8::EPathWalk::kOk) {
        const bool bAtName = stop.strAt == strPath || stop.strAt == "/" + strPath;
        if (bAtName && (e == q8::EPathWalk::kUserLink || e == q8::EPathWalk::kNotFolder)) {
            strWhy = "is not a folder (a link or a file lies there)";
            return e == q8::EPathWalk::kUserLink ? ELOOP : ENOTDIR;
        }
        if (e == q8::EPathWalk::kUserLink) {
            strWhy = "is reached through a link root does not own: " + stop.strAt;
            return EPERM;
        }
        const int err = stop.nErrno != 0 ? stop.nErrno : EIO;
        strWhy = std::string("cannot be opened: ") + stop.Text();
        return err;
    }
    if (fstat(fd.get(), &st) != 0) {
        const int err = errno;
        strWhy = std::string("cannot be examined: ") + std::strerror(err);
        return err;
    }
    if (st.st_uid != nOwner) {
        strWhy = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return EPERM;
    }
    if ((st.st_mode & 077) != 0) {
        char szMode[8];
        (void)snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        strWhy = std::string("is open to other users (mode ") + szMode + ")";
        return EPERM;
    }
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            strWhy = std::string("cannot be locked: ") + std::strerror(err);
            return err;
        }
    }
    fdOut = std::move(fd);
    return 0;
}

}  // namespace report
