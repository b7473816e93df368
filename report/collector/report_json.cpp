/*
 * Turns collector class reports into JSON through CXelJsonEx. CXelReportJsonWriter writes one
 * class as object members: an optional "_a" description with names, subclass keys and column and
 * property definitions, then the property values, then a "_d" array of row objects and an "_e"
 * array of errors. Error values met while writing go into a CReportErrorArray and are listed after
 * the rows, together with the report's own error texts. WriteClassFile stores each class in its
 * own file named from its serial and then clears the report. WriteReportDocument reads those files
 * back and pastes them into one document nested by the class tree, so every class file must be
 * written before that call.
 */
#include "report/collector/report_json.h"

#include <cstring>
#include <vector>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/memory.h"
#include "report/base/system.h"
#include "report/base/time_value.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"
#include "report/collector/xel_class.h"

namespace {

// AddErrorEntry fills these three columns in order, and WriteClass reads them back by column
// numbers 0 to 2.
const XelDefinition kErrorColumns[] = {
    {4, "msg", 0, 0, 0, 0},
    {4, "item", 0, 0, 0, 0},
    {7, "idx", 0, 0, 0, 0},
};

// Names of class display-attribute bits 0 to 4, indexed by bit position in WriteStyle.
const char* const kClassAttributeNames[] = {"no_sort", "exclude_fullname", "display_table_like_props",
                                            "treat_props_like_table", "donot_display_1stcol_if_same"};

struct FlagName {
    uint32_t value;
    const char* name;
};

// Single-bit format flags; each one that is set is named in attrs, in this table's order.
const FlagName kFormatBits[] = {
    {0x80, "no_thousands_separator"}, {0x800, "no_0x"},        {0x8000, "bytes_kb"},      {0x10000, "decimal_places_1"},
    {0x20000, "decimal_places_2"},    {0x40000, "round_off"},  {0x80000, "round_up"},     {0x100000, "date"},
    {0x200000, "datetime"},           {0x800000, "quotes"},    {0x1000000, "braces"},
};

const FlagName kDisplayBits[] = {{0x80, "hidden"}, {0x100, "escape_sequence"}, {0x200, "escape_sequence2"}};

// The style is chosen by the low 7 bits of the type word together with the format nibble. For
// example, a scalar of 9 with nibble 5 gives "bytes", while nibbles 0 and 1 give no name. A scalar
// of 4 takes its name from XelStringKind instead. Null means there is no style, and the add helper
// skips it.
const char* TypeStyleName(uint32_t typeWord, uint32_t formatFlags) {
    const uint32_t scalar = typeWord & 0x7F;
    const uint32_t n = formatFlags & XEL_FMT_NIBBLE;
    if (scalar >= 7 && scalar <= 10) {
        static const char* const names[] = {nullptr, nullptr, "hex", "decimal_with_hex", "stopwatch", "bytes", "bytes_with_raw"};
        return n < 7 ? names[n] : nullptr;
    }
    if (scalar == 6) {
        static const char* const names[] = {nullptr, nullptr, "yes_no", "ox", "o"};
        return n < 5 ? names[n] : nullptr;
    }
    if (scalar == 11 || scalar == 12) return n == 2 ? "rfc3339" : nullptr;
    if (scalar == 4) {
        static const char* const kinds[] = {nullptr, "multi_number", "path", "dir", "filename", "ip"};
        const uint32_t kind = XelStringKind(typeWord);
        return kind < 6 ? kinds[kind] : nullptr;
    }
    return nullptr;
}

// A masked multi-bit field must match exactly: under mask 0x70, a value of 0x30 gives
// "multi_line", while 0x10 matches no entry and yields null.
const char* GroupName(uint32_t value, const FlagName* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (names[i].value == value) return names[i].name;
    }
    return nullptr;
}

// The element count is the byte size divided by sizeof(T), dropping any partial tail; memcpy
// copies the raw buffer without reading it through a T pointer.
template <typename T>
std::vector<T> Elements(const _XelVariant& v) {
    std::vector<T> out(v.m_nSize / sizeof(T));
    if (!out.empty()) memcpy(out.data(), v.m_data.p, out.size() * sizeof(T));
    return out;
}

}  // namespace

