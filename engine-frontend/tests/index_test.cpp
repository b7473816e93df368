/*
 * Tests three groups of support code: the handler stack with its release callbacks, the prefix
 * index that maps paths to roots and keys, and the list helpers Str_Split, PtrArray_Build and
 * Path_SkipSlash. The release callback records each released string in one global vector, so a
 * test can check what was released and in what order. PrefixIndexTest registers three roots before
 * each test and destroys the index after it.
 */
#include "engine-frontend/support/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/digest.h"
#include "engine-frontend/support/text.h"

namespace oxa {
namespace {

// Global because the release callback receives only the pointer; each test that uses it clears it
// first.
std::vector<std::string> Releases;
void ReleaseText(void* p) { Releases.emplace_back(static_cast<const char*>(p)); }

// Replacing a context releases the old one at once, and Pop releases the top's context but not a
// value pushed without a release function. Destroy releases what is left, here value1. A null
// stack gives kErrBadObject rather than kErrInvalidArg.
TEST(HandlerStackTest, ReleasesOnPopAndClear) {
    Releases.clear();
    STHandlerStack* s = nullptr;
    ASSERT_EQ(HandlerStack_Create(&s), kOk);
    EXPECT_EQ(HandlerStack_Pop(s), kErrStackEmpty);
    EXPECT_EQ(HandlerStack_SetContext(s, nullptr, nullptr), kErrStackEmpty);
    char v1[] = "value1", v2[] = "value2", c1[] = "ctx1", c2[] = "ctx2";
    ASSERT_EQ(HandlerStack_Push(s, v1, ReleaseText), kOk);
    ASSERT_EQ(HandlerStack_Push(s, v2, nullptr), kOk);
    ASSERT_EQ(HandlerStack_SetContext(s, c1, ReleaseText), kOk);
    ASSERT_EQ(HandlerStack_SetContext(s, c2, ReleaseText), kOk);
    EXPECT_EQ(Releases, std::vector<std::string>{"ctx1"}) << "the first context is released once";
    void* out = nullptr;
    EXPECT_EQ(HandlerStack_GetValue(s, &out), kOk);
    EXPECT_EQ(out, v2);
    EXPECT_EQ(HandlerStack_GetContext(s, &out), kOk);
    EXPECT_EQ(out, c2);
    EXPECT_EQ(HandlerStack_GetValue(s, nullptr), kErrInvalidArg);
    EXPECT_EQ(HandlerStack_Pop(s), kOk);
    EXPECT_EQ(Releases, (std::vector<std::string>{"ctx1", "ctx2"})) << "value2 has no release function";
    EXPECT_EQ(HandlerStack_Destroy(s), kOk);
    EXPECT_EQ(Releases, (std::vector<std::string>{"ctx1", "ctx2", "value1"}));
    EXPECT_EQ(HandlerStack_Push(nullptr, v1, nullptr), kErrBadObject);
}

// Root 2 lies inside root 1. Root 3's "?:" prefix matches any drive letter, as the c: and D: cases
// show.
class PrefixIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(PrefixIndex_Create(&m_index), kOk);
        ASSERT_EQ(PrefixIndex_AddRoot(m_index, 1, "/data"), kOk);
        ASSERT_EQ(PrefixIndex_AddRoot(m_index, 2, "/data/web"), kOk);
        ASSERT_EQ(PrefixIndex_AddRoot(m_index, 3, "?:/files"), kOk);
    }
    void TearDown() override { EXPECT_EQ(PrefixIndex_Destroy(m_index), kOk); }
    STPrefixIndex* m_index = nullptr;
};

// A root matches only up to a component boundary, so "/data/webx/a" falls back to root 1. Matching
// ignores case. A path that equals a root with nothing after it, a path like "/database" that
// shares the text but not a component, and a relative path all give kErrShortBuffer. The key
// fields are checked against the rest after the root.
TEST_F(PrefixIndexTest, LongestComponentRootWins) {
    struct Case {
        const char* path;
        uint32_t result;
        uintptr_t root;
        const char* rest;
    };
    const Case cases[] = {
        {"/data/web/a.txt", kOk, 2, "a.txt"},
        {"/data/webx/a", kOk, 1, "webx/a"},
        {"/DATA/Web/a", kOk, 2, "a"},
        {"/data", kErrShortBuffer, 0, ""},
        {"/database/x", kErrShortBuffer, 0, ""},
        {"c:/files/x", kOk, 3, "x"},
        {"D:/FILES/x", kOk, 3, "x"},
        {"relative/x", kErrShortBuffer, 0, ""},
    };
    for (const auto& c : cases) {
        uintptr_t root = 0;
        STPathKey* key = nullptr;
        EXPECT_EQ(PrefixIndex_MakeKey(m_index, c.path, &root, &key), c.result) << c.path;
        if (c.result == kOk) {
            EXPECT_EQ(root, c.root) << c.path;
            EXPECT_EQ(key->rootId, c.root);
            EXPECT_EQ(key->restLength, Str_Length(c.rest));
            EXPECT_EQ(key->restHash, Path_Hash(c.rest, 0));
            EXPECT_EQ(key->nameTag, Path_LastComponentTag(c.rest, 0));
            EXPECT_EQ(key->size, 40u);
            PathKey_Free(key);
        }
    }
}

