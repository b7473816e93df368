/*
 * Implements the property, formatting and error side of CXelReport on top of CXelDataArray's rows.
 * Column and property definitions are caller-owned arrays walked with a byte stride; after their
 * names are checked, only the pointer, count and stride are kept. Property values sit in m_values
 * by definition index and grow on first write, so an unset slot reads as empty. Each property
 * accessor first range-checks through GetPropertyDefinition, and Clear resets values, errors and
 * rows while the definitions stay.
 */
#include "report/collector/report.h"

#include <strings.h>

#include <cstring>

#include "report/base/string8.h"
#include "report/base/text.h"
#include "report/base/trace.h"
#include "report/collector/format.h"

namespace {

// A null name is rejected here rather than passed to IsClassNameValid, so a definition without a
// key name fails the check.
bool IsKeyNameValid(const char* name) { return name != nullptr && IsClassNameValid(name); }

// Each entry is read as an XelDefinition header at i times stride bytes, e.g. stride 48 puts entry
// 2 at byte 96. The first invalid name throws code, with its index as sub-code and the name as
// text.
void CheckNames(const void* definitions, int32_t count, int32_t stride, int32_t code) {
    for (int32_t i = 0; i < count; ++i) {
        const auto* def = reinterpret_cast<const XelDefinition*>(static_cast<const uint8_t*>(definitions) +
                                                                 static_cast<int64_t>(i) * stride);
        if (!IsKeyNameValid(def->name)) XelThrow(code, static_cast<uint32_t>(i), def->name);
    }
}

// Kind 0 yields the raw key name, with null turned into an empty string; every other kind yields
// the display name.
void NameOf(const XelDefinition& def, CXelString8& out, int kind) {
    if (kind == 0) {
        out = def.name == nullptr ? "" : def.name;
    } else {
        out = GetDefinitionDisplayName(def);
    }
}

}  // namespace

// A stride below 32 throws before any name is read, while a null or empty set skips both checks
// and goes straight to the base class. The display count is reset to -1 so that
// GetDisplayColumnCount follows the new column count.
void CXelReport::SetColumns(const void* definitions, int32_t count, int32_t stride) {
    if (definitions != nullptr && count > 0) {
        if (stride < 32) XelThrow(XEL_E_RPT_STRIDE, 0, nullptr);
        CheckNames(definitions, count, stride, XEL_E_RPT_COLUMN_NAME);
    }
    CXelDataArray::SetColumns(definitions, count, stride);
    m_nDisplayColumns = -1;
}

void CXelReport::SetProperties(const void* definitions, int32_t count, int32_t stride) {
    if (definitions != nullptr && count > 0) {
        if (stride < 32) XelThrow(XEL_E_RPT_STRIDE, 0, nullptr);
        CheckNames(definitions, count, stride, XEL_E_RPT_PROPERTY_NAME);
    }
    // Definitions cannot be replaced while a stored value is non-empty, so the SetSize(0) below
    // only ever drops empty slots.
    if (HasPropertyValues()) XelThrow(XEL_E_RPT_PROPERTIES_HAVE_VALUES, 0, nullptr);
    m_values.SetSize(0);
    m_pProperties = definitions;
    // A negative count is kept as zero properties; the stride is stored as given.
    m_nProperties = definitions == nullptr || count < 0 ? 0 : count;
    m_nPropertyStride = stride;
}

// Any slot whose type is not XEL_VT_EMPTY counts, including errors stored by SetPropertyError.
bool CXelReport::HasPropertyValues() const {
    for (int32_t i = 0; i < m_values.GetCount(); ++i) {
        if (m_values[i].GetType() != XEL_VT_EMPTY) return true;
    }
    return false;
}

void CXelReport::SetDisplayColumnCount(int32_t n) {
    // A count equal to the column count is allowed. A negative one is stored and makes
    // GetDisplayColumnCount fall back to all columns.
    if (n > m_nColumns) XelThrow(XEL_E_TABLE_SORT_COLUMN, 0, nullptr);
    m_nDisplayColumns = n;
}

// Every property accessor calls this first, so an out-of-range index throws before m_values is
// touched or grown.
const XelDefinition& CXelReport::GetPropertyDefinition(int32_t i) const {
    if (i < 0 || i >= m_nProperties) XelThrow(XEL_E_RPT_PROPERTY_INDEX, 0, nullptr);
    return *PropertyAt(i);
}

void CXelReport::GetColumnName(int32_t i, CXelString8& out, int kind) const { NameOf(GetColumn(i), out, kind); }

