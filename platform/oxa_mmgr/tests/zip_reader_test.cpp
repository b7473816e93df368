// A zip read every way the programs that unpack it read it: end records
// unzip and python take (whatever their counts and disk numbers say), both
// zip64 end records a file may hold, a member's method and sizes from its
// directory entry and from its local header, what a member unpacks to cut at
// its size and not cut, and members' data in every method read here.
#include <gtest/gtest.h>

#include <lzma.h>

#include "platform/oxa_mmgr/tests/shapes.h"
#include "platform/oxa_mmgr/tests/test_support.h"
#include "platform/oxa_mmgr/zip_reader.h"

using namespace oxa_mm;
using namespace oxa_mm_test;

namespace {

const std::string kEicar = oxa_mm_test::Eicar();

struct SRead {
    bool zip = false;
    SZipLayout layout;
    std::vector<std::string> names, contents;
    std::vector<bool> failed, tentative;
};

SRead Read(const std::string& data) {
    CMemorySource src(data.data(), data.size());
    SArchiveBudget budget;
    CZipReader reader(src, budget);
    SRead r;
    r.zip = reader.Open(1000, 1u << 20);
    if (!r.zip) return r;
    r.layout = reader.Layout();
    SArchiveEntry e;
    while (reader.Next(e) == EArchiveNext::kEntry) {
        std::string content;
        char buf[128 * 1024];
        ssize_t n;
        while ((n = reader.ReadData(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
        r.names.push_back(e.name);
        r.contents.push_back(content);
        r.failed.push_back(n < 0);
        r.tentative.push_back(e.tentative);
    }
    return r;
}

TEST(ZipReader, EndRecordsUnzipAndPythonTake) {
    const std::string zip = MakeZip({{"e.com", kEicar, 0}});
    std::string counts = zip, disk = zip, comment = zip;
    Put16(counts, EndAt(counts) + 8, 2);  // entries on this disk: 2, in all: 1
    Put16(disk, EndAt(disk) + 4, 1);      // the record's disk number
    // A comment past the 16 KiB libarchive looks in, within unzip's 64 KiB.
    Put16(comment, EndAt(comment) + 20, 40000);
    comment += std::string(40000, 'c');
    const std::string stub = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"counts that differ", counts},
        {"a disk number", disk},
        {"a long comment", comment},
        {"counts that differ behind a stub", stub + counts},
        {"zip64", AsZip64(zip)},
        {"zip64 behind a script", "#!/bin/bash\nexit 0\n" + AsZip64(zip)},
    };
    for (const Case& c : cases) {
        const SRead r = Read(c.file);
        ASSERT_TRUE(r.zip) << c.what;
        EXPECT_TRUE(r.layout.found) << c.what;
        EXPECT_EQ(r.contents, std::vector<std::string>{kEicar}) << c.what;
        EXPECT_EQ(r.failed, std::vector<bool>{false}) << c.what;
    }
}

// Where readers take a member's fields from different headers, each way is a
// reading of its own; a zip whose headers agree has one per member.
TEST(ZipReader, EveryReadingOfAMember) {
    const std::string stored = MakeZip({{"e.com", kEicar, 0}});
    std::string methods = stored;
    Put16(methods, CentralAt(methods) + 10, 8);  // the directory says deflate, the local header stored
    std::string sizes = MakeZip({{"e.com", kEicar + "JUNK", 0}});
    Put32(sizes, CentralAt(sizes) + 20, 68);  // the directory: 68 bytes, the local header 72
    Put32(sizes, CentralAt(sizes) + 24, 68);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(kEicar.data()), 68));
    Put32(sizes, CentralAt(sizes) + 16, crc);
    Put32(sizes, 14, crc);
    std::string longer = MakeZip({{"e.com", kEicar + "JUNK"}});
    Put32(longer, CentralAt(longer) + 24, 68);  // the directory cuts at 68 what deflate unpacks to 72
    Put32(longer, CentralAt(longer) + 16, crc);
    std::string shorter = MakeZip({{"e.com", kEicar}});
    Put32(shorter, CentralAt(shorter) + 24, 1000);  // both say 1000 bytes, the stream gives 68
    Put32(shorter, 22, 1000);
    struct Case {
        const char* what;
        std::string zip;
        std::vector<std::string> contents;
        std::vector<bool> failed;
    } cases[] = {
        {"headers that agree", stored, {kEicar}, {false}},
        {"the directory's method and the local header's", methods, {kEicar, kEicar.substr(0, 0)}, {false, true}},
        {"sizes 68 and 72", sizes, {kEicar, kEicar + "JUNK"}, {false, true}},
        // The local header's reading gives what a reader that does not cut
        // unpacks: no third reading for it.
        {"unpacked past the directory's size", longer, {kEicar, kEicar + "JUNK"}, {false, false}},
        {"a stream short of both sizes", shorter, {kEicar, kEicar}, {true, false}},
    };
    for (const Case& c : cases) {
        SRead r = Read(c.zip);
        ASSERT_TRUE(r.zip) << c.what;
        // The readings in any order: each once.
        std::vector<std::pair<std::string, bool>> got, want;
        for (size_t i = 0; i < r.contents.size(); ++i) got.emplace_back(r.contents[i], r.failed[i]);
        for (size_t i = 0; i < c.contents.size(); ++i) want.emplace_back(c.contents[i], c.failed[i]);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
    }
}

