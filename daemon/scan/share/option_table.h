#pragma once
// Names of the engine options that clients set, mapped to the engine's ids.
// One table per option kind, searched in row order and closed by an end row.

#include <cstddef>
#include <cstdint>

#include "engine-frontend/include/oxa.h"

struct STOptionName {
    uint32_t nId;
    const char* szName;
};

constexpr uint32_t OPTION_TABLE_END_ID = 65535;

// Rows with their end row.
constexpr size_t BIT_OPTION_ROWS = 21 + 1;
constexpr size_t INT_OPTION_ROWS = 8 + 1;
constexpr size_t STR_OPTION_ROWS = 10 + 1;

extern const STOptionName g_stBitOptionNames[BIT_OPTION_ROWS];
extern const STOptionName g_stIntOptionNames[INT_OPTION_ROWS];
extern const STOptionName g_stStrOptionNames[STR_OPTION_ROWS];

// The id of the first row whose name equals szName exactly (case-sensitive):
// 0 and nId set, or ERR_OXA_FAILED when the table has no such name (a null
// table or name counts as no such name).
TResult GetOptionID(const STOptionName* pTable, const char* szName, uint32_t& nId);