void CXelReport::GetPropertyName(int32_t i, CXelString8& out, int kind) const {
    NameOf(GetPropertyDefinition(i), out, kind);
}

// Matching ignores case and skips unnamed columns. A null or unknown name throws, unlike
// FindProperty, which returns -1 and leaves the throw to its callers.
int32_t CXelReport::FindColumn(const char* name) const {
    for (int32_t i = 0; name != nullptr && i < m_nColumns; ++i) {
        const char* n = ColumnAt(i)->name;
        if (n != nullptr && strcasecmp(name, n) == 0) return i;
    }
    XelThrow(XEL_E_RPT_NO_COLUMN, 0, name);
}

int32_t CXelReport::FindProperty(const char* name) const {
    for (int32_t i = 0; name != nullptr && i < m_nProperties; ++i) {
        const char* n = PropertyAt(i)->name;
        if (n != nullptr && strcasecmp(name, n) == 0) return i;
    }
    return -1;
}

// Null data or zero length stores null, still growing m_values up to i. The size limit is checked
// before the narrowing to uint32, so the cast cannot truncate; the definition's type tells Set how
// to read the bytes.
void CXelReport::SetProperty(int32_t i, const void* data, uint64_t length) {
    XelTrace("rpt.SetProp(%d, %lu)", i, static_cast<unsigned long>(length));
    const XelDefinition& def = GetPropertyDefinition(i);
    _CXelVariant& value = m_values.ElementAtGrow(i);
    if (data == nullptr || length == 0) {
        value.SetNull();
        return;
    }
    if (length > kXelVariantMaxSize) XelThrow(XEL_E_VAR_SIZE, 0, nullptr);
    value.Set(def.type, data, static_cast<uint32_t>(length));
}

// A negative length means the text is measured with strlen. The copy ends with a terminator and
// length n + 1 stores it too: text "abcdef" with length 3 stores "abc" plus the terminator, 4
// bytes.
void CXelReport::SetPropertyText(int32_t i, const char* text, int64_t length) {
    if (text == nullptr) {
        SetProperty(i, nullptr, 0);
        return;
    }
    const uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    CXelString8 copy(text, static_cast<int64_t>(n));
    SetProperty(i, copy.c_str(), n + 1);
}

void CXelReport::SetPropertyString(int32_t i, const CXelString8& text) {
    SetPropertyText(i, text.c_str(), text.GetLength());
}

void CXelReport::SetPropertyVariant(int32_t i, const _XelVariant& value) {
    // Called only for its range check; the value is then copied as is, whatever its type.
    GetPropertyDefinition(i);
    m_values.ElementAtGrow(i).Copy(value);
}

void CXelReport::SetPropertyTime(int32_t i, const XelSystemTime* record, unsigned flags) {
    // A zero year stands for no time and stores null.
    if (record == nullptr || record->wYear == 0) {
        SetProperty(i, nullptr, 0);
        return;
    }
    // Only bit 0 of flags reaches the conversion; the result is stored as an 8-byte tick count.
    const int64_t ticks = SystemTimeToXelTime(*record, (flags & 1) != 0);
    SetProperty(i, &ticks, 8);
}

void CXelReport::SetPropertyDate(int32_t i, const XelSystemTime* record, unsigned flags) {
    if (record == nullptr || record->wYear == 0) {
        SetProperty(i, nullptr, 0);
        return;
    }
    // The time of day is zeroed on a copy, so the caller's record is left intact, and the date
    // then goes through SetPropertyTime with the same flags.
    XelSystemTime date = *record;
    date.wHour = date.wMinute = date.wSecond = date.wMilliseconds = 0;
    SetPropertyTime(i, &date, flags);
}

void CXelReport::SetPropertyError(int32_t i, int32_t code, uint32_t sub, const char* text) {
    GetPropertyDefinition(i);
    m_values.ElementAtGrow(i).SetError(code, sub, text);
}

void CXelReport::SetPropertyError(int32_t i, const XelErrorInfo& error) {
    SetPropertyError(i, error.m_nCode, error.m_nSubCode, error.m_szText);
}

void CXelReport::GetProperty(int32_t i, _XelVariant& out) const {
    GetPropertyDefinition(i);
    // A slot that was never written reads back as a cleared variant; a failing copy throws.
    if (i >= m_values.GetCount()) {
        out.Clear();
        return;
    }
    XelThrowIfError(out.Copy(m_values[i]));
}

