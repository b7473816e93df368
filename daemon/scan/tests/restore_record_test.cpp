// The record of a restore in flight: written, completed with the temporary
// file's identity, removed; what is read back, and records that are not
// read (cut short, of another layout, of another owner).
#include "daemon/scan/restore_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/unique_fd.h"
#include "daemon/core/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RestoreRecordTest : public ::testing::Test {
protected:
    // The records folder is made 0700 and the target 0755; both are then opened as directory
    // descriptors, and the target's stat supplies the device and inode that Write records.
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir(m_records.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(m_target.c_str(), 0755));
        m_recordFd.reset(::open(m_records.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        m_targetFd.reset(::open(m_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_recordFd.valid() && m_targetFd.valid());
        ASSERT_EQ(0, ::fstat(m_targetFd.get(), &m_targetStat));
    }
    // A record's file name is its temporary file's name plus RESTORE_RECORD_SUFFIX, inside the
    // records folder.
    std::string RecordPath(const CRestoreRecord& r) const {
        return m_records + "/" + r.TempName() + RESTORE_RECORD_SUFFIX;
    }

    q8test::TempDir m_tmp;
    // Both paths are built from m_tmp, so m_tmp must stay declared first.
    std::string m_records = m_tmp / "quarantine", m_target = m_tmp / "home";
    q8::UniqueFd m_recordFd, m_targetFd;
    struct stat m_targetStat {};
};

TEST_F(RestoreRecordTest, WrittenCompletedReadAndRemoved) {
    CRestoreRecord record;
    // Write names the temporary file and stores the folder path with its device and inode, but
    // does not create the temporary file itself.
    ASSERT_EQ(0, record.Write(m_recordFd.get(), m_targetFd.get(), m_targetStat, m_target));
    std::string temp;
    ASSERT_TRUE(IsRestoreRecordName(fs::path(RecordPath(record)).filename(), temp));
    EXPECT_EQ(record.TempName(), temp);
    EXPECT_FALSE(fs::exists(m_target + "/" + temp)) << "the temporary file is the restore's to make";

    SRestoreRecord read;
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), fs::path(RecordPath(record)).filename(), read));
    EXPECT_EQ(m_target, read.strDir);
    EXPECT_EQ(static_cast<uint64_t>(m_targetStat.st_dev), read.nDirDev);
    EXPECT_EQ(static_cast<uint64_t>(m_targetStat.st_ino), read.nDirIno);
    EXPECT_FALSE(read.HasTemp());

    SRestoreRecord made;
    made.nTempDev = 7;
    made.nTempIno = 1234567;
    made.bBirth = true;
    made.nBirthSec = 1767225600;
    made.nBirthNsec = 123456789;
    made.nUid = 4321;
    made.nGid = 4322;
    // SetTemp rewrites the record with the temporary file's identity; the folder read back before
    // is kept.
    ASSERT_EQ(0, record.SetTemp(made));
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), fs::path(RecordPath(record)).filename(), read));
    EXPECT_TRUE(read.HasTemp());
    EXPECT_EQ(7u, read.nTempDev);
    EXPECT_EQ(1234567u, read.nTempIno);
    EXPECT_TRUE(read.bBirth);
    EXPECT_EQ(1767225600, read.nBirthSec);
    EXPECT_EQ(123456789u, read.nBirthNsec);
    EXPECT_EQ(4321u, read.nUid);
    EXPECT_EQ(4322u, read.nGid);
    EXPECT_FALSE(read.bWhole);
    EXPECT_EQ(m_target, read.strDir);

    // 5000000000 exceeds 32 bits, so this checks that the full 64-bit size survives; the fields
    // set earlier are still read back.
    ASSERT_EQ(0, record.SetWhole(5000000000));
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), fs::path(RecordPath(record)).filename(), read));
    EXPECT_TRUE(read.bWhole);
    EXPECT_EQ(5000000000u, read.nWholeSize);
    EXPECT_EQ(1234567u, read.nTempIno);
    EXPECT_EQ(123456789u, read.nBirthNsec);

    // About to exchange with the entry at the file's name, then settled: the
    // name stays, the flag goes.
    EXPECT_EQ(-1, record.SetExchanging("a/b", true));
    // A name with a slash was refused just above; a plain name is stored with the flag, and
    // clearing the flag later keeps the name.
    ASSERT_EQ(0, record.SetExchanging("file.com", true));
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), fs::path(RecordPath(record)).filename(), read));
    EXPECT_TRUE(read.bExchanging);
    EXPECT_EQ("file.com", read.strName);
    EXPECT_EQ(m_target, read.strDir);
    EXPECT_TRUE(read.bWhole);
    ASSERT_EQ(0, record.SetExchanging("file.com", false));
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), fs::path(RecordPath(record)).filename(), read));
    EXPECT_FALSE(read.bExchanging);
    EXPECT_EQ("file.com", read.strName);
    EXPECT_EQ(5000000000u, read.nWholeSize);

    // Remove deletes the record file itself.
    ASSERT_EQ(0, record.Remove());
    EXPECT_FALSE(fs::exists(RecordPath(record)));
}

