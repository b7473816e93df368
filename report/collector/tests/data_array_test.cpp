/*
 * Tests CXelDataArray, a table of typed cells, and CXelReport built on it. They cover where a row
 * stores its cells, which lengths each column type accepts, and how cells compare, sort, are
 * searched and are walked by a cursor. They also cover report properties, names and errors. Thrown
 * gives the raised error as text, empty when none, so each case names the exact code.
 */
#include "report/collector/data_array.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

using xeltest::Thrown;

// Three columns of types 4, 8 and 4; the type 4 cells hold NUL-terminated text.
const XelDefinition kThree[] = {
    {4, "name", 0, 0, 0, 0},
    {8, "size", 0, 0, 0, 0},
    {4, "path", 0, 0, 0, 0},
};

std::string CellText(const CXelDataArray& t, int32_t row, int32_t col) {
    uint32_t n = 0;
    const char* p = static_cast<const char*>(t.GetCellData(row, col, &n));
    return p == nullptr ? "<none>" : std::string(p, n);
}

TEST(DataArray, CellsStayInColumnOrderWhateverTheWriteOrder) {
    CXelDataArray t;
    t.SetColumns(kThree, 3, 32);
    // AddRow with no data gives an empty row and returns its index.
    const int32_t row = t.AddRow(nullptr, 0);
    t.SetCellText(row, 2, "third");
    t.SetCellText(row, 0, "first");
    const uint32_t size = 42;
    t.SetCell(row, 1, &size, 4);
    uint32_t n0 = 0, n1 = 0, n2 = 0;
    const auto* c0 = static_cast<const uint8_t*>(t.GetCellData(row, 0, &n0));
    const auto* c1 = static_cast<const uint8_t*>(t.GetCellData(row, 1, &n1));
    const auto* c2 = static_cast<const uint8_t*>(t.GetCellData(row, 2, &n2));
    // The cells lie in column order and each starts 8-byte aligned, although column 2 was written
    // first.
    EXPECT_LT(c0, c1);
    EXPECT_LT(c1, c2);
    for (const uint8_t* p : {c0, c1, c2}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Text lengths include the NUL, so first is 6 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c0), n0), std::string("first", 6));
    uint32_t v = 0;
    memcpy(&v, c1, 4);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c2), n2), std::string("third", 6));

    // A shorter text stays in place; a longer one moves the later cells up.
    t.SetCellText(row, 0, "f");
    EXPECT_EQ(t.GetCellData(row, 2, &n2), c2);
    t.SetCellText(row, 0, "a much longer first cell");
    EXPECT_EQ(CellText(t, row, 0), std::string("a much longer first cell", 25));
    EXPECT_EQ(CellText(t, row, 2), std::string("third", 6));
    memcpy(&v, t.GetCellData(row, 1, &n1), 4);
    EXPECT_EQ(v, 42u);

    // Clearing the last cell makes the previous used one the last; a new value behind it
    // goes right after that cell's data.
    t.SetCell(row, 2, nullptr, 0);
    EXPECT_EQ(t.GetCellData(row, 2, &n2), nullptr);
    // Clearing cell 1 as well leaves cell 0 as the last used one; again then lands after cell 0's
    // 25 bytes, and cell 0 stays intact.
    t.SetCell(row, 1, nullptr, 0);
    t.SetCellText(row, 2, "again");
    EXPECT_EQ(CellText(t, row, 2), std::string("again", 6));
    EXPECT_EQ(CellText(t, row, 0), std::string("a much longer first cell", 25));
}

