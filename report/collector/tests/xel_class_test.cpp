/*
 * Tests how a collector class takes its place in a context's class tree, names itself, takes
 * attributes from text and collects rows into its report. CItemClass is the test collector. Its
 * constructor gives it three columns, one of them always collected, and one property, and its
 * OnCollect stores whatever a test puts in rows and then throws if asked to. Ranks reads back the
 * first column of every report row, so the order a collect leaves behind can be compared. Most
 * checks go through Thrown, which gives the formatted text of a raised error, or an empty string
 * when nothing was raised.
 */
#include "report/collector/xel_class.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "report/base/tests/test_util.h"
#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

using xeltest::Thrown;

const XelClassRow kTopRow = {0, "Summary", 0x1, 0, 0, 0, nullptr};
const XelClassRow kNetworkRow = {0, "Network", 0x600, 0x3F0, 0, 0, nullptr};
const XelClassRow kIpRow = {0, "Network.IP_configuration", 0x620, 0, 0, 0, nullptr};
const XelClassRow kTestRow = {0, "Test", 0xFF, 0, 0, 0, nullptr};
// The row's third field is the class id: GetAttribute(XEL_ATTR_ID) gives 3 for this row.
const XelClassRow kItemRow = {0, "Group.Item", 0x3, 0, 0, 0, nullptr};

const XelDefinition kItemProps[] = {{4, "Child", 0, 0, 0, 0}};
const XelDefinition kItemColumns[] = {
    {7, "rank", 0, 0, 0, 0},
    {4, "label", 0, 0, 0, 0},
    {4, "hidden_key", 0, 0, XEL_DISP_ALWAYS_COLLECT, 0},
};

// A collector whose behaviour each test chooses: rows of (rank, label), then maybe a throw.
class CItemClass : public CXelClass {
public:
    CItemClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
        SetColumnDefinitions(kItemColumns, 3);
        SetPropertyDefinitions(kItemProps, 1);
    }
    // "special" maps to bit 0x100, which the attribute test combines with no_sort's 0x1 into
    // 0x101.
    uint32_t ParseFlagKeyword(const char* text) override { return strcmp(text, "special") == 0 ? 0x100 : 0; }
    bool OnCollect(const int32_t*, const int32_t* columns) override {
        // Each row stores rank, label and the fixed text "key", which the tests later read from
        // the always-collected column.
        for (const auto& r : rows) StoreRowValues(columns, -1, 0, 3, r.first, r.second.c_str(), "key");
        // -1 throws a plain int, which the report records as code 4, not 5; any other nonzero code
        // goes through XelThrow.
        if (throwCode == -1) throw 5;
        if (throwCode != 0) XelThrow(throwCode, 0, nullptr);
        return true;
    }

    std::vector<std::pair<int, std::string>> rows;
    int32_t throwCode = 0;
};

std::vector<int> Ranks(CXelClass& c) {
    std::vector<int> out;
    CXelReport* r = c.GetReport();
    for (int32_t i = 0; i < r->GetRowCount(); ++i) {
        uint32_t n = 0;
        int32_t v = 0;
        // memcpy reads the 4 bytes without relying on the cell pointer's alignment.
        memcpy(&v, r->GetCellData(i, 0, &n), 4);
        out.push_back(v);
    }
    return out;
}

