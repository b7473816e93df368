// The console's exclusion-list requests (120, 122, 300 to 316) on a database in
// a temporary folder: who set each row, masks, the allowed-malware limit and
// its room-making, and refusals that must change nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/core/tests/db_test_util.h"
#include "daemon/msg/msg_kol_dmz_allowed_mal_clean.h"
#include "daemon/msg/msg_kol_dmz_allowed_mal_set.h"
#include "daemon/msg/msg_kol_dmz_dir_list_clean.h"
#include "daemon/msg/msg_kol_dmz_dir_list_set.h"
#include "daemon/msg/msg_kol_dmz_ext_list_clean.h"
#include "daemon/msg/msg_kol_dmz_ext_list_set.h"
#include "daemon/msg/msg_kol_dmz_file_list_clean.h"
#include "daemon/msg/msg_kol_dmz_file_list_set.h"
#include "daemon/msg/msg_kol_dmz_mal_list_clean.h"
#include "daemon/msg/msg_kol_dmz_mal_list_set.h"
#include "daemon/msg/msg_kol_dmz_use_set.h"
#include "daemon/msg/tests/msg_call.h"

namespace {

using q8test::CallMsg;
using q8test::Ints;
using q8test::MsgReply;
using q8test::RawDb;

// Test fixture that runs each exclusion-list request against the database at m_path and reads back
// the dmz rows and the event log the requests wrote.
class KolDmzTest : public q8test::DbLogTest {
public:
    // Public: the tests' tables hold pointers to it (clang refuses a protected
    // member named through the fixture from the derived test class).
    template <typename T>
    MsgReply Call(int32_t nType, const std::string& strBody, int nSize = -1) {
        // A non-default nSize lets a test hand over a body with trailing bytes that the request
        // must not read past.
        return CallMsg<T>(&Db(), nType, strBody, nSize);
    }

protected:
    void SetUp() override { PatchMeridel(); }
    // Every dmz row as "type|value|whoset", in row order.
    std::vector<std::string> Rows(const std::string& strWhere = "1") {
        RawDb raw(m_path);
        // strWhere is pasted into the SQL text as is; the default "1" keeps every row, and ORDER
        // BY no gives insertion order, which the room-making tests use to tell the oldest rows
        // apart.
        return raw.Rows("SELECT type, value, whoset FROM dmz WHERE " + strWhere + " ORDER BY no");
    }
    void Insert(int nType, const std::string& strValue, int nWhoSet) { InsertN(nType, strValue, nWhoSet, 0); }
    // nCount rows valued prefix0, prefix1, ... in one statement; nCount 0: one
    // row valued strPrefix.
    void InsertN(int nType, const std::string& strPrefix, int nWhoSet, int nCount) {
        std::string sql = "INSERT INTO dmz (type, value, whoset) VALUES ";
        // std::max makes a count of 0 still write one row: InsertN(4, "local", 1, 3) writes
        // local0, local1 and local2, while Insert passes 0 so the value gets no number.
        for (int i = 0; i < std::max(nCount, 1); ++i) {
            // The value is quoted without escaping, so a prefix must not contain a single quote.
            sql += std::string(i ? ", " : "") + "(" + std::to_string(nType) + ", '" + strPrefix +
                   (nCount > 0 ? std::to_string(i) : "") + "', " + std::to_string(nWhoSet) + ")";
        }
        RawDb(m_path).Exec(sql);
    }
    // Rows of both setters in each of the four lists.
    void FillAllLists() {
        // The DELETE runs first so every loop pass starts from the same eight rows: whoset 1 rows
        // are named local, whoset 2 rows console.
        RawDb(m_path).Exec(
            "DELETE FROM dmz; INSERT INTO dmz (type, value, whoset) VALUES (1, 'local1', 1), (1, 'console1', 2), "
            "(2, 'local2', 1), (2, 'console2', 2), (3, 'local3', 1), (3, 'console3', 2), (4, 'local4', 1), "
            "(4, 'console4', 2)");
    }
};

TEST_F(KolDmzTest, AddOneEntryStoresTheWholeTextAsAConsoleRow) {
    EXPECT_EQ(0, Call<CMsgKolDmzDirListSet>(304, "/data").Int());
    // The second identical request adds a second row, as the expected rows below show.
    EXPECT_EQ(0, Call<CMsgKolDmzDirListSet>(304, "/data").Int());  // no check for a value already listed
    // The body holds an embedded NUL, and only "exe" is stored, so the text ends at the first NUL.
    EXPECT_EQ(0, Call<CMsgKolDmzExtListSet>(308, std::string("exe\0zip", 7)).Int());
    // In the file list a bar is kept as part of the name, unlike the bar-split allowed-malware
    // requests.
    EXPECT_EQ(0, Call<CMsgKolDmzFileListSet>(312, "a b|c.txt").Int());
    // The text ends at the received size when the client sent no NUL.
    const MsgReply r = Call<CMsgKolDmzFileListSet>(312, "cut.txtXXXX", 7);
    EXPECT_EQ(0, r.Int());
    EXPECT_EQ(4, r.nSize);
    // Each set request stores whoset 2, in the order the requests came.
    EXPECT_EQ((std::vector<std::string>{"1|/data|2", "1|/data|2", "2|exe|2", "3|a b|c.txt|2", "3|cut.txt|2"}),
              Rows());
    const std::string log = LogText("event.log");
    EXPECT_NE(std::string::npos, log.find("[CMsgKolDmzDirListSet::Run] Requested DMZ Directory : /data")) << log;
    EXPECT_NE(std::string::npos, log.find("[CMsgKolDmzFileListSet::Run] DMZ File Inserted : cut.txt")) << log;
}

// An excluded folder is stored in the one spelling the scans compare paths
// in, or refused when its text names no folder for sure.
TEST_F(KolDmzTest, ExcludedFoldersAreStoredInOneSpellingOrRefused) {
    struct Case {
        const char* szSent;
        int nReply;
    } cases[] = {
        {"/data/", 0}, {"//data//x", 0}, {"/data/./y/.", 0}, {"/", 0},
        {"data", -1},  {"", -1},         {"/data/../etc", -1},
    };
    // A refused text answers -1 and adds no row, so only the four accepted folders appear below.
    for (const Case& c : cases) EXPECT_EQ(c.nReply, Call<CMsgKolDmzDirListSet>(304, c.szSent).Int()) << c.szSent;
    // The expected rows show the normalizing: "/data/" becomes "/data", "//data//x" becomes
    // "/data/x", "/data/./y/." becomes "/data/y", and "/" stays as it is.
    EXPECT_EQ((std::vector<std::string>{"1|/data|2", "1|/data/x|2", "1|/data/y|2", "1|/|2"}), Rows());
    const std::string log = LogText("event.log");
    EXPECT_NE(std::string::npos, log.find("Refused DMZ Directory (not an absolute path without \"..\") : /data/../etc"))
        << log;
}

TEST_F(KolDmzTest, CleanRequestsRemoveTheRowsTheMaskNames) {
    struct Request {
        int32_t nType;
        int nListType;
        // A pointer to a member template instance, which is why Call must be public for the test
        // class to name it.
        MsgReply (KolDmzTest::*fn)(int32_t, const std::string&, int);
    };
    const Request requests[] = {
        {302, 1, &KolDmzTest::Call<CMsgKolDmzDirListClean>},
        {306, 2, &KolDmzTest::Call<CMsgKolDmzExtListClean>},
        {310, 3, &KolDmzTest::Call<CMsgKolDmzFileListClean>},
        {314, 4, &KolDmzTest::Call<CMsgKolDmzMalListClean>},
    };
    struct Case {
        int32_t nMask;
        std::vector<std::string> left;  // whoset of the list's rows left
    };
    // Mask bit 1 removes whoset 1 rows and bit 2 removes whoset 2 rows; 3 and -1 set both bits and
    // empty the list, while 0 and 4 set neither and leave both rows.
    const Case cases[] = {
        {0, {"1", "2"}}, {1, {"2"}}, {2, {"1"}}, {3, {}}, {-1, {}}, {4, {"1", "2"}},
    };
    for (const Request& req : requests) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "request " << req.nType << " mask " << c.nMask);
            FillAllLists();
            EXPECT_EQ(0, (this->*req.fn)(req.nType, Ints({c.nMask}), -1).Int());
            EXPECT_EQ(c.left, RawDb(m_path).Rows("SELECT whoset FROM dmz WHERE type = " +
                                                 std::to_string(req.nListType) + " ORDER BY no"));
            // The other three lists keep their two rows each, six in all.
            EXPECT_EQ(6u, Rows("type <> " + std::to_string(req.nListType)).size()) << "other lists stay";
        }
    }
    // The text is matched exactly as it is logged.
    EXPECT_NE(std::string::npos, LogText("event.log").find("Allowed Malware List of Agnet Cleaned"));
}

