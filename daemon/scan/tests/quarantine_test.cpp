#include "daemon/scan/quarantine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_extents.h"
#include "common/unique_fd.h"
#include "common/tests/sparse_files.h"
#include "common/tests/tmpfs_child.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using q8test::ExtentRecord;  // of a version-2 quarantine file; length 0 ends it
using q8test::RawDb;
using q8test::ReadFile;
using scan_test::CLogCapture;

constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

std::string Header(char version = 1) { return std::string("Q8BACKUP") + version + std::string(3, '\0'); }

std::string Invert(std::string s) {
    for (char& c : s) c = static_cast<char>(~static_cast<unsigned char>(c));
    return s;
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

class QuarantineTest : public q8test::DbTest {
protected:
    void SetUp() override {
        PatchMeridel();
        m_quarDir = m_tmp / "quarantine";
        m_srcDir = m_tmp / "src";
        ASSERT_EQ(0, ::mkdir(m_srcDir.c_str(), 0755));
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(m_quarDir.c_str()));
        ASSERT_EQ(0, m_quar.MakeQuarantineDir());
    }

    // The rows, which each copy commits before it returns.
    std::vector<std::string> FlushRows() {
        RawDb raw(m_path);
        return raw.Rows(
            "SELECT file_name, file_path, file_size, userid, groupid, virus_name, status, target, backup_file, "
            "permission, encode FROM quarantine ORDER BY no");
    }
    std::string BackupPath(const std::string& row) {
        // backup_file is the ninth column of FlushRows.
        size_t pos = 0;
        for (int i = 0; i < 8; ++i) pos = row.find('|', pos) + 1;
        return m_quarDir + "/" + row.substr(pos, row.find('|', pos) - pos);
    }
    size_t FilesIn(const std::string& dir) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
        return n;
    }

    CLogCapture m_log;
    CQuarantine m_quar{Db()};
    std::string m_quarDir, m_srcDir;
};

TEST_F(QuarantineTest, CopyWritesHeaderInvertedBytesAndRow) {
    const std::string src = m_srcDir + "/bad file.bin";
    const std::string data("\x00\xff\x41" "EICAR", 8);
    Write(src, data, 0640);
    ASSERT_EQ(0, ::chown(src.c_str(), kOtherUid, kOtherGid));

    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "EICAR-Test-File", 3, 1));
    EXPECT_EQ(data, ReadFile(src)) << "the source stays in place";

    auto rows = FlushRows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(0u, rows[0].find("bad file.bin|" + m_srcDir + "|8|||EICAR-Test-File|3|1|ORG_")) << rows[0];
    EXPECT_NE(std::string::npos, rows[0].find("|rw-r-----|utf-8")) << rows[0];

    const std::string backup = BackupPath(rows[0]);
    const std::string stored = ReadFile(backup);
    ASSERT_EQ(12u + data.size(), stored.size());
    EXPECT_EQ(Header(), stored.substr(0, 12));
    EXPECT_EQ(std::string("\xff\x00\xbe", 3), stored.substr(12, 3));
    EXPECT_EQ(Invert(data), stored.substr(12));
    const struct stat st = Stat(backup);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(kOtherUid, st.st_uid);
    EXPECT_EQ(kOtherGid, st.st_gid);
    EXPECT_EQ(0700u, Stat(m_quarDir).st_mode & 07777);
}

// A file that changes while it is copied (the copy is stopped by its test
// hook once its bytes are written): cut short, grown, or rewritten at its
// length with its modification time put back. The copy fails, and neither a
// copy nor a row is left, so the caller keeps the file; one left alone is
// copied.
TEST_F(QuarantineTest, AFileThatChangesWhileItIsCopiedIsNotCopied) {
    const std::string data(100000, 'x');
    const struct {
        const char* szWhat;
        std::function<void(const std::string&)> fnChange;
        int nResult;
    } cases[] = {
        {"left alone", [](const std::string&) {}, 0},
        {"cut short", [](const std::string& path) { ASSERT_EQ(0, ::truncate(path.c_str(), 8)); }, -1},
        {"grown", [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes";
         }, -1},
        {"rewritten at its length, its time put back", [&data](const std::string& path) {
             const struct stat before = Stat(path);
             Write(path, std::string(data.size(), 'y'));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
         }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string src = m_srcDir + "/changing.bin";
        Write(src, data);
        const size_t nCopies = FilesIn(m_quarDir);
        const size_t nRows = FlushRows().size();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(QUARANTINE_RESTORE_STOP_ENV,
                     std::to_string(static_cast<int>(ERestoreStage::kBackupWritten)).c_str(), 1);
            CQuarantine quarantine(Db());
            (void)quarantine.MakeQuarantineDir();
            ::_exit(quarantine.CopyFile(src.c_str(), "EICAR-Test-File", 1, 1) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        c.fnChange(src);
        ASSERT_EQ(0, ::kill(pid, SIGCONT));
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.nResult == 0 ? 0 : 1, WEXITSTATUS(status));
        EXPECT_EQ(nCopies + (c.nResult == 0 ? 1 : 0), FilesIn(m_quarDir));
        EXPECT_EQ(nRows + (c.nResult == 0 ? 1 : 0), FlushRows().size());
    }
}

// The row keeps the path's own bytes beside its text for people; the text of
// a name that is not UTF-8 is converted, the bytes are not.
TEST_F(QuarantineTest, TheRowKeepsThePathsOwnBytes) {
    const std::string folder = m_srcDir + "/r\xe9";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string src = folder + "/m\xff\xfe\x80.com";
    Write(src, "bytes");
    int64_t nNo = 0;
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "EICAR-Test-File", 1, 1, {}, 3, &nNo));
    RawDb raw(m_path);
    EXPECT_EQ(std::to_string(nNo), raw.One("SELECT MAX(no) FROM quarantine"));
    EXPECT_EQ("3", raw.One("SELECT log_pending FROM quarantine WHERE no = " + std::to_string(nNo)));
    QUARANTINE row{};
    ASSERT_EQ(0, Db().select_QUARANTINE(static_cast<int>(nNo), &row));
    EXPECT_EQ(src, std::string(row.source_path));
    EXPECT_NE(std::string(row.file_name), "m\xff\xfe\x80.com") << "the text is converted";
    std::string strDir, strName, strWhy;
    ASSERT_TRUE(QuarantineRowOrigin(row, strDir, strName, strWhy)) << strWhy;
    EXPECT_EQ(folder, strDir);
    EXPECT_EQ("m\xff\xfe\x80.com", strName);

    // A path too long for the row is not copied: it could not be given back.
    std::string deep = m_srcDir;
    while (deep.size() < QUAR_SOURCE_PATH_SIZE) deep += "/" + std::string(200, 'd');
    EXPECT_EQ(-1, m_quar.CopyFile(deep.c_str(), "EICAR-Test-File", 1, 1));
}

