// The log-injection detector.
//
// Files are walked with descriptors (openat, O_NOFOLLOW): links are never followed,
// as "find -type f" does not, and a name is only ever a byte string here.

#include "report/collector/log_injection.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include "report/base/error.h"
#include "report/base/string8.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/linux_collector.h"

namespace {


// Bytes of a file's start that decide whether it is binary.
constexpr size_t kBinaryProbe = 32768;
// A longer line is searched in pieces of this size.
constexpr size_t kMaxLine = 1 << 20;
// Folders deeper than this are not entered.
constexpr int kMaxDepth = 64;

const char* const kJndiSchemes[] = {"ldaps", "ldap", "rmi", "dns", "nis", "iiop", "corba", "nds", "http"};

// True when the line, after removing every "${lower:" and then every '}', holds
// "jndi:<scheme>:" in any letter case.
bool LineMatches(const std::string& raw) {
    std::string line;
    line.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 8, "${lower:") == 0) {
            i += 8;
            continue;
        }
        line.push_back(raw[i]);
        ++i;
    }
    std::string text;
    text.reserve(line.size());
    for (char ch : line) {
        if (ch != '}') text.push_back(ch);
    }
    for (size_t at = 0; at + 5 <= text.size(); ++at) {
        if (strncasecmp(text.c_str() + at, "jndi:", 5) != 0) continue;
        const char* rest = text.c_str() + at + 5;
        for (const char* scheme : kJndiSchemes) {
            const size_t n = strlen(scheme);
            if (strncasecmp(rest, scheme, n) == 0 && rest[n] == ':') return true;
        }
    }
    return false;
}

// Feeds bytes, splits them into lines and remembers the matches.
class LineScanner {
public:
    LineScanner(CXelString8* out, size_t limit) : m_pOut(out), m_nLimit(limit) {}
    void Feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                EndLine();
            } else {
                m_line.push_back(data[i]);
                if (m_line.size() >= kMaxLine) EndLine();
            }
        }
    }
    void Finish() {
        if (!m_line.empty()) EndLine();
    }
    bool Found() const { return m_bFound; }

private:
    void EndLine() {
        if (LineMatches(m_line)) {
            m_bFound = true;
            if (m_pOut != nullptr && static_cast<size_t>(m_pOut->GetLength()) < m_nLimit) {
                const size_t room = m_nLimit - static_cast<size_t>(m_pOut->GetLength());
                std::string piece = m_line + "\n";
                m_pOut->AppendBytes(piece.c_str(), static_cast<int64_t>(std::min(room, piece.size())));
            }
        }
        m_line.clear();
    }

    CXelString8* m_pOut;
    size_t m_nLimit;
    std::string m_line;
    bool m_bFound = false;
};

bool EndsWithGz(const char* name) {
    const size_t n = strlen(name);
    return n >= 3 && strcmp(name + n - 3, ".gz") == 0;
}

// Reads up to n bytes unless the file ends first.
size_t ReadUpTo(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// A file with a NUL byte in its first 32 KiB is binary and not searched.
void ScanPlain(int fd, LineScanner& scanner) {
    static_assert(kBinaryProbe <= 65536);
    char buffer[65536];
    size_t n = ReadUpTo(fd, buffer, kBinaryProbe);
    if (memchr(buffer, '\0', n) != nullptr) return;
    while (n > 0) {
        scanner.Feed(buffer, n);
        n = ReadUpTo(fd, buffer, sizeof(buffer));
    }
    scanner.Finish();
}

void ScanCompressed(int fd, LineScanner& scanner) {
    const int own = dup(fd);
    if (own < 0) return;
    gzFile gz = gzdopen(own, "rb");
    if (gz == nullptr) {
        (void)close(own);
        return;
    }
    char buffer[65536];
    int n = gzread(gz, buffer, sizeof(buffer));
    // A file that is not gzip data is not read as text (gunzip refuses it too).
    if (gzdirect(gz) == 0) {
        for (; n > 0; n = gzread(gz, buffer, sizeof(buffer))) scanner.Feed(buffer, static_cast<size_t>(n));
        scanner.Finish();
    }
    (void)gzclose(gz);
}

void Walk(int dirFd, int depth, bool compressed, LineScanner& scanner) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        (void)close(dirFd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const int fd = openat(dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            (void)close(fd);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMaxDepth) {
                Walk(fd, depth + 1, compressed, scanner);
            } else {
                (void)close(fd);
            }
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (!compressed) {
                ScanPlain(fd, scanner);
            } else if (EndsWithGz(name)) {
                ScanCompressed(fd, scanner);
            }
        }
        (void)close(fd);
    }
    (void)closedir(dir);
}

struct KnownCheck {
    const char* id;
    bool (*search)();
};
const KnownCheck kChecks[] = {{"CVE-2021-44228", &SearchLogInjection}};

}  // namespace

bool XelSearchLogFiles(const char* folder, bool compressed, CXelString8* out, size_t limit) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        XelTrace("detect:open=%d,%s", errno, folder);
        return false;
    }
    LineScanner scanner(out, limit);
    Walk(fd, 0, compressed, scanner);
    return scanner.Found();
}

bool SearchLogInjection() {
    const std::string folder = XelSourcePath("/var/log/");
    const char* root = folder.c_str();
    CXelString8 found;
    if (XelSearchLogFiles(root, false, &found, 4096)) {
        XelTrace("detect:plain=%s", found.c_str());
        return true;
    }
    if (XelSearchLogFiles(root, true, &found, 4096)) {
        XelTrace("detect:gz=%s", found.c_str());
        return true;
    }
    return false;
}

bool DetectLogInjection(CXelContext& context, const char* id) {
    if (id != nullptr && *id == '\0') id = nullptr;
    int counted = 0;
    int hits = 0;
    for (const KnownCheck& check : kChecks) {
        if (id != nullptr && strcasecmp(id, check.id) != 0) continue;
        ++counted;
        if (check.search()) {
            ++hits;
            (void)context.Notify(XEL_EVT_DETECTED, reinterpret_cast<uintptr_t>(check.id));
        }
    }
    if (counted == 0) XelThrow(XEL_E_DETECT_UNKNOWN_ID, 0, id);
    return hits != 0;
}
