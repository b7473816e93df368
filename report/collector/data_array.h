#pragma once
// CXelDataArray: a table of rows typed by definition records. Each row is one memory
// block: a header {int32 last used cell, uint64 used size, uint64 allocated size}, one
// 8-byte descriptor per column {uint32 data offset (0 = no value), uint32 length with
// bit 31 = error cell}, then the cell data, each value 8-byte aligned and kept in
// column order. Errors are thrown as CXelException.

#include <cstdarg>
#include <cstdint>

#include "report/base/block_array.h"
#include "report/base/time_value.h"
#include "report/collector/definition.h"

class CXelString8;
struct XelErrorInfo;
struct _XelVariant;

enum : int32_t {
    XEL_E_TABLE_BLOCK = 192,
    XEL_E_TABLE_ARG = 193,
    XEL_E_TABLE_INDEX = 194,
    XEL_E_TABLE_HAS_ROWS = 195,
    XEL_E_TABLE_SORT_COLUMN = 196,
    XEL_E_TABLE_LENGTH = 197,
    XEL_E_TABLE_TYPE = 198,
    XEL_E_TABLE_FIT = 199,
    XEL_E_TABLE_OFFSET = 200,
    XEL_E_TABLE_NO_COLUMNS = 201,
    XEL_E_TABLE_NULL_ROW = 202,
};

class CXelDataArray : public CXelPtrArray {
public:
    static constexpr uint32_t kErrorCell = 0x80000000;
    static constexpr int64_t kHeaderSize = 24;

    CXelDataArray() = default;
    ~CXelDataArray() override;

    virtual void SetColumns(const void* definitions, int32_t count, int32_t stride);
    int32_t GetColumnCount() const { return m_nColumns; }
    const XelDefinition& GetColumn(int32_t i) const;
    int32_t GetRowCount() const { return GetCount(); }

    int32_t AddRow(const void* data, uint64_t length, bool error = false);
    int32_t AddRow(const char* text);
    int32_t AddRow(const CXelString8& text);
    int32_t InsertRow(int32_t position, const void* data, uint64_t length, bool error = false);
    int32_t InsertRow(int32_t position, const char* text);
    void RemoveRows(int32_t first, int32_t count);
    void RemoveAllRows();

    void SetCell(int32_t row, int32_t column, const void* data, uint64_t length, bool error = false);
    void SetCellText(int32_t row, int32_t column, const char* text, int64_t length = -1);
    void SetCellString(int32_t row, int32_t column, const CXelString8& text);
    void SetCellError(int32_t row, int32_t column, int32_t code, uint32_t sub, const char* text);
    void SetCellError(int32_t row, int32_t column, const XelErrorInfo& error);
    void SetCellTime(int32_t row, int32_t column, const XelSystemTime* record, unsigned flags);
    void SetCellDate(int32_t row, int32_t column, const XelSystemTime* record, unsigned flags);
    // Values by column type: const char* (string), const void* + int64 length (binary
    // and arrays), int (boolean, int32, uint32), int64 (the other types). A negative row
    // adds a row; count < 0 takes every column from the first. Returns the row.
    int32_t SetRowValues(int32_t row, int32_t first, int32_t count, ...);
    int32_t SetRowValuesV(int32_t row, int32_t first, int32_t count, va_list args);

    // row -1: the current row. An error cell gives null unless isError is asked for.
    const void* GetCellData(int32_t row, int32_t column, uint32_t* length, bool* isError = nullptr) const;
    void GetCell(int32_t row, int32_t column, _XelVariant& out) const;

    int32_t MoveFirst();
    int32_t MoveNext();
    void SetCurrentRow(int32_t i);
    int32_t GetCurrentRowIndex() const { return m_nCurrent; }

    int32_t FindRow(const void* data, uint64_t length, int32_t column, int32_t from) const;
    int32_t FindRow(const char* text, int32_t column, int32_t from) const;
    int32_t FindRowText(const char* text, int32_t column, int32_t from) const;
    int32_t FindRowTexts(int32_t from, int32_t first, int32_t count, ...) const;
    bool RowMatchesTexts(int32_t row, int32_t first, int32_t count, ...) const;

    static int CompareCells(const XelDefinition& def, const void* a, uint64_t lengthA, const void* b,
                            uint64_t lengthB);
    int CompareRows(int32_t sortColumn, int32_t a, int32_t b) const;
    void Sort(bool ascending, int32_t column);
    void SwapRows(int32_t i, int32_t j);
    void SetSortColumn(int32_t column, bool ascending);
    int32_t InsertSorted(const void* data, uint64_t length, bool error, bool afterEquals);

protected:
    uint8_t* GetRowBlock(int32_t row) const;
    uint8_t* NewRowBlock() const;
    const XelDefinition* ColumnAt(int32_t i) const;
    void CheckColumnFits(int32_t column, uint64_t length, bool error) const;
    void StoreInBlock(int32_t row, int32_t column, const void* data, uint64_t length, bool error);
    bool RowMatchesTextsV(int32_t row, int32_t first, int32_t count, va_list args) const;
    int CompareBlocks(int32_t sortColumn, const uint8_t* a, const uint8_t* b) const;
    void SortRange(int32_t lo, int32_t hi, bool ascending, int32_t column);

    const uint8_t* m_pDefinitions = nullptr;
    int32_t m_nColumns = 0;
    int32_t m_nStride = 0;
    int32_t m_nCurrent = -1;
    uint8_t* m_pCurrentRow = nullptr;
    int32_t m_nSortColumn = 0;
    uint8_t m_bAscending = 1;
};

// Multi-part number order ("1.10" > "1.9", "1.2" == "1.2.0").
int CompareMultiNumber(const char* a, uint64_t lengthA, const char* b, uint64_t lengthB);
