#pragma once
// Fixture of the update-client tests: the daemon's logger in a private folder
// with a recording event-row database, an install folder with the downloader's
// folder, the progress monitor's files in that folder, and an update client
// whose agent, scan job, hand-over and sleeps are the test's.

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/scan/tests/update_test_util.h"
#include "daemon/scan/update_monitor.h"
#include "daemon/scan/vupdate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace q8test {

// Event rows as "code" or "code|args"; the other operations succeed.
class RecordingLogDb : public ILogDatabase {
public:
    int InsertEventLog(int, const char*, const char* szCode, const char* szArgs, const char* szTime) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string row = szCode != nullptr ? szCode : "";
        if (szArgs != nullptr) row += std::string("|") + szArgs;
        m_rows.push_back(row);
        m_times.push_back(szTime != nullptr ? szTime : "");
        return 0;
    }
    int SelectLogSizes(int64_t&, int64_t&) override { return 0; }
    int CountEventLogRows(int64_t&) override { return 0; }
    int CountVirusLogRows(int64_t&) override { return 0; }
    int DeleteOldestEventLogRows(int) override { return 0; }
    int DeleteOldestVirusLogRows(int) override { return 0; }
    int UpdateKolUse(int, const char*) override { return 0; }

    std::vector<std::string> Rows() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rows;
    }
    std::vector<std::string> Times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rows.clear();
        m_times.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_rows;
    std::vector<std::string> m_times;
};

struct FakeUpdateSettings : IVUpdateSettings {
    int adv_patch = 1;
    int how2update = 3;
    bool fail = false;
    int select_VUPDATE_adv_patch(int& n) override { return fail ? -1 : (n = adv_patch, 0); }
    int select_VUPDATE_how2update(int& n) override { return fail ? -1 : (n = how2update, 0); }
    int select_VUPDATE_url_id_pw(char* u, char* i, char* p, int) override {
        *u = *i = *p = '\0';
        return fail ? -1 : 0;
    }
    int select_VUPDATE_dir_path(char* d, int) override {
        *d = '\0';
        return fail ? -1 : 0;
    }
};

// A progress file of the downloader: totals, names, and the end code when given.
inline std::string Progress(int nDown, int nCopy, const std::vector<std::string>& names, const char* szErrNo) {
    std::string s;
    if (nDown >= 0) s += "[COMMON]\nTotalDown=" + std::to_string(nDown) + "\nTotalCopy=" + std::to_string(nCopy) + "\n";
    if (!names.empty()) {
        s += "[DOWN]\n";
        for (size_t i = 0; i < names.size(); ++i) s += std::to_string(i + 1) + "=" + names[i] + "\n";
    }
    if (szErrNo != nullptr) s += std::string("[END]\nErrNo=") + szErrNo + "\n";
    return s;
}

class VUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLog::GetInstance()->SetDatabase(&m_db);
        m_inst = m_logs.dir() / "inst";
        ASSERT_EQ(0, ::mkdir(m_inst.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((m_inst + "/dovrin").c_str(), 0755));
        // The downloader's work folder, where the mark of a hand-over goes.
        ASSERT_EQ(0, ::mkdir(Work().c_str(), 0700));
        WriteFile(m_logs.dir() / "daemon.conf", "InstallPath=" + m_inst + "\nEULA=Yes\nProductName=Q8_MERIDEL\n");
        m_config = std::make_unique<CConfig>((m_logs.dir() / "daemon.conf").c_str(),
                                             (m_logs.dir() / "install.conf").c_str());
        UpdateMonitorEnv env;
        env.strDownPath = DownPath();
        env.strPidPath = PidPath();
        env.trustedUid = ::geteuid();
        env.fnSleep = [this] {
            if (m_onMonitorSleep) m_onMonitorSleep();
        };
        UpdateMonitor_SetEnv(env);
        m_up = MakeClient(m_config.get());
    }
    void TearDown() override {
        UpdateMonitor_SetEnv(UpdateMonitorEnv{});
        CLog::GetInstance()->SetDatabase(nullptr);
    }

    // A client with the test's agent (each download request "starts" the
    // downloader by writing the next queued progress file), scan job,
    // hand-over and sleeps.
    std::unique_ptr<CVUpdate> MakeClient(CConfig* pConfig) {
        auto up = std::make_unique<CVUpdate>(pConfig, &m_settings);
        up->SetHooks(Hooks());
        return up;
    }
    VUpdateHooks Hooks() {
        VUpdateHooks hooks;
        hooks.fnScanStatus = [this] { return m_nScanStatus; };
        hooks.fnAgentRequest = [this](int nType) {
            m_agent.push_back(nType);
            if (nType == 45 && !m_progress.empty()) {
                WriteFile(DownPath(), m_progress.front());
                m_progress.pop_front();
            }
            return m_nAgentResult;
        };
        // The copy step's hand-over: the agent takes it (or as m_eCopy says)
        // and is told to go; the daemon has made no mark of it by then.
        hooks.fnAgentCopy = [this](std::string& strWhy) {
            m_agent.push_back(47);
            if (m_eCopy == EAgentCopy::kNotTaken) {
                strWhy = "no agent takes connections at the test's socket";
                return EAgentCopy::kNotTaken;
            }
            m_bMarkedAtGo = ::access(CopyRequested().c_str(), F_OK) == 0;
            if (m_eCopy == EAgentCopy::kGoLost) {
                strWhy = "the agent went before it was told to go";
                return EAgentCopy::kGoLost;
            }
            return EAgentCopy::kHanded;
        };
        hooks.fnHandOver = [this] { ++m_nHandOvers; };
        hooks.fnServeAgain = [this] {
            ++m_nServedAgain;
            return m_bCanServeAgain;
        };
        hooks.fnEnd = [this] { ++m_nEnds; };
        hooks.fnSleep = [this] {
            ++m_nSleeps;
            if (m_onSleep) m_onSleep();
        };
        return hooks;
    }

    std::string DownPath() const { return m_logs.dir() / "vu.down"; }
    std::string Work() const { return m_inst + "/dovrin/" + DOVRIN_WORK_NAME; }
    std::string CopyRequested() const { return Work() + "/" + DOVRIN_COPY_REQUESTED_NAME; }
    std::string PidPath() const { return m_logs.dir() / "vu.pid"; }
    std::string EventLog() const { return m_logs.Text("event.log"); }

    DaemonLogs m_logs;
    RecordingLogDb m_db;
    FakeUpdateSettings m_settings;
    std::string m_inst;
    std::unique_ptr<CConfig> m_config;
    std::unique_ptr<CVUpdate> m_up;

    int m_nScanStatus = 1;
    int m_nAgentResult = 0;
    std::vector<int> m_agent;
    std::deque<std::string> m_progress;
    int m_nHandOvers = 0;
    EAgentCopy m_eCopy = EAgentCopy::kHanded;
    bool m_bMarkedAtGo = false;
    int m_nServedAgain = 0;
    bool m_bCanServeAgain = true;
    int m_nEnds = 0;
    int m_nSleeps = 0;
    std::function<void()> m_onSleep;
    std::function<void()> m_onMonitorSleep;
};

}  // namespace q8test