TEST(XelClass, NamesAndPaths) {
    CXelContext ctx(1);
    auto* top = new CXelClass(&ctx, &kTopRow);
    // A null parent makes top the root of the context.
    ctx.AddSubclass(nullptr, top);
    auto* network = new CXelClass(&ctx, &kNetworkRow);
    auto* ip = new CXelClass(&ctx, &kIpRow);
    ctx.AddSubclass(top, network);
    ctx.AddSubclass(network, ip);
    struct Case {
        int kind;
        const char* name;
    } cases[] = {
        {XEL_NAME_KEY, "IP_configuration"},
        {XEL_NAME_DISPLAY, "IP configuration"},
        {XEL_NAME_LONG, "IP configuration"},
        {XEL_NAME_PATH | XEL_NAME_KEY, "Network.IP_configuration"},
        {XEL_NAME_PATH | XEL_NAME_DISPLAY, "Network/IP configuration"},
    };
    // The key is the part after the '.', and the display name swaps '_' for a space. Paths start
    // below the root, so "Summary" is not part of them; key paths join with '.', display paths
    // with '/'.
    for (const auto& c : cases) EXPECT_STREQ(ip->GetNameText(c.kind), c.name) << c.kind;
    // Kind 3 is refused, and the detail shows the refused value, 0x3.
    EXPECT_EQ(Thrown([&] { ip->GetNameText(3); }), "Err=529.0x3");
    // Depth counts from the root: top is 0, network 1 and ip 2.
    EXPECT_EQ(ip->GetDepth(), 2);
    // The count includes the class it is called on.
    EXPECT_EQ(top->CountClasses(), 3);
    // DEPTH_NEXT gives the next class in tree order; ip is the last class, so it has none.
    EXPECT_EQ(top->FindRelative(XEL_REL_DEPTH_NEXT), network);
    EXPECT_EQ(ip->FindRelative(XEL_REL_DEPTH_NEXT), nullptr);
    // ip was the third class created and added in this context.
    EXPECT_EQ(ip->GetSerial(), 2u);

    // A class that stops full paths, and a display name set by attribute.
    network->SetAttributeText("name", "My_Net.work");
    // In a key, '_' becomes "__" and '.' becomes "_1", so "My_Net.work" turns into
    // "My__Net_1work".
    EXPECT_STREQ(network->GetNameText(XEL_NAME_KEY), "My__Net_1work");
    EXPECT_STREQ(ip->GetNameText(XEL_NAME_PATH | XEL_NAME_DISPLAY), "My_Net.work/IP configuration");
    CXelClassWrapPtr second(new CXelClass(&ctx, &kTestRow), true);
    // A context takes one root class; a second one is refused.
    EXPECT_EQ(Thrown([&] { ctx.AddSubclass(nullptr, second.Get()); }), "Err=526");
}

TEST(XelClass, DuplicateChildrenAreRenamed) {
    CXelContext ctx(1);
    CXelClassWrapPtr parent(new CItemClass(&ctx, &kItemRow), true);
    std::vector<CXelClass*> kids;
    for (int i = 0; i < 4; ++i) {
        auto* kid = new CXelClass(&ctx, i < 3 ? &kNetworkRow : &kItemRow);
        if (i == 3) kid->SetAttributeText("name", "child");  // like the parent's property "Child"
        CXelClass::AddChild(parent.Get(), kid);
        kids.push_back(kid);
    }
    EXPECT_STREQ(kids[0]->GetNameText(XEL_NAME_KEY), "Network");
    // Each clash appends "_0" to the name that clashed, so the third "Network" becomes
    // "Network_0_0" rather than "Network_1".
    EXPECT_STREQ(kids[1]->GetNameText(XEL_NAME_KEY), "Network_0");
    EXPECT_STREQ(kids[2]->GetNameText(XEL_NAME_KEY), "Network_0_0");
    // The clash is found regardless of case, since "child" meets the parent's property "Child".
    EXPECT_STREQ(kids[3]->GetNameText(XEL_NAME_KEY), "child_0");
    EXPECT_EQ(parent.Get()->FindRelative(XEL_REL_LAST_CHILD), kids[3]);
    EXPECT_EQ(kids[2]->FindRelative(XEL_REL_PREVIOUS), kids[1]);
    EXPECT_EQ(kids[0]->FindRelative(XEL_REL_PREVIOUS), nullptr);

    // Children in display-name order when the parent asks for it.
    CXelClassWrapPtr sorted(new CXelClass(&ctx, &kTopRow), true);
    sorted.Get()->SetAttributeFlags(XEL_CLSF_CHILDREN_SORTED, 0);
    for (const char* name : {"b", "C", "a"}) {
        auto* kid = new CXelClass(&ctx, &kNetworkRow);
        kid->SetAttributeText("name", name);
        CXelClass::AddChild(sorted.Get(), kid);
    }
    std::string order;
    for (CXelClass* c = sorted.Get()->FindRelative(XEL_REL_FIRST_CHILD); c != nullptr; c = c->FindRelative(XEL_REL_NEXT)) {
        order += c->GetNameText(XEL_NAME_DISPLAY).c_str();
    }
    // The sort ignores case, so "C" comes after "b".
    EXPECT_EQ(order, "abC");
}