// Directories a reader finds where the record does not say, members no
// directory lists, names that run past the file.
TEST(ZipReader, DirectoriesAndMembersBeyondTheRecord) {
    const std::string two = MakeZip({{"a.txt", "fine\n"}, {"e.com", kEicar}});
    // The record's directory size wrong: unzip reads it where the record says.
    std::string size = two;
    Put32(size, EndAt(size) + 12, 10);
    // A member no directory lists, between the listed one and the directory.
    std::vector<size_t> central;
    const std::string both = MakeZip({{"a.txt", "fine\n"}, {"e.com", kEicar}}, "", &central);
    std::string omits = both.substr(0, central[1]);
    {
        std::string record = both.substr(EndAt(both));
        Put16(record, 8, 1);
        Put16(record, 10, 1);
        Put32(record, 12, static_cast<uint32_t>(central[1] - central[0]));
        omits += record;
    }
    // The last name runs past the file's end (python reads what there is).
    std::string name = MakeZip({{"e.com", kEicar}});
    Put16(name, CentralAt(name) + 28, 5 + 200);
    struct Case {
        const char* what;
        std::string zip;
        std::vector<std::string> contents;
        std::vector<bool> tentative;
    } cases[] = {
        {"the directory where the record says", size, {"fine\n", kEicar}, {false, false}},
        {"a member the directory omits", omits, {"fine\n", kEicar}, {false, true}},
        {"a name past the file's end", name, {kEicar}, {false}},
    };
    for (const Case& c : cases) {
        const SRead r = Read(c.zip);
        ASSERT_TRUE(r.zip) << c.what;
        EXPECT_EQ(r.contents, c.contents) << c.what;
        EXPECT_EQ(r.tentative, c.tentative) << c.what;
    }
}

// Two zip64 end records: python reads the one right before the locator, a
// reader that follows the locator the other; each leads to its directory.
TEST(ZipReader, BothZip64EndRecords) {
    const std::string clean = AsZip64(MakeZip({{"a.txt", "fine\n", 0}}));
    const std::string eicar = AsZip64(MakeZip({{"e.com", kEicar, 0}}));
    // a's members, e's members, a's directory and zip64 end record (where the
    // locator points), e's directory and zip64 end record, the locator.
    auto part = [](const std::string& z, const char* from, const char* to) {
        const size_t a = z.find(from);
        return z.substr(a, z.find(to, a) - a);
    };
    const std::string aMembers = clean.substr(0, CentralAt(clean)), eMembers = eicar.substr(0, CentralAt(eicar));
    std::string aCd = part(clean, "PK\x01\x02", "PK\x06\x06"), eCd = part(eicar, "PK\x01\x02", "PK\x06\x06");
    std::string aZ64 = part(clean, "PK\x06\x06", "PK\x06\x07"), eZ64 = part(eicar, "PK\x06\x06", "PK\x06\x07");
    std::string locator = part(eicar, "PK\x06\x07", "PK\x05\x06");
    const std::string record = eicar.substr(EndAt(eicar));
    Put32(eCd, 42, static_cast<uint32_t>(aMembers.size()));
    const uint64_t aCdAt = aMembers.size() + eMembers.size(), aZ64At = aCdAt + aCd.size(), eCdAt = aZ64At + aZ64.size();
    std::memcpy(aZ64.data() + 48, &aCdAt, 8);
    std::memcpy(eZ64.data() + 48, &eCdAt, 8);
    std::memcpy(locator.data() + 8, &aZ64At, 8);
    const SRead r = Read(aMembers + eMembers + aCd + aZ64 + eCd + eZ64 + locator + record);
    ASSERT_TRUE(r.zip);
    std::vector<std::string> contents = r.contents;
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{kEicar, "fine\n"}));
}

