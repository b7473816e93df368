/*
 * Tests the trace file: records written by XelTrace go into a file made of a 128-byte header and
 * 64-byte chunks, and are read back with XelTraceDecodeFile, XelTraceDecodeChunks and the xeltrace
 * tool. The cases cover chunk sizes, file mode and key reuse, rotation on size or a bad header,
 * refusal of links and foreign files, nested redirections, console echo, and the scoped trace
 * helpers. They also cover records from file deletion, the default folder under a private /tmp as
 * root, and the block scrambler. The trace is one process-wide instance, so each fixture test
 * redirects to its own temporary file and restores the default size limit afterwards.
 */
#include "report/base/trace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "report/base/lock.h"
#include "report/base/memory.h"
#include "report/base/path.h"
#include "report/base/tests/test_util.h"
#include "common/tests/tmpfs_child.h"

namespace {

using xeltest::ReadFile;
using xeltest::Shell;
using xeltest::TempDir;

// A decoding failure is reported as a test failure and gives an empty list, so the count
// assertions after it fail as well.
std::vector<std::string> Lines(const std::string& path) {
    CXelString8Array lines;
    XelErrorInfo err;
    std::vector<std::string> out;
    if (!XelTraceDecodeFile(path.c_str(), lines, &err)) {
        ADD_FAILURE() << "cannot decode " << path << ": code " << err.m_nCode << "." << err.m_nSubCode;
        return out;
    }
    for (int32_t i = 0; i < lines.GetCount(); ++i) out.emplace_back(lines[i].c_str());
    return out;
}

// The message of a record line, behind the time, process and thread fields.
std::string Message(const std::string& line) {
    // A record line is a time field of digits, then the process and thread ids in hex, each
    // followed by one space; the group captures the message.
    static const std::regex form("^[0-9]{1,2}[1-9a-c][0-9]{8} [0-9a-f]+ [0-9a-f]+ (.*)$");
    std::smatch m;
    // A non-matching line comes back marked, so a failed comparison shows the whole line.
    if (!std::regex_match(line, m, form)) return "<malformed: " + line + ">";
    return m[1];
}

// Gives -1 when the file cannot be read.
int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = m_dir.file("xel.log"); }
    // The size limit belongs to the shared instance and would otherwise carry over into later
    // tests.
    void TearDown() override { CXelTrace::GetInstance().SetSizeLimit(kXelTraceDefaultLimit); }
    TempDir m_dir;
    std::string m_log;
};

