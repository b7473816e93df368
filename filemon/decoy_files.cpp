// Decoy folders and files on disk (decoy_files.h).
#include "filemon/decoy_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "filemon/decoy_handler_internal.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

constexpr const char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kNameCharCount = sizeof kNameChars - 1;  // 62
constexpr size_t kNameLength = 6;
// Entries of a parent folder looked at for leftover decoy folders.
constexpr size_t kParentEntriesMax = 100000;
constexpr const char* kLeftoverTag = "[CFanDecoyFileEvtHandler::FanDecoy_DeleteLeftoverDirectory]";

struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Modes a decoy folder has: just made, given its final mode, or as an
// earlier version made it.
bool IsDecoyFolderMode(mode_t nMode) {
    const mode_t m = nMode & 07777;
    return m == 0700 || m == 01777 || m == 0777;
}

// Modes a decoy file has: just made, or given its final mode.
bool IsDecoyFileMode(mode_t nMode) {
    const mode_t m = nMode & 07777;
    return m == 0600 || m == 0644 || m == 0666;
}

bool RandomBytes(void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n > 0) {
        const ssize_t r = getrandom(b, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A non-negative number as random() would give, from getrandom.
bool RandomNumber(int& nOut) {
    uint32_t v = 0;
    if (!RandomBytes(&v, sizeof v)) return false;
    nOut = static_cast<int>(v & 0x7fffffffu);
    return true;
}

// Six name characters; bytes of 248 and above are drawn again, so every
// character is equally likely.
bool RandomName(std::string& strOut) {
    strOut.clear();
    while (strOut.size() < kNameLength) {
        unsigned char b[16];
        if (!RandomBytes(b, sizeof b)) return false;
        for (unsigned char c : b) {
            if (c >= 4 * kNameCharCount || strOut.size() == kNameLength) continue;
            strOut += kNameChars[c % kNameCharCount];
        }
    }
    strOut += DECOY_FILE_SUFFIX;
    return true;
}

bool WriteAllAt(int nFd, const char* p, size_t n, off_t nOffset) {
    while (n > 0) {
        const ssize_t w = pwrite(nFd, p, n, nOffset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        nOffset += w;
    }
    return true;
}

// its parent opened and the entry checked to be the folder itself.
int RemoveMovedFolder(SDecoyFolder& folder) {
    char szLink[64];
    std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", folder.dirFd.get());
    char szNow[kPathBuffer] = {};
    const ssize_t n = readlink(szLink, szNow, sizeof szNow - 1);
    if (n <= 0 || szNow[0] != '/') return ESTALE;
    const std::string strNow(szNow, static_cast<size_t>(n));
    const size_t slash = strNow.rfind('/');
    const std::string strParent = slash == 0 ? "/" : strNow.substr(0, slash);
    const std::string strName = strNow.substr(slash + 1);
    q8::UniqueFd parent(open(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent || strName.empty() || fstatat(parent.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || !SameId(st, folder.id))
        return ESTALE;
    return unlinkat(parent.get(), strName.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}


}  // namespace

// The names in an opened folder (without "." and ".."), at most nMax + 1 of
// them, read through a duplicate so that nDirFd stays usable.
bool decoy_detail::ListNames(int nDirFd, size_t nMax, std::vector<std::string>& vecOut) {
    const int nDup = fcntl(nDirFd, F_DUPFD_CLOEXEC, 0);
    if (nDup < 0) return false;
    UniqueDir dir(fdopendir(nDup));
    if (!dir) {
        (void)close(nDup);  // fdopendir did not take it
        return false;
    }
    while (const dirent* ent = readdir(dir.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        vecOut.emplace_back(ent->d_name);
        if (vecOut.size() > nMax) break;
    }
    return true;
}



bool IsDecoyFileName(std::string_view name) {
    const std::string_view suffix(DECOY_FILE_SUFFIX);
    if (name.size() != kNameLength + suffix.size() || name.substr(kNameLength) != suffix) return false;
    for (size_t i = 0; i < kNameLength; ++i)
        if (std::memchr(kNameChars, name[i], kNameCharCount) == nullptr) return false;
    return true;
}

bool IsDecoyFolderName(std::string_view name, pid_t nPid) {
    const std::string strHead = std::to_string(nPid) + "_";
    if (name.size() <= strHead.size() || name.substr(0, strHead.size()) != strHead) return false;
    const std::string_view number = name.substr(strHead.size());
    if (number.size() > 10) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsDecoyFolderName(std::string_view name) {
    const size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || underscore == 0 || underscore > 10 || name[0] == '0') return false;
    for (char c : name.substr(0, underscore))
        if (c < '0' || c > '9') return false;
    const std::string_view number = name.substr(underscore + 1);
    if (number.empty() || number.size() > 10) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsFreshDecoyFolder(const struct stat& st, uid_t nUid) {
    return S_ISDIR(st.st_mode) && st.st_uid == nUid && (st.st_mode & 07777) == 0700;
}

int MakeDecoyFolder(const std::string& strParent, pid_t nPid, SDecoyFolder& out) {
    out = SDecoyFolder{};
    out.parentFd.reset(open(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.parentFd) return errno;
    int nErr = EEXIST;
    for (int nTry = 0; nTry < DECOY_NAME_TRIES && nErr == EEXIST; ++nTry) {
        int nNumber = 0;
        if (!RandomNumber(nNumber)) return errno;
        out.strName = std::to_string(nPid) + "_" + std::to_string(nNumber);
        // Made 0700 and opened before anybody else can use it; the umask of
        // the process is left alone (mode 01777 is set on the descriptor).
        nErr = mkdirat(out.parentFd.get(), out.strName.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (nErr != 0) return nErr;
    out.strPath = (strParent == "/" ? std::string() : strParent) + "/" + out.strName;
    out.dirFd.reset(openat(out.parentFd.get(), out.strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.dirFd) return errno;
    struct stat st {};
    if (fstat(out.dirFd.get(), &st) != 0) return errno;
    // Someone swapped another folder in under the name between mkdir and open:
    // it is not ours, and it is left as it is.
    if (!IsFreshDecoyFolder(st, geteuid())) {
        out.dirFd.reset();
        return EEXIST;
    }
    out.id = SDecoyFileId{st.st_dev, st.st_ino};
    if (fchmod(out.dirFd.get(), 01777) != 0) {
        const int nChmod = errno;
        (void)unlinkat(out.parentFd.get(), out.strName.c_str(), AT_REMOVEDIR);
        return nChmod;
    }
    return 0;
}

int MakeDecoyFile(const SDecoyFolder& folder, size_t nFolder, SDecoyFile& out) {
    out = SDecoyFile{};
    out.nFolder = nFolder;
    if (!folder.dirFd) return EBADF;
    int nErr = EEXIST;
    for (int nTry = 0; nTry < DECOY_NAME_TRIES && nErr == EEXIST; ++nTry) {
        if (!RandomName(out.strName)) return errno;
        out.fd.reset(openat(folder.dirFd.get(), out.strName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        nErr = out.fd ? 0 : errno;
    }
    out.strPath = folder.strPath + "/" + out.strName;
    if (nErr != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] open fail : %s (%d)", out.strPath.c_str(), nErr);
        return nErr;
    }
    // The length first, so the rest after the text stays a hole.
    if (ftruncate(out.fd.get(), DECOY_FILE_SIZE) != 0) {
        nErr = errno;
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] ftruncate fail : %s (%d)", out.strPath.c_str(),
               nErr);
        return nErr;
    }
    if (!WriteAllAt(out.fd.get(), DECOY_FILE_TEXT, std::strlen(DECOY_FILE_TEXT), 0)) {
        nErr = errno;
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] write fail : %s (%d)", out.strPath.c_str(),
               nErr);
        return nErr;
    }
    struct stat st {};
    if (fstat(out.fd.get(), &st) != 0) return errno;
    out.id = SDecoyFileId{st.st_dev, st.st_ino};
    // Held for reading alone from here on: whether anybody holds a decoy
    // open for writing is asked of its inode, where a descriptor of the
    // monitor's for writing would count as one.
    const std::string strSelf = "/proc/self/fd/" + std::to_string(out.fd.get());
    q8::UniqueFd readFd(open(strSelf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat rst {};
    if (!readFd || fstat(readFd.get(), &rst) != 0 || !SameId(rst, out.id)) {
        nErr = !readFd ? errno : ESTALE;
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] open for reading fail : %s (%d)",
               out.strPath.c_str(), nErr);
        return nErr;
    }
    out.fd = std::move(readFd);
    // A write through the decoy's own name shows the path an event's
    // descriptor gives, which names the file through real folders (a parent
    // reached through a link shows as its target): the decoy is named the
    // same way, so that only a write through another name is logged as such,
    // or as made when that name cannot be read whole.
    char szNamed[kPathBuffer];
    if (FanPathOfDescriptor("CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile", out.fd.get(), szNamed,
                            sizeof szNamed) == 0 &&
        std::strlen(szNamed) < sizeof szNamed - 1)
        out.strNamed = szNamed;
    else
        out.strNamed = out.strPath;
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] Set Contents of Decoy File  : %s (%lld bytes",
           out.strPath.c_str(), static_cast<long long>(DECOY_FILE_SIZE));
    return 0;
}

int OpenDecoyFile(const SDecoyFile& file) {
    if (!file.fd) return EBADF;
    if (fchmod(file.fd.get(), 0666) != 0) {
        const int nErr = errno;
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] fchmod fail : %s (%d)", file.strPath.c_str(),
               nErr);
        return nErr;
    }
    return 0;
}

int RemoveDecoyFolder(SDecoyFolder& folder) {
    if (!folder.dirFd) return EBADF;
    // Everything inside goes through the held folder, links as links.
    (void)CUtil::GetInstance()->RemoveDirectoryContentsAt(folder.dirFd.get(), folder.strPath, true);
    int nResult = ESTALE;
    struct stat st {};
    if (folder.parentFd &&
        fstatat(folder.parentFd.get(), folder.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && SameId(st, folder.id)) {
        nResult = unlinkat(folder.parentFd.get(), folder.strName.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    } else {
        // Renamed or replaced (a link in its place is left alone).
        nResult = RemoveMovedFolder(folder);
    }
    folder.dirFd.reset();
    folder.parentFd.reset();
    return nResult;
}

namespace {

constexpr int kNotDecoyFolder = -1;
constexpr int kOtherEntriesLeft = -2;

// One entry of a parent: when it is a leftover decoy folder, every decoy file
// of its owner's in it goes, whatever it holds by now (a hit's decoy was
// written), then the folder when nothing else is in it. 0 when removed,
// kNotDecoyFolder when it is none (left), kOtherEntriesLeft when entries of
// somebody else's keep it, else an errno.
int RemoveLeftoverDecoyFolder(int nParentFd, const std::string& strName, uid_t nOwner,
                              const std::vector<SDecoyFileId>& vecKeep) {
    struct stat st {};
    if (fstatat(nParentFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const SDecoyFileId id{st.st_dev, st.st_ino};
    if (!S_ISDIR(st.st_mode) || st.st_uid != nOwner || !IsDecoyFolderMode(st.st_mode)) return kNotDecoyFolder;
    for (const SDecoyFileId& keep : vecKeep)
        if (keep == id) return kNotDecoyFolder;
    q8::UniqueFd dir(openat(nParentFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat cur {};
    // The folder opened must be the one examined (not swapped since).
    if (!dir || fstat(dir.get(), &cur) != 0 || !SameId(cur, id)) return kNotDecoyFolder;
    std::vector<std::string> vecNames;
    if (!ListNames(dir.get(), kParentEntriesMax, vecNames)) return errno;
    for (const std::string& strFile : vecNames) {
        struct stat fst {};
        // Only a regular file of a decoy's name, owner and mode: the sticky
        // folder keeps anybody else from renaming or replacing it, so the
        // entry examined is the entry removed. A link is never one.
        if (!IsDecoyFileName(strFile) || fstatat(dir.get(), strFile.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(fst.st_mode) || fst.st_uid != nOwner || !IsDecoyFileMode(fst.st_mode))
            continue;
        if (unlinkat(dir.get(), strFile.c_str(), 0) != 0) return errno;
    }
    dir.reset();
    if (fstatat(nParentFd, strName.c_str(), &cur, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(cur.st_mode) || !SameId(cur, id)) return ESTALE;
    if (unlinkat(nParentFd, strName.c_str(), AT_REMOVEDIR) == 0) return 0;
    // Somebody's own entries keep it; they are his, and stay.
    return errno == ENOTEMPTY || errno == EEXIST ? kOtherEntriesLeft : errno;
}

}  // namespace

int RemoveLeftoverDecoyFolders(const std::string& strParent, uid_t nOwner, const std::vector<SDecoyFileId>& vecKeep) {
    q8::UniqueFd parent(open(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return 0;  // a missing home has no decoys
    std::vector<std::string> vecNames;
    if (!ListNames(parent.get(), kParentEntriesMax, vecNames)) return 0;
    int nRemoved = 0;
    for (const std::string& strName : vecNames) {
        if (!IsDecoyFolderName(strName)) continue;
        const std::string strPath = (strParent == "/" ? std::string() : strParent) + "/" + strName;
        const int nErr = RemoveLeftoverDecoyFolder(parent.get(), strName, nOwner, vecKeep);
        if (nErr == 0) {
            ++nRemoved;
            FB_LOG(5, "%s Deleted Leftover Directory : %s", kLeftoverTag, strPath.c_str());
        } else if (nErr == kNotDecoyFolder) {
            FB_LOG(8, "%s Not a Decoy Directory, left : %s", kLeftoverTag, strPath.c_str());
        } else if (nErr == kOtherEntriesLeft) {
            FB_LOG(4, "%s Leftover Directory holds other entries, its decoys deleted, left : %s", kLeftoverTag,
                   strPath.c_str());
        } else {
            FB_LOG(3, "%s Deleting Leftover Directory fail : %s (%d)", kLeftoverTag, strPath.c_str(), nErr);
        }
    }
    return nRemoved;
}


}  // namespace fbmon