TEST(QuarantineOrigin, RowsGiveTheirPathsBytesOrNothing) {
    struct Case {
        const char* szWhat;
        std::string source, path, name, encode;
        bool ok;
        std::string dir, file;
    } cases[] = {
        {"path bytes", "/tmp/r\xe9/m\xff.com", "/tmp/r\xc3\xa9", "m\xef\xbf\xbd.com", "euc-kr", true, "/tmp/r\xe9",
         "m\xff.com"},
        {"path bytes in /", "/x.com", "/", "x.com", "utf-8", true, "/", "x.com"},
        {"relative path bytes", "x.com", "", "", "", false, "", ""},
        {"path bytes without a name", "/tmp/", "", "", "", false, "", ""},
        {"older row, UTF-8", "", "/home/a", "x.com", "utf-8", true, "/home/a", "x.com"},
        {"older row, converted", "", "/tmp/r\xc3\xa9", "x.com", "euc-kr", false, "", ""},
        {"older row, unknown", "", "/tmp/r", "x.com", "unknown", false, "", ""},
        {"older row, cut folder", "", "/" + std::string(QUAR_PATH_SIZE - 2, 'd'), "x.com", "utf-8", false, "", ""},
        {"older row, no name", "", "/tmp", "..", "utf-8", false, "", ""},
    };
    for (const Case& c : cases) {
        QUARANTINE row{};
        std::snprintf(row.source_path, sizeof row.source_path, "%s", c.source.c_str());
        std::snprintf(row.file_path, sizeof row.file_path, "%s", c.path.c_str());
        std::snprintf(row.file_name, sizeof row.file_name, "%s", c.name.c_str());
        std::snprintf(row.encode, sizeof row.encode, "%s", c.encode.c_str());
        std::string strDir, strName, strWhy;
        EXPECT_EQ(c.ok, QuarantineRowOrigin(row, strDir, strName, strWhy)) << c.szWhat;
        if (c.ok) {
            EXPECT_EQ(c.dir, strDir) << c.szWhat;
            EXPECT_EQ(c.file, strName) << c.szWhat;
        } else {
            EXPECT_FALSE(strWhy.empty()) << c.szWhat;
        }
    }
}

// A cure's copy waits for its detection's virus-log row: the row that carries
// its number marks it, in the transaction that writes it; a start writes the
// rows of copies a kill left waiting.
TEST_F(QuarantineTest, EveryCopyGetsItsVirusLogRow) {
    std::vector<int64_t> nos;
    for (int i = 0; i < 3; ++i) {
        const std::string src = m_srcDir + "/f" + std::to_string(i) + ".com";
        Write(src, "x");
        int64_t nNo = 0;
        ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "EICAR-Test-File", 1, 1, {}, 2, &nNo));
        nos.push_back(nNo);
    }
    // The monitor's copies are logged by the monitor: none waits.
    Write(m_srcDir + "/rt.com", "x");
    ASSERT_EQ(0, m_quar.CopyFile((m_srcDir + "/rt.com").c_str(), "EICAR-Test-File", 1, 1));
    // The first copy's row is written by the batch writer.
    CRowQueue<stScanResult> queue;
    stScanResult st{};
    std::snprintf(st.name, sizeof st.name, "EICAR-Test-File");
    std::snprintf(st.path, sizeof st.path, "%s/f0.com", m_srcDir.c_str());
    std::snprintf(st.time, sizeof st.time, "2026-01-02 03:04:05");
    st.code = 3;
    st.scan_type = 2;
    st.quarantine_no = nos[0];
    queue.Push(st);
    ASSERT_EQ(0, Db().insert_VIRUS_LOG(queue, 10));
    RawDb raw(m_path);
    EXPECT_EQ((std::vector<std::string>{"0", "2", "2", "0"}),
              raw.Rows("SELECT log_pending FROM quarantine ORDER BY no"));
    EXPECT_EQ(2, m_quar.WritePendingVirusLogs());
    EXPECT_EQ((std::vector<std::string>{"EICAR-Test-File|3|" + m_srcDir + "/f0.com|2",
                                        "EICAR-Test-File|1|" + m_srcDir + "/f1.com|2",
                                        "EICAR-Test-File|1|" + m_srcDir + "/f2.com|2"}),
              raw.Rows("SELECT virus_name, status, file_name, scan_type FROM virus_log ORDER BY no"));
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM quarantine WHERE log_pending != 0"));
    EXPECT_EQ(0, m_quar.WritePendingVirusLogs()) << "written once";
}

TEST_F(QuarantineTest, ADeepFileIsCopiedAndItsFolderStoredCutWithAMark) {
    // Folders nested to a path of about 3,700 bytes, far past the row's field.
    std::string dir = m_srcDir;
    while (dir.size() < 3600) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755)) << dir.size();
    }
    const std::string src = dir + "/eicar.com";
    Write(src, "infected");
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "EICAR-Test-File", 1, 1)) << "the copy never depends on the row";
    auto rows = FlushRows();
    ASSERT_EQ(1u, rows.size());
    const std::string folder = rows[0].substr(rows[0].find('|') + 1, rows[0].find('|', rows[0].find('|') + 1) -
                                                                          rows[0].find('|') - 1);
    EXPECT_EQ(0u, rows[0].find("eicar.com|")) << "the name whole";
    EXPECT_EQ(2048u, folder.size());
    EXPECT_EQ(dir.substr(0, 2045) + "...", folder);
    EXPECT_EQ("infected", Invert(ReadFile(BackupPath(rows[0])).substr(12)));
}

TEST_F(QuarantineTest, EmptySourceGivesHeaderOnlyAndNamesAreUnique) {
    const std::string src = m_srcDir + "/empty";
    Write(src, "");
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 2));
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 2));
    auto rows = FlushRows();
    ASSERT_EQ(2u, rows.size());
    EXPECT_NE(BackupPath(rows[0]), BackupPath(rows[1]));
    EXPECT_EQ(Header(), ReadFile(BackupPath(rows[0])));
    EXPECT_EQ(0u, rows[0].find("empty|" + m_srcDir + "|0|root|root|X|1|2|")) << rows[0];
}

