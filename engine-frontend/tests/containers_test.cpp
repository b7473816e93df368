/*
 * Tests four containers. A block pool hands out fixed-size, aligned blocks from chunks. An arena
 * builds objects byte by byte and frees back to a mark. A string-keyed hash table also takes
 * numeric keys, and a separate table is keyed by number. The string table keeps its nodes in a
 * block pool (t->nodes), so that pool's used count tells how many keys it holds. Each test creates
 * its container, checks results and error codes, and destroys it, except the release test, whose
 * arena is handed back through Arena_Release.
 */
#include "engine-frontend/support/containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine-frontend/support/codes.h"

namespace oxa {
namespace {

TEST(BlockPoolTest, ChunksGrowAndShrink) {
    BlockPool* pool = nullptr;
    // Alignment 0 takes the default of 4, so 10 bytes round up to 12. A perChunk of 0 takes the
    // default of 30 blocks per chunk.
    ASSERT_EQ(BlockPool_Create(10, 0, 0, &pool), kOk);
    EXPECT_EQ(pool->blockSize, 12) << "rounded up to the default alignment of 4";
    EXPECT_EQ(pool->perChunk, 30);
    std::vector<void*> blocks;
    std::set<void*> distinct;
    // Fill the first chunk exactly: all 30 blocks must be distinct and 4-aligned before a second
    // chunk opens.
    for (int i = 0; i < 30; ++i) {
        blocks.push_back(BlockPool_Alloc(pool));
        ASSERT_NE(blocks.back(), nullptr);
        distinct.insert(blocks.back());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 4, 0u);
    }
    EXPECT_EQ(distinct.size(), 30u);
    EXPECT_EQ(BlockPool_CountChunks(pool), 1);
    blocks.push_back(BlockPool_Alloc(pool));
    EXPECT_EQ(BlockPool_CountChunks(pool), 2) << "the 31st block opens a second chunk";
    EXPECT_EQ(BlockPool_CountUsed(pool), 31);

    // Freeing the second chunk's only block empties it; the first chunk has
    // room again only after one of its blocks is freed.
    ASSERT_EQ(BlockPool_Free(pool, blocks[3]), kOk);
    // A block freed twice counts as foreign, the same code as an address the pool never gave out.
    EXPECT_EQ(BlockPool_Free(pool, blocks[3]), kErrForeignBlock) << "double free";
    ASSERT_EQ(BlockPool_Free(pool, blocks[30]), kOk);
    EXPECT_EQ(BlockPool_CountChunks(pool), 1) << "an empty chunk goes when another has room";
    EXPECT_EQ(BlockPool_CountUsed(pool), 29);
    // The free slot in the first chunk is reused before any new chunk is opened.
    void* again = BlockPool_Alloc(pool);
    EXPECT_EQ(again, blocks[3]) << "the freed block is handed out again";

