/*
 * The path is split at each run of slashes, empty and "." parts are dropped, ".." is refused
 * outright, and the rest is rebuilt with a single '/' before each part.
 */
#include "common/path_text.h"

#include <algorithm>

namespace q8 {

bool NormalFolderPath(std::string_view path, std::string& out) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    std::string normal;
    normal.reserve(path.size());
    size_t at = 0;
    while (at < path.size()) {
        while (at < path.size() && path[at] == '/') ++at;
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        normal += '/';
        normal += part;
    }
    // When no part is left, as for "//./", the result is "/".
    out = normal.empty() ? std::string("/") : normal;
    return true;
}

}  // namespace q8