TEST_F(QuarantineTest, RefusedSourcesLeaveNoFileAndNoRow) {
    const std::string target = m_srcDir + "/target";
    Write(target, "data");
    const std::string link = m_srcDir + "/link";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    const std::string fifo = m_srcDir + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {link, fifo, m_srcDir, m_srcDir + "/missing"}) {
        EXPECT_EQ(-1, m_quar.CopyFile(path.c_str(), "X", 1, 1)) << path;
    }
    EXPECT_EQ(0u, FilesIn(m_quarDir));
    EXPECT_TRUE(FlushRows().empty());
}

// A copy that would take more than the quarantine's file system has free
// past the reserve is not made: as on a full disk, no file and no row, the
// source untouched, and the reason in the event log.
TEST_F(QuarantineTest, ACopyPastItsRoomIsNotMade) {
    const std::string src = m_srcDir + "/big";
    const std::string data = q8test::Varied(4 * q8test::kMiB);
    Write(src, data);
    const std::string dir = m_quarDir;
    const int r = q8test::InSmallTmpfs(dir, q8::kWriteFreeReserve + 2 * q8test::kMiB, [&] {
        if (m_quar.CopyFile(src.c_str(), "X", 1, 1) != -1) return 1;
        return FilesIn(dir) == 0 ? 0 : 2;
    });
    if (r == q8test::kNoTmpfs) GTEST_SKIP() << "no tmpfs of our own (needs root)";
    EXPECT_EQ(0, r);
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"),
                                     "Not copied : " + src + " would take " + std::to_string(data.size() + 12) +
                                         " bytes, more than its allocated size"));
    EXPECT_TRUE(FlushRows().empty());
    EXPECT_EQ(data, ReadFile(src));
}

TEST_F(QuarantineTest, MissingParentsAreMadeOwnerOnly) {
    const std::string dir = m_tmp / "fresh/install/quarantine";
    ASSERT_EQ(0, Db().update_INFO_quarantine_path((dir + "/").c_str()));
    ASSERT_EQ(0, m_quar.MakeQuarantineDir());
    EXPECT_EQ(dir + "/", m_quar.GetQuarantineDir());
    for (const std::string& made : {m_tmp / "fresh", m_tmp / "fresh/install", dir}) {
        const struct stat st = Stat(made);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        EXPECT_EQ(0700u, st.st_mode & 07777) << made;
        EXPECT_EQ(::geteuid(), st.st_uid) << made;
    }
    const std::string src = m_srcDir + "/f";
    Write(src, "abc");
    EXPECT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    EXPECT_EQ(1u, FilesIn(dir));
}

TEST_F(QuarantineTest, NoFolderNoCopy) {
    // A file in the folder's place, or below a parent that is a file: the
    // member is emptied and copies fail instead of falling back to another
    // folder; the reason is logged.
    const std::string plain = m_tmp / "plain";
    Write(plain, "x");
    for (const std::string& dir : {plain, plain + "/quarantine", std::string("relative/quarantine")}) {
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(dir.c_str()));
        EXPECT_EQ(-1, m_quar.MakeQuarantineDir()) << dir;
        EXPECT_EQ("", m_quar.GetQuarantineDir());
    }
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "Failed to make directory : " + plain + " (20 - Not a directory)"));
    const std::string src = m_srcDir + "/f";
    Write(src, "abc");
    EXPECT_EQ(-1, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "No quarantine folder"));
    EXPECT_TRUE(FlushRows().empty());
}

TEST_F(QuarantineTest, RowThatCannotBeWrittenUndoesTheCopy) {
    // The copy counts only with its row: without it the caller would delete
    // the source while nothing could restore it.
    RawDb(m_path).Exec("DROP TABLE quarantine");
    const std::string src = m_srcDir + "/f";
    Write(src, "abc");
    EXPECT_EQ(-1, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    EXPECT_EQ(0u, FilesIn(m_quarDir));
    EXPECT_EQ("abc", ReadFile(src));
}

TEST_F(QuarantineTest, FilesWithoutARowAreReportedAndKept) {
    const std::string src = m_srcDir + "/f";
    Write(src, "abc");
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    EXPECT_EQ(0, m_quar.ReportUnrecordedFiles());
    // What a daemon killed between a copy and its row leaves behind, beside a
    // folder and a link, which are no quarantine files.
    const std::string orphan = m_quarDir + "/ORG_lost\n1";
    Write(orphan, Header() + Invert("abc"), 0600);
    ASSERT_EQ(0, ::mkdir((m_quarDir + "/sub").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(src.c_str(), (m_quarDir + "/link").c_str()));
    EXPECT_EQ(1, m_quar.ReportUnrecordedFiles());
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "Quarantine file without a row (kept) : " + m_quarDir + "/ORG_lost\\n1 (15 bytes)"));
    EXPECT_EQ(Header() + Invert("abc"), ReadFile(orphan));
    EXPECT_EQ(1u, FlushRows().size());
    // Without the rows nothing is reported and nothing removed.
    RawDb(m_path).Exec("DROP TABLE quarantine");
    EXPECT_EQ(-1, m_quar.ReportUnrecordedFiles());
    EXPECT_EQ(4u, FilesIn(m_quarDir));
}

TEST_F(QuarantineTest, ExistingFolderKeepsItsMode) {
    const std::string dir = m_tmp / "q2";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0750));
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0750));
    ASSERT_EQ(0, Db().update_INFO_quarantine_path(dir.c_str()));
    EXPECT_EQ(0, m_quar.MakeQuarantineDir());
    EXPECT_EQ(dir, m_quar.GetQuarantineDir());
    EXPECT_EQ(0750u, Stat(dir).st_mode & 07777);
    // A link in the folder's place is not taken for the folder.
    const std::string link = m_tmp / "qlink";
    ASSERT_EQ(0, ::symlink(dir.c_str(), link.c_str()));
    ASSERT_EQ(0, Db().update_INFO_quarantine_path(link.c_str()));
    EXPECT_EQ(-1, m_quar.MakeQuarantineDir());
}

