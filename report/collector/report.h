#pragma once
// CXelReport: the result table of a collector class. Besides the rows of CXelDataArray
// it holds the class's single-valued properties (one variant per property definition)
// and the report-level error texts.

#include <cstdint>
#include <new>

#include "report/base/error.h"
#include "report/base/memory.h"
#include "report/base/string_array.h"
#include "report/collector/data_array.h"
#include "report/collector/variant.h"

enum : int32_t {
    XEL_E_RPT_STRIDE = 226,
    XEL_E_RPT_COLUMN_NAME = 228,
    XEL_E_RPT_PROPERTY_NAME = 230,
    XEL_E_RPT_PROPERTY_INDEX = 231,
    XEL_E_RPT_PROPERTIES_HAVE_VALUES = 232,
    XEL_E_RPT_NO_COLUMN = 233,
    XEL_E_RPT_NO_PROPERTY = 234,
    XEL_E_RPT_ROW_MODE = 235,
};

// Growable array of objects with a grow step; new elements are default-constructed,
// trailing ones destroyed when it shrinks. A negative size or index throws 194.
template <typename T, typename ARG>
class CXelArray : public CXelObject {
public:
    explicit CXelArray(int32_t growStep = 16) : m_nGrowStep(growStep <= 0 ? 16 : growStep) {}
    CXelArray(const CXelArray&) = delete;
    CXelArray& operator=(const CXelArray&) = delete;
    ~CXelArray() override { SetSize(0); }

    int32_t GetCount() const { return m_nCount; }
    int32_t GetCapacity() const { return m_nCapacity; }
    T& GetAt(int32_t i) const {
        if (i < 0 || i >= m_nCount) XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
        return m_pData[i];
    }
    T& operator[](int32_t i) const { return GetAt(i); }

    void SetSize(int32_t n) {
        if (n < 0) XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
        if (n == 0) {
            for (int32_t i = 0; i < m_nCount; ++i) m_pData[i].~T();
            xfree(m_pData);
            m_pData = nullptr;
            m_nCount = m_nCapacity = 0;
            return;
        }
        if (n > m_nCapacity) {
            const int32_t capacity = XelGrowCapacity(n, m_nGrowStep);
            T* data = static_cast<T*>(xmalloc(sizeof(T) * static_cast<size_t>(capacity)));
            for (int32_t i = 0; i < m_nCount; ++i) {
                new (&data[i]) T();
                data[i] = m_pData[i];
                m_pData[i].~T();
            }
            xfree(m_pData);
            m_pData = data;
            m_nCapacity = capacity;
        }
        for (int32_t i = m_nCount; i < n; ++i) new (&m_pData[i]) T();
        for (int32_t i = n; i < m_nCount; ++i) m_pData[i].~T();
        m_nCount = n;
    }
    void SetAtGrow(int32_t i, ARG value) {
        if (i < 0) XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
        if (i >= m_nCount) SetSize(i + 1);
        m_pData[i] = value;
    }
    T& ElementAtGrow(int32_t i) {
        if (i < 0) XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
        if (i >= m_nCount) SetSize(i + 1);
        return m_pData[i];
    }

private:
    T* m_pData = nullptr;
    int32_t m_nCount = 0;
    int32_t m_nCapacity = 0;
    int32_t m_nGrowStep;
};

class CXelReport : public CXelDataArray {
public:
    CXelReport() = default;
    ~CXelReport() override = default;

    void SetColumns(const void* definitions, int32_t count, int32_t stride) override;
    void SetProperties(const void* definitions, int32_t count, int32_t stride);
    const void* GetColumnDefinitions() const { return m_pDefinitions; }
    const void* GetPropertyDefinitions() const { return m_pProperties; }
    void SetDisplayColumnCount(int32_t n);
    int32_t GetDisplayColumnCount() const { return m_nDisplayColumns < 0 ? m_nColumns : m_nDisplayColumns; }

    int32_t GetPropertyCount() const { return m_nProperties; }
    const XelDefinition& GetPropertyDefinition(int32_t i) const;
    uint32_t GetColumnDisplayFlags(int32_t i) const { return GetColumn(i).displayFlags; }
    uint32_t GetPropertyDisplayFlags(int32_t i) const { return GetPropertyDefinition(i).displayFlags; }
    // kind 0: the key name; 1 and 2: the display name.
    void GetColumnName(int32_t i, CXelString8& out, int kind) const;
    void GetPropertyName(int32_t i, CXelString8& out, int kind) const;
    int32_t FindColumn(const char* name) const;
    int32_t FindProperty(const char* name) const;

    void SetProperty(int32_t i, const void* data, uint64_t length);
    void SetPropertyText(int32_t i, const char* text, int64_t length = -1);
    void SetPropertyString(int32_t i, const CXelString8& text);
    void SetPropertyVariant(int32_t i, const _XelVariant& value);
    void SetPropertyTime(int32_t i, const XelSystemTime* record, unsigned flags = 0);
    void SetPropertyDate(int32_t i, const XelSystemTime* record, unsigned flags = 0);
    void SetPropertyError(int32_t i, int32_t code, uint32_t sub, const char* text);
    void SetPropertyError(int32_t i, const XelErrorInfo& error);
    void GetProperty(int32_t i, _XelVariant& out) const;
    void GetPropertyByName(const char* name, _XelVariant& out) const;
    // The stored value (empty when none); no copy.
    const _XelVariant* PeekProperty(int32_t i) const;

    // Text of a value by the formatting rules, with the definition's format flags when
    // the low 28 bits of flags are zero; false with the plain error text for an error
    // cell or property.
    bool FormatCell(int32_t row, int32_t column, _XelVariant& out, uint32_t flags) const;
    bool FormatCurrentCell(int32_t column, _XelVariant& out, uint32_t flags) const {
        return FormatCell(-1, column, out, flags);
    }
    bool FormatProperty(int32_t i, _XelVariant& out, uint32_t flags) const;
    bool FormatPropertyByName(const char* name, _XelVariant& out, uint32_t flags) const;
    // String arrays of the formatted displayed cells of a row, and of all properties.
    void GetRowTexts(int32_t row, _XelVariant& out) const;
    void GetPropertyTexts(_XelVariant& out) const;
    // Mode low byte 0: GetRowTexts; 1: the row as a JSON object text (minified unless
    // mode has bit 31, {"$date": ...} dates with bit 30). Other modes throw 235.
    void GetRowJson(int32_t row, _XelVariant& out, uint32_t mode) const;

    void AddError(int32_t code, uint32_t sub, const char* text);
    void AddError(const XelErrorInfo& error);
    void AddErrorAndFree(XelErrorInfo* error);
    int32_t GetErrorCount() const { return m_errors.GetCount(); }
    void GetError(int32_t i, CXelString8& out) const { out = m_errors.GetAt(i); }
    void GetErrorVariant(int32_t i, _XelVariant& out) const;
    void JoinErrors(_XelVariant& out, const char* separator) const;

    // Property values to none, errors emptied, rows freed; the definitions stay.
    void Clear();

private:
    const XelDefinition* PropertyAt(int32_t i) const {
        return reinterpret_cast<const XelDefinition*>(static_cast<const uint8_t*>(m_pProperties) +
                                                      static_cast<int64_t>(i) * m_nPropertyStride);
    }
    bool HasPropertyValues() const;

    CXelArray<_CXelVariant, _CXelVariant&> m_values{16};
    CXelString8Array m_errors;
    const void* m_pProperties = nullptr;
    int32_t m_nProperties = 0;
    int32_t m_nPropertyStride = 0;
    int32_t m_nDisplayColumns = -1;
};
