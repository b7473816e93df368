#include "daemon/scan/engine_note.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kCacheSuffix = ".cache";
constexpr const char* kUpdateTempPrefix = ".dovrin-";
// A process's memory map is read this far (a few thousand lines at most).
constexpr size_t kMapsMax = 16 * 1024 * 1024;

bool EndsWith(const std::string& s, const char* szEnd) {
    const size_t n = std::strlen(szEnd);
    return s.size() >= n && s.compare(s.size() - n, n, szEnd) == 0;
}

// A time as find's %T@ and %C@ print it: seconds, a dot, the nanoseconds and a 0.
std::string FindTime(const timespec& t) {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%lld.%09ld0", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
    return sz;
}

std::string Record(const struct stat& st, const std::string& strPath) {
    return std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" + std::to_string(static_cast<uintmax_t>(st.st_ino)) +
           ":" + std::to_string(static_cast<intmax_t>(st.st_size)) + ":" + FindTime(st.st_mtim) + ":" +
           FindTime(st.st_ctim) + ":" + strPath;
}

bool Noted(const std::string& strName) {
    return !EndsWith(strName, kCacheSuffix) &&
           strName.compare(0, std::strlen(kUpdateTempPrefix), kUpdateTempPrefix) != 0;
}

// The records of the regular files below the open folder fdDir (strPath
// relative to the install); a folder that cannot be read is passed over, as
// find passes it over.
void Walk(int fdDir, const std::string& strPath, size_t nDepth, std::vector<std::string>& records) {
    const int fdList = ::fcntl(fdDir, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fdList >= 0 ? ::fdopendir(fdList) : nullptr;
    if (dir == nullptr) {
        if (fdList >= 0) (void)::close(fdList);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string strName = entry->d_name;
        if (strName != "." && strName != "..") names.push_back(strName);
    }
    (void)::closedir(dir);  // a listing only read
    for (const std::string& strName : names) {
        if (records.size() > ENGINE_NOTE_FILES_MAX) return;
        struct stat st {};
        if (::fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string strSub = strPath + "/" + strName;
        if (S_ISREG(st.st_mode)) {
            if (Noted(strName)) records.push_back(Record(st, strSub));
        } else if (S_ISDIR(st.st_mode)) {
            // Deeper than the bound: the note names one record too few, and
            // so never matches the install (which the script reads whole).
            if (nDepth + 1 > ENGINE_NOTE_DEPTH_MAX) continue;
            q8::UniqueFd fdSub(::openat(fdDir, strName.c_str(), kFolderFlags));
            if (fdSub) Walk(fdSub.get(), strSub, nDepth + 1, records);
        }
    }
}

}  // namespace

std::string EngineFilesText(const std::string& strInstall, const std::string& strMaps) {
    std::vector<std::string> records;
    q8::UniqueFd fdEngine(::open((strInstall + "/" + ENGINE_NOTE_FOLDER).c_str(), kFolderFlags));
    if (fdEngine) Walk(fdEngine.get(), ENGINE_NOTE_FOLDER, 0, records);
    struct stat stLibrary {};
    const bool bLibrary = ::lstat((strInstall + "/" + ENGINE_NOTE_LIBRARY).c_str(), &stLibrary) == 0 &&
                          S_ISREG(stLibrary.st_mode);
    if (bLibrary) records.push_back(Record(stLibrary, ENGINE_NOTE_LIBRARY));
    // The library the process maps was loaded when it started, before the
    // files above were looked at: one the kernel names by another path, or
    // as deleted (replaced at its name since), is not the installed file,
    // which a record no file has says. (Its device in the map is not the one
    // stat gives on every file system: an overlay's is the layer's.)
    char szReal[PATH_MAX];
    const bool bReal = bLibrary && ::realpath((strInstall + "/" + ENGINE_NOTE_LIBRARY).c_str(), szReal) != nullptr;
    const std::string strInstalled = bReal ? std::string(szReal) : std::string();
    const std::string strLibraryName = std::string("/") + (std::strrchr(ENGINE_NOTE_LIBRARY, '/') + 1);
    std::istringstream maps(strMaps);
    for (std::string strLine; std::getline(maps, strLine);) {
        // start-end perms offset major:minor inode path
        int nPathAt = 0;
        if (std::sscanf(strLine.c_str(), "%*s %*s %*s %*s %*s %n", &nPathAt) != 0 || nPathAt <= 0 ||
            static_cast<size_t>(nPathAt) >= strLine.size()) {
            continue;
        }
        std::string strPath = strLine.substr(static_cast<size_t>(nPathAt));
        const bool bDeleted = EndsWith(strPath, " (deleted)");
        if (bDeleted) strPath.resize(strPath.size() - std::strlen(" (deleted)"));
        if (!EndsWith(strPath, strLibraryName.c_str())) continue;
        if (!bDeleted && !strInstalled.empty() && strPath == strInstalled) continue;
        records.push_back("library mapped from another file than the one installed: " + strLine);
        break;
    }
    std::sort(records.begin(), records.end());
    std::string text;
    for (const std::string& strRecord : records) {
        text += strRecord;
        text += '\0';
    }
    return text;
}

std::string EngineNoteText(pid_t pid, unsigned long long nStart, EEngineNote eNote, const std::string& strFiles) {
    const std::string strHead = std::to_string(pid) + " " + std::to_string(nStart);
    switch (eNote) {
        case EEngineNote::kLoaded: return strHead + " loaded\n" + strFiles;
        case EEngineNote::kHeld: return strHead + " held\n";
        case EEngineNote::kNone: break;
    }
    return strHead + " none\n";
}

std::string OwnMapsText() {
    q8::UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buf[64 * 1024];
    while (text.size() < kMapsMax) {
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool WriteEngineNote(const std::string& strFolder, const std::string& strText) {
    const std::string strPath = strFolder + "/" + ENGINE_NOTE_NAME;
    std::string strTmp = strPath + ".XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) return false;
    if (q8::WriteAll(fd.get(), strText.data(), strText.size()) != 0 || ::rename(strTmp.c_str(), strPath.c_str()) != 0) {
        const int nErr = errno;
        (void)::unlink(strTmp.c_str());  // nothing of it is wanted
        errno = nErr;
        return false;
    }
    return true;
}
