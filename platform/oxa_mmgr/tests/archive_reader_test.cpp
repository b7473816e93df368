#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/decompress_input.h"
#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/zip_reader.h"
#include "platform/oxa_mmgr/tests/repeat_gzip.h"
#include "platform/oxa_mmgr/tests/shapes.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;
using oxa_mm_test::CTarBuilder;
using oxa_mm_test::Lzip;
using oxa_mm_test::LzmaNaming;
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
    bool limit = false;
    bool damaged = false;
};

// How an archive is read: a tar in order, a zip by its directory (every
// reading), a zip by its local headers in order.
enum class EAs { kTar, kZip, kZipInOrder };

EAs OpenAs(const std::string& data) {
    return ProbeObject(reinterpret_cast<const unsigned char*>(data.data()), data.size()) == EObjectKind::kZip ? EAs::kZip
                                                                                                              : EAs::kTar;
}

void ReadEntries(CEntryReader& reader, SRead& r) {
    SArchiveEntry e;
    while ((r.last = reader.Next(e)) == EArchiveNext::kEntry) {
        if (!e.regular) continue;
        r.names.push_back(e.name);
        r.offsets.push_back(e.headerOffset);
        std::string content;
        char buf[128 * 1024];
        ssize_t n;
        while ((n = reader.ReadData(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
        r.contents.push_back(content);
    }
    if (r.last == EArchiveNext::kEnd) r.endOffset = reader.LastHeaderOffset();
    r.limit = reader.LimitHit();
    r.damaged = reader.Damaged();
}

SRead ReadAll(const std::string& archive, SArchiveBudget& budget, EAs as) {
    CMemorySource src(archive.data(), archive.size());
    SRead r;
    if (as == EAs::kZip) {
        CZipReader reader(src, budget);
        r.opened = reader.Open(100000, 1u << 20);
        if (r.opened) ReadEntries(reader, r);
        return r;
    }
    CSourceInput input(src, false, 0, UINT64_MAX, nullptr, 0, &budget);
    if (as == EAs::kTar) {
        CTarReader reader(input, budget);
        ReadEntries(reader, r);
        r.opened = reader.StartedWithHeader();
        return r;
    }
    CArchiveReader reader(input, budget);
    r.opened = reader.Open();
    if (r.opened) ReadEntries(reader, r);
    return r;
}

SRead ReadAll(const std::string& archive, EAs as) {
    SArchiveBudget budget;
    return ReadAll(archive, budget, as);
}

SRead ReadAll(const std::string& archive) { return ReadAll(archive, OpenAs(archive)); }

// What a stream unpacks to: its bytes, why it stopped, and the bytes behind it.
struct SUnpacked {
    std::string data;
    EDecodeFailure failure = EDecodeFailure::kNone;
    std::string rest;
    bool limit = false;
};

SUnpacked Unpack(const std::string& stream, SArchiveBudget& budget) {
    CMemorySource src(stream.data(), stream.size());
    CSourceInput input(src, false, 0, UINT64_MAX, nullptr, 0, &budget);
    const EObjectKind kind = ProbeObject(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    CDecompressInput d(input, IsCompressed(kind) ? kind : EObjectKind::kGzip, budget);
    SUnpacked u;
    const void* p = nullptr;
    ssize_t n;
    while ((n = d.Read(&p)) > 0) u.data.append(static_cast<const char*>(p), static_cast<size_t>(n));
    u.failure = d.Failure();
    u.limit = budget.exceeded;
    if (n == 0)
        while ((n = d.Rest().Read(&p)) > 0) u.rest.append(static_cast<const char*>(p), static_cast<size_t>(n));
    return u;
}

SUnpacked Unpack(const std::string& stream) {
    SArchiveBudget budget;
    return Unpack(stream, budget);
}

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
        EObjectKind kind;
    } cases[] = {{"pax", "none", EObjectKind::kTar},    {"gnutar", "none", EObjectKind::kTar},
                 {"pax", "gzip", EObjectKind::kGzip},   {"pax", "bzip2", EObjectKind::kBzip2},
                 {"pax", "xz", EObjectKind::kXz},       {"zip", "none", EObjectKind::kZip}};
    for (const Case& c : cases) {
        std::string data = MakeArchive(c.format, c.filter, members);
        ASSERT_FALSE(data.empty()) << c.format << "/" << c.filter;
        const auto* head = reinterpret_cast<const unsigned char*>(data.data());
        EXPECT_EQ(ProbeObject(head, data.size()), c.kind) << c.format << "/" << c.filter;
        EXPECT_TRUE(LooksLikeArchive(head, data.size())) << c.format << "/" << c.filter;
        EXPECT_EQ(LooksCompressed(head, data.size()), IsCompressed(c.kind)) << c.format << "/" << c.filter;
        // A compressed archive is one stream, the archive is what it holds.
        std::string archive = data;
        if (IsCompressed(c.kind)) {
            SUnpacked z = Unpack(data);
            EXPECT_EQ(z.failure, EDecodeFailure::kNone) << c.filter;
            EXPECT_EQ(z.data, MakeArchive(c.format, "none", members)) << c.filter;
            EXPECT_EQ(z.rest, "") << c.filter;
            archive = z.data;
            EXPECT_FALSE(ReadAll(data, EAs::kTar).opened) << "a compressed stream is no archive";
        }
        SRead r = ReadAll(archive);
        ASSERT_TRUE(r.opened) << c.format << "/" << c.filter;
        EXPECT_EQ(r.last, EArchiveNext::kEnd) << c.format << "/" << c.filter;
        EXPECT_EQ(r.names, (std::vector<std::string>{"a/one.txt", "two.com"})) << c.format << "/" << c.filter;
        EXPECT_EQ(r.contents, (std::vector<std::string>{"first", eicar})) << c.format << "/" << c.filter;
    }
    // A zip read by its local headers, in order, gives the same.
    SRead z = ReadAll(MakeArchive("zip", "none", members), EAs::kZipInOrder);
    ASSERT_TRUE(z.opened);
    EXPECT_EQ(z.contents, (std::vector<std::string>{"first", eicar}));
    // A single compressed file is its bytes; plain data is none of these.
    for (const char* filter : {"gzip", "bzip2", "xz"}) {
        SUnpacked u = Unpack(MakeArchive("raw", filter, {{"x", "plain text"}}));
        EXPECT_EQ(u.failure, EDecodeFailure::kNone) << filter;
        EXPECT_EQ(u.data, "plain text") << filter;
    }
    for (EAs as : {EAs::kTar, EAs::kZip, EAs::kZipInOrder})
        EXPECT_FALSE(ReadAll(std::string(4096, 'p'), as).opened);
    SUnpacked notGzip = Unpack(CTarBuilder().File("a", "b").Finish());
    EXPECT_EQ(notGzip.data, "") << "a tar is not compressed";
    EXPECT_NE(notGzip.failure, EDecodeFailure::kNone);
}

// A tar is read up to its end blocks, and the reader says where they begin:
// what follows (more zeros, another archive, other bytes) is the scan's to read.
TEST(ArchiveReader, ATarEndsAtItsEndBlocks) {
    const std::string first = CTarBuilder().File("one.txt", "1").Finish();
    const std::string second = CTarBuilder().File("two.txt", "2").Finish();
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"joined", first + second},
        {"zeros and another", first + std::string(4096, '\0') + second},
        {"data after the end", first + std::string(512, 'j')},
        {"a single end block", first.substr(0, first.size() - 512) + std::string(700, 'j')},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.data, EAs::kTar);
        ASSERT_TRUE(r.opened) << c.what;
        EXPECT_EQ(r.names, std::vector<std::string>{"one.txt"}) << c.what;
        EXPECT_EQ(r.last, EArchiveNext::kEnd) << c.what;
        EXPECT_EQ(r.endOffset, 1024) << c.what;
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

// Damage: a tar is read on past a block that is no header, as GNU tar reads
// on to the next header, and says it was damaged; a zip read in order ends
// at its damage.
TEST(ArchiveReader, DamageIsReadPastOrEndsTheArchive) {
    std::string good = CTarBuilder().File("one.txt", "1").Unfinished();
    std::string badSum = CTarBuilder().File("two.txt", "2").Unfinished();
    badSum[0] ^= 1;  // name changed, checksum no longer holds
    CTarBuilder big;
    big.Header("big.bin", 1 << 20, '0');  // claims more data than there is
    std::string noise(200000, '\0');
    uint32_t x = 1;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string zip = MakeArchive("zip", "none", {{"a.txt", "a"}, {"b.txt", noise}});
    const std::string third = CTarBuilder().File("three.txt", "3").Unfinished();
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> names;
        EArchiveNext last;
        bool damaged;
    } cases[] = {
        {"bad checksum", good + badSum + std::string(1024, '\0'), {"one.txt"}, EArchiveNext::kEnd, true},
        {"bad checksum, then a header", good + badSum + third + std::string(1024, '\0'), {"one.txt", "three.txt"},
         EArchiveNext::kEnd, true},
        {"member past the end", good + big.Unfinished() + std::string(512, 'q'), {"one.txt", "big.bin"},
         EArchiveNext::kEnd, true},
        // The second member's header is there, its data is cut.
        {"zip cut in its second member, by its local headers", zip.substr(0, zip.size() / 2), {"a.txt", "b.txt"},
         EArchiveNext::kError, false},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.archive, c.archive[0] == 'P' ? EAs::kZipInOrder : EAs::kTar);
        ASSERT_TRUE(r.opened) << c.what;
        EXPECT_EQ(r.names, c.names) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
        EXPECT_EQ(r.damaged, c.damaged) << c.what;
        EXPECT_FALSE(r.limit) << c.what;
    }
}