TEST_F(TraceTest, RecordSizesFollowTheChunking) {
    CXelTraceRedirection to(m_log.c_str());
    XelTraceText("x");
    // A header of 128 bytes plus one chunk: the short record fits in a single chunk.
    ASSERT_EQ(SizeOf(m_log), 128 + 64);
    std::vector<std::string> lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(Message(lines[0]), "x");
    // The decoded line for "x" minus its one-character message is the prefix length every record
    // shares.
    const int64_t prefix = static_cast<int64_t>(lines[0].size()) - 1;
    // A record is prefix + message + CR LF.
    XelTraceText(std::string(static_cast<size_t>(63 - prefix - 2), 'a').c_str());
    EXPECT_EQ(SizeOf(m_log), 128 + 64 + 64);
    // One byte more, 64 bytes, needs a second chunk.
    XelTraceText(std::string(static_cast<size_t>(64 - prefix - 2), 'b').c_str());
    EXPECT_EQ(SizeOf(m_log), 128 + 64 + 64 + 128);
    XelTraceText(std::string(5000, 'c').c_str());  // cut to the record room
    // The 5000-character message is cut so that its record takes 33 chunks.
    EXPECT_EQ(SizeOf(m_log), 128 + 64 + 64 + 128 + 33 * 64);

    CXelMemory chunks;
    ASSERT_TRUE(XelTraceDecodeChunks(m_log.c_str(), chunks, nullptr));
    // The decoded chunks leave out the header: 1 + 1 + 2 + 33 chunks of 64 bytes.
    ASSERT_EQ(chunks.GetSize(), static_cast<uint64_t>(1 + 1 + 2 + 33) * 64);
    for (uint64_t off = 0; off < chunks.GetSize(); off += 64) {
        // The last byte of every chunk is 1, so a chunk carries 63 bytes of record.
        EXPECT_EQ(chunks.GetData()[off + 63], 1) << "chunk at " << off;
    }
    // The 63-byte record fills its chunk exactly: CR LF at its end, no NUL.
    EXPECT_EQ(chunks.GetData()[64 + 61], '\r');
    EXPECT_EQ(chunks.GetData()[64 + 62], '\n');
    // The 64-byte record spills its LF into a second chunk, then NUL and zero fill.
    EXPECT_EQ(chunks.GetData()[128 + 64], '\n');
    EXPECT_EQ(chunks.GetData()[128 + 65], 0);
    lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Message(lines[1]), std::string(static_cast<size_t>(63 - prefix - 2), 'a'));
    EXPECT_EQ(Message(lines[2]), std::string(static_cast<size_t>(64 - prefix - 2), 'b'));
    // The cut record decodes to a 2046-character line.
    EXPECT_EQ(lines[3].size(), 2046u);
    // The xeltrace tool prints the same four lines, and its first line is identical to the one
    // decoded here.
    EXPECT_EQ(Shell(std::string(Q8_BINARY_DIR) + "/bin/xeltrace " + m_log + " | wc -l"), "4\n");
    EXPECT_EQ(Shell(std::string(Q8_BINARY_DIR) + "/bin/xeltrace " + m_log + " | head -1"), lines[0] + "\n");
    int status = 0;
    // A file that is not a trace file makes the tool exit with a nonzero status; its error output
    // is discarded.
    Shell(std::string(Q8_BINARY_DIR) + "/bin/xeltrace " + m_dir.write("plain", "text") + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST_F(TraceTest, FileModesAndTheExistingKey) {
    {
        CXelTraceRedirection to(m_log.c_str());
        XelTrace("first %d", 1);
    }
    struct stat st {};
    ASSERT_EQ(stat(m_log.c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string header = ReadFile(m_log).substr(0, 128);
    // The header begins with a readable identifier.
    EXPECT_EQ(header.substr(0, 10), "QKLFILE1.0");
    {
        CXelTraceRedirection to(m_log.c_str());  // reopened: the key comes from the header
        XelTrace("second");
    }
    // Reopening appends without rewriting the header, so the key read from it must also decode the
    // second record.
    EXPECT_EQ(ReadFile(m_log).substr(0, 128), header);
    std::vector<std::string> lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "first 1");
    EXPECT_EQ(Message(lines[1]), "second");
}

TEST_F(TraceTest, RotationAndBadHeaders) {
    std::string backup = m_dir.file("xel.bk.log");
    {
        CXelTraceRedirection to(m_log.c_str());
        for (int i = 0; i < 10; ++i) XelTrace("fill %d", i);
    }
    // Ten records take at least one chunk each.
    ASSERT_GE(SizeOf(m_log), 128 + 10 * 64);
    // Lowering the limit below the current size makes the next open rotate the file.
    CXelTrace::GetInstance().SetSizeLimit(512);  // the existing file is already larger
    {
        CXelTraceRedirection to(m_log.c_str());
        XelTrace("after");
    }
    // The old file moves to the backup name with all ten records, and the new file holds only the
    // new record.
    EXPECT_EQ(Lines(backup).size(), 10u);
    std::vector<std::string> lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "after");
    EXPECT_NE(ReadFile(m_log).substr(35, 32), ReadFile(backup).substr(35, 32));  // a new key

    // A file without a valid header is also moved to the backup name, replacing the earlier backup
    // with its content unchanged.
    m_dir.write("xel.log", "this is not a trace file at all");
    {
        CXelTraceRedirection to(m_log.c_str());
        XelTrace("fresh");
    }
    EXPECT_EQ(ReadFile(backup), "this is not a trace file at all");
    lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "fresh");
}

TEST_F(TraceTest, ForeignFilesAndLinksMoveToTheNextName) {
    std::string target = m_dir.write("target", "untouched");
    // A symbolic link now sits at the trace path.
    ASSERT_EQ(symlink(target.c_str(), m_log.c_str()), 0);
    {
        CXelTraceRedirection to(m_log.c_str());
        XelTrace("via link?");
        // The link is not followed; records go to the next numbered name instead.
        EXPECT_STREQ(CXelTrace::GetInstance().GetCurrentFile().c_str(), m_dir.file("xel2.log").c_str());
    }
    EXPECT_EQ(ReadFile(target), "untouched");
    ASSERT_EQ(Lines(m_dir.file("xel2.log")).size(), 1u);
    // As root, a trace file owned by another uid is passed over as well, so records go to xel3.log
    // and xel2.log keeps its single record.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(m_dir.file("xel2.log").c_str(), 65534, 65534), 0);
        CXelTraceRedirection to(m_log.c_str());
        XelTrace("third name");
        EXPECT_EQ(Lines(m_dir.file("xel3.log")).size(), 1u);
        EXPECT_EQ(Lines(m_dir.file("xel2.log")).size(), 1u);
    }
}