// A folder another user could write, or reach into through a folder of
// theirs, would let them remove or swap other users' copies: no copy is made
// there (the file is kept by the caller) and the log says why. Root's
// folder in a sticky folder such as /tmp is root's to keep.
TEST_F(QuarantineTest, AFolderOthersCouldChangeGetsNoCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other users need root";
    struct Folder {
        const char* rel;
        mode_t mode;
        uid_t uid;
    };
    struct Case {
        const char* what;
        std::vector<Folder> folders;  // made in turn below the test folder; the last is the quarantine
        bool copied;
        const char* refusedAt;        // the folder the log names, relative to the test folder
    };
    const Case cases[] = {
        {"root's, 0700", {{"own", 0700, 0}}, true, ""},
        {"root's in root's sticky world-writable folder", {{"sticky", 01777, 0}, {"sticky/q", 0700, 0}}, true, ""},
        {"writable by all", {{"open", 0777, 0}}, false, "open"},
        {"writable by its group", {{"group", 0770, 0}}, false, "group"},
        {"a user's, 0700", {{"users", 0700, kOtherUid}}, false, "users"},
        {"a user's, 0777", {{"users0777", 0777, kOtherUid}}, false, "users0777"},
        {"root's in a user's folder", {{"home", 0755, kOtherUid}, {"home/q", 0700, 0}}, false, "home"},
        {"root's in a world-writable folder", {{"pub", 0777, 0}, {"pub/q", 0700, 0}}, false, "pub"},
        {"root's in a user's sticky folder", {{"ust", 01777, kOtherUid}, {"ust/q", 0700, 0}}, false, "ust"},
    };
    const std::string src = m_srcDir + "/f";
    Write(src, "abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Folder& f : c.folders) {
            const std::string dir = m_tmp / f.rel;
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
            ASSERT_EQ(0, ::chmod(dir.c_str(), f.mode));
            ASSERT_EQ(0, ::chown(dir.c_str(), f.uid, f.uid));
        }
        const std::string dir = m_tmp / c.folders.back().rel;
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(dir.c_str()));
        ASSERT_EQ(0, m_quar.MakeQuarantineDir());
        const size_t rows = FlushRows().size();
        const size_t mark = m_log.Mark("event.log");
        EXPECT_EQ(c.copied ? 0 : -1, m_quar.CopyFile(src.c_str(), "X", 1, 1));
        EXPECT_EQ(c.copied ? 1u : 0u, FilesIn(dir));
        EXPECT_EQ(rows + (c.copied ? 1 : 0), FlushRows().size());
        if (!c.copied) {
            EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark),
                                             "Quarantine folder refused : " + dir + " (not root's, or open to other "
                                             "users: " + (m_tmp / c.refusedAt) + ") : " + src + " not copied"));
        }
        EXPECT_EQ("abc", ReadFile(src));
    }
}

TEST(QuarantinePermission, TextAndModeBothWays) {
    struct Case {
        mode_t mode;
        const char* text;
    };
    const Case cases[] = {{01644, "rw-r--r-T"}, {0755, "rwxr-xr-x"}, {0640, "rw-r-----"},
                          {0, "---------"},     {01777, "rwxrwxrwT"}, {04711, "rwx--x--x"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, QuarantinePermissionText(c.mode)) << std::oct << c.mode;
    }
    EXPECT_EQ(0640, QuarantineModeFromText("rw-r-----"));
    EXPECT_EQ(01644, QuarantineModeFromText("rw-r--r-T"));
    EXPECT_EQ(0755, QuarantineModeFromText("rwxr-xr-x"));
    for (const char* bad : {"", "rw-r----", "rw-r------", "rwZr-----", "T--------"}) {
        EXPECT_EQ(-1, QuarantineModeFromText(bad)) << bad;
    }
}

// ---- restore ----

class QuarantineRestoreTest : public QuarantineTest {
protected:
    // A quarantine file made by CopyFile from bytes owned by kOtherUid, mode 0640.
    std::string Quarantined(const std::string& data) {
        const std::string src = m_srcDir + "/orig";
        Write(src, data, 0640);
        EXPECT_EQ(0, ::chown(src.c_str(), kOtherUid, kOtherGid));
        EXPECT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
        EXPECT_EQ(0, ::unlink(src.c_str()));
        auto rows = FlushRows();
        return rows.empty() ? std::string() : BackupPath(rows.back());
    }
};

TEST_F(QuarantineRestoreTest, NewStyleFileComesBackWithOwnerAndRowMode) {
    const std::string data("\x00\xff\x41 restored bytes", 18);
    const std::string backup = Quarantined(data);
    const std::string dst = m_srcDir + "/orig";
    ASSERT_EQ(0, m_quar.MoveFile(backup.c_str(), dst.c_str(), false, QuarantineModeFromText("rw-r-----")));
    EXPECT_EQ(data, ReadFile(dst));
    const struct stat st = Stat(dst);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(kOtherUid, st.st_uid);
    EXPECT_EQ(kOtherGid, st.st_gid);
    EXPECT_NE(0, ::access(backup.c_str(), F_OK)) << "the quarantine file is removed";
}

