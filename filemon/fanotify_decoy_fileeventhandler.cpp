#include "filemon/fanotify_decoy_fileeventhandler.h"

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

#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE |
                                FAN_UNLIMITED_MARKS;  // 0x37
constexpr unsigned kEventFileFlags = O_RDONLY | O_CLOEXEC;
// A decoy opened for writing and closed counts as written: stores through a
// shared mapping, native AIO and truncation raise no modify event.
constexpr uint64_t kEventMask = FAN_MODIFY | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD | FAN_ONDIR;  // 0x4800000a
constexpr size_t kPathBuffer = 4096;
constexpr size_t kEventBuffer = 8192;
// The loop looks at its run flag at least this often (a stop clears it).
constexpr int kPollTimeoutMs = 1000;
// A re-arm that failed (no folder could be made) is tried again after this.
constexpr std::chrono::seconds kRearmRetry{1};
// Re-arms follow one another no faster than this, however many writes ask
// for them: a generation is then watched for a while after it was replaced
// (the scanner keeps DECOY_GENERATIONS_KEPT), so that a writer that opened a
// decoy and writes it only later, a burst of writers each writing the
// newest decoys, or a slow machine, does not outlast its generation. The
// decoys written meanwhile stay watched.
constexpr std::chrono::milliseconds kRearmInterval{500};
// Replaced folders that may wait for removal while re-arms go first: each
// holds two descriptors.
constexpr size_t kRetiredFoldersMax = 8;
constexpr const char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kNameCharCount = sizeof kNameChars - 1;  // 62
constexpr size_t kNameLength = 6;
// Bytes of a process's command line looked at for an interpreter's script.
constexpr size_t kCmdlineMax = 16384;
// Bytes of a process's status looked at for its ids (the groups of one in
// very many are cut, and taken for none: DS_ParseIds).
constexpr size_t kStatusMax = 16384;
// Bytes of a process's stat looked at (its start time comes early).
constexpr size_t kStatMax = 4096;
// A writer acted on is not acted on again for its later events (its writes
// go on until its stop; its decoy is closed as it ends) until it has raised
// none for this long.
constexpr std::chrono::seconds kSeenWriterWindow{10};
// Entries of a parent folder looked at for leftover decoy folders.
constexpr size_t kParentEntriesMax = 100000;
constexpr const char* kLeftoverTag = "[CFanDecoyFileEvtHandler::FanDecoy_DeleteLeftoverDirectory]";

struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The names in an opened folder (without "." and ".."), at most nMax + 1 of
// them, read through a duplicate so that nDirFd stays usable.
bool ListNames(int nDirFd, size_t nMax, std::vector<std::string>& vecOut) {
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

bool SameId(const struct stat& st, const SDecoyFileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// At most nMax bytes of a file of /proc ("" when it cannot be opened).
std::string ReadProcText(const std::string& strPath, size_t nMax) {
    q8::UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text(nMax, '\0');
    size_t n = 0;
    while (n < text.size()) {
        const ssize_t r = read(fd.get(), &text[n], text.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    text.resize(n);
    return text;
}

// A process's status text, whole lines only: a line cut at kStatusMax is
// left out, so that no number in it is taken for another.
std::string ReadProcStatus(const std::string& strProc) {
    std::string text = ReadProcText(strProc + "/status", kStatusMax);
    if (text.size() == kStatusMax) text.resize(text.rfind('\n') + 1);  // (npos + 1 is 0: nothing whole)
    return text;
}

// When a process started, from its stat text: the 22nd field, the 20th after
// the ")" that ends its name (which may hold blanks and parentheses).
bool ProcStartTime(std::string_view stat, unsigned long long& nOut) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stat.substr(close + 1);
    for (int nField = 3; nField <= 22; ++nField) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (nField == 22) {
            const std::string_view value = rest.substr(0, end);
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), nOut);
            return ec == std::errc() && ptr == value.data() + value.size() && !value.empty();
        }
        rest.remove_prefix(end);
    }
    return false;
}