// Records are inserted under their name tag; two keys share a tag under different roots, and each
// is still found through its own path. An unknown tag gives kErrKeyNotFound, while a known tag
// with no matching path gives kErrShortBuffer.
TEST_F(PrefixIndexTest, RecordsAreFoundByTheirOwnPaths) {
    const char* paths[] = {"/data/web/name", "/data/name", "c:/files/other"};
    STPathKey* keys[3] = {};
    for (int i = 0; i < 3; ++i) {
        // A null root pointer is accepted when only the key is wanted.
        ASSERT_EQ(PrefixIndex_MakeKey(m_index, paths[i], nullptr, &keys[i]), kOk);
        ASSERT_EQ(PrefixIndex_Insert(m_index, keys[i]->nameTag, keys[i]), kOk);
    }
    EXPECT_EQ(keys[0]->nameTag, keys[1]->nameTag) << "equal tags, different roots";
    for (int i = 0; i < 3; ++i) {
        STPathKey* found = nullptr;
        EXPECT_EQ(PrefixIndex_Lookup(m_index, paths[i], &found), kOk) << paths[i];
        EXPECT_EQ(found, keys[i]);
    }
    STPathKey* found = nullptr;
    EXPECT_EQ(PrefixIndex_Lookup(m_index, "/data/web/nope", &found), kErrKeyNotFound) << "unknown tag";
    EXPECT_EQ(PrefixIndex_Lookup(m_index, "/data/x/name", &found), kErrShortBuffer) << "same tag, other path";
    int seen = 0;
    EXPECT_EQ(PrefixIndex_ForEach(
                  m_index, [](uint32_t, void*, STPathKey*, void* user) -> uint32_t { ++*static_cast<int*>(user); return 0; },
                  &seen),
              kOk);
    // ForEach visited every one of the three inserted records.
    EXPECT_EQ(seen, 3);
}

// With a null block pointer Str_Split only counts. Blanks right after a separator are dropped but
// inner and trailing ones stay, so "x ,  y " gives "x " and "y ". The block ends with a NULL entry
// and is freed with a single Mem_Free.
TEST(ListBuilderTest, SplitAndPointerArrays) {
    struct Case {
        const char* text;
        int count;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"a, b,,c", 4, {"a", "b", "", "c"}},
        {"", 0, {}},
        {"one", 1, {"one"}},
        {"x ,  y ", 2, {"x ", "y "}},
    };
    for (const auto& c : cases) {
        int count = -1;
        EXPECT_EQ(Str_Split(c.text, ',', nullptr, &count), kOk);
        EXPECT_EQ(count, c.count) << c.text;
        char** block = nullptr;
        ASSERT_EQ(Str_Split(c.text, ',', &block, &count), kOk);
        std::vector<std::string> got;
        for (char** p = block; *p != nullptr; ++p) {
            got.emplace_back(*p);
        }
        EXPECT_EQ(got, c.items) << c.text;
        Mem_Free(block);
    }
    // Only blanks after the last separator: the block holds one item, and the
    // count given with it says so (callers index the block by it).
    for (const char* text : {"a, ", "a,  ", "a,"}) {
        int count = -1;
        char** block = nullptr;
        ASSERT_EQ(Str_Split(text, ',', &block, &count), kOk);
        int filled = 0;
        while (block[filled] != nullptr) ++filled;
        EXPECT_EQ(count, filled) << text;
        Mem_Free(block);
    }
    int a = 0, b = 0, c = 0;
    // The first argument is the count of pointers to copy; reading arr[3] relies on the block
    // having a slot past the three copied.
    void** arr = PtrArray_Build(3, &a, &b, nullptr, &c);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], &a);
    EXPECT_EQ(arr[1], &b);
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(arr[3], nullptr) << "copying stops after the first NULL";
    Mem_Free(arr);
    const char* rest = nullptr;
    // Returns the length of the text after the leading slash, and 0 for a null path.
    EXPECT_EQ(Path_SkipSlash("/abc", &rest), 3);
    EXPECT_STREQ(rest, "abc");
    EXPECT_EQ(Path_SkipSlash(nullptr, &rest), 0);
}

}  // namespace
}  // namespace oxa