TEST(XelClass, AttributeTexts) {
    CXelContext ctx(1);
    CItemClass c(&ctx, &kItemRow);
    struct Case {
        const char* name;
        const char* value;
        const char* thrown;
        uint32_t flags;
    } cases[] = {
        {"flags", "[\"no_sort\"]", "", 0x1},
        {"FLAGS", "[\"NO_SORT\", \"special\"]", "", 0x101},
        {"flags", "{}", "Err=14e.0x1", 0x101},  // an object, not an array
        {"flags", "5", "Err=145,5", 0x101},     // the reader takes only containers at the top
        {"flags", "[\"bogus\"]", "Err=52c,bogus", 0x101},
        {"flags", "[1", "Err=148,[1", 0x101},
        {"colour", "red", "Err=52a,colour", 0x101},
        {"flags", "[]", "", 0},
    };
    // Flag values are JSON arrays of keywords, and both attribute names and keywords match
    // regardless of case. A refused value leaves the flags as they were, which is why 0x101
    // survives the error cases. An accepted value replaces the flags, so "[]" gives 0.
    for (const auto& k : cases) {
        EXPECT_EQ(Thrown([&] { c.SetAttributeText(k.name, k.value); }), k.thrown) << k.name << "=" << k.value;
        EXPECT_EQ(c.GetAttribute(XEL_ATTR_FLAGS), k.flags) << k.value;
    }
    EXPECT_EQ(c.GetAttribute(XEL_ATTR_ID), 3u);
    // 600 names no attribute; the 0x258 in the text is 600 in hex.
    EXPECT_EQ(Thrown([&] { c.GetAttribute(600); }), "Err=529.0x258");
    EXPECT_EQ(Thrown([&] { c.SetAttribute(600, 0); }), "Err=529.0x258");
}

// A class offering a boolean attribute, which cannot be set from text.
class CBoolAttributeClass : public CXelClass {
public:
    using CXelClass::CXelClass;
    const XelAttributeRow* FindAttribute(const char* name) override {
        static const XelAttributeRow row = {0, "enabled", 700, 6, nullptr};
        return strcmp(name, "enabled") == 0 ? &row : nullptr;
    }
};

TEST(XelClass, BooleanAttributeCannotBeSetFromText) {
    CXelContext ctx(1);
    CBoolAttributeClass c(&ctx, &kItemRow);
    // The detail 0x2bc is the row's id, 700.
    EXPECT_EQ(Thrown([&] { c.SetAttributeText("enabled", "1"); }), "Err=52b.0x2bc");
}

TEST(XelClass, CollectSortsKeepsRowsOnFailureAndForcesColumns) {
    CXelContext ctx(1);
    struct Case {
        uint32_t flags;
        int32_t throwCode;
        std::vector<int> ranks;
        const char* error;
    } cases[] = {
        {0, 0, {1, 2, 3}, nullptr},
        {XEL_CLSF_NO_SORT, 0, {3, 1, 2}, nullptr},
        {XEL_CLSF_DESCENDING, 0, {3, 2, 1}, nullptr},
        {0, 2, {3, 1, 2}, "Err=2"},    // a failing collector keeps its rows, unsorted
        {0, -1, {3, 1, 2}, "Err=4"},   // an exception of another kind
    };
    // Each case uses a fresh class in the same context. Rows are stored as 3, 1, 2 and are sorted
    // ascending unless a flag says otherwise.
    for (const auto& k : cases) {
        CItemClass c(&ctx, &kItemRow);
        c.SetAttributeFlags(k.flags, ~0u);
        c.rows = {{3, "c"}, {1, "a"}, {2, "b"}};
        c.throwCode = k.throwCode;
        // Collect does not throw here. A failure inside OnCollect becomes one report error, and
        // the rows stored before it stay in the order they were stored.
        c.Collect();
        EXPECT_EQ(Ranks(c), k.ranks) << k.flags << "/" << k.throwCode;
        CXelReport* r = c.GetReport();
        if (k.error == nullptr) {
            EXPECT_EQ(r->GetErrorCount(), 0);
        } else {
            ASSERT_EQ(r->GetErrorCount(), 1);
            CXelString8 text;
            r->GetError(0, text);
            EXPECT_STREQ(text, k.error);
        }
    }

    // A selection without the always-collected column: it is filled but not displayed.
    CItemClass c(&ctx, &kItemRow);
    c.rows = {{1, "a"}};
    const int32_t rankOnly[] = {0, -1};
    c.SelectColumns(rankOnly);
    c.Collect();
    CXelReport* r = c.GetReport();
    // The forced column is collected as column 1 but is not counted as displayed.
    EXPECT_EQ(r->GetColumnCount(), 2);
    EXPECT_EQ(r->GetDisplayColumnCount(), 1);
    uint32_t n = 0;
    EXPECT_STREQ(static_cast<const char*>(r->GetCellData(0, 1, &n)), "key");
    c.Collect();  // a second collect does not count the forced column as displayed
    EXPECT_EQ(r->GetDisplayColumnCount(), 1);
    EXPECT_EQ(Thrown([&] { c.SelectAllColumns(); }), "Err=52d");  // the report holds rows
    const int32_t label[] = {1, -1};
    EXPECT_EQ(Thrown([&] { c.DeselectColumns(label); }), "Err=52d");
    EXPECT_EQ(Thrown([&] { c.AddRuntimeDefinition(4, "x", 0, 0, false, false); }), "Err=52d");
    // r, taken before ResetReport, is still used below, so the test relies on the class keeping
    // the same report object and only emptying it.
    c.ResetReport();
    c.SelectAllColumns();
    EXPECT_EQ(c.GetSelection(false)->GetCount(), 3);

    // Everything deselected: only the always-collected column is filled, none is shown.
    const int32_t all[] = {0, 1, 2, -1};
    c.ResetReport();
    c.DeselectColumns(all);
    c.Collect();
    // With nothing selected, the forced column is the report's only column, at index 0.
    EXPECT_EQ(r->GetColumnCount(), 1);
    EXPECT_EQ(r->GetDisplayColumnCount(), 0);
    EXPECT_STREQ(static_cast<const char*>(r->GetCellData(0, 0, &n)), "key");
}