// The script an interpreter process runs, as its command line names it,
// made absolute with the process's working folder; "" for none. A name is
// taken for a script only when it is a regular file as the process sees it.
std::string ScriptOfProcess(pid_t nPid, const std::string& strProgram) {
    const std::string strProc = "/proc/" + std::to_string(nPid);
    const std::string cmdline = ReadProcText(strProc + "/cmdline", kCmdlineMax);
    const auto IsFile = [&](const std::string& strArg) {
        const std::string strAt = strArg[0] == '/' ? strProc + "/root" + strArg : strProc + "/cwd/" + strArg;
        struct stat st {};
        return stat(strAt.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    std::string strScript = DS_ScriptArgument(strProgram, cmdline, IsFile);
    if (strScript.empty() || strScript[0] == '/') return strScript;
    char szCwd[kPathBuffer] = {};
    const ssize_t c = readlink((strProc + "/cwd").c_str(), szCwd, sizeof szCwd - 1);
    if (c <= 0 || szCwd[0] != '/') return strScript;  // as the command line names it
    while (strScript.rfind("./", 0) == 0) strScript.erase(0, 2);
    const std::string strCwd(szCwd, static_cast<size_t>(c));
    return (strCwd == "/" ? std::string() : strCwd) + "/" + strScript;
}

// Where the held folder is now, when it was moved within its file system:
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

CFanDecoyFileEvtHandler* CFanDecoyFileEvtHandler::GetInstance() {
    static CFanDecoyFileEvtHandler handler;
    return &handler;
}

CFanDecoyFileEvtHandler::CFanDecoyFileEvtHandler() : m_nOwnPid(getpid()) {}

CFanDecoyFileEvtHandler::~CFanDecoyFileEvtHandler() { (void)FanDecoy_Finalize(); }

int CFanDecoyFileEvtHandler::FanDecoy_Initialize() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] called ");
    sigset_t set;
    sigemptyset(&set);
    for (int nSignal : {SIGKILL, SIGUSR1, SIGSEGV, SIGTSTP, 30}) sigaddset(&set, nSignal);
    const int nSigFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (nSigFd < 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] signalfd fail (%d)", errno);
        return -1;
    }
    // A pidfd with each event names the writer even after its pid was reused;
    // kernels before 5.15 lack it, and the pid is then pinned when read.
    bool bPidfd = true;
    int nFanFd = fanotify_init(kInitFlags | FAN_REPORT_PIDFD, kEventFileFlags);
    if (nFanFd < 0 && errno == EINVAL) {
        bPidfd = false;
        nFanFd = fanotify_init(kInitFlags, kEventFileFlags);
    }
    if (nFanFd < 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] fanotify_init fail (%d)", errno);
        (void)close(nSigFd);
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] executed (%d)", -1);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_nFanFd >= 0) (void)close(m_nFanFd);
        if (m_nSigFd >= 0) (void)close(m_nSigFd);
        m_nSigFd = nSigFd;
        m_nFanFd = nFanFd;
        m_bReportPidfd = bPidfd;
    }
    // Without it (logged there) the decoys are watched by the group above alone.
    (void)m_fidWatch.Open();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] executed (%d)", 0);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_Finalize() {
    std::lock_guard<std::mutex> lock(m_lock);
    ForgetAllMarked();
    m_fidWatch.Close();
    if (m_nFanFd >= 0) (void)close(m_nFanFd);  // closing the group drops its marks
    if (m_nSigFd >= 0) (void)close(m_nSigFd);
    m_nFanFd = -1;
    m_nSigFd = -1;
    m_bReportPidfd = false;  // no group, no pidfd handed with events
    m_vecMarked.clear();
    return 0;
}

void CFanDecoyFileEvtHandler::FanDecoy_StartFileEventsHandler() {
    m_bDecoyRun.store(true);
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_StartFileEventsHandler] m_bDecoyRun (%d)", 1);
}

int CFanDecoyFileEvtHandler::FanDecoy_StopFileEventsHandler() {
    m_bDecoyRun.store(false);
    FanDecoy_DecoyScanStop();
    (void)FanDecoy_DeleteLeftoverDirectory();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_StopFileEventsHandler] m_bDecoyRun (%d)", 0);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteLeftoverDirectory() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> vecParents;
    for (const SDecoyParent& parent : m_vecParents) vecParents.push_back(parent.strPath);
    if (m_bHomes) (void)CUtil::GetInstance()->GetUserHomeDirListsFromPasswordFile(vecParents);
    std::vector<SDecoyFileId> vecKeep;
    for (const SDecoyFolder& f : m_vecFolders) vecKeep.push_back(f.id);
    {
        // Replaced folders are the re-arm thread's to remove.
        std::lock_guard<std::mutex> retired(m_rearmLock);
        for (const SDecoyFolder& f : m_retiredFolders) vecKeep.push_back(f.id);
    }
    int nRemoved = 0;
    // Decoy folders are made by this process, so they are owned by its user.
    for (const std::string& strParent : vecParents) nRemoved += RemoveLeftoverDecoyFolders(strParent, geteuid(), vecKeep);
    return nRemoved;
}

int CFanDecoyFileEvtHandler::FanDecoy_GetMonitoringDirectory(std::vector<std::string>& vecOut) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SDecoyFolder& f : m_vecFolders) vecOut.push_back(f.strPath);
    return 0;
}

int CFanDecoyFileEvtHandler::MarkCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nFanFd < 0) return -1;
    const std::string text = ReadProcText("/proc/self/fdinfo/" + std::to_string(m_nFanFd), 1 << 22);
    int n = 0;
    for (size_t at = text.find("fanotify ino:"); at != std::string::npos; at = text.find("fanotify ino:", at + 1)) ++n;
    return n;
}

std::vector<std::string> CFanDecoyFileEvtHandler::DecoyFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> v;
    for (const SDecoyFile& f : m_vecFiles) v.push_back(f.strPath);
    return v;
}

size_t CFanDecoyFileEvtHandler::RetiredFolderCount() {
    std::lock_guard<std::mutex> lock(m_rearmLock);
    return m_retiredFolders.size();
}

int CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bStartAllowed) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Condition for Start is not enough");
        return -1;
    }
    const int nResult = FanDecoy_CreateAllMonitoringFilePath();
    if (nResult != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] FanDecoy_CreateAllMonitoringFilePath Fail");
        return nResult;
    }
    PublishGeneration();
    (void)FanDecoy_SetTargetsToMonitor();
    (void)FanDecoy_SetMonitoringDirectoryToScanner();
    m_bStartAllowed = false;
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Executed");
    return nResult;
}

void CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStartAllowed = false;
    if (FanDecoy_FlushAllFanotifyMark() != 0)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] FanDecoy_FlushAllFanotifyMark Fail");
    if (FanDecoy_DeleteAllMonitoringFilePath() != 0)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] FanDecoy_DeleteAllMonitoringFilePath Fail");
    // (Their marks were flushed; what they were linked to elsewhere is emptied.)
    ForgetAllMarked();
    m_bStartAllowed = true;
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] Executed");
}

int CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace() {
    SRetired old;
    if (PlantReplacement(old) != 0) return -1;
    RemoveRetiredFiles(old);
    for (SDecoyFolder& folder : old.vecFolders) (void)RemoveOneFolder(folder);
    return 0;
}

int CFanDecoyFileEvtHandler::PlantReplacement(SRetired& old) {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    // Switched off meanwhile: nothing is planted, and nothing is to be.
    if (m_bStartAllowed) return 0;
    std::vector<SDecoyFolder> vecOldFolders = std::exchange(m_vecFolders, {});
    std::vector<SDecoyFile> vecOldFiles = std::exchange(m_vecFiles, {});
    std::vector<std::string> vecOldMarked = std::exchange(m_vecMarked, {});
    if (FanDecoy_CreateAllMonitoringFilePath() != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] FanDecoy_CreateAllMonitoringFilePath Fail");
        // What was made of the new generation is unmarked and goes; the old
        // one stays planted and watched.
        (void)FanDecoy_DeleteAllMonitoringFilePath();
        m_vecFolders = std::move(vecOldFolders);
        m_vecFiles = std::move(vecOldFiles);
        m_vecMarked = std::move(vecOldMarked);
        return -1;
    }
    PublishGeneration();
    (void)FanDecoy_SetTargetsToMonitor();
    (void)FanDecoy_SetMonitoringDirectoryToScanner();
    // Only now may the old decoys go, with their marks left in place: a
    // process that holds one open still raises an event when it writes, and
    // the scanner still knows the generation.
    old.vecFolders = std::move(vecOldFolders);
    old.vecFiles = std::move(vecOldFiles);
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] Executed");
    return 0;
}

void CFanDecoyFileEvtHandler::RemoveRetiredFiles(SRetired& old) {
    (void)FanDecoy_DeleteDecoyFile(old.vecFiles, old.vecFolders);
}

int CFanDecoyFileEvtHandler::RemoveOneFolder(SDecoyFolder& folder) {
    const int nErr = RemoveDecoyFolder(folder);
    if (nErr == 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory] Deleted Monitoring Directory : %s",
               folder.strPath.c_str());
    } else {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory] Deleting Directory fail : %s (%d)",
               folder.strPath.c_str(), nErr);
    }
    return nErr;
}

void CFanDecoyFileEvtHandler::RequestRearm(uint64_t nGeneration) {
    {
        std::lock_guard<std::mutex> lock(m_rearmLock);
        // A generation a re-arm has begun to replace needs no other (its
        // writer's later writes, its decoy closed as it ends).
        if (nGeneration <= m_nRearmFrom) return;
        m_bRearmWanted = true;
    }
    m_rearmCv.notify_one();
}

