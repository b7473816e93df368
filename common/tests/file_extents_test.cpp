// Data stretches, extent records and the room root may take for a user's file.
#include "common/file_extents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tests/sparse_files.h"
#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

using q8test::kMiB;

// Each test works in a fresh folder under the system temp folder; a test is skipped where that
// folder's file system keeps no holes, since the room checks below assume holes take no blocks.
class FileExtents : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "q8extents-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so it writes through tmpl.data(), and
        // tmpl then holds the folder's real name.
        ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
        m_dir = tmpl;
        // GTEST_SKIP here ends the test before its body, but TearDown still runs and removes the
        // folder.
        if (!q8test::KeepsHoles(m_dir)) GTEST_SKIP() << m_dir << " keeps no holes";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal in ec instead of throwing from
        // TearDown.
        fs::remove_all(m_dir, ec);
    }
    // The mode 0600 matters only when flags include O_CREAT; O_CLOEXEC is added to every open.
    q8::UniqueFd Open(const std::string& name, int flags = O_RDONLY) {
        return q8::UniqueFd(::open((m_dir + "/" + name).c_str(), flags | O_CLOEXEC, 0600));
    }
    // Reads with pread from offset 0 until a read returns 0 or fails, so the descriptor's own
    // offset is left alone and holes come back as zero bytes.
    static std::string Read(int fd) {
        std::string s;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof(buf), at);
            if (n <= 0) return s;
            s.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }
    std::string m_dir;
};

// Each shape saved as records and put back from them: the same bytes, and
// neither the records nor the file put back take room for the holes.
TEST_F(FileExtents, RecordsOfEveryShapeComeBackWithTheirHoles) {
    for (const auto& shape : q8test::SparseShapes()) {
        SCOPED_TRACE(shape.what);
        const std::string src = m_dir + "/src", saved = m_dir + "/saved", back = m_dir + "/back";
        ASSERT_TRUE(q8test::WriteSparse(src, shape));
        // The store and the file put back are opened with O_TRUNC, so nothing from the previous
        // shape stays in them.
        q8::UniqueFd in = Open("src"), store = Open("saved", O_RDWR | O_CREAT | O_TRUNC),
                     out = Open("back", O_RDWR | O_CREAT | O_TRUNC);
        uint64_t bytes = 0, stretches = 0, written = 0;
        ASSERT_TRUE(q8::DataInRange(in.get(), 0, shape.size, bytes, stretches));
        // The data counted in the range can be no more than the blocks the source has allocated.
        EXPECT_LE(bytes, q8test::Allocated(src));
        const uint64_t need = q8::ExtentRecordBytes(bytes, stretches);
        // The records go into the store from offset 5 on, limited to need bytes; written must
        // equal need, so ExtentRecordBytes gives the exact size and not merely a bound.
        ASSERT_TRUE(q8::WriteExtentRecords(in.get(), 0, shape.size, store.get(), 5, true, need, written));
        EXPECT_EQ(need, written);

        uint64_t size = 0;
        std::vector<q8::SExtentRecord> seen;
        ASSERT_EQ(q8::EExtentRecords::kOk,
                  q8::ReadExtentRecords(store.get(), 5, 5 + written, 0,
                                        [&](const q8::SExtentRecord& r) {
                                            seen.push_back(r);
                                            // Each record's bytes are copied from where they sit
                                            // in the store (r.at) to their place in the file put
                                            // back (r.offset).
                                            return q8::CopyBytes(store.get(), r.at, out.get(), r.offset, r.length,
                                                                 true);
                                        },
                                        size));
        // One record per data stretch that DataInRange counted; size is the file size the records
        // carry, holes at the end included.
        EXPECT_EQ(stretches, seen.size());
        EXPECT_EQ(shape.size, size);
        // A hole at the end gets no record bytes, so only ftruncate gives the file put back its
        // full size.
        ASSERT_EQ(0, ::ftruncate(out.get(), static_cast<off_t>(size)));
        EXPECT_TRUE(Read(out.get()) == q8test::Contents(shape));
        // The 8192-byte slack leaves room for block rounding; a hole written out as zeros would
        // exceed it by far.
        EXPECT_LE(q8test::Allocated(saved), q8test::Allocated(src) + 8192);
        EXPECT_LE(q8test::Allocated(back), q8test::Allocated(src) + 8192);
    }
}