CReportErrorArray::CReportErrorArray() { SetColumns(kErrorColumns, 3, sizeof(XelDefinition)); }

// Column order follows kErrorColumns: message, item, then index.
void CReportErrorArray::AddErrorEntry(const char* message, const char* item, int32_t index) {
    SetRowValues(-1, 0, 3, message, item, index);
}

// Row -2 marks a property, with index as the property number; any other row goes to the cell
// accessors, and WriteClass passes -1 for the current row. An empty cell or property returns false
// and is skipped. Binary and date types, single or array, are formatted to text with the flags
// chosen below, and every other type is copied raw. A formatting error returns true with the error
// left in out.
bool CXelReportJsonWriter::TypedValue(const CXelReport& report, int32_t row, int32_t index, const XelDefinition& def,
                                      _XelVariant& out) {
    const bool property = row == -2;
    const uint32_t type = def.type & 0xFF;
    // When XEL_RJ_JSON_DATES is set on the writer, it is passed on with the flags of every date
    // type.
    const uint32_t dates = m_nFlags & XEL_RJ_JSON_DATES;
    bool isError = false;
    if (!property && report.GetCellData(row, index, nullptr, &isError) == nullptr) return false;  // an empty cell
    if (property && report.PeekProperty(index)->IsNullOrEmpty()) return false;
    uint32_t flags = 0;
    if (type == XEL_VT_BINARY) {
        flags = XEL_FMT_MISSING_NULL | 0x100;
    } else if (type == XEL_VT_DATE || type == XEL_VT_DATETIME) {
        flags = XEL_FMT_MISSING_NULL | XEL_FMT_RFC3339 | dates;
    } else if (type == XEL_VT_BINARY_ARRAY) {
        flags = XEL_FMT_TO_ARRAY | 0x100;
    } else if (type == XEL_VT_DATE_ARRAY || type == XEL_VT_DATETIME_ARRAY) {
        flags = XEL_FMT_TO_ARRAY | XEL_FMT_DROP_EMPTY | XEL_FMT_RFC3339 | dates;
    }
    // Flags stay zero for all other types, which are copied raw below.
    if (flags != 0) {
        const bool ok = property ? report.FormatProperty(index, out, flags) : report.FormatCell(row, index, out, flags);
        if (!ok) return true;  // an error text, for the caller to list
        // A date that formats to an empty string is made null, so it is left out rather than
        // written as an empty string.
        if (out.IsString() && out.GetTextLength() == 0 && (type == XEL_VT_DATE || type == XEL_VT_DATETIME)) {
            out.SetNull();
        }
        return !out.IsNullOrEmpty();
    }
    if (property) {
        report.GetProperty(index, out);
    } else {
        report.GetCell(row, index, out);
    }
    return !out.IsNullOrEmpty();
}

