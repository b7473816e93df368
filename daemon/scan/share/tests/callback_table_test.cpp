/*
 * Tests CCallbackTable and the callback-record helpers against fakes. Recorder logs every call in
 * the global g_calls and answers 0x1000 plus the id, so a test can see which handler ran and with
 * which arguments. FakeGetData serves records by id from g_records. The fixture clears g_calls
 * before each test because that state is shared.
 */
#include "daemon/scan/share/callback_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SCall {
    ECallbackId nId;
    TCallbackHandle hCallback;
    TCallbackData pData;
    STUInfo* pInfo;
};
std::vector<SCall> g_calls;

TResult Recorder(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo) {
    g_calls.push_back({nId, hCallback, pData, pInfo});
    return 0x1000 + nId;
}

TResult Other(ECallbackId, TCallbackHandle, TCallbackData, STUInfo*) { return ERR_OXA_CB_SKIP; }

class CallbackTable : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
};

TEST_F(CallbackTable, StartsFromTheTemplate) {
    CCallbackTable table;
    const STCallbackRow* rows = table.Rows();
    // These are the template's ids in row order, ending with the 0xFFFF end row. Id 2 has no row,
    // and the dispatch and SetHandler tests rely on that.
    const uint32_t ids[] = {0, 1, 3, 4, 5, 6, 7, 0xFFFF};
    for (size_t i = 0; i < CALLBACK_TEMPLATE_ROWS; ++i) {
        EXPECT_EQ(rows[i].nId, ids[i]);
        EXPECT_EQ(rows[i].pfnHandler, nullptr);
    }
    const STUInfo& info = table.UInfo();
    EXPECT_EQ(info.nInfected, 0);
    EXPECT_EQ(info.nSwitch1, 1);
    EXPECT_EQ(info.nDeleteUncleanable, 1);
    EXPECT_EQ(info.nSwitch3, 1);
    EXPECT_EQ(info.nEntries + info.nInfectedEntries + info.nCleanEntries, 0);
}

TEST_F(CallbackTable, DispatchCallsTheHandlerOfTheId) {
    CCallbackTable table;
    table.SetHandler(VTCB_BEGIN_ENTRY, Recorder);
    table.SetHandler(VTCB_END_DIR, Other);
    int handle = 0, data = 0;
    struct Case {
        uint32_t nId;
        TResult nAnswer;
        size_t nCalls;
    } cases[] = {
        {VTCB_BEGIN_ENTRY, 0x1004, 1},
        {VTCB_END_DIR, ERR_OXA_CB_SKIP, 0},
        {VTCB_SCAN_RESULT, 0, 0},  // a row without a handler
        {2, 0, 0},                 // no row
        {CALLBACK_TABLE_END_ID, 0, 0},
        {42, 0, 0},
    };
    // Each case clears g_calls, so nCalls counts only that dispatch. A row without a handler, an
    // id with no row, the end id and an unknown id all answer 0 with no call, and Other's
    // ERR_OXA_CB_SKIP comes back unchanged.
    for (const Case& c : cases) {
        g_calls.clear();
        EXPECT_EQ(CCallbackTable::Dispatch(c.nId, &handle, &data, &table), c.nAnswer) << c.nId;
        ASSERT_EQ(g_calls.size(), c.nCalls) << c.nId;
        // Dispatch must pass the handle, the data and the table's own STUInfo through to the
        // handler as they were given.
        if (c.nCalls) {
            EXPECT_EQ(g_calls[0].nId, c.nId);
            EXPECT_EQ(g_calls[0].hCallback, &handle);
            EXPECT_EQ(g_calls[0].pData, &data);
            EXPECT_EQ(g_calls[0].pInfo, &table.UInfo());
        }
    }
}

TEST_F(CallbackTable, NullUserDataAnswersZero) {
    // Null user data in place of the table makes Dispatch answer 0.
    EXPECT_EQ(CCallbackTable::Dispatch(VTCB_BEGIN_ENTRY, nullptr, nullptr, nullptr), 0u);
}

TEST_F(CallbackTable, SetHandlerReplacesAndIgnoresUnknownIds) {
    CCallbackTable table;
    // Setting the handler twice replaces it: Call then reaches Recorder, and its 0x1000 shows that
    // VTCB_SCAN_RESULT is id 0. SetHandler answers 0 even for id 2, which has no row, and Call on
    // it answers 0.
    EXPECT_EQ(table.SetHandler(VTCB_SCAN_RESULT, Other), 0);
    EXPECT_EQ(table.SetHandler(VTCB_SCAN_RESULT, Recorder), 0);
    EXPECT_EQ(table.SetHandler(2, Other), 0);
    EXPECT_EQ(table.Call(VTCB_SCAN_RESULT, nullptr, nullptr), 0x1000u);
    EXPECT_EQ(table.Call(2, nullptr, nullptr), 0u);
}

// A fake callback-data reader: records by id from a small array.
void* g_records[9];
TResult FakeGetData(TCallbackData, uint32_t nId, void** out) {
    // Ids of 9 and up, or slots left null, fail as a reader with no such record would.
    if (nId >= 9 || g_records[nId] == nullptr) return ERR_OXA_FAILED;
    *out = g_records[nId];
    return 0;
}

TEST_F(CallbackTable, RecordsAreCheckedForTheirId) {
    SOxaApi api{};
    api.CbGetCallbackData = FakeGetData;
    STCbResult result{VTCBDATA_RESULT, OXA_RESULT_DETECTED};
    STCbCleanInfo wrong{VTCBDATA_CLEAN_INFO, 1};  // served under the path id
    g_records[VTCBDATA_RESULT] = &result;
    // A clean-info record is stored under the path id, so CbGetRecord must see that its leading id
    // differs and refuse it.
    g_records[VTCBDATA_PATH_INFO_A] = &wrong;
    g_records[VTCBDATA_CLEAN_INFO] = nullptr;

    const STCbResult* pResult = nullptr;
    EXPECT_EQ(CbGetRecord(api, nullptr, VTCBDATA_RESULT, pResult), ECbRecord::kOk);
    EXPECT_EQ(pResult, &result);
    const STCbPathInfoA* pPath = reinterpret_cast<const STCbPathInfoA*>(1);
    // kWrongId also resets the out pointer; it is set to 1 beforehand to show this.
    EXPECT_EQ(CbGetRecord(api, nullptr, VTCBDATA_PATH_INFO_A, pPath), ECbRecord::kWrongId);
    EXPECT_EQ(pPath, nullptr);
    const STCbCleanInfo* pClean = nullptr;
    EXPECT_EQ(CbGetRecord(api, nullptr, VTCBDATA_CLEAN_INFO, pClean), ECbRecord::kReadFailed);
}

TEST_F(CallbackTable, TopLevelMeansSamePath) {
    STCbPathInfoA a{VTCBDATA_PATH_INFO_A, 0, "x", "/t/a.tar", "/t/a.tar"};
    STCbPathInfoA b{VTCBDATA_PATH_INFO_A, 0, "m", "/t/a.tar/m", "/t/a.tar"};
    STCbPathInfoA c{VTCBDATA_PATH_INFO_A, 0, "m", nullptr, "/t/a.tar"};
    // A record is top level when its second and third paths are equal. An archive member's longer
    // path, or a null second path, is not.
    EXPECT_TRUE(CbIsTopLevel(a));
    EXPECT_FALSE(CbIsTopLevel(b));
    EXPECT_FALSE(CbIsTopLevel(c));
}

}  // namespace