const _XelVariant* CXelReport::PeekProperty(int32_t i) const {
    GetPropertyDefinition(i);
    // Unset slots point at this shared empty value. A pointer returned into m_values moves when a
    // later set grows the array.
    static const _XelVariant kEmpty{};
    return i < m_values.GetCount() ? &m_values[i] : &kEmpty;
}

void CXelReport::GetPropertyByName(const char* name, _XelVariant& out) const {
    const int32_t i = FindProperty(name);
    if (i < 0) XelThrow(XEL_E_RPT_NO_PROPERTY, 0, name);
    GetProperty(i, out);
}

bool CXelReport::FormatCell(int32_t row, int32_t column, _XelVariant& out, uint32_t flags) const {
    uint32_t length = 0;
    bool isError = false;
    const void* data = GetCellData(row, column, &length, &isError);
    // An error cell's data is its text, and strnlen keeps the read within the cell length in case
    // no terminator lies inside it. The false return lets callers tell the error text from a
    // formatted value.
    if (isError) {
        const char* text = static_cast<const char*>(data);
        XelThrowIfError(out.SetErrorText(text, static_cast<int64_t>(strnlen(text, length))));
        return false;
    }
    FormatValue(data, length, GetColumn(column), out, flags);
    return true;
}

bool CXelReport::FormatProperty(int32_t i, _XelVariant& out, uint32_t flags) const {
    XelTrace("rpt.GetFmtProp(%d, %x)", i, flags);
    const XelDefinition& def = GetPropertyDefinition(i);
    // An unset property formats through the shared empty variant from PeekProperty.
    const _XelVariant* value = PeekProperty(i);
    uint32_t size = 0;
    bool isError = false;
    const void* data = value->GetData(&size, &isError);
    if (isError) {
        XelThrowIfError(out.SetErrorText(value->GetText()));
        return false;
    }
    FormatValue(data, size, def, out, flags);
    return true;
}

bool CXelReport::FormatPropertyByName(const char* name, _XelVariant& out, uint32_t flags) const {
    const int32_t i = FindProperty(name);
    if (i < 0) XelThrow(XEL_E_RPT_NO_PROPERTY, 0, name);
    return FormatProperty(i, out, flags);
}

void CXelReport::GetRowTexts(int32_t row, _XelVariant& out) const {
    _CXelVariant text;
    XelThrowIfError(out.SetNull());
    for (int32_t c = 0; c < GetDisplayColumnCount(); ++c) {
        // FormatCell fills text for error cells as well, so each displayed column adds exactly one
        // string.
        FormatCell(row, c, text, 0);
        XelThrowIfError(out.AddString(text.GetText()));
    }
}

void CXelReport::GetPropertyTexts(_XelVariant& out) const {
    _CXelVariant text;
    XelThrowIfError(out.SetNull());
    for (int32_t i = 0; i < m_nProperties; ++i) {
        FormatProperty(i, text, 0);
        XelThrowIfError(out.AddString(text.GetText()));
    }
}

void CXelReport::AddError(int32_t code, uint32_t sub, const char* text) {
    CXelString8 line;
    FormatErrorToString(line, code, sub, text);
    XelTrace("rpt.Err:%s", line.c_str());
    m_errors.Add(line);
}

void CXelReport::AddError(const XelErrorInfo& error) { AddError(error.m_nCode, error.m_nSubCode, error.m_szText); }

// Null is ignored. The error is freed on both paths: if AddError throws, it is freed before the
// exception is rethrown.
void CXelReport::AddErrorAndFree(XelErrorInfo* error) {
    if (error == nullptr) return;
    try {
        AddError(*error);
    } catch (...) {
        XelErrorInfo::Free(error);
        throw;
    }
    XelErrorInfo::Free(error);
}

void CXelReport::GetErrorVariant(int32_t i, _XelVariant& out) const {
    XelThrowIfError(out.SetString(m_errors.GetAt(i)));
}

void CXelReport::JoinErrors(_XelVariant& out, const char* separator) const {
    CXelString8 all;
    for (int32_t i = 0; i < m_errors.GetCount(); ++i) {
        // The separator goes only between entries, and a null separator joins them directly; a
        // report with no errors gives an empty string.
        if (i > 0) all.Append(separator == nullptr ? "" : separator);
        all.Append(m_errors.GetAt(i));
    }
    XelThrowIfError(out.SetString(all));
}

void CXelReport::Clear() {
    m_values.SetSize(0);
    m_errors.RemoveAll();
    RemoveAllRows();
}