void CXelReportJsonWriter::WriteValue(const char* name, const _XelVariant& value) {
    // A string of JSON kind is already JSON and goes in raw. 32-bit signed and unsigned values
    // share the signed writer, as do 64-bit ones, and arrays are copied from the raw buffer by
    // element width.
    const uint32_t type = value.GetType();
    switch (type) {
        case XEL_VT_STRING:
            if (XelStringKind(value.m_nType) == XEL_KIND_JSON) {
                m_writer.WriteRawValue(name, value.GetText(), static_cast<int64_t>(value.GetTextLength()), true);
            } else {
                m_writer.WriteString(name, value.GetText());
            }
            return;
        case XEL_VT_BOOL:
            m_writer.WriteBool(name, value.m_data.b != 0, true);
            return;
        case XEL_VT_INT32:
        case XEL_VT_UINT32:
            m_writer.WriteInt(name, value.m_data.i32, true);  // a uint32 above INT32_MAX appears negative
            return;
        case XEL_VT_INT64:
        case XEL_VT_UINT64:
            m_writer.WriteInt64(name, value.m_data.i64, true);
            return;
        case XEL_VT_STRING_ARRAY: {
            int32_t count = 0;
            // A count failure throws XEL_E_JSON_ARRAY with XEL_E_VAR_PACKED as sub-code, and a
            // failing element throws XEL_E_JSON_ITEM with its index as sub-code.
            if (value.GetElementCount(&count) != 0) XelThrow(XEL_E_JSON_ARRAY, XEL_E_VAR_PACKED, name);
            std::vector<const char*> items(static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                if (value.GetStringElement(i, &items[static_cast<size_t>(i)], nullptr) != 0) {
                    XelThrow(XEL_E_JSON_ITEM, static_cast<uint32_t>(i), name);
                }
            }
            m_writer.WriteStringArray(name, items.data(), count, true);
            return;
        }
        case XEL_VT_BOOL_ARRAY: {
            auto items = Elements<uint8_t>(value);
            m_writer.WriteBoolArray(name, items.data(), static_cast<int32_t>(items.size()), true);
            return;
        }
        case XEL_VT_INT32_ARRAY:
        case XEL_VT_UINT32_ARRAY: {
            auto items = Elements<uint32_t>(value);
            m_writer.WriteIntArray(name, items.data(), static_cast<int32_t>(items.size()), true);
            return;
        }
        case XEL_VT_INT64_ARRAY:
        case XEL_VT_UINT64_ARRAY: {
            auto items = Elements<int64_t>(value);
            m_writer.WriteInt64Array(name, items.data(), static_cast<int32_t>(items.size()), true);
            return;
        }
        default:
            return;  // nothing else reaches the report unformatted
    }
}

// Writes one object of the displayed columns only, leaving out empty cells. An error cell is
// listed in errors with the column name and rowIndex, or dropped when errors is null.
void CXelReportJsonWriter::WriteRow(const CXelReport& report, int32_t row, CReportErrorArray* errors, int32_t rowIndex) {
    _CXelVariant value;
    m_writer.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
    for (int32_t c = 0; c < report.GetDisplayColumnCount(); ++c) {
        const XelDefinition& def = report.GetColumn(c);
        if (!TypedValue(report, row, c, def, value)) continue;
        if (value.GetType() == XEL_VT_ERROR) {
            if (errors != nullptr) errors->AddErrorEntry(value.GetText(), def.name, rowIndex);
            continue;
        }
        WriteValue(def.name, value);
    }
    m_writer.EndObject();
}

// Names go in this order: the type style first, then the multi-bit groups, then the single-bit
// format and display flags. When none applies, out stays null rather than becoming an empty array,
// and WriteDefinition then writes no "attrs".
void CXelReportJsonWriter::GetDefinitionAttributes(_XelVariant& out, const XelDefinition& def) {
    XelThrowIfError(out.SetNull());
    auto add = [&](const char* name) {
        if (name != nullptr) XelThrowIfError(out.AddString(name));
    };
    const uint32_t f = def.formatFlags;
    const uint32_t d = def.displayFlags;
    add(TypeStyleName(def.type, f));
    static const FlagName arraySep[] = {{0x20, "array_separator_comma"}, {0x30, "multi_line"}};
    static const FlagName byteSep[] = {{0x200, "separator_dash"}, {0x300, "separator_comma"}, {0x400, "separator_space"}};
    static const FlagName hexWidth[] = {{0x1000, "hex_word"}, {0x2000, "hex_byte"}, {0x3000, "no_leading_zero"}};
    static const FlagName justify[] = {{1, "justify_right"}, {2, "justify_center"}};
    static const FlagName visibility[] = {{0x10, "always_show"}, {0x20, "always_hidden"}, {0x30, "show_viewer_only"}};
    add(GroupName(f & 0x70, arraySep, 2));
    add(GroupName(f & 0x700, byteSep, 3));
    add(GroupName(f & 0x7000, hexWidth, 3));
    add(GroupName(d & 0x3, justify, 2));
    add(GroupName(d & 0x70, visibility, 3));
    for (const FlagName& bit : kFormatBits) {
        if ((f & bit.value) != 0) add(bit.name);
    }
    for (const FlagName& bit : kDisplayBits) {
        if ((d & bit.value) != 0) add(bit.name);
    }
}

