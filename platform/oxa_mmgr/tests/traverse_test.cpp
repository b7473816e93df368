/*
 * Checks that a traversal's saved state reloads into the same roots, statuses and cursors and
 * re-encodes to the same bytes, that every kind of damaged blob is refused and leaves the output
 * with no roots, and that AddRoot bounds a root path's length. Sample supplies three roots in the
 * done, in-progress and untouched states, and Patched lets a test alter one byte while keeping the
 * blob's hash valid.
 */
#include <gtest/gtest.h>

#include "platform/oxa_mmgr/traverse.h"

using namespace oxa_mm;

namespace {

CTraverse Sample() {
    CTraverse t;
    EXPECT_TRUE(t.AddRoot("/data/one"));
    EXPECT_TRUE(t.AddRoot("/data/two"));
    EXPECT_TRUE(t.AddRoot("/data/three"));
    t.Roots()[0].status = ERootStatus::kDone;
    t.Roots()[1].status = ERootStatus::kInProgress;
    t.Roots()[1].cursor.names = {"sub", "deeper", "file.bin"};
    t.Roots()[1].cursor.stage = 1;
    return t;
}

TEST(Traverse, StateRoundTrips) {
    CTraverse t = Sample();
    std::vector<unsigned char> blob = t.State();
    CTraverse back;
    ASSERT_TRUE(CTraverse::FromState(blob.data(), blob.size(), back));
    ASSERT_EQ(back.Roots().size(), 3u);
    EXPECT_EQ(back.Roots()[0].status, ERootStatus::kDone);
    EXPECT_EQ(back.Roots()[1].path, "/data/two");
    EXPECT_EQ(back.Roots()[1].cursor.names, (std::vector<std::string>{"sub", "deeper", "file.bin"}));
    EXPECT_EQ(back.Roots()[1].cursor.stage, 1);
    // The third root was never touched, so it keeps its default status through the round trip.
    EXPECT_EQ(back.Roots()[2].status, ERootStatus::kPending);
    // Encoding is deterministic: the reloaded traversal gives back byte for byte the blob it came
    // from.
    EXPECT_EQ(back.State(), blob);
}

// Rewrites one byte and fixes the trailing hash, so the structural checks are reached.
std::vector<unsigned char> Patched(std::vector<unsigned char> blob, size_t at, unsigned char value) {
    blob[at] = value;
    uint64_t h = 0xcbf29ce484222325ull;
    // Hashes every byte except the last eight, the same loop FromState checks, then stores the
    // result low byte first.
    for (size_t i = 0; i + 8 < blob.size(); ++i) {
        h ^= blob[i];
        h *= 0x100000001b3ull;
    }
    for (int i = 0; i < 8; ++i) blob[blob.size() - 8 + i] = static_cast<unsigned char>(h >> (8 * i));
    return blob;
}

TEST(Traverse, DamagedStatesAreRefused) {
    CTraverse t = Sample();
    const std::vector<unsigned char> blob = t.State();
    // Offsets: magic 0-3, version 4-7, count 8-11, first root: status 12, stage 13, path length 14-17.
    std::vector<unsigned char> flipped = blob;
    // Byte 20 falls inside the first root's path, which starts at 18, so only the hash check can
    // catch this change.
    flipped[20] ^= 1;
    std::vector<unsigned char> dotdot;
    {
        CTraverse d;
        d.AddRoot("/r");
        d.Roots()[0].status = ERootStatus::kInProgress;
        d.Roots()[0].cursor.names = {"aa"};
        dotdot = d.State();
        // The blob ends with the name's length, the name "aa" and the eight hash bytes, so the
        // name starts ten bytes from the end.
        size_t at = dotdot.size() - 8 - 2;  // the name's two bytes
        dotdot = Patched(Patched(dotdot, at, '.'), at + 1, '.');
    }
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    } cases[] = {
        {"flipped byte", flipped},
        {"truncated", std::vector<unsigned char>(blob.begin(), blob.end() - 1)},
        {"empty", {}},
        {"bad version", Patched(blob, 4, 2)},
        {"status out of range", Patched(blob, 12, 3)},
        {"stage out of range", Patched(blob, 13, 2)},
        {"cursor stage on a finished root", Patched(blob, 13, 1)},
        {"path longer than the blob", Patched(blob, 17, 0x7F)},
        {"dot-dot cursor name", dotdot},
    };
    for (const Case& c : cases) {
        CTraverse out;
        EXPECT_FALSE(CTraverse::FromState(c.data.data(), c.data.size(), out)) << c.what;
        // FromState empties its output before any check, so a refused blob never leaves roots
        // behind.
        EXPECT_TRUE(out.Roots().empty()) << c.what;
    }
}

TEST(Traverse, RootPathsAreBounded) {
    CTraverse t;
    // The limit is inclusive: exactly kMaxPathLength bytes is accepted and one more is refused.
    EXPECT_TRUE(t.AddRoot(std::string(kMaxPathLength, 'p')));
    EXPECT_FALSE(t.AddRoot(std::string(kMaxPathLength + 1, 'p')));
    EXPECT_FALSE(t.AddRoot(""));
}

}  // namespace