TEST_F(RestoreRecordTest, OnlyAnAbsoluteFolderIsRecorded) {
    // An empty path, a relative one and one of 5001 bytes are all refused, and no record file is
    // left behind.
    for (const std::string& dir : {std::string(), std::string("home"), std::string("/") + std::string(5000, 'a')}) {
        CRestoreRecord record;
        EXPECT_EQ(-1, record.Write(m_recordFd.get(), m_targetFd.get(), m_targetStat, dir)) << dir.size();
    }
    EXPECT_TRUE(fs::is_empty(m_records));
}

TEST_F(RestoreRecordTest, WhatIsNotARecord) {
    CRestoreRecord record;
    ASSERT_EQ(0, record.Write(m_recordFd.get(), m_targetFd.get(), m_targetStat, m_target));
    const std::string path = RecordPath(record), name = fs::path(path).filename();
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The record read back is an 80-byte header followed by the folder path with no terminator;
    // the offsets below are within this layout.
    ASSERT_EQ(80 + m_target.size(), whole.size());
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string relative = whole;
    // Byte 80 is the path's first byte, so a non-slash there makes the path relative.
    relative[80] = 'x';
    std::string longer = whole;
    longer += "/more";
    std::string magic = whole;
    // Byte 7 is the last byte of the eight-byte magic.
    magic[7] = '4';
    std::string withNul = whole;
    // Byte 82 lies inside the path, so the path holds a NUL.
    withNul[82] = '\0';
    // The flag of an exchange without the name it was with; a name that is
    // not one plain name.
    std::string flagged = whole;
    // Sets bit 4 in byte 52, the exchange flag, while the name length stays zero.
    flagged[52] = static_cast<char>(flagged[52] | 4);
    // Writes the entry's length into the four bytes at offset 76 and appends the entry after the
    // path, making a record that names that entry.
    const auto named = [&](const std::string& entry) {
        std::string out = whole;
        const uint32_t n = static_cast<uint32_t>(entry.size());
        std::memcpy(out.data() + 76, &n, sizeof n);
        return out + entry;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut in its header", whole.substr(0, 30)},
        {"cut in its path", whole.substr(0, whole.size() - 1)},
        {"longer than its path", longer},
        {"another magic", magic},
        {"a relative path", relative},
        {"a NUL in the path", withNul},
        {"no path", whole.substr(0, 72) + std::string(8, '\0')},
        {"the earlier layout cut in its header", "Q8RSTR01" + std::string(30, '\0')},
        {"an exchange with no name", flagged},
        {"a name with a slash", named("a/b")},
        {"a name with a NUL", named(std::string("a\0b", 3))},
        {"a name of two dots", named("..")},
        {"a name longer than a name", named(std::string(256, 'n'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the one record file, so the same name is read each time.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        SRestoreRecord read;
        EXPECT_EQ(-1, CRestoreRecord::Read(m_recordFd.get(), name, read));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
    SRestoreRecord read;
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), name, read));
    // The layout before, which had no name: whatever its last field held,
    // no name and no exchange.
    std::string before = "Q8RSTR02" + flagged.substr(8);
    // The magic is the only change from the flagged bytes: read as that layout, the set flag and
    // its field yield neither an exchange nor a name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), name, read));
    EXPECT_FALSE(read.bExchanging);
    EXPECT_TRUE(read.strName.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << named("file.com");
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), name, read));
    EXPECT_EQ("file.com", read.strName);

    // Nor a link to a record, nor a record of another owner.
    const std::string link = m_records + "/" + record.TempName() + "x" + RESTORE_RECORD_SUFFIX;
    // The link has a valid record name, yet Read refuses it.
    ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
    EXPECT_EQ(-1, CRestoreRecord::Read(m_recordFd.get(), fs::path(link).filename(), read));
    // Only root can give the record another owner, so that part runs only then.
    if (::geteuid() == 0) {
        ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        EXPECT_EQ(-1, CRestoreRecord::Read(m_recordFd.get(), name, read));
    }
}