void CFanDecoyFileEvtHandler::RearmLoop() {
    std::unique_lock<std::mutex> lock(m_rearmLock);
    // The next re-arm is not before then: a failed plant is tried again a
    // while later, and re-arms follow one another no faster than
    // kRearmInterval; the replaced folders are removed meanwhile.
    auto retryAt = std::chrono::steady_clock::time_point::min();
    for (;;) {
        if (m_bRearmStop) break;
        const bool bRearmDue = m_bRearmWanted && std::chrono::steady_clock::now() >= retryAt;
        if (!bRearmDue && m_retiredFolders.empty()) {
            if (m_bRearmWanted) {
                (void)m_rearmCv.wait_until(lock, retryAt);
            } else {
                m_rearmCv.wait(lock);
            }
            continue;
        }
        // Re-arms come first while few replaced folders wait; past that, one
        // folder is removed between two re-arms, so that a user who keeps
        // writing the newest decoys cannot make them (and the descriptors each
        // holds) pile up.
        if (bRearmDue && m_retiredFolders.size() < kRetiredFoldersMax) {
            // Every request made until now is served by this one re-arm, and
            // every one for the generation it replaces.
            m_bRearmWanted = false;
            m_nRearmFrom = m_nGeneration.load();
            lock.unlock();
            SRetired old;
            const int nResult = PlantReplacement(old);
            RemoveRetiredFiles(old);
            lock.lock();
            for (SDecoyFolder& folder : old.vecFolders) m_retiredFolders.push_back(std::move(folder));
            if (nResult != 0) {
                // The old decoys stay planted and watched; tried again later.
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] re-arming the decoys failed");
                m_bRearmWanted = true;
                retryAt = std::chrono::steady_clock::now() + kRearmRetry;
            } else {
                retryAt = std::chrono::steady_clock::now() + kRearmInterval;
            }
            if (m_retiredFolders.empty()) continue;
        }
        // The folder stays in the list while it is removed, so that a stop's
        // leftover removal, which spares the listed ones, leaves it to this
        // thread. Only this thread takes folders off the list, and adding to
        // a deque moves none of its elements.
        SDecoyFolder& folder = m_retiredFolders.front();
        lock.unlock();
        (void)RemoveOneFolder(folder);  // logged there
        lock.lock();
        m_retiredFolders.pop_front();
    }
    // The loop has ended: whatever was replaced goes now.
    std::deque<SDecoyFolder> left = std::exchange(m_retiredFolders, {});
    lock.unlock();
    for (SDecoyFolder& folder : left) (void)RemoveOneFolder(folder);
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath() {
    if (FanDecoy_CreateMonitoringDirectory() != 0) {
        FB_LOG(3,
               "[CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath] FanDecoy_CreateMonitoringDirectory "
               "Fail");
        return -1;
    }
    if (FanDecoy_CreateDecoyFile() != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath] FanDecoy_CreateDecoyFile Fail");
        return -1;
    }
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory() {
    std::vector<SDecoyParent> vecParents;
    for (const SDecoyParent& parent : m_vecParents) {
        struct stat st {};
        if (stat(parent.strPath.c_str(), &st) == 0) {
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Directory Found: %s (%d)",
                   parent.strPath.c_str(), 0);
            vecParents.push_back(parent);
        } else {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Stat for Directory Fail : %s (%d)",
                   parent.strPath.c_str(), errno);
        }
    }
    if (vecParents.empty()) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Found Directory is not enough : %d",
               0);
        return -1;
    }
    if (m_bHomes) {
        std::vector<SLoginUser> vecUsers;
        (void)CUtil::GetInstance()->GetLoginUsersFromPasswordFile(vecUsers);
        for (const SLoginUser& user : vecUsers) {
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Directory Found: %s ",
                   user.strHome.c_str());
            // A home's decoys count against its own user (and root) only.
            vecParents.push_back(SDecoyParent{user.strHome, SDecoyOwner{false, user.nUid}});
        }
    }
    for (const SDecoyParent& parent : vecParents) {
        SDecoyFolder folder;
        const int nErr = MakeDecoyFolder(parent.strPath, m_nOwnPid, folder);
        if (nErr != 0) {
            // A missing home folder only loses its own decoys.
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Creating Directory fail : %s (%d)",
                   folder.strPath.empty() ? parent.strPath.c_str() : folder.strPath.c_str(), nErr);
            continue;
        }
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Created Monitoring Directory : %s",
               folder.strPath.c_str());
        folder.owner = parent.owner;
        m_vecFolders.push_back(std::move(folder));
    }
    if (m_vecFolders.empty()) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Created Directory is not enough : %d",
               0);
        return -1;
    }
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile() {
    for (size_t i = 0; i < m_vecFolders.size(); ++i) {
        for (int n = 0; n < DECOY_FILES_PER_FOLDER; ++n) {
            SDecoyFile file;
            if (MakeDecoyFile(m_vecFolders[i], i, file) != 0) continue;  // logged; left out
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] Created Decoy File : %s",
                   file.strPath.c_str());
            m_vecFiles.push_back(std::move(file));
        }
    }
    return m_vecFiles.empty() ? -1 : 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor() {
    if (m_markedGenerations.empty()) m_markedGenerations.emplace_front();
    for (SDecoyFile& file : m_vecFiles) {
        if (FanDecoy_AddFanotifyMark(file.fd.get(), file.strPath.c_str()) == 0) {
            FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor] AddMarkFanotify success : %s (%d)",
                   file.strPath.c_str(), 0);
            // Truncations and opens for writing are seen by the file-id group.
            (void)m_fidWatch.Mark(file.fd.get(), file.strPath);  // logged; writes are still seen
            // Writable by others only now that a write to it is seen; one
            // left unmarked stays root's alone.
            (void)OpenDecoyFile(file);  // logged; the decoy stays watched
            const SDecoyOwner owner =
                file.nFolder < m_vecFolders.size() ? m_vecFolders[file.nFolder].owner : SDecoyOwner{false, 0};
            m_markedGenerations.front().push_back(SMarkedDecoy{std::move(file.fd), file.strPath, owner});
        } else {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor] AddMarkFanotify fail : %s (%d)",
                   file.strPath.c_str(), -1);
            break;
        }
    }
    for (SDecoyFile& file : m_vecFiles) file.fd.reset();
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark(int nFd, const char* szPath) {
    // The inode of the open decoy is marked, never whatever its path names now.
    if (m_nFanFd < 0 || nFd < 0 || fanotify_mark(m_nFanFd, FAN_MARK_ADD, kEventMask, nFd, nullptr) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark] Couldn't add monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    m_vecMarked.emplace_back(szPath);
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark] Added Target : %s", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark(const char* szPath) {
    // A link planted at the path gets the removal, never what it points at.
    if (m_nFanFd < 0 ||
        fanotify_mark(m_nFanFd, FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW, kEventMask, AT_FDCWD, szPath) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Couldn't remove monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Removed : '%s'", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_RemoveAllFanotifyMark() {
    for (const std::string& strPath : m_vecMarked)
        if (FanDecoy_RemoveFanotifyMark(strPath.c_str()) != 0) return -1;
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark(const char* szPath) {
    // A flush drops every inode mark of the group; the path is not looked up.
    if (m_nFanFd < 0 || fanotify_mark(m_nFanFd, FAN_MARK_FLUSH, 0, AT_FDCWD, szPath) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark] Couldn't flush monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark] Flushed : '%s'", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark() {
    int nResult = 0;
    for (const std::string& strPath : m_vecMarked) {
        nResult = FanDecoy_FlushFanotifyMark(strPath.c_str());
        if (nResult != 0)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark] FanDecoy_FlushFanotifyMark fail : %s",
                   strPath.c_str());
    }
    m_vecMarked.clear();
    m_fidWatch.UnmarkAll();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark] All Flushed ");
    return nResult;
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteAllMonitoringFilePath() {
    return FanDecoy_DeleteAllMonitoringFilePath(m_vecFolders, m_vecFiles);
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteAllMonitoringFilePath(std::vector<SDecoyFolder>& vecFolders,
                                                                 std::vector<SDecoyFile>& vecFiles) {
    (void)FanDecoy_DeleteDecoyFile(vecFiles, vecFolders);
    return FanDecoy_DeleteMonitoringDirectory(vecFolders);
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile(std::vector<SDecoyFile>& vecFiles,
                                                      const std::vector<SDecoyFolder>& vecFolders) {
    for (SDecoyFile& file : vecFiles) {
        int nErr = EBADF;
        if (file.nFolder < vecFolders.size() && vecFolders[file.nFolder].dirFd) {
            const int nDir = vecFolders[file.nFolder].dirFd.get();
            struct stat st {};
            // Only the decoy itself: the sticky folder keeps others from
            // renaming it, and nothing else under its name is taken.
            if (fstatat(nDir, file.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                nErr = errno;
            else if (!S_ISREG(st.st_mode) || !SameId(st, file.id))
                nErr = ESTALE;
            else
                nErr = unlinkat(nDir, file.strName.c_str(), 0) == 0 ? 0 : errno;
        }
        if (nErr == 0)
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Deleted Decoy File : %s ",
                   file.strPath.c_str());
        else
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Deleting File  fail : %s (%d)",
                   file.strPath.c_str(), nErr);
    }
    vecFiles.clear();
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory(std::vector<SDecoyFolder>& vecFolders) {
    int nResult = 0;
    for (SDecoyFolder& folder : vecFolders) {
        if (RemoveOneFolder(folder) != 0) nResult = -1;
    }
    vecFolders.clear();
    return nResult;
}

void CFanDecoyFileEvtHandler::PublishGeneration() {
    SDecoyGeneration generation;
    for (const SDecoyFile& f : m_vecFiles) {
        if (f.nFolder >= m_vecFolders.size()) continue;
        const SDecoyOwner& owner = m_vecFolders[f.nFolder].owner;
        generation.vecDecoys.push_back(SDecoyEntry{f.strNamed, f.id, owner});
        if (!owner.bShared) generation.vecOwners.push_back(owner.nUid);
    }
    (void)CFanotifyDecoyScanner::GetInstance()->DS_SetMonitorDecoys(std::move(generation));
    m_nGeneration.fetch_add(1);
    // The generation the scanner just forgot (if any) raises nothing more.
    m_markedGenerations.emplace_front();
    while (m_markedGenerations.size() > DECOY_GENERATIONS_KEPT) {
        ForgetMarked(m_markedGenerations.back());
        m_markedGenerations.pop_back();
    }
}

void CFanDecoyFileEvtHandler::ForgetMarked(std::vector<SMarkedDecoy>& vecMarked) {
    for (SMarkedDecoy& decoy : vecMarked) {
        m_fidWatch.Unmark(decoy.fd.get());
        if (m_nFanFd >= 0 && fanotify_mark(m_nFanFd, FAN_MARK_REMOVE, kEventMask, decoy.fd.get(), nullptr) != 0 &&
            errno != ENOENT)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Couldn't remove monitor : '%s' (%d)",
                   decoy.strPath.c_str(), errno);
        // Its name was removed when it was replaced: a link left means that
        // somebody kept one. It is no decoy any more; it holds nothing, and a
        // home's goes to the user of the home (whose decoy it was), so that
        // keeping links never piles up root's files, nor their data.
        struct stat st {};
        if (fstat(decoy.fd.get(), &st) == 0 && st.st_nlink > 0) {
            const bool bUsers = !decoy.owner.bShared && decoy.owner.nUid != 0;
            if (ftruncate(decoy.fd.get(), 0) != 0 || fchmod(decoy.fd.get(), 0600) != 0 ||
                (bUsers && fchown(decoy.fd.get(), decoy.owner.nUid, static_cast<gid_t>(-1)) != 0))
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Emptying kept decoy fail : %s (%d)",
                       decoy.strPath.c_str(), errno);
            else
                FB_LOG(4, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Replaced decoy kept by a link, "
                          "emptied : %s",
                       decoy.strPath.c_str());
        }
        decoy.fd.reset();
    }
    vecMarked.clear();
}

void CFanDecoyFileEvtHandler::ForgetAllMarked() {
    for (std::vector<SMarkedDecoy>& vecMarked : m_markedGenerations) ForgetMarked(vecMarked);
    m_markedGenerations.clear();
}

int CFanDecoyFileEvtHandler::FanDecoy_SetMonitoringDirectoryToScanner() {
    std::vector<std::string> vecDirs, vecMarked = m_vecMarked;
    for (const SDecoyFolder& f : m_vecFolders) vecDirs.push_back(f.strPath);
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    (void)pScanner->DS_SetMonitorDirectory(vecDirs);
    (void)pScanner->DS_SetMonitorLists(vecMarked);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_GetFilePathFromFD(int nFd, char* szOut, size_t nSize) {
    return FanPathOfDescriptor("CFanDecoyFileEvtHandler::FanDecoy_GetFilePathFromFD", nFd, szOut, nSize);
}

int CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize) {
    return FanProgramOfProcess("CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID", nPid, szOut, nSize, true);
}

void CFanDecoyFileEvtHandler::TakeWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer) {
    PinWriter(nPid, nPidfd, writer, true);
}

