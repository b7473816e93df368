#pragma once
// Shared pieces of the update-path tests: a private folder, a configuration
// singleton that points the daemon's logger into it, and the log texts.

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace q8test {

// The daemon's singletons for one test process (CTest runs each test in a
// process of its own): logs at debug level under the folder's "log".
class DaemonLogs {
public:
    explicit DaemonLogs(const std::string& extraConf = "") {
        WriteFile(m_tmp / "q8mdd.conf", "InstallPath=" + m_tmp.path() +
                                            "\nLogLevel=8\nLogSize=2\nProductName=Q8_MERIDEL\nEULA=Yes\n" +
                                            extraConf);
        WriteFile(m_tmp / "install.conf", "");
        CConfig::GetInstance((m_tmp / "q8mdd.conf").c_str(), (m_tmp / "install.conf").c_str());
        (void)CLog::GetInstance();
    }
    ~DaemonLogs() {
        CLog::DeleteInstance();
        CConfig::DeleteInstance();
    }
    DaemonLogs(const DaemonLogs&) = delete;
    DaemonLogs& operator=(const DaemonLogs&) = delete;

    // Decoded lines of "event.log", "network.log", ...
    std::string Text(const char* name) const {
        std::string text, err;
        EXPECT_TRUE(log_decode_records(ReadFile(m_tmp / ("log/" + std::string(name))),
                                       [&](std::string_view t) { text += t; }, err))
            << name << err;
        return text;
    }
    const TempDir& dir() const { return m_tmp; }

private:
    TempDir m_tmp;
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace q8test
