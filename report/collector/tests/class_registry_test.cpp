/*
 * Checks the class registry and the context's class creation. The registry tests call free
 * functions on one static row table: name lookup that ignores case, blanks and underscores and
 * accepts plurals, id lookup, per-row hashes, and availability for an OS type. The context tests
 * build a CXelContext, whose constructor argument is the configuration, and create classes by
 * name, id, parent and configuration mask. Failures are compared by the text that Thrown captures
 * from the thrown error.
 */
#include "report/collector/class_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/map.h"
#include "report/base/tests/test_util.h"
#include "report/collector/context.h"

namespace {

using xeltest::Thrown;

// Expected id meaning that the lookup must find no row at all.
constexpr uint32_t kNone = 0;

// Each typed name goes through FindClassRowByName. The cases show that case is ignored ("FILES"),
// a singular finds a plural row ("process"), a dotted prefix is accepted
// ("Network.IP_configuration"), and a trailing dot or an empty name finds nothing.
TEST(ClassRegistry, TypedNamesFindTheirRow) {
    struct Case {
        const char* typed;
        uint32_t id;  // kNone: no row
    } cases[] = {
        {"Files", 0x200},  // the exact name finds the single-folder form
        {"FILES", 0x200},
        {"Fi_les", 0x210},  // only the tolerant match reaches the group form
        {"fi les", 0x210},
        {"Networks", 0x600},
        {"ip configuration", 0x620},
        {"IP_Configuration", 0x620},
        {"Network.IP_configuration", 0x620},
        {"Processes", 0x410},
        {"process", 0x410},
        {"display adapter", 0x770},
        {"file system", 0x790},
        {"arp caches", 0x650},
        {"Mainboards", 0x730},
        {"summary", 0x1},
        {"test", 0xFF},
        {"Programms", kNone},  // a misspelling is no plural
        {"Program", 0x800},
        {"Process es", 0x410},  // blanks are skipped anywhere in the walk
        {"Tasks.", kNone},
        {"", kNone},
    };
    for (const Case& c : cases) {
        const XelClassRow* row = FindClassRowByName(c.typed);
        if (c.id == kNone) {
            // The message prints the name of the row that was found, so a wrong match can be
            // identified.
            EXPECT_EQ(row, nullptr) << c.typed << " found " << (row != nullptr ? row->name : "");
        } else {
            ASSERT_NE(row, nullptr) << c.typed;
            EXPECT_EQ(row->id, c.id) << c.typed;
        }
    }
    // A null name returns no row rather than being treated as a name.
    EXPECT_EQ(FindClassRowByName(nullptr), nullptr);
}

// Each pair is tried in both argument orders, so every case also proves that ClassNamesMatch is
// symmetric. "ab"/"abss" fails because only one plural ending is allowed. "" matches "s", but "x"
// does not match "".
TEST(ClassRegistry, PluralPairsInEitherOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Property", "Properties", true}, {"properties", "PROPERTY", true}, {"Shelf", "Shelves", true},
        {"Knife", "knives", true},        {"box", "boxes", true},           {"Task ", "Tasks", true},
        {"Processor", "Processes", false}, {"Prop_erty", "Properties", true}, {"ab", "abss", false},
        {"abc", "abd", false},            {"", "s", true},                  {"x", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassNamesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
        EXPECT_EQ(ClassNamesMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
    }
    // A null first name never matches.
    EXPECT_FALSE(ClassNamesMatch(nullptr, "x"));
}

// XelGetClassRegistry returns the row array and writes its length through the pointer. Every row's
// stored hash must equal HashName of its name with length -1, except index 1, which holds
// 0xFFFFFFFF.
TEST(ClassRegistry, RowsAndHashes) {
    int32_t count = 0;
    const XelClassRow* rows = XelGetClassRegistry(&count);
    ASSERT_EQ(count, 20);
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t expected = i == 1 ? 0xFFFFFFFFu : XelNameTable::HashName(rows[i].name, -1);
        EXPECT_EQ(rows[i].hash, expected) << rows[i].name;
    }
    // FindClassRowById returns a pointer into the same array, so comparing addresses is valid.
    // 0x210 sits at index 1 and 0x200 at index 2.
    EXPECT_EQ(FindClassRowById(0x210), &rows[1]);
    EXPECT_EQ(FindClassRowById(0x200), &rows[2]);
    EXPECT_EQ(FindClassRowById(0x999), nullptr);
}

// Traced cases: availability 0 is available on 0x80000000; 0x10 needs 0x80000001; 0x10010 fails
// even there; 0x10000 and 0x20 pass on 0x80000000.
TEST(ClassRegistry, Availability) {
    // The factory is never called; it only has to be non-null.
    auto create = [](CXelContext*, const XelClassRow*) -> CXelClass* { return nullptr; };
    struct Case {
        uint32_t availability;
        uint32_t osType;
        bool available;
    } cases[] = {
        {0, 0x80000000, true},       {0x10, 0x80000000, false}, {0x10, 0x80000001, true},
        {0x10010, 0x80000001, false}, {0x10000, 0x80000000, true}, {0x20, 0x80000000, true},
    };
    for (const Case& c : cases) {
        // The fifth initializer is the availability word; the other fields stay fixed across the
        // cases.
        const XelClassRow row = {0, "X", 0x9, 0, c.availability, 0, create};
        EXPECT_EQ(IsClassRowAvailable(&row, c.osType), c.available) << std::hex << c.availability << " " << c.osType;
    }
    const XelClassRow noFactory = {0, "X", 0x9, 0, 0, 0, nullptr};
    // Without a factory a row is unavailable, even with availability 0.
    EXPECT_FALSE(IsClassRowAvailable(&noFactory, 0x80000000));
}

TEST(ContextClasses, CreationByNameAndId) {
    CXelContext ctx(1);
    CXelClassWrapPtr test(ctx.CreateClassByName("TEST", 0x1), true);
    ASSERT_NE(test.Get(), nullptr);
    EXPECT_EQ(test.Get()->GetId(), 0xFFu);
    EXPECT_EQ(test.Get()->GetFlags(), 0x1u);  // the creation flags are stored as class flags
    // The display name is the row's own spelling "Test", not the typed "TEST".
    EXPECT_EQ(std::string(test.Get()->GetNameText(XEL_NAME_DISPLAY).c_str()), "Test");

    // An unknown name throws 528 with the text as typed.
    EXPECT_EQ(Thrown([&] { ctx.CreateClassByName("Programms", 0); }), "Err=528,Programms");
    // Collectors that this build does not have are never faked.
    EXPECT_EQ(Thrown([&] { ctx.CreateClassByName("files", 0); }), "Err=524,Files");
    CXelClassWrapPtr summary(ctx.CreateClassByName(nullptr, 0), true);  // no name: Summary
    ASSERT_NE(summary.Get(), nullptr);
    EXPECT_EQ(summary.Get()->GetId(), 1u);
    // XEL_CREATE_OPTIONAL turns this refusal into a null result instead of a throw.
    EXPECT_EQ(ctx.CreateClassByName("group", XEL_CREATE_OPTIONAL), nullptr);
    // An unknown id throws 522 with the id in hex.
    EXPECT_EQ(Thrown([&] { ctx.CreateClassById(0x999, 0); }), "Err=522.0x999");
    // XEL_CREATE_OPTIONAL does not quiet an unknown name; it still throws 528.
    EXPECT_EQ(Thrown([&] { ctx.CreateClassByName("Programms", XEL_CREATE_OPTIONAL); }), "Err=528,Programms");
}

TEST(ContextClasses, Subclasses) {
    CXelContext ctx(1);
    // A null parent creates the top class, which the context then reports through GetTopClass.
    CXelClass* top = ctx.CreateSubclassById(nullptr, 0xFF, 0);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(ctx.GetTopClass(), top);
    // Once a top class exists, a second creation with a null parent throws 526.
    EXPECT_EQ(Thrown([&] { ctx.CreateSubclassByName(nullptr, "test", 0); }), "Err=526");
    CXelClass* child = ctx.CreateSubclassByName(top, "test", 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->FindRelative(XEL_REL_PARENT), top);
    EXPECT_EQ(ctx.CreateSubclassByName(top, "Group", XEL_CREATE_OPTIONAL), nullptr);
    // Adding a null subclass throws 520.
    EXPECT_EQ(Thrown([&] { ctx.AddSubclass(top, nullptr); }), "Err=520");
    // The optional refusal and the rejected null leave the count at 2.
    EXPECT_EQ(top->CountClasses(), 2);
}

// Traced cases for configuration and mask: 1 and 5 create under 0x22, 2 does not; 2 creates under
// 0x26, 3 does not; 40 does not under 0x22; mask 0 creates with configuration 63.
TEST(ContextClasses, ByConfiguration) {
    struct Case {
        uint32_t configuration;
        uint32_t mask;
        bool created;
    } cases[] = {
        {1, 0x22, true}, {5, 0x22, true}, {2, 0x22, false}, {2, 0x26, true}, {3, 0x26, false}, {63, 0, true}, {40, 0x22, false},
    };
    for (const Case& c : cases) {
        CXelContext ctx(c.configuration);
        CXelClass* top = ctx.CreateSubclassById(nullptr, 0xFF, 0);
        CXelClass* made = ctx.CreateSubclassForConfig(top, 0xFF, c.mask, 0);
        EXPECT_EQ(made != nullptr, c.created) << c.configuration << " " << c.mask;
        // Classes without a collector are left out quietly, whatever the configuration.
        EXPECT_EQ(ctx.CreateSubclassForConfig(top, 0x200, 0xFFFFFFFF, 0), nullptr);
    }
}

}  // namespace
