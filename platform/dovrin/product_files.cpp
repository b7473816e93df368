/*
 * Sorts install-tree paths into the machine's own files and the product's. RelativeBelow turns a
 * path into one relative to the tree. IsMachineFile checks that relative path against
 * kMachineFolders and the extra folders. TakeMachineFiles uses it to split a list.
 */
#include "platform/dovrin/product_files.h"

#include <algorithm>
#include <filesystem>

namespace dovrin {

namespace {

// Whether strRel is strFolder or lies below it.
bool Below(std::string_view strRel, std::string_view strFolder) {
    if (strFolder.empty() || strRel.size() < strFolder.size() || strRel.substr(0, strFolder.size()) != strFolder) {
        return false;
    }
    // The match must end at a component boundary: "db/x" and "db" itself are below "db", but "dbx"
    // is not.
    return strRel.size() == strFolder.size() || strRel[strFolder.size()] == '/';
}

}  // namespace

std::string RelativeBelow(const std::string& strPath, const std::string& strTop) {
    namespace fs = std::filesystem;
    if (strPath.empty() || strTop.empty()) return "";
    std::string path = fs::path(strPath).lexically_normal().string();
    std::string top = fs::path(strTop).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    // A top of "/" has no separator to skip, so "/opt/x" gives "opt/x".
    if (top == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : "";
    // With top "/opt/app", "/opt/application" fails the '/' check. The size test rejects top
    // itself.
    if (path.size() <= top.size() + 1 || path.compare(0, top.size(), top) != 0 || path[top.size()] != '/') return "";
    return path.substr(top.size() + 1);
}

bool IsMachineFile(std::string_view strRel, const std::vector<std::string>& extra) {
    for (std::string_view folder : kMachineFolders) {
        if (Below(strRel, folder)) return true;
    }
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& folder) { return Below(strRel, folder); });
}

std::vector<std::string> TakeMachineFiles(std::vector<std::string>& files, const std::vector<std::string>& extra) {
    std::vector<std::string> machine;
    std::vector<std::string> product;
    // The moved-from strings left in files are dropped when product replaces it.
    for (std::string& rel : files) (IsMachineFile(rel, extra) ? machine : product).push_back(std::move(rel));
    files = std::move(product);
    return machine;
}

}  // namespace dovrin