TEST_F(KolDmzTest, ConsoleAllowedMalwareCleanKeepsLocalNames) {
    FillAllLists();
    // Request 120 takes an empty body and removes only the whoset 2 rows of list 4.
    EXPECT_EQ(0, Call<CMsgKolDmzAllowedMalClean>(120, "").Int());
    EXPECT_EQ((std::vector<std::string>{"4|local4|1"}), Rows("type = 4"));
    EXPECT_EQ(6u, Rows("type <> 4").size());
}

TEST_F(KolDmzTest, AllowedMalwareWithoutLimitSplitsAtBars) {
    struct Case {
        std::string strBody;
        std::vector<std::string> added;
    };
    // Empty names between or after bars are skipped rather than stored.
    const Case cases[] = {
        {"a|b||c", {"a", "b", "c"}},
        {"|||", {}},
        {"single", {"single"}},
        {"x|y|", {"x", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strBody);
        RawDb(m_path).Exec("DELETE FROM dmz");
        EXPECT_EQ(0, Call<CMsgKolDmzMalListSet>(316, c.strBody).Int());
        std::vector<std::string> expected;
        for (const auto& s : c.added) expected.push_back("4|" + s + "|2");
        EXPECT_EQ(expected, Rows());
    }
    // More than the limit of request 122 is fine here.
    std::string many;
    // Sixty names, more than the 50 that request 122 accepts.
    for (int i = 0; i < 60; ++i) many += "n" + std::to_string(i) + "|";
    RawDb(m_path).Exec("DELETE FROM dmz");
    EXPECT_EQ(0, Call<CMsgKolDmzMalListSet>(316, many).Int());
    EXPECT_EQ(60u, Rows().size());
}

// Names n0|n1|...: nCount names from nFirst.
std::string Names(int nCount, int nFirst = 0) {
    std::string s;
    for (int i = 0; i < nCount; ++i) s += "n" + std::to_string(nFirst + i) + "|";
    return s;
}

// 30 local and 19 console names make 49; three more would make 52, two over the 50 limit, so
// console0 and console1 go and 17 console names remain, starting at console2; the type 1 row does
// not count toward the limit.
TEST_F(KolDmzTest, AllowedMalwareWithinTheLimitMakesRoomFromTheOldestConsoleNames) {
    InsertN(4, "local", 1, 30);
    InsertN(4, "console", 2, 19);
    Insert(1, "/keep", 2);

    EXPECT_EQ(0, Call<CMsgKolDmzAllowedMalSet>(122, Ints({0}) + "new1|new2|new3").Int());
    EXPECT_EQ(50u, Rows("type = 4").size());
    // The two oldest console names went.
    const auto console = Rows("type = 4 AND value LIKE 'console%'");
    ASSERT_EQ(17u, console.size());
    EXPECT_EQ("4|console2|2", console.front());
    EXPECT_EQ(30u, Rows("type = 4 AND whoset = 1").size());
    EXPECT_EQ((std::vector<std::string>{"4|new1|2", "4|new2|2", "4|new3|2"}), Rows("value LIKE 'new%'"));
    EXPECT_EQ(1u, Rows("type = 1").size());
}

// 49 local and 1 console make 50; three new names need three places, so console0 goes first, then
// the oldest local names local0 and local1, while local2 stays.
TEST_F(KolDmzTest, AllowedMalwareRoomComesFromLocalNamesWhenNoConsoleNameIsLeft) {
    InsertN(4, "local", 1, 49);
    Insert(4, "console0", 2);
    EXPECT_EQ(0, Call<CMsgKolDmzAllowedMalSet>(122, Ints({0}) + Names(3)).Int());
    EXPECT_EQ(50u, Rows("type = 4").size());
    EXPECT_TRUE(Rows("value IN ('console0', 'local0', 'local1')").empty());
    EXPECT_EQ(1u, Rows("value = 'local2'").size());
}

TEST_F(KolDmzTest, AllowedMalwareRefusalsChangeNothing) {
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nResult;
        size_t nRows;  // type-4 rows afterwards
    };
    InsertN(4, "local", 1, 10);
    // No names leaves the list as it was and answers 0; 51 names exceed the limit and are refused;
    // exactly 50 are accepted and push out all ten local rows.
    const Case cases[] = {
        {"only bars", Ints({0}) + "|||", 0, 10},
        {"empty body", "", 0, 10},
        {"51 names", Ints({0}) + Names(51), -1, 10},
        {"50 names", Ints({0}) + Names(50), 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Call<CMsgKolDmzAllowedMalSet>(122, c.strBody).Int());
        EXPECT_EQ(c.nRows, Rows("type = 4").size());
    }
    EXPECT_TRUE(Rows("value LIKE 'local%'").empty()) << "50 new names left no room for old ones";
}