void CXelReportJsonWriter::WriteDefinition(const XelDefinition& def) {
    // The definition object is keyed by its escaped name; "name_d" appears only when the display
    // name differs, and "type" only when XelTypeName knows the type.
    m_writer.WriteTokenEscaped(def.name, XEL_TOKEN_OPEN_OBJECT);
    const CXelString8 display = GetDefinitionDisplayName(def);
    if (display.Compare(def.name) != 0) m_writer.WriteString("name_d", display.c_str());
    const char* type = XelTypeName(def.type);
    if (type != nullptr) m_writer.WriteStringRaw("type", type);
    _CXelVariant attrs;
    GetDefinitionAttributes(attrs, def);
    if (attrs.GetType() == XEL_VT_STRING_ARRAY) {
        std::vector<const char*> items;
        for (int32_t i = 0; i < attrs.GetElementCount(); ++i) items.push_back(attrs.GetStringElement(i));
        m_writer.WriteStringArray("attrs", items.data(), static_cast<int32_t>(items.size()), false);
    }
    m_writer.EndObject();
}

void CXelReportJsonWriter::WriteStyle(CXelClass* cls, const CXelReport& report) {
    m_writer.WriteInt("id", static_cast<int32_t>(cls->GetId()));
    // Only the low 16 bits count: bits 0 to 4 are named from kClassAttributeNames and the others
    // are written as hex, e.g. bit 6 becomes "0x40".
    const uint32_t attributes = cls->GetDisplayAttributes() & 0xFFFF;
    if (attributes != 0) {
        std::vector<CXelString8> names;
        for (uint32_t bit = 0; bit < 16; ++bit) {
            const uint32_t value = 1u << bit;
            if ((attributes & value) == 0) continue;
            if (bit < 5) {
                names.emplace_back(kClassAttributeNames[bit]);
            } else {
                CXelString8 text;
                text.Format("0x%lx", static_cast<unsigned long>(value));
                names.push_back(text);
            }
        }
        // names holds the strings, so the pointers gathered in items stay valid until the array is
        // written.
        std::vector<const char*> items;
        for (const CXelString8& n : names) items.push_back(n.c_str());
        m_writer.WriteStringArray("attrs", items.data(), static_cast<int32_t>(items.size()), false);
    }
    // Columns are limited to the displayed count, as in WriteRow.
    if (report.GetDisplayColumnCount() > 0) {
        m_writer.WriteToken("cols", XEL_TOKEN_OPEN_OBJECT);
        for (int32_t c = 0; c < report.GetDisplayColumnCount(); ++c) WriteDefinition(report.GetColumn(c));
        m_writer.EndObject();
    }
    if (report.GetPropertyCount() > 0) {
        m_writer.WriteToken("props", XEL_TOKEN_OPEN_OBJECT);
        for (int32_t i = 0; i < report.GetPropertyCount(); ++i) WriteDefinition(report.GetPropertyDefinition(i));
        m_writer.EndObject();
    }
}

void CXelReportJsonWriter::WriteClassDescription(CXelClass* cls, const CXelReport& report) {
    const CXelString8 key = cls->GetNameText(XEL_NAME_KEY);
    const CXelString8 display = cls->GetNameText(XEL_NAME_DISPLAY);
    const CXelString8 longName = cls->GetNameText(XEL_NAME_LONG);
    const bool hasDisplay = display.Compare(key.c_str()) != 0;
    const bool hasLong = longName.Compare(display.c_str()) != 0;
    CXelClass* child = cls->FindRelative(XEL_REL_FIRST_CHILD);
    const bool noStyle = cls->HasDisplayAttributes(XEL_CLS_NO_STYLE);
    const bool subclassStyle = cls->HasDisplayAttributes(XEL_CLS_SUBCLASS_STYLE);
    // The whole "_a" object is skipped only when all of these hold: the display name equals the
    // key, the long name equals the display name, there are no subclasses, the style is turned off
    // and no subclass style is asked for.
    if (!hasDisplay && !hasLong && child == nullptr && noStyle && !subclassStyle) return;
    m_writer.WriteToken("_a", XEL_TOKEN_OPEN_OBJECT);
    if (hasDisplay) m_writer.WriteString("name_d", display.c_str());
    if (hasLong) m_writer.WriteString("name_l", longName.c_str());
    if (child != nullptr) {
        std::vector<CXelString8> names;
        for (; child != nullptr; child = child->FindRelative(XEL_REL_NEXT)) names.push_back(child->GetNameText(XEL_NAME_KEY));
        std::vector<const char*> items;
        for (const CXelString8& n : names) items.push_back(n.c_str());
        m_writer.WriteStringArray("subclasses", items.data(), static_cast<int32_t>(items.size()), true);
    }
    if (!noStyle) {
        m_writer.WriteToken("style", XEL_TOKEN_OPEN_OBJECT);
        WriteStyle(cls, report);
        m_writer.EndObject();
    }
    // Both style objects come from the same WriteStyle call on this class.
    if (subclassStyle) {
        m_writer.WriteToken("subclass_style", XEL_TOKEN_OPEN_OBJECT);
        WriteStyle(cls, report);
        m_writer.EndObject();
    }
    m_writer.EndObject();
}