TEST_F(QuarantineRestoreTest, LegacyFilesWithoutHeader) {
    struct Case {
        std::string data;
        bool ok;
    };
    // Old-style files hold the bytes as they were; one shorter than a header
    // cannot be restored and leaves no destination behind.
    const Case cases[] = {{"plain legacy bytes, no header", true}, {std::string("Q8BACKUX\1\0\0\0tail", 16), true},
                          {"short", false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string backup = m_quarDir + "/legacy" + std::to_string(n);
        const std::string dst = m_srcDir + "/legacy_out" + std::to_string(n++);
        Write(backup, c.data, 0600);
        EXPECT_EQ(c.ok ? 0 : -1, m_quar.MoveFile(backup.c_str(), dst.c_str(), false)) << c.data;
        if (c.ok) {
            EXPECT_EQ(c.data, ReadFile(dst));
        } else {
            EXPECT_NE(0, ::access(dst.c_str(), F_OK));
            EXPECT_EQ(0, ::access(backup.c_str(), F_OK)) << "a failed restore keeps the quarantine file";
        }
    }
}

// Each shape through copy and restore: the same bytes back; a file without
// holes stored as version 1, one with holes as version 2; neither the copy
// nor the restored file takes room for the holes.
TEST_F(QuarantineRestoreTest, EveryShapeComesBackWithItsHoles) {
    if (!q8test::KeepsHoles(m_srcDir) || !q8test::KeepsHoles(m_quarDir)) GTEST_SKIP() << "no holes here";
    int n = 0;
    for (const auto& shape : q8test::SparseShapes()) {
        SCOPED_TRACE(shape.what);
        const std::string src = m_srcDir + "/shape" + std::to_string(n++);
        ASSERT_TRUE(q8test::WriteSparse(src, shape));
        const uint64_t allocated = q8test::Allocated(src);
        const bool holes = shape.data.size() != 1 || shape.data[0].first != 0 || shape.data[0].second.size() != shape.size;
        ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
        const auto rows = FlushRows();
        ASSERT_FALSE(rows.empty());
        EXPECT_NE(std::string::npos, rows.back().find("|" + std::to_string(shape.size) + "|")) << rows.back();
        const std::string backup = BackupPath(rows.back());
        const std::string stored = ReadFile(backup);
        EXPECT_EQ(Header(holes ? 2 : 1), stored.substr(0, 12));
        if (!holes) {
            EXPECT_TRUE(Header() + Invert(q8test::Contents(shape)) == stored);
        }
        EXPECT_LE(q8test::Allocated(backup), allocated + 8192);

        ASSERT_EQ(0, ::unlink(src.c_str()));
        ASSERT_EQ(0, m_quar.MoveFile(backup.c_str(), src.c_str(), false, 0644));
        EXPECT_TRUE(q8test::Contents(shape) == ReadFile(src));
        EXPECT_LE(q8test::Allocated(src), allocated + 8192);
    }
}

// The layout of version 2: only the data, inverted, between its offset and
// length, then the end record with the file's size.
TEST_F(QuarantineRestoreTest, VersionTwoHoldsTheDataOnly) {
    if (!q8test::KeepsHoles(m_srcDir)) GTEST_SKIP() << "no holes here";
    const auto& shape = q8test::SparseShapes()[1];  // hole at the start, data to the end
    const std::string src = m_srcDir + "/orig";
    ASSERT_TRUE(q8test::WriteSparse(src, shape));
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    const auto& [offset, bytes] = shape.data[0];
    EXPECT_TRUE(Header(2) + ExtentRecord(offset, bytes.size(), Invert(bytes)) + ExtentRecord(shape.size, 0) ==
                ReadFile(BackupPath(FlushRows().back())));
}

// Damaged version-2 files and versions this program never wrote restore
// nothing: no destination is left, the quarantine file stays, the log says why.
TEST_F(QuarantineRestoreTest, DamagedOrUnknownFilesRestoreNothing) {
    const uint64_t kHuge = 1ull << 63;
    struct Case {
        const char* what;
        std::string file;
        std::string restored;  // what comes back when it is whole; the log text otherwise
        bool ok;
    };
    const Case cases[] = {
        {"whole", Header(2) + ExtentRecord(5, 3, Invert("abc")) + ExtentRecord(10, 0), std::string(5, '\0') + "abc" + std::string(2, '\0'), true},
        {"only the size", Header(2) + ExtentRecord(4, 0), std::string(4, '\0'), true},
        {"no records", Header(2), "Damaged file (version 2)", false},
        {"no end record", Header(2) + ExtentRecord(5, 3, Invert("abc")), "Damaged file (version 2)", false},
        {"record cut short", Header(2) + ExtentRecord(5, 30, Invert("abc")), "Damaged file (version 2)", false},
        {"header cut short", Header(2) + ExtentRecord(5, 3, Invert("abc")) + std::string(9, 'x'),
         "Damaged file (version 2)", false},
        {"bytes after the end", Header(2) + ExtentRecord(10, 0) + "x", "Damaged file (version 2)", false},
        {"out of order", Header(2) + ExtentRecord(8, 1, "a") + ExtentRecord(2, 1, "b") + ExtentRecord(10, 0),
         "Damaged file (version 2)", false},
        {"overlapping", Header(2) + ExtentRecord(2, 3, "abc") + ExtentRecord(4, 1, "d") + ExtentRecord(10, 0),
         "Damaged file (version 2)", false},
        {"size below the data", Header(2) + ExtentRecord(2, 3, "abc") + ExtentRecord(3, 0), "Damaged file (version 2)", false},
        {"size past 2^63", Header(2) + ExtentRecord(kHuge, 0), "Damaged file (version 2)", false},
        {"length wrapping around", Header(2) + ExtentRecord(5, ~uint64_t{0}, "abc") + ExtentRecord(10, 0),
         "Damaged file (version 2)", false},
        {"version 3", Header(3) + Invert("abc"), "Unknown file format version (3)", false},
        {"version 0", Header(0) + Invert("abc"), "Unknown file format version (0)", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string backup = m_quarDir + "/v2_" + std::to_string(n);
        const std::string dst = m_srcDir + "/v2_out" + std::to_string(n++);
        Write(backup, c.file, 0600);
        const size_t mark = m_log.Mark("event.log");
        EXPECT_EQ(c.ok ? 0 : -1, m_quar.MoveFile(backup.c_str(), dst.c_str(), false, 0644));
        if (c.ok) {
            EXPECT_EQ(c.restored, ReadFile(dst));
            continue;
        }
        EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark), c.restored));
        EXPECT_NE(0, ::access(dst.c_str(), F_OK));
        EXPECT_EQ(c.file, ReadFile(backup)) << "a failed restore keeps the quarantine file";
    }
}

TEST_F(QuarantineRestoreTest, ExistingDestinationAndOverwrite) {
    const std::string backup = Quarantined("virus bytes");
    const std::string dst = m_srcDir + "/orig";
    Write(dst, "newer file", 0604);
    ASSERT_EQ(0, ::chown(dst.c_str(), 777, 778));

    EXPECT_EQ(-1, m_quar.MoveFile(backup.c_str(), dst.c_str(), false, 0640));
    EXPECT_EQ("newer file", ReadFile(dst));
    EXPECT_EQ(0, ::access(backup.c_str(), F_OK));

    // Overwrite: the restored file takes the mode and owner of the file it replaces.
    ASSERT_EQ(0, m_quar.MoveFile(backup.c_str(), dst.c_str(), true, 0640));
    EXPECT_EQ("virus bytes", ReadFile(dst));
    const struct stat st = Stat(dst);
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_EQ(777u, st.st_uid);
    EXPECT_EQ(778u, st.st_gid);
}