    int local = 0;
    // Addresses that are not the start of a pool block are refused, whether outside the pool or
    // inside a block.
    EXPECT_EQ(BlockPool_Free(pool, &local), kErrForeignBlock);
    EXPECT_EQ(BlockPool_Free(pool, static_cast<char*>(blocks[0]) + 1), kErrForeignBlock) << "inside a block";
    EXPECT_EQ(BlockPool_Free(nullptr, blocks[0]), kErrInvalidArg);
    // CountUsed returns a count, so a null pool gives -1 rather than an error code.
    EXPECT_EQ(BlockPool_CountUsed(nullptr), -1);
    EXPECT_EQ(BlockPool_Destroy(pool), kOk);
}

TEST(BlockPoolTest, LastChunkWithRoomIsKept) {
    BlockPool* pool = nullptr;
    ASSERT_EQ(BlockPool_Create(8, 2, 8, &pool), kOk);
    void* a = BlockPool_Alloc(pool);
    // Here the only chunk is kept even after it empties, so the next Alloc works from it and the
    // count stays at 1.
    ASSERT_EQ(BlockPool_Free(pool, a), kOk);
    EXPECT_EQ(BlockPool_CountChunks(pool), 1);
    EXPECT_NE(BlockPool_Alloc(pool), nullptr);
    EXPECT_EQ(BlockPool_Destroy(pool), kOk);
}

TEST(BlockPoolTest, CreateArguments) {
    struct Case {
        int blockSize, perChunk, alignment;
        uint32_t result;
    };
    // Block size must be positive, and alignment 3 is refused. A perChunk of 100000 is accepted
    // but cut to 65535. A chunk of ten 0x10000000-byte blocks would be 0xA0000000 bytes and is
    // refused, as is 65535 blocks of nearly 2 GiB each.
    const Case cases[] = {
        {0, 5, 4, kErrInvalidArg},
        {-4, 5, 4, kErrInvalidArg},
        {8, 5, 3, kErrInvalidArg},
        {8, 100000, 8, kOk},
        {0x10000000, 10, 8, kErrInvalidArg},  // a chunk would pass the size limit
        {0x7FFFFFF0, 65535, 16, kErrInvalidArg},
    };
    for (const auto& c : cases) {
        BlockPool* pool = nullptr;
        EXPECT_EQ(BlockPool_Create(c.blockSize, c.perChunk, c.alignment, &pool), c.result)
            << c.blockSize << "/" << c.perChunk << "/" << c.alignment;
        // Only a successful create leaves a pool; in these cases that is the one with perChunk
        // 100000.
        if (pool != nullptr) {
            EXPECT_EQ(pool->perChunk, 65535);
            BlockPool_Destroy(pool);
        }
    }
}

TEST(ArenaTest, EmptyObjectsGetAddressesOfTheirOwn) {
    Arena* a = nullptr;
    ASSERT_EQ(Arena_Create(100, 0, &a), kOk);
    uint8_t* start = a->next;
    // Finishing an object with no bytes still returns an address. The next object does not reuse
    // it, so two empty objects get different addresses.
    void* first = Arena_Finish(a);
    EXPECT_EQ(first, start);
    void* second = Arena_Alloc(a, 4);
    EXPECT_EQ(second, start + 8) << "the next object starts at the following 8-byte boundary";
    EXPECT_EQ(Arena_Destroy(a), kOk);
}

TEST(ArenaTest, BuildingPoppingAndGrowing) {
    Arena* a = nullptr;
    ASSERT_EQ(Arena_Create(16, 0, &a), kOk);
    // The arena keeps one open object that grows as data is appended. Each Append returns non-null
    // on success.
    ASSERT_NE(Arena_AppendInt32(a, 0x11223344), nullptr);
    uint64_t popped = 0;
    // Pop8 wants 8 bytes but the open object holds only 4, so it fails with kErrShortBuffer.
    EXPECT_EQ(Arena_Pop8(a, &popped), kErrShortBuffer);
    EXPECT_EQ(Arena_ObjectSize(a), 4) << "a failed pop leaves the object";
    uint32_t back = 0;
    // Pop takes the last 4 bytes off the open object and copies them out, so the appended int
    // comes back intact.
    EXPECT_EQ(Arena_Pop(a, 4, &back), kOk);
    EXPECT_EQ(back, 0x11223344u);
    // An object far larger than the chunk moves, content kept.
    std::string text;
    // Each append may move the open object, so the loop only checks for null and reads the content
    // after Finish.
    for (int i = 0; i < 500; ++i) {
        text += static_cast<char>('a' + i % 26);
        ASSERT_NE(Arena_AppendByte(a, static_cast<uint8_t>(text.back())), nullptr);
    }
    // AppendTextZ adds the text with its terminator, so the finished object is a C string.
    ASSERT_NE(Arena_AppendTextZ(a, "!"), nullptr);
    auto* built = static_cast<char*>(Arena_Finish(a));
    EXPECT_EQ(std::string(built), text + "!");
    // AppendWideZ returns the start of the open object. Its size counts the terminator: 4 letters
    // plus 1, in wide characters.
    auto* wide = static_cast<wchar_t*>(Arena_AppendWideZ(a, L"wide"));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(Arena_ObjectSize(a), 5 * static_cast<int>(sizeof(wchar_t)));
    Arena_Finish(a);
    EXPECT_STREQ(wide, L"wide");
    EXPECT_EQ(std::string(built), text + "!") << "finished objects stay in place";
    // A negative size is refused with a null result.
    EXPECT_EQ(Arena_Blank(a, -1), nullptr);
    EXPECT_EQ(Arena_Destroy(a), kOk);
    EXPECT_EQ(Arena_Destroy(nullptr), kErrBadObject);
}

TEST(ArenaTest, FreeToAndRelease) {
    Arena* a = nullptr;
    ASSERT_EQ(Arena_Create(32, 0, &a), kOk);
    // keep is the first allocation and lies before mark; only allocations from mark on are given
    // back by FreeTo.
    void* keep = Arena_Alloc(a, 8);
    std::memcpy(keep, "keepme!", 8);
    void* mark = Arena_Alloc(a, 8);
    // Twenty 100-byte allocations go well past the 32-byte chunk size.
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(Arena_Alloc(a, 100), nullptr);
    }
    EXPECT_EQ(Arena_FreeTo(a, mark), kOk);
    EXPECT_EQ(Arena_Alloc(a, 8), mark) << "allocation resumes at the mark";
    int local = 0;
    // FreeTo refuses an address the arena never gave out, with kErrForeignBlock.
    EXPECT_EQ(Arena_FreeTo(a, &local), kErrForeignBlock);
    void* kept = nullptr;
    // Release with 1 hands back the start of the first chunk, which equals keep, and the text
    // written there is still readable.
    EXPECT_EQ(Arena_Release(a, 1, &kept), kOk);
    EXPECT_EQ(kept, keep);
    EXPECT_STREQ(static_cast<char*>(kept), "keepme!") << "the detached chunk outlives its arena";
    // FreeTo with a null arena and the released pointer answers kOk.
    EXPECT_EQ(Arena_FreeTo(nullptr, kept), kOk);
}

