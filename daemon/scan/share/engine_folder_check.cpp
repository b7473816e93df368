/*
 * Looks through the engine folder for what the trust rule of common/trusted_file.h refuses, and
 * words each finding as a sentence. The folder is opened once and its own status is read through
 * that descriptor. The same descriptor then becomes the directory stream, and each entry is
 * examined with fstatat relative to it, so every check refers to the one opened folder. File
 * findings are capped, sorted by name and listed after the folder's own.
 */
#include "daemon/scan/share/engine_folder_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/escape.h"
#include "common/trusted_file.h"
#include "common/unique_fd.h"

namespace {

// A listing never grows without bound, whatever the folder holds.
constexpr size_t MAX_REPORTED = 32;

const char* Remedy(const std::string& strReason) {
    // The remedy follows the reason's text: a reason starting "owned by" asks for chown, and any
    // other asks for chmod go-w.
    return strReason.rfind("owned by", 0) == 0 ? "chown root" : "chmod go-w";
}

}  // namespace

std::vector<std::string> RefusedEngineFiles(const std::string& strEngineDir) {
    q8::UniqueFd fdDir(::open(strEngineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened yields no sentences, the same as a folder with nothing
    // refused.
    if (!fdDir) return {};
    std::vector<std::string> vecReasons;
    struct stat stDir {};
    if (::fstat(fdDir.get(), &stDir) == 0) {
        if (const std::string strWhy = q8::UntrustedReason(stDir); !strWhy.empty()) {
            vecReasons.push_back("Engine folder " + q8::EscapeName(strEngineDir) + " is " + strWhy +
                                 ": the engine refuses its files (" + Remedy(strWhy) + ")");
        }
    }
    // fdopendir takes over the descriptor only when it succeeds; on failure the UniqueFd still
    // owns the descriptor and closes it.
    DIR* pDir = ::fdopendir(fdDir.get());
    if (pDir == nullptr) return vecReasons;
    (void)fdDir.release();  // owned by the DIR now
    std::vector<std::pair<std::string, std::string>> vecFiles;  // name, sentence after it
    while (const dirent* pEnt = ::readdir(pDir)) {
        if (pEnt->d_name[0] == '.' && (pEnt->d_name[1] == '\0' || (pEnt->d_name[1] == '.' && pEnt->d_name[2] == '\0')))
            continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target. Entries that fail
        // stat are skipped, and directories and other types add nothing.
        if (::fstatat(::dirfd(pDir), pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            vecFiles.emplace_back(pEnt->d_name, " is a symbolic link: the engine refuses it (put the file itself there)");
        } else if (S_ISREG(st.st_mode)) {
            const std::string strWhy = q8::UntrustedReason(st);
            if (strWhy.empty()) continue;
            vecFiles.emplace_back(pEnt->d_name,
                                  " is " + strWhy + ": the engine refuses it (" + Remedy(strWhy) + ")");
        }
        // The cap counts findings only. The read stops at 32, so which files get listed depends on
        // readdir order, not on the sort below.
        if (vecFiles.size() == MAX_REPORTED) break;
    }
    (void)::closedir(pDir);
    std::sort(vecFiles.begin(), vecFiles.end());
    for (const auto& [strName, strSentence] : vecFiles) {
        vecReasons.push_back("Engine file " + q8::EscapeName(strEngineDir + "/" + strName) + strSentence);
    }
    return vecReasons;
}
