#include <gtest/gtest.h>

#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;
using oxa_mm_test::CTarBuilder;

namespace {

struct SRead {
    std::vector<std::string> names;
    std::vector<std::string> contents;
    ETarNext last = ETarNext::kEnd;
    unsigned refused = 0;
};

SRead ReadAll(const std::string& archive) {
    CMemorySource src(archive.data(), archive.size());
    CTarReader reader(src);
    SRead r;
    STarMember m;
    while ((r.last = reader.Next(m)) == ETarNext::kMember) {
        r.names.push_back(m.name);
        r.contents.push_back(archive.substr(m.dataOffset, m.size));
    }
    r.refused = reader.Refused();
    return r;
}

TEST(TarReader, RegularMembersInOrderWithDirectoriesPassedOver) {
    std::string tar = CTarBuilder().File("a.txt", "alpha").Dir("d/").File("d/b.txt", std::string(1500, 'b')).Finish();
    SRead r = ReadAll(tar);
    EXPECT_EQ(r.last, ETarNext::kEnd);
    EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "d/b.txt"}));
    EXPECT_EQ(r.contents[0], "alpha");
    EXPECT_EQ(r.contents[1], std::string(1500, 'b'));
}

TEST(TarReader, NamesFromPrefixLongNameAndPax) {
    std::string longName = std::string(150, 'x') + "/deep/name.bin";
    std::string tar = CTarBuilder()
                          .File("base.txt", "1", '0', "some/prefix")
                          .LongFile(longName, "2")
                          .PaxFile("pax/dir/file.txt", "3")
                          .Finish();
    SRead r = ReadAll(tar);
    ASSERT_EQ(r.last, ETarNext::kEnd);
    EXPECT_EQ(r.names, (std::vector<std::string>{"some/prefix/base.txt", longName, "pax/dir/file.txt"}));
    EXPECT_EQ(r.contents, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(TarReader, NamesThatClimbOutAreRefused) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {{"ok/name", true}, {"../evil", false}, {"a/../../evil", false}, {"/etc/passwd", false},
                 {"a/..", false},   {"..a/b", true},    {"a/b..", true},         {"", false}};
    for (const Case& c : cases) EXPECT_EQ(IsSafeMemberName(c.name), c.safe) << c.name;

    std::string tar = CTarBuilder().File("../up.txt", "x").File("/abs.txt", "y").File("fine.txt", "z").Finish();
    SRead r = ReadAll(tar);
    EXPECT_EQ(r.names, (std::vector<std::string>{"fine.txt"}));
    EXPECT_EQ(r.refused, 2u);
}

TEST(TarReader, DamageEndsTheArchiveAfterTheGoodMembers) {
    std::string good = CTarBuilder().File("one.txt", "1").Unfinished();
    struct Case {
        const char* what;
        std::string archive;
        size_t members;
        ETarNext last;
    };
    std::string badSum = CTarBuilder().File("two.txt", "2").Unfinished();
    badSum[0] ^= 1;  // name changed, checksum no longer holds
    CTarBuilder big;
    big.Header("big.bin", 1 << 20, '0');  // claims more data than there is
    std::string badSize = CTarBuilder().File("x", "1").Unfinished();
    std::memcpy(badSize.data() + 124, "0000000009x", 11);
    Case cases[] = {
        {"bad checksum", good + badSum, 1, ETarNext::kMalformed},
        {"member past the end", good + big.Unfinished() + std::string(512, 'q'), 1, ETarNext::kMalformed},
        {"no end blocks", good, 1, ETarNext::kEnd},
        {"short trailing block", good + std::string(100, '\0'), 1, ETarNext::kEnd},
        {"non-octal size", good + badSize, 1, ETarNext::kMalformed},
    };
    for (const Case& c : cases) {
        SRead r = ReadAll(c.archive);
        EXPECT_EQ(r.names.size(), c.members) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
    }
}

TEST(TarReader, Base256SizeIsRead) {
    CTarBuilder b;
    b.Header("b256", 0, '0');
    std::string tar = b.Unfinished();
    std::memset(tar.data() + 124, 0, 12);
    tar[124] = static_cast<char>(0x80);
    tar[135] = 3;  // size 3
    std::memset(tar.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
    std::snprintf(tar.data() + 148, 8, "%06o", sum);
    tar += "abc" + std::string(509, '\0') + std::string(1024, '\0');
    SRead r = ReadAll(tar);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.contents[0], "abc");
}

TEST(TarReader, DetectsOnlyUstarWithValidChecksum) {
    std::string tar = CTarBuilder().File("a", "b").Finish();
    CMemorySource ok(tar.data(), tar.size());
    EXPECT_TRUE(IsTarArchive(ok));
    std::string plain(2048, 'p');
    CMemorySource notTar(plain.data(), plain.size());
    EXPECT_FALSE(IsTarArchive(notTar));
    std::string broken = tar;
    broken[10] ^= 0x20;
    CMemorySource bad(broken.data(), broken.size());
    EXPECT_FALSE(IsTarArchive(bad));
    CMemorySource tiny(tar.data(), 511);
    EXPECT_FALSE(IsTarArchive(tiny));
}

}  // namespace