TEST(StrTableTest, HashAndChains) {
    EXPECT_NE(Str_Hash(".a"), Str_Hash(".b"));
    EXPECT_EQ(Str_Hash(""), 0u);
    // h = ('x' - 113) then + length 1.
    EXPECT_EQ(Str_Hash("x"), static_cast<uint64_t>('x' - 113 + 1));
    StrTable* t = nullptr;
    // 251 buckets. Setting a key that already exists replaces its value in place.
    ASSERT_EQ(StrTable_Create(251, &t), kOk);
    int v1 = 1, v2 = 2, v3 = 3;
    ASSERT_EQ(StrTable_Set(t, ".a", &v1), kOk);
    ASSERT_EQ(StrTable_Set(t, ".a", &v2), kOk);
    ASSERT_EQ(StrTable_Set(t, "other.key", &v3), kOk);
    void* out = nullptr;
    EXPECT_EQ(StrTable_Get(t, ".a", &out), kOk);
    EXPECT_EQ(out, &v2);
    EXPECT_EQ(BlockPool_CountUsed(t->nodes), 2) << "a key set twice keeps one node";
    EXPECT_EQ(StrTable_Get(t, ".A", &out), kErrKeyNotFound) << "keys are case-sensitive";
    // A failed Get also clears the output to null.
    EXPECT_EQ(out, nullptr);

    int visits = 0;
    // The callback counts visits and answers 77 on the second. ForEach returns that nonzero answer
    // instead of kOk.
    EXPECT_EQ(StrTable_ForEach(
                  t, [](uint64_t, const char*, void*, void* user) -> uint32_t { return ++*static_cast<int*>(user) == 2 ? 77 : 0; },
                  &visits),
              77u) << "iteration stops at the first nonzero answer";
    EXPECT_EQ(visits, 2);

    // Remove hands back the removed value. Removing a key that is already gone still answers kOk
    // but sets the output to null.
    EXPECT_EQ(StrTable_Remove(t, ".a", &out), kOk);
    EXPECT_EQ(out, &v2);
    EXPECT_EQ(StrTable_Remove(t, ".a", &out), kOk);
    EXPECT_EQ(out, nullptr);

    // The number-keyed use of the same table.
    ASSERT_EQ(StrTable_SetNum(t, 0xDEADBEEF, &v1), kOk);
    ASSERT_EQ(StrTable_SetNum(t, 0xDEADBEEF, &v3), kOk);
    EXPECT_EQ(StrTable_GetNum(t, 0xDEADBEEF, &out), kOk);
    EXPECT_EQ(out, &v3);
    EXPECT_EQ(StrTable_RemoveNum(t, 0xDEADBEEF, &out), kOk);
    EXPECT_EQ(out, &v3);
    EXPECT_EQ(StrTable_GetNum(t, 0xDEADBEEF, &out), kErrKeyNotFound);
    // Numeric keys share the table with string keys: after the numeric calls, other.key is still
    // found.
    EXPECT_EQ(StrTable_Get(t, "other.key", &out), kOk);

    EXPECT_EQ(StrTable_Get(nullptr, "x", &out), kErrBadObject);
    EXPECT_EQ(StrTable_Destroy(t), kOk);
}

