/*
 * Tests the forwarding layer: the import table that pairs each id and name with a slot, the map
 * from internal result codes to program codes, and the Oxa forwarders that call through those
 * slots. Each forwarder checks g_initialised first. While it is 0, every call is refused with
 * ERR_OXA_NOT_INITIALIZED and writes one warning line. Once it is set, a filled slot is called
 * with the arguments and its result is returned unchanged, while an empty optional slot answers
 * ERR_OXA_NOT_SUPPORTED without logging. The fixture empties all slots and clears the flag around
 * each test, and captures log lines.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "engine-frontend/frontend.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

// One expected entry: id, import name, and 1 for an entry whose slot may stay empty.
struct ExpectedEntry {
    uint64_t id;
    const char* name;
    uint64_t optional;
};

// The table as the module manager knows it, in slot order.
const ExpectedEntry kExpected[OXA_IMPORT_COUNT] = {
    {20000, "Oxa_CreateEngine", 0}, {20001, "Oxa_DestroyEngine", 0}, {20002, "Oxa_ScanA", 0},
    {20003, "Oxa_ScanW", 0}, {20004, "Oxa_CbGetCallbackData", 0}, {20005, "Oxa_CbGetDetectedName", 0},
    {20006, "Oxa_CbGetDetectedCodeNum", 0}, {20008, "Oxa_CbGetDetectedType", 0}, {20009, "Oxa_CbGetFileFormat", 0},
    {20013, "Oxa_CbHowToClean", 0}, {20039, "Oxa_CbGetCleanAttributes", 0}, {20055, "Oxa_CbGetCleanStatus", 0},
    {20007, "Oxa_GetDetectedNameWithCodeNum", 0}, {20010, "Oxa_IsFileToScan", 0}, {20011, "Oxa_IsBufferToScan", 0},
    {20014, "Oxa_CleanMethodToString", 0}, {20015, "Oxa_CreateOption", 0}, {20016, "Oxa_DestroyOption", 0},
    {20017, "Oxa_AssignOption", 0}, {20032, "Oxa_SetEngineUserData", 0}, {20033, "Oxa_GetEngineUserData", 0},
    {20034, "Oxa_SetEngineCallback", 0}, {20035, "Oxa_GetEngineCallback", 0}, {20018, "Oxa_SetOptionBit", 0},
    {20019, "Oxa_SetOptionInt", 0}, {20020, "Oxa_SetOptionStringA", 0}, {20021, "Oxa_SetOptionStringW", 0},
    {20022, "Oxa_SetOptionPointer", 0}, {20023, "Oxa_SetOptionCallback", 0}, {20024, "Oxa_GetOptionBit", 0},
    {20025, "Oxa_GetOptionInt", 0}, {20026, "Oxa_GetOptionStringA", 0}, {20027, "Oxa_GetOptionStringW", 0},
    {20028, "Oxa_GetOptionPointer", 0}, {20029, "Oxa_GetOptionCallback", 0}, {20030, "Oxa_SetOptionTempPathA", 0},
    {20031, "Oxa_SetOptionTempPathW", 0}, {20040, "Oxa_GetRiskLevelWithCodeNum", 0},
    {40039, "Oxa_GFSFs_Initialize", 0}, {40040, "Oxa_GFSFs_Finalize", 0}, {40041, "Oxa_GFSDir_Initialize", 0},
    {40042, "Oxa_GFSDir_Finalize", 0}, {40043, "Oxa_GFSFile_Initialize", 0}, {40044, "Oxa_GFSFile_Finalize", 0},
    {40059, "Oxa_GFSSetExternalIO", 0}, {20041, "Oxa_CreateTraverse", 0}, {20042, "Oxa_DestroyTraverse", 0},
    {20043, "Oxa_AddTraversePathA", 0}, {20044, "Oxa_AddTraversePathW", 0}, {20045, "Oxa_GetTraverseState", 0},
    {20047, "Oxa_AddTraversePathMaxDepthA", 1}, {20048, "Oxa_AddTraversePathMaxDepthW", 1},
    {20049, "Oxa_GetTraverseEntryA", 1}, {20050, "Oxa_GetTraverseEntryW", 1}, {20051, "Oxa_SetTraverseMaxDepth", 1},
    {20052, "Oxa_LockTraverse", 1}, {20053, "Oxa_UnLockTraverse", 1}, {20054, "Oxa_SkipTraverseCurrentDir", 1},
};

TEST(ImportTableTest, LayoutMatchesTheModuleManagerContract) {
    // Each entry is fixed at 32 bytes, with 8-byte fields in the order id, slot, optional, name.
    static_assert(sizeof(STImportEntry) == 32);
    static_assert(offsetof(STImportEntry, id) == 0);
    static_assert(offsetof(STImportEntry, slot) == 8);
    static_assert(offsetof(STImportEntry, optional) == 16);
    static_assert(offsetof(STImportEntry, name) == 24);
    std::set<uint64_t> ids;
    for (int i = 0; i < OXA_IMPORT_COUNT; ++i) {
        const STImportEntry& e = g_importTable[i];
        EXPECT_EQ(e.id, kExpected[i].id) << i;
        EXPECT_STREQ(e.name, kExpected[i].name) << i;
        EXPECT_EQ(e.optional, kExpected[i].optional) << i;
        // Entry i points at g_slots[i], so the OXA_SLOT_ indices address both the table and the
        // slots.
        EXPECT_EQ(e.slot, &g_slots[i]) << "slots lie in table order";
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(OXA_IMPORT_COUNT)) << "ids are unique";
    // Ids skipped in the numbering must not appear in the table.
    for (uint64_t absent : {20012, 20036, 20037, 20038, 20046, 40045, 40058}) {
        EXPECT_EQ(ids.count(absent), 0u) << absent;
    }
    // After OXA_IMPORT_COUNT entries, the table ends with an entry that is all zero.
    const STImportEntry& end = g_importTable[OXA_IMPORT_COUNT];
    EXPECT_EQ(end.id, 0u);
    EXPECT_EQ(end.slot, nullptr);
    EXPECT_EQ(end.optional, 0u);
    EXPECT_EQ(end.name, nullptr);
}

TEST(ResultMapTest, InternalCodesBecomeProgramCodes) {
    struct Case {
        uint32_t in;
        uint32_t out;
    };
    // Listed codes map one by one, and the rest of their class collapse to the class base.
    // 0x221FFFFF still collapses but 0x22200001 passes, so the class is set by the bits above the
    // low 20.
    const Case cases[] = {
        {0, 0},
        {0x20100001, 0x30100001}, {0x20100003, 0x30100008}, {0x20100008, 0x30100009}, {0x20100009, 0x32100030},
        {0x22100001, 0x32100000}, {0x22100003, 0x32100003}, {0x22100004, 0x32100005},
        {0x22100005, 0x3210000D}, {0x2210000B, 0x3210000D}, {0x2210000C, 0x3210000E},
        {0x2210000E, 0x3210000F}, {0x22100009, 0x32100026}, {0x2210003C, 0x32100011},
        {0x22100019, 0x3210001B}, {0x2210001D, 0x32100023}, {0x2210001F, 0x32100002},
        {0x22100052, 0x3210000C}, {0x22100059, 0x32100029},
        // Unlisted codes of the three internal classes collapse to their class.
        {0x22100002, 0x32100000}, {0x221FFFFF, 0x32100000}, {0x24100007, 0x34100000}, {0x2010000A, 0x30100000},
        // Other classes pass unchanged.
        {0x32100019, 0x32100019}, {0x22200001, 0x22200001}, {0x10000002, 0x10000002}, {1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Result_ToProgram(c.in), c.out) << std::hex << c.in;
    }
}

// Fakes that record what the forwarders hand them.
struct Calls {
    int count = 0;
    const void* a = nullptr;
    uintptr_t b = 0;
    const void* c = nullptr;
    uintptr_t d = 0;
    const void* e = nullptr;
} g_calls;

// Returns a fixed nonzero code so the test can see the forwarder pass the result through unmapped.
TResult FakeScanA(TEngineHandle engine, const char* target, STScanParam* param) {
    ++g_calls.count;
    g_calls.a = engine;
    g_calls.c = target;
    g_calls.e = param;
    return 0x3210000C;
}
TResult FakeGetOptionStringA(TOptionHandle option, uint32_t id, char* buffer, uint32_t size, uint32_t* needed) {
    ++g_calls.count;
    g_calls.a = option;
    g_calls.b = id;
    g_calls.c = buffer;
    g_calls.d = size;
    g_calls.e = needed;
    return 0;
}
// Lets a test make the option-bit call fail.
TResult g_bitResult = 0;
TResult FakeSetOptionBit(TOptionHandle option, uint32_t id, uint32_t value) {
    ++g_calls.count;
    g_calls.a = option;
    g_calls.b = id;
    g_calls.d = value;
    return g_bitResult;
}
int g_eioCalls = 0;
const void* g_eioTable = nullptr;
// Counted apart from g_calls so the test can tell whether the table call followed the bit call.
TResult FakeSetExternalIO(void* table) {
    ++g_eioCalls;
    g_eioTable = table;
    return 0x22;
}
TResult FakeLockTraverse(TTraverseHandle traverse) {
    ++g_calls.count;
    g_calls.a = traverse;
    return 0;
}

class FrameTest : public ::testing::Test {
protected:
    // Slots and flag are process globals, so each test starts and ends with every slot empty and
    // the flag at 0.
    void SetUp() override {
        for (auto& s : g_slots) {
            s = nullptr;
        }
        g_calls = {};
        g_eioCalls = 0;
        g_bitResult = 0;
        g_initialised.store(0);
    }
    void TearDown() override {
        for (auto& s : g_slots) {
            s = nullptr;
        }
        g_initialised.store(0);
    }
    template <typename F>
    static void Fill(int index, F fn) {
        g_slots[index] = reinterpret_cast<OxaImportFn>(fn);
    }
    // Captures the warning lines written by the forwarders.
    test::InitLogRedirect m_log;
};

TEST_F(FrameTest, RefusedBeforeInitialisationWithOneWarningEach) {
    // Slots are filled, yet nothing may be called while the flag is 0.
    Fill(OXA_SLOT_ScanA, FakeScanA);
    Fill(OXA_SLOT_LockTraverse, FakeLockTraverse);
    EXPECT_EQ(OxaScanA(nullptr, "x", nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(OxaCreateEngine(0, nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(OxaLockTraverse(nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(OxaSkipTraverseCurrentDir(nullptr, 0), ERR_OXA_NOT_INITIALIZED) << "optional and empty: still refused first";
    EXPECT_EQ(OxaGfsSetExternalIO(nullptr, nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(g_calls.count, 0) << "a filled slot is not called before initialisation";
    const auto lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    std::set<std::string> sourceLines;
    for (const auto& l : lines) {
        std::string line, code;
        // Every line must parse as a warning tagged with this thread and carry the same code.
        ASSERT_TRUE(test::ParseWarning(l, test::ThreadTag(), &line, &code)) << l;
        EXPECT_EQ(code, "839909378");
        sourceLines.insert(line);
    }
    EXPECT_EQ(sourceLines.size(), 5u) << "each forwarder names its own check";
}

TEST_F(FrameTest, ForwardsArgumentsAndResultUnchanged) {
    Fill(OXA_SLOT_ScanA, FakeScanA);
    Fill(OXA_SLOT_GetOptionStringA, FakeGetOptionStringA);
    g_initialised.store(1);
    int engine = 0;
    STScanParam param{1100, nullptr};
    const char* target = "Target_Traverse";
    EXPECT_EQ(OxaScanA(&engine, target, &param), 0x3210000Cu);
    EXPECT_EQ(g_calls.a, &engine);
    EXPECT_EQ(g_calls.c, target);
    EXPECT_EQ(g_calls.e, &param);
    char buf[4];
    uint32_t needed = 0;
    int option = 0;
    // 0xFFFFFFFF and 0x80000000 check that the values reach the fake with no sign extension or
    // truncation.
    EXPECT_EQ(OxaGetOptionStringA(&option, 0xFFFFFFFF, buf, 0x80000000u, &needed), 0u);
    EXPECT_EQ(g_calls.a, &option);
    EXPECT_EQ(g_calls.b, 0xFFFFFFFFu) << "32-bit arguments pass whole";
    EXPECT_EQ(g_calls.c, buf);
    EXPECT_EQ(g_calls.d, 0x80000000u);
    EXPECT_EQ(g_calls.e, &needed);
    EXPECT_EQ(g_calls.count, 2);
    // A successful forward logs nothing.
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(FrameTest, OptionalEntries) {
    g_initialised.store(1);
    const TResult empty[] = {
        OxaAddTraversePathMaxDepthA(nullptr, "p", 1), OxaAddTraversePathMaxDepthW(nullptr, L"p", 1),
        OxaGetTraverseEntryA(nullptr, nullptr),       OxaGetTraverseEntryW(nullptr, nullptr),
        OxaSetTraverseMaxDepth(nullptr, 3),           OxaLockTraverse(nullptr),
        OxaUnLockTraverse(nullptr),                   OxaSkipTraverseCurrentDir(nullptr, 1),
    };
    for (TResult r : empty) {
        EXPECT_EQ(r, ERR_OXA_NOT_SUPPORTED);
    }
    EXPECT_TRUE(m_log.Lines().empty()) << "an empty optional slot writes nothing";
    // Once filled, an optional slot forwards like any other.
    Fill(OXA_SLOT_LockTraverse, FakeLockTraverse);
    int traverse = 0;
    EXPECT_EQ(OxaLockTraverse(&traverse), 0u);
    EXPECT_EQ(g_calls.a, &traverse);
}

TEST_F(FrameTest, ExternalIoMarksTheOptionSetFirst) {
    Fill(OXA_SLOT_SetOptionBit, FakeSetOptionBit);
    Fill(OXA_SLOT_GFSSetExternalIO, FakeSetExternalIO);
    g_initialised.store(1);
    int option = 0;
    int table = 0;
    // OxaGfsSetExternalIO first sets OPTION_BIT_USE_EIO to 1 on the option. If that call fails,
    // its code is returned and the table call is skipped.
    g_bitResult = 0x32100003;
    EXPECT_EQ(OxaGfsSetExternalIO(&option, &table), 0x32100003u);
    EXPECT_EQ(g_eioCalls, 0) << "no table without the mark";
    EXPECT_EQ(g_calls.a, &option);
    EXPECT_EQ(g_calls.b, static_cast<uintptr_t>(OPTION_BIT_USE_EIO));
    EXPECT_EQ(g_calls.d, 1u);
    g_bitResult = 0;
    // With the bit set, the table goes to the external-IO slot, and its result, 0x22, comes back
    // unchanged.
    EXPECT_EQ(OxaGfsSetExternalIO(&option, &table), 0x22u);
    EXPECT_EQ(g_eioCalls, 1);
    EXPECT_EQ(g_eioTable, &table);
}

TEST_F(FrameTest, StaleSlotsAreNotCalledAfterTheFlagDrops) {
    Fill(OXA_SLOT_ScanA, FakeScanA);
    g_initialised.store(1);
    EXPECT_EQ(OxaScanA(nullptr, "a", nullptr), 0x3210000Cu);
    // Once the flag drops, the filled slot is unreachable again: the call is refused with one
    // warning, and count stays at 1.
    g_initialised.store(0);
    EXPECT_EQ(OxaScanA(nullptr, "a", nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(g_calls.count, 1);
    EXPECT_EQ(m_log.Lines().size(), 1u);
}

}  // namespace
}  // namespace oxa