// A record of the earlier layout (no birth time, owner or size) left by a
// kill before an upgrade is read: its folder and temporary file are named,
// and nothing says the file is surely the restore's.
TEST_F(RestoreRecordTest, AnEarlierRecordIsReadWithoutBirthTime) {
    // The earliest layout: a 48-byte header (magic, four 64-bit identities, path length, a
    // reserved word) followed by the path.
    struct {
        char magic[8] = {'Q', '8', 'R', 'S', 'T', 'R', '0', '1'};
        uint64_t dirDev = 1, dirIno = 2, tempDev = 3, tempIno = 4;
        uint32_t pathBytes, reserved = 0;
    } old;
    static_assert(sizeof(old) == 48);
    old.pathBytes = static_cast<uint32_t>(m_target.size());
    const std::string name = ".q8restore-abcd1234.record";
    std::ofstream(m_records + "/" + name, std::ios::binary)
        << std::string(reinterpret_cast<const char*>(&old), sizeof(old)) + m_target;
    // Read accepts it with the folder and temporary file filled in and neither birth time nor
    // whole size set.
    SRestoreRecord read;
    ASSERT_EQ(0, CRestoreRecord::Read(m_recordFd.get(), name, read));
    EXPECT_EQ(m_target, read.strDir);
    EXPECT_EQ(2u, read.nDirIno);
    EXPECT_EQ(4u, read.nTempIno);
    EXPECT_TRUE(read.HasTemp());
    EXPECT_FALSE(read.bBirth);
    EXPECT_FALSE(read.bWhole);
}

TEST(RestoreRecordName, OnlyTheRestoresOwnNames) {
    struct Case {
        const char* name;
        bool record;
    };
    // Only a leading ".q8restore-", exactly eight lower-case letters or digits and the ".record"
    // suffix are accepted.
    const Case cases[] = {
        {".q8restore-abcd1234.record", true},  {".q8restore-abcd1234", false},
        {".q8restore-abcd123.record", false},  {".q8restore-abcd12345.record", false},
        {".q8restore-ABCD1234.record", false}, {".q8restore-abc/1234.record", false},
        {"q8restore-abcd1234.record", false},  {"ORG_abcdef", false},
        {".q8restore-abcd1234.recorx", false},
    };
    for (const Case& c : cases) {
        std::string temp;
        EXPECT_EQ(c.record, IsRestoreRecordName(c.name, temp)) << c.name;
        if (c.record) {
            // The temporary name is the first 19 characters: the 11 of ".q8restore-" plus the 8
            // that follow.
            EXPECT_EQ(std::string(c.name).substr(0, 19), temp);
        }
    }
}

}  // namespace