TEST_F(TraceTest, RedirectionsNestAndEndOnce) {
    std::string a = m_dir.file("a.log"), b = m_dir.file("b.log");
    {
        CXelTraceRedirection ra(a.c_str());
        XelTrace("1");
        {
            CXelTraceRedirection rb(b.c_str());
            XelTrace("2");
            // End restores a as the target here, and the destructor after End does nothing more,
            // so "3" and "4" both go to a.
            rb.End();
            XelTrace("3");
        }  // ended already: must not pop a
        XelTrace("4");
    }
    std::vector<std::string> la = Lines(a), lb = Lines(b);
    ASSERT_EQ(la.size(), 3u);
    EXPECT_EQ(Message(la[0]) + Message(la[1]) + Message(la[2]), "134");
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(Message(lb[0]), "2");
}

TEST_F(TraceTest, ConsoleEchoAndTraceObjects) {
    CXelTraceRedirection to(m_log.c_str());
    // Captures standard output to see what the console echo prints.
    testing::internal::CaptureStdout();
    {
        // While the console object lives, each message is also printed to standard output as the
        // bare message and a newline, without the prefix.
        CXelTraceConsole console;
        XelTrace("shown %s", "here");
    }
    XelTrace("not shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown here\n");
    {
        // A function tracer records name.begin, or name(arguments) when given a format, on
        // construction and name.end on destruction. g ends before f, so Open.end comes before
        // Collect.end.
        CXelTraceFunc f("Collect");
        CXelTraceFunc g("Open", "%s,%d", "file", 3);
        // Object names are cut to 31 characters, and each value is recorded as name.key=value,
        // with hex values in lower case after 0x.
        CXelTraceObject o("a-very-long-trace-name-beyond-thirty-one-characters");
        o.TraceValue("k", "v");
        o.TraceHex("h", 255);
        o.TraceHex64("h64", 0x100000000ULL);
        XelErrorInfo e;
        // An error is recorded as Err=, the code in hex, then .0x and the subcode, then a comma
        // and the text.
        e.Set(0x63, 5, "inner");
        o.TraceError(&e);
        XelTraceError("failed:", &e);
    }
    std::vector<std::string> lines = Lines(m_log);
    std::vector<std::string> messages;
    for (const std::string& l : lines) messages.push_back(Message(l));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "shown here", "not shown", "Collect.begin", "Open(file,3)",
                            "a-very-long-trace-name-beyond-t.k=v", "a-very-long-trace-name-beyond-t.h=0xff",
                            "a-very-long-trace-name-beyond-t.h64=0x100000000",
                            "a-very-long-trace-name-beyond-t.ex=Err=63.0x5,inner", "failed:Err=63.0x5,inner",
                            "Open.end", "Collect.end"}));
}

TEST_F(TraceTest, AutoDeleteFileAndFolderTreeTraces) {
    CXelTraceRedirection to(m_log.c_str());
    std::string file = m_dir.write("temp", "x");
    { CAutoDeleteFile del(file.c_str()); }
    EXPECT_FALSE(FileExists(file.c_str()));
    { CAutoDeleteFile del(file.c_str()); }  // already gone: no record
    std::string folder = m_dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    { CAutoDeleteFile del(folder.c_str()); }  // unlink of a folder fails with EISDIR
    // DeleteFolderTree returns 22 for this path and writes one record.
    EXPECT_EQ(DeleteFolderTree("/ab"), 22);
    std::vector<std::string> lines = Lines(m_log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "rm=" + folder + ",21");
    EXPECT_EQ(Message(lines[1]), "af:ddf.ip");
}

