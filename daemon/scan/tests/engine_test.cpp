/*
 * Tests CEngine against a fake engine reached through an SOxaApi call table. Each test builds an
 * engine over FakeApi(), drives Init, option setting, traverse handling, scanning or shutdown,
 * then compares the fake's recorded call strings and the event.log lines with what is expected.
 * The fake is one shared static object, and failures are injected by mapping a call name in
 * Fake().fail to the code it should return. Because of that shared state, SetUp resets the fake
 * and re-marks the log, and every loop over a case table calls SetUp again before each case.
 */
#include "daemon/scan/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/scan/callback.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CLogCapture;
using scan_test::Fake;
using scan_test::FakeApi;

class EngineTest : public ::testing::Test {
protected:
    // Resets the shared fake to a fresh SFakeEngine, which clears recorded calls and injected
    // failures. It also takes a new call table and marks the current end of event.log, so Log()
    // sees only lines written after this point.
    void SetUp() override {
        Fake() = scan_test::SFakeEngine();
        m_api = FakeApi();
        m_mark = m_log.Mark("event.log");
    }
    std::vector<std::string> Log() { return m_log.Since("event.log", m_mark); }
    // True when CLogCapture::Has finds s among the lines logged since the mark.
    bool Logged(const std::string& s) { return CLogCapture::Has(Log(), s); }

    // Handed to each CEngine; every pointer in it leads to the fake, so all engine calls land in
    // Fake().calls.
    SOxaApi m_api{};
    CLogCapture m_log;
    size_t m_mark = 0;
};

// The install root "/opt/q8md" reaches InitializeA as "/opt/q8md/system/oxa", with flags
// 0x1000046. The version reads as empty until Init has run.
TEST_F(EngineTest, InitCreatesEngineAndOptionAndKeepsTheVersion) {
    CEngine engine(m_api, "/opt/q8md");
    EXPECT_STREQ(engine.GetEngineVersion(), "");
    ASSERT_EQ(engine.Init(), 0u);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"InitializeA /opt/q8md/system/oxa 0x1000046", "GetDate",
                                                     "GetVersion", "InitThread", "CreateEngine", "CreateOption"}));
    EXPECT_STREQ(engine.GetEngineVersion(), "2024.03.07.12");
    EXPECT_TRUE(Logged("OxaInitializeA Success."));
    EXPECT_TRUE(Logged("Engine BuildNo : 4.3.2.1(Build 9)"));
    EXPECT_TRUE(Logged("Engine Version : 2024.03.07.12"));
}

// Each case fails one Init step and gives the result Init returns, the log line and how many calls
// were made. For example, InitThread failing stops after four calls: InitializeA, GetDate,
// GetVersion, InitThread. GetDate and GetVersion failures do not stop Init, so all six calls run
// and 0 comes back. The version reads as empty whenever Init fails, even when GetDate and
// GetVersion succeeded before the failure.
TEST_F(EngineTest, InitFailuresStopAtTheirStep) {
    struct Case {
        const char* szCall;
        TResult nCode;
        TResult nResult;
        const char* szLog;
        size_t nCalls;        // calls made, the failing one included
        bool bVersionKept;
    } cases[] = {
        {"InitializeA", ERR_OXA_INVALID_PARAM, ERR_OXA_INVALID_PARAM,
         "OxaInitializeA[ERR_OXA_INVALID_PARAM] failed. ErrCode=[32100003].", 1, false},
        {"InitializeA", ERR_OXA_ALREADY_INITIALIZED, ERR_OXA_ALREADY_INITIALIZED,
         "OxaInitializeA[ERR_OXA_ALREADY_INITIALIZED] failed. ErrCode=[32100001].", 1, false},
        {"InitializeA", ERR_OXA_NOT_INITIALIZED, ERR_OXA_NOT_INITIALIZED, "OxaInitializeA failed. ErrCode=[32100002].",
         1, false},
        // Date and version failures are logged only.
        {"GetDate", ERR_OXA_FAILED, 0, "OxaGetDate. ErrCode=[32100000].", 6, true},
        {"GetVersion", ERR_OXA_NOT_INITIALIZED, 0, "OxaGetVersion. [ERR_OXA_NOT_INITIALIZED] ErrCode=[32100002].", 6,
         true},
        {"GetVersion", ERR_OXA_FAILED, 0, "OxaGetVersion. ErrCode=[32100000].", 6, true},
        {"InitThread", ERR_OXA_FAILED, ERR_OXA_FAILED, "OxaInitThread failed. ErrCode=[32100000].", 4, false},
        {"CreateEngine", ERR_OXA_OUT_OF_MEMORY, ERR_OXA_OUT_OF_MEMORY, "OxaCreateEngine failed. ErrCode=[32100005].",
         5, false},
        {"CreateOption", ERR_OXA_FAILED, ERR_OXA_FAILED, "OxaCreateOption failed. ErrCode=[32100000].", 6, false},
    };
    // SetUp per case clears the previous case's failure, calls and log mark.
    for (const Case& c : cases) {
        SetUp();
        Fake().fail[c.szCall] = c.nCode;
        CEngine engine(m_api, "/x");
        EXPECT_EQ(engine.Init(), c.nResult) << c.szCall;
        EXPECT_EQ(Fake().calls.size(), c.nCalls) << c.szCall;
        EXPECT_TRUE(Logged(c.szLog)) << c.szLog;
        EXPECT_EQ(std::string(engine.GetEngineVersion()).empty(), !c.bVersionKept) << c.szCall;
    }
}

