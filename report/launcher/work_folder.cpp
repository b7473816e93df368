#include "report/launcher/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace report {

int OpenWorkFolder(const std::string& strPath, uid_t nOwner, q8::UniqueFd& fdOut, std::string& strWhy) {
    if (mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        strWhy = std::string("cannot be made: ") + std::strerror(err);
        return err;
    }
    // The checks are made on the opened folder, so what was checked is what is used.
    q8::UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        strWhy = (err == ELOOP || err == ENOTDIR) ? "is not a folder (a link or a file lies there)"
                                                  : std::string("cannot be opened: ") + std::strerror(err);
        return err;
    }
    struct stat st {};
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
