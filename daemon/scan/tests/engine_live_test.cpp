// CEngine and CCallback against the real liboxa_main and the stand-in engine
// of the build tree (Q8_BINARY_DIR/system/oxa).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/scan/callback.h"
#include "daemon/scan/engine.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

namespace fs = std::filesystem;
using scan_test::CFakeCure;
using scan_test::CFakeJob;
using scan_test::CFakeThrottle;
using scan_test::CLogCapture;
using scan_test::CTempTree;

// Put together here so that no file of the repository holds the test string.
std::string Eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// Wires the callback singleton to a recording job, cure and throttle before each test and unhooks
// them after, so no later caller reaches objects of a finished fixture.
class EngineLive : public ::testing::Test {
protected:
    void SetUp() override {
        // Marks event.log so Logged only sees lines written during this test.
        m_mark = m_log.Mark("event.log");
        CCallback* cb = CCallback::GetInstance();
        cb->SetScanJob(&m_job);
        cb->SetCureHelper(&m_cure);
        cb->SetCpuThrottle(&m_cpu);
    }
    void TearDown() override {
        CCallback* cb = CCallback::GetInstance();
        cb->SetScanJob(nullptr);
        cb->SetCureHelper(nullptr);
        cb->SetCpuThrottle(nullptr);
    }
    bool Logged(const std::string& s) { return CLogCapture::Has(m_log.Since("event.log", m_mark), s); }

    CFakeJob m_job;
    CFakeCure m_cure;
    CFakeThrottle m_cpu;
    CTempTree m_tree;
    CLogCapture m_log;
    size_t m_mark = 0;
};

TEST_F(EngineLive, DetectsAndCleansThroughTheCallbacks) {
    const std::string infected = m_tree.File("scan/eicar.com", Eicar());
    const std::string clean = m_tree.File("scan/sub/clean.txt", "nothing here\n");
    const std::string empty = m_tree.File("scan/empty", "");
    const std::string outside = m_tree.File("outside/hidden.com", Eicar());
    // A link inside the scanned folder leads to a folder holding an infected file; the test
    // expects the link not to be followed.
    ASSERT_EQ(::symlink((m_tree.Path() + "/outside").c_str(), (m_tree.Path() + "/scan/linked").c_str()), 0);

    CEngine engine(OxaLibraryApi(), Q8_BINARY_DIR);
    ASSERT_EQ(engine.Init(), 0u);
    EXPECT_TRUE(std::regex_match(engine.GetEngineVersion(), std::regex(R"(\d{4}\.\d{2}\.\d{2}\.\d{2})")))
        << engine.GetEngineVersion();
    EXPECT_EQ(engine.SetCallback(CCallback::GetInstance()), 0u);
    EXPECT_EQ(engine.SetScanOption(1, 0, 1, 2, "", "", false), 0u);
    ASSERT_EQ(engine.CreateTraverse(nullptr, 0), 0);

    // The recording cure answers clean, so the engine is expected to carry out its delete request.
    m_cure.nAnswer = ERR_OXA_CB_CLEAN;
    // The cure decisions are told which file the engine read.
    struct stat st {};
    // The inode is read before the run because the file is deleted during it.
    ASSERT_EQ(0, ::stat(infected.c_str(), &st));
    EXPECT_EQ(engine.Run((m_tree.Path() + "/scan").c_str()), 0u);
    // One Reset, then one normal-file decision with the detection name, attributes 512 (0x200,
    // which IsCurable accepts) and the inode.
    EXPECT_EQ(m_cure.calls, (std::vector<std::string>{"Reset", "Nomal " + infected + " EICAR-Test-File 512 ino=" +
                                                                   std::to_string(st.st_ino)}));
    EXPECT_FALSE(fs::exists(infected));  // the engine's delete request was carried out
    EXPECT_EQ(m_job.nCureSuccess, 1);
    EXPECT_TRUE(fs::exists(clean));
    EXPECT_TRUE(fs::exists(outside));  // the linked folder was never entered
    // The scanned top-level files (the empty one too: it is read, and holds
    // nothing) and both real folders.
    EXPECT_EQ(m_job.pushed, (std::vector<std::string>{infected, empty, clean}));
    EXPECT_EQ(m_job.nDirCount, 2);
    EXPECT_EQ(m_job.nNotScanned, 0);
    EXPECT_TRUE(Logged("OxaScan Success."));

    EXPECT_EQ(engine.DestroyTraverse(), 0);
    EXPECT_EQ(engine.Final(), 0u);
}

TEST_F(EngineLive, AStopAnswerCancelsTheRun) {
    m_tree.File("scan/a.txt", "a");
    m_tree.File("scan/b.txt", "b");
    CEngine engine(OxaLibraryApi(), Q8_BINARY_DIR);
    ASSERT_EQ(engine.Init(), 0u);
    (void)engine.SetCallback(CCallback::GetInstance());
    (void)engine.SetScanOption(1, 0, 0, 2, "", "", false);
    ASSERT_EQ(engine.CreateTraverse(nullptr, 0), 0);
    // The first state asked for is stop, so one entry is pushed before the run returns
    // ERR_OXA_USER_CANCELED.
    m_job.states = {SCAN_STATE_STOP};
    EXPECT_EQ(engine.Run((m_tree.Path() + "/scan").c_str()), ERR_OXA_USER_CANCELED);
    EXPECT_EQ(m_job.pushed.size(), 1u);  // stopped at the first entry
    EXPECT_TRUE(Logged("OxaScan failed [ERR_OXA_USER_CANCELED] ErrCode=[3210000C]"));
    (void)engine.DestroyTraverse();
    EXPECT_EQ(engine.Final(), 0u);
}

TEST_F(EngineLive, ScanThreadStartWritesTheDatabaseRows) {
    const std::string dbDir = m_log.Dir() + "/db";
    fs::create_directories(dbDir);
    CDBAccess database(dbDir + "/q8md.db");
    CDBAccess* db = &database;
    ASSERT_EQ(db->Patch(), 0);
    CDBEngineStatusStore store(db);

    {
        CEngine engine(OxaLibraryApi(), Q8_BINARY_DIR);
        // With a working engine, start-up is expected to store its version and mark scanning
        // available.
        ASSERT_TRUE(EngineStartForScanThread(engine, *CCallback::GetInstance(), store));
        std::string version;
        bool available = false;
        EXPECT_EQ(db->select_SERVER_INFO_engine_version(version), 0);
        EXPECT_EQ(version, engine.GetEngineVersion());
        EXPECT_EQ(db->select_scan_available(available), 0);
        EXPECT_TRUE(available);
        EXPECT_EQ(engine.Final(), 0u);
    }
    {
        // An install folder without an engine directory.
        CEngine engine(OxaLibraryApi(), m_tree.Path());
        EXPECT_FALSE(EngineStartForScanThread(engine, *CCallback::GetInstance(), store));
        // Seeded with the opposite values, so the checks show that each select wrote its result.
        std::string version = "unset";
        bool available = true;
        EXPECT_EQ(db->select_SERVER_INFO_engine_version(version), 0);
        EXPECT_EQ(version, "");
        EXPECT_EQ(db->select_scan_available(available), 0);
        EXPECT_FALSE(available);
        const auto lines = m_log.Since("event.log", m_mark);
        bool failed = false;
        for (const std::string& l : lines) failed |= l.find("OxaInitializeA failed. ErrCode=[") != std::string::npos;
        EXPECT_TRUE(failed);
        EXPECT_STREQ(engine.GetEngineVersion(), "");
    }
}

}  // namespace
