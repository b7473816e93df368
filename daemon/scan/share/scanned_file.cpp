#include "daemon/scan/share/file_remove.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

bool RemoveFileClearingImmutable(const char* szPath, const RemoveReport& fnReport) {
    auto report = [&](ERemoveStep e) {
        if (fnReport) fnReport(e);
    };
    if (szPath == nullptr) return false;
    if (::unlink(szPath) == 0) {
        report(ERemoveStep::kRemoved);
        return true;
    }
    report(ERemoveStep::kRemoveFailed);
    {
        q8::UniqueFd fd(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            report(ERemoveStep::kOpenFailed);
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
    if (::unlink(szPath) == 0) {
        report(ERemoveStep::kSecondRemoved);
        return true;
    }
    report(ERemoveStep::kSecondRemoveFailed);
    return false;
}
