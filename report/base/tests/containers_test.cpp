/*
 * Unit tests for the block array, the pointer and string arrays, the two map types and the name
 * table; they check results and the error codes that misuse throws. CodeOf runs a call and catches
 * the CXelException, returning its code after freeing the record, or 0 when nothing was thrown, so
 * each error case is a single EXPECT_EQ. The sort test also runs on a thread with a 64 KiB stack
 * to check recursion depth on sorted input.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/base/block_array.h"
#include "report/base/error.h"
#include "report/base/map.h"
#include "report/base/string_array.h"

namespace {

// Frees the error record as it reads the code, so the tests leave no records behind.
int32_t CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (CXelException& ex) {
        return XelErrorInfo::FreeAndGetCode(ex.m_pInfo);
    }
    return 0;
}

TEST(BlockArray, StrideGrowthAndZeroFill) {
    // Element size 6 is expected to give an 8-byte stride; element size 0 gives 4.
    CXelBlockArray a(6);
    EXPECT_EQ(a.GetStride(), 8);
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(a.GetData(), nullptr);
    // The first growth reserves 16 slots, and a size of 17 doubles that to 32; new slots read back
    // as zeros.
    a.SetSize(1);
    EXPECT_EQ(a.GetCapacity(), 16);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(a.GetAt(0), zero, 6), 0);
    a.SetSize(17);
    EXPECT_EQ(a.GetCapacity(), 32);
    a.SetSize(2);
    EXPECT_EQ(a.GetCapacity(), 32);  // a shrink keeps the block
    CXelBlockArray odd(0, 0);
    EXPECT_EQ(odd.GetStride(), 4);
    EXPECT_EQ(odd.GetElementSize(), 0);
    // With 1 as the second argument, the capacity follows the size exactly.
    CXelBlockArray exact(4, 1);
    exact.SetSize(3);
    EXPECT_EQ(exact.GetCapacity(), 3);
}

TEST(BlockArray, IndexAndArgumentErrors) {
    CXelBlockArray a(6);
    a.SetSize(2);
    const char e[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Index 2 equals the count of 2, so it is past the end.
    EXPECT_EQ(CodeOf([&] { a.GetAt(2); }), 194);
    EXPECT_EQ(CodeOf([&] { a.GetAt(-1); }), 194);
    EXPECT_EQ(CodeOf([&] { a.SetSize(-1); }), 194);
    // Inserting at 3 is past the count; inserting at the count itself appends, as
    // InsertRemoveAndFind shows.
    EXPECT_EQ(CodeOf([&] { a.InsertAt(3, e); }), 194);
    // A range running past the end and a zero-length removal are both rejected.
    EXPECT_EQ(CodeOf([&] { a.RemoveAt(1, 2); }), 194);
    EXPECT_EQ(CodeOf([&] { a.RemoveAt(0, 0); }), 194);
    EXPECT_EQ(CodeOf([&] { a.SetAtGrow(-1, e); }), 194);
    // As used here, FindBytes takes the pattern, a start index, a length and a byte offset within
    // the element; a start index equal to the count is an index error.
    EXPECT_EQ(CodeOf([&] { a.FindBytes(e, 2, 1, 0); }), 194);
    EXPECT_EQ(CodeOf([&] { a.FindBytes(nullptr, 0, 1, 0); }), 193);
    // A byte range that does not lie inside the six-byte element is an argument error: 4 bytes at
    // offset 3, a negative offset, or offset 6.
    EXPECT_EQ(CodeOf([&] { a.FindBytes(e, 0, 4, 3); }), 193);
    EXPECT_EQ(CodeOf([&] { a.FindBytes(e, 0, 1, -1); }), 193);
    EXPECT_EQ(CodeOf([&] { a.FindBytes(e, 0, 0, 6); }), 193);
}

TEST(BlockArray, InsertRemoveAndFind) {
    CXelBlockArray a(6);
    const char x[6] = {'x', 'x', 'x', 'x', 'x', '1'};
    const char y[6] = {'y', 'y', 'y', 'y', 'y', '2'};
    a.Add(x);
    a.InsertAt(a.GetCount(), y);  // at the count: appends
    a.InsertAt(0, y);
    ASSERT_EQ(a.GetCount(), 3);
    EXPECT_EQ(memcmp(a.GetAt(0), y, 6), 0);
    EXPECT_EQ(memcmp(a.GetAt(1), x, 6), 0);
    // The array is now y, x, y; byte 5 of x is '1', so element 1 matches.
    EXPECT_EQ(a.FindBytes("1", 0, 1, 5), 1);
    // Length 0 compares the whole element; the search starts at index 1, so the y at index 0 is
    // passed over.
    EXPECT_EQ(a.FindBytes(y, 1, 0, 0), 2);
    EXPECT_EQ(a.FindBytes("z", 0, 1, 0), -1);
    a.InsertAt(1, a.GetAt(2));  // source inside the array survives the resize
    EXPECT_EQ(memcmp(a.GetAt(1), y, 6), 0);
    // Before this line the array is y, y, x, y; removing the first two leaves x, y.
    a.RemoveAt(0, 2);
    ASSERT_EQ(a.GetCount(), 2);
    EXPECT_EQ(memcmp(a.GetAt(0), x, 6), 0);
    // Growing with a null source adds elements up to index 5.
    a.SetAtGrow(5, nullptr);
    EXPECT_EQ(a.GetCount(), 6);
    a.RemoveAll();
    EXPECT_EQ(a.GetCapacity(), 0);

    CXelDWordArray d;
    // 40 items force growth past 16 and then 32; item 39 is 39*3 = 117.
    for (uint32_t i = 0; i < 40; ++i) d.Add(i * 3);
    EXPECT_EQ(d.GetAt(39), 117u);
    CXelPtrArray p;
    int local = 0;
    EXPECT_EQ(p.Add(&local), 0);
    EXPECT_EQ(p.GetAt(0), &local);
}

TEST(String8Array, SortedInsertIsCaseInsensitive) {
    CXelString8Array a;
    // AddSorted returns the index it used. "ALPHA" equals "Alpha" when case is ignored, so it adds
    // nothing and returns the existing index.
    EXPECT_EQ(a.AddSorted("beta"), 0);
    EXPECT_EQ(a.AddSorted("Alpha"), 0);
    EXPECT_EQ(a.AddSorted("ALPHA"), 0);
    ASSERT_EQ(a.GetCount(), 2);
    EXPECT_STREQ(a[0].c_str(), "Alpha");
    EXPECT_STREQ(a[1].c_str(), "beta");
    bool found = true;
    // A missing key returns its insertion point, here after both items.
    EXPECT_EQ(a.FindSorted("Gamma", found), 2);
    EXPECT_FALSE(found);
    EXPECT_EQ(a.FindSortedExact("BETA"), 1);
    // Whole strings are compared, so a prefix is not a match.
    EXPECT_EQ(a.FindSortedExact("b"), -1);
    EXPECT_EQ(a.Find("ALPHA"), 0);
    // The second argument is the start index; searching from 1 passes over "Alpha".
    EXPECT_EQ(a.Find("alpha", 1), -1);
    EXPECT_EQ(a.Find(nullptr), -1);
}

TEST(String8Array, Split) {
    struct Case {
        const char* text;
        char sep;
        unsigned flags;
        int32_t slots;
        int32_t stored;
        std::vector<std::string> items;
    } cases[] = {
        {"a,,b", ',', 0, 3, 3, {"a", "", "b"}},
        {"a,,b", ',', XEL_SPLIT_NO_EMPTY, 3, 2, {"a", "b", ""}},
        {"a,b,c,d", ',', XEL_SPLIT_REST, 2, 2, {"a", "b,c,d"}},
        {"a,b,c,d", ',', 0, 2, 2, {"a", "b"}},
        {"  a , b ", ',', XEL_SPLIT_TRIM, 3, 2, {"a", "b", ""}},
        {"\t a:b", ':', XEL_SPLIT_SKIP_BLANKS, 2, 2, {"a", "b"}},
        {"", ',', 0, 2, 0, {"", ""}},
    };
    // Each array is presized to slots, with slot 0 preset to "stale". Split fills at most slots
    // items, returns how many it stored and leaves the unfilled slots empty, as the "" case shows.
    for (const Case& c : cases) {
        CXelString8Array a;
        a.SetSize(c.slots);
        a[0] = "stale";
        EXPECT_EQ(a.Split(c.text, c.sep, c.flags), c.stored) << c.text;
        ASSERT_EQ(a.GetCount(), c.slots);
        for (int32_t i = 0; i < c.slots; ++i) {
            EXPECT_STREQ(a[i].c_str(), c.items[static_cast<size_t>(i)].c_str()) << c.text << " slot " << i;
        }
    }
    CXelString8Array any;
    any.SetSize(3);
    // Any character of "=;" separates, giving k, v and w.
    EXPECT_EQ(any.SplitAny("k=v;w", "=;", 0), 3);
    EXPECT_STREQ(any[2].c_str(), "w");
    const char* expected[] = {"root", "x", "0"};
    // Fields are compared without regard to case and their number must match, so "root:x", with
    // two fields, fails.
    EXPECT_TRUE(SplitAndMatch(expected, 3, "ROOT:x:0", ':', 0));
    EXPECT_FALSE(SplitAndMatch(expected, 3, "root:x", ':', 0));
    EXPECT_TRUE(SplitAnyAndMatch(expected, 3, "root x;0", " ;", 0));
}

TEST(String8Array, EditingSharesAndReleases) {
    CXelString8Array a(2);
    CXelString8 shared("value");
    a.Add(shared);
    // Add shares the buffer instead of copying it, so the reference count is 2.
    EXPECT_EQ(shared.GetRefCount(), 2);
    a.Add("two");
    // Inserting with no value puts an empty string at 1; after the next line the array is zero,
    // value, empty, two.
    a.InsertAt(1);
    a.InsertAt(0, "zero");
    ASSERT_EQ(a.GetCount(), 4);
    EXPECT_STREQ(a[0].c_str(), "zero");
    EXPECT_STREQ(a[1].c_str(), "value");
    EXPECT_TRUE(a[2].IsEmpty());
    a.SetAtGrow(6, "six");
    EXPECT_EQ(a.GetCount(), 7);
    // Removing "value" releases the array's share of it.
    a.RemoveAt(1, 1);
    EXPECT_EQ(shared.GetRefCount(), 1);
    EXPECT_EQ(CodeOf([&] { a.GetAt(6); }), 194);
    EXPECT_EQ(CodeOf([&] { a.RemoveAt(5, 2); }), 194);
    EXPECT_EQ(CodeOf([&] { a.SetAt(-1, "x"); }), 194);
    CXelString8Array b;
    b.Add("first");
    // Append returns the index where the appended items start.
    EXPECT_EQ(b.Append(a), 1);
    EXPECT_EQ(b.GetCount(), 7);
    EXPECT_EQ(b[1].c_str(), a[0].c_str());  // shared copies
    // Appending the array to itself doubles it: 7 becomes 14.
    b.Append(b);
    EXPECT_EQ(b.GetCount(), 14);
    CXelString8Array c;
    c.Copy(b);
    EXPECT_EQ(c.GetCount(), 14);
    a.SetSize(1);
    EXPECT_EQ(a.GetCount(), 1);
}

TEST(String8Array, SortBothWaysAndSortedInputStaysShallow) {
    CXelString8Array a;
    for (const char* s : {"delta", "Alpha", "charlie", "BRAVO", "echo"}) a.Add(s);
    a.Sort(true);
    std::vector<std::string> got;
    for (int32_t i = 0; i < a.GetCount(); ++i) got.emplace_back(a[i].c_str());
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "BRAVO", "charlie", "delta", "echo"}));
    // false sorts in descending order, still ignoring case.
    a.Sort(false);
    EXPECT_STREQ(a[0].c_str(), "echo");
    EXPECT_STREQ(a[4].c_str(), "Alpha");
    // Already sorted input is the worst case for a left pivot: a sort that
    // recursed into the larger side would nest once per item. It runs on a
    // thread whose stack cannot hold that many frames (each call takes at
    // least 16 bytes), while the smaller-side recursion needs about log2(n).
    constexpr int kItems = 10000;
    constexpr size_t kStackBytes = 64 * 1024;
    // 160000 bytes of frames would not fit in 65536, so a recursion one level deep per item fails
    // the test.
    static_assert(kItems * 16 > kStackBytes);
    CXelString8Array big;
    char name[16];
    for (int i = 0; i < kItems; ++i) {
        // Zero-padded numbers go in already sorted.
        snprintf(name, sizeof(name), "%08d", i);
        big.Add(name);
    }
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, kStackBytes));
    pthread_t sorter;
    ASSERT_EQ(0, pthread_create(
                     &sorter, &attr,
                     [](void* p) -> void* {
                         static_cast<CXelString8Array*>(p)->Sort(true);
                         return nullptr;
                     },
                     &big));
    ASSERT_EQ(0, pthread_join(sorter, nullptr));
    pthread_attr_destroy(&attr);
    // The last item is in place once the sort has returned on the small stack.
    EXPECT_STREQ(big[kItems - 1].c_str(), "00009999");
}

TEST(MapPtrToPtr, KeysStayOrderedUnsigned) {
    CXelMapPtrToPtr m;
    int a = 1, b = 2, c = 3;
    m.SetAt(5, &a);
    // UINT64_MAX must come last, so keys are compared as unsigned.
    m.SetAt(UINT64_MAX, &b);
    m.SetAt(1, &c);
    // Setting an existing key replaces its value; the count stays 3.
    m.SetAt(5, &b);
    ASSERT_EQ(m.GetCount(), 3);
    uint64_t key = 0;
    void* value = nullptr;
    std::vector<uint64_t> keys;
    for (int32_t i = 0; m.GetEntryAt(i, &key, &value); ++i) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<uint64_t>{1, 5, UINT64_MAX}));
    EXPECT_EQ(m.Lookup(5), &b);
    EXPECT_EQ(m.Lookup(6), nullptr);
    EXPECT_TRUE(m.RemoveKey(5));
    EXPECT_FALSE(m.RemoveKey(5));
    EXPECT_EQ(m.GetCount(), 2);

    // With a value size, the map keeps its own copy of each value, and SetAt returns the stored
    // block rather than &v.
    CXelMapPtrToPtr owned(sizeof(uint64_t));
    uint64_t v = 77;
    auto* stored = static_cast<uint64_t*>(owned.SetAt(9, &v));
    EXPECT_NE(static_cast<void*>(stored), static_cast<void*>(&v));
    EXPECT_EQ(*stored, 77u);
    // A null value on an existing key leaves the stored block and its contents unchanged.
    EXPECT_EQ(*static_cast<uint64_t*>(owned.SetAt(9, nullptr)), 77u);  // block kept
    // 40 more keys force the map to grow; earlier keys must still be found.
    for (uint64_t k = 100; k < 140; ++k) owned.SetAt(k, &k);
    EXPECT_EQ(*static_cast<uint64_t*>(owned.Lookup(120)), 120u);
}

TEST(MapString8ToDynamic, CaseRules) {
    CXelMapString8ToDynamic insensitive(false);
    insensitive.SetAt("Key", "value");
    EXPECT_STREQ(static_cast<const char*>(insensitive.Lookup("KEY")), "value");
    CXelMapString8ToDynamic sensitive(true);
    sensitive.SetAt("Key", "value");
    EXPECT_EQ(sensitive.Lookup("KEY"), nullptr);
    uint64_t length = 0;
    EXPECT_NE(sensitive.Lookup("Key", &length), nullptr);
    // Six bytes, because "value" is stored with its NUL.
    EXPECT_EQ(length, 6u);
}

TEST(MapString8ToDynamic, NodesGrowWhenTheValueDoes) {
    CXelMapString8ToDynamic m;
    std::string small(30, 's');
    std::string large(100, 'L');
    m.SetAt("k", small.data(), small.size());
    // The expected node sizes: 128 for a 30-byte value, 192 once 100 bytes no longer fit.
    EXPECT_EQ(m.GetNodeSize("k"), 128u);
    void* at = m.SetAt("k", large.data(), large.size());
    EXPECT_EQ(m.GetNodeSize("k"), 192u);
    uint64_t length = 0;
    EXPECT_EQ(m.Lookup("k", &length), at);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(memcmp(at, large.data(), 100), 0);
    m.SetAt("k", "x", 1);  // fits: node kept
    EXPECT_EQ(m.GetNodeSize("k"), 192u);
    // A null value with a length reserves that many bytes.
    EXPECT_EQ(m.SetAt("n", nullptr, 4) != nullptr, true);
    m.Lookup("n", &length);
    EXPECT_EQ(length, 4u);
}

// Two keys with the same hash: "Aa" and "B@" (65*33+97 == 66*33+64).
TEST(MapString8ToDynamic, CollidingKeysChainAndIterateInOrder) {
    ASSERT_EQ(CXelMapString8ToDynamic::HashText("Aa"), CXelMapString8ToDynamic::HashText("B@"));
    struct Released : CXelMapString8ToDynamic {
        std::vector<std::string>* log;
        // Logs each value as the map releases it, to check that both RemoveKey and RemoveAll
        // release values.
        void ReleaseValue(void* value, uint64_t) override { log->emplace_back(static_cast<char*>(value)); }
    };
    std::vector<std::string> log;
    {
        Released m;
        m.log = &log;
        m.SetAt("Aa", "first");
        m.SetAt("B@", "second");
        m.SetAt("c", "third");
        // GetCount counts hash entries; the two colliding keys share one entry and are chained, so
        // GetNodeCount is 3.
        EXPECT_EQ(m.GetCount(), 2);  // two hash entries
        EXPECT_EQ(m.GetNodeCount(), 3);
        EXPECT_STREQ(static_cast<char*>(m.Lookup("B@")), "second");
        std::vector<std::string> keys;
        XelMapPosition pos;
        for (bool ok = m.GetFirst(pos); ok; ok = m.GetNext(pos)) keys.emplace_back(pos.key);
        // key order of the hashes: "c" (99) before "Aa"/"B@" (2242); the chain from its head
        EXPECT_EQ(keys, (std::vector<std::string>{"c", "Aa", "B@"}));
        EXPECT_TRUE(m.RemoveKey("Aa"));
        // Removing the head of the chain keeps the rest of the chain reachable.
        EXPECT_STREQ(static_cast<char*>(m.Lookup("B@")), "second");
        EXPECT_FALSE(m.RemoveKey("Aa"));
        EXPECT_TRUE(m.RemoveKey("B@"));
        EXPECT_EQ(m.GetCount(), 1);
        m.RemoveAll();
        EXPECT_EQ(m.GetNodeCount(), 0);
    }
    // Released in removal order: the two explicit removals, then RemoveAll.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(NameTable, FoldedLookupOverRows) {
    struct Row {
        uint32_t hash;
        const char* name;
        int payload;
    } rows[] = {{0, "cpu", 1}, {0, "Memory", 2}, {0, "disk", 3}};
    XelNameTable t;
    // The rows are passed as raw memory with their size; Find returns a pointer to the matching
    // row.
    t.Init(rows, 3, sizeof(Row));
    // A length of -1 takes the whole key, and the match ignores case.
    const auto* r = reinterpret_cast<const Row*>(t.Find("MEMORY", -1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->payload, 2);
    // A length of 4 looks up only "disk".
    r = reinterpret_cast<const Row*>(t.Find("diskette", 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->payload, 3);
    EXPECT_EQ(t.Find("net", -1), nullptr);
    EXPECT_EQ(t.Find(nullptr, -1), nullptr);
}

}  // namespace