// A copy that does not give back the length the file had is not restored:
// the copy stays, and nothing is left at the name.
TEST_F(QuarantineRestoreTest, ACopyOfAnotherLengthIsNotRestored) {
    const std::string data(68, 'v');
    struct Case {
        const char* szWhat;
        std::function<void(const std::string&)> change;
        int nResult;
    } cases[] = {
        {"cut short", [](const std::string& b) { ASSERT_EQ(0, ::truncate(b.c_str(), 12 + 8)); }, -1},
        {"grown", [](const std::string& b) { std::ofstream(b, std::ios::binary | std::ios::app) << "more"; }, -1},
        {"as it was", [](const std::string&) {}, 0},
    };
    for (const Case& c : cases) {
        const std::string backup = Quarantined(data);
        c.change(backup);
        q8::UniqueFd dirFd(::open(m_srcDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        SRestoreTarget target;
        target.nDirFd = dirFd.get();
        target.strDir = m_srcDir;
        target.strName = "orig";
        target.nSize = static_cast<int64_t>(data.size());
        EXPECT_EQ(c.nResult, m_quar.MoveFileAt(backup.c_str(), target)) << c.szWhat;
        if (c.nResult != 0) {
            EXPECT_EQ(0, ::access(backup.c_str(), F_OK)) << c.szWhat << ": the copy stays";
            EXPECT_EQ(0u, FilesIn(m_srcDir)) << c.szWhat << ": no temporary file is left";
            EXPECT_FALSE(std::filesystem::exists(m_srcDir + "/orig")) << c.szWhat;
            ASSERT_EQ(0, ::unlink(backup.c_str()));
        } else {
            EXPECT_EQ(data, ReadFile(m_srcDir + "/orig"));
        }
    }
}

TEST_F(QuarantineRestoreTest, LinkAtDestinationIsReplacedNotFollowed) {
    const std::string backup = Quarantined("virus bytes");
    const std::string victim = m_tmp / "victim";
    Write(victim, "keep me", 0600);
    const std::string dst = m_srcDir + "/orig";
    ASSERT_EQ(0, ::symlink(victim.c_str(), dst.c_str()));

    EXPECT_EQ(-1, m_quar.MoveFile(backup.c_str(), dst.c_str(), false));
    ASSERT_EQ(0, m_quar.MoveFile(backup.c_str(), dst.c_str(), true));
    EXPECT_EQ("keep me", ReadFile(victim));
    EXPECT_TRUE(S_ISREG(Stat(dst).st_mode));
    EXPECT_EQ("virus bytes", ReadFile(dst));
}

TEST_F(QuarantineRestoreTest, QuarantineFileMustBeRegular) {
    const std::string target = m_quarDir + "/real";
    Write(target, Header() + Invert("x"), 0600);
    const std::string link = m_quarDir + "/link";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    const std::string dst = m_srcDir + "/out";
    EXPECT_EQ(-1, m_quar.MoveFile(link.c_str(), dst.c_str(), false));
    EXPECT_EQ(-1, m_quar.MoveFile(m_quarDir.c_str(), dst.c_str(), false));
    EXPECT_NE(0, ::access(dst.c_str(), F_OK));
}

// ---- trim ----

constexpr int64_t kLimit100MiB = 100 * 1024 * 1024;  // size code 400000

// What a file takes on disk.
int64_t Allocated(const std::string& path) { return static_cast<int64_t>(Stat(path).st_blocks) * 512; }

class QuarantineTrimTest : public QuarantineTest {
protected:
    // n rows of nSize bytes each, each with its own quarantine file; weighed
    // nWeight bytes, or not weighed (NULL, a row of an older installation).
    void AddRows(int n, int64_t nSize, std::optional<int64_t> nWeight = std::nullopt) {
        RawDb raw(m_path);
        raw.Exec("BEGIN");
        for (int i = 0; i < n; ++i) {
            const std::string name = "ORG_t" + std::to_string(m_nRows++);
            Write(m_quarDir + "/" + name, "x", 0600);
            raw.Exec("INSERT INTO quarantine (file_name, file_size, backup_file, backup_disk_size) VALUES ('f', " +
                     std::to_string(nSize) + ", '" + name + "', " +
                     (nWeight ? std::to_string(*nWeight) : std::string("NULL")) + ")");
        }
        raw.Exec("COMMIT");
    }
    std::vector<std::string> Names() {
        RawDb raw(m_path);
        return raw.Rows("SELECT backup_file FROM quarantine ORDER BY no");
    }
    // The names of the quarantine folder, sorted.
    std::vector<std::string> Files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(m_quarDir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A copy of a new source of data (its row the newest); its backup file.
    std::string CopyNew(const std::string& data) {
        const std::string src = m_srcDir + "/new" + std::to_string(m_nRows++);
        Write(src, data);
        EXPECT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
        RawDb raw(m_path);
        return raw.One("SELECT backup_file FROM quarantine ORDER BY no DESC LIMIT 1");
    }
    int64_t Sum() {
        int64_t lSum = -1;
        EXPECT_EQ(0, Db().select_QUARANTINE_size_sum(lSum));
        return lSum;
    }
    // Whatever a test did to the rows (copies, trims, the weighing, changes
    // by another connection), their running total is still their sum.
    void TearDown() override {
        if (RawDb(m_path).One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'quarantine'") != "1") return;
        int64_t lTotal = -1;
        EXPECT_EQ(0, Db().select_QUARANTINE_weight_total(lTotal));
        EXPECT_EQ(Sum(), lTotal);
    }
    int m_nRows = 0;
};

// A row weighs what its copy takes on disk; its file_size stays the
// original's size (shown to users, used by restore).
TEST_F(QuarantineTrimTest, ACopyIsWeighedByWhatItTakesOnDisk) {
    struct Case {
        const char* what;
        q8test::SSparseShape shape;
    };
    const Case cases[] = {
        {"plain", {"plain", 20000, {{0, q8test::Varied(20000)}}}},
        {"1 GiB of which 8 KiB data", {"sparse", 1ull << 30, {{0, q8test::Varied(8192)}}}},
    };
    for (const Case& c : cases) {
        RawDb(m_path).Exec("DELETE FROM quarantine");
        const std::string src = m_srcDir + "/src";
        ASSERT_TRUE(q8test::WriteSparse(src, c.shape)) << c.what;
        ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1)) << c.what;
        RawDb raw(m_path);
        const std::string backup = raw.One("SELECT backup_file FROM quarantine");
        const int64_t weight = Allocated(m_quarDir + "/" + backup);
        EXPECT_EQ(std::to_string(c.shape.size) + "|" + std::to_string(weight),
                  raw.One("SELECT file_size, backup_disk_size FROM quarantine"))
            << c.what;
        EXPECT_LT(weight, 1 << 20) << c.what;
        EXPECT_EQ(weight, Sum()) << c.what;
        ASSERT_EQ(0, ::unlink((m_quarDir + "/" + backup).c_str()));
    }
}

// Twelve entries of one user, then another user's 1 GiB file of 8 KiB data:
// the quarantine is far below its 500 MiB, and nothing is trimmed.
TEST_F(QuarantineTrimTest, ASparseFileTrimsNobodysEntries) {
    ASSERT_EQ(0, Db().update_INFO_quarsize(2000000));
    std::vector<std::string> before;
    for (int i = 0; i < 12; ++i) before.push_back(CopyNew("bob's file " + std::to_string(i)));
    const std::string src = m_srcDir + "/sparse";
    ASSERT_TRUE(q8test::WriteSparse(src, {"sparse", 1ull << 30, {{0, q8test::Varied(8192)}}}));
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(0, m_quar.SizeTheorem());
    auto names = Names();
    ASSERT_EQ(13u, names.size());
    EXPECT_EQ(before, std::vector<std::string>(names.begin(), names.begin() + 12));
    EXPECT_EQ(13u, FilesIn(m_quarDir));
}

// Whether a copy fits is read from the rows' running total, which the
// database keeps: the query that weighs the rows one by one (the trim's
// count) runs only when some must go, so a copy costs the same however many
// rows the quarantine holds. Rows changed by another connection (a console,
// the sqlite3 program) count at the next copy.
TEST_F(QuarantineTrimTest, ACopyWeighsTheRowsOneByOneOnlyWhenSomeMustGo) {
    constexpr int64_t L = kLimit100MiB;
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    // The statements this thread's connection runs: the copies' own.
    std::vector<std::string> statements;
    ASSERT_EQ(SQLITE_OK, sqlite3_trace_v2(
                             Db().ConnectDB(), SQLITE_TRACE_STMT,
                             [](unsigned, void* pCtx, void* pStmt, void*) {
                                 if (const char* sz = sqlite3_sql(static_cast<sqlite3_stmt*>(pStmt))) {
                                     static_cast<std::vector<std::string>*>(pCtx)->push_back(sz);
                                 }
                                 return 0;
                             },
                             &statements));
    auto countsRows = [&statements] {
        return std::count_if(statements.begin(), statements.end(),
                             [](const std::string& sql) { return sql.find(" OVER (") != std::string::npos; });
    };
    AddRows(5000, 1, 4096);  // 20 MB of the 100 MiB
    struct Case {
        const char* what;
        std::function<void()> change;  // by another connection, before the copy
        bool bTrims;                   // the rows are weighed one by one, and the oldest go
    } const cases[] = {
        {"thousands of rows far below the limit", [] {}, false},
        {"a row of another connection fills the limit",
         [this] { RawDb(m_path).Exec("INSERT INTO quarantine (file_size, backup_disk_size) VALUES (1, " +
                                     std::to_string(L - 5000 * 4096 - 8192) + ")"); },
         true},
        {"rows deleted by another connection make room",
         [this] { RawDb(m_path).Exec("DELETE FROM quarantine WHERE no IN (SELECT no FROM quarantine LIMIT 2000)"); },
         false},
        {"a weight raised by another connection fills the limit",
         [this] { RawDb(m_path).Exec("UPDATE quarantine SET backup_disk_size = " + std::to_string(L) +
                                     " WHERE no = (SELECT MAX(no) FROM quarantine)"); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const size_t nBefore = Names().size();
        statements.clear();
        CopyNew(q8test::Varied(64 * 1024));  // more than the 8 KiB left below the limit
        EXPECT_EQ(c.bTrims ? 1 : 0, countsRows());
        if (c.bTrims) {
            EXPECT_LE(Names().size(), nBefore) << "older entries made way";
        } else {
            EXPECT_EQ(nBefore + 1, Names().size()) << "nothing went";
        }
        EXPECT_LE(Sum(), L);
    }
    (void)sqlite3_trace_v2(Db().ConnectDB(), 0, nullptr, nullptr);
}

// Before a copy is kept, the oldest entries make way, only as many as the
// copy needs to fit within the limit; a row not weighed yet counts its
// file's size.
TEST_F(QuarantineTrimTest, ACopyRemovesOnlyTheOldestEntriesItNeeds) {
    constexpr int64_t L = kLimit100MiB;
    struct Case {
        const char* what;
        std::vector<std::optional<int64_t>> weights;  // oldest first; nullopt: not weighed, file_size L
        size_t kept;                                  // how many of the newest stay
    };
    const Case cases[] = {
        {"at the limit: the oldest half goes", {L / 2, L / 4, L / 4}, 2},
        {"room left: nothing goes", {L / 4, L / 4, L / 4}, 3},
        {"small old entries: all go", {1, 1, L - 2}, 0},
        {"a row not weighed counts its size", {std::nullopt, 0}, 1},
        {"empty", {}, 0},
    };
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    for (const Case& c : cases) {
        RawDb(m_path).Exec("DELETE FROM quarantine");
        for (const std::string& f : Files()) ASSERT_EQ(0, ::unlink((m_quarDir + "/" + f).c_str()));
        for (const auto& w : c.weights) AddRows(1, w ? 1 : L, w);
        const auto old = Names();
        const std::string added = CopyNew("a new detection");
        auto expected = std::vector<std::string>(old.end() - static_cast<long>(c.kept), old.end());
        expected.push_back(added);
        EXPECT_EQ(expected, Names()) << c.what;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Files()) << c.what << ": the files of the entries that went are gone";
        EXPECT_LE(Sum(), L) << c.what;
    }
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "Removed the 3 oldest quarantine entries"));
}

// A copy over the whole limit is refused as on a full disk, before anything
// is trimmed; one that takes nearly the whole limit is kept, and as many of
// the older entries as it needs make way.
TEST_F(QuarantineTrimTest, ACopyOverTheWholeLimitIsRefused) {
    constexpr int64_t KIB = 1024;
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    AddRows(3, 1, 600 * KIB);
    const auto old = Names();
    const std::string src = m_srcDir + "/big";
    // The header makes its copy one byte over the limit.
    Write(src, std::string(static_cast<size_t>(kLimit100MiB - 12 + 1), 'Q'));
    EXPECT_EQ(-1, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"),
                                     "Not copied : " + src + " would take " + std::to_string(kLimit100MiB + 1) +
                                         " bytes, more than the quarantine's limit (" + std::to_string(kLimit100MiB) +
                                         " bytes)"));
    EXPECT_EQ(old, Names());
    EXPECT_EQ(3u, FilesIn(m_quarDir));
    EXPECT_EQ(kLimit100MiB - 12 + 1, Stat(src).st_size) << "the source is kept";

    // 1 MiB under the limit (and a few blocks of the file system's own at
    // most): with the 1800 KiB of the others, two must go.
    ASSERT_EQ(0, ::truncate(src.c_str(), kLimit100MiB - 1024 * KIB));
    ASSERT_EQ(0, m_quar.CopyFile(src.c_str(), "X", 1, 1));
    const auto names = Names();
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(old[2], names[0]);
    EXPECT_EQ(2u, FilesIn(m_quarDir));
    EXPECT_LE(Sum(), kLimit100MiB);
}

