/*
 * Tests the init log end to end: the codec that frames each line as a four-byte length, lowest
 * byte first, followed by the scrambled text, and the logger that writes such records. Each test
 * holds an InitLogRedirect that points the log files into its own folder and reads them back, and
 * lines are compared against ThreadTag() plus the text. Opening, rotation, closing and the
 * handling of foreign entries at the log's names are driven through Log_OpenInitLog and
 * Log_CloseInitLog, and cases that need entries of uid 65534 run only as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine-frontend/initlog_codec.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

using test::InitLogRedirect;

// The mode travels in Log_SetSink's pointer argument, widened through intptr_t, with
// kLogRestoreDefault | kLogLevelInit as the level.
void SetMode(int mode) { Log_SetSink(kLogRestoreDefault | kLogLevelInit, reinterpret_cast<void*>(intptr_t{mode})); }

using test::ThreadTag;

TEST(InitLogCodecTest, RoundTripAndDamage) {
    // Four records: a short line, an empty one that gives a zero length and no text, a warning
    // line, and one of exactly kInitLogLineMax bytes, which must still decode.
    const std::string lines[] = {"[0001] first", "", "[beef] WARNING: (12:839909378)", std::string(kInitLogLineMax, 'z')};
    std::vector<uint8_t> file;
    for (const auto& l : lines) {
        const uint32_t n = static_cast<uint32_t>(l.size());
        // The length is written lowest byte first: "[0001] first" has 12 bytes, stored as 0C 00 00
        // 00.
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<uint8_t>(n >> (8 * i)));
        }
        std::vector<uint8_t> scrambled(l.size());
        InitLog_Scramble(reinterpret_cast<const uint8_t*>(l.data()), l.size(), scrambled.data());
        if (l.size() > 4) {
            EXPECT_NE(std::memcmp(scrambled.data(), l.data(), l.size()), 0) << "records are not stored in clear";
        }
        file.insert(file.end(), scrambled.begin(), scrambled.end());
    }
    std::vector<std::string> out;
    size_t consumed = 0;
    ASSERT_EQ(InitLog_DecodeRecords(file, &out, &consumed), InitLogDecode::kOk);
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i], lines[i]);
    }
    EXPECT_EQ(consumed, file.size());

    // A record cut short keeps the whole ones before it.
    out.clear();
    // Dropping the last byte damages only the kInitLogLineMax-byte record, so the three before it
    // come out and the result is kTruncated.
    std::vector<uint8_t> cut(file.begin(), file.end() - 1);
    EXPECT_EQ(InitLog_DecodeRecords(cut, &out, &consumed), InitLogDecode::kTruncated);
    EXPECT_EQ(out.size(), 3u);
    out.clear();
    // Two bytes are not even a whole length field, so no record is produced.
    std::vector<uint8_t> shortLength(file.begin(), file.begin() + 2);
    EXPECT_EQ(InitLog_DecodeRecords(shortLength, &out), InitLogDecode::kTruncated);
    EXPECT_TRUE(out.empty());

    // A length beyond any line the writer makes stops decoding.
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F, 'x'};
    out.clear();
    // 0xFF 0xFF 0xFF 0x7F read lowest byte first is 0x7FFFFFFF, above kInitLogLineMax, so decoding
    // stops with kOversized and returns no line even though one byte follows.
    EXPECT_EQ(InitLog_DecodeRecords(huge, &out), InitLogDecode::kOversized);
    EXPECT_TRUE(out.empty());
}

TEST(InitLogTest, ScrambledRecordCountsTagAndTextWithoutLineFeed) {
    InitLogRedirect log;
    Log_Print(kLogLevelInit, "WARNING: (%d:%d)\n", 77, 839909378);
    const auto bytes = test::ReadBytes(log.scrambled());
    const std::string expected = ThreadTag() + "WARNING: (77:839909378)";
    // Exactly one record: four length bytes plus tag and text, the line feed dropped; the
    // formatted text adds 23 bytes to the tag's length.
    ASSERT_EQ(bytes.size(), 4 + expected.size());
    const uint32_t len = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    EXPECT_EQ(len, expected.size());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{expected});
    struct stat st {};
    ASSERT_EQ(::stat(log.scrambled().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InitLogTest, PlainModeOffModeAndLevels) {
    InitLogRedirect log;
    // Plain mode writes lines as text to log.plain(), each with its tag and line feed kept.
    SetMode(kInitLogModePlain);
    Log_Print(kLogLevelInit, "plain %s\n", "line");
    Log_Print(kLogLevelInit, "second\n");
    EXPECT_STREQ(Log_GetInitLogPath(0), log.plain().c_str());
    EXPECT_STREQ(Log_GetInitLogPath(1), (log.dir() / "q8init.bak").c_str());
    const auto plain = test::ReadBytes(log.plain());
    EXPECT_EQ(std::string(plain.begin(), plain.end()), ThreadTag() + "plain line\n" + ThreadTag() + "second\n");

    // Off mode drops lines: the plain file keeps its size and no scrambled file is created.
    SetMode(kInitLogModeOff);
    Log_Print(kLogLevelInit, "lost\n");
    EXPECT_EQ(test::ReadBytes(log.plain()).size(), plain.size());
    EXPECT_FALSE(std::filesystem::exists(log.scrambled()));

    // Back in scrambled mode, levels 7 and 100 and an error line with no sink set leave the init
    // log uncreated.
    SetMode(kInitLogModeScrambled);
    Log_Print(7, "level seven\n");
    Log_Print(100, "level hundred\n");
    Log_Print(kLogLevelError, "error level without sink\n");
    EXPECT_FALSE(std::filesystem::exists(log.scrambled())) << "only level 5 reaches the init log";
}

TEST(InitLogTest, SinksOfOtherLevels) {
    InitLogRedirect log;
    char* buf = nullptr;
    size_t size = 0;
    // An in-memory stream becomes the error level's sink so its output can be read back as one
    // string.
    FILE* mem = open_memstream(&buf, &size);
    ASSERT_NE(mem, nullptr);
    Log_SetSink(kLogLevelError, mem);
    // Error lines get the tag and an "ERROR: " prefix; with kLogNoPrefix only the prefix is
    // dropped, the tag stays.
    Log_Print(kLogLevelError, "goto _EXIT\n");
    Log_Print(kLogNoPrefix | kLogLevelError, "bare\n");
    // Restoring the default with a null sink detaches the stream, so "after restore" does not
    // reach it.
    Log_SetSink(kLogRestoreDefault | kLogLevelError, nullptr);
    Log_Print(kLogLevelError, "after restore\n");
    std::fclose(mem);
    EXPECT_EQ(std::string(buf, size), ThreadTag() + "ERROR: goto _EXIT\n" + ThreadTag() + "bare\n");
    std::free(buf);
}

TEST(InitLogTest, LongLinesAreCutAtTheBuffer) {
    InitLogRedirect log;
    const std::string big(3 * kInitLogLineMax, 'q');
    Log_Print(kLogLevelInit, "%s\n", big.c_str());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // A line three times kInitLogLineMax long becomes one record of kInitLogLineMax - 1 bytes, tag
    // included; the rest is dropped, not written as a further line.
    EXPECT_EQ(lines[0].size(), kInitLogLineMax - 1);
}

TEST(InitLogTest, HeldLogRotatesAboveTwoMebibytes) {
    InitLogRedirect log;
    {
        std::vector<char> filler(kInitLogRotateBytes + 1, 'F');
        int fd = ::open(log.scrambled().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        ::close(fd);
    }
    test::WriteText(log.dir() / "q8init2.bak", "old backup");
    // Opening finds the log over the limit and moves it to q8init2.bak, replacing the older one,
    // so the backup takes its size and the new log holds only the line written after.
    ASSERT_EQ(Log_OpenInitLog(), kOk);
    Log_Print(kLogLevelInit, "fresh\n");
    Log_CloseInitLog(0);
    EXPECT_EQ(std::filesystem::file_size(log.dir() / "q8init2.bak"), kInitLogRotateBytes + 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{ThreadTag() + "fresh"});

    // At exactly the limit nothing moves.
    ASSERT_EQ(::truncate(log.scrambled().c_str(), kInitLogRotateBytes), 0);
    // A log of exactly kInitLogRotateBytes stays where it is: rotation needs a size strictly above
    // the limit.
    ASSERT_EQ(Log_OpenInitLog(), kOk);
    Log_CloseInitLog(0);
    EXPECT_EQ(std::filesystem::file_size(log.scrambled()), static_cast<uintmax_t>(kInitLogRotateBytes));

    // Closing with remove deletes the log.
    ASSERT_EQ(Log_OpenInitLog(), kOk);
    Log_CloseInitLog(1);
    EXPECT_FALSE(std::filesystem::exists(log.scrambled()));
}

// A line is never written through a link, into a FIFO (nor blocked by one)
// or into another user's file.
TEST(InitLogTest, UnsafeLogFilesAreNotUsed) {
    InitLogRedirect log;
    const std::string victim = log.dir() / "victim";
    test::WriteText(victim, "keep");
    // The name is a link to victim; the print must not follow it, so victim keeps its four bytes.
    ASSERT_EQ(::symlink(victim.c_str(), log.scrambled().c_str()), 0);
    Log_Print(kLogLevelInit, "through the link\n");
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
    ASSERT_EQ(::unlink(log.scrambled().c_str()), 0);

    ASSERT_EQ(::mkfifo(log.scrambled().c_str(), 0600), 0);
    Log_Print(kLogLevelInit, "into a fifo\n");
    ASSERT_EQ(::unlink(log.scrambled().c_str()), 0);

    // Giving a file to uid 65534 needs root; the logger must then leave that file empty.
    if (::geteuid() == 0) {
        test::WriteText(log.scrambled(), "");
        ASSERT_EQ(::chown(log.scrambled().c_str(), 65534, 65534), 0);
        Log_Print(kLogLevelInit, "foreign\n");
        EXPECT_EQ(std::filesystem::file_size(log.scrambled()), 0u);
    }
}

// Whatever a user put at the log's names costs the lines written until the
// engine is started again: then root moves it aside (an empty folder is
// removed), with its contents and owner as they were, and the new log says
// what it found.
TEST(InitLogTest, RootMovesAsideWhatAUserPutAtItsNames) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "entries of other users need root";
    }
    InitLogRedirect log;
    const std::string path = log.scrambled();
    const std::string victim = log.dir() / "victim";
    test::WriteText(victim, "keep");
    // Each case puts one kind of entry at the log's name and gives the start of the note the next
    // opened log must begin with.
    struct Case {
        const char* what;
        int (*make)(const std::string& path, const std::string& victim);
        const char* note;  // after "<path>: "
    } cases[] = {
        {"link", [](const std::string& p, const std::string& v) { return ::symlink(v.c_str(), p.c_str()); },
         "a symbolic link of uid 65534 was in the way; moved aside to "},
        {"fifo", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0666); },
         "a FIFO of uid 65534 was in the way; moved aside to "},
        {"folder",
         [](const std::string& p, const std::string&) {
             // The folder gets a child so it is not empty, which is what separates this case from
             // the next.
             return ::mkdir(p.c_str(), 0755) == 0 ? ::mkdir((p + "/inside").c_str(), 0755) : -1;
         },
         "a folder of uid 65534 was in the way; moved aside to "},
        {"empty folder", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0755); },
         "an empty folder of uid 65534 was in the way; removed"},
        {"a user's file",
         [](const std::string& p, const std::string&) {
             test::WriteText(p, "theirs");
             return 0;
         },
         "a regular file of uid 65534 was in the way; moved aside to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // lchown changes the entry itself, so for the link the link is uid 65534 and victim is
        // not.
        ASSERT_EQ(c.make(path, victim), 0);
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        Log_Print(kLogLevelInit, "lost\n");
        ASSERT_EQ(Log_OpenInitLog(), kOk);
        Log_Print(kLogLevelInit, "after\n");
        Log_CloseInitLog(0);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        const std::string head = ThreadTag() + path + ": " + c.note;
        EXPECT_EQ(lines[0].substr(0, head.size()), head);
        EXPECT_EQ(lines[1], ThreadTag() + "after");
        // Only notes that name a destination have text after the head; the removed empty folder
        // skips this block.
        if (lines[0].size() > head.size()) {
            const std::string aside = lines[0].substr(head.size());
            struct stat st {};
            // lstat shows the moved entry as it was, still uid 65534; it is then deleted so later
            // cases start clean.
            ASSERT_EQ(::lstat(aside.c_str(), &st), 0) << aside;
            EXPECT_EQ(st.st_uid, 65534u);
            std::filesystem::remove_all(aside);
        }
        EXPECT_EQ(std::filesystem::file_size(victim), 4u);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }

    // A folder at the backup's name would keep an oversized log from rotating.
    const std::string backup = log.dir() / "q8init2.bak";
    // A non-empty folder of uid 65534 occupies the backup name while the log is one byte over the
    // limit.
    ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
    test::WriteText(backup + "/inside", "theirs");
    ASSERT_EQ(::chown(backup.c_str(), 65534, 65534), 0);
    test::WriteText(path, "");
    ASSERT_EQ(::truncate(path.c_str(), kInitLogRotateBytes + 1), 0);
    // Opening moves the folder aside before rotating, so the backup name ends up a file of the old
    // log's size and the new log holds only the note.
    ASSERT_EQ(Log_OpenInitLog(), kOk);
    Log_CloseInitLog(0);
    EXPECT_EQ(std::filesystem::file_size(backup), static_cast<uintmax_t>(kInitLogRotateBytes + 1));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = ThreadTag() + backup + ": a folder of uid 65534 was in the way; moved aside to ";
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
}

// Another user who makes a folder at the log's name again the moment it is
// free, in a loop, never keeps root's log from opening: the name is taken
// in one exchange, not freed and then taken.
TEST(InitLogTest, AUsersLoopAtTheNameCostsNoLog) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a loop of another user needs root";
    }
    InitLogRedirect log;
    ASSERT_EQ(::chmod(log.dir().path().c_str(), 01777), 0);
    const std::string path = log.scrambled();
    // The child drops group then user, while it may still change both, and makes a folder at the
    // log's name for as long as it lives.
    const pid_t loop = ::fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(1);
        }
        for (;;) {
            (void)::mkdir(path.c_str(), 0755);
        }
    }
    int opened = 0;
    // Each round frees the name by closing with removal and opens again at once; all 50 opens must
    // succeed.
    for (int i = 0; i < 50; ++i) {
        // The name is free again, for the loop to take first.
        Log_CloseInitLog(1);
        if (Log_OpenInitLog() == kOk) {
            ++opened;
        }
    }
    Log_Print(kLogLevelInit, "after\n");
    Log_CloseInitLog(0);
    ::kill(loop, SIGKILL);
    ::waitpid(loop, nullptr, 0);
    EXPECT_EQ(opened, 50);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ThreadTag() + "after");
}

}  // namespace
}  // namespace oxa
