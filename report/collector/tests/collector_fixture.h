#pragma once
// Fixtures of the Linux collector tests: a private root for system files and a tool
// folder with stub programs, installed as the collectors' sources for one test.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "report/base/tests/test_util.h"
#include "report/collector/linux_collector.h"

namespace xeltest {

class CollectorSources {
public:
    CollectorSources() : m_saved(XelGetCollectorSources()) {
        std::filesystem::create_directories(m_dir.path() + "/root");
        std::filesystem::create_directories(m_dir.path() + "/bin");
        XelCollectorSources& s = XelGetCollectorSources();
        s.rootPrefix = m_dir.path() + "/root";
        s.toolPath = m_dir.path() + "/bin";
        s.toolTimeoutMs = 10000;
    }
    ~CollectorSources() { XelGetCollectorSources() = m_saved; }
    CollectorSources(const CollectorSources&) = delete;
    CollectorSources& operator=(const CollectorSources&) = delete;

    // A system file under the private root ("/proc/cpuinfo").
    void File(const std::string& path, const std::string& content) const {
        const std::string full = m_dir.path() + "/root" + path;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        FILE* f = fopen(full.c_str(), "we");
        if (f == nullptr) return;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // A stub tool: a shell script with this body.
    void Tool(const std::string& name, const std::string& body) const {
        const std::string path = m_dir.path() + "/bin/" + name;
        FILE* f = fopen(path.c_str(), "we");
        if (f == nullptr) return;
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
    }

private:
    TempDir m_dir;
    XelCollectorSources m_saved;
};

// The lines that PrintClass wrote.
class Capture {
public:
    Capture() : m_file(tmpfile()) {}
    ~Capture() {
        if (m_file != nullptr) fclose(m_file);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* file() const { return m_file; }
    std::string text() const {
        fflush(m_file);
        std::string out;
        rewind(m_file);
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* m_file;
};

}  // namespace xeltest