// The default folder in a /tmp of the test's own (a private tmpfs in a mount
// namespace of a child process): another user's entry at its name is moved
// aside and named in the first record, and nothing is written into it; root's
// own folder is used as it is. Each case ends its child with 0 or the number
// of the check that failed.
TEST(TraceDefaultFolder, AnotherUsersEntryIsMovedAsideAndNamed) {
    // Planting entries of another uid and mounting a private /tmp need root.
    if (geteuid() != 0) GTEST_SKIP() << "entries of other owners need root";
    constexpr uid_t kUser = 65534;
    struct Case {
        const char* what;
        void (*plant)();
        const char* line;  // the start of the first record, nullptr: none about the folder
    };
    const Case cases[] = {
        {"nothing there", [] {}, nullptr},
        {"root's own folder",
         [] {
             (void)mkdir("/tmp/xel", 0755);
         },
         nullptr},
        {"another user's folder holding her file",
         [] {
             (void)mkdir("/tmp/xel", 0755);
             (void)close(open("/tmp/xel/hers.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             (void)chown("/tmp/xel/hers.log", kUser, kUser);
             (void)chown("/tmp/xel", kUser, kUser);
         },
         "/tmp/xel: a folder of uid 65534 was in the way; moved aside to /tmp/xel.dir-"},
        {"another user's empty folder",
         [] {
             (void)mkdir("/tmp/xel", 0777);
             (void)chown("/tmp/xel", kUser, kUser);
         },
         "/tmp/xel: an empty folder of uid 65534 was in the way; removed"},
        {"another user's link to root's folder",
         [] {
             (void)mkdir("/tmp/rootdir", 0700);
             (void)symlink("/tmp/rootdir", "/tmp/xel");
             (void)lchown("/tmp/xel", kUser, kUser);
         },
         "/tmp/xel: a symbolic link of uid 65534 was in the way; moved aside to /tmp/xel.link-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case runs in a child process with its own 8 MiB (8 << 20) tmpfs at /tmp, and the
        // lambda's return value becomes rc.
        const int rc = q8test::InSmallTmpfs("/tmp", 8 << 20, [&c] {
            // World-writable with the sticky bit, like a real /tmp.
            if (chmod("/tmp", 01777) != 0) return 10;
            struct stat before {};
            c.plant();
            // Notes whether an entry was planted, and its inode, for comparison after tracing.
            const bool bPlanted = lstat("/tmp/xel", &before) == 0;
            // SetPath(nullptr) returns tracing to the default folder, so the next record opens a
            // file under /tmp/xel.
            CXelTrace::GetInstance().SetPath(nullptr);
            XelTrace("first record");
            CXelTrace::GetInstance().SetPath(nullptr);  // closes the file
            struct stat st {};
            // Afterwards /tmp/xel must be a real folder owned by root.
            if (lstat("/tmp/xel", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return 1;
            const std::vector<std::string> lines = Lines("/tmp/xel/xel.log");
            if (lines.empty() || Message(lines.back()) != "first record") return 2;
            if (c.line == nullptr) {
                // Nothing moved: the same folder, or a new one of root's.
                if (lines.size() != 1) return 3;
                // A planted folder of root's is reused as it stands, so its inode must not change.
                if (bPlanted && st.st_ino != before.st_ino) return 4;
                return 0;
            }
            // The notice about the folder must be the first record, ahead of the test's own
            // record.
            if (lines.size() != 2 || Message(lines[0]).rfind(c.line, 0) != 0) return 5;
            const size_t at = Message(lines[0]).find(" moved aside to ");
            if (at != std::string::npos) {
                // What was moved is as it was: nothing of the trace went into it.
                const std::string aside = Message(lines[0]).substr(at + 16);
                struct stat moved {};
                // The entry at that path must be the same inode that was planted.
                if (lstat(aside.c_str(), &moved) != 0 || moved.st_ino != before.st_ino) return 6;
                // A moved folder still holds only her file.
                if (S_ISDIR(moved.st_mode) && Shell("ls -A " + aside) != "hers.log\n") return 7;
                struct stat target {};
                // A moved link's target must not have received a trace file.
                if (S_ISLNK(moved.st_mode) && (stat("/tmp/rootdir/xel.log", &target) == 0)) return 8;
            }
            return 0;
        });
        // Without a private tmpfs the child reports kNoTmpfs and the test is skipped.
        if (rc == q8test::kNoTmpfs) GTEST_SKIP() << "no private tmpfs here";
        EXPECT_EQ(0, rc);
    }
}

TEST(Scrambler, RoundTripsAndRefusesPartialBlocks) {
    uint8_t data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
    const uint32_t key[4] = {1, 2, 3, 4};
    // Scrambling works in place, and descrambling with the same key restores the bytes.
    ASSERT_TRUE(XelScramble(data, 16, key));
    EXPECT_NE(data[0], 0);
    ASSERT_TRUE(XelDescramble(data, 16, key));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], i);
    // A null key also round-trips on 8 bytes.
    ASSERT_TRUE(XelScramble(data, 8, nullptr));
    ASSERT_TRUE(XelDescramble(data, 8, nullptr));
    EXPECT_EQ(data[7], 7);
    // Lengths of 8 and 16 are accepted, while 12 is refused.
    EXPECT_FALSE(XelScramble(data, 12, key));
}

}  // namespace