// Shutdown goes on past a failed step. DestroyEngine fails here, yet DestroyOption, FiniThread and
// Finalize still run, and the value returned is Finalize's code, not the earlier failure.
TEST_F(EngineTest, FinalRunsEveryStepAndReturnsFinalize) {
    CEngine engine(m_api, "/x");
    ASSERT_EQ(engine.Init(), 0u);
    // Cleared so that only the calls made by Final are compared.
    Fake().calls.clear();
    Fake().fail["DestroyEngine"] = ERR_OXA_FAILED;
    Fake().fail["Finalize"] = ERR_OXA_NOT_INITIALIZED;
    EXPECT_EQ(engine.Final(), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(Fake().calls,
              (std::vector<std::string>{"DestroyEngine engine", "DestroyOption option", "FiniThread", "Finalize"}));
    EXPECT_TRUE(Logged("OxaDestroyEngine Failed. ErrCode=[32100000]"));
    EXPECT_TRUE(Logged("OxaDestroyOption Success."));
    EXPECT_TRUE(Logged("OxaFinalize Failed. ErrCode=[32100002]"));

    // Without handles only the thread and the library are ended.
    CEngine bare(m_api, "/x");
    // An engine that was never initialised holds no engine or option handle, so the two destroy
    // calls are skipped and 0 comes back.
    Fake().calls.clear();
    Fake().fail.clear();
    EXPECT_EQ(bare.Final(), 0u);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"FiniThread", "Finalize"}));
}

// Registration is two engine calls, both under key 0x7FFFFFFF. The first sets the static
// CCallbackTable::Dispatch as the callback; the second sets the callback's CCallbackTable base as
// user data.
TEST_F(EngineTest, SetCallbackRegistersDispatcherAndTable) {
    CEngine engine(m_api, "/x");
    ASSERT_EQ(engine.Init(), 0u);
    CCallback callback;
    EXPECT_EQ(engine.SetCallback(&callback), 0u);
    EXPECT_EQ(Fake().pfnCallback, &CCallbackTable::Dispatch);
    // The cast yields the address of the CCallbackTable base subobject, which is the pointer the
    // engine stores.
    EXPECT_EQ(Fake().pUserData, static_cast<CCallbackTable*>(&callback));
    EXPECT_EQ(Fake().Calls("SetEngine"),
              (std::vector<std::string>{"SetEngineCallback 0x7FFFFFFF", "SetEngineUserData 0x7FFFFFFF"}));
    // The second step failing makes SetCallback return that code and log it.
    Fake().fail["SetEngineUserData"] = ERR_OXA_FAILED;
    EXPECT_EQ(engine.SetCallback(&callback), ERR_OXA_FAILED);
    EXPECT_TRUE(Logged("OxaSetEngineUserData ErrCode=[32100000]"));
}