void CFanDecoyFileEvtHandler::PinWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer, bool bScript) {
    writer.nPid = nPid;
    if (nPidfd >= 0)
        writer.pidfd.reset(nPidfd);
    else if (!m_bReportPidfd && nPid > 0)
        writer.pidfd.reset(PidfdOpen(nPid));
    if (!writer.pidfd) {
        // The writer has ended: its pid may name another process by now.
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        return;
    }
    const std::string strProc = "/proc/" + std::to_string(nPid);
    // When it started tells this process from a later one of the same pid
    // (a process that has ended but is not reaped still shows it).
    unsigned long long nStart = 0;
    const bool bStart = ProcStartTime(ReadProcText(strProc + "/stat", kStatMax), nStart);
    // The user a write counts against is the file-system uid (what the
    // kernel checked the write's access with); fanotify does not report it.
    // A writer whose user cannot be told is left unknown like an ended one:
    // nothing is done against it.
    SDecoyIds ids;
    const bool bIds = DS_ParseIds(ReadProcStatus(strProc), ids);
    if (!bIds)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] user of pid %d unreadable",
               static_cast<int>(nPid));
    // A process that is ending (or has ended, not yet reaped) still shows its
    // ids, but runs no program any more.
    char szProgram[kPathBuffer];
    const bool bProgram = bIds && FanDecoy_GetProcessPathFromPID(nPid, szProgram, sizeof szProgram) == 0 &&
                          stat((strProc + "/exe").c_str(), &writer.stProgram) == 0;
    if (bIds && !bProgram)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] program of pid %d unreadable",
               static_cast<int>(nPid));
    std::string strScript = bProgram && bScript ? ScriptOfProcess(nPid, szProgram) : std::string();
    // What /proc/<pid> showed belongs to the pinned process only while it
    // has not been reaped: a signal 0 through the pidfd tells.
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        return;
    }
    writer.nStartTime = bStart ? nStart : 0;
    if (!bIds) return;
    writer.fsUid = ids.nFsUid;
    writer.ids = std::move(ids);
    if (!bProgram) return;
    writer.strProgram = szProgram;
    writer.bProgramKnown = true;
    writer.strScript = std::move(strScript);
}

