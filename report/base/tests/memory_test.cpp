/*
 * Walks one byte buffer through its life: assignment with 16 bytes of headroom, resizes that keep
 * the block, appends, padding, clamping, a failed huge request and release.
 */
#include "report/base/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Memory, GrowsKeepsAndPads) {
    CXelMemory m;
    EXPECT_EQ(m.GetData(), nullptr);
    EXPECT_EQ(m.GetSize(), 0u);
    m.Assign("abc", 3);
    EXPECT_EQ(m.GetAllocatedSize(), 24u);  // 3 + 16 rounded up to 8
    uint8_t* before = m.GetData();
    m.SetSize(1);
    EXPECT_EQ(m.GetData(), before);  // never shrinks
    EXPECT_EQ(m.GetAllocatedSize(), 24u);
    m.SetSize(3);
    uint8_t* tail = m.Append("defgh", 5);
    EXPECT_EQ(memcmp(tail, "defgh", 5), 0);
    EXPECT_EQ(memcmp(m.GetData(), "abcdefgh", 8), 0);
    // 8 + 8 + 16 = 32 exceeds the 24 allocated, so the block grows while the source still points
    // into it; the copied bytes must survive that.
    m.Append(m.GetData(), 8);  // from itself
    EXPECT_EQ(memcmp(m.GetData(), "abcdefghabcdefgh", 16), 0);
    m.SetSize(5);
    m.PadTo(8, 0xEE);
    EXPECT_EQ(m.GetSize(), 8u);
    EXPECT_EQ(m.GetData()[7], 0xEE);
    m.SetUsedSize(1000);
    EXPECT_EQ(m.GetSize(), m.GetAllocatedSize() - 16);
    EXPECT_EQ(m.SetSize(UINT64_MAX - 10, false), nullptr);
    EXPECT_NE(m.GetData(), nullptr);  // old block kept
    CXelMemory copy;
    copy.Copy(m);
    EXPECT_EQ(copy.GetSize(), m.GetSize());
    m.RemoveAll();
    EXPECT_EQ(m.GetAllocatedSize(), 0u);
}

}  // namespace
