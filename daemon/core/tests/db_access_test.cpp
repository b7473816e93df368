#include "daemon/core/db_access.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbLogTest;
using q8test::DbTest;
using q8test::RawDb;

TEST_F(DbTest, EachThreadKeepsItsOwnConnection) {
    sqlite3* pMainFirst = Db().ConnectDB();
    ASSERT_NE(nullptr, pMainFirst);
    EXPECT_EQ(pMainFirst, Db().ConnectDB());
    sqlite3* pOtherFirst = nullptr;
    sqlite3* pOtherSecond = nullptr;
    std::thread t([&] {
        pOtherFirst = Db().ConnectDB();
        pOtherSecond = Db().ConnectDB();
    });
    t.join();
    ASSERT_NE(nullptr, pOtherFirst);
    EXPECT_EQ(pOtherFirst, pOtherSecond);
    EXPECT_NE(pMainFirst, pOtherFirst);
    EXPECT_EQ(2u, Db().ConnectionCount());
    Db().DisconnectDB();
    EXPECT_EQ(0u, Db().ConnectionCount());
}

// Another thread's first connection must not give up the locks this
// process holds on the file (closing any descriptor of it would): another
// process still sees this one's transaction holding the file for writing.
TEST_F(DbTest, AThreadsNewConnectionKeepsAnotherThreadsTransactionLocked) {
    {
        RawDb raw(m_path);
        raw.Exec("CREATE TABLE t (a);");
    }
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_IMMEDIATE));
    std::thread([&] { EXPECT_NE(nullptr, Db().ConnectDB()); }).join();
    // Asked from another process (its own locks never conflict): whether the
    // byte SQLite locks for a writer is locked. 0 it is, 1 it is not.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x40000001;  // SQLite's reserved byte: past its pending byte at 1 GiB
        fl.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
        _exit(fl.l_type == F_UNLCK ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the transaction's lock was given up";
    EXPECT_EQ(0, Db().Transaction(TRANSACTION_ROLLBACK));
}

TEST_F(DbTest, DatabaseFileIsOwnerOnly) {
    ASSERT_NE(nullptr, Db().ConnectDB());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(DbTest, ExistingWorldReadableFileIsNarrowed) {
    {
        RawDb raw(m_path);
        raw.Exec("CREATE TABLE t (a);");
    }
    ASSERT_EQ(0, ::chmod(m_path.c_str(), 0666));
    ASSERT_NE(nullptr, Db().ConnectDB());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(DbTest, MissingFolderGivesNoConnectionAndIsNotCreated) {
    CDBAccess db(m_tmp / "nofolder/q8md.db");
    EXPECT_EQ(nullptr, db.ConnectDB());
    struct stat st {};
    EXPECT_NE(0, ::stat((m_tmp / "nofolder").c_str(), &st));
    EXPECT_EQ(-1, db.Transaction(TRANSACTION_BEGIN_DEFERRED));
}

TEST_F(DbTest, TransactionsNestIntoTheOpenOne) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(-1, Db().Transaction(TRANSACTION_COMMIT));  // nothing open
    EXPECT_EQ(-1, Db().Transaction(TRANSACTION_ROLLBACK));
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_EXCLUSIVE));
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a INTEGER);", nullptr, nullptr, nullptr));
    // A second BEGIN joins the open transaction; its COMMIT commits the outer one.
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_DEFERRED));
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?);", "d", {7}));
    EXPECT_EQ(0, Db().Transaction(TRANSACTION_COMMIT));
    EXPECT_NE(0, sqlite3_get_autocommit(db));
    RawDb raw(m_path);
    EXPECT_EQ("7", raw.One("SELECT a FROM t"));
    EXPECT_EQ(-1, Db().Transaction(static_cast<TRANSACTION>(5)));
}

TEST_F(DbTest, RollbackDiscards) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a INTEGER);", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_IMMEDIATE));
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (1);", "", {}));
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_ROLLBACK));
    int n = -5;
    EXPECT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT COUNT(*) FROM t;", n));
    EXPECT_EQ(0, n);
}

TEST_F(DbTest, FormatLettersBindByPosition) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a, b, c);", nullptr, nullptr, nullptr));
    struct Case {
        const char* szFormat;
        DbArgs args;
        const char* szRow;
    } cases[] = {
        {"dsd", {4, "x", 2}, "4|x|2"},
        // A letter other than d, s, f takes a position but no value.
        {"dxd", {4, 2}, "4|NULL|2"},
        {"fsl", {1.5, "y", int64_t{5000000000}}, "1.5|y|5000000000"},
        {"sds", {static_cast<const char*>(nullptr), 3, "z"}, "NULL|3|z"},
        {"ddd", {1u, int64_t{-2}, 3}, "1|-2|3"},  // unsigned and 64-bit values that fit
    };
    RawDb raw(m_path);
    for (const auto& c : cases) {
        raw.Exec("DELETE FROM t;");
        EXPECT_EQ(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?, ?, ?);", c.szFormat, c.args)) << c.szFormat;
        EXPECT_EQ(c.szRow, raw.One("SELECT * FROM t")) << c.szFormat;
    }
}