// Part of a file, as the clean journal saves it: only stretches inside the
// range, cut at its ends.
TEST_F(FileExtents, StretchesOfARange) {
    // A 3 MiB file with 10000 bytes of data at 0 and the 4 bytes "tail" at 2 MiB; everything else
    // is hole.
    const q8test::SSparseShape shape{"two stretches", 3 * kMiB, {{0, q8test::Varied(10000)}, {2 * kMiB, "tail"}}};
    ASSERT_TRUE(q8test::WriteSparse(m_dir + "/f", shape));
    q8::UniqueFd fd = Open("f");
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The range 5000 to 2 MiB + 2 cuts both stretches: the first starts exactly at 5000 and the
    // second ends exactly at 2 MiB + 2.
    ASSERT_TRUE(q8::ForEachData(fd.get(), 5000, 2 * kMiB + 2, [&](uint64_t b, uint64_t e) {
        seen.emplace_back(b, e);
        return true;
    }));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(5000u, seen[0].first);
    // The file system reports data in whole blocks, so the first stretch may end past 10000 and
    // the second may start before 2 MiB, but neither reaches into the hole between them.
    EXPECT_GE(seen[0].second, 10000u);
    EXPECT_LT(seen[0].second, 2 * kMiB);
    EXPECT_LE(seen[1].first, 2 * kMiB);
    EXPECT_EQ(2 * kMiB + 2, seen[1].second);
    // Beyond the end of the file, and in the hole at its end: nothing.
    seen.clear();
    // From 2 MiB + 8192 on, the range lies past the tail's block and runs past the file's 3 MiB
    // end, so no stretch is reported.
    ASSERT_TRUE(q8::ForEachData(fd.get(), 2 * kMiB + 8192, 5 * kMiB, [&](uint64_t b, uint64_t e) {
        seen.emplace_back(b, e);
        return true;
    }));
    EXPECT_TRUE(seen.empty());
}

// The records never take more than their limit: at the limit they are
// written, one byte under it the write stops short with EFBIG.
TEST_F(FileExtents, RecordsStopAtTheirLimit) {
    const auto& shape = q8test::SparseShapes()[2];  // hole in the middle
    ASSERT_TRUE(q8test::WriteSparse(m_dir + "/src", shape));
    q8::UniqueFd in = Open("src");
    uint64_t bytes = 0, stretches = 0, written = 0;
    ASSERT_TRUE(q8::DataInRange(in.get(), 0, shape.size, bytes, stretches));
    const uint64_t need = q8::ExtentRecordBytes(bytes, stretches);
    // Only the exact size succeeds; need - 1, 20 and 0 must each fail with EFBIG, and the store
    // may not grow past the limit even on the way to failing, so with 0 it stays empty.
    for (uint64_t limit : {need, need - 1, uint64_t{20}, uint64_t{0}}) {
        SCOPED_TRACE(limit);
        q8::UniqueFd store = Open("saved", O_RDWR | O_CREAT | O_TRUNC);
        // errno is cleared so that the EFBIG check sees what this call set.
        errno = 0;
        const bool ok = q8::WriteExtentRecords(in.get(), 0, shape.size, store.get(), 0, false, limit, written);
        EXPECT_EQ(limit >= need, ok);
        if (!ok) {
            EXPECT_EQ(EFBIG, errno);
        }
        struct stat st {};
        ASSERT_EQ(0, ::fstat(store.get(), &st));
        EXPECT_LE(static_cast<uint64_t>(st.st_size), limit);
    }
}

