#include "report/collector/tar_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem) {
    if (text == nullptr) return true;
    CXelString8Array found;
    CXelString8 current;
    bool inArgument = false;  // an argument has begun (an empty "" pair is one)
    char quote = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else {
                current.AppendChar(c);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inArgument = true;
        } else if (IsBlank(c)) {
            if (inArgument) {
                found.Add(current);
                current.Empty();
                inArgument = false;
            }
        } else {
            current.AppendChar(c);
            inArgument = true;
        }
    }
    if (quote != '\0') {
        if (problem != nullptr) problem->Format("the %c quote is not closed", quote);
        return false;
    }
    if (inArgument) found.Add(current);
    args.Append(found);
    return true;
}

std::vector<std::string> XelTarFolders(const CXelString8Array& args) {
    std::vector<std::string> folders;
    const auto add = [&folders](std::string folder) {
        if (folder.empty()) return;
        if (folder[0] != '/' && !folders.empty()) folder = folders.back() + "/" + folder;
        folders.push_back(std::move(folder));
    };
    const int32_t count = args.GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string arg = args[i].c_str();
        if (arg == "--") break;  // names of members from here on
        if (arg == "-C" || arg == "--directory") {
            if (i + 1 < count) add(args[++i].c_str());
        } else if (arg.rfind("--directory=", 0) == 0) {
            add(arg.substr(strlen("--directory=")));
        } else if (arg.size() > 2 && arg.rfind("-C", 0) == 0) {
            add(arg.substr(2));
        }
    }
    return folders;
}

int XelMakeTarFolder(const std::string& path, std::string& at) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::string walked = absolute ? "/" : ".";
    q8::UniqueFd dir(open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        at = walked;
        return errno;
    }
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        walked = walked == "/" ? "/" + part : walked + "/" + part;
        at = walked;
        struct stat parent {};
        if (fstat(dir.get(), &parent) != 0) return errno;
        // ".." leads back to a folder already passed: nothing can be planted there.
        const bool shared = (parent.st_mode & S_IWOTH) != 0 && part != "..";
        struct stat st {};
        if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            // Made here, or by someone else just now: what is there is checked below.
            if (mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
            if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        }
        if (shared && (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())) return kXelTarFolderRefused;
        q8::UniqueFd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
        if (!next) return errno;
        struct stat opened {};
        if (fstat(next.get(), &opened) != 0) return errno;
        if (shared && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) return kXelTarFolderRefused;
        dir = std::move(next);
    }
    at.clear();
    return 0;
}
