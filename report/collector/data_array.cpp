/*
 * Implements a table whose rows are separately allocated blocks, each holding a header, one
 * offset/length descriptor per column, and the cell bytes packed behind them in column order on
 * 8-byte boundaries. Column types come from definition records that SetColumns keeps only by
 * pointer, and they must be set before any row exists. Every write goes through StoreInBlock,
 * which checks the value against its column type, moves later values up or grows the block, and
 * keeps the header's last and used fields current. Reads return pointers straight into a block, so
 * a pointer is valid only until that row is written again. A cursor, made of an index plus a
 * cached block pointer, is adjusted by inserts, removals, growth and sorting. Search helpers scan
 * rows one by one, while sorting and sorted insertion use the type-aware comparisons defined here.
 */
#include "report/collector/data_array.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "report/base/error.h"
#include "report/base/memory.h"
#include "report/base/string8.h"
#include "report/base/text.h"
#include "report/collector/variant.h"

namespace {

// Sits at the start of every row block; StoreInBlock rejects a block whose last is not below the
// column count or whose used lies outside descriptor end to allocated.
struct RowHeader {
    int32_t last;  // last used cell, -1 when none holds a value
    // Explicit filler so the layout is the 24 bytes that the static_assert and kHeaderSize expect.
    uint32_t pad;
    uint64_t used;       // end of the data that ends last
    uint64_t allocated;  // multiple of 64
};
static_assert(sizeof(RowHeader) == 24, "row header is 24 bytes");

// One per column, directly after the header; offset 0 can mean no value because real data always
// starts at or after the end of the descriptors.
struct CellDesc {
    uint32_t offset;  // 0: no value
    uint32_t length;  // bit 31: error cell
};

// Value starts are placed on these boundaries, e.g. 13 rounds to 16; block sizes use Round64, e.g.
// 72 rounds to 128.
constexpr uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
constexpr uint64_t Round64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

// These accessors reinterpret raw bytes and check nothing, so callers pass a block made by
// NewRowBlock.
RowHeader* Header(uint8_t* block) { return reinterpret_cast<RowHeader*>(block); }
const RowHeader* Header(const uint8_t* block) { return reinterpret_cast<const RowHeader*>(block); }
CellDesc* Cells(uint8_t* block) { return reinterpret_cast<CellDesc*>(block + sizeof(RowHeader)); }
const CellDesc* Cells(const uint8_t* block) { return reinterpret_cast<const CellDesc*>(block + sizeof(RowHeader)); }

// Fixed sizes of the scalar types; 0 for types that take any length.
uint32_t FixedLength(uint32_t type) {
    // Called by CheckColumnFits with the low type byte; types 4, 5 and the array codes fall to 0
    // and get their own length rules there.
    switch (type) {
        case 6: return 1;
        case 7:
        case 8: return 4;
        case 9:
        case 10:
        case 11:
        case 12: return 8;
        default: return 0;
    }
}

// Scalar codes 4 to 12 and the same codes with bit 0x80 set, which CompareCells handles as arrays.
bool KnownType(uint32_t type) { return (type >= 4 && type <= 12) || (type >= 132 && type <= 140); }

template <typename T>
T Load(const void* p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

int Sign(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Byte order first, then the shorter side is smaller: {1,2} < {1,2,0} and {1,3} > {1,2,9}; memcmp
// is never called when n is 0.
int CompareBytes(const void* a, uint64_t la, const void* b, uint64_t lb) {
    const uint64_t n = la < lb ? la : lb;
    int c = n == 0 ? 0 : memcmp(a, b, n);
    if (c != 0) return c < 0 ? -1 : 1;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Text of a stored string cell without its NUL.
uint64_t TextLength(const char* p, uint64_t length) {
    // Stops at the first NUL inside the stored length; a value without one counts in full.
    const void* nul = memchr(p, 0, length);
    return nul == nullptr ? length : static_cast<uint64_t>(static_cast<const char*>(nul) - p);
}

// Both sides are cut at their NUL so the stored terminator has no effect; other kinds compare
// case-insensitively over the common prefix, then shorter first, so "abc" equals "ABC" and "ab" <
// "abc".
int CompareText(uint32_t kind, const char* a, uint64_t la, const char* b, uint64_t lb) {
    la = TextLength(a, la);
    lb = TextLength(b, lb);
    if (kind == XEL_KIND_MULTI_NUMBER) return CompareMultiNumber(a, la, b, lb);
    const uint64_t n = la < lb ? la : lb;
    int c = n == 0 ? 0 : strncasecmp(a, b, n);
    if (c != 0) return c < 0 ? -1 : 1;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

int CompareScalar(uint32_t typeWord, const void* a, uint64_t la, const void* b, uint64_t lb) {
    // Only the low 7 bits pick the case, so an array element code such as 137 reaches the matching
    // scalar case 9 when CompareCells compares element by element; unknown codes compare equal.
    switch (typeWord & 0x7F) {
        case 4:
            return CompareText(XelStringKind(typeWord), static_cast<const char*>(a), la, static_cast<const char*>(b), lb);
        case 5:
            return CompareBytes(a, la, b, lb);
        case 6:
            // Single bytes compare as unsigned values through int subtraction, which cannot
            // overflow.
            return Sign(static_cast<int>(Load<uint8_t>(a)) - static_cast<int>(Load<uint8_t>(b)));
        case 7: {
            int32_t x = Load<int32_t>(a), y = Load<int32_t>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 8: {
            uint32_t x = Load<uint32_t>(a), y = Load<uint32_t>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 9:
        case 11:
        case 12: {
            int64_t x = Load<int64_t>(a), y = Load<int64_t>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 10: {
            uint64_t x = Load<uint64_t>(a), y = Load<uint64_t>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        default:
            return 0;
    }
}

// Reads the next decimal number of a text, skipping everything that is no digit.
bool NextNumber(const char*& p, const char* end, uint32_t& value) {
    while (p < end && (*p < '0' || *p > '9')) ++p;
    // No digit is left, so the caller treats the text as ended.
    if (p >= end) return false;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    return true;
}

}  // namespace

// Reads both texts one decimal run at a time; anything that is not a digit only separates runs, so
// "1-2" equals "1.2" and "01" equals "1", and two texts without digits compare equal.
int CompareMultiNumber(const char* a, uint64_t lengthA, const char* b, uint64_t lengthB) {
    const char* pa = a;
    const char* pb = b;
    const char* ea = a + lengthA;
    const char* eb = b + lengthB;
    for (;;) {
        uint32_t x = 0, y = 0;
        bool hasA = NextNumber(pa, ea, x);
        bool hasB = NextNumber(pb, eb, y);
        // Both texts ran out together and every pair was equal.
        if (!hasA && !hasB) return 0;
        if (!hasA || !hasB) {
            // The shorter text is smaller only when the longer one goes on with a non-zero part.
            const char*& p = hasA ? pa : pb;
            const char* e = hasA ? ea : eb;
            uint32_t v = hasA ? x : y;
            for (;;) {
                // Trace "1.2" vs "1.2.3": a runs out and b still has 3, so v is 3 and the result
                // is -1. For "1.2.0", v is 0, the next read fails and the result is 0.
                if (v != 0) return hasA ? 1 : -1;
                if (!NextNumber(p, e, v)) return 0;
            }
        }
        // Runs compare as unsigned numbers, not as text.
        if (x != y) return x < y ? -1 : 1;
    }
}

// Frees every row block; the definition records are only referenced and are not freed here.
CXelDataArray::~CXelDataArray() { RemoveAllRows(); }

// Row blocks are laid out for the column count, so the columns cannot change once a row exists.
// Only the pointer is kept, so the records must stay valid while the table uses them. A null
// pointer or a negative count gives zero columns, and NewRowBlock then throws for every row.
// stride is the byte distance between records and must be at least 4 when there are columns.
void CXelDataArray::SetColumns(const void* definitions, int32_t count, int32_t stride) {
    if (GetCount() > 0) XelThrow(XEL_E_TABLE_HAS_ROWS, 0, nullptr);
    if (count > 0 && stride < 4) XelThrow(XEL_E_TABLE_ARG, 0, nullptr);
    m_pDefinitions = static_cast<const uint8_t*>(definitions);
    m_nColumns = definitions == nullptr || count < 0 ? 0 : count;
    m_nStride = stride;
}

const XelDefinition* CXelDataArray::ColumnAt(int32_t i) const {
    // No bounds check here; callers check i first. The product is formed in 64 bits so index times
    // stride cannot overflow int32.
    return reinterpret_cast<const XelDefinition*>(m_pDefinitions + static_cast<int64_t>(i) * m_nStride);
}

const XelDefinition& CXelDataArray::GetColumn(int32_t i) const {
    if (i < 0 || i >= m_nColumns) XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    return *ColumnAt(i);
}

uint8_t* CXelDataArray::GetRowBlock(int32_t row) const {
    // Any negative row means the cursor row.
    if (row < 0) {
        if (m_pCurrentRow == nullptr) XelThrow(XEL_E_TABLE_NULL_ROW, 0, nullptr);
        return m_pCurrentRow;
    }
    auto* block = static_cast<uint8_t*>(GetAt(row));
    if (block == nullptr) XelThrow(XEL_E_TABLE_NULL_ROW, 0, nullptr);
    return block;
}

uint8_t* CXelDataArray::NewRowBlock() const {
    if (m_nColumns <= 0) XelThrow(XEL_E_TABLE_NO_COLUMNS, 0, nullptr);
    // Example with 3 columns: the descriptors end at 24 + 24 = 48 and the block gets Round64(24 +
    // 48) = 128 bytes, which leaves 80 bytes for values before the first growth.
    const uint64_t descEnd = kHeaderSize + 8 * static_cast<uint64_t>(m_nColumns);
    const uint64_t allocated = Round64(kHeaderSize + 16 * static_cast<uint64_t>(m_nColumns));
    auto* block = static_cast<uint8_t*>(xmalloc(allocated));
    // The data area is left uninitialised; it is read only through descriptors that StoreInBlock
    // fills.
    memset(block, 0, descEnd);
    Header(block)->last = -1;
    Header(block)->used = descEnd;
    Header(block)->allocated = allocated;
    return block;
}

// Inserts an empty row at position, which runs from 0 to the row count (the count appends), and
// stores the value in column 0 when length is nonzero.
int32_t CXelDataArray::InsertRow(int32_t position, const void* data, uint64_t length, bool error) {
    if (position < 0 || position > GetCount()) XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    // The value is checked against column 0 before anything is allocated, so a bad value throws
    // with the table unchanged.
    if (length > 0) CheckColumnFits(0, length, error);
    uint8_t* block = NewRowBlock();
    // If the pointer array cannot take the block, the block is freed before the exception goes on.
    try {
        CXelPtrArray::InsertAt(position, block);
    } catch (...) {
        xfree(block);
        throw;
    }
    // Keeps the cursor index on the same row when a row goes in at or before it; the cached block
    // pointer needs no change, and a cursor of -1 stays -1.
    if (m_nCurrent >= position) ++m_nCurrent;
    if (length > 0) StoreInBlock(position, 0, data, length, error);
    return position;
}

int32_t CXelDataArray::AddRow(const void* data, uint64_t length, bool error) {
    return InsertRow(GetCount(), data, length, error);
}

int32_t CXelDataArray::AddRow(const char* text) {
    // The length counts the NUL so the stored string keeps its terminator; a null text adds an
    // empty row.
    return AddRow(text, text == nullptr ? 0 : strlen(text) + 1, false);
}

int32_t CXelDataArray::AddRow(const CXelString8& text) {
    return AddRow(text.c_str(), static_cast<uint64_t>(text.GetLength()) + 1, false);
}

int32_t CXelDataArray::InsertRow(int32_t position, const char* text) {
    return InsertRow(position, text, text == nullptr ? 0 : strlen(text) + 1, false);
}

void CXelDataArray::RemoveRows(int32_t first, int32_t count) {
    // The range must hold at least one row inside the table; count is compared against GetCount()
    // - first, so first + count cannot overflow.
    if (count <= 0 || first < 0 || first >= GetCount() || count > GetCount() - first) {
        XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    }
    for (int32_t i = first; i < first + count; ++i) xfree(GetAt(i));
    CXelPtrArray::RemoveAt(first, count);
    // The cursor is cleared even when it was outside the range, because the indices behind the
    // range shift.
    m_nCurrent = -1;
    m_pCurrentRow = nullptr;
}

void CXelDataArray::RemoveAllRows() {
    for (int32_t i = 0; i < GetCount(); ++i) xfree(CXelPtrArray::GetAt(i));
    CXelPtrArray::RemoveAll();
    m_nCurrent = -1;
    m_pCurrentRow = nullptr;
}

void CXelDataArray::CheckColumnFits(int32_t column, uint64_t length, bool error) const {
    if (column < 0 || column >= m_nColumns) XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    // Bit 31 of a stored length is the error flag, so lengths are limited to 31 bits.
    if (length > 0x7FFFFFFF) XelThrow(XEL_E_TABLE_LENGTH, 0, nullptr);
    const uint32_t type = ColumnAt(column)->type & 0xFF;
    if (!KnownType(type)) XelThrow(XEL_E_TABLE_TYPE, type, nullptr);
    // Error cells hold error text, so a column of any type accepts them.
    if (error) return;
    const uint32_t fixed = FixedLength(type);
    bool fits = true;
    // A type 7 column takes exactly 4 bytes, types 135 and 136 take multiples of 4, types 137 to
    // 140 take multiples of 8, and types 4, 5, 132, 133 and 134 take any length.
    if (fixed != 0) {
        fits = length == fixed;
    } else if (type == 135 || type == 136) {
        fits = length % 4 == 0;
    } else if (type >= 137) {
        fits = length % 8 == 0;
    }
    if (!fits) XelThrow(XEL_E_TABLE_FIT, type, nullptr);
}

// Writes one cell (row < 0 is the cursor row) and keeps the values packed in column order: a new
// or longer value moves later columns' data up, the block grows when needed, and last and used are
// updated. Null data stores zeros. data must not point into this row's block, because the block
// can move before the copy.
void CXelDataArray::StoreInBlock(int32_t row, int32_t column, const void* data, uint64_t length, bool error) {
    uint8_t* block = GetRowBlock(row);
    if (column < 0 || column >= m_nColumns) XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    RowHeader* h = Header(block);
    CellDesc* cells = Cells(block);
    const uint64_t descEnd = kHeaderSize + 8 * static_cast<uint64_t>(m_nColumns);
    // A header that disagrees with the column count or with its own sizes is rejected before any
    // offset is used.
    if (h->last >= m_nColumns || h->used < descEnd || h->used > h->allocated) XelThrow(XEL_E_TABLE_BLOCK, 0, nullptr);

    // Length 0 clears the cell; used is not lowered here, and the bytes are reused when a later
    // store lands on them.
    if (length == 0) {
        cells[column] = CellDesc{0, 0};
        // When the last value is removed, last falls back to the nearest earlier column that holds
        // a value, or to -1.
        if (column == h->last) {
            int32_t last = column - 1;
            while (last >= 0 && cells[last].offset == 0) --last;
            h->last = last;
        }
        return;  // the bytes stay in the block
    }
    CheckColumnFits(column, length, error);

    // b is the room the value takes so that the next value stays 8-aligned; 13 bytes take 16.
    const uint64_t b = Round8(length);
    auto dataEnd = [&](int32_t i) { return static_cast<uint64_t>(cells[i].offset) + (cells[i].length & 0x7FFFFFFF); };
    uint64_t e = 0;
    uint64_t moveFrom = 0;  // start of the data that moves up; 0 when nothing moves
    uint64_t shift = 0;
    int32_t next = -1;
    // next is the first later column holding a value; only columns up to last can hold one.
    for (int32_t i = column + 1; i <= h->last; ++i) {
        if (cells[i].offset != 0) {
            next = i;
            break;
        }
    }
    if (next < 0) {
        // Nothing stored behind this column: the value goes in place or behind the data before it.
        if (cells[column].offset != 0) {
            e = cells[column].offset;
        } else {
            int32_t before = column - 1;
            while (before >= 0 && cells[before].offset == 0) --before;
            // The value goes after the previous value's end rounded up to 8: a value at 48 of
            // length 5 ends at 53, so this one starts at 56.
            e = before < 0 ? descEnd : Round8(dataEnd(before));
        }
    } else {
        // A replaced value keeps its old offset, and a new value takes next's place. Data from c
        // onward moves up only if the value would run into it: an old value at 64 (5 bytes), next
        // at 72 and a new length of 12 give b = 16, so the shift is 64 + 16 - 72 = 8 and next
        // moves to 80. A shorter value leaves a gap.
        const uint64_t c = cells[next].offset;
        e = cells[column].offset != 0 ? cells[column].offset : c;
        if (e + b > c) {
            moveFrom = c;
            shift = e + b - c;
        }
    }
    // The new end of data is used plus the shift when data moves, otherwise the larger of used and
    // the new value's end.
    uint64_t end = moveFrom != 0 ? h->used + shift : (e + length > h->used ? e + length : h->used);
    // Offsets are 32-bit, so the data cannot reach past 4 GiB.
    if (end > 0xFFFFFFFFull) XelThrow(XEL_E_TABLE_OFFSET, 0, nullptr);
    // The block may move, so the array slot and, for the cursor row, the cached pointer are
    // updated, and h and cells are read again from the new address.
    if (end > h->allocated) {
        const uint64_t allocated = Round64(end);
        block = static_cast<uint8_t*>(xrealloc(block, allocated));
        CXelPtrArray::SetAt(row < 0 ? m_nCurrent : row, block);
        if (row < 0 || row == m_nCurrent) m_pCurrentRow = block;
        h = Header(block);
        cells = Cells(block);
        h->allocated = allocated;
    }
    if (moveFrom != 0) {
        // Moves everything from next to the end of data in one step, then adds the shift to each
        // later offset. The shift is a multiple of 8 because e and c are both 8-aligned, so
        // alignment is kept.
        memmove(block + moveFrom + shift, block + moveFrom, h->used - moveFrom);
        for (int32_t i = next; i <= h->last; ++i) {
            if (cells[i].offset != 0) cells[i].offset += static_cast<uint32_t>(shift);
        }
    }
    cells[column].offset = static_cast<uint32_t>(e);
    // The error flag goes into bit 31, which CheckColumnFits keeps free.
    cells[column].length = static_cast<uint32_t>(length) | (error ? kErrorCell : 0);
    if (data != nullptr) {
        memcpy(block + e, data, length);
    } else {
        memset(block + e, 0, length);
    }
    if (column > h->last) h->last = column;
    // used is recomputed from every value's end rather than adjusted, so shortening the final
    // value also lowers it.
    uint64_t used = descEnd;
    for (int32_t i = 0; i <= h->last; ++i) {
        if (cells[i].offset != 0 && dataEnd(i) > used) used = dataEnd(i);
    }
    h->used = used;
}

void CXelDataArray::SetCell(int32_t row, int32_t column, const void* data, uint64_t length, bool error) {
    StoreInBlock(row, column, data, length, error);
}

// A negative length measures the text with strlen; a null text clears the cell.
void CXelDataArray::SetCellText(int32_t row, int32_t column, const char* text, int64_t length) {
    if (text == nullptr) {
        StoreInBlock(row, column, nullptr, 0, false);
        return;
    }
    const uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    // n + 1 must still fit the 31-bit length limit.
    if (n >= 0x7FFFFFFF) XelThrow(XEL_E_TABLE_LENGTH, 0, nullptr);
    // The text and its NUL go in as one value; copy first in case the text lies in the row.
    CXelString8 copy(text, static_cast<int64_t>(n));
    StoreInBlock(row, column, copy.c_str(), n + 1, false);
}

void CXelDataArray::SetCellString(int32_t row, int32_t column, const CXelString8& text) {
    SetCellText(row, column, text.c_str(), text.GetLength());
}

// Formats into a local buffer and stores the result with its NUL as an error cell; a negative
// result from FormatErrorText stores a single byte of the buffer.
void CXelDataArray::SetCellError(int32_t row, int32_t column, int32_t code, uint32_t sub, const char* text) {
    char buffer[kXelErrorTextSize];
    int64_t n = FormatErrorText(buffer, sizeof(buffer), code, sub, text);
    StoreInBlock(row, column, buffer, static_cast<uint64_t>(n < 0 ? 0 : n) + 1, true);
}

void CXelDataArray::SetCellError(int32_t row, int32_t column, const XelErrorInfo& error) {
    SetCellError(row, column, error.m_nCode, error.m_nSubCode, error.m_szText);
}

void CXelDataArray::SetCellTime(int32_t row, int32_t column, const XelSystemTime* record, unsigned flags) {
    // A null record or year 0 counts as no time and clears the cell.
    if (record == nullptr || record->wYear == 0) {
        StoreInBlock(row, column, nullptr, 0, false);
        return;
    }
    // Only bit 0 of flags is passed on. The 8-byte result fits only columns whose length rule
    // allows 8 bytes, such as types 9 to 12; other columns throw a fit error.
    const int64_t ticks = SystemTimeToXelTime(*record, (flags & 1) != 0);
    StoreInBlock(row, column, &ticks, 8, false);
}

void CXelDataArray::SetCellDate(int32_t row, int32_t column, const XelSystemTime* record, unsigned flags) {
    if (record == nullptr || record->wYear == 0) {
        StoreInBlock(row, column, nullptr, 0, false);
        return;
    }
    XelSystemTime date = *record;
    // Drops the time of day so that only the date reaches SetCellTime.
    date.wHour = date.wMinute = date.wSecond = date.wMilliseconds = 0;
    SetCellTime(row, column, &date, flags);
}

int32_t CXelDataArray::SetRowValues(int32_t row, int32_t first, int32_t count, ...) {
    va_list args;
    // va_end must run on every path, so an exception is caught, the list is closed and the
    // exception is rethrown.
    va_start(args, count);
    try {
        row = SetRowValuesV(row, first, count, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return row;
}

int32_t CXelDataArray::SetRowValuesV(int32_t row, int32_t first, int32_t count, va_list args) {
    if (count < 0) count = m_nColumns - first;
    if (first < 0 || count <= 0 || first >= m_nColumns || count > m_nColumns - first) {
        XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    }
    // Every type is checked before any argument is read or any row is added, so an unknown type
    // throws with the table unchanged.
    for (int32_t i = first; i < first + count; ++i) {
        if (!KnownType(ColumnAt(i)->type & 0xFF)) XelThrow(XEL_E_TABLE_TYPE, ColumnAt(i)->type & 0xFF, nullptr);
    }
    bool added = false;
    for (int32_t i = first; i < first + count; ++i) {
        const uint32_t type = ColumnAt(i)->type & 0xFF;
        const void* data = nullptr;
        uint64_t length = 0;
        uint8_t b = 0;
        int32_t v32 = 0;
        int64_t v64 = 0;
        // Each branch reads exactly the arguments its column type takes, so the caller's arguments
        // must follow the column types in order. A null text clears the cell; otherwise its NUL is
        // stored.
        if (type == 4) {
            const char* text = va_arg(args, const char*);
            data = text;
            length = text == nullptr ? 0 : strlen(text) + 1;
        } else if (type == 6) {
            // Any nonzero int becomes 1.
            b = va_arg(args, int) != 0 ? 1 : 0;
            data = &b;
            length = 1;
        } else if (type == 7 || type == 8) {
            v32 = va_arg(args, int);
            data = &v32;
            length = 4;
        } else if (type >= 9 && type <= 12) {
            v64 = va_arg(args, int64_t);
            data = &v64;
            length = 8;
        } else {
            // A null pointer or a negative length stores nothing.
            data = va_arg(args, const void*);
            const int64_t n = va_arg(args, int64_t);
            length = data == nullptr || n < 0 ? 0 : static_cast<uint64_t>(n);
        }
        // A negative row adds one row at the first value. For column 0 the value goes in through
        // AddRow and the store is skipped; otherwise an empty row is added and filled below.
        // Values stored before a later column throws stay in place.
        if (row < 0 && !added) {
            row = i == 0 ? AddRow(data, length, false) : AddRow(nullptr, 0, false);
            added = true;
            if (i == 0) continue;
        }
        StoreInBlock(row, i, data, length, false);
    }
    return row;
}

// Returns a pointer into the row block and the length without the error flag; the pointer is valid
// only until that row is written, since a store can move the block.
const void* CXelDataArray::GetCellData(int32_t row, int32_t column, uint32_t* length, bool* isError) const {
    // The outputs are reset first so they read 0 and false whenever null is returned.
    if (length != nullptr) *length = 0;
    if (isError != nullptr) *isError = false;
    const uint8_t* block = GetRowBlock(row);
    if (column < 0 || column >= m_nColumns) XelThrow(XEL_E_TABLE_INDEX, 0, nullptr);
    const CellDesc& cell = Cells(block)[column];
    // A value counts only if its offset is set and its column is not past last.
    if (cell.offset == 0 || column > Header(block)->last) return nullptr;
    const bool err = (cell.length & kErrorCell) != 0;
    if (err && isError == nullptr) return nullptr;
    if (isError != nullptr) *isError = err;
    if (length != nullptr) *length = cell.length & 0x7FFFFFFF;
    return block + cell.offset;
}

// Converts a cell to a variant: no value becomes null, an error cell becomes its text, type 4
// becomes a string, and every other type goes to Set with the column's full type word.
void CXelDataArray::GetCell(int32_t row, int32_t column, _XelVariant& out) const {
    uint32_t length = 0;
    bool err = false;
    const void* data = GetCellData(row, column, &length, &err);
    if (data == nullptr) {
        XelThrowIfError(out.SetNull());
        return;
    }
    const char* text = static_cast<const char*>(data);
    if (err) {
        // Text lengths exclude the stored NUL.
        XelThrowIfError(out.SetErrorText(text, static_cast<int64_t>(TextLength(text, length))));
        return;
    }
    const uint32_t typeWord = ColumnAt(column)->type;
    if ((typeWord & 0xFF) == 4) {
        XelThrowIfError(out.SetString(text, static_cast<int64_t>(TextLength(text, length))));
        out.m_nType = typeWord;  // keep the string kind
        return;
    }
    XelThrowIfError(out.Set(typeWord, data, length));
}

// Returns 0 when the cursor lands on a row; on an empty table the cursor is cleared and 8 is
// returned.
int32_t CXelDataArray::MoveFirst() {
    if (GetCount() == 0) {
        m_nCurrent = -1;
        m_pCurrentRow = nullptr;
        return 8;
    }
    SetCurrentRow(0);
    return 0;
}

int32_t CXelDataArray::MoveNext() {
    // From -1 this moves to row 0. Past the end the index is left at the row count, so further
    // calls keep returning 8 until MoveFirst.
    if (m_nCurrent + 1 >= GetCount()) {
        m_nCurrent = GetCount();
        m_pCurrentRow = nullptr;
        return 8;
    }
    SetCurrentRow(m_nCurrent + 1);
    return 0;
}

void CXelDataArray::SetCurrentRow(int32_t i) {
    // Sets the index and cached pointer together; the index is not range-checked here.
    m_pCurrentRow = static_cast<uint8_t*>(GetAt(i));
    m_nCurrent = i;
}

// Scans from from (a negative value starts at 0) for a cell whose bytes and length match exactly;
// error cells never match because GetCellData hides them.
int32_t CXelDataArray::FindRow(const void* data, uint64_t length, int32_t column, int32_t from) const {
    if (data == nullptr || length == 0) return -1;
    for (int32_t r = from < 0 ? 0 : from; r < GetCount(); ++r) {
        uint32_t n = 0;
        const void* cell = GetCellData(r, column, &n);
        if (cell != nullptr && n == length && memcmp(cell, data, length) == 0) return r;
    }
    return -1;
}

int32_t CXelDataArray::FindRow(const char* text, int32_t column, int32_t from) const {
    // The NUL is part of the length, so only a stored value with the same text and its terminator
    // matches.
    return text == nullptr ? -1 : FindRow(text, strlen(text) + 1, column, from);
}

// Matches case-insensitively on the text before the stored NUL, so "abc" finds "ABC"; an empty or
// null text finds nothing.
int32_t CXelDataArray::FindRowText(const char* text, int32_t column, int32_t from) const {
    if (text == nullptr || *text == '\0') return -1;
    const uint64_t n = strlen(text);
    for (int32_t r = from < 0 ? 0 : from; r < GetCount(); ++r) {
        uint32_t length = 0;
        const char* cell = static_cast<const char*>(GetCellData(r, column, &length));
        if (cell != nullptr && TextLength(cell, length) == n && strncasecmp(cell, text, n) == 0) return r;
    }
    return -1;
}

// Checks count consecutive columns from first against the texts in order, case-insensitively. A
// null text needs a cell with no value, and error cells count as no value. A count of 0 or less
// matches.
bool CXelDataArray::RowMatchesTextsV(int32_t row, int32_t first, int32_t count, va_list args) const {
    bool match = true;
    for (int32_t i = 0; i < count; ++i) {
        const char* text = va_arg(args, const char*);
        // After a mismatch the remaining texts are still read, but their columns are not looked
        // up.
        if (!match) continue;
        uint32_t length = 0;
        const char* cell = static_cast<const char*>(GetCellData(row, first + i, &length));
        if (text == nullptr) {
            match = cell == nullptr;
        } else {
            const uint64_t n = strlen(text);
            match = cell != nullptr && TextLength(cell, length) == n && strncasecmp(cell, text, n) == 0;
        }
    }
    return match;
}

// A fresh va_list is started for each row because RowMatchesTextsV consumes it.
int32_t CXelDataArray::FindRowTexts(int32_t from, int32_t first, int32_t count, ...) const {
    for (int32_t r = from < 0 ? 0 : from; r < GetCount(); ++r) {
        va_list args;
        va_start(args, count);
        bool match = RowMatchesTextsV(r, first, count, args);
        va_end(args);
        if (match) return r;
    }
    return -1;
}

bool CXelDataArray::RowMatchesTexts(int32_t row, int32_t first, int32_t count, ...) const {
    va_list args;
    va_start(args, count);
    bool match = RowMatchesTextsV(row, first, count, args);
    va_end(args);
    return match;
}

// Orders two cell values by column type; null sorts before any value and two nulls are equal.
int CXelDataArray::CompareCells(const XelDefinition& def, const void* a, uint64_t lengthA, const void* b,
                                uint64_t lengthB) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    const uint32_t type = def.type & 0xFF;
    // Without bit 0x80 the full type word is passed on, so CompareText can read the string kind
    // from it.
    if ((type & 0x80) == 0) return CompareScalar(def.type, a, lengthA, b, lengthB);
    // Packed arrays compare element by element, 132 as text and 133 as bytes, then by element
    // count.
    if (type == 132 || type == 133) {
        int32_t na = 0, nb = 0;
        (void)GetArrayCount(a, static_cast<uint32_t>(lengthA), &na);  // a malformed array counts as empty
        (void)GetArrayCount(b, static_cast<uint32_t>(lengthB), &nb);
        for (int32_t i = 0; i < na && i < nb; ++i) {
            const void* ea = nullptr;
            const void* eb = nullptr;
            uint32_t la = 0, lb = 0;
            (void)GetPackedElement(a, static_cast<uint32_t>(lengthA), i, &ea, &la);
            (void)GetPackedElement(b, static_cast<uint32_t>(lengthB), i, &eb, &lb);
            int c = type == 132 ? CompareText(XelStringKind(def.type), static_cast<const char*>(ea), la,
                                              static_cast<const char*>(eb), lb)
                                : CompareBytes(ea, la, eb, lb);
            if (c != 0) return c;
        }
        return na < nb ? -1 : (na > nb ? 1 : 0);
    }
    // Type 134 has 1-byte elements, 135 and 136 have 4-byte elements, and 137 to 140 have 8-byte
    // elements. A trailing partial element is ignored, so 20 bytes of type 137 are two elements.
    // Lengths 16 and 24 with equal first two elements give -1.
    const uint64_t size = type == 134 ? 1 : (type <= 136 ? 4 : 8);
    const uint64_t na = lengthA / size, nb = lengthB / size;
    const uint32_t scalar = type & 0x7F;
    for (uint64_t i = 0; i < na && i < nb; ++i) {
        int c = CompareScalar(scalar, static_cast<const uint8_t*>(a) + i * size, size,
                              static_cast<const uint8_t*>(b) + i * size, size);
        if (c != 0) return c;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Row order used by Sort: the sort column first, then every other column in index order as
// tie-breakers. Error cells and empty cells count as null. A sortColumn outside the columns skips
// the first step.
int CXelDataArray::CompareBlocks(int32_t sortColumn, const uint8_t* a, const uint8_t* b) const {
    if (a == b) return 0;
    auto cell = [&](const uint8_t* block, int32_t i, uint64_t& length) -> const void* {
        const CellDesc& d = Cells(block)[i];
        if (d.offset == 0 || i > Header(block)->last || (d.length & kErrorCell) != 0) return nullptr;
        length = d.length & 0x7FFFFFFF;
        return block + d.offset;
    };
    auto compareAt = [&](int32_t i) {
        uint64_t la = 0, lb = 0;
        const void* ca = cell(a, i, la);
        const void* cb = cell(b, i, lb);
        return CompareCells(*ColumnAt(i), ca, la, cb, lb);
    };
    if (sortColumn >= 0 && sortColumn < m_nColumns) {
        int c = compareAt(sortColumn);
        if (c != 0) return c;
    }
    for (int32_t i = 0; i < m_nColumns; ++i) {
        if (i == sortColumn) continue;
        int c = compareAt(i);
        if (c != 0) return c;
    }
    return 0;
}

// Row -1 compares the cursor row.
int CXelDataArray::CompareRows(int32_t sortColumn, int32_t a, int32_t b) const {
    return CompareBlocks(sortColumn, GetRowBlock(a), GetRowBlock(b));
}

// Swaps only the block pointers; the cursor index and cached pointer are left as they are.
void CXelDataArray::SwapRows(int32_t i, int32_t j) {
    void* a = CXelPtrArray::GetAt(i);
    void* b = CXelPtrArray::GetAt(j);
    CXelPtrArray::SetAt(i, b);
    CXelPtrArray::SetAt(j, a);
}

// Quicksort over rows lo to hi with the first row as pivot. In ascending order i skips rows not
// above the pivot and j skips rows above it, and out-of-place pairs are swapped. The pivot then
// moves to j, with smaller or equal rows before it and larger rows after it. Descending order
// flips both tests.
void CXelDataArray::SortRange(int32_t lo, int32_t hi, bool ascending, int32_t column) {
    while (lo < hi) {
        // The pivot pointer stays valid because slot lo is not touched until the final swap.
        const auto* pivot = static_cast<const uint8_t*>(CXelPtrArray::GetAt(lo));
        auto cmp = [&](int32_t i) { return CompareBlocks(column, static_cast<const uint8_t*>(CXelPtrArray::GetAt(i)), pivot); };
        int32_t i = lo + 1;
        int32_t j = hi;
        for (;;) {
            while (i <= j && (ascending ? cmp(i) <= 0 : cmp(i) >= 0)) ++i;
            while (j >= i && (ascending ? cmp(j) > 0 : cmp(j) < 0)) --j;
            if (i >= j) break;
            SwapRows(i, j);
            ++i;
            --j;
        }
        SwapRows(lo, j);
        // Recurse into the smaller side so that the stack stays shallow on sorted input.
        if (j - lo < hi - j) {
            SortRange(lo, j - 1, ascending, column);
            lo = j + 1;
        } else {
            SortRange(j + 1, hi, ascending, column);
            hi = j - 1;
        }
    }
}

// Uses the column and direction given here, not those set by SetSortColumn. The cursor keeps its
// index, so its cached pointer is reloaded and may now refer to a different row.
void CXelDataArray::Sort(bool ascending, int32_t column) {
    SortRange(0, GetCount() - 1, ascending, column);
    if (m_nCurrent >= 0 && m_nCurrent < GetCount()) m_pCurrentRow = static_cast<uint8_t*>(CXelPtrArray::GetAt(m_nCurrent));
}

void CXelDataArray::SetSortColumn(int32_t column, bool ascending) {
    // Stores the column and direction that InsertSorted uses.
    if (column < 0 || column >= m_nColumns) XelThrow(XEL_E_TABLE_SORT_COLUMN, 0, nullptr);
    m_nSortColumn = column;
    m_bAscending = ascending ? 1 : 0;
}

// Binary search for the insertion point, assuming the rows are already ordered by the sort column
// in the stored direction. Only that column is compared, unlike in CompareBlocks.
int32_t CXelDataArray::InsertSorted(const void* data, uint64_t length, bool error, bool afterEquals) {
    if (m_nSortColumn < 0 || m_nSortColumn >= m_nColumns) XelThrow(XEL_E_TABLE_SORT_COLUMN, 0, nullptr);
    const XelDefinition& def = *ColumnAt(m_nSortColumn);
    // An error value or an empty value is searched for as null, which sorts first in ascending
    // order.
    const void* key = error || length == 0 ? nullptr : data;
    // Ascending with afterEquals true gives after true, so the row goes behind the last equal key.
    // Descending flips this: afterEquals true gives after false, so the row goes before the first
    // equal key.
    const bool after = afterEquals == (m_bAscending != 0);
    int32_t lo = 0;
    int32_t hi = GetCount();
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        uint32_t n = 0;
        const void* cell = GetCellData(mid, m_nSortColumn, &n);
        int c = CompareCells(def, key, length, cell, n);
        // Negating the result lets the same search serve descending order.
        if (m_bAscending == 0) c = -c;
        if (c > 0 || (c == 0 && after)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The row is inserted empty and then filled through StoreInBlock, because InsertRow fills only
    // column 0 and the sort column may be another.
    const int32_t row = InsertRow(lo, nullptr, 0, false);
    if (length > 0) StoreInBlock(row, m_nSortColumn, data, length, error);
    return row;
}