// Each case maps SetScanOption arguments to the exact sequence of option calls. Bits 150, 12, 1
// and 3 are always set to 1. Ints 5=2, 0=5 and 1=100 are always sent, and AssignOption always
// comes last. A target of 1 sets bit 4 to 1 and sends "__NULL__" for both extension strings, even
// when an include list is given. A target of 2 sets bit 4 to 0, sets bits 5, 6, 7 and 10 on, and
// sets bits 9 and 11 off.
TEST_F(EngineTest, ScanOptionsFromJobSettings) {
    struct Case {
        const char* szWhat;
        int nTarget, nExtOn, nCompress, nCure;
        const char* szInclude;
        const char* szExclude;
        bool bCloud;
        // Expected calls in order, as the fake formats them, such as "SetOptionBit 4=1".
        std::vector<std::string> calls;
    } cases[] = {
        {"all files, no cloud", 1, 1, 1, 1, "exe/com", "", false,
         {"SetOptionBit 4=1", "SetOptionBit 54=0", "SetOptionBit 150=1", "SetOptionBit 12=1", "SetOptionBit 1=1",
          "SetOptionBit 3=1", "SetOptionBit 13=0", "SetOptionInt 5=2", "SetOptionInt 0=5", "SetOptionInt 1=100",
          "SetOptionStringA 9=__NULL__", "SetOptionStringA 8=__NULL__", "AssignOption option engine"}},
        {"by extension, archives on, cloud, delete to clean", 2, 1, 1, 3, "exe/com", "tmp/log", true,
         {"SetOptionBit 4=0", "SetOptionBit 5=1", "SetOptionBit 6=1", "SetOptionBit 7=1", "SetOptionBit 9=0",
          "SetOptionBit 10=1", "SetOptionBit 11=0", "SetOptionBit 8=1", "SetOptionBit 54=1", "SetOptionBit 83=1",
          "SetOptionBit 150=1", "SetOptionBit 12=1", "SetOptionBit 1=1", "SetOptionBit 3=1", "SetOptionBit 13=1",
          "SetOptionInt 5=2", "SetOptionInt 0=5", "SetOptionInt 1=100", "SetOptionStringA 9=exe/com",
          "SetOptionStringA 8=tmp/log", "AssignOption option engine"}},
        {"by extension with the list off, archives off", 2, 0, 0, 2, "exe", "", false,
         {"SetOptionBit 4=0", "SetOptionBit 5=1", "SetOptionBit 6=1", "SetOptionBit 7=1", "SetOptionBit 9=0",
          "SetOptionBit 10=1", "SetOptionBit 11=0", "SetOptionBit 8=0", "SetOptionBit 54=0", "SetOptionBit 150=1",
          "SetOptionBit 12=1", "SetOptionBit 1=1", "SetOptionBit 3=1", "SetOptionBit 13=0", "SetOptionInt 5=2",
          "SetOptionInt 0=5", "SetOptionInt 1=100", "SetOptionStringA 9=__NULL__", "SetOptionStringA 8=__NULL__",
          "AssignOption option engine"}},
        // A compress_use other than 0 or 1 leaves the archive bit alone.
        {"by extension, odd compress_use", 2, 1, 7, 0, "", "", false,
         {"SetOptionBit 4=0", "SetOptionBit 5=1", "SetOptionBit 6=1", "SetOptionBit 7=1", "SetOptionBit 9=0",
          "SetOptionBit 10=1", "SetOptionBit 11=0", "SetOptionBit 54=0", "SetOptionBit 150=1", "SetOptionBit 12=1",
          "SetOptionBit 1=1", "SetOptionBit 3=1", "SetOptionBit 13=0", "SetOptionInt 5=2", "SetOptionInt 0=5",
          "SetOptionInt 1=100", "SetOptionStringA 8=__NULL__", "AssignOption option engine"}},
    };
    // Across the cases, bit 8 appears only for target 2 and follows compress_use. Bit 54 follows
    // bCloud, and bit 83=1 is added only with cloud. Bit 13 is 1 only for cure 3. Strings 9
    // (include) and 8 (exclude) carry the lists only when the extension list is on. An empty
    // include with the list on sends no string 9 at all, while an empty exclude still sends
    // "__NULL__".
    for (const Case& c : cases) {
        SetUp();
        CEngine engine(m_api, "/x");
        ASSERT_EQ(engine.Init(), 0u);
        Fake().calls.clear();
        EXPECT_EQ(engine.SetScanOption(c.nTarget, c.nExtOn, c.nCompress, c.nCure, c.szInclude, c.szExclude, c.bCloud),
                  0u)
            << c.szWhat;
        EXPECT_EQ(Fake().calls, c.calls) << c.szWhat;
    }
    // These log lines come from the setters called inside SetScanOption and name each option by
    // its table name.
    EXPECT_TRUE(Logged("OxaSetOptionBit OPTION_BIT_SCAN_EXTS_ALL=No"));
    EXPECT_TRUE(Logged("OxaSetOptionInt OPTION_INT_MESSAGE_LOCALE=2 nOptionId=5"));
    EXPECT_TRUE(Logged("OxaSetOptionString OPTION_STRING_EXTS_EXCLUDE=__NULL__"));
}

