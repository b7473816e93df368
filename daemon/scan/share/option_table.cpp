/*
 * Maps engine option names to their numeric ids through three tables, one each for bit, integer
 * and string options, and each table ends with a row whose name is null. GetOptionID scans any of
 * these tables row by row for an exact, case-sensitive name match. Because of that, row order
 * matters only when a name appears twice, in which case the first row wins.
 */
#include "daemon/scan/share/option_table.h"

#include <cstring>

// Bit ids are sparse positions (0 to 16, 49 to 54, 83, 150); looking up a name without a row here
// gives ERR_OXA_FAILED.
const STOptionName g_stBitOptionNames[BIT_OPTION_ROWS] = {
    {0, "OPTION_BIT_CALLBACK_UNICODE"},
    {1, "OPTION_BIT_RECEIVE_ALL_RESULT"},
    {2, "OPTION_BIT_REPORT_MULTI_INFECT"},
    {3, "OPTION_BIT_SYSTEM_PROTECTION"},
    {4, "OPTION_BIT_SCAN_EXTS_ALL"},
    {5, "OPTION_BIT_SCAN_EXTS_PROGRAM"},
    {6, "OPTION_BIT_SCAN_EXTS_MACRO"},
    {7, "OPTION_BIT_SCAN_EXTS_SCRIPT"},
    {8, "OPTION_BIT_SCAN_EXTS_ARCHIVE"},
    {9, "OPTION_BIT_SCAN_EXTS_MIME"},
    {10, "OPTION_BIT_SCAN_TYPE_MALICIOUS"},
    {11, "OPTION_BIT_SCAN_TYPE_HARMFUL"},
    {12, "OPTION_BIT_SCAN_TYPE_SPYWARE"},
    {13, "OPTION_BIT_FORCE_DELETE_TO_CLEAN"},
    {16, "OPTION_BIT_SCANSTDMACRO"},
    {49, "OPTION_BIT_SCAN_DIRECTORY"},
    {50, "OPTION_BIT_USE_EIO"},
    {51, "OPTION_BIT_EXCLUDE_LARGE_CRC"},
    {54, "OPTION_BIT_USE_NETWORK_QUERY"},
    {83, "OPTION_BIT_USE_NETWORK_QUERY_EXECUTABLE_BIN"},
    {150, "OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE"},
    {OPTION_TABLE_END_ID, nullptr},
};

// The integer ids are listed in this order on purpose; lookups never rely on
// the ids being sorted.
const STOptionName g_stIntOptionNames[INT_OPTION_ROWS] = {
    {0, "OPTION_INT_MAX_RECURSIVE_ARCHIVE"},
    {1, "OPTION_INT_MAX_RECURSIVE_TOTAL"},
    {2, "OPTION_INT_MAX_REPEAT_CLEAN"},
    {4, "OPTION_INT_UNPACK_MEMORY_BYTES"},
    {7, "OPTION_INT_MAX_MEM_TEMP_LIMIT_BYTES"},
    {5, "OPTION_INT_MESSAGE_LOCALE"},
    {3, "OPTION_INT_MAX_REPEAT_BOOT_CLEAN"},
    {6, "OPTION_INT_MIN_WRITE_SIZE_FOR_CALLBACK_BYTES"},
    {OPTION_TABLE_END_ID, nullptr},
};

// String ids 4 and 5 have no row, so no name maps to them.
const STOptionName g_stStrOptionNames[STR_OPTION_ROWS] = {
    {0, "OPTION_STRING_TEMP_PATH"},
    {1, "OPTION_STRING_EXTS_PROGRAM"},
    {2, "OPTION_STRING_EXTS_MACRO"},
    {3, "OPTION_STRING_EXTS_SCRIPT"},
    {6, "OPTION_STRING_EXTS_ARCHIVE"},
    {7, "OPTION_STRING_EXTS_MIME"},
    {8, "OPTION_STRING_EXTS_EXCLUDE"},
    {9, "OPTION_STRING_EXTS_INCLUDE"},
    {10, "OPTION_STRING_LOG_NORMAL"},
    {11, "OPTION_STRING_LOG_ERROR"},
    {OPTION_TABLE_END_ID, nullptr},
};

// The walk stops at the null-name row rather than at a count, so any table passed here must end
// with one. nId is left unchanged on ERR_OXA_FAILED. Example: "OPTION_INT_MESSAGE_LOCALE" in the
// integer table gives 5, although it is that table's sixth row.
TResult GetOptionID(const STOptionName* pTable, const char* szName, uint32_t& nId) {
    if (pTable == nullptr || szName == nullptr) return ERR_OXA_FAILED;
    for (const STOptionName* pRow = pTable; pRow->szName != nullptr; ++pRow) {
        if (std::strcmp(pRow->szName, szName) == 0) {
            nId = pRow->nId;
            return 0;
        }
    }
    return ERR_OXA_FAILED;
}