void CFanDecoyFileEvtHandler::HoldWriter(SDecoyWriter& writer) {
    writer.eEnd = EDecoyEnd::kLeft;
    if (!writer.bProgramKnown || !writer.pidfd) return;  // it has ended: nothing to hold
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    const std::string strProc = "/proc/" + std::to_string(writer.nPid);
    if (!pScanner->DS_ActsAgainst(writer)) {
        std::string strScript = ScriptOfProcess(writer.nPid, writer.strProgram);
        if (PidfdSendSignal(writer.pidfd.get(), 0) == 0) writer.strScript = std::move(strScript);
        return;
    }
    const bool bEnd = pScanner->GetKillOption() == 1;
    // Held before anything else: from now on it writes nothing more and runs
    // no other program, whatever it does with signals of its own.
    writer.bStopped = PidfdSendSignal(writer.pidfd.get(), SIGSTOP) == 0;
    // An exec (or a change of user) between the read of its event and its
    // stop shows now: what it runs then is not known to be what wrote.
    struct stat stNow {};
    SDecoyIds idsNow;
    if (stat((strProc + "/exe").c_str(), &stNow) == 0 &&
        (stNow.st_dev != writer.stProgram.st_dev || stNow.st_ino != writer.stProgram.st_ino ||
         !DS_ParseIds(ReadProcStatus(strProc), idsNow) ||
         idsNow.nFsUid != writer.ids->nFsUid || idsNow.nRealUid != writer.ids->nRealUid)) {
        writer.bProgramChanged = true;
        FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) ran another program "
                  "before it was stopped : %s",
               static_cast<int>(writer.nPid), writer.strProgram.c_str());
    }
    std::string strScript = ScriptOfProcess(writer.nPid, writer.strProgram);
    if (PidfdSendSignal(writer.pidfd.get(), 0) == 0) writer.strScript = std::move(strScript);
    if (bEnd) {
        writer.eEnd = EDecoyEnd::kNotYet;  // the hit queue ends it
        return;
    }
    // Not to be ended: it goes on once its program was looked at.
    if (writer.bStopped) (void)PidfdSendSignal(writer.pidfd.get(), SIGCONT);
    writer.bStopped = false;
}