// Copies on several threads at once (the scan job's, the monitor's) each
// find the quarantine as the one before left it: together they never take it
// past its limit, and every entry kept has its file.
TEST_F(QuarantineTrimTest, CopiesOnSeveralThreadsStayWithinTheLimit) {
    constexpr int64_t KIB = 1024;
    constexpr int kThreads = 6;
    constexpr int kCopies = 10;
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    AddRows(400, 1, 256 * KIB);  // exactly at the limit
    std::vector<std::string> sources;
    for (int i = 0; i < kThreads * kCopies; ++i) {
        sources.push_back(m_srcDir + "/s" + std::to_string(i));
        Write(sources.back(), q8test::Varied(static_cast<size_t>(60 * KIB), static_cast<unsigned>(i)));
    }
    std::atomic<int> nFailed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCopies; ++i) {
                if (m_quar.CopyFile(sources[static_cast<size_t>(t * kCopies + i)].c_str(), "X", 1, 1) != 0) ++nFailed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, nFailed.load());
    EXPECT_LE(Sum(), kLimit100MiB);
    auto names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, Files());
    RawDb raw(m_path);
    EXPECT_EQ(std::to_string(kThreads * kCopies), raw.One("SELECT COUNT(*) FROM quarantine WHERE file_size = " +
                                                          std::to_string(60 * KIB)));
}

