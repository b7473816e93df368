#pragma once
// The registry of built-in collector classes: their names, ids and factories, and
// the rules by which a class is found from a name that a user typed.

#include <cstdint>

#include "report/collector/xel_class.h"

// Rows of the registry in their fixed order; the count goes to `count`.
const XelClassRow* XelGetClassRegistry(int32_t* count);

// The first row with that id, or null.
const XelClassRow* FindClassRowById(uint32_t id);

// The row a typed name selects: the exact name (without regard to case), else the
// first row whose whole name matches tolerantly, else the first row one of whose
// parts after a '.' matches tolerantly. Null when none does.
const XelClassRow* FindClassRowByName(const char* name);

// Compares letters without regard to case and ignores blanks and underscores; where
// the names part, the two remaining tails still match when they are a plural pair
// such as ("", "s") or ("y", "ies").
bool ClassNamesMatch(const char* a, const char* b);

// Whether a row's class is offered on a system of this OS type (row availability
// flags: 0x10 needs OS type bit 1, 0x10000 is not offered where it is set). A row
// whose collector this build does not have is never available.
bool IsClassRowAvailable(const XelClassRow* row, uint32_t osType);