bool CFanDecoyFileEvtHandler::SeenWriter(const SDecoyWriter& writer) {
    const auto now = std::chrono::steady_clock::now();
    const auto it = m_seenWriters.find(writer.nPid);
    if (it != m_seenWriters.end() && now - it->second.tLast < kSeenWriterWindow) {
        // The same process, or (its start no longer readable) one that has
        // ended: its writes before its stop, or its decoy closed as it ended.
        const bool bSame = writer.nStartTime == 0 || writer.nStartTime == it->second.nStartTime;
        if (bSame) {
            it->second.tLast = now;
            return true;
        }
    }
    m_seenWriters[writer.nPid] = SSeenWriter{writer.nStartTime, now};
    return false;
}

int CFanDecoyFileEvtHandler::FanDecoy_SignalEventsHandler(pollfd* pEntries) { return FanReadSignal("CFanDecoyFileEvtHandler::FanDecoy_SignalEventsHandler", pEntries[0], m_nSigFd); }

int CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler(pollfd* pEntries) {
    // (Entry 2 is the file-id group's, read with the other.)
    if (!(pEntries[1].revents & POLLIN) && !(pEntries[2].revents & POLLIN)) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] event is not handled");
        return -1;
    }
    return FanDecoy_ReadEvents();
}

int CFanDecoyFileEvtHandler::FanDecoy_ReadEvents() {
    // A writer is acted against once however many of its events are read:
    // those it raised lately are remembered, the others forgotten.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_seenWriters, [&](const auto& seen) { return now - seen.second.tLast >= kSeenWriterWindow; });
    // The file-id group first: an open that can write is told before the
    // writes that follow it.
    m_fidWatch.Handle(m_nOwnPid, [this](q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd, uint64_t nMask) {
        FanDecoy_HandleDecoyWriter(std::move(decoyFd), nPid, std::move(pidfd), nMask);
    });
    const int nResult = ReadEventBatches();
    // Read by a caller without the loop's threads: the hits are handled here.
    if (!m_hits.Running()) m_hits.Drain();
    return nResult;
}

int CFanDecoyFileEvtHandler::ReadEventBatches() {
    for (int nBatch = 0; nBatch < DECOY_EVENT_BATCHES_MAX; ++nBatch) {
        alignas(fanotify_event_metadata) char buffer[kEventBuffer] = {};
        const ssize_t nRead = read(m_nFanFd, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead <= 0) return 0;  // the queue is empty (the group does not block)
        size_t nLeft = static_cast<size_t>(nRead);
        const char* p = buffer;
        bool bVersionOk = true;
        while (nLeft >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, p, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > nLeft) break;
            // The pidfd record, when the group reports one.
            int nPidfd = -1;
            for (size_t off = meta.metadata_len; off + sizeof(fanotify_event_info_header) <= meta.event_len;) {
                fanotify_event_info_header head;
                std::memcpy(&head, p + off, sizeof head);
                if (head.len < sizeof head || off + head.len > meta.event_len) break;
                if (head.info_type == FAN_EVENT_INFO_TYPE_PIDFD && head.len >= sizeof(fanotify_event_info_pidfd)) {
                    fanotify_event_info_pidfd info;
                    std::memcpy(&info, p + off, sizeof info);
                    nPidfd = info.pidfd;
                }
                off += head.len;
            }
            q8::UniqueFd eventFd(meta.fd >= 0 ? meta.fd : -1);
            q8::UniqueFd pidfd(nPidfd >= 0 ? nPidfd : -1);
            if (!bVersionOk || meta.vers != FANOTIFY_METADATA_VERSION) {
                // The descriptors of this record and the ones behind it are closed.
                if (bVersionOk)
                    FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] Mismatch of fanotify metadata "
                              "version.");
                bVersionOk = false;
            } else if (meta.pid != m_nOwnPid) {
                FanDecoy_HandleEvent(meta, std::move(eventFd), std::move(pidfd));
            }
            p += meta.event_len;
            nLeft -= meta.event_len;
        }
        if (!bVersionOk) return -1;
    }
    return 0;
}