// The periodic trim goes on until the quarantine is within its limit (after
// the limit was lowered, say), ten of the oldest entries at a time.
TEST_F(QuarantineTrimTest, TheTrimGoesOnUntilWithinTheLimit) {
    constexpr int64_t MIB = 1024 * 1024;
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    AddRows(30, 10 * MIB, 10 * MIB);  // 300 MiB against 100 MiB
    const auto old = Names();
    ASSERT_EQ(0, m_quar.SizeTheorem());
    EXPECT_EQ(std::vector<std::string>(old.begin() + 20, old.end()), Names());
    EXPECT_EQ(10u, FilesIn(m_quarDir));
    // Weights count, not the sizes the files claim.
    RawDb(m_path).Exec("UPDATE quarantine SET file_size = 1073741824");
    ASSERT_EQ(0, m_quar.SizeTheorem());
    EXPECT_EQ(10u, Names().size());
}

// Rows of an older installation are weighed by their copies at start-up, or
// by their file_size when there is no copy to weigh.
TEST_F(QuarantineTrimTest, RowsOfAnOlderInstallationAreWeighedByTheirCopies) {
    RawDb raw(m_path);
    ASSERT_TRUE(q8test::WriteSparse(m_quarDir + "/ORG_sparse", {"sparse", 1ull << 30, {{0, q8test::Varied(8192)}}}));
    ASSERT_EQ(0, ::symlink((m_quarDir + "/ORG_sparse").c_str(), (m_quarDir + "/ORG_link").c_str()));
    raw.Exec("INSERT INTO quarantine (file_size, backup_file, backup_disk_size) VALUES "
             "(1073741824, 'ORG_sparse', NULL), (5000, 'ORG_missing', NULL), (6000, '../quarantine/ORG_sparse', NULL), "
             "(7000, 'ORG_link', NULL), (8000, NULL, NULL), (1073741824, 'ORG_sparse', 123)");
    EXPECT_EQ(5, m_quar.WeighUnweighedRows());
    EXPECT_EQ((std::vector<std::string>{std::to_string(Allocated(m_quarDir + "/ORG_sparse")), "5000", "6000", "7000",
                                        "8000", "123"}),
              raw.Rows("SELECT backup_disk_size FROM quarantine ORDER BY no"));
    EXPECT_EQ(0, m_quar.WeighUnweighedRows());
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "5 quarantine row(s) weighed by their copies"));
}

TEST_F(QuarantineTrimTest, OverTheLimitRemovesTheTenOldest) {
    constexpr int64_t MIB = 1024 * 1024;
    ASSERT_EQ(0, Db().update_INFO_quarsize(400000));
    AddRows(12, 10 * MIB);  // 120 MiB against 100 MiB
    ASSERT_EQ(0, m_quar.SizeTheorem());
    auto names = Names();
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("ORG_t10", names[0]);
    EXPECT_EQ(2u, FilesIn(m_quarDir));
    EXPECT_NE(0, ::access((m_quarDir + "/ORG_t0").c_str(), F_OK));
    // 20 MiB is within the limit: nothing more goes.
    ASSERT_EQ(0, m_quar.SizeTheorem());
    EXPECT_EQ(2u, Names().size());
}

TEST_F(QuarantineTrimTest, LimitsBySizeCode) {
    constexpr int64_t MIB = 1024 * 1024;
    struct Case {
        int code;
        int64_t total;
        size_t left;
    };
    // Sizes past 2 GiB are summed exactly; an unknown code trims nothing.
    const Case cases[] = {{400000, 100 * MIB, 11},        {400000, 100 * MIB + 11, 1},
                          {2000000, 500 * MIB, 11},       {2000000, 500 * MIB + 11, 1},
                          {4000000, 3000 * MIB, 1},       {1200000, 300 * MIB, 11},
                          {12345, 4000 * MIB, 11}};
    for (const Case& c : cases) {
        RawDb(m_path).Exec("DELETE FROM quarantine");
        ASSERT_EQ(0, Db().update_INFO_quarsize(static_cast<unsigned>(c.code)));
        const int64_t each = c.total / 11;
        AddRows(10, each);
        AddRows(1, c.total - 10 * each);
        ASSERT_EQ(0, m_quar.SizeTheorem());
        EXPECT_EQ(c.left, Names().size()) << c.code << " " << c.total;
    }
}

TEST_F(QuarantineTrimTest, UnreadableSizeFactsFail) {
    RawDb(m_path).Exec("DROP TABLE quarantine");
    EXPECT_EQ(-1, m_quar.SizeTheorem());
}

}  // namespace