// Members are written in a fixed order: "_a", the property values directly in the class object,
// "_d", then "_e". Errors from properties and rows are gathered in errors and written only once
// all values are out.
void CXelReportJsonWriter::WriteClass(CXelClass* cls) {
    CXelReport* report = cls->GetReport();
    CReportErrorArray errors;
    WriteClassDescription(cls, *report);

    _CXelVariant value;
    for (int32_t i = 0; i < report->GetPropertyCount(); ++i) {
        const XelDefinition& def = report->GetPropertyDefinition(i);
        if (!TypedValue(*report, -2, i, def, value)) continue;
        if (value.GetType() == XEL_VT_ERROR) {
            errors.AddErrorEntry(value.GetText(), def.name, -1);
            continue;
        }
        WriteValue(def.name, value);
    }

    if (report->GetRowCount() > 0) {
        m_writer.WriteToken("_d", XEL_TOKEN_OPEN_ARRAY);
        int32_t index = 0;
        // MoveFirst and MoveNext return 0 while a row is current, and row -1 reads that current
        // row; index counts rows from 0 for the error entries.
        for (int32_t rc = report->MoveFirst(); rc == 0; rc = report->MoveNext()) WriteRow(*report, -1, &errors, index++);
        m_writer.EndObject();
    }

    if (errors.GetRowCount() > 0 || report->GetErrorCount() > 0) {
        // Value errors come first, then the report's own error texts, which carry only "msg".
        m_writer.WriteToken("_e", XEL_TOKEN_OPEN_ARRAY);
        for (int32_t r = 0; r < errors.GetRowCount(); ++r) {
            m_writer.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
            uint32_t n = 0;
            const void* idx = errors.GetCellData(r, 2, &n);
            int32_t index = -1;
            // A missing idx cell leaves -1. Property errors are stored with -1, so only row errors
            // get "idx".
            if (idx != nullptr) memcpy(&index, idx, 4);
            if (index >= 0) m_writer.WriteInt("idx", index);
            const char* item = static_cast<const char*>(errors.GetCellData(r, 1, &n));
            if (item != nullptr && *item != '\0') m_writer.WriteString("item", item);
            const char* message = static_cast<const char*>(errors.GetCellData(r, 0, &n));
            m_writer.WriteString("msg", message == nullptr ? "" : message);
            m_writer.EndObject();
        }
        CXelString8 text;
        for (int32_t i = 0; i < report->GetErrorCount(); ++i) {
            report->GetError(i, text);
            m_writer.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
            m_writer.WriteString("msg", text.c_str());
            m_writer.EndObject();
        }
        m_writer.EndObject();
    }
}

void CXelReport::GetRowJson(int32_t row, _XelVariant& out, uint32_t mode) const {
    // Mode 1 writes the row into memory. Because the error list is null, error cells are left out
    // of the object.
    switch (mode & 0xFF) {
        case 0:
            GetRowTexts(row, out);
            return;
        case 1: {
            CXelJsonEx json(XEL_JSON_TO_MEMORY | ((mode & 0x80000000) != 0 ? 0u : unsigned{XEL_JSON_MINIFIED}));
            CXelReportJsonWriter writer(json, (mode & 0x40000000) != 0 ? uint32_t{XEL_RJ_JSON_DATES} : 0u);
            writer.WriteRow(*this, row, nullptr, row);
            json.Finish();
            XelThrowIfError(out.SetString(json.GetText()));
            return;
        }
        default:
            XelThrow(XEL_E_RPT_ROW_MODE, mode & 0xFF, nullptr);
    }
}

