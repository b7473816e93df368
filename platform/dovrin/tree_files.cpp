#include "platform/dovrin/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/file_extents.h"
#include "common/io.h"
#include "common/safe_path_walk.h"
#include "common/trusted_file.h"

namespace dovrin {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A copy's or link's temporary file: ".dovrin-tmp-" and the six letters
// mkostemp gives, beside its target whatever the target's name, so that its
// name is no longer than the longest the file system takes for the target's
// own, and of a form no file of an update can have (a mirror's names that
// begin with kSwitchPrefix are passed over): what a start sweeps from the
// install is never a product file. The downloader's own files in its own
// folders are written beside their names ("<name>.dovrin-" and six, or as an
// earlier build wrote them "<name>.dovrin-tmp-" and six).
constexpr const char* kTempPrefix = ".dovrin-tmp-";
constexpr const char* kWriteInfix = ".dovrin-";
constexpr const char* kOldWriteInfix = ".dovrin-tmp-";
constexpr size_t kTempLetters = 6;

std::string Join(const std::string& strDir, const std::string& strName) {
    return strDir.empty() ? strName : strDir + "/" + strName;
}

bool Fail(STreeProblem& problem, const std::string& strPath, const std::string& strWhy, bool bUntrusted) {
    problem.strPath = strPath;
    problem.strWhy = strWhy;
    problem.bUntrusted = bUntrusted;
    return false;
}

bool FailErrno(STreeProblem& problem, const std::string& strPath) {
    return Fail(problem, strPath, std::string("cannot be read: ") + std::strerror(errno), false);
}

// A folder or file of the tree, checked on its descriptor; false (problem set)
// when root does not vouch for it.
bool Vouched(int fd, const std::string& strPath, struct stat& st, STreeProblem& problem) {
    if (::fstat(fd, &st) != 0) return FailErrno(problem, strPath);
    const std::string strWhy = q8::UntrustedReason(st);
    if (!strWhy.empty()) return Fail(problem, strPath, strWhy, true);
    return true;
}

bool Skipped(const char* szName) { return std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0; }

// A name of the downloader's own: a temporary file's, or a test switch's.
bool OwnName(const std::string& strName) { return strName.compare(0, std::strlen(kSwitchPrefix), kSwitchPrefix) == 0; }

// A test switch of the mirror's top folder.
bool SwitchName(const std::string& strName) {
    const auto named = [&](const char* sz) {
        return strName.compare(std::strlen(kSwitchPrefix), std::string::npos, sz) == 0;
    };
    return OwnName(strName) && std::any_of(std::begin(kSwitchNames), std::end(kSwitchNames), named);
}

bool ControlIn(const std::string& strName) {
    return std::any_of(strName.begin(), strName.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void PassOver(std::vector<SPassedOver>* pPassed, const std::string& strPath, const char* szWhy) {
    if (pPassed != nullptr) pPassed->push_back(SPassedOver{strPath, szWhy});
}

bool Walk(int fdDir, const std::string& strDir, size_t nDepth, std::vector<std::string>& files,
          STreeProblem& problem, std::vector<SPassedOver>* pPassed) {
    // The listing gets a descriptor of its own: closedir() closes it.
    const int fdList = ::fcntl(fdDir, F_DUPFD_CLOEXEC, 0);
    if (fdList < 0) return FailErrno(problem, strDir);
    DIR* dir = ::fdopendir(fdList);
    if (dir == nullptr) {
        const int nErr = errno;
        (void)::close(fdList);
        errno = nErr;
        return FailErrno(problem, strDir);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (!Skipped(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const int nErr = errno;
    (void)::closedir(dir);  // a listing only read
    if (nErr != 0) {
        errno = nErr;
        return FailErrno(problem, strDir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& strName : names) {
        const std::string strPath = Join(strDir, strName);
        if (OwnName(strName)) {
            // Never a file of an update: what the downloader sweeps from an
            // install has this form.
            if (nDepth != 0 || !SwitchName(strName)) {
                PassOver(pPassed, strPath, "its name has the form of the downloader's own files");
            }
            continue;
        }
        if (ControlIn(strName)) {
            // No journal line, log line or list of the downloader's holds it.
            PassOver(pPassed, strPath, "its name holds a control character");
            continue;
        }
        struct stat st {};
        if (::fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno(problem, strPath);
        if (S_ISDIR(st.st_mode)) {
            if (nDepth + 1 > kTreeDepthMax) {
                return Fail(problem, strPath, "deeper than " + std::to_string(kTreeDepthMax) + " folders", false);
            }
            q8::UniqueFd fdSub(::openat(fdDir, strName.c_str(), kFolderFlags));
            if (!fdSub) return FailErrno(problem, strPath);
            if (!Vouched(fdSub.get(), strPath, st, problem)) return false;
            if (!Walk(fdSub.get(), strPath, nDepth + 1, files, problem, pPassed)) return false;
        } else if (S_ISREG(st.st_mode)) {
            q8::UniqueFd fd(::openat(fdDir, strName.c_str(), kFileFlags));
            if (!fd) return FailErrno(problem, strPath);
            if (!Vouched(fd.get(), strPath, st, problem)) return false;
            if (!S_ISREG(st.st_mode)) continue;  // replaced by something else meanwhile
            if (files.size() >= kTreeFilesMax) {
                return Fail(problem, strPath, "one file more than " + std::to_string(kTreeFilesMax), false);
            }
            files.push_back(strPath);
        } else {
            // Links and other kinds of files are no files of an update.
            PassOver(pPassed, strPath, S_ISLNK(st.st_mode) ? "a symbolic link" : "neither a regular file nor a folder");
        }
    }
    return true;
}

bool MakeFolderPath(const std::filesystem::path& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT || !MakeFolderPath(dir.parent_path())) return false;
    if (::mkdir(dir.c_str(), 0755) != 0) return errno == EEXIST;
    // The mode the install's folders have, whatever the umask took from it.
    q8::UniqueFd fd(::open(dir.c_str(), kFolderFlags));
    return fd && ::fchmod(fd.get(), 0755) == 0;
}

}  // namespace

std::string STreeProblem::Text() const { return strPath.empty() ? strWhy : strPath + " is " + strWhy; }

ETreeOpen OpenTree(const std::string& strPath, q8::UniqueFd& fdTop, STreeProblem& problem) {
    fdTop.reset(::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdTop) {
        const bool bMissing = errno == ENOENT || errno == ENOTDIR;
        (void)FailErrno(problem, "");
        return bMissing ? ETreeOpen::kMissing : ETreeOpen::kRefused;
    }
    struct stat st {};
    if (!Vouched(fdTop.get(), "", st, problem)) {
        fdTop.reset();
        return ETreeOpen::kRefused;
    }
    return ETreeOpen::kOk;
}

bool ListTree(int fdTop, std::vector<std::string>& files, STreeProblem& problem, std::vector<SPassedOver>* pPassed) {
    files.clear();
    if (pPassed != nullptr) pPassed->clear();
    return Walk(fdTop, "", 0, files, problem, pPassed);
}

q8::UniqueFd OpenInTree(int fdTop, const std::string& strRel, struct stat& st, STreeProblem& problem) {
    q8::UniqueFd fdDir;
    int fdAt = fdTop;
    std::string strSoFar;
    size_t nStart = 0;
    for (;;) {
        const size_t nSlash = strRel.find('/', nStart);
        const std::string strName = strRel.substr(nStart, nSlash == std::string::npos ? nSlash : nSlash - nStart);
        if (strName.empty() || strName == "." || strName == "..") {
            (void)Fail(problem, strRel, "not a name below the tree", false);
            return {};
        }
        strSoFar = Join(strSoFar, strName);
        if (nSlash == std::string::npos) {
            q8::UniqueFd fd(::openat(fdAt, strName.c_str(), kFileFlags));
            if (!fd) {
                (void)FailErrno(problem, strSoFar);
                return {};
            }
            if (!Vouched(fd.get(), strSoFar, st, problem)) return {};
            if (!S_ISREG(st.st_mode)) {
                (void)Fail(problem, strSoFar, "not a regular file", false);
                return {};
            }
            return fd;
        }
        q8::UniqueFd fdNext(::openat(fdAt, strName.c_str(), kFolderFlags));
        if (!fdNext) {
            (void)FailErrno(problem, strSoFar);
            return {};
        }
        if (!Vouched(fdNext.get(), strSoFar, st, problem)) return {};
        fdDir = std::move(fdNext);
        fdAt = fdDir.get();
        nStart = nSlash + 1;
    }
}

bool SameContent(int fd, const std::string& strPath) {
    q8::UniqueFd other(::open(strPath.c_str(), kFileFlags));
    struct stat st {};
    if (!other || ::fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<char> a(kCopyBuffer), b(kCopyBuffer);
    for (off_t nOffset = 0;;) {
        const ssize_t na = ::pread(fd, a.data(), a.size(), nOffset);
        const ssize_t nb = q8::ReadAll(other.get(), b.data(), static_cast<size_t>(na > 0 ? na : 1));
        if (na < 0 || nb < 0) return false;
        if (na == 0) return nb == 0;
        if (nb != na || std::memcmp(a.data(), b.data(), static_cast<size_t>(na)) != 0) return false;
        nOffset += na;
    }
}

bool MakeFolders(const std::string& strDir) { return MakeFolderPath(std::filesystem::path(strDir)); }

bool OpenFolderIn(int fdTop, const std::string& strRel, bool bMake, q8::UniqueFd& fdOut) {
    fdOut.reset(::fcntl(fdTop, F_DUPFD_CLOEXEC, 0));
    if (!fdOut) return false;
    size_t nStart = 0;
    while (nStart < strRel.size()) {
        size_t nSlash = strRel.find('/', nStart);
        if (nSlash == std::string::npos) nSlash = strRel.size();
        const std::string strName = strRel.substr(nStart, nSlash - nStart);
        nStart = nSlash + 1;
        if (strName.empty()) continue;
        if (strName == "." || strName == "..") {
            errno = EINVAL;
            return false;
        }
        q8::UniqueFd fdNext(::openat(fdOut.get(), strName.c_str(), kFolderFlags));
        if (!fdNext && errno == ENOENT && bMake) {
            if (::mkdirat(fdOut.get(), strName.c_str(), 0755) != 0 && errno != EEXIST) return false;
            fdNext.reset(::openat(fdOut.get(), strName.c_str(), kFolderFlags));
            // The mode the install's folders have, whatever the umask took from it.
            if (fdNext && ::fchmod(fdNext.get(), 0755) != 0) return false;
        }
        if (!fdNext) return false;
        fdOut = std::move(fdNext);
    }
    return true;
}

namespace {

bool FolderNames(int fdDir, std::vector<std::pair<std::string, unsigned char>>& names);

// The folder part and the name of strRel ("" and strRel for a top-level name).
std::pair<std::string, std::string> SplitRel(const std::string& strRel) {
    const size_t nSlash = strRel.rfind('/');
    if (nSlash == std::string::npos) return {"", strRel};
    return {strRel.substr(0, nSlash), strRel.substr(nSlash + 1)};
}

// A fresh temporary name (kTempPrefix and six letters) in the open folder fdDir.
std::string FreshTempName() {
    static constexpr char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[kTempLetters];
    std::string strName = kTempPrefix;
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return "";
    for (unsigned char b : bytes) strName += kLetters[b % (sizeof(kLetters) - 1)];
    return strName;
}

bool RemoveBelow(int fdDir, size_t nDepth) {
    std::vector<std::pair<std::string, unsigned char>> names;
    if (nDepth > 4 * kTreeDepthMax || !FolderNames(fdDir, names)) {
        if (nDepth > 4 * kTreeDepthMax) errno = ELOOP;
        return false;
    }
    bool bOk = true;
    for (const auto& [strName, nType] : names) {
        struct stat st {};
        if (::fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) bOk = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            q8::UniqueFd fdSub(::openat(fdDir, strName.c_str(), kFolderFlags));
            if (!fdSub || !RemoveBelow(fdSub.get(), nDepth + 1)) {
                bOk = false;
                continue;
            }
            if (::unlinkat(fdDir, strName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) bOk = false;
        } else if (::unlinkat(fdDir, strName.c_str(), 0) != 0 && errno != ENOENT) {
            bOk = false;
        }
    }
    return bOk;
}

}  // namespace

bool CopyIntoAt(int fdIn, const struct stat& st, int fdTop, const std::string& strRel, ECopyAs eAs) {
    const auto [strFolder, strName] = SplitRel(strRel);
    q8::UniqueFd fdDir;
    if (strName.empty() || !OpenFolderIn(fdTop, strFolder, true, fdDir)) return false;
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string strTmp = FreshTempName();
        if (strTmp.empty()) return false;
        q8::UniqueFd out(::openat(fdDir.get(), strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno == EEXIST) continue;
        if (!out) return false;
        // The bytes of the file as it was checked: one that has shrunk since fails.
        bool bOk = q8::CopyBytes(fdIn, 0, out.get(), 0, static_cast<uint64_t>(st.st_size), false);
        if (bOk && eAs == ECopyAs::kKept) bOk = ::fchown(out.get(), st.st_uid, st.st_gid) == 0;
        const mode_t nMode = eAs == ECopyAs::kKept ? (st.st_mode & 07777) : (st.st_mode & 0755);
        bOk = bOk && ::fchmod(out.get(), nMode) == 0 && ::fsync(out.get()) == 0 &&
              ::renameat(fdDir.get(), strTmp.c_str(), fdDir.get(), strName.c_str()) == 0;
        if (!bOk) {
            const int nErr = errno;
            (void)::unlinkat(fdDir.get(), strTmp.c_str(), 0);  // nothing of it is wanted
            errno = nErr;
        }
        return bOk;
    }
    errno = EEXIST;
    return false;
}

bool RemoveTree(const std::string& strPath) {
    const std::filesystem::path path(strPath);
    q8::UniqueFd fdParent(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), kFolderFlags));
    const std::string strName = path.filename().string();
    if (!fdParent) return errno == ENOENT;
    struct stat st {};
    if (::fstatat(fdParent.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(fdParent.get(), strName.c_str(), 0) == 0 || errno == ENOENT;
    q8::UniqueFd fdDir(::openat(fdParent.get(), strName.c_str(), kFolderFlags));
    if (!fdDir) return errno == ENOENT;
    const bool bBelow = RemoveBelow(fdDir.get(), 0);
    return bBelow && (::unlinkat(fdParent.get(), strName.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool SyncFolder(const std::string& strDir) {
    q8::UniqueFd fd(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

namespace {

// "<strPrefix>" and kTempLetters letters or digits.
bool IsTempName(const std::string& strName, const std::string& strPrefix) {
    if (strName.size() != strPrefix.size() + kTempLetters || strName.compare(0, strPrefix.size(), strPrefix) != 0) {
        return false;
    }
    return std::all_of(strName.begin() + static_cast<std::ptrdiff_t>(strPrefix.size()), strName.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The names of the open folder fdDir (a listing only read); false when it cannot be read.
bool FolderNames(int fdDir, std::vector<std::pair<std::string, unsigned char>>& names) {
    const int fdList = ::fcntl(fdDir, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fdList >= 0 ? ::fdopendir(fdList) : nullptr;
    if (dir == nullptr) {
        if (fdList >= 0) (void)::close(fdList);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string strName = entry->d_name;
        if (strName != "." && strName != "..") names.emplace_back(strName, entry->d_type);
    }
    (void)::closedir(dir);  // a listing only read
    return true;
}

// A temporary file this program made: a regular file of its own user (root).
bool RemoveOwnTemp(int fdDir, const std::string& strName) {
    struct stat st {};
    if (::fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return false;
    return ::unlinkat(fdDir, strName.c_str(), 0) == 0;
}

int RemoveTempsIn(int fdDir, const std::string& strRel, const std::vector<std::string>& skip, size_t nDepth) {
    std::vector<std::pair<std::string, unsigned char>> names;
    if (nDepth > kTreeDepthMax || !FolderNames(fdDir, names)) return 0;
    int nRemoved = 0;
    for (const auto& [strName, nType] : names) {
        const std::string strSub = strRel.empty() ? strName : strRel + "/" + strName;
        if (IsTempName(strName, kTempPrefix)) {
            if (RemoveOwnTemp(fdDir, strName)) ++nRemoved;
            continue;
        }
        if (nType != DT_DIR && nType != DT_UNKNOWN) continue;
        if (std::find(skip.begin(), skip.end(), strSub) != skip.end()) continue;
        q8::UniqueFd fdSub(::openat(fdDir, strName.c_str(), kFolderFlags));
        if (fdSub) nRemoved += RemoveTempsIn(fdSub.get(), strSub, skip, nDepth + 1);
    }
    return nRemoved;
}

}  // namespace

namespace {

// Removes the regular files of this process's user in strPath's folder whose
// names fit fnTemp; the number removed.
int RemoveTempsBeside(const std::string& strPath, const std::function<bool(const std::string&)>& fnTemp) {
    q8::UniqueFd fdDir(::open(std::filesystem::path(strPath).parent_path().c_str(), kFolderFlags));
    if (!fdDir) return 0;  // no folder, no leftovers
    std::vector<std::pair<std::string, unsigned char>> names;
    if (!FolderNames(fdDir.get(), names)) return 0;
    int nRemoved = 0;
    for (const auto& entry : names) {
        if (fnTemp(entry.first) && RemoveOwnTemp(fdDir.get(), entry.first)) ++nRemoved;
    }
    return nRemoved;
}

}  // namespace

int RemoveTempCopies(const std::string& strTo) {
    return RemoveTempsBeside(strTo, [](const std::string& strName) { return IsTempName(strName, kTempPrefix); });
}

int RemoveWriteLeftovers(const std::string& strPath) {
    const std::string strName = std::filesystem::path(strPath).filename().string();
    return RemoveTempsBeside(strPath, [&](const std::string& strEntry) {
        return IsTempName(strEntry, strName + kWriteInfix) || IsTempName(strEntry, strName + kOldWriteInfix);
    });
}

int RemoveTempCopiesBelow(const std::string& strTop, const std::vector<std::string>& skip) {
    // Reached as root reaches the install: through root's links in root's
    // folders, never a user's.
    q8::UniqueFd fdTop;
    if (q8::OpenFolderRefusingUserLinks(strTop, fdTop) != q8::EPathWalk::kOk) return 0;
    return RemoveTempsIn(fdTop.get(), "", skip, 0);
}

namespace {

// The temporary name's folder part: strTo's folder, with its slash ("" for a
// name in the working folder).
std::string TempFolderOf(const std::string& strTo) {
    const size_t nSlash = strTo.rfind('/');
    return nSlash == std::string::npos ? std::string() : strTo.substr(0, nSlash + 1);
}

// The last name of strPath.
std::string NameOf(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// The folder of strTo, opened as its path leads (links on it followed, as a
// path given whole is): a temporary file beside strTo is made, renamed and
// removed through it, so that its own path, longer than strTo's where
// strTo's name is shorter than a temporary's, never has to fit the system's
// limit. Without errno set.
q8::UniqueFd OpenFolderOf(const std::string& strTo) {
    const std::string strFolder = TempFolderOf(strTo);
    return q8::UniqueFd(::open(strFolder.empty() ? "." : strFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A second link to strFrom under a fresh temporary name beside strTo (strTmp):
// six letters drawn afresh while one is taken. False with errno set.
bool LinkBeside(const std::string& strFrom, const std::string& strTo, std::string& strTmp) {
    q8::UniqueFd fdDir = OpenFolderOf(strTo);
    if (!fdDir) return false;
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string strName = FreshTempName();
        if (strName.empty()) return false;
        strTmp = TempFolderOf(strTo) + strName;
        if (::linkat(AT_FDCWD, strFrom.c_str(), fdDir.get(), strName.c_str(), 0) == 0) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// A synced copy of the open file fdIn (st: its status) under a fresh temporary
// name beside strTo (strTmp); nothing of it left when false (errno set).
bool CopyBeside(int fdIn, const struct stat& st, const std::string& strTo, ECopyAs eAs, std::string& strTmp) {
    q8::UniqueFd fdDir = OpenFolderOf(strTo);
    if (!fdDir) return false;
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string strName = FreshTempName();
        if (strName.empty()) return false;
        q8::UniqueFd out(
            ::openat(fdDir.get(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno == EEXIST) continue;
        if (!out) return false;
        strTmp = TempFolderOf(strTo) + strName;
        // The bytes of the file as it was checked: one that has shrunk since fails.
        bool bOk = q8::CopyBytes(fdIn, 0, out.get(), 0, static_cast<uint64_t>(st.st_size), false);
        if (bOk && eAs == ECopyAs::kKept) bOk = ::fchown(out.get(), st.st_uid, st.st_gid) == 0;
        const mode_t nMode = eAs == ECopyAs::kKept ? (st.st_mode & 07777) : (st.st_mode & 0755);
        bOk = bOk && ::fchmod(out.get(), nMode) == 0 && ::fsync(out.get()) == 0;
        if (!bOk) {
            const int nErr = errno;
            out.reset();
            (void)::unlinkat(fdDir.get(), strName.c_str(), 0);  // nothing of it is wanted
            errno = nErr;
        }
        return bOk;
    }
    errno = EEXIST;
    return false;
}

// Renames strTmp into place at strTo; strTmp goes when that fails.
bool RenameInto(const std::string& strTmp, const std::string& strTo) {
    if (RenameBeside(strTmp, strTo)) return true;
    const int nErr = errno;
    RemoveBeside(strTmp);  // nothing of it is wanted
    errno = nErr;
    return false;
}

}  // namespace

bool LinkInto(const std::string& strFrom, const std::string& strTo, const std::function<void()>& fnLinked) {
    // Two names of one file already: a rename between them would do nothing
    // and leave the temporary name behind.
    struct stat stFrom {}, stTo {};
    if (::lstat(strFrom.c_str(), &stFrom) == 0 && ::lstat(strTo.c_str(), &stTo) == 0 && stFrom.st_dev == stTo.st_dev &&
        stFrom.st_ino == stTo.st_ino) {
        return true;
    }
    std::string strTmp;
    if (!LinkBeside(strFrom, strTo, strTmp)) return false;
    if (fnLinked) fnLinked();
    return RenameInto(strTmp, strTo);
}

bool LinkIntoFrom(int fdTop, const std::string& strRel, const std::string& strTo) {
    const auto [strFolder, strName] = SplitRel(strRel);
    q8::UniqueFd fdDir;
    if (strName.empty() || !OpenFolderIn(fdTop, strFolder, false, fdDir)) return false;
    // The same path through the folder's descriptor: short whatever strRel's length.
    return LinkInto("/proc/self/fd/" + std::to_string(fdDir.get()) + "/" + strName, strTo);
}

bool PathIn(int fdTop, const std::string& strRel, bool bMake, SPathIn& out) {
    const auto [strFolder, strName] = SplitRel(strRel);
    out = SPathIn();
    if (strName.empty()) {
        errno = EINVAL;
        return false;
    }
    if (!OpenFolderIn(fdTop, strFolder, bMake, out.fdDir)) return false;
    out.strName = strName;
    out.strPath = "/proc/self/fd/" + std::to_string(out.fdDir.get()) + "/" + strName;
    return true;
}

bool SyncFoldersIn(int fdTop, const std::string& strRel) {
    // Walked down once, a name at a time: each folder is reached from the one
    // above it, however deep it lies.
    q8::UniqueFd fd(::fcntl(fdTop, F_DUPFD_CLOEXEC, 0));
    if (!fd || ::fsync(fd.get()) != 0) return false;
    size_t nStart = 0;
    while (nStart < strRel.size()) {
        size_t nSlash = strRel.find('/', nStart);
        if (nSlash == std::string::npos) nSlash = strRel.size();
        const std::string strName = strRel.substr(nStart, nSlash - nStart);
        nStart = nSlash + 1;
        if (strName.empty()) continue;
        q8::UniqueFd fdNext(::openat(fd.get(), strName.c_str(), kFolderFlags));
        if (!fdNext || ::fsync(fdNext.get()) != 0) return false;
        fd = std::move(fdNext);
    }
    return true;
}

bool RenameBeside(const std::string& strTmp, const std::string& strTo) {
    q8::UniqueFd fdDir = OpenFolderOf(strTo);
    return fdDir && ::renameat(fdDir.get(), NameOf(strTmp).c_str(), fdDir.get(), NameOf(strTo).c_str()) == 0;
}

void RemoveBeside(const std::string& strTmp) {
    q8::UniqueFd fdDir = OpenFolderOf(strTmp);
    if (fdDir) (void)::unlinkat(fdDir.get(), NameOf(strTmp).c_str(), 0);  // gone already, or nothing to do
}

bool StageBesideFrom(int fdTop, const std::string& strRel, const std::string& strTo, std::string& strTmp) {
    const auto [strFolder, strName] = SplitRel(strRel);
    q8::UniqueFd fdDir;
    if (strName.empty() || !OpenFolderIn(fdTop, strFolder, false, fdDir)) return false;
    return StageBeside("/proc/self/fd/" + std::to_string(fdDir.get()) + "/" + strName, strTo, strTmp);
}

bool StageBeside(const std::string& strFrom, const std::string& strTo, std::string& strTmp) {
    if (LinkBeside(strFrom, strTo, strTmp)) return true;
    if (errno != EXDEV) return false;
    q8::UniqueFd fd(::open(strFrom.c_str(), kFileFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return CopyBeside(fd.get(), st, strTo, ECopyAs::kKept, strTmp);
}

bool CopyInto(int fdIn, const struct stat& st, const std::string& strTo, ECopyAs eAs) {
    if (!MakeFolders(std::filesystem::path(strTo).parent_path())) return false;
    std::string strTmp;
    return CopyBeside(fdIn, st, strTo, eAs, strTmp) && RenameInto(strTmp, strTo);
}

}  // namespace dovrin