void CFanDecoyFileEvtHandler::FanDecoy_HandleEvent(const fanotify_event_metadata& meta, q8::UniqueFd eventFd,
                                                   q8::UniqueFd pidfd) {
    char szPath[kPathBuffer];
    struct stat st {};
    if (!eventFd || FanDecoy_GetFilePathFromFD(eventFd.get(), szPath, sizeof szPath) != 0 ||
        fstat(eventFd.get(), &st) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] GetFilePathFromFD fail for  '%d' ", meta.fd);
        return;
    }
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // A decoy of a generation no longer kept (a link to it kept elsewhere, a
    // descriptor handed on) is no decoy any more: its mark goes, so that it
    // raises nothing more (a forgotten generation's marks are removed as it is
    // forgotten; this is one that was still being written then). A replaced
    // decoy keeps its mark for as long as its generation is kept, whoever
    // writes it: a write by somebody it does not count against must not disarm
    // it for its own user, who may hold it open to write it next.
    if (!pScanner->DS_IsDecoy(SDecoyFileId{st.st_dev, st.st_ino})) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler]  File :  %s (pid:%d) (evt : 0x%lx)", szPath,
               static_cast<int>(meta.pid), static_cast<unsigned long>(meta.mask));
        if (fanotify_mark(m_nFanFd, FAN_MARK_REMOVE, kEventMask, eventFd.get(), nullptr) == 0)
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] replaced decoy no longer watched : %s",
                   szPath);
        else if (errno != ENOENT)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] Couldn't remove monitor : '%s' (%d)",
                   szPath, errno);
        return;
    }
    SDecoyWriter writer;
    PinWriter(meta.pid, pidfd.release(), writer, false);
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler]  File :  %s (%s) (evt : 0x%lx)", szPath,
           writer.strProgram.c_str(), static_cast<unsigned long>(meta.mask));
    // The file's identity and the writer's user decide, before anything
    // acts, whether this is a hit.
    const SDecoyMatch match = pScanner->DS_ClassifyFile(st, writer);
    // A decoy closed by a writer gone before it could be told is no hit
    // unless the event shows a write: every process that held one open for
    // writing closes it as it ends, a tamperer's and a stopped hit's too.
    // (Re-armed all the same: it may have been written through a mapping.)
    const bool bClosedByGone = !writer.fsUid.has_value() && (meta.mask & FAN_MODIFY) == 0;
    if (match.eWrite == EDecoyWrite::kHit && bClosedByGone) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] decoy closed by pid %d, gone : %s",
               static_cast<int>(meta.pid), szPath);
    } else if (match.eWrite == EDecoyWrite::kNotItsUser) {
        (void)pScanner->DS_LogWrite(szPath, writer, match);
    } else if (match.eWrite == EDecoyWrite::kHit && !SeenWriter(writer)) {
        // Held at once; ended, logged and cured off this thread, which goes
        // on reading the events behind it.
        writer.strDecoyFile = match.strDecoy;
        HoldWriter(writer);
        m_hits.Push(SDecoyHit{std::move(writer), szPath, match});
    }
    // A current decoy written, or aimed at another user, is replaced; nobody
    // is acted against for the latter.
    // (The generation is read after the write was told: one planted
    // meanwhile only makes the request ask for one re-arm too many.)
    if (match.bCurrent && match.eWrite != EDecoyWrite::kNone) RequestRearm(m_nGeneration.load());
}

void CFanDecoyFileEvtHandler::FanDecoy_HandleDecoyWriter(q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd,
                                                         uint64_t nMask) {
    fanotify_event_metadata meta{};
    meta.event_len = sizeof meta;
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof meta;
    meta.mask = nMask;
    meta.fd = decoyFd.get();
    meta.pid = nPid;
    FanDecoy_HandleEvent(meta, std::move(decoyFd), std::move(pidfd));
}

int CFanDecoyFileEvtHandler::FanDecoy_MainHandler() {
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Started");
    pollfd entries[3] = {};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        entries[0].fd = m_nSigFd;
        entries[1].fd = m_nFanFd;
    }
    entries[2].fd = m_fidWatch.PollFd();  // -1 (never ready) without the file-id group
    entries[0].events = POLLIN;
    entries[1].events = POLLIN;
    entries[2].events = POLLIN;
    {
        // The generation just planted is fresh: nothing asked before counts.
        std::lock_guard<std::mutex> lock(m_rearmLock);
        m_bRearmWanted = false;
        m_bRearmStop = false;
    }
    std::thread rearm;
    try {
        rearm = std::thread([this] { RearmLoop(); });
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] re-arm thread creation failed (%d)",
               e.code().value());
        FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", -1);
        return -1;
    }
    // Without its threads the hits are handled after each read, on this
    // thread (logged where they failed to start).
    (void)m_hits.Start();
    int nResult = 0;
    // No pause between passes: an event is read as soon as it is queued, so
    // that its writer is pinned and acted on while it still runs.
    while (m_bDecoyRun.load()) {
        pthread_testcancel();
        const int n = poll(entries, 3, kPollTimeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Continue by Interrupt ");
                continue;
            }
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] poll_error (%d)", errno);
            nResult = -1;
            break;
        }
        if (n > 0) {
            if (FanDecoy_SignalEventsHandler(entries) == 0) {
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", 0);
                nResult = 0;
                break;
            }
            nResult = FanDecoy_FileEventsHandler(entries);
        }
    }
    // Every writer held is ended and every hit handled before the loop ends.
    m_hits.Stop();
    {
        std::lock_guard<std::mutex> lock(m_rearmLock);
        m_bRearmStop = true;
    }
    m_rearmCv.notify_one();
    rearm.join();
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", nResult);
    return nResult;
}

}  // namespace fbmon
