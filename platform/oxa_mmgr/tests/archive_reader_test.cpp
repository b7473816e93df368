#include <gtest/gtest.h>

#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/tests/repeat_gzip.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;
using oxa_mm_test::CTarBuilder;
using oxa_mm_test::MakeArchive;
using oxa_mm_test::RepeatGzip;
using oxa_mm_test::SMember;

namespace {

struct SRead {
    bool opened = false;
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::vector<int64_t> offsets;
    EArchiveNext last = EArchiveNext::kEnd;
    int64_t endOffset = -1;
    bool single = false, plainTar = false, limit = false, layerLimit = false;
};

// Opened as a compressed stream when it starts like one, else as an archive.
EArchiveOpen OpenAs(const std::string& data) {
    return LooksCompressed(reinterpret_cast<const unsigned char*>(data.data()), data.size()) ? EArchiveOpen::kCompressed
                                                                                            : EArchiveOpen::kArchive;
}

SRead ReadAll(const std::string& archive, SArchiveBudget& budget, EArchiveOpen as) {
    CMemorySource src(archive.data(), archive.size());
    size_t head = std::min<size_t>(archive.size(), 4096);
    CSourceInput input(src, reinterpret_cast<const unsigned char*>(archive.data()), head, budget);
    CArchiveReader reader(input, budget);
    SRead r;
    r.opened = reader.Open(as);
    r.layerLimit = reader.LayerLimitHit();
    if (!r.opened) return r;
    r.single = reader.SingleFile();
    r.plainTar = reader.PlainTar();
    SArchiveEntry e;
    while ((r.last = reader.Next(e)) == EArchiveNext::kEntry) {
        if (!e.regular) continue;
        r.names.push_back(e.name);
        r.offsets.push_back(e.headerOffset);
        std::string content;
        char buf[8192];
        ssize_t n;
        while ((n = reader.ReadData(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
        r.contents.push_back(content);
    }
    if (r.last == EArchiveNext::kEnd) r.endOffset = reader.LastHeaderOffset();
    r.limit = reader.LimitHit();
    return r;
}

SRead ReadAll(const std::string& archive, SArchiveBudget& budget) { return ReadAll(archive, budget, OpenAs(archive)); }

SRead ReadAll(const std::string& archive, EArchiveOpen as) {
    SArchiveBudget budget;
    return ReadAll(archive, budget, as);
}

SRead ReadAll(const std::string& archive) { return ReadAll(archive, OpenAs(archive)); }

TEST(ArchiveReader, TarHeaderFormatsNamesAndOffsets) {
    std::string longName = std::string(150, 'x') + "/deep/name.bin";
    std::string tar = CTarBuilder()
                          .File("base.txt", "1", '0', "some/prefix")
                          .Dir("d/")
                          .LongFile(longName, std::string(1500, 'b'))
                          .PaxFile("pax/dir/file.txt", "3")
                          .Finish();
    SRead r = ReadAll(tar);
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(r.plainTar);
    EXPECT_EQ(r.last, EArchiveNext::kEnd);
    EXPECT_EQ(r.names, (std::vector<std::string>{"some/prefix/base.txt", longName, "pax/dir/file.txt"}));
    EXPECT_EQ(r.contents, (std::vector<std::string>{"1", std::string(1500, 'b'), "3"}));
    // Offsets of the first header block of each member (long-name and pax blocks
    // included) and of the end-of-archive blocks: what cleaning in place cuts out.
    EXPECT_EQ(r.offsets, (std::vector<int64_t>{0, 1536, 1536 + 512 + 512 + 512 + 1536}));
    EXPECT_EQ(r.endOffset, static_cast<int64_t>(tar.size() - 1024));
}

TEST(ArchiveReader, EveryFormatAndCompression) {
    const std::string eicar = oxa_mm_test::Eicar();
    std::vector<SMember> members{{"a/one.txt", "first"}, {"two.com", eicar}};
    struct Case {
        const char* format;
        const char* filter;
    } cases[] = {{"pax", "none"},  {"gnutar", "none"}, {"pax", "gzip"}, {"pax", "bzip2"},
                 {"pax", "xz"},    {"zip", "none"}};
    for (const Case& c : cases) {
        std::string data = MakeArchive(c.format, c.filter, members);
        ASSERT_FALSE(data.empty()) << c.format << "/" << c.filter;
        const bool compressed = std::string(c.filter) != "none";
        EXPECT_TRUE(LooksLikeArchive(reinterpret_cast<const unsigned char*>(data.data()), data.size()))
            << c.format << "/" << c.filter;
        EXPECT_EQ(LooksCompressed(reinterpret_cast<const unsigned char*>(data.data()), data.size()), compressed)
            << c.format << "/" << c.filter;
        // A compressed archive is one stream, the archive is what it holds.
        std::string archive = data;
        if (compressed) {
            SRead z = ReadAll(data);
            ASSERT_TRUE(z.opened) << c.filter;
            EXPECT_TRUE(z.single) << c.filter;
            EXPECT_FALSE(z.plainTar) << c.filter;
            ASSERT_EQ(z.contents.size(), 1u) << c.filter;
            EXPECT_EQ(z.contents[0], MakeArchive(c.format, "none", members)) << c.filter;
            archive = z.contents[0];
            EXPECT_FALSE(ReadAll(data, EArchiveOpen::kArchive).opened) << "a compressed stream is no archive";
        }
        SRead r = ReadAll(archive);
        ASSERT_TRUE(r.opened) << c.format << "/" << c.filter;
        EXPECT_EQ(r.plainTar, std::string(c.format) != "zip") << c.format;
        EXPECT_EQ(r.last, EArchiveNext::kEnd) << c.format << "/" << c.filter;
        EXPECT_EQ(r.names, (std::vector<std::string>{"a/one.txt", "two.com"})) << c.format << "/" << c.filter;
        EXPECT_EQ(r.contents, (std::vector<std::string>{"first", eicar})) << c.format << "/" << c.filter;
    }
    // A single compressed file is one member; plain data is neither.
    for (const char* filter : {"gzip", "bzip2", "xz"}) {
        SRead r = ReadAll(MakeArchive("raw", filter, {{"x", "plain text"}}));
        ASSERT_TRUE(r.opened) << filter;
        EXPECT_TRUE(r.single) << filter;
        EXPECT_EQ(r.contents, (std::vector<std::string>{"plain text"})) << filter;
    }
    for (EArchiveOpen as : {EArchiveOpen::kArchive, EArchiveOpen::kArchiveOfStream, EArchiveOpen::kCompressed})
        EXPECT_FALSE(ReadAll(std::string(4096, 'p'), as).opened);
    EXPECT_FALSE(ReadAll(CTarBuilder().File("a", "b").Finish(), EArchiveOpen::kCompressed).opened)
        << "a tar is not compressed";
}

// A decompressed stream is read as "tar -i" reads it: zero blocks between
// archives are passed over and the members behind them are found.
TEST(ArchiveReader, ZeroBlocksInsideAStreamArchive) {
    const std::string first = CTarBuilder().File("one.txt", "1").Finish();
    const std::string second = CTarBuilder().File("two.txt", "2").Finish();
    struct Case {
        const char* what;
        std::string data;
        EArchiveOpen as;
        std::vector<std::string> names;
        EArchiveNext last;
    } cases[] = {
        {"concatenated, as a stream", first + std::string(4096, '\0') + second, EArchiveOpen::kArchiveOfStream,
         {"one.txt", "two.txt"}, EArchiveNext::kEnd},
        {"concatenated, as a file", first + second, EArchiveOpen::kArchive, {"one.txt"}, EArchiveNext::kEnd},
        {"data after the end", first + std::string(512, 'j'), EArchiveOpen::kArchiveOfStream, {"one.txt"},
         EArchiveNext::kError},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.data, c.as);
        ASSERT_TRUE(r.opened) << c.what;
        EXPECT_EQ(r.names, c.names) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
    }
}

TEST(ArchiveReader, NamesThatClimbOutAreHandedOutAndShownSafely) {
    std::string tar = CTarBuilder().File("../up.txt", "x").File("/abs.txt", "y").File("fine.txt", "z").Finish();
    SRead r = ReadAll(tar);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.names.size(), 3u) << "every member is read, whatever its name";
    EXPECT_EQ(r.contents, (std::vector<std::string>{"x", "y", "z"}));
    struct Case {
        const char* raw;
        const char* shown;
    } cases[] = {{"ok/name", "ok/name"},       {"../evil.com", "%2E%2E/evil.com"}, {"a/../../b", "a/%2E%2E/%2E%2E/b"},
                 {"/etc/passwd", "%2Fetc/passwd"}, {"a/..", "a/%2E%2E"},          {"..a/b..", "..a/b.."},
                 {"./x//y/", "x/y"},             {"100%", "100%25"},               {"", "%00"},
                 {"/", "%2F%00"},                {"..", "%2E%2E"}};
    for (const Case& c : cases) EXPECT_EQ(SafeMemberName(c.raw), c.shown) << c.raw;
}

TEST(ArchiveReader, DamageEndsTheArchiveAfterTheGoodMembers) {
    std::string good = CTarBuilder().File("one.txt", "1").Unfinished();
    std::string badSum = CTarBuilder().File("two.txt", "2").Unfinished();
    badSum[0] ^= 1;  // name changed, checksum no longer holds
    CTarBuilder big;
    big.Header("big.bin", 1 << 20, '0');  // claims more data than there is
    std::string noise(200000, '\0');
    uint32_t x = 1;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string gz = MakeArchive("pax", "gzip", {{"a.txt", "a"}, {"b.txt", noise}});
    struct Case {
        const char* what;
        std::string archive;
        size_t members;
        EArchiveNext last;
    } cases[] = {
        {"bad checksum", good + badSum + std::string(1024, '\0'), 1, EArchiveNext::kError},
        {"member past the end", good + big.Unfinished() + std::string(512, 'q'), 2, EArchiveNext::kError},
        {"truncated gzip (one stream)", gz.substr(0, gz.size() / 2), 1, EArchiveNext::kError},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.archive);
        ASSERT_TRUE(r.opened) << c.what;
        EXPECT_EQ(r.names.size(), c.members) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
        EXPECT_FALSE(r.limit) << c.what;
    }
}

TEST(ArchiveReader, BudgetStopsABombAndSparesOrdinaryArchives) {
    // 1 GiB of zeros in about 1 MiB: the ratio limit stops it after 32 MiB or so.
    SArchiveBudget budget;
    SRead r = ReadAll(RepeatGzip('A', 1024), budget);
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(r.limit);
    EXPECT_TRUE(budget.exceeded);
    EXPECT_LT(budget.expanded, 2 * kBombRatioFloor);

    // Below the floor any ratio passes; a plain tar is never near the ratio.
    SArchiveBudget small;
    SRead s = ReadAll(RepeatGzip('A', 8), small);
    EXPECT_FALSE(s.limit);
    EXPECT_EQ(s.contents.size(), 1u);
    EXPECT_EQ(s.contents[0].size(), 8u << 20);

    // Stored tar data cannot expand and is not counted; zip members are.
    const std::string big(1 << 20, 'z');
    for (const char* format : {"pax", "zip"}) {
        SArchiveBudget b;
        SRead t = ReadAll(MakeArchive(format, "none", {{"big", big}}), b);
        ASSERT_EQ(t.contents, std::vector<std::string>{big}) << format;
        EXPECT_EQ(b.expanded, std::string(format) == "zip" ? big.size() : 0u) << format;
    }

    SArchiveBudget cap;
    cap.raw = 1ull << 40;
    EXPECT_TRUE(cap.Take(kMaxExpandedBytes));
    EXPECT_FALSE(cap.Take(1)) << "one byte past the total";
}

// Compression layers: the library stacks one filter per layer and refuses a
// stream that needs more than its limit; the reader says so, and no other
// failure to open looks like it.
TEST(ArchiveReader, CompressionLayersPastTheLibraryLimitAreToldApart) {
    auto wrap = [](std::string data, int layers, const char* filter) {
        for (int i = 0; i < layers; ++i) data = MakeArchive("raw", filter, {{"x", data}});
        return data;
    };
    std::string badFlags = MakeArchive("raw", "gzip", {{"x", "text"}});
    badFlags[3] = '\xe0';  // reserved flag bits: no gzip the library takes
    struct Case {
        const char* what;
        std::string data;
        bool opened, layerLimit;
    } cases[] = {
        {"1 gzip layer", wrap("text", 1, "gzip"), true, false},
        {"24 gzip layers", wrap("text", kLibraryFilterLimit - 1, "gzip"), true, false},
        {"25 gzip layers", wrap("text", kLibraryFilterLimit, "gzip"), false, true},
        {"33 gzip layers", wrap("text", 33, "gzip"), false, true},
        {"25 layers of xz and gzip", wrap(wrap("text", 20, "gzip"), 5, "xz"), false, true},
        {"24 layers of bzip2 and gzip", wrap(wrap("text", 20, "gzip"), 4, "bzip2"), true, false},
        {"gzip with reserved flags", badFlags, false, false},
        {"truncated gzip header", wrap("text", 1, "gzip").substr(0, 6), false, false},
        {"plain data", std::string(4096, 'p'), false, false},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.data, EArchiveOpen::kCompressed);
        EXPECT_EQ(r.opened, c.opened) << c.what;
        EXPECT_EQ(r.layerLimit, c.layerLimit) << c.what;
        if (c.opened) {
            EXPECT_EQ(r.contents, std::vector<std::string>{"text"}) << c.what;
        }
    }
    // A tar or zip is never cut short by layers.
    EXPECT_FALSE(ReadAll(wrap("text", 30, "gzip"), EArchiveOpen::kArchive).layerLimit);
}