TEST(StrTableTest, ManyKeysInFewBuckets) {
    StrTable* t = nullptr;
    // Three buckets for 200 keys force long chains. Values are i + 1, so none is null and a lookup
    // that found nothing would stand out.
    ASSERT_EQ(StrTable_Create(3, &t), kOk);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) {
        keys.push_back("section.key" + std::to_string(i));
        ASSERT_EQ(StrTable_Set(t, keys.back().c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(i + 1))), kOk);
    }
    for (int i = 0; i < 200; ++i) {
        void* out = nullptr;
        ASSERT_EQ(StrTable_Get(t, keys[i].c_str(), &out), kOk);
        EXPECT_EQ(reinterpret_cast<intptr_t>(out), i + 1);
    }
    EXPECT_EQ(StrTable_Destroy(t), kOk);
}

TEST(NumTableTest, SetGetRemove) {
    NumTable* t = nullptr;
    ASSERT_EQ(NumTable_Create(7, &t), kOk);
    int a = 0, b = 0;
    ASSERT_EQ(NumTable_Set(t, 3, &a), kOk);
    ASSERT_EQ(NumTable_Set(t, 10, &b), kOk);  // same bucket as 3
    ASSERT_EQ(NumTable_Set(t, 3, &b), kOk);
    void* out = nullptr;
    EXPECT_EQ(NumTable_Get(t, 3, &out), kOk);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(NumTable_Get(t, 4, &out), kErrKeyNotFound);
    // Removing 3 must leave 10, which shares its bucket, reachable.
    EXPECT_EQ(NumTable_Remove(t, 3, &out), kOk);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(NumTable_Get(t, 10, &out), kOk);
    uint32_t sum = 0;
    // The callback adds up every key it visits. Only 10 remains, so the sum is 10, and a zero
    // answer lets ForEach run to the end and return kOk.
    EXPECT_EQ(NumTable_ForEach(
                  t, [](uint32_t key, void*, void* user) -> uint32_t { *static_cast<uint32_t*>(user) += key; return 0; },
                  &sum),
              kOk);
    EXPECT_EQ(sum, 10u);
    // A null table gives kErrInvalidArg here, where StrTable_Get uses kErrBadObject.
    EXPECT_EQ(NumTable_ForEach(nullptr, nullptr, nullptr), kErrInvalidArg);
    EXPECT_EQ(NumTable_Destroy(t), kOk);
}

}  // namespace
}  // namespace oxa