TEST(DataArray, LengthsMustFitTheColumnType) {
    // Types 8, 6, 9, 135, 137, 13 and 5, one column each.
    const XelDefinition defs[] = {
        {8, "u", 0, 0, 0, 0},  {6, "b", 0, 0, 0, 0},   {9, "i", 0, 0, 0, 0},
        {135, "a", 0, 0, 0, 0}, {137, "l", 0, 0, 0, 0}, {13, "x", 0, 0, 0, 0},
        {5, "bin", 0, 0, 0, 0},
    };
    CXelDataArray t;
    t.SetColumns(defs, 7, 32);
    const int32_t row = t.AddRow(nullptr, 0);
    const uint8_t bytes[16] = {1, 2, 3};
    // Each case gives the column, the length, the error flag and the expected throw. A rejected
    // length throws c7 with the column type in hex (0x87 is 135), and type 13 is refused with c6.
    // Columns 7 and -1 are outside the table, and 0x80000000 bytes is refused even for the
    // free-length type 5 column. With the error flag set, 3 bytes are accepted for the 4-byte
    // column.
    struct Case {
        int32_t column;
        uint64_t length;
        bool error;
        const char* thrown;
    } cases[] = {
        {0, 3, false, "Err=c7.0x8"},  {0, 3, true, ""},  {0, 4, false, ""},        {1, 2, false, "Err=c7.0x6"},
        {1, 1, false, ""},            {2, 4, false, "Err=c7.0x9"}, {3, 6, false, "Err=c7.0x87"}, {3, 8, false, ""},
        {4, 12, false, "Err=c7.0x89"}, {4, 16, false, ""}, {5, 4, false, "Err=c6.0xd"}, {6, 3, false, ""},
        {7, 1, false, "Err=c2"},      {-1, 1, false, "Err=c2"},
        {6, 0x80000000ull, false, "Err=c5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Thrown([&] { t.SetCell(row, c.column, bytes, c.length, c.error); }), c.thrown)
            << c.column << "/" << c.length;
    }
    // The 3-byte uint32 stored as an error cell reads back only when asked for errors.
    uint32_t n = 0;
    EXPECT_NE(t.GetCellData(row, 0, &n), nullptr);  // the 4-byte value
    t.SetCell(row, 0, bytes, 3, true);
    // A plain read skips an error cell; asking for isError returns the cell with its 3 bytes.
    EXPECT_EQ(t.GetCellData(row, 0, &n), nullptr);
    bool isError = false;
    EXPECT_NE(t.GetCellData(row, 0, &n, &isError), nullptr);
    EXPECT_TRUE(isError);
    EXPECT_EQ(n, 3u);

    CXelDataArray none;
    // Rows cannot be added before columns are set.
    EXPECT_EQ(Thrown([&] { none.AddRow(nullptr, 0); }), "Err=c9");
}

TEST(DataArray, SetColumnsRules) {
    CXelDataArray t;
    // A third argument of 3 is refused with c1 while 32 is accepted; the columns cannot be
    // replaced once a row exists.
    EXPECT_EQ(Thrown([&] { t.SetColumns(kThree, 3, 3); }), "Err=c1");
    t.SetColumns(kThree, 3, 32);
    t.AddRow("x");
    EXPECT_EQ(Thrown([&] { t.SetColumns(kThree, 2, 32); }), "Err=c3");

    const XelDefinition blank[] = {{4, "a b", 0, 0, 0, 0}};
    const XelDefinition dot[] = {{4, "a.b", 0, 0, 0, 0}};
    // For a report, a third argument of 31 throws e2, and a blank or a dot in a name throws e4 for
    // columns and e6 for properties; 32 and 40 are accepted.
    struct Case {
        const XelDefinition* defs;
        int32_t stride;
        bool columns;
        const char* thrown;
    } cases[] = {
        {kThree, 31, true, "Err=e2"},      {blank, 32, true, "Err=e4,a b"},  {dot, 32, true, "Err=e4,a.b"},
        {kThree, 31, false, "Err=e2"},     {blank, 32, false, "Err=e6,a b"}, {kThree, 32, true, ""},
        {kThree, 40, false, ""},
    };
    for (const auto& c : cases) {
        CXelReport r;
        EXPECT_EQ(Thrown([&] {
                      if (c.columns) {
                          r.SetColumns(c.defs, 1, c.stride);
                      } else {
                          r.SetProperties(c.defs, 1, c.stride);
                      }
                  }),
                  c.thrown);
    }
}

TEST(DataArray, CompareCellsRules) {
    const XelDefinition multi = {XelStringType(XEL_KIND_MULTI_NUMBER), "v", 0, 0, 0, 0};
    const XelDefinition text = {4, "t", 0, 0, 0, 0};
    // Worked results: as multi numbers, 1.10 is above 1.9, 1.2 equals 1.2.0, and 2 is below 10. As
    // text, 1.10 is below 1.9 and case is ignored, so abc equals ABC and b is above A.
    struct Case {
        const char* a;
        const char* b;
        const XelDefinition* def;
        int sign;
    } cases[] = {
        {"1.10", "1.9", &multi, 1}, {"1.2", "1.2.0", &multi, 0}, {"1.2.1", "1.2", &multi, 1},
        {"ab1", "1", &multi, 0},    {"2", "10", &multi, -1},     {"1.10", "1.9", &text, -1},
        {"abc", "ABC", &text, 0},   {"ab", "abc", &text, -1},    {"b", "A", &text, 1},
    };
    for (const auto& c : cases) {
        // The lengths include the NUL, as stored text cells do; only the sign of the result is
        // checked.
        int r = CXelDataArray::CompareCells(*c.def, c.a, strlen(c.a) + 1, c.b, strlen(c.b) + 1);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Empty cells come first; numbers by their signedness; binary bytes unsigned, prefix smaller.
    const XelDefinition i32 = {7, "i", 0, 0, 0, 0}, u32 = {8, "u", 0, 0, 0, 0}, bin = {5, "b", 0, 0, 0, 0};
    const int32_t minus = -1, plus = 1;
    EXPECT_EQ(CXelDataArray::CompareCells(text, nullptr, 0, nullptr, 0), 0);
    EXPECT_LT(CXelDataArray::CompareCells(i32, nullptr, 0, &minus, 4), 0);
    EXPECT_GT(CXelDataArray::CompareCells(i32, &minus, 4, nullptr, 0), 0);
    EXPECT_LT(CXelDataArray::CompareCells(i32, &minus, 4, &plus, 4), 0);
    // The same bytes of -1 read as uint32 are 0xFFFFFFFF, which is above 1.
    EXPECT_GT(CXelDataArray::CompareCells(u32, &minus, 4, &plus, 4), 0);
    EXPECT_GT(CXelDataArray::CompareCells(bin, "\x80", 1, "\x01", 1), 0);
    EXPECT_LT(CXelDataArray::CompareCells(bin, "\x01", 1, "\x01\x00", 2), 0);

    // Arrays element by element, the shorter one smaller when the shared part is equal.
    const XelDefinition arr = {136, "a", 0, 0, 0, 0};
    const uint32_t a[] = {1, 5}, b[] = {1, 5, 0}, c[] = {2};
    EXPECT_LT(CXelDataArray::CompareCells(arr, a, 8, b, 12), 0);
    EXPECT_LT(CXelDataArray::CompareCells(arr, a, 8, c, 4), 0);
    // Variants holding one string each act as multi-number arrays, so 1.9 comes before 1.10.
    _CXelVariant s1, s2;
    s1.AddString("1.9");
    s2.AddString("1.10");
    const XelDefinition multiArr = {132 | (XEL_KIND_MULTI_NUMBER << 8), "m", 0, 0, 0, 0};
    EXPECT_LT(CXelDataArray::CompareCells(multiArr, s1.m_data.p, s1.m_nSize, s2.m_data.p, s2.m_nSize), 0);
}

// Renders column 0 of every row: - for an empty cell, the text for a type 4 column, and otherwise
// the int32 value.
std::vector<std::string> Column0(const CXelDataArray& t) {
    std::vector<std::string> out;
    for (int32_t r = 0; r < t.GetRowCount(); ++r) {
        uint32_t n = 0;
        const void* p = t.GetCellData(r, 0, &n);
        if (p == nullptr) {
            out.push_back("-");
        } else if ((t.GetColumn(0).type & 0xFF) == 4) {
            out.emplace_back(static_cast<const char*>(p));
        } else {
            int32_t v = 0;
            memcpy(&v, p, 4);
            out.push_back(std::to_string(v));
        }
    }
    return out;
}

TEST(DataArray, SortOrdersEmptyFirstAndBreaksTiesOnLaterColumns) {
    const XelDefinition defs[] = {{4, "k", 0, 0, 0, 0}, {7, "n", 0, 0, 0, 0}};
    CXelDataArray t;
    t.SetColumns(defs, 2, 32);
    struct Row {
        const char* key;
        int32_t n;
    } rows[] = {{"b", 2}, {"a", 9}, {nullptr, 0}, {"b", 1}, {"A", 3}, {"c", 0}};
    // Row -1 makes SetRowValues append a row, filling two columns from column 0; a null text
    // leaves the cell empty.
    for (const auto& r : rows) t.SetRowValues(-1, 0, 2, r.key, r.n);
    // Sorts ascending by column 0, ignoring case, with the empty cell first.
    t.Sort(true, 0);
        // a/A tie on column 0 and fall to column 1 (9 vs 3): A (3) goes first.
    EXPECT_EQ(Column0(t), (std::vector<std::string>{"-", "A", "a", "b", "b", "c"}));
    std::vector<int32_t> second;
    for (int32_t r = 0; r < t.GetRowCount(); ++r) {
        uint32_t n = 0;
        int32_t v = 0;
        memcpy(&v, t.GetCellData(r, 1, &n), 4);
        second.push_back(v);
    }
    // Column 1 in sorted order: the empty row's 0, then A's 3 and a's 9, then the two b rows as 1
    // and 2.
    EXPECT_EQ(second, (std::vector<int32_t>{0, 3, 9, 1, 2, 0}));
    // Descending reverses the whole order, ties included: a comes before A, and the empty cell is
    // last.
    t.Sort(false, 0);
    EXPECT_EQ(Column0(t), (std::vector<std::string>{"c", "b", "b", "a", "A", "-"}));

    const XelDefinition ints[] = {{7, "i", 0, 0, 0, 0}};
    CXelDataArray s;
    s.SetColumns(ints, 1, 32);
    // On a signed column INT32_MIN comes first and equal values sit side by side.
    for (int32_t v : {INT32_MAX, 5, INT32_MIN, 5, 0}) s.AddRow(&v, 4);
    s.Sort(true, 0);
    EXPECT_EQ(Column0(s), (std::vector<std::string>{"-2147483648", "0", "5", "5", "2147483647"}));

    const XelDefinition uints[] = {{8, "u", 0, 0, 0, 0}};
    CXelDataArray u;
    u.SetColumns(uints, 1, 32);
    // On an unsigned column 0xFFFFFFFF sorts after 1.
    for (uint32_t v : {0xFFFFFFFFu, 1u}) u.AddRow(&v, 4);
    u.Sort(true, 0);
    uint32_t n = 0, first = 0;
    memcpy(&first, u.GetCellData(0, 0, &n), 4);
    EXPECT_EQ(first, 1u);
}

TEST(DataArray, FindRowsAndCursor) {
    CXelDataArray t;
    t.SetColumns(kThree, 3, 32);
    // Three rows: Alpha, then beta with an empty path, then alpha.
    t.SetRowValues(-1, 0, 3, "Alpha", 1, "/a");
    t.SetRowValues(-1, 0, 3, "beta", 2, nullptr);
    t.SetRowValues(-1, 0, -1, "alpha", 3, "/c");
    // Text search ignores case, and the third argument is the row to start from: starting at 1
    // skips row 0 and finds row 2. An empty text finds nothing.
    EXPECT_EQ(t.FindRowText("ALPHA", 0, 0), 0);
    EXPECT_EQ(t.FindRowText("ALPHA", 0, 1), 2);
    EXPECT_EQ(t.FindRowText("", 0, 0), -1);
    EXPECT_EQ(t.FindRow("alpha", 0, 0), 2);  // bytes, NUL included
    // A length of 4 finds nothing, since no cell holds just those four bytes.
    EXPECT_EQ(t.FindRow("alph", 4, 0, 0), -1);
    // Judging by these calls, the arguments are the start row, the first column to compare, the
    // count and the texts; BETA matches row 1 regardless of case.
    EXPECT_EQ(t.FindRowTexts(0, 0, 1, "BETA"), 1);
    EXPECT_EQ(t.FindRowTexts(0, 2, 1, static_cast<const char*>(nullptr)), 1);  // null matches an empty cell
    EXPECT_TRUE(t.RowMatchesTexts(2, 0, 1, "Alpha"));
    EXPECT_FALSE(t.RowMatchesTexts(2, 2, 1, "/a"));

    std::vector<std::string> seen;
    // MoveFirst and MoveNext return 0 while on a row and 8 past the end; row -1 reads the cursor's
    // row.
    for (int32_t rc = t.MoveFirst(); rc == 0; rc = t.MoveNext()) seen.push_back(CellText(t, -1, 0));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(t.MoveNext(), 8);

    _CXelVariant v;
    t.GetCell(1, 0, v);
    EXPECT_STREQ(v.GetText(), "beta");
    // Text variants count the NUL, so beta gives size 5.
    EXPECT_EQ(v.m_nSize, 5u);
    t.GetCell(1, 2, v);
    EXPECT_EQ(v.GetType(), XEL_VT_NULL);
    // An error cell reads back as XEL_VT_ERROR, with text built from code 0x63, detail 5 and the
    // message.
    t.SetCellError(1, 2, 0x63, 5, "gone");
    t.GetCell(1, 2, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
    EXPECT_STREQ(v.GetText(), "Err=63.0x5,gone");
    t.GetCell(1, 1, v);
    EXPECT_EQ(v.GetType(), 8u);
    EXPECT_EQ(v.m_data.u32, 2u);

    // Row ranges must lie inside the 3 rows and a count of 0 is refused; each failure throws c2.
    EXPECT_EQ(Thrown([&] { t.RemoveRows(3, 1); }), "Err=c2");
    EXPECT_EQ(Thrown([&] { t.RemoveRows(0, 0); }), "Err=c2");
    EXPECT_EQ(Thrown([&] { t.SwapRows(0, 3); }), "Err=c2");
    t.RemoveRows(0, 2);
    EXPECT_EQ(t.GetRowCount(), 1);
    // Starting at column 2, two values would run past the last column.
    EXPECT_EQ(Thrown([&] { t.SetRowValues(-1, 2, 2, "x", 1); }), "Err=c2");
}

TEST(DataArray, InsertSortedPlacesByTheSortColumn) {
    const XelDefinition ints[] = {{7, "i", 0, 0, 0, 0}};
    CXelDataArray t;
    t.SetColumns(ints, 1, 32);
    // The sort column must be an existing column.
    EXPECT_EQ(Thrown([&] { t.SetSortColumn(1, true); }), "Err=c4");
    t.SetSortColumn(0, true);
    for (int32_t v : {5, 1, 3}) t.InsertSorted(&v, 4, false, false);
    EXPECT_EQ(Column0(t), (std::vector<std::string>{"1", "3", "5"}));
    const int32_t three = 3;
    // With 1, 3 and 5 stored, a 3 inserted before its equal goes to index 1. Inserting after the
    // equals of 1, 3, 3, 5 then gives index 3.
    EXPECT_EQ(t.InsertSorted(&three, 4, false, false), 1);  // before its equal
    EXPECT_EQ(t.InsertSorted(&three, 4, false, true), 3);   // after its equals
}

TEST(Report, PropertiesNamesAndErrors) {
    // The name, a NUL, then the display name, which is read when XEL_DISP_HAS_DISPLAY_NAME is set.
    static const char kSizeName[] = "size_total\0Total size";
    const XelDefinition props[] = {
        {8, "count", 0, 0, 0, 0},
        {8, kSizeName, 0, 0, XEL_DISP_HAS_DISPLAY_NAME, 0},
        {XelStringType(XEL_KIND_JSON), "raw_json", 0, 0, 0, 0},
    };
    CXelReport r;
    r.SetProperties(props, 3, 32);
    CXelString8 name;
    // Form 0 gives the name and 1 the display name; form 2, for a property with no display name,
    // turns the underscore into a space.
    r.GetPropertyName(1, name, 0);
    EXPECT_STREQ(name, "size_total");
    r.GetPropertyName(1, name, 1);
    EXPECT_STREQ(name, "Total size");
    r.GetPropertyName(2, name, 2);
    EXPECT_STREQ(name, "raw json");

    const uint32_t count = 7;
    r.SetProperty(0, &count, 4);
    r.SetPropertyText(2, "{\"a\":1}");
    _CXelVariant v;
    // Property lookup by name ignores case.
    r.GetPropertyByName("COUNT", v);
    EXPECT_EQ(v.m_data.u32, 7u);
    r.GetProperty(2, v);
    EXPECT_EQ(v.m_nType, XelStringType(XEL_KIND_JSON));
    r.GetProperty(1, v);
    // An unset property reads as XEL_VT_EMPTY.
    EXPECT_EQ(v.GetType(), XEL_VT_EMPTY);
    // A 3-byte value for a uint32 property throws 81, index 3 is past the three properties, and
    // properties that hold values cannot be redefined.
    EXPECT_EQ(Thrown([&] { r.SetProperty(0, &count, 3); }), "Err=81");
    EXPECT_EQ(Thrown([&] { r.GetProperty(3, v); }), "Err=e7");
    EXPECT_EQ(Thrown([&] { r.GetPropertyByName("nope", v); }), "Err=ea,nope");
    EXPECT_EQ(Thrown([&] { r.SetProperties(props, 3, 32); }), "Err=e8");

    r.AddError(1, 7, "class error");
    r.AddError(2, 0, nullptr);
    EXPECT_EQ(r.GetErrorCount(), 2);
    r.JoinErrors(v, "; ");
    // Each error joins as Err=code.0xdetail,text; a detail of 0 and a null text leave just Err=2.
    EXPECT_STREQ(v.GetText(), "Err=1.0x7,class error; Err=2");

    r.SetColumns(kThree, 3, 32);
    // Column lookup by name ignores case.
    EXPECT_EQ(r.FindColumn("PATH"), 2);
    EXPECT_EQ(Thrown([&] { r.FindColumn("nope"); }), "Err=e9,nope");
    // The display column count cannot exceed the three columns.
    EXPECT_EQ(Thrown([&] { r.SetDisplayColumnCount(4); }), "Err=c4");
    r.SetDisplayColumnCount(1);
    EXPECT_EQ(r.GetDisplayColumnCount(), 1);
    r.AddRow("row");

    // Clear drops rows, errors and property values, which lets SetProperties run again, here with
    // two definitions.
    r.Clear();
    EXPECT_EQ(r.GetRowCount(), 0);
    EXPECT_EQ(r.GetErrorCount(), 0);
    r.GetProperty(0, v);
    EXPECT_EQ(v.GetType(), XEL_VT_EMPTY);
    r.SetProperties(props, 2, 32);  // no values any more
}

}  // namespace