TEST(XelClass, CancelledNotifyBecomesAReportError) {
    CXelContext ctx(1);
    // Option 302 takes the progress callback. This one returns 0, which stops the collect and
    // leaves the rows unsorted, with code 7 recorded in the report.
    ctx.SetOption(302, reinterpret_cast<uintptr_t>(+[](uint32_t, uintptr_t, uintptr_t) { return 0; }));
    CItemClass c(&ctx, &kItemRow);
    c.rows = {{2, "b"}, {1, "a"}};
    c.Collect();
    EXPECT_EQ(Ranks(c), (std::vector<int>{2, 1}));
    CXelString8 text;
    c.GetReport()->GetError(0, text);
    EXPECT_STREQ(text, "Err=7");
}

TEST(XelClass, SelectionByNameAndIndex) {
    CXelContext ctx(1);
    CItemClass c(&ctx, &kItemRow);
    // Names come as NUL-ended strings closed by an empty one, made here by the literal's own NUL.
    // They match regardless of case, and the selection follows the list's order, so label comes
    // first.
    c.SelectColumnsByName("LABEL\0rank\0");
    EXPECT_EQ(c.GetSelectedDefinitionIndex(0), 1);
    EXPECT_EQ(c.GetSelectedDefinitionIndex(1), 0);
    EXPECT_EQ(c.FindSelected("rank"), 1);
    EXPECT_EQ(c.FindSelected("RANK"), -1);  // exact names
    EXPECT_EQ(Thrown([&] { c.SelectColumnsByName("nope\0"); }), "Err=e9,nope");
    // An empty list is refused with a code of its own.
    EXPECT_EQ(Thrown([&] { c.SelectColumnsByName(""); }), "Err=e2");
    CXelClass plain(&ctx, &kTopRow);
    // A class without column or property definitions refuses these selections, and runtime
    // definitions too.
    EXPECT_EQ(Thrown([&] { plain.SelectColumnsByName("a\0"); }), "Err=e0");
    EXPECT_EQ(Thrown([&] { plain.SelectPropertiesByName("a\0"); }), "Err=e1");
    EXPECT_EQ(Thrown([&] { plain.AddRuntimeDefinition(4, "x", 0, 0, false, false); }), "Err=525");

    const int32_t drop[] = {1, -1};
    CItemClass d(&ctx, &kItemRow);
    d.DeselectColumns(drop);
    EXPECT_EQ(d.GetSelection(false)->GetCount(), 2);
    // Dropping label moves hidden_key up to selection 1.
    EXPECT_EQ(d.GetSelectedDefinitionIndex(1), 2);
    // Column names match regardless of case here as well.
    d.SetColumnFormat("RANK", XEL_FMT_HEX);
    EXPECT_EQ(static_cast<const XelSelection*>(d.GetSelection(false)->GetAt(0))->def.formatFlags, XEL_FMT_HEX);
    d.AddRuntimeDefinition(4, "extra", 0, 0, false, true);
    EXPECT_EQ(d.FindSelected("extra"), 0);  // "extra" sorts before "hidden_key" and "rank"

    // A default date-time format is copied into date columns when they are selected.
    CXelContext dated(3);
    CXelTestClass t(&dated, &kTestRow);
    t.Initialize();
    ASSERT_NE(t.GetSelection(false), nullptr);
    EXPECT_EQ(static_cast<const XelSelection*>(t.GetSelection(false)->GetAt(8))->def.formatFlags, 2u);
}