TEST(ArchiveReader, BudgetStopsABombAndSparesOrdinaryArchives) {
    // 1 GiB of 'A's in about 1 MiB: the ratio limit stops it after 32 MiB or so.
    SArchiveBudget budget;
    SUnpacked r = Unpack(RepeatGzip('A', 1024), budget);
    EXPECT_EQ(r.failure, EDecodeFailure::kLimit);
    EXPECT_TRUE(budget.exceeded);
    EXPECT_LT(budget.expanded, 2 * kBombRatioFloor);
    EXPECT_EQ(r.data.size(), budget.expanded) << "what came out before the limit is handed out";

    // Below the floor any ratio passes; a plain tar is never near the ratio.
    SArchiveBudget small;
    SUnpacked s = Unpack(RepeatGzip('A', 8), small);
    EXPECT_FALSE(s.limit);
    EXPECT_EQ(s.data.size(), 8u << 20);

    // Stored tar data cannot expand and is not counted; zip members are.
    const std::string big(1 << 20, 'z');
    for (const char* format : {"pax", "zip"}) {
        SArchiveBudget b;
        const std::string archive = MakeArchive(format, "none", {{"big", big}});
        SRead t = ReadAll(archive, b, OpenAs(archive));
        ASSERT_EQ(t.contents.size(), 1u) << format;
        EXPECT_TRUE(t.contents[0] == big) << format;
        EXPECT_EQ(b.expanded, std::string(format) == "zip" ? big.size() : 0u) << format;
    }

    SArchiveBudget cap;
    cap.raw = 1ull << 40;
    EXPECT_TRUE(cap.Take(kMaxExpandedBytes));
    EXPECT_FALSE(cap.Take(1)) << "one byte past the total";
}

