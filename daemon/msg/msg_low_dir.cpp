#include "daemon/msg/msg_low_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "daemon/core/charset.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t LOW_DIR_TEXT_LIMIT = 9999;
constexpr size_t CHILD_PATH_SIZE = 1024;  // a child path of 1024 bytes or more is left out

struct DirCloser {
    void operator()(DIR* p) const { (void)::closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing without following a link in its last part when
// bNoFollow is set.
UniqueDir OpenDir(int nDirFd, const char* szPath, bool bNoFollow) {
    int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (bNoFollow) nFlags |= O_NOFOLLOW;
    q8::UniqueFd fd(::openat(nDirFd, szPath, nFlags));
    if (!fd) return nullptr;
    DIR* p = ::fdopendir(fd.get());
    if (p == nullptr) return nullptr;
    (void)fd.release();  // the DIR owns it now
    return UniqueDir(p);
}

bool IsDotEntry(const char* sz) { return std::strcmp(sz, ".") == 0 || std::strcmp(sz, "..") == 0; }

// True when the entry is a folder itself, not a link to one.
bool IsRealDir(int nDirFd, const char* szName) {
    struct stat st {};
    return ::fstatat(nDirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// True when the folder holds at least one sub-folder.
bool HasSubDir(int nParentFd, const char* szName) {
    UniqueDir dir = OpenDir(nParentFd, szName, true);
    if (!dir) return false;
    const int nFd = ::dirfd(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
        if (IsDotEntry(e->d_name)) continue;
        if (IsRealDir(nFd, e->d_name)) return true;
    }
    return false;
}

}  // namespace

// Request 15: the sub-folders of a folder, each with a mark whether it has
// sub-folders of its own.
int CMsgLowDir::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 0);
    // The path ends at its NUL or at the end of what was received.
    const size_t nSize = MsgBodySize(pReq);
    const std::string strDir(pReq->body, strnlen(pReq->body, nSize));
    UniqueDir dir = OpenDir(AT_FDCWD, strDir.c_str(), false);
    if (strDir.empty() || !dir) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to DIR OPEN [%s]", strDir.c_str());
        return 0;
    }
    const bool bRoot = strDir == "/";
    const int nFd = ::dirfd(dir.get());
    std::string strText;
    int nCount = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const char* szName = e->d_name;
        if (IsDotEntry(szName)) continue;
        if (bRoot && (std::strncmp(szName, "proc", 4) == 0 || std::strncmp(szName, "sys", 3) == 0)) continue;
        const size_t nChild = (bRoot ? 1 : strDir.size() + 1) + std::strlen(szName);
        if (nChild >= CHILD_PATH_SIZE) continue;
        if (!IsRealDir(nFd, szName)) continue;
        Q8_LOG_EVENT(LOGLV_DEBUG, "DIR ADD [%s]", szName);
        if (!IsUtf8Text(szName)) continue;
        strText += szName;
        strText += HasSubDir(nFd, szName) ? "#1|" : "#0|";
        ++nCount;
        // Past the bound no list is sent: the rest of a folder a user filled
        // with names is neither read nor held.
        if (strText.size() > LOW_DIR_TEXT_LIMIT) break;
    }
    if (strText.size() <= LOW_DIR_TEXT_LIMIT) MsgReplyList(pReq, pRep, {nCount}, strText);
    return 0;
}