CXelString8 XelClassFilePath(const char* folder, const CXelClass* cls) {
    CXelString8 path;
    // The serial is written in lowercase hex, e.g. serial 26 gives "<folder>/cls1a".
    // WriteClassFile and PasteClassFile both build the name here, so writer and reader agree on
    // it.
    path.Format("%s/cls%x", folder, cls->GetSerial());
    return path;
}

void WriteClassFile(CXelClass* cls, const char* folder, bool noMinify) {
    {
        CXelJsonEx json(XelReportJsonFlags(noMinify));
        json.SetLevel(cls->GetDepth() + 1);
        // Opened with 0, where WriteReportDocument passes XEL_JSON_OPEN_OBJECT; PasteClassFile
        // later inserts this text inside an object that is already open.
        json.Open(XelClassFilePath(folder, cls).c_str(), 0);
        CXelReportJsonWriter writer(json, 0);
        writer.WriteClass(cls);
        json.Finish();
    }
    if (cls->HasReport()) cls->GetReport()->Clear();
}

CXelString8 FormatTimeZoneOffset(int64_t biasTicks) {
    // Ticks become whole minutes, truncated toward zero, and no offset gives an empty string. For
    // example, 90 minutes gives "+01:30" and -330 minutes gives "-05:30".
    const int64_t minutes = biasTicks / (60 * kXelTicksPerSecond);
    CXelString8 text;
    if (minutes == 0) return text;
    // The sign is written apart so that offsets between -00:59 and -00:01 keep it.
    const int64_t magnitude = minutes < 0 ? -minutes : minutes;
    text.Format("%c%02d:%02d", minutes < 0 ? '-' : '+', static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text;
}

namespace {

void PasteClassFile(CXelJsonEx& json, const CXelClass* cls, const char* folder) {
    CXelMemory content;
    CXelFile file;
    // The whole file is read and written raw into the object currently open in json.
    file.ReadAll(content, XelClassFilePath(folder, cls).c_str(), 0);
    // A class with nothing to say has an empty body; pasting it would leave a stray comma.
    if (content.GetSize() > 0) json.WriteRaw(reinterpret_cast<const char*>(content.GetData()), static_cast<int64_t>(content.GetSize()));
}

// Each class becomes an object keyed by its escaped key name. It holds the class's own members,
// followed by its children's objects, depth-first in sibling order.
void WriteSubtree(CXelJsonEx& json, CXelClass* cls, const char* folder) {
    json.WriteTokenEscaped(cls->GetNameText(XEL_NAME_KEY).c_str(), XEL_TOKEN_OPEN_OBJECT);
    PasteClassFile(json, cls, folder);
    for (CXelClass* child = cls->FindRelative(XEL_REL_FIRST_CHILD); child != nullptr; child = child->FindRelative(XEL_REL_NEXT)) {
        WriteSubtree(json, child, folder);
    }
    json.EndObject();
}

}  // namespace

// Builds the root object with the format version and the time zone offset, then writes the top
// class's members directly into it, then one subtree per child. It reads the per-class files from
// folder, so WriteClassFile must have run for every class in the tree.
void WriteReportDocument(CXelClass* top, const char* folder, bool noMinify) {
    CXelString8 path;
    path.AssignPath(folder, kXelReportFileName);
    CXelJsonEx json(XelReportJsonFlags(noMinify));
    json.Open(path.c_str(), XEL_JSON_OPEN_OBJECT);
    json.WriteStringRaw("_s_version", "2.0");
    json.WriteString("_time_zone", FormatTimeZoneOffset(CXelSystem::GetInstance().GetTimeZoneBias()).c_str());
    PasteClassFile(json, top, folder);
    for (CXelClass* child = top->FindRelative(XEL_REL_FIRST_CHILD); child != nullptr; child = child->FindRelative(XEL_REL_NEXT)) {
        WriteSubtree(json, child, folder);
    }
    json.Finish();
}