TEST_F(KolDmzTest, AllowedMalwareRowsThatCannotGoEndTheRequest) {
    // Rows of a setter the room-making never deletes fill the list.
    InsertN(4, "other", 3, 49);
    Insert(4, "console0", 2);
    EXPECT_EQ(-1, Call<CMsgKolDmzAllowedMalSet>(122, Ints({0}) + Names(2)).Int());
    EXPECT_EQ(49u, Rows("type = 4").size()) << "the console row went, nothing was inserted";
    EXPECT_TRUE(Rows("value LIKE 'n%'").empty());

    // A delete that keeps failing: a trigger refuses it.
    RawDb(m_path).Exec("DELETE FROM dmz");
    InsertN(4, "local", 1, 50);
    // The trigger aborts every delete, so a full list of 50 can make no room even for one name.
    RawDb(m_path).Exec("CREATE TRIGGER keep BEFORE DELETE ON dmz BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(-1, Call<CMsgKolDmzAllowedMalSet>(122, Ints({0}) + "x").Int());
    EXPECT_EQ(50u, Rows().size());
}

TEST_F(KolDmzTest, DmzUseSwitch) {
    RawDb raw(m_path);
    struct Case {
        int32_t nValue;
        std::string strStored;
    };
    // Any value other than 1 is stored as 0; the last case shows the switch turning back on.
    const Case cases[] = {{1, "1"}, {0, "0"}, {2, "0"}, {-1, "0"}, {1, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(0, Call<CMsgKolDmzUseSet>(300, Ints({c.nValue})).Int());
        EXPECT_EQ(c.strStored, raw.One("SELECT dmz_use FROM info WHERE no = 1"));
    }
}

TEST_F(KolDmzTest, DatabaseFailuresAnswerMinusOne) {
    RawDb raw(m_path);
    // With both tables gone, the statement of every request below fails.
    raw.Exec("DROP TABLE dmz");
    raw.Exec("DROP TABLE info");
    EXPECT_EQ(-1, Call<CMsgKolDmzDirListSet>(304, "/data").Int());
    EXPECT_EQ(-1, Call<CMsgKolDmzDirListClean>(302, Ints({3})).Int());
    EXPECT_EQ(-1, Call<CMsgKolDmzMalListSet>(316, "a|b").Int());
    EXPECT_EQ(-1, Call<CMsgKolDmzAllowedMalSet>(122, Ints({0}) + "a|b").Int());
    EXPECT_EQ(-1, Call<CMsgKolDmzAllowedMalClean>(120, "").Int());
    EXPECT_EQ(-1, Call<CMsgKolDmzUseSet>(300, Ints({1})).Int());
}

TEST_F(KolDmzTest, ConsoleFailureLeavesTheLocalRows) {
    FillAllLists();
    // Deleting console rows fails; local rows must stay.
    RawDb(m_path).Exec("CREATE TRIGGER keep BEFORE DELETE ON dmz WHEN old.whoset = 2 BEGIN "
                       "SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(-1, Call<CMsgKolDmzDirListClean>(302, Ints({3})).Int());
    EXPECT_EQ((std::vector<std::string>{"1|local1|1", "1|console1|2"}), Rows("type = 1"));
    EXPECT_EQ(0, Call<CMsgKolDmzDirListClean>(302, Ints({1})).Int());
    EXPECT_EQ((std::vector<std::string>{"1|console1|2"}), Rows("type = 1"));
}

}  // namespace