// Values out of range, such as 2 or -1 for a bit and -999 for an int, return
// ERR_OXA_INVALID_PARAM. An empty string returns 0. None of these reaches the engine or writes to
// the log.
TEST_F(EngineTest, OptionSettersRefuseBeforeCallingTheEngine) {
    CEngine engine(m_api, "/x");
    ASSERT_EQ(engine.Init(), 0u);
    Fake().calls.clear();
    const size_t nLines = Log().size();
    EXPECT_EQ(engine.SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", 2), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(engine.SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", -1), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(engine.SetIntOption("OPTION_INT_MESSAGE_LOCALE", -999), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(engine.SetStrOption("OPTION_STRING_EXTS_EXCLUDE", ""), 0u);
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_EQ(Log().size(), nLines);  // none of these is logged

    // A name missing from the setter's own table, including a valid bit name passed to the int
    // setter, fails the lookup. So does a null name. Each returns ERR_OXA_FAILED after a logged
    // GetOptionID error, and still nothing reaches the engine.
    EXPECT_EQ(engine.SetBitOption("OPTION_BIT_NO_SUCH", 1), ERR_OXA_FAILED);
    EXPECT_EQ(engine.SetIntOption("OPTION_BIT_SCAN_EXTS_ALL", 1), ERR_OXA_FAILED);  // the wrong table
    EXPECT_EQ(engine.SetStrOption(nullptr, "x"), ERR_OXA_FAILED);
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(Logged("GetOptionID [OPTION_BIT_NO_SUCH] ErrCode=[32100000]"));
    EXPECT_TRUE(Logged("GetOptionID [OPTION_BIT_SCAN_EXTS_ALL] ErrCode=[32100000]"));

    // When the engine itself rejects a value, its own code comes back, here ERR_OXA_INVALID_PARAM,
    // and is logged with the option name.
    Fake().fail["SetOptionInt"] = ERR_OXA_INVALID_PARAM;
    EXPECT_EQ(engine.SetIntOption("OPTION_INT_MAX_RECURSIVE_TOTAL", 3), ERR_OXA_INVALID_PARAM);
    EXPECT_TRUE(Logged("OxaSetOptionInt [OPTION_INT_MAX_RECURSIVE_TOTAL] ErrCode=[32100003]"));
}

TEST_F(EngineTest, TraverseLifecycle) {
    CEngine engine(m_api, "/x");
    // With no traverse handle, DestroyTraverse returns 0 without calling the engine.
    EXPECT_EQ(engine.DestroyTraverse(), 0);  // none yet
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_EQ(engine.CreateTraverse(nullptr, 0), 0);
    EXPECT_TRUE(Logged("Not Resume Scan"));
    EXPECT_TRUE(Logged("OxaCreateTraverse Success."));

    // A new traverse replaces the old one, here rebuilt from a state.
    char state[] = "SAVED";
    Fake().calls.clear();
    // The old traverse is destroyed before the new one is created, and the saved state's bytes are
    // passed through as given.
    EXPECT_EQ(engine.CreateTraverse(state, 5), 0);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"DestroyTraverse", "CreateTraverse SAVED"}));

    void* p = nullptr;
    int n = 0;
    // On success, p points at the fake's strTraverseState and n is its length, five bytes for
    // "STATE".
    EXPECT_EQ(engine.GetTraverseState(&p, n), 0);
    EXPECT_EQ(std::string(static_cast<char*>(p), n), "STATE");
    Fake().fail["GetTraverseState"] = ERR_OXA_FAILED;
    // The engine's failure code is replaced by ENGINE_ERR_TRAVERSE_STATE.
    EXPECT_EQ(engine.GetTraverseState(&p, n), ENGINE_ERR_TRAVERSE_STATE);
    EXPECT_TRUE(Logged("Failed to OxaGetTraverseState : ErrCode[32100000]"));

    // A traverse that cannot be destroyed is kept.
    Fake().fail["DestroyTraverse"] = ERR_OXA_FAILED;
    // When the old traverse cannot be destroyed, CreateTraverse returns
    // ENGINE_ERR_DESTROY_TRAVERSE before creating anything, and the old handle stays set.
    EXPECT_EQ(engine.CreateTraverse(nullptr, 0), ENGINE_ERR_DESTROY_TRAVERSE);
    EXPECT_EQ(engine.DestroyTraverse(), ENGINE_ERR_DESTROY_TRAVERSE);
    EXPECT_NE(engine.GetTraverseHandle(), nullptr);
    Fake().fail.erase("DestroyTraverse");
    EXPECT_EQ(engine.DestroyTraverse(), 0);
    EXPECT_EQ(engine.GetTraverseHandle(), nullptr);
    EXPECT_TRUE(Logged("OxaDestroyTraverse Success"));

    Fake().fail["CreateTraverse"] = ERR_OXA_OUT_OF_MEMORY;
    // A creation failure is reported as ENGINE_ERR_CREATE_TRAVERSE, while the log keeps the
    // engine's own code.
    EXPECT_EQ(engine.CreateTraverse(nullptr, 0), ENGINE_ERR_CREATE_TRAVERSE);
    EXPECT_TRUE(Logged("OxaCreateTraverse failed. ErrCode=[32100005]."));
}

