/*
 * Writes, reads and removes a work folder's stage mark. The writer renames a finished temporary
 * file over the mark, so a reader sees either the old mark or the whole new one. The reader takes
 * only a regular file of this process's effective user with at most kMarkTextMax bytes.
 */
#include "platform/dovrin/stage_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/dovrin/tree_files.h"
#include "platform/dovrin/update_install.h"

namespace dovrin {

namespace {

// An id is a copy token's hex text: far below this.
constexpr size_t kMarkTextMax = 128;

std::string MarkPath(const std::string& strWork) { return strWork + "/" + kStageMarkName; }

}  // namespace

std::string WriteStageMark(const std::string& strWork) {
    const std::string strId = NewCopyToken();
    if (strId.empty()) {
        // Callers expect "" with errno set, so a failure that left errno at 0 is reported as EIO.
        if (errno == 0) errno = EIO;
        return "";
    }
    const std::string strPath = MarkPath(strWork);
    std::string strTmp = strPath + ".dovrin-XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) return "";
    const std::string text = strId + "\n";
    if (q8::WriteAll(fd.get(), text.data(), text.size()) != 0 || ::fsync(fd.get()) != 0 ||
        ::rename(strTmp.c_str(), strPath.c_str()) != 0 || !SyncFolder(strWork)) {
        // unlink may change errno, so the failing step's errno is saved and restored for the
        // caller.
        const int nErr = errno;
        (void)::unlink(strTmp.c_str());  // no mark then
        errno = nErr;
        return "";
    }
    return strId;
}

std::string ReadStageMark(const std::string& strWork) {
    q8::UniqueFd fd(::open(MarkPath(strWork).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return "";
    char buf[kMarkTextMax + 1];
    const ssize_t n = q8::ReadAll(fd.get(), buf, sizeof(buf));
    // Reading one byte past the limit lets longer text show: a 129-byte file gives "", as an empty
    // file does.
    if (n <= 0 || static_cast<size_t>(n) > kMarkTextMax) return "";
    std::string strId(buf, static_cast<size_t>(n));
    while (!strId.empty() && strId.back() == '\n') strId.pop_back();
    return strId;
}

void DropStageMark(const std::string& strWork) {
    (void)::unlink(MarkPath(strWork).c_str());  // absent is the same
}

}  // namespace dovrin