TEST(XelClass, TestClassCollectsEveryType) {
    CXelContext ctx(1);
    CXelTestClass t(&ctx, &kTestRow);
    t.Initialize();
    EXPECT_EQ(t.GetDisplayAttributes(), 0x1Fu);
    t.Collect();
    CXelReport* r = t.GetReport();
    ASSERT_EQ(r->GetRowCount(), 1);
    ASSERT_EQ(r->GetErrorCount(), 1);
    CXelString8 text;
    r->GetError(0, text);
    EXPECT_STREQ(text, "Err=1.0x7,class error");

    _CXelVariant v;
    r->GetProperty(4, v);
    EXPECT_EQ(v.m_data.u32, 0xFFFFFFFFu);
    r->GetProperty(18, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
    EXPECT_STREQ(v.GetText(), "Err=1.0x5,p-err");
    r->GetPropertyByName("string_array", v);
    EXPECT_STREQ(v.GetStringElement(1), "str2");
    r->GetCell(0, 0, v);
    EXPECT_STREQ(v.GetText(), "string value");
    r->GetCell(0, 12, v);
    EXPECT_EQ(v.GetElementCount(), 3);
    r->GetCell(0, 15, v);
    EXPECT_EQ(v.m_nSize, 16u);
    r->GetCell(0, 18, v);
    EXPECT_STREQ(v.GetText(), "Err=1.0x9,d-err");
    // An error cell cannot be formatted, so FormatCell gives false; cell 1's four bytes, 0 to 3,
    // come out joined by dashes.
    EXPECT_FALSE(r->FormatCell(0, 18, v, 0));
    EXPECT_TRUE(r->FormatCell(0, 1, v, XEL_FMT_SEP_DASH));
    EXPECT_STREQ(v.GetText(), "00-01-02-03");

    CXelTestClass bare(&ctx, &kTestRow);
    // With these two flags the test class stores neither properties nor its row, so the report
    // stays empty.
    bare.SetAttributeFlags(XEL_CLSF_TEST_NO_PROPS | XEL_CLSF_TEST_NO_ROW, 0);
    bare.Collect();
    EXPECT_EQ(bare.GetReport()->GetRowCount(), 0);
    bare.GetReport()->GetProperty(0, v);
    EXPECT_EQ(v.GetType(), XEL_VT_EMPTY);
}

TEST(XelClass, AgeLimit) {
    CXelContext ctx(1);
    CXelClass c(&ctx, &kTopRow);
    const int64_t now = GetCurrentXelTime();
    // The tolerance absorbs the time that passes between GetCurrentXelTime and each call. With no
    // arguments the limit lies 28 days back, and an argument of 3 gives 3 days. Option 6, which
    // main sets from -days, wins over the argument.
    EXPECT_NEAR(static_cast<double>(now - c.GetAgeLimit(0, 0)), static_cast<double>(28 * kXelTicksPerDay), 2e7);
    EXPECT_NEAR(static_cast<double>(now - c.GetAgeLimit(3, 0)), static_cast<double>(3 * kXelTicksPerDay), 2e7);
    ctx.SetOption(6, 7);
    EXPECT_NEAR(static_cast<double>(now - c.GetAgeLimit(3, 0)), static_cast<double>(7 * kXelTicksPerDay), 2e7);
    // A second argument of 0xFFFFFFFF gives 1 instead of a time taken from now.
    EXPECT_EQ(c.GetAgeLimit(0, 0xFFFFFFFF), 1);
}

}  // namespace
