#pragma once
// Helpers shared by the report library's tests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "report/base/error.h"

namespace xeltest {

// A private folder in the temporary folder (TMPDIR, else /tmp), removed with
// everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "xelbase-test-XXXXXX").string();
        const char* p = mkdtemp(tmpl.data());
        m_path = p == nullptr ? "" : p;
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            (void)system(cmd.c_str());  // test clean-up only; the path is our own mkdtemp name
        }
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Writes a file and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = file(name);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                p.clear();
            }
            ::close(fd);
        }
        return p;
    }

private:
    std::string m_path;
};

// Runs f; returns the "Err=" text of what it threw (freeing the record), or "".
inline std::string Thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (CXelException& ex) {
        char buf[kXelErrorTextSize];
        ex.m_pInfo->Format(buf, sizeof(buf));
        XelErrorInfo::Free(ex.m_pInfo);
        return buf;
    }
    return "";
}

// Sets TZ for its lifetime.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

}  // namespace xeltest

#include <cstdio>

namespace xeltest {

// Output of a shell command (test fixtures only; the commands are the tests' own).
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int s = pclose(p);
    if (status != nullptr) *status = s;
    return out;
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline std::string Hex(const void* data, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

}  // namespace xeltest