// Run adds the path to the traverse, then calls ScanA with the target "Target_Traverse", kind 1100
// and the traverse handle. The cure helper installed on the shared callback instance is reset once
// per run.
TEST_F(EngineTest, RunScansThroughTheTraverse) {
    CEngine engine(m_api, "/x");
    ASSERT_EQ(engine.Init(), 0u);
    scan_test::CFakeCure cure;
    // BeginRun reaches the cure decisions through the one table.
    CCallback::GetInstance()->SetCureHelper(&cure);
    (void)engine.SetCallback(CCallback::GetInstance());
    ASSERT_EQ(engine.CreateTraverse(nullptr, 0), 0);
    Fake().calls.clear();

    EXPECT_EQ(engine.Run("/srv/data"), 0u);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"AddTraversePathA /srv/data",
                                                     "ScanA Target_Traverse kind=1100 traverse"}));
    EXPECT_EQ(cure.calls, std::vector<std::string>{"Reset"});
    EXPECT_TRUE(Logged("Scan Run [/srv/data]"));
    EXPECT_TRUE(Logged("OxaScan Success."));
    // The elapsed time is 0.0 because the fake returns at once.
    EXPECT_TRUE(Logged("Scan Run [/srv/data] Elapsed [ 0.0 ] "));

    // A resumed traverse adds no path.
    Fake().calls.clear();
    Fake().fail["ScanA"] = ERR_OXA_USER_CANCELED;
    // A null path skips AddTraversePathA. The scan's own code is returned unchanged, and the
    // elapsed line is written even after a failure.
    EXPECT_EQ(engine.Run(nullptr), ERR_OXA_USER_CANCELED);
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"ScanA Target_Traverse kind=1100 traverse"});
    EXPECT_TRUE(Logged("OxaScan failed [ERR_OXA_USER_CANCELED] ErrCode=[3210000C]"));
    EXPECT_TRUE(Logged("Scan Run Elapsed [ 0.0 ] "));

    // A path the traverse refuses is not scanned.
    Fake().calls.clear();
    Fake().fail["AddTraversePathA"] = ERR_OXA_INVALID_PARAM;
    EXPECT_EQ(engine.Run("/bad"), ERR_OXA_INVALID_PARAM);
    EXPECT_TRUE(Fake().Calls("ScanA").empty());

    // A path only added, not scanned: a later run of the traverse covers it.
    Fake().calls.clear();
    // AddTraversePath on its own returns the engine's code and logs the refused path.
    EXPECT_EQ(engine.AddTraversePath("/later"), ERR_OXA_INVALID_PARAM);
    EXPECT_TRUE(Logged("OxaAddTraversePathA [/later] failed. ErrCode=[32100003]."));
    Fake().fail.erase("AddTraversePathA");
    EXPECT_EQ(engine.AddTraversePath("/later"), 0u);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"AddTraversePathA /later", "AddTraversePathA /later"}));
    CCallback::GetInstance()->SetCureHelper(nullptr);
}