// Streams: written one after the other they are one, as the programs that
// unpack them read them; what follows the last is handed out behind it; a
// stream cut short or damaged gives what it unpacked before, then fails; a
// header that asks for what is not unpacked is refused.
TEST(ArchiveReader, StreamsJoinedCutDamagedAndFollowed) {
    auto gz = [](const std::string& s) { return MakeArchive("raw", "gzip", {{"x", s}}); };
    auto bz = [](const std::string& s) { return MakeArchive("raw", "bzip2", {{"x", s}}); };
    auto xz = [](const std::string& s) { return MakeArchive("raw", "xz", {{"x", s}}); };
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string badFlags = gz("text");
    badFlags[3] = '\xe0';  // flag bits gzip refuses and python does not look at
    std::string oldMagic = gz("text");
    oldMagic[1] = '\x9e';  // gzip's oldest magic
    std::string headerCrc = gz("text");
    headerCrc[3] = '\x02';  // a header CRC gzip checks and python does not
    headerCrc.insert(10, "\xab\xcd");
    std::string badCrc = gz("text with a check");
    badCrc[badCrc.size() - 6] ^= 1;  // the trailer's CRC no longer holds
    struct Case {
        const char* what;
        std::string stream;
        std::string data, rest;
        EDecodeFailure failure;
    } cases[] = {
        {"two gzip streams", gz("one ") + gz("two"), "one two", "", EDecodeFailure::kNone},
        {"two bzip2 streams", bz("one ") + bz("two"), "one two", "", EDecodeFailure::kNone},
        {"two xz streams", xz("one ") + xz("two"), "one two", "", EDecodeFailure::kNone},
        {"xz, padding, xz", xz("one ") + std::string(8, '\0') + xz("two"), "one two", "", EDecodeFailure::kNone},
        {"gzip and data behind", gz("text") + "trailing data", "text", "trailing data", EDecodeFailure::kNone},
        {"bzip2 and data behind", bz("text") + "trailing data", "text", "trailing data", EDecodeFailure::kNone},
        {"xz and padding with no stream", xz("text") + std::string(8, '\0') + "x", "text",
         std::string(8, '\0') + "x", EDecodeFailure::kNone},
        {"gzip without its trailer", gz(text).substr(0, gz(text).size() - 8), text, "", EDecodeFailure::kDamaged},
        {"gzip with a bad check", badCrc, "text with a check", "", EDecodeFailure::kDamaged},
        {"gzip with reserved flags", badFlags, "text", "", EDecodeFailure::kNone},
        {"gzip's old magic", oldMagic, "text", "", EDecodeFailure::kNone},
        {"gzip, then one with the old magic", gz("one ") + oldMagic, "one text", "", EDecodeFailure::kNone},
        {"gzip with a header CRC that does not hold", headerCrc, "text", "", EDecodeFailure::kNone},
        {"gzip of another method", "\x1f\x8b\x09" + gz("text").substr(3), "", "", EDecodeFailure::kUnsupported},
        {"gzip header alone", gz("text").substr(0, 6), "", "", EDecodeFailure::kDamaged},
        // python's lzma reads on into an lzip member behind an xz or .lzma
        // stream, also behind zeros it takes for .lzma streams of nothing
        {"xz, then an lzip member", xz("one ") + Lzip("two"), "one ", "", EDecodeFailure::kUnsupported},
        {"xz, zeros, then an lzip member", xz("one ") + std::string(18, '\0') + Lzip("two"), "one ", "",
         EDecodeFailure::kUnsupported},
        {".lzma, then an lzip member", LzmaNaming("one ", 1u << 16) + Lzip("two"), "one ", "",
         EDecodeFailure::kUnsupported},
        {".lzma, zeros, then an lzip member", LzmaNaming("one ", 1u << 16) + std::string(18, '\0') + Lzip("two"),
         "one ", "", EDecodeFailure::kUnsupported},
        {"xz, then LZIP of a version no reader takes", xz("one ") + "LZIP\x02two", "one ", "LZIP\x02two",
         EDecodeFailure::kNone},
    };
    for (const Case& c : cases) {
        SUnpacked u = Unpack(c.stream);
        EXPECT_EQ(u.data, c.data) << c.what;
        EXPECT_EQ(u.rest, c.rest) << c.what;
        EXPECT_EQ(u.failure, c.failure) << c.what;
    }
    // Cut anywhere, a stream gives a beginning of what it holds, never
    // anything else, and says it was cut; the longer the cut, the more it gives.
    for (const char* filter : {"gzip", "bzip2", "xz"}) {
        const std::string whole = MakeArchive("raw", filter, {{"x", text}});
        size_t before = 0;
        for (size_t len = 1; len < whole.size(); len += std::max<size_t>(1, whole.size() / 97)) {
            SUnpacked u = Unpack(whole.substr(0, len));
            EXPECT_NE(u.failure, EDecodeFailure::kNone) << filter << " cut at " << len;
            EXPECT_EQ(text.compare(0, u.data.size(), u.data), 0) << filter << " cut at " << len;
            EXPECT_GE(u.data.size(), before) << filter << " cut at " << len;
            before = u.data.size();
        }
        EXPECT_GT(before, text.size() / 2) << filter << ": most of it comes out before the end";
    }
}

