/*
 * Checks GetOptionID, which finds an option's ID by exact name in one of three STOptionName tables
 * (bit, integer, string). Each table is closed by a row with a null name and OPTION_TABLE_END_ID.
 * A failed lookup returns ERR_OXA_FAILED and leaves the caller's ID as it was. The row counts
 * BIT_OPTION_ROWS, INT_OPTION_ROWS and STR_OPTION_ROWS include the terminator.
 */
#include "daemon/scan/share/option_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(OptionTable, LookupByExactName) {
    struct Case {
        const STOptionName* pTable;
        const char* szName;
        TResult nResult;
        uint32_t nId;
    } cases[] = {
        {g_stBitOptionNames, "OPTION_BIT_CALLBACK_UNICODE", 0, 0},
        {g_stBitOptionNames, "OPTION_BIT_SCAN_EXTS_ALL", 0, 4},
        {g_stBitOptionNames, "OPTION_BIT_SCANSTDMACRO", 0, 16},
        {g_stBitOptionNames, "OPTION_BIT_USE_NETWORK_QUERY", 0, 54},
        {g_stBitOptionNames, "OPTION_BIT_USE_NETWORK_QUERY_EXECUTABLE_BIN", 0, 83},
        {g_stBitOptionNames, "OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE", 0, 150},
        {g_stIntOptionNames, "OPTION_INT_MESSAGE_LOCALE", 0, 5},
        {g_stIntOptionNames, "OPTION_INT_MAX_MEM_TEMP_LIMIT_BYTES", 0, 7},
        {g_stIntOptionNames, "OPTION_INT_MIN_WRITE_SIZE_FOR_CALLBACK_BYTES", 0, 6},
        {g_stStrOptionNames, "OPTION_STRING_EXTS_EXCLUDE", 0, 8},
        {g_stStrOptionNames, "OPTION_STRING_LOG_ERROR", 0, 11},
        // Case matters; names of another table are not found; no prefix matches.
        {g_stBitOptionNames, "option_bit_scan_exts_all", ERR_OXA_FAILED, 999},
        {g_stBitOptionNames, "OPTION_INT_MESSAGE_LOCALE", ERR_OXA_FAILED, 999},
        {g_stBitOptionNames, "OPTION_BIT_USE_NETWORK", ERR_OXA_FAILED, 999},
        {g_stStrOptionNames, "", ERR_OXA_FAILED, 999},
        {g_stStrOptionNames, nullptr, ERR_OXA_FAILED, 999},
        {nullptr, "OPTION_STRING_EXTS_EXCLUDE", ERR_OXA_FAILED, 999},
    };
    for (const Case& c : cases) {
        // Starting at 999 shows that a failed lookup writes no ID, and a null table or null name
        // fails the same way.
        uint32_t nId = 999;
        EXPECT_EQ(GetOptionID(c.pTable, c.szName, nId), c.nResult) << (c.szName ? c.szName : "(null)");
        EXPECT_EQ(nId, c.nId) << (c.szName ? c.szName : "(null)");
    }
}

TEST(OptionTable, TablesAreClosedAndNamesCarryTheirPrefix) {
    struct Case {
        const STOptionName* pTable;
        size_t nRows;
        const char* szPrefix;
    } cases[] = {
        {g_stBitOptionNames, BIT_OPTION_ROWS, "OPTION_BIT_"},
        {g_stIntOptionNames, INT_OPTION_ROWS, "OPTION_INT_"},
        {g_stStrOptionNames, STR_OPTION_ROWS, "OPTION_STRING_"},
    };
    for (const Case& c : cases) {
        std::set<std::string> names;
        // i + 1 < nRows stops before the terminator row, which is checked on its own after the
        // loop.
        for (size_t i = 0; i + 1 < c.nRows; ++i) {
            ASSERT_NE(c.pTable[i].szName, nullptr);
            EXPECT_EQ(std::string(c.pTable[i].szName).rfind(c.szPrefix, 0), 0u) << c.pTable[i].szName;
            // insert returns false for a name already seen, so any duplicate within a table fails
            // here.
            EXPECT_TRUE(names.insert(c.pTable[i].szName).second) << c.pTable[i].szName;
            // Every row is found under its own name.
            uint32_t nId = 0xDEAD;
            // Looking every row up by its own name shows the search reaches each row before the
            // terminator and returns that row's ID.
            EXPECT_EQ(GetOptionID(c.pTable, c.pTable[i].szName, nId), 0u);
            EXPECT_EQ(nId, c.pTable[i].nId);
        }
        EXPECT_EQ(c.pTable[c.nRows - 1].nId, OPTION_TABLE_END_ID);
        EXPECT_EQ(c.pTable[c.nRows - 1].szName, nullptr);
    }
}

}  // namespace
