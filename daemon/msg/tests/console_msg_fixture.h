#pragma once
// Fixture of the console and platform request tests: an install folder in a
// private temporary folder with its configuration, a patched database whose
// event rows and console stamp the logger writes, a scan job with an engine
// that runs nothing, and handlers wired to all three. The update monitor
// follows progress and pid files of that folder and does not wait between its
// passes, so an update a test requests ends at once.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/db_log_adapter.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/core/tests/temp_dir.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/update_monitor.h"
#include "daemon/scan/vupdate.h"

namespace q8test {

class CIdleEngine final : public IScanEngine {
public:
    bool Start(IScanJob&) override { return true; }
    void Stop() override {}
    int CreateTraverse() override { return 0; }
    int DestroyTraverse() override { return 0; }
    int Run(const char*) override { return 0; }
    int SetScanOption(int, int, int, int, const std::string&, const std::string&, bool) override { return 0; }
};

class CIdleStore final : public IScanStore {
public:
    int SelectDmz(int, const DmzSink&) override { return 0; }
    int SelectDmzList(int, std::string& s, int& n) override {
        s.clear();
        n = 0;
        return 0;
    }
    int SelectDmzUse(int& n) override {
        n = 0;
        return 0;
    }
    int SelectScanOptionAdvAll(std::map<std::string, std::string>&) override { return 0; }
    int UpdateLastScanDate() override { return 0; }
    std::string RunningReserveName() override { return {}; }
    int ResetReserveStatus() override { return 0; }
    void Event(int, const std::vector<std::string>&) override {}
};

// A handler of type T on the test's configuration, database and scan job.
template <typename T>
class CWiredMsg : public T {
public:
    CWiredMsg(CConfig* pConfig, CDBAccess* pDB, CScan* pScan) {
        this->m_pConfig = pConfig;
        this->m_pDBAccess = pDB;
        this->m_pScan = pScan;
    }
};

struct MsgReply {
    int type = 0;
    int size = 0;
    std::string body;
    int32_t Int(size_t offset) const {
        int32_t v = 0;
        if (offset + 4 <= body.size()) std::memcpy(&v, body.data() + offset, 4);
        return v;
    }
    // The NUL-ended text of a field.
    std::string Text(size_t offset, size_t width) const {
        if (offset >= body.size()) return {};
        const std::string field = body.substr(offset, width);
        return field.substr(0, field.find('\0'));
    }
};

// Carries an update a test requested to its end (its agent hook fails), so
// the process's update client is idle again for the tests after it.
inline void FinishRequestedUpdate() {
    CVUpdate* pUpdate = CVUpdate::GetInstance();
    (void)pUpdate->RunOnce();
    EXPECT_EQ(VUPDATE_IDLE, pUpdate->GetState());
    pUpdate->SetHooks(VUpdateHooks{});
}

inline std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A text in a zero-filled field of nWidth bytes (cut when longer).
inline std::string Field(const std::string& text, size_t nWidth) {
    std::string s = text.substr(0, nWidth);
    s.resize(nWidth, '\0');
    return s;
}

class ConsoleMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_inst = m_tmp.path();
        ASSERT_EQ(0, ::mkdir((m_inst + "/db").c_str(), 0700));
        WriteFile(m_tmp / "q8mdd.conf", "InstallPath=" + m_inst + "\nEULA=Yes\nProductName=Q8_MERIDEL\n" + ExtraConf());
        WriteFile(m_tmp / "install.conf", InstallConf());
        m_config = std::make_unique<CConfig>((m_tmp / "q8mdd.conf").c_str(), (m_tmp / "install.conf").c_str());
        m_db = std::make_unique<CDBAccess>(m_inst + "/db/q8md.db");
        PatchSettings settings;
        settings.nProductType = PRODUCT_TYPE_MERIDEL;
        ASSERT_EQ(0, m_db->Patch(settings));
        m_adapter = std::make_unique<CDBLogAdapter>(*m_db);
        CLog::GetInstance()->SetDatabase(m_adapter.get());
        m_raw = std::make_unique<RawDb>(m_inst + "/db/q8md.db");
        UpdateMonitorEnv env;
        env.strDownPath = m_tmp / "vu.down";
        env.strPidPath = m_tmp / "vu.pid";
        env.fnSleep = [] {};
        UpdateMonitor_SetEnv(env);
    }
    void TearDown() override {
        UpdateMonitor_SetEnv(UpdateMonitorEnv{});
        CLog::GetInstance()->SetDatabase(nullptr);
    }

    virtual std::string ExtraConf() const { return ""; }
    virtual std::string InstallConf() const { return ""; }

    // Runs a handler of type T on a request of nType; nSize < 0 sends the
    // whole body, otherwise the size field says nSize (bytes beyond it stay in
    // the buffer, as a client's stray bytes would not).
    template <typename T>
    MsgReply Send(int nType, const std::string& strBody = {}, int nSize = -1) {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        req->start = '#';
        req->type = nType;
        std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
        req->size = nSize >= 0 ? nSize : static_cast<int32_t>(strBody.size());
        CWiredMsg<T> msg(m_config.get(), m_db.get(), &m_scan);
        msg.Run(req.get(), rep.get());
        MsgReply r;
        r.type = rep->type;  // copied out of the packed frame before comparing
        r.size = rep->size;
        EXPECT_EQ('#', rep->start);
        EXPECT_EQ(nType + 1, r.type);
        EXPECT_GE(r.size, 0);
        EXPECT_LE(r.size, PACKET_MAX_BODY);
        r.body.assign(rep->body, static_cast<size_t>(std::clamp(r.size, 0, PACKET_MAX_BODY)));
        return r;
    }

    RawDb& Raw() { return *m_raw; }
    std::vector<std::string> EventCodes() { return Raw().Rows("SELECT code FROM event_log2_code ORDER BY no"); }

    TempDir m_tmp;
    std::string m_inst;
    std::unique_ptr<CConfig> m_config;
    std::unique_ptr<CDBAccess> m_db;
    std::unique_ptr<CDBLogAdapter> m_adapter;
    std::unique_ptr<RawDb> m_raw;
    CIdleEngine m_engine;
    CIdleStore m_store;
    CQueuePool m_pool;
    CScan m_scan{m_engine, m_store, m_pool};
};

}  // namespace q8test
