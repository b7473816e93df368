#include "filemon/mount_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "common/write_fence.h"

namespace fbmon {
namespace {

std::atomic<size_t> g_nPins{0};

// Bytes read from a mountinfo file at a time (the text grows as it comes,
// so that a short one costs little).
constexpr size_t kReadChunk = 64u << 10;

// The fields of one line apart by blanks (the kernel writes one between
// fields and escapes any within a path).
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool ParseUnsigned(std::string_view s, unsigned& out) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// Whether path lies below folder (or is it), with what follows it (""
// for the folder itself, else a name starting with '/').
bool Below(std::string_view path, std::string_view folder, std::string_view& rest) {
    if (folder == "/") {
        if (path.empty() || path[0] != '/') return false;
        rest = path == "/" ? std::string_view() : path;
        return true;
    }
    if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
    if (path.size() > folder.size() && path[folder.size()] != '/') return false;
    rest = path.substr(folder.size());
    return true;
}

std::string Join(std::string_view folder, std::string_view rest) {
    if (rest.empty()) return std::string(folder);
    if (folder == "/") return std::string(rest);
    return std::string(folder) + std::string(rest);
}

}  // namespace

bool MP_UnescapePath(std::string_view field, std::string& out) { return q8::UnescapeMountPath(field, out); }

namespace {

// The lines of a whole mountinfo text into out (which is left partly
// filled when one is refused).
bool ParseLines(std::string_view text, bool bWhole, std::vector<SMountLine>& out) {
    if (!bWhole || (!text.empty() && text.back() != '\n')) return false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::vector<std::string_view> f = Fields(text.substr(start, end - start));
        start = end + 1;
        // id, parent, major:minor, root, mount point, options, optional
        // fields, "-", type, source, options of the file system.
        const auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), std::string_view("-"));
        if (f.size() < 10 || dash == f.end() || f.end() - dash < 4) return false;
        SMountLine line;
        unsigned nId = 0, nParent = 0;
        const size_t colon = f[2].find(':');
        if (!ParseUnsigned(f[0], nId) || !ParseUnsigned(f[1], nParent) || colon == std::string_view::npos ||
            !ParseUnsigned(f[2].substr(0, colon), line.nMajor) || !ParseUnsigned(f[2].substr(colon + 1), line.nMinor) ||
            nId > static_cast<unsigned>(std::numeric_limits<int>::max()))
            return false;
        line.nId = static_cast<int>(nId);
        if (!MP_UnescapePath(f[4], line.strMountPoint)) return false;
        // Some file systems show their root otherwise ("net:[4026531840]"
        // for a namespace's file bound somewhere): such a mount shows no
        // folder, and no name is found through it.
        if (f[3].empty() || f[3][0] != '/')
            line.strRoot.clear();
        else if (!MP_UnescapePath(f[3], line.strRoot))
            return false;
        out.push_back(std::move(line));
    }
    return true;
}

}  // namespace

bool MP_ParseMountInfo(std::string_view text, bool bWhole, std::vector<SMountLine>& out) {
    out.clear();
    std::vector<SMountLine> lines;
    if (!ParseLines(text, bWhole, lines)) return false;
    out = std::move(lines);
    return true;
}

std::vector<std::string> MP_MonitorPaths(std::string_view strPath, std::string_view strRoot, int nMountId,
                                         const std::vector<SMountLine>& vecTheirs,
                                         const std::vector<SMountLine>& vecOurs, size_t nMax) {
    std::vector<std::string> out;
    if (strPath.empty() || strPath[0] != '/' || strRoot.empty() || strRoot[0] != '/') return out;
    const auto it = std::find_if(vecTheirs.begin(), vecTheirs.end(),
                                 [&](const SMountLine& m) { return m.nId == nMountId; });
    if (it == vecTheirs.end() || it->strRoot.empty()) return out;
    // Where the mount is placed, named as strPath is: its mount point is
    // relative to the process's root.
    const std::string strPlaced = Join(strRoot, it->strMountPoint == "/" ? std::string_view() : it->strMountPoint);
    std::string_view rest;
    if (!Below(strPath, strPlaced, rest)) return out;
    // The file as a path within its file system.
    const std::string strInFs = Join(it->strRoot, rest);
    struct SFound {
        size_t nDepth;
        size_t nLine;
        std::string strPath;
    };
    std::vector<SFound> found;
    for (size_t i = 0; i < vecOurs.size(); ++i) {
        const SMountLine& m = vecOurs[i];
        std::string_view within;
        if (m.nMajor != it->nMajor || m.nMinor != it->nMinor || m.strRoot.empty() || !Below(strInFs, m.strRoot, within))
            continue;
        found.push_back(SFound{m.strRoot.size(), i, Join(m.strMountPoint, within)});
    }
    // The mount showing the deepest folder first (a bind of the very folder
    // before the whole file system); on one place, the later mount hides
    // the earlier.
    std::sort(found.begin(), found.end(), [](const SFound& a, const SFound& b) {
        return a.nDepth != b.nDepth ? a.nDepth > b.nDepth : a.nLine > b.nLine;
    });
    for (SFound& f : found) {
        if (out.size() >= nMax) break;
        if (std::find(out.begin(), out.end(), f.strPath) == out.end()) out.push_back(std::move(f.strPath));
    }
    return out;
}

std::string MP_ReadText(int nFd, size_t nMax, bool& bWhole) {
    bWhole = false;
    std::string text;
    for (;;) {
        const size_t nAt = text.size();
        // One byte past nMax tells a text of exactly nMax from a longer one.
        const size_t nWant = std::min(kReadChunk, nMax + 1 - nAt);
        text.resize(nAt + nWant);
        const ssize_t r = read(nFd, &text[nAt], nWant);
        if (r < 0 && errno == EINTR) {
            text.resize(nAt);
            continue;
        }
        text.resize(nAt + static_cast<size_t>(std::max<ssize_t>(r, 0)));
        if (r < 0) return text;
        if (r == 0) {
            bWhole = true;
            return text;
        }
        if (text.size() > nMax) {
            text.resize(nMax);
            return text;
        }
    }
}

CMountInfoPin::CMountInfoPin(CMountInfoPin&& other) noexcept : m_fd(std::move(other.m_fd)) {}

CMountInfoPin& CMountInfoPin::operator=(CMountInfoPin&& other) noexcept {
    if (this != &other) {
        Reset();
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

void CMountInfoPin::Reset() {
    if (!m_fd) return;
    m_fd.reset();
    g_nPins.fetch_sub(1);
}

CMountInfoPin CMountInfoPin::Open(const std::string& strPath) {
    CMountInfoPin pin;
    if (g_nPins.fetch_add(1) >= MOUNT_PINS_MAX) {
        g_nPins.fetch_sub(1);
        return pin;
    }
    pin.m_fd.reset(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!pin.m_fd) g_nPins.fetch_sub(1);
    return pin;
}

std::string CMountInfoPin::Read(bool& bWhole) {
    bWhole = false;
    if (!m_fd) return "";
    return MP_ReadText(m_fd.get(), MOUNTINFO_TEXT_MAX, bWhole);
}

size_t CMountInfoPin::OpenCount() { return g_nPins.load(); }

}  // namespace fbmon