// Three failure codes are logged with their names in brackets, and any other code is logged with
// only its number. The engine is not initialised here: the fake ignores the engine handle, so Run
// reaches ScanA anyway.
TEST_F(EngineTest, ScanFailureTexts) {
    struct Case {
        TResult nCode;
        const char* szLog;
    } cases[] = {
        {ERR_OXA_OUT_OF_MEMORY, "OxaScan failed [ERR_OXA_OUT_OF_MEMORY] ErrCode=[32100005]"},
        {ERR_OXA_TARGET_NOT_EXIST, "OxaScan failed [ERR_OXA_TARGET_NOT_EXIST] ErrCode=[32100008]"},
        {ERR_OXA_CANNOT_READ_TARGET, "OxaScan failed [ERR_OXA_CANNOT_READ_TARGET] ErrCode=[32100009]"},
        {ERR_OXA_FAILED, "OxaScan failed ErrCode=[32100000]"},
    };
    for (const Case& c : cases) {
        SetUp();
        CEngine engine(m_api, "/x");
        Fake().fail["ScanA"] = c.nCode;
        EXPECT_EQ(engine.Run("/p"), c.nCode);
        EXPECT_TRUE(Logged(c.szLog)) << c.szLog;
        EXPECT_TRUE(Logged("Scan Run [/p] Elapsed [ 0.0 ] ")) << c.szLog;
    }
}

// Records each status write in order as "key=value", so a test can check both the values written
// and their order.
class CRecordingStore : public IEngineStatusStore {
public:
    std::vector<std::string> writes;
    int SetScanAvailable(int n) override {
        writes.push_back("scan_vailable=" + std::to_string(n));
        return 0;
    }
    int SetEngineVersion(const char* sz) override {
        writes.push_back("engine_version=" + std::string(sz));
        return 0;
    }
};

// On success the version is written first, then availability 1, and the callback is registered as
// user data. When InitializeA fails the order is reversed: availability 0, then an empty version.
TEST_F(EngineTest, ScanThreadStartRecordsVersionAndAvailability) {
    {
        CEngine engine(m_api, "/x");
        CCallback callback;
        CRecordingStore store;
        EXPECT_TRUE(EngineStartForScanThread(engine, callback, store));
        EXPECT_EQ(store.writes, (std::vector<std::string>{"engine_version=2024.03.07.12", "scan_vailable=1"}));
        EXPECT_EQ(Fake().pUserData, static_cast<CCallbackTable*>(&callback));
    }
    {
        SetUp();
        Fake().fail["InitializeA"] = ERR_OXA_NOT_INITIALIZED;
        CEngine engine(m_api, "/x");
        CCallback callback;
        CRecordingStore store;
        EXPECT_FALSE(EngineStartForScanThread(engine, callback, store));
        EXPECT_EQ(store.writes, (std::vector<std::string>{"scan_vailable=0", "engine_version="}));
        EXPECT_TRUE(Logged("OxaInitializeA failed. ErrCode=[32100002]."));
    }
}

}  // namespace