TEST(ArchiveReader, LargeDecoderBlocksAreKeptForTheNextDecoder) {
    constexpr size_t kMiB = 1u << 20;
    {
        // One block kept, the largest given back; a larger one asked for
        // replaces it.
        CBlockPool pool;
        void* a = pool.TakeLarge(8 * kMiB);
        ASSERT_NE(a, nullptr);
        pool.GiveLarge(a);
        EXPECT_TRUE(pool.KeepsLarge());
        EXPECT_EQ(pool.TakeLarge(4 * kMiB), a);
        void* b = pool.TakeLarge(4 * kMiB);  // a is lent: a new one
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b, a);
        pool.GiveLarge(b);
        pool.GiveLarge(a);  // the larger is kept, b freed
        EXPECT_EQ(pool.TakeLarge(8 * kMiB), a);
        void* c = pool.TakeLarge(16 * kMiB);
        ASSERT_NE(c, nullptr);
        pool.GiveLarge(c);
        pool.GiveLarge(a);  // smaller than the one kept: freed
        pool.GiveLarge(std::malloc(64));  // a block of malloc's own
        EXPECT_EQ(pool.LargeBlocksMade(), 3u);
        pool.ReleaseLarge();
        EXPECT_FALSE(pool.KeepsLarge());
    }
    // Joined .lzma streams whose headers name a large dictionary: the
    // decoder of each takes the block the one before it gave back.
    std::string joined, expected;
    for (int i = 0; i < 40; ++i) {
        joined += LzmaNaming("x" + std::to_string(i), 64 * kMiB);
        expected += "x" + std::to_string(i);
    }
    CBlockPool pool;
    {
        SArchiveBudget budget;
        CMemorySource src(joined.data(), joined.size());
        CSourceInput input(src, false, 0, UINT64_MAX, nullptr, 0, &budget);
        CDecompressInput d(input, EObjectKind::kLzma, budget, &pool);
        std::string out;
        const void* p = nullptr;
        ssize_t n;
        while ((n = d.Read(&p)) > 0) out.append(static_cast<const char*>(p), static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(d.Failure(), EDecodeFailure::kNone);
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(pool.LargeBlocksMade(), 1u);
    EXPECT_TRUE(pool.KeepsLarge());
    pool.ReleaseLarge();
}

TEST(ArchiveReader, ProbeTable) {
    std::string tar = CTarBuilder().File("a", "b").Finish();
    std::string broken = tar;
    broken[10] ^= 0x20;
    std::string v7broken = broken;
    std::memset(v7broken.data() + 257, 0, 8);
    // v7 headers whose checksum GNU tar reads (a tab before its digits) or
    // python reads (base-256).
    auto v7 = [&](auto writeSum) {
        std::string h = tar.substr(0, 512);
        std::memset(h.data() + 257, 0, 8);
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        writeSum(h.data() + 148, sum);
        return h;
    };
    const std::string v7tab = v7([](char* f, unsigned sum) { std::snprintf(f, 8, "\t%06o", sum); });
    const std::string v7base256 = v7([](char* f, unsigned sum) {
        std::memset(f, 0, 8);
        f[0] = '\x80';
        f[6] = static_cast<char>(sum >> 8);
        f[7] = static_cast<char>(sum & 0xff);
    });
    struct Case {
        const char* what;
        std::string head;
        bool archive, compressed;
    } cases[] = {{"tar", tar, true, false},
                 // Damaged, still a tar by its magic; without the magic (v7), nothing.
                 {"tar with a bad checksum", broken, true, false},
                 {"v7 tar with a bad checksum", v7broken, false, false},
                 {"v7 tar, its checksum after a tab", v7tab, true, false},
                 {"v7 tar, a base-256 checksum", v7base256, true, false},
                 {"short tar", tar.substr(0, 511), false, false},
                 {"zero block", std::string(512, '\0'), false, false},
                 {"gzip", "\x1f\x8b\x08\x00", true, true},
                 {"gzip's magic alone", "\x1f\x8b", true, true},
                 {"gzip's old magic", "\x1f\x9e\x08\x00", true, true},
                 {"gzip's old magic, another method", "\x1f\x9e\x09\x00", false, false},
                 {"half of it", "\x1f", false, false},
                 {"bzip2", "BZh9", true, true},
                 {"bzip2 without level", "BZhx", false, false},
                 {"xz", std::string("\xfd" "7zXZ\0\0", 7), true, true},
                 // .lzma as xz and python probe it: a properties byte liblzma
                 // decodes, a dictionary size xz takes, a size unknown or at
                 // most 256 GiB.
                 {"lzma", std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma of a known size", std::string("\x5d\0\0\x80\0\x44\0\0\0\0\0\0\0", 13), true, true},
                 {"lzma, a dictionary of 3 * 2^n", std::string("\x5d\0\0\xc0\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, another dictionary", std::string("\x5d\0\0\x81\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), false, false},
                 {"lzma, a size of 256 GiB", std::string("\x5d\0\0\x80\0\0\0\0\0\x40\0\0\0", 13), true, true},
                 {"lzma, a size past 256 GiB", std::string("\x5d\0\0\x80\0\1\0\0\0\x40\0\0\0", 13), false, false},
                 {"lzma cut short", std::string("\x5d\0\0\x80\0\xff\xff", 7), false, false},
                 {"lzma, lc=0 lp=0 pb=0", std::string("\0\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, lc=1", std::string("\x5b\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, lc=4 lp=0 pb=4", std::string("\xb8\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, a dictionary of 4 KiB", std::string("\x5d\0\x10\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, a dictionary of 12 KiB", std::string("\x5d\0\x30\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), true, true},
                 {"lzma, lc + lp past 4", std::string("\x0d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), false, false},
                 {"lzma, properties past pb=4", std::string("\xe1\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), false, false},
                 // A dictionary of 0: python's probe takes it, xz's does not;
                 // a stream only when python gets anything from it.
                 {"zeros", std::string(64, '\0'), false, false},
                 {"zeros, streams of nothing and a cut one", std::string(18 * 8 + 16, '\0'), false, false},
                 {"lzma, a dictionary of 0", std::string("\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff\0\x34\x1a\x72\x61\x72\x04\x95", 21), true, true},
                 {"zip", "PK\x03\x04....", true, false},
                 {"text", "hello world", false, false}};
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.head.data());
        EXPECT_EQ(LooksLikeArchive(p, c.head.size()), c.archive) << c.what;
        EXPECT_EQ(LooksCompressed(p, c.head.size()), c.compressed) << c.what;
        EXPECT_EQ(ProbeObject(p, c.head.size()) != EObjectKind::kPlain, c.archive) << c.what;
    }
}

// How the programs that read tars take an object beside its own reading, the
// same rule whatever its kind: a first block that is a header (to GNU tar's
// or python's checksum) makes any kind a tar too; GNU tar reads the kinds
// whose magic it does not know (zip, gzip's old magic, an .lzma without GNU
// tar's "5d 00 00") as a tar behind any bytes; a tar, and an object that
// starts like nothing, are looked at as tars already.
TEST(ArchiveReader, TarBesideEveryKind) {
    // A first block that is a tar header and begins with a kind's magic.
    auto headerWith = [](const std::string& magic) {
        std::string h = CTarBuilder().File("a", "b").Finish().substr(0, 512);
        std::memcpy(h.data(), magic.data(), magic.size());
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        return h;
    };
    auto block = [](const std::string& magic) { return magic + std::string(512 - magic.size(), 'x'); };
    const std::string gz("\x1f\x8b\x08\x04", 4), oldGz("\x1f\x9e\x08\x04", 4), bz("BZh9"),
        xz("\xfd" "7zXZ\0\0", 7), gnuLzma("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13),
        lzma("\0\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13), zip("PK\x03\x04");
    struct Case {
        const char* what;
        std::string head;
        EObjectKind kind;
        ETarBeside beside;
    } cases[] = {
        {"gzip, a tar header", headerWith(gz), EObjectKind::kGzip, ETarBeside::kAtStart},
        {"gzip", block(gz), EObjectKind::kGzip, ETarBeside::kNone},
        {"gzip's old magic, a tar header", headerWith(oldGz), EObjectKind::kGzip, ETarBeside::kSearch},
        {"gzip's old magic", block(oldGz), EObjectKind::kGzip, ETarBeside::kSearch},
        {"bzip2, a tar header", headerWith(bz), EObjectKind::kBzip2, ETarBeside::kAtStart},
        {"bzip2", block(bz), EObjectKind::kBzip2, ETarBeside::kNone},
        {"xz, a tar header", headerWith(xz), EObjectKind::kXz, ETarBeside::kAtStart},
        {"xz", block(xz), EObjectKind::kXz, ETarBeside::kNone},
        {"lzma of GNU tar's magic, a tar header", headerWith(gnuLzma), EObjectKind::kLzma, ETarBeside::kAtStart},
        {"lzma of GNU tar's magic", block(gnuLzma), EObjectKind::kLzma, ETarBeside::kNone},
        {"lzma of other properties", block(lzma), EObjectKind::kLzma, ETarBeside::kSearch},
        {"zip, a tar header", headerWith(zip), EObjectKind::kZip, ETarBeside::kSearch},
        {"zip", block(zip), EObjectKind::kZip, ETarBeside::kSearch},
        {"tar", headerWith("a"), EObjectKind::kTar, ETarBeside::kNone},
        {"nothing", block("plain "), EObjectKind::kPlain, ETarBeside::kNone},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.head.data());
        const EObjectKind kind = ProbeObject(p, c.head.size());
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(TarBeside(kind, p, c.head.size()), c.beside) << c.what;
    }
}

// The input that follows an object read in order: its first bytes looked at
// before anything is read, a reader followed back to where it stopped, and
// every byte tapped once, whatever is read again.
TEST(ArchiveReader, TrackedInputPeeksGoesBackAndTapsOnce) {
    std::string bytes(3000000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    CMemorySource src(bytes.data(), bytes.size());
    CSourceInput source(src, false);
    CTrackedInput in(source);
    CSignatureDb db;
    std::string error;
    ASSERT_TRUE(db.Load("version = 1.0.0.1\ndate = 2026.12.13.1\n"
                        "signature = Never | 0x22000040 | 0x22000000 | 0x200 | 1 | hex:00ff00ff00ff00ff\n",
                        &error))
        << error;
    CMatchStream tap(db, bytes.size());
    in.SetTap(&tap);
    const unsigned char* p = nullptr;
    ASSERT_EQ(in.Peek(1000, &p), 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 1000), bytes.substr(0, 1000));
    EXPECT_EQ(in.Position(), 0u) << "a look reads nothing";
    std::string read;
    const void* d = nullptr;
    ssize_t n;
    while (read.size() < 400000 && (n = in.Read(&d)) > 0) read.append(static_cast<const char*>(d), static_cast<size_t>(n));
    EXPECT_TRUE(read == bytes.substr(0, read.size()));
    // Back to a point a reader could have stopped at, and on to the end.
    const uint64_t back = in.Position() - 200000;
    ASSERT_TRUE(in.Reposition(back));
    std::string again;
    while ((n = in.Read(&d)) > 0) again.append(static_cast<const char*>(d), static_cast<size_t>(n));
    EXPECT_TRUE(again == bytes.substr(back));
    EXPECT_TRUE(in.Ended());
    EXPECT_EQ(in.Taken(), bytes.size());
    EXPECT_EQ(tap.BytesFed(), bytes.size()) << "every byte went to the tap once";
    EXPECT_FALSE(in.Reposition(0)) << "far behind: no longer kept";
}

// Bytes looked at a piece at a time and passed over (the zeros after a tar's
// end) are not held on to: what is held stays a few blocks however many pass,
// whether the input is gone back on or forgotten, and every look sees the
// bytes that are there.
TEST(ArchiveReader, TrackedInputLetsGoOfWhatItLookedAtAndPassed) {
    std::string bytes((64u << 20) + 1536, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(1 + i % 251);
    for (bool forget : {false, true}) {
        CMemorySource src(bytes.data(), bytes.size());
        CSourceInput source(src, false);
        CTrackedInput in(source);
        if (forget) in.Forget();
        const void* d = nullptr;
        ASSERT_GT(in.Read(&d), 0);
        ASSERT_TRUE(in.Reposition(1536));  // where a tar's end blocks ended
        size_t most = 0;
        for (;;) {
            const unsigned char* p = nullptr;
            const size_t n = in.Peek(64 * 1024, &p);
            if (n == 0) break;
            const uint64_t at = in.Position();
            ASSERT_EQ(std::memcmp(p, bytes.data() + at, n), 0) << at;
            most = std::max(most, in.Held());
            ASSERT_TRUE(in.Reposition(at + n));
        }
        EXPECT_EQ(in.Position(), bytes.size());
        EXPECT_TRUE(in.Ended());
        EXPECT_LE(most, 4u << 20) << (forget ? "forgotten" : "kept");
    }
}

// The fast look for an end record's signature, wherever it lies in the bytes
// looked at (both ends of its blocks of sixteen), and nowhere else.
TEST(ArchiveReader, TheLookForAnEndRecordFindsItAnywhere) {
    for (size_t n : {4, 5, 19, 20, 35, 64, 100}) {
        for (size_t at = 0; at + 4 <= n; ++at) {
            std::string bytes(n, 'P');  // "P"s but never "PK"
            bytes.replace(at, 4, "PK\x05\x06");
            EXPECT_TRUE(MayHoldZipEnd(reinterpret_cast<const unsigned char*>(bytes.data()), n)) << n << " at " << at;
            bytes[at + 3] = 7;
            EXPECT_FALSE(MayHoldZipEnd(reinterpret_cast<const unsigned char*>(bytes.data()), n)) << n << " at " << at;
        }
        std::string cut(n, 'K');
        cut.replace(n - 3, 3, "PK\x05");
        EXPECT_FALSE(MayHoldZipEnd(reinterpret_cast<const unsigned char*>(cut.data()), n)) << n << ": cut short";
    }
}

// The same look for a local header's signature gives the first one, wherever
// it lies, after near misses ("PK" with other bytes, "PK\x03" cut short).
TEST(ArchiveReader, TheLookForALocalHeaderFindsTheFirstAnywhere) {
    for (size_t n : {4, 5, 19, 20, 35, 64, 100}) {
        for (size_t at = 0; at + 4 <= n; ++at) {
            std::string bytes(n, 'K');
            for (size_t k = 0; k + 4 <= at; k += 4) bytes.replace(k, 4, k % 8 ? "PK\x05\x06" : "PK\x03\x05");
            bytes.replace(at, 4, "PK\x03\x04");
            if (at + 8 <= n) bytes.replace(at + 4, 4, "PK\x03\x04");  // a later one is not the first
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            EXPECT_EQ(FindZipLocalSignature(p, n), p + at) << n << " at " << at;
            bytes[at + 3] = 7;
            const unsigned char* later = FindZipLocalSignature(p, n);
            EXPECT_EQ(later, at + 8 <= n ? p + at + 4 : nullptr) << n << " at " << at;
        }
        std::string cut(n, 'K');
        cut.replace(n - 3, 3, "PK\x03");
        EXPECT_EQ(FindZipLocalSignature(reinterpret_cast<const unsigned char*>(cut.data()), n), nullptr) << n;
    }
}

// A zip's end record as unzip and python find it, and where the zip begins:
// at 0, or behind what was put in front of it, whether its offsets were
// corrected for that or not.
TEST(ArchiveReader, ZipEndAndStart) {
    const std::string zip = MakeArchive("zip", "none", {{"a.txt", "first"}, {"b.txt", "second"}});
    std::string stub(3000, 's');
    // What lies in front holds a directory signature past the offset the
    // zip's end record gives: found there, it would mislead.
    const std::string front = MakeArchive("zip", "none", {{"c.txt", std::string(3000, 'f')}});
    const std::string pkStub = std::string(2000, 'p') + "PK\x01\x02" + std::string(1000, 'p');
    std::string commented = zip;
    commented[commented.size() - 2] = 7;  // the comment's length
    commented += "comment";
    // Offsets corrected: the directory's entries and the end record moved on by the stub.
    std::string corrected = stub + zip;
    {
        const size_t record = corrected.size() - kZipEndRecordBytes;
        auto add = [&](size_t at, uint32_t by) {
            uint32_t v = 0;
            std::memcpy(&v, corrected.data() + at, 4);
            v += by;
            std::memcpy(corrected.data() + at, &v, 4);
        };
        uint32_t dir = 0;
        std::memcpy(&dir, corrected.data() + record + 16, 4);
        for (size_t at = stub.size() + dir; std::memcmp(corrected.data() + at, "PK\x01\x02", 4) == 0;) {
            add(at + 42, static_cast<uint32_t>(stub.size()));
            uint16_t lens[3];
            std::memcpy(lens, corrected.data() + at + 28, 6);
            at += 46 + lens[0] + lens[1] + lens[2];
        }
        add(record + 16, static_cast<uint32_t>(stub.size()));
    }
    struct Case {
        const char* what;
        std::string file;
        bool found;
        uint64_t end, start;
    } cases[] = {
        {"a zip", zip, true, zip.size(), 0},
        {"a zip with a comment", commented, true, zip.size(), 0},
        {"behind a stub", stub + zip, true, stub.size() + zip.size(), stub.size()},
        {"behind a stub, offsets corrected", corrected, true, corrected.size(), stub.size()},
        {"behind another zip", front + zip, true, front.size() + zip.size(), front.size()},
        {"behind a stub that holds a directory signature", pkStub + zip, true, pkStub.size() + zip.size(), pkStub.size()},
        {"a zip cut short", zip.substr(0, zip.size() - 5), false, 0, 0},
        {"no zip", std::string(20000, 'q'), false, 0, 0},
    };
    for (const Case& c : cases) {
        CMemorySource src(c.file.data(), c.file.size());
        std::vector<SZipReading> readings;
        std::vector<std::string> names;
        SZipLayout layout;
        bool capped = false;
        (void)ZipReadings(src, readings, names, layout, 1000, 1u << 20, &capped);
        EXPECT_EQ(layout.found, c.found) << c.what;
        EXPECT_FALSE(capped) << c.what;
        if (!c.found) continue;
        EXPECT_EQ(layout.end, c.end) << c.what;
        EXPECT_EQ(layout.start, c.start) << c.what;
        // Its members, each read once: a zip that neither reader reads two ways.
        SRead r = ReadAll(c.file, EAs::kZip);
        EXPECT_EQ(r.contents, (std::vector<std::string>{"first", "second"})) << c.what;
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
