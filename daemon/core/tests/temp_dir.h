#pragma once
// A private temporary folder for one test, removed with everything in it.

#include "common/tests/reachable_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

namespace q8test {

// The folders of the TempDirs alive in this process, so that a process which
// ends without running destructors (a test body run in a fresh process) can
// still remove its own.
class LiveTempDirs {
public:
    static void Add(const std::string& path) {
        std::lock_guard<std::mutex> lock(Mutex());
        Paths().insert(path);
    }
    static void Remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(Mutex());
        Paths().erase(path);
    }
    static void RemoveAllFromDisk() {
        std::lock_guard<std::mutex> lock(Mutex());
        for (const std::string& path : Paths()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        Paths().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& Paths() {
        static std::set<std::string> s;
        return s;
    }
};

// Where a TempDir is made: under TMPDIR, or (for a test that acts as another
// user) where every user can pass through, whatever TMPDIR is.
enum class ETempDir { kPrivate, kReachableByAll };

class TempDir {
public:
    explicit TempDir(ETempDir where = ETempDir::kPrivate) {
        if (where == ETempDir::kReachableByAll) {
            m_path = MakeReachableTempDir("q8core");
        } else {
            std::string tmpl = (std::filesystem::temp_directory_path() / "q8core-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) {
                ADD_FAILURE() << "mkdtemp failed";
            }
            m_path = tmpl;
        }
        LiveTempDirs::Add(m_path);
    }
    ~TempDir() {
        LiveTempDirs::Remove(m_path);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace q8test