TEST_F(DbTest, ValuesThatDoNotMatchTheLettersAreRefused) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a, b);", nullptr, nullptr, nullptr));
    struct Case {
        const char* szFormat;
        DbArgs args;
    } cases[] = {
        {"dd", {1}},          // a value short
        {"ds", {1, 2}},       // an int where a text belongs
        {"dd", {1, int64_t{1} << 40}},  // a 64-bit value that does not fit an int
        {"dd", {1, "two"}},   // a text where an int belongs
    };
    for (const auto& c : cases) {
        EXPECT_NE(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?, ?);", c.szFormat, c.args)) << c.szFormat;
    }
    RawDb raw(m_path);
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM t"));
}

TEST_F(DbTest, StatementErrorsReturnSqliteCodes) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a NOT NULL);", nullptr, nullptr, nullptr));
    EXPECT_EQ(SQLITE_ERROR, Db()._sqlite3_ExecuteTry(db, "INSERT INTO nosuch VALUES (1);", "", {}));
    EXPECT_NE(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?);", "s", {static_cast<const char*>(nullptr)}));
    // A statement that yields a row counts as a failure of the runner.
    EXPECT_EQ(SQLITE_ROW, Db()._sqlite3_ExecuteTry(db, "SELECT 1;", "", {}));
}

TEST_F(DbTest, SelectOneLeavesOutputsAloneWithoutRow) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a, b);", nullptr, nullptr, nullptr));
    int n = 42;
    bool b = true;
    char sz[8] = "keep";
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t;", n));
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t;", b));
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t;", sz, sizeof(sz)));
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t WHERE b = ?;", n, "d", {1}));
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t WHERE b = ?;", sz, sizeof(sz), "d", {1}));
    EXPECT_EQ(42, n);
    EXPECT_TRUE(b);
    EXPECT_STREQ("keep", sz);
    EXPECT_EQ(-1, Db()._sqlite3_SelectOneTry(db, "SELECT FROM;", n));
}

TEST_F(DbTest, SelectOneTextFormsCutToTheBuffer) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a, b); INSERT INTO t VALUES ('abcdefghij', 1), "
                                              "(NULL, 2);",
                                          nullptr, nullptr, nullptr));
    char sz[6] = {};
    EXPECT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t WHERE b = 1;", sz, sizeof(sz)));
    EXPECT_STREQ("abcde", sz);  // size - 1 characters
    char szBound[6] = {};
    EXPECT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t WHERE b = ?;", szBound, sizeof(szBound), "d", {1}));
    EXPECT_STREQ("abcd", szBound);  // the form with values keeps size - 2
    char szNull[6] = "old";
    EXPECT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT a FROM t WHERE b = ?;", szNull, sizeof(szNull), "d", {2}));
    EXPECT_STREQ("old", szNull);
    int64_t l = 0;
    ASSERT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT 6000000000;", l));
    EXPECT_EQ(6000000000, l);
}

TEST_F(DbTest, ExistColumnIsExactAndCaseSensitive) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (\"scan_type\" INTEGER);", nullptr, nullptr, nullptr));
    EXPECT_EQ(0, Db().ExistColumn(db, "t", "scan_type"));
    EXPECT_EQ(-1, Db().ExistColumn(db, "t", "Scan_Type"));
    EXPECT_EQ(-1, Db().ExistColumn(db, "t", "scan"));
    EXPECT_EQ(-1, Db().ExistColumn(db, "nosuch", "scan_type"));
}

TEST_F(DbLogTest, BoundSecretsAreMaskedInTheLog) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a, b, c);", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?, ?, ?);", "sss",
                                          {DbSecret("hunter2"), DbUrl("ftp://bob:pw123@mirror/x"), "plain"}));
    const std::string text = LogText("db.log");
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ(std::string::npos, text.find("pw123"));
    EXPECT_NE(std::string::npos, text.find("sqlite3_bind_text 3 : [plain]"));
    EXPECT_NE(std::string::npos, text.find("[CDBAccess::_sqlite3_BindValue]sqlite3_bind_text 1 : ["));
    RawDb raw(m_path);
    EXPECT_EQ("hunter2|ftp://bob:pw123@mirror/x|plain", raw.One("SELECT * FROM t"));
}

TEST_F(DbTest, SchemaChangedByAnotherConnectionDoesNotFailTheNextStatement) {
    sqlite3* db = Db().ConnectDB();
    ASSERT_EQ(0, Db()._sqlite3_ExecuteTry(db, "CREATE TABLE t (a);", nullptr, nullptr, nullptr));
    int n = -1;
    ASSERT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT COUNT(*) FROM t;", n));
    RawDb other(m_path);
    other.Exec("CREATE TABLE u (b);");
    EXPECT_EQ(0, Db()._sqlite3_SelectOneTry(db, "SELECT COUNT(*) FROM t;", n));
    EXPECT_EQ(0, Db()._sqlite3_ExecuteTry(db, "INSERT INTO t VALUES (?);", "d", {1}));
}

}  // namespace
