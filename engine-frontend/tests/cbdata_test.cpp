/*
 * Tests the callback data object through its create, set, get and free calls. It covers plain
 * integer values and a header, one memory block held by the object, an ordered entry list read
 * back with a cursor, and path-info records whose text width follows an option bit. Each test
 * creates its object first and frees it last. Path-info creation reads the options started by
 * ModuleOptions_Start and converts text under the current locale, so the third test sets both up
 * before creating records and stops the options afterwards.
 */
#include "engine-frontend/support/cbdata.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/module_start.h"
#include "engine-frontend/support/options.h"

namespace oxa {
namespace {

TEST(CbDataTest, ValuesHeaderAndBlock) {
    STCbDataObject* o = nullptr;
    ASSERT_EQ(CbData_Create(&o), kOk);
    // Set3 fills the first three values. Get5 reports them plus two more: the fourth is the top
    // byte of the third (0x62000001 >> 24 = 0x62), and the fifth is expected to read 7.
    ASSERT_EQ(CbData_Set3(o, 1, 2, 0x62000001), kOk);
    int32_t v[5] = {};
    ASSERT_EQ(CbData_Get5(o, &v[0], &v[1], &v[2], &v[3], &v[4]), kOk);
    EXPECT_EQ(v[2], 0x62000001);
    EXPECT_EQ(v[3], 0x62) << "the top byte of c";
    EXPECT_EQ(v[4], 7);
    ASSERT_EQ(CbData_Set4(o, 5, 6, 7, 8), kOk);
    // Output pointers may be null. Only the fourth value is fetched here, which shows that Set4
    // overwrote it with 8.
    ASSERT_EQ(CbData_Get4(o, nullptr, nullptr, nullptr, &v[3]), kOk);
    EXPECT_EQ(v[3], 8);
    void* block = Mem_Alloc(32);
    ASSERT_EQ(CbData_SetBlock(o, 32, block), kOk);
    ASSERT_EQ(CbData_SetBlock(o, 16, Mem_Alloc(16)), kOk) << "the previous block is freed";
    uint64_t value = 0;
    // The reported size follows the latest SetBlock call, 16 rather than 32.
    ASSERT_EQ(CbData_GetBlock(o, &value, nullptr), kOk);
    EXPECT_EQ(value, 16u);
    // Clear drops the block, so GetBlock then reports a null pointer.
    ASSERT_EQ(CbData_Clear(o), kOk);
    ASSERT_EQ(CbData_GetBlock(o, &value, &block), kOk);
    EXPECT_EQ(block, nullptr);
    int first = 0;
    // The header keeps the pointer as given: GetHeader returns the address of first itself, not of
    // a copy.
    ASSERT_EQ(CbData_Reset(o, 4, &first, nullptr), kOk);
    uint32_t id = 0;
    void* p = nullptr;
    ASSERT_EQ(CbData_GetHeader(o, &id, &p, nullptr), kOk) << "a reset object still answers";
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(p, &first);
    EXPECT_EQ(CbData_Free(o), kOk);
    // A null object is answered with kErrBadObject.
    EXPECT_EQ(CbData_Set3(nullptr, 0, 0, 0), kErrBadObject);
}

TEST(CbDataTest, EntriesInOrder) {
    STCbDataObject* o = nullptr;
    ASSERT_EQ(CbData_Create(&o), kOk);
    // An empty list answers kErrShortBuffer, the same code the cursor gives past the last entry.
    // Null output pointers are accepted.
    EXPECT_EQ(CbData_NextEntry(o, nullptr, nullptr, nullptr, nullptr, nullptr), kErrShortBuffer);
    const std::string big(3000, 'b');
    ASSERT_EQ(CbData_AddEntry(o, 1, 10, "abc", 3, "first"), kOk);
    // A null data pointer is stored as an empty entry whatever the given length (99 here), and a
    // null text is stored as an empty string.
    ASSERT_EQ(CbData_AddEntry(o, 2, 20, nullptr, 99, nullptr), kOk);
    ASSERT_EQ(CbData_AddEntry(o, 3, 30, big.data(), static_cast<uint32_t>(big.size()), "third"), kOk);
    // Two passes over the list. After the cursor runs off the end, Rewind puts it back on the
    // first entry, and the second pass must see the same three entries.
    for (int round = 0; round < 2; ++round) {
        int32_t a = 0, b = 0;
        const void* data = nullptr;
        uint32_t len = 0;
        const char* text = nullptr;
        ASSERT_EQ(CbData_NextEntry(o, &a, &b, &data, &len, &text), kOk);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(std::string(static_cast<const char*>(data), len), "abc");
        EXPECT_STREQ(text, "first");
        ASSERT_EQ(CbData_NextEntry(o, &a, &b, &data, &len, &text), kOk);
        EXPECT_EQ(b, 20);
        EXPECT_EQ(len, 0u) << "NULL data gives length 0";
        EXPECT_STREQ(text, "");
        ASSERT_EQ(CbData_NextEntry(o, &a, nullptr, &data, &len, &text), kOk);
        EXPECT_EQ(std::string(static_cast<const char*>(data), len), big);
        EXPECT_EQ(CbData_NextEntry(o, &a, nullptr, nullptr, nullptr, nullptr), kErrShortBuffer);
        ASSERT_EQ(CbData_Rewind(o), kOk);
    }
    // The object also hands out arena memory, which is not freed separately here.
    EXPECT_NE(CbData_ArenaAlloc(o, 64), nullptr);
    EXPECT_EQ(CbData_Free(o), kOk);
}

TEST(CbDataTest, PathInfoFollowsTheUnicodeFlag) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    STModuleFileList none{0, nullptr};
    // The unicode bit is read by CbPathInfo_Create, so the options module is started here with an
    // empty file list and stopped with ModuleOptions_Stop once the path records are done.
    ASSERT_EQ(ModuleOptions_Start(&none, nullptr), kOk);
    STCbPathInfo* r = nullptr;
    // With the unicode bit off, the record gets the narrow _A id. nested is 1 because the object
    // path differs from the top path; when the two are equal, as in the next record, it is 0.
    ASSERT_EQ(CbPathInfo_Create("EICAR", "/a.tar/x", "/a.tar", &r), kOk);
    EXPECT_EQ(r->dataId, VTCBDATA_PATH_INFO_A);
    EXPECT_STREQ(static_cast<const char*>(r->objectPath), "/a.tar/x");
    EXPECT_EQ(r->nested, 1u);
    EXPECT_EQ(r->ownsTexts, 1u);
    EXPECT_EQ(CbPathInfo_Free(r), kOk);
    // Setting the bit with a null option handle affects the next CbPathInfo_Create, which then
    // builds wide _W texts from the UTF-8 input.
    ASSERT_EQ(VntOption_SetBit(nullptr, OPTION_BIT_CALLBACK_UNICODE, 1), kOk);
    ASSERT_EQ(CbPathInfo_Create("n", "/f\xC3\xA9", "/f\xC3\xA9", &r), kOk);
    EXPECT_EQ(r->dataId, VTCBDATA_PATH_INFO_W);
    EXPECT_STREQ(static_cast<const wchar_t*>(r->topPath), L"/f\u00e9");
    EXPECT_EQ(r->nested, 0u);
    EXPECT_EQ(CbPathInfo_Free(r), kOk);
    // A lone 0xFF byte is not valid UTF-8 under this locale, so conversion fails with
    // kErrConversion.
    EXPECT_EQ(CbPathInfo_Create("n", "\xFF", "x", &r), kErrConversion);
    EXPECT_EQ(ModuleOptions_Stop(), kOk);
    // Restore the C locale so later tests are not affected.
    std::setlocale(LC_ALL, "C");
    STCbIntRecord* ir = nullptr;
    // The integer record gets id 16 and stores the third argument as c. It is plain memory and is
    // released with Mem_Free.
    ASSERT_EQ(CbIntRecord_Create(1, 2, 3, &ir), kOk);
    EXPECT_EQ(ir->id, 16u);
    EXPECT_EQ(ir->c, 3u);
    Mem_Free(ir);
    // A record whose dataId is not one of the path-info ids is refused by CbPathInfo_Free with
    // kErrInvalidArg.
    STCbPathInfo wrong{};
    wrong.dataId = 6;
    EXPECT_EQ(CbPathInfo_Free(&wrong), kErrInvalidArg);
}

}  // namespace
}  // namespace oxa
