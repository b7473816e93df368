/*
 * Tests the JSON form of reports. A class tree is collected and written into one report document,
 * which is compared with a golden file after times and the zone are masked; the minified form must
 * also have no newlines and must load in Python's json module. The other tests check single class
 * bodies: how values, rows and cell errors are typed, when a class writes its "_a" description,
 * how definition bits become attribute names, and how zone offsets are formatted.
 */
#include "report/collector/report_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "report/base/tests/test_util.h"
#include "report/base/time_value.h"
#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"
#include "report/collector/xel_class.h"

namespace {

using xeltest::TempDir;
using xeltest::Thrown;

// The third field is what differs between rows; for kGroupRow its 0x3 comes out as
// "style":{"id":3} in ClassDescription.
const XelClassRow kSummaryRow = {0, "Summary", 0x1, 0, 0, 0, nullptr};
const XelClassRow kTestRow = {0, "Test", 0xFF, 0, 0, 0, nullptr};
const XelClassRow kGroupRow = {0, "Group", 0x3, 0, 0, 0, nullptr};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Times and the local zone change from run to run; they are replaced by markers.
bool Matches(const std::string& text, size_t at, const char* shape) {
    for (size_t i = 0; shape[i] != '\0'; ++i) {
        const char c = at + i < text.size() ? text[at + i] : '\0';
        if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

// Masks the zone value and every datetime or quoted date so a golden file stays the same across
// runs and zones, e.g. "2024-02-29T01:02:03Z" becomes <datetime> and "2024-02-29" with its quotes
// becomes "<date>".
std::string Normalise(const std::string& text) {
    static const char kZone[] = "\"_time_zone\":\"";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, sizeof(kZone) - 1, kZone) == 0) {
            out += kZone;
            out += "<zone>";
            // i lands on the closing quote, so the next pass copies that quote after the marker.
            i = text.find('"', i + sizeof(kZone) - 1);
            continue;
        }
        // 20 characters, the length of the datetime shape.
        if (Matches(text, i, "9999-99-99T99:99:99Z")) {
            out += "<datetime>";
            i += 20;
        } else if (Matches(text, i, "\"9999-99-99\"")) {
            out += "\"<date>\"";
            i += 12;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Gives only the class's own members at the given level, with no surrounding braces, which is why
// the expected texts below start with a key or are empty.
std::string WriteBody(CXelClass* cls, unsigned flags, int level) {
    CXelJsonEx json(XEL_JSON_TO_MEMORY | flags);
    json.SetLevel(level);
    CXelReportJsonWriter writer(json, 0);
    writer.WriteClass(cls);
    json.Finish();
    return json.GetText().c_str();
}

TEST(ReportJson, TestClassDocumentMatchesTheGoldenFile) {
    TempDir dir;
    CXelContext ctx(1);
    auto* top = new CXelClass(&ctx, &kSummaryRow);
    ctx.AddSubclass(nullptr, top);
    auto* test = new CXelTestClass(&ctx, &kTestRow);
    test->Initialize();
    ctx.AddSubclass(top, test);
    // Both forms are written to the same folder, so the minified pass overwrites the pretty files
    // first written.
    for (bool noMinify : {true, false}) {
        for (CXelClass* c = top; c != nullptr; c = c->FindRelative(XEL_REL_DEPTH_NEXT)) {
            c->Collect();
            WriteClassFile(c, dir.path().c_str(), noMinify);
            // Each class file is written before the document, and the rows are gone by then.
            EXPECT_EQ(c->GetReport()->GetRowCount(), 0);  // the rows are dropped once written
        }
        WriteReportDocument(top, dir.path().c_str(), noMinify);
        const std::string path = dir.file(kXelReportFileName);
        const std::string text = ReadFile(path);
        const std::string goldenPath =
            std::string(Q8_SOURCE_DIR) + "/report/collector/tests/golden/test_class" + (noMinify ? ".json" : ".min.json");
        // With Q8_UPDATE_GOLDEN set, the golden file is rewritten from this run, so the comparison
        // below always passes.
        if (getenv("Q8_UPDATE_GOLDEN") != nullptr) std::ofstream(goldenPath, std::ios::binary) << Normalise(text);
        EXPECT_EQ(Normalise(text), ReadFile(goldenPath)) << text;
        if (!noMinify) {
            EXPECT_EQ(text.find('\n'), std::string::npos);
        }
        // Stays -1 if popen fails, so a missing interpreter fails the test as a load failure
        // would.
        int status = -1;
        FILE* p = popen(("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + path).c_str(), "r");
        if (p != nullptr) status = pclose(p);
        EXPECT_EQ(status, 0) << text;
    }
}

TEST(ReportJson, ValueTyping) {
    static const char kKindName[] = "json";
    // "empty" is declared but never set, so it is absent from the body.
    const XelDefinition props[] = {
        {8, "a", 0, 0, 0, 0},
        {XelStringType(XEL_KIND_JSON), kKindName, 0, 0, 0, 0},
        {4, "tab", 0, 0, 0, 0},
        {4, "empty", 0, 0, 0, 0},
    };
    const XelDefinition cols[] = {
        {4, "Name", 0, 0, 0, 0},
        {5, "Bytes", 0, 0, 0, 0},
        {12, "When", 0, 0, 0, 0},
        {8, "Size", 0, 0, 0, 0},
    };
    class CValues : public CXelClass {
    public:
        CValues(CXelContext* ctx, const XelClassRow* row, const XelDefinition* p, const XelDefinition* c) : CXelClass(ctx, row) {
            SetPropertyDefinitions(p, 4);
            SetColumnDefinitions(c, 4);
            AddDisplayAttributes(XEL_CLS_NO_STYLE);
        }
        bool OnCollect(const int32_t*, const int32_t* columns) override {
            CXelReport* r = GetReport();
            const uint32_t max = 0xFFFFFFFF;
            // Four bytes of 0xFFFFFFFF in the type 8 property are written as -1.
            r->SetProperty(0, &max, 4);
            r->SetPropertyText(1, "{\"k\":[1,2]}");
            r->SetPropertyText(2, "a\tb");
            // Read against the expected text: year 2024, month 2, day 29, then 01:02:03.
            XelSystemTime when = {2024, 2, 0, 29, 1, 2, 3, 0};
            for (int i = 0; i < 4; ++i) {
                const int64_t ticks = SystemTimeToXelTime(when, false);
                // Row 1 gives zero bytes and so has no "Bytes" key; the other rows give the bytes
                // 00 0a, written as "000a".
                const int32_t row = StoreRowValues(columns, -1, 0, 4, i == 0 ? "first" : "other",
                                                   static_cast<const void*>(i == 1 ? "" : "\x00\x0a"), int64_t{i == 1 ? 0 : 2},
                                                   ticks, i);
                // The error cell drops row 3's "Size" and adds the "_e" entry with idx 3 and
                // message "Err=63.0x2,no size".
                if (i == 3) SetCellsError(row, columns, 3, 1, 0x63, 2, "no size");
            }
            return false;
        }
    };
    CXelContext ctx(1);
    CValues c(&ctx, &kGroupRow, props, cols);
    c.Collect();
    const std::string body = WriteBody(&c, XEL_JSON_MINIFIED, 1);
    EXPECT_EQ(body,
              "\"a\":-1,\"json\":{\"k\":[1,2]},\"tab\":\"a\\tb\","
              "\"_d\":[{\"Name\":\"first\",\"Bytes\":\"000a\",\"When\":\"2024-02-29T01:02:03Z\",\"Size\":0},"
              "{\"Name\":\"other\",\"When\":\"2024-02-29T01:02:03Z\",\"Size\":1},"
              "{\"Name\":\"other\",\"Bytes\":\"000a\",\"When\":\"2024-02-29T01:02:03Z\",\"Size\":2},"
              "{\"Name\":\"other\",\"Bytes\":\"000a\",\"When\":\"2024-02-29T01:02:03Z\"}],"
              "\"_e\":[{\"idx\":3,\"item\":\"Size\",\"msg\":\"Err=63.0x2,no size\"}]");

    _CXelVariant row;
    // Collected again because writing the body dropped the rows.
    c.Collect();
    c.GetReport()->GetRowJson(3, row, 1);
    EXPECT_STREQ(row.GetText(), "{\"Name\":\"other\",\"Bytes\":\"000a\",\"When\":\"2024-02-29T01:02:03Z\"}");
    // The 0x40000000 bit wraps the time as {"$date":...}; flag 0 gives a string array, and flag 2
    // throws.
    c.GetReport()->GetRowJson(0, row, 1 | 0x40000000);
    EXPECT_NE(std::string(row.GetText()).find("\"When\":{\"$date\":\"2024-02-29T01:02:03Z\"}"), std::string::npos);
    c.GetReport()->GetRowJson(0, row, 0);
    EXPECT_EQ(row.GetType(), XEL_VT_STRING_ARRAY);
    EXPECT_EQ(Thrown([&] { c.GetReport()->GetRowJson(0, row, 2); }), "Err=eb.0x2");
}

TEST(ReportJson, ClassDescription) {
    CXelContext ctx(1);
    // A group class whose display name equals its key name, with children: "_a" holds
    // only "subclasses" and "style".
    CXelClassWrapPtr group(new CXelClass(&ctx, &kGroupRow), true);
    CXelClass::AddChild(group.Get(), new CXelClass(&ctx, &kSummaryRow));
    CXelClass::AddChild(group.Get(), new CXelClass(&ctx, &kSummaryRow));
    group.Get()->Collect();
    // The second child has the same key name, so it is listed as "Summary_0"; the display name
    // equals the key name, so no name is written.
    EXPECT_EQ(WriteBody(group.Get(), XEL_JSON_MINIFIED, 1),
              "\"_a\":{\"subclasses\":[\"Summary\",\"Summary_0\"],\"style\":{\"id\":3}}");

    // A class without style, children or display name writes no "_a" at all.
    struct CNoStyle : CXelClass {
        CNoStyle(CXelContext* c, const XelClassRow* r) : CXelClass(c, r) { AddDisplayAttributes(XEL_CLS_NO_STYLE); }
    } bare(&ctx, &kGroupRow);
    bare.Collect();
    EXPECT_EQ(WriteBody(&bare, XEL_JSON_MINIFIED, 1), "");

    // A display name of its own and the subclass style.
    struct CNamed : CXelClass {
        CNamed(CXelContext* c, const XelClassRow* r) : CXelClass(c, r) {
            AddDisplayAttributes(XEL_CLS_NO_STYLE | XEL_CLS_SUBCLASS_STYLE | 0x20);
        }
    } named(&ctx, &kGroupRow);
    // The name differs from the key name, so it is written as "name_d"; 0x20 has no name of its
    // own and is listed as hex text.
    named.SetAttributeText("name", "My_group");  // key name My__group
    named.Collect();
    EXPECT_EQ(WriteBody(&named, XEL_JSON_MINIFIED, 1),
              "\"_a\":{\"name_d\":\"My_group\",\"subclass_style\":{\"id\":3,\"attrs\":[\"0x20\"]}}");
}

TEST(ReportJson, DefinitionAttributes) {
    // Each case lists the names expected in the order the writer gives them.
    struct Case {
        XelDefinition def;
        std::vector<std::string> attrs;
    } cases[] = {
        {{8, "s", 0, XEL_FMT_BYTES | XEL_FMT_DECIMALS_1 | XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT | XEL_DISP_ALWAYS_SHOW, 0},
         {"bytes", "justify_right", "always_show", "no_thousands_separator", "decimal_places_1"}},
        {{5, "b", 0, XEL_FMT_SEP_COMMA, XEL_DISP_HIDDEN | XEL_DISP_ESCAPE2, 0}, {"separator_comma", "hidden", "escape_sequence2"}},
        {{XelStringType(XEL_KIND_MULTI_NUMBER), "v", 0, XEL_FMT_QUOTES, 0, 0}, {"multi_number", "quotes"}},
        {{XelStringType(XEL_KIND_JSON), "j", 0, 0, 0, 0}, {}},
        {{136, "a", 0, XEL_FMT_HEX | XEL_FMT_ARRAY_COMMA | XEL_FMT_HEX_BYTE, 0, 0}, {"hex", "array_separator_comma", "hex_byte"}},
        {{6, "o", 0, XEL_FMT_OX, XEL_DISP_VIEWER_ONLY, 0}, {"ox", "show_viewer_only"}},
        {{12, "t", 0, XEL_FMT_RFC3339 | XEL_FMT_DATE, 0, 0}, {"rfc3339", "date"}},
    };
    for (const auto& c : cases) {
        _CXelVariant v;
        CXelReportJsonWriter::GetDefinitionAttributes(v, c.def);
        std::vector<std::string> got;
        // A definition with no attribute bits gives no string array, so got stays empty, as in the
        // JSON case.
        if (v.GetType() == XEL_VT_STRING_ARRAY) {
            for (int32_t i = 0; i < v.GetElementCount(); ++i) got.emplace_back(v.GetStringElement(i));
        }
        EXPECT_EQ(got, c.attrs) << c.def.name;
    }
}

TEST(ReportJson, TimeZoneOffsets) {
    struct Case {
        int64_t minutes;
        const char* text;
    } cases[] = {{0, ""}, {540, "+09:00"}, {-300, "-05:00"}, {330, "+05:30"}, {-30, "-00:30"}, {-570, "-09:30"}};
    for (const auto& c : cases) {
        // Minutes become ticks: minutes × 60 × kXelTicksPerSecond, e.g. 540 minutes is 32400
        // seconds, "+09:00".
        EXPECT_STREQ(FormatTimeZoneOffset(c.minutes * 60 * kXelTicksPerSecond), c.text) << c.minutes;
    }
}

}  // namespace