TEST(ArchiveReader, ProbeTable) {
    std::string tar = CTarBuilder().File("a", "b").Finish();
    std::string broken = tar;
    broken[10] ^= 0x20;
    struct Case {
        const char* what;
        std::string head;
        bool archive, compressed;
    } cases[] = {{"tar", tar, true, false},
                 {"tar with a bad checksum", broken, false, false},
                 {"short tar", tar.substr(0, 511), false, false},
                 {"zero block", std::string(512, '\0'), false, false},
                 {"gzip", "\x1f\x8b\x08\x00", true, true},
                 {"bzip2", "BZh9", true, true},
                 {"bzip2 without level", "BZhx", false, false},
                 {"xz", std::string("\xfd" "7zXZ\0\0", 7), true, true},
                 {"zip", "PK\x03\x04....", true, false},
                 {"text", "hello world", false, false}};
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.head.data());
        EXPECT_EQ(LooksLikeArchive(p, c.head.size()), c.archive) << c.what;
        EXPECT_EQ(LooksCompressed(p, c.head.size()), c.compressed) << c.what;
    }
}

TEST(ArchiveReader, LeadingZeroBlocks) {
    struct Case {
        std::string data;
        size_t zeros;
    } cases[] = {{"", 0},
                 {std::string(511, '\0'), 0},
                 {std::string(512, '\0'), 512},
                 {std::string(1023, '\0') + "x", 512},
                 {std::string(1024, '\0') + "x", 1024},
                 {std::string(1025, '\0'), 1024},
                 {"x" + std::string(2048, '\0'), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(LeadingZeroBlocks(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()), c.zeros)
            << c.data.size();
}

}  // namespace