TEST(FileExtentsRoom, TheSmallerOfAllocatedPlusMarginAndFreeLessReserve) {
    // The cases show limit = min(allocated + margin, available - reserve), with 0 when available
    // is not above the reserve: {GiB, reserve + 1} gives 1, {0, GiB} gives margin.
    constexpr uint64_t margin = q8::kWriteGrowthMargin, reserve = q8::kWriteFreeReserve, GiB = 1ull << 30;
    struct Case {
        uint64_t allocated, available, limit;
    };
    const Case cases[] = {
        {0, GiB, margin},
        {100 * kMiB, GiB, 100 * kMiB + margin},
        {100 * kMiB, 50 * kMiB, 50 * kMiB - reserve},
        {GiB, reserve, 0},
        {GiB, reserve + 1, 1},
        {GiB, reserve - 1, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.allocated) + " " + std::to_string(c.available));
        const q8::SWriteRoom room = q8::WriteRoom(c.allocated, c.available);
        EXPECT_EQ(c.limit, room.limit);
        EXPECT_EQ(c.allocated, room.allocated);
        EXPECT_EQ(c.available, room.available);
    }
}

// Damaged records are refused before anything is handed on; records that
// are whole are walked.
TEST_F(FileExtents, DamagedRecordsAreRefused) {
    struct Rec {
        uint64_t offset, length;
        // Stored bytes may differ from the length in the header, so a record can claim 1000 bytes
        // while only 3 follow it.
        std::string bytes;  // stored after the header; may differ from length
    };
    struct Case {
        const char* what;
        std::vector<Rec> recs;
        std::string tail;  // bytes after the records
        q8::EExtentRecords expected;
    };
    // 2^63 is past what off_t can hold, so offsets or ends at or beyond it are refused.
    const uint64_t kHuge = 1ull << 63;
    const Case cases[] = {
        {"whole", {{10, 3, "abc"}, {20, 2, "de"}, {100, 0, ""}}, "", q8::EExtentRecords::kOk},
        {"touching", {{10, 3, "abc"}, {13, 2, "de"}, {15, 0, ""}}, "", q8::EExtentRecords::kOk},
        {"nothing but the end", {{5000, 0, ""}}, "", q8::EExtentRecords::kOk},
        {"empty store", {}, "", q8::EExtentRecords::kMalformed},
        {"no end record", {{10, 3, "abc"}}, "", q8::EExtentRecords::kMalformed},
        {"end record cut short", {{10, 3, "abc"}}, std::string(8, '\0'), q8::EExtentRecords::kMalformed},
        {"bytes after the end", {{10, 3, "abc"}, {20, 0, ""}}, "x", q8::EExtentRecords::kMalformed},
        {"out of order", {{20, 3, "abc"}, {10, 2, "de"}, {30, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"overlapping", {{10, 3, "abc"}, {12, 2, "de"}, {30, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"end before the data's end", {{10, 3, "abc"}, {12, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"length past the store", {{10, 1000, "abc"}, {2000, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"offset past 2^63", {{kHuge, 3, "abc"}, {kHuge + 10, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"end past 2^63", {{kHuge, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"length wrapping around", {{10, ~uint64_t{0} - 5, "abc"}, {20, 0, ""}}, "", q8::EExtentRecords::kMalformed},
        {"before the range", {{2, 3, "abc"}, {20, 0, ""}}, "", q8::EExtentRecords::kMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A 4-byte header comes first, so the records are read from offset 4 to the store's end;
        // the fifth argument, 5, is the lowest offset the "before the range" case may use.
        std::string store = "HEAD";
        for (const Rec& r : c.recs) store += q8test::ExtentRecord(r.offset, r.length, r.bytes);
        store += c.tail;
        q8::UniqueFd fd = Open("store", O_RDWR | O_CREAT | O_TRUNC);
        ASSERT_EQ(static_cast<ssize_t>(store.size()), ::pwrite(fd.get(), store.data(), store.size(), 0));
        uint64_t size = 0, handed = 0;
        const q8::EExtentRecords e = q8::ReadExtentRecords(
            fd.get(), 4, store.size(), 5,
            [&](const q8::SExtentRecord&) {
                ++handed;
                return true;
            },
            size);
        EXPECT_EQ(c.expected, e);
        if (e == q8::EExtentRecords::kOk) {
            // On success size is the end record's offset, for example 100 for the "whole" case.
            EXPECT_EQ(c.recs.back().offset, size);
        }
        // Walked without a function, as a restore checks before it writes.
        EXPECT_EQ(c.expected, q8::ReadExtentRecords(fd.get(), 4, store.size(), 5, nullptr, size));
    }
}

}  // namespace