// The LZMA form zips use: two bytes of version, two of the properties'
// length, the properties, the raw stream with its end mark.
std::string ZipLzma(const std::string& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 1);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    std::string out(data.size() + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    // .lzma: 5 bytes of properties, 8 of size, the stream.
    return std::string("\x09\x14\x05\x00", 4) + out.substr(0, 5) + out.substr(13);
}

TEST(ZipReader, MembersInEveryMethodReadHere) {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + "\n";
    // Stored, deflate and bzip2 from the builder; LZMA and xz by hand.
    std::string lzma = MakeZip({{"t.txt", ZipLzma(text), 0}});
    Put16(lzma, 8, 14);
    Put16(lzma, 6, 2);  // the end mark is there
    Put16(lzma, CentralAt(lzma) + 10, 14);
    Put16(lzma, CentralAt(lzma) + 8, 2);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    for (size_t at : {size_t{14}, CentralAt(lzma) + 16}) Put32(lzma, at, crc);
    Put32(lzma, 22, static_cast<uint32_t>(text.size()));
    Put32(lzma, CentralAt(lzma) + 24, static_cast<uint32_t>(text.size()));
    const std::string xzStream = oxa_mm_test::MakeArchive("raw", "xz", {{"x", text}});
    std::string xz = MakeZip({{"t.txt", xzStream, 0}});
    Put16(xz, 8, 95);
    Put16(xz, CentralAt(xz) + 10, 95);
    for (size_t at : {size_t{14}, CentralAt(xz) + 16}) Put32(xz, at, crc);
    Put32(xz, 22, static_cast<uint32_t>(text.size()));
    Put32(xz, CentralAt(xz) + 24, static_cast<uint32_t>(text.size()));
    std::string badCrc = MakeZip({{"t.txt", text}});
    Put32(badCrc, CentralAt(badCrc) + 16, crc ^ 1);
    Put32(badCrc, 14, crc ^ 1);
    std::string encrypted = MakeZip({{"t.txt", text, 0}});
    Put16(encrypted, 6, 1);
    Put16(encrypted, CentralAt(encrypted) + 8, 1);
    struct Case {
        const char* what;
        std::string zip;
        bool failed;
        std::string content;
    } cases[] = {
        {"stored", MakeZip({{"t.txt", text, 0}}), false, text},
        {"deflate", MakeZip({{"t.txt", text, 8}}), false, text},
        {"deflate, sizes behind the data", MakeZip({{"t.txt", text, 8, true}}), false, text},
        {"bzip2", MakeZip({{"t.txt", text, 12}}), false, text},
        {"LZMA", lzma, false, text},
        {"xz", xz, false, text},
        {"a CRC that does not hold", badCrc, true, text},
        {"encrypted", encrypted, true, ""},
    };
    for (const Case& c : cases) {
        const SRead r = Read(c.zip);
        ASSERT_TRUE(r.zip) << c.what;
        ASSERT_FALSE(r.contents.empty()) << c.what;
        EXPECT_EQ(r.failed[0], c.failed) << c.what;
        EXPECT_TRUE(r.contents[0] == c.content) << c.what << ": " << r.contents[0].size() << " bytes";
    }
}


TEST(ZipReader, LzmaMembersNamingALargeDictionaryShareOneBlock) {
    // A member's LZMA data whose properties name 64 MiB of dictionary, read
    // again and again as a zip's many members are: each decoder takes the
    // block the one before gave back.
    std::string data = ZipLzma("member data");
    const uint32_t dict = 64u << 20;
    for (int i = 0; i < 4; ++i) data[5 + i] = static_cast<char>(dict >> (8 * i));
    CMemorySource src(data.data(), data.size());
    SZipReading reading;
    reading.method = 14;
    reading.flags = 2;  // the end mark is there
    reading.inLimit = data.size();
    reading.outLimit = UINT64_MAX;
    reading.size = 11;
    CBlockPool pool;
    for (int i = 0; i < 30; ++i) {
        SArchiveBudget budget;
        CZipDataInput in(src, reading, budget, &pool);
        std::string out;
        const void* p = nullptr;
        ssize_t n;
        while ((n = in.Read(&p)) > 0) out.append(static_cast<const char*>(p), static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << i;
        EXPECT_EQ(out, "member data") << i;
    }
    EXPECT_EQ(pool.LargeBlocksMade(), 1u);
}

}  // namespace
