/*
 * Tests the CDBAccess accessors against the database at the fixture's m_path, checking each result
 * through the accessor's own return value and outputs or through a second RawDb connection that
 * reads and writes the tables directly. The suites cover the event and virus logs (insert, count,
 * highest number, single-row and ranged reads, trimming the oldest), scan options, the dmz
 * exclusion lists, the info row's fields, and quarantine rows with their running weight total.
 * Accessors answer 0 on success and -1 on failure. Several tests pre-fill outputs with stale
 * values to show which reads overwrite them, which clear them, and which leave them as they were.
 */
#include "daemon/core/db_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/core/row_queue.h"
#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbLogTest;
using q8test::DbTest;
using q8test::RawDb;
using q8test::WriteFile;

class DbRowsTest : public DbTest {
protected:
    void SetUp() override { PatchMeridel(); }
};

// Three rows, numbered 1 to 3 by insertion order: a nullptr time is filled in by the accessor,
// nullptr type and args are stored as NULL, and the third row carries a quoted SQL tail as its
// time text.
TEST_F(DbRowsTest, EventRowsAreWrittenWithBoundValues) {
    ASSERT_EQ(0, Db().insert_EVENT_LOG2_CODE(nullptr, 1, "10501", "2001", "a||b"));
    ASSERT_EQ(0, Db().insert_EVENT_LOG2_CODE(nullptr, 2, nullptr, "2013", nullptr));
    // A time text is a bound value: quotes in it cannot change the statement.
    ASSERT_EQ(0, Db().insert_EVENT_LOG2_CODE("2020-01-02 03:04:05'); DROP TABLE info; --", 1, "", "1015", nullptr));
    RawDb raw(m_path);
    auto rows = raw.Rows("SELECT time, level, type, code, args FROM event_log2_code ORDER BY no");
    ASSERT_EQ(3u, rows.size());
    // RawDb joins a row's columns with '|' and shows NULL as "NULL", so the args text "a||b" needs
    // its bars escaped in the pattern.
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|1\|10501\|2001\|a\|\|b)")))
        << rows[0];
    // The generated time is matched only by its length of 19 characters, so the test does not
    // depend on the clock.
    EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(.{19}\|2\|NULL\|2013\|NULL)"))) << rows[1];
    // The third row shows that an empty type is stored as empty text, not as NULL.
    EXPECT_EQ("2020-01-02 03:04:05'); DROP TABLE info; --|1||1015|NULL", rows[2]);
    // The info table still has its single row, so the DROP in the time text was stored as data and
    // never run.
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM info"));
}

TEST_F(DbRowsTest, FailedEventInsertReturnsMinusOne) {
    // code is NOT NULL: the step fails and the caller hears of it.
    EXPECT_EQ(-1, Db().insert_EVENT_LOG2_CODE(nullptr, 1, "", nullptr, nullptr));
    // The failed insert left no partial row behind.
    RawDb raw(m_path);
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM event_log2_code"));
}

TEST_F(DbRowsTest, EventRowsCountReadAndTrim) {
    int64_t nMax = -1;
    // An empty table yields 0 rather than -1, so callers can treat 0 as "no rows yet".
    ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_max_no(nMax));
    EXPECT_EQ(0, nMax);  // empty table
    // Rows get numbers 1 to 50; row 1 has a NULL type and the code text "0".
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(0, Db().insert_EVENT_LOG2_CODE("2021-05-06 07:08:09", 1, i == 0 ? nullptr : "t",
                                                 std::to_string(i).c_str(), "x"));
    }
    int nCount = 0;
    ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_count(nCount));
    EXPECT_EQ(50, nCount);
    // The type is pre-set to "stale" so the check below shows that a NULL column overwrites the
    // field with an empty string.
    EVENT_LOG2_CODE st {};
    std::strcpy(st.type, "stale");
    ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_no(1, &st));
    EXPECT_STREQ("2021-05-06 07:08:09", st.time);
    EXPECT_STREQ("", st.type);  // a NULL type reads as empty
    EXPECT_STREQ("0", st.code);
    // A number with no row fails rather than leaving an empty struct.
    EXPECT_EQ(-1, Db().select_EVENT_LOG2_CODE_no(999, &st));

    ASSERT_EQ(0, Db().delete_EVENT_LOG2_CODE(10));  // the oldest first
    RawDb raw(m_path);
    // Trimming 10 from 50 rows numbered 1..50 removes 1..10, leaving 40 rows that start at 11.
    EXPECT_EQ("11|40", raw.One("SELECT MIN(no), COUNT(*) FROM event_log2_code"));
    // Asking for more rows than remain simply empties the table.
    ASSERT_EQ(0, Db().delete_EVENT_LOG2_CODE(100));
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM event_log2_code"));
}

TEST_F(DbRowsTest, VirusLogRows) {
    RawDb raw(m_path);
    // Rows are written directly, so they get numbers 1, 2 and 3 in order.
    raw.Exec("INSERT INTO virus_log (time, virus_name, status, file_name, scan_type) VALUES "
             "('2021-01-01 00:00:00', 'EICAR', 3, '/tmp/e', 4), ('2021-01-01 00:00:01', 'X', 2, '/tmp/x', 1), "
             "('2021-01-01 00:00:02', 'Y', 2, '/tmp/y', 2);");
    int n = 0;
    ASSERT_EQ(0, Db().select_VIRUS_LOG_count(n));
    EXPECT_EQ(3, n);
    int64_t nMax = 0;
    ASSERT_EQ(0, Db().select_VIRUS_LOG_max_no(nMax));
    EXPECT_EQ(3, nMax);
    VIRUS_LOG st {};
    ASSERT_EQ(0, Db().select_VIRUS_LOG_no(1, &st));
    EXPECT_STREQ("2021-01-01 00:00:00", st.time);
    EXPECT_STREQ("EICAR", st.virus_name);
    EXPECT_EQ(3, st.status);
    EXPECT_STREQ("/tmp/e", st.file_name);
    EXPECT_EQ(4, st.scan_type);
    // As with the event log, the count names how many of the lowest-numbered rows go: 1 and 2,
    // leaving 3.
    ASSERT_EQ(0, Db().delete_VIRUS_LOG(2));
    EXPECT_EQ("3", raw.One("SELECT group_concat(no) FROM virus_log"));
}

// The range readers: numbers above the first bound and up to the second, by
// number, at most the limit; the texts as the single-row readers cut them.
// Numbers past 2^31 and 2^32 are read and bound whole, not cut to 32 bits.
TEST_F(DbRowsTest, LogRowsReadByRange) {
    RawDb raw(m_path);
    // Texts longer than the readers' buffers, to check where the range readers cut them.
    const std::string strLongArgs(1100, 'a');
    const std::string strLongFile(2100, 'f');
    constexpr int64_t TWO_31 = int64_t{1} << 31;
    constexpr int64_t TWO_32_1 = (int64_t{1} << 32) + 1;  // 1 when cut to 32 bits
    // Each number is written to both tables with an explicit no; row 5 gets a NULL type and row 7
    // the long texts.
    for (int64_t nNo : {int64_t{3}, int64_t{5}, int64_t{7}, int64_t{9}, int64_t{2000000}, TWO_31, TWO_32_1}) {
        const std::string n = std::to_string(nNo);
        raw.Exec("INSERT INTO event_log2_code (no, time, level, type, code, args) VALUES (" + n + ", 't" + n +
                 "', 2, " + (nNo == 5 ? "NULL" : "'ty" + n + "'") + ", 'c" + n + "', '" +
                 (nNo == 7 ? strLongArgs : "a" + n) + "')");
        raw.Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" + n + ", 't" +
                 n + "', 'v" + n + "', 1, '" + (nNo == 7 ? strLongFile : "/f" + n) + "', 2)");
    }
    // Each case reads the numbers n with nAfter < n <= nLast in ascending order, at most nLimit of
    // them. For {2, 8, 2} the matches are 3, 5 and 7, and the limit keeps 3 and 5.
    struct Case {
        int64_t nAfter, nLast;
        int nLimit;
        std::vector<int64_t> nos;
    } const cases[] = {
        {0, 2000000, 64, {3, 5, 7, 9, 2000000}},
        {2000000, TWO_32_1, 64, {TWO_31, TWO_32_1}},
        {TWO_31 - 1, TWO_31, 64, {TWO_31}},
        {TWO_31, TWO_32_1 + 100, 64, {TWO_32_1}},
        {0, TWO_32_1, 64, {3, 5, 7, 9, 2000000, TWO_31, TWO_32_1}},
        {3, 9, 64, {5, 7, 9}},     // above the first bound, up to the second
        {2, 8, 2, {3, 5}},         // the limit
        {9, 1999999, 64, {}},      // a gap without rows
        {9, 2000000, 1, {2000000}},
        {2000000, 2000000, 64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nAfter) + ".." + std::to_string(c.nLast) + " limit " + std::to_string(c.nLimit));
        // Entry 99 lies in no case's expected list, so each passing case shows that the reader
        // cleared the vector before filling it.
        CDBAccess::EventLogRows events{{99, EVENT_LOG2_CODE{}}};  // a stale entry is dropped
        ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_range(c.nAfter, c.nLast, c.nLimit, events));
        CDBAccess::VirusLogRows viruses;
        ASSERT_EQ(0, Db().select_VIRUS_LOG_range(c.nAfter, c.nLast, c.nLimit, viruses));
        std::vector<int64_t> eventNos, virusNos;
        for (const auto& [nNo, st] : events) {
            eventNos.push_back(nNo);
            EVENT_LOG2_CODE stOne{};
            ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_no(nNo, &stOne));
            // Comparing every byte requires the range reader to fill each struct exactly as the
            // single-row reader fills a zeroed one, including the bytes past each text's end.
            EXPECT_EQ(0, std::memcmp(&stOne, &st, sizeof(st))) << nNo;
        }
        for (const auto& [nNo, st] : viruses) {
            virusNos.push_back(nNo);
            // Virus entries also carry their number inside the struct, and it must match the
            // pair's key.
            EXPECT_EQ(nNo, st.no);
            VIRUS_LOG stOne{};
            ASSERT_EQ(0, Db().select_VIRUS_LOG_no(nNo, &stOne));
            EXPECT_STREQ(stOne.time, st.time);
            EXPECT_STREQ(stOne.virus_name, st.virus_name);
            EXPECT_EQ(stOne.status, st.status);
            EXPECT_STREQ(stOne.file_name, st.file_name);
            EXPECT_EQ(stOne.scan_type, st.scan_type);
        }
        EXPECT_EQ(c.nos, eventNos);
        EXPECT_EQ(c.nos, virusNos);
    }
    CDBAccess::EventLogRows events;
    // Only row 7 lies in (6, 7]; its 1100-character args come back cut to 1023 characters.
    ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_range(6, 7, 1, events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::string(1023, 'a'), events[0].second.args);
    // The same vector is reused: its size is 1 again, so the earlier entry was replaced rather
    // than appended to.
    ASSERT_EQ(0, Db().select_EVENT_LOG2_CODE_range(4, 5, 1, events));
    ASSERT_EQ(1u, events.size());
    EXPECT_STREQ("", events[0].second.type);
    CDBAccess::VirusLogRows viruses;
    ASSERT_EQ(0, Db().select_VIRUS_LOG_range(6, 7, 1, viruses));
    ASSERT_EQ(1u, viruses.size());
    // The 2100-character file name comes back cut to 2048 characters.
    EXPECT_EQ(std::string(2048, 'f'), viruses[0].second.file_name);

    // A failed read keeps nothing.
    raw.Exec("DROP TABLE virus_log");
    // The vector is pre-filled so that an empty result can only come from the failing reader
    // clearing it.
    viruses.assign(1, {1, VIRUS_LOG{}});
    EXPECT_EQ(-1, Db().select_VIRUS_LOG_range(0, 10, 64, viruses));
    EXPECT_TRUE(viruses.empty());
}

TEST_F(DbRowsTest, ScanOptionDefaultsAndRoundTrip) {
    SCAN_OPTION st {};
    std::strcpy(st.extension, "untouched");
    // Row 1 holds the default options; the expected values below follow the order of the fields
    // listed in got.
    ASSERT_EQ(0, Db().select_SCAN_OPTION(1, &st));
    const int expected[] = {1, 0, 2, 1, 0, 0, 1, 80, 0, 60, 0, 0, 1000};
    const int got[] = {st.target,    st.extension_on, st.cure_option, st.compress_option, st.compress_use,
                       st.auto_cure, st.move_quarantine, st.cpu_usage, st.period_use,     st.period,
                       st.resume_use, st.filesize_use, st.filesize};
    EXPECT_EQ(std::vector<int>(std::begin(expected), std::end(expected)), std::vector<int>(std::begin(got), std::end(got)));
    EXPECT_STREQ("untouched", st.extension);  // the column is NULL

    SCAN_OPTION stMissing {};
    stMissing.target = 77;
    // A missing row fails and leaves the struct untouched, as target still being 77 shows.
    EXPECT_EQ(-1, Db().select_SCAN_OPTION(99, &stMissing));
    EXPECT_EQ(77, stMissing.target);

    SCAN_OPTION stNew {};
    stNew.target = 2;
    stNew.extension_on = 1;
    std::strcpy(stNew.extension, "exe;com");
    stNew.cure_option = 3;
    stNew.compress_use = 1;
    stNew.cpu_usage = 50;
    stNew.filesize = 5;
    // The default row is number 1, so the new row becomes number 2, as the maximum read next
    // confirms.
    ASSERT_EQ(0, Db().insert_SCAN_OPTION(&stNew));
    unsigned nMax = 0;
    ASSERT_EQ(0, Db().select_SCAN_OPTION_maxno(nMax));
    ASSERT_EQ(2u, nMax);
    SCAN_OPTION stRead {};
    ASSERT_EQ(0, Db().select_SCAN_OPTION(2, &stRead));
    EXPECT_STREQ("exe;com", stRead.extension);
    EXPECT_EQ(3, stRead.cure_option);
    EXPECT_EQ(1, stRead.compress_use);
    EXPECT_EQ(50, stRead.cpu_usage);

    // The update is keyed on no, so it must be set before the call.
    stRead.no = 2;
    stRead.auto_cure = 1;
    stRead.resume_use = 1;
    ASSERT_EQ(0, Db().update_SCAN_OPTION(&stRead));
    RawDb raw(m_path);
    // The changed fields are stored, while the extension read back earlier survives the update.
    EXPECT_EQ("1|1|exe;com", raw.One("SELECT auto_cure, resume_use, extension FROM scan_option WHERE no = 2"));
    ASSERT_EQ(0, Db().delete_SCAN_OPTION_no(2));
    // Only the default row is left.
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM scan_option"));
    // The row is gone: an update stores nothing and says so.
    EXPECT_EQ(-1, Db().update_SCAN_OPTION(&stRead));
}

TEST_F(DbRowsTest, ExclusionListsAsText) {
    // Each call stores one row per list value under the given type and setter.
    ASSERT_EQ(0, Db().insert_DMZ({"/tmp", "/var"}, 1, 1));
    ASSERT_EQ(0, Db().insert_DMZ({"exe", "com"}, 2, 2));
    ASSERT_EQ(0, Db().insert_DMZ({"/a/file"}, 3, 1));
    ASSERT_EQ(0, Db().insert_DMZ({"Mal.A", "Mal.B"}, 4, 2));
    // Types 1, 3 and 4 come back joined with '|' and type 2 with '/'; the count is the number of
    // values.
    struct Case {
        int nType;
        const char* szList;
        int nCount;
    } cases[] = {
        {1, "/tmp|/var", 2}, {2, "exe/com", 2}, {3, "/a/file", 1}, {4, "Mal.A|Mal.B", 2},
    };
    for (const auto& c : cases) {
        std::string strList = "stale";
        int nCount = -1;
        ASSERT_EQ(0, Db().select_DMZ(c.nType, strList, nCount)) << c.nType;
        EXPECT_EQ(c.szList, strList) << c.nType;
        EXPECT_EQ(c.nCount, nCount) << c.nType;
    }
    // Removing type 1 for setter 1 leaves nothing, and the read then overwrites the stale text
    // with "" and the count with 0.
    ASSERT_EQ(0, Db().delete_DMZ(1, 1));
    std::string strList = "stale";
    int nCount = -1;
    ASSERT_EQ(0, Db().select_DMZ(1, strList, nCount));
    EXPECT_EQ("", strList);
    EXPECT_EQ(0, nCount);
}

TEST_F(DbRowsTest, ExclusionsToTheScanJob) {
    ASSERT_EQ(0, Db().insert_DMZ({"/tmp", "/var"}, 1, 1));
    RawDb raw(m_path);
    // A row with a NULL value, written directly, to show that the callback is not called for it.
    raw.Exec("INSERT INTO dmz (type, value, whoset) VALUES (1, NULL, 1);");
    std::vector<std::string> seen;
    // This overload calls back once per stored value instead of joining them into one text.
    ASSERT_EQ(0, Db().select_DMZ(1, [&](int nType, const char* szValue) {
        EXPECT_EQ(1, nType);
        seen.push_back(szValue);
    }));
    EXPECT_EQ((std::vector<std::string>{"/tmp", "/var"}), seen);
}

// The other tests use types 1 to 4 and setters 1 and 2; types 0 and 5 and setters 0 and 3 are
// outside those, and both insert and delete must reject them.
TEST_F(DbRowsTest, ExclusionTypeAndSetterAreChecked) {
    struct Case {
        int nType, nWhoSet;
    } cases[] = {{0, 1}, {5, 1}, {1, 0}, {1, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(-1, Db().insert_DMZ({"x"}, c.nType, c.nWhoSet));
        EXPECT_EQ(-1, Db().delete_DMZ(c.nType, c.nWhoSet));
    }
    RawDb raw(m_path);
    // None of the rejected inserts stored anything.
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM dmz"));
    // An empty list is not an error.
    EXPECT_EQ(0, Db().insert_DMZ({}, 1, 1));
}

TEST_F(DbRowsTest, AllowedMalwareCountsAndOldest) {
    // The three counts are the type-4 rows in all, those of setter 1 and those of setter 2.
    int nAll = -1, n1 = -1, n2 = -1, nOld = -1;
    ASSERT_EQ(0, Db().select_AllowedMalwareCount(nAll, n1, n2));
    EXPECT_EQ(0, nAll + n1 + n2);
    ASSERT_EQ(0, Db().select_AllowedMalware_oldno(2, nOld));
    EXPECT_EQ(0, nOld);  // none of that setter
    // The dmz rows become 1 (/d, type 1), 2 and 3 (M1 and M2, setter 1) and 4 (M3, setter 2); the
    // type-1 row is left out of the counts.
    ASSERT_EQ(0, Db().insert_DMZ({"/d"}, 1, 2));
    ASSERT_EQ(0, Db().insert_DMZ({"M1", "M2"}, 4, 1));
    ASSERT_EQ(0, Db().insert_DMZ({"M3"}, 4, 2));
    ASSERT_EQ(0, Db().select_AllowedMalwareCount(nAll, n1, n2));
    EXPECT_EQ(3, nAll);
    EXPECT_EQ(2, n1);
    EXPECT_EQ(1, n2);
    // The oldest type-4 row of setter 2 is its only one, number 4; for setter 1 it is the lower of
    // 2 and 3.
    ASSERT_EQ(0, Db().select_AllowedMalware_oldno(2, nOld));
    EXPECT_EQ(4, nOld);
    ASSERT_EQ(0, Db().select_AllowedMalware_oldno(1, nOld));
    EXPECT_EQ(2, nOld);
    ASSERT_EQ(0, Db().delete_AllowedMalware_no(2));
    ASSERT_EQ(0, Db().select_AllowedMalwareCount(nAll, n1, n2));
    EXPECT_EQ(2, nAll);
}

TEST_F(DbRowsTest, InfoRowFields) {
    char szPath[64] = {};
    // Row 1 holds the default quarantine path; the buffer size bounds what is copied.
    ASSERT_EQ(0, Db().select_INFO_quarantine_path(1, szPath, sizeof(szPath)));
    EXPECT_STREQ("/opt/Talvenor/q8meridel/quarantine", szPath);
    // The update names no row number, yet the read of row 1 below shows the change.
    ASSERT_EQ(0, Db().update_INFO_quarantine_path("/srv/q"));
    char szNew[64] = {};
    ASSERT_EQ(0, Db().select_INFO_quarantine_path(1, szNew, sizeof(szNew)));
    EXPECT_STREQ("/srv/q", szNew);
    // No info row 2 exists, so the read fails.
    EXPECT_EQ(-1, Db().select_INFO_quarantine_path(2, szNew, sizeof(szNew)));

    bool b = false;
    ASSERT_EQ(0, Db().select_scan_available(b));
    EXPECT_TRUE(b);
    ASSERT_EQ(0, Db().update_INFO_scan_vailable(0));
    ASSERT_EQ(0, Db().select_scan_available(b));
    EXPECT_FALSE(b);

    int n = -1;
    ASSERT_EQ(0, Db().select_INFO_quarantine_update(n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, Db().update_INFO_quarantine_update(1));
    ASSERT_EQ(0, Db().select_INFO_quarantine_update(n));
    EXPECT_EQ(1, n);
}

TEST_F(DbRowsTest, QuarantineRowsAndSizesBeyondTwoGigabytes) {
    RawDb raw(m_path);
    // The first size does not fit a signed 32-bit int; the second row leaves every text NULL.
    raw.Exec("INSERT INTO quarantine (time, file_time, file_name, file_path, file_size, userid, groupid, virus_name, "
             "status, target, backup_file, permission, encode) VALUES ('2021-01-01 00:00:00', '2020-12-31 23:59:59', "
             "'big.iso', '/data', 3000000000, 'root', 'wheel', 'EICAR', 1, 2, 'q1', 'rw-r--r--', 'EUC-KR'), "
             "(NULL, NULL, NULL, NULL, 2000000000, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL);");
    QUARANTINE st {};
    ASSERT_EQ(0, Db().select_QUARANTINE(1, &st));
    EXPECT_STREQ("2020-12-31 23:59:59", st.file_time);
    EXPECT_STREQ("big.iso", st.file_name);
    // The size is read whole, beyond 2^31.
    EXPECT_EQ(3000000000, st.file_size);
    EXPECT_STREQ("wheel", st.groupid);
    EXPECT_EQ(2, st.target);
    EXPECT_STREQ("q1", st.backup_file);
    EXPECT_STREQ("rw-r--r--", st.permission);
    EXPECT_STREQ("EUC-KR", st.encode);
    // NULL texts leave the fields as they were.
    ASSERT_EQ(0, Db().select_QUARANTINE(2, &st));
    EXPECT_STREQ("EUC-KR", st.encode);
    EXPECT_EQ(2000000000, st.file_size);

    int64_t lSum = 0;
    ASSERT_EQ(0, Db().select_QUARANTINE_size_sum(lSum));
    // 3000000000 + 2000000000: the sum is only correct if it is kept in 64 bits.
    EXPECT_EQ(5000000000, lSum);
    ASSERT_EQ(0, Db().delete_QUARANTINE_no(1));
    ASSERT_EQ(0, Db().delete_QUARANTINE_no(2));
    lSum = -1;
    ASSERT_EQ(0, Db().select_QUARANTINE_size_sum(lSum));
    // The sum of an empty table is 0, overwriting the -1 set before the call.
    EXPECT_EQ(0, lSum);
}

// The quarantine's running total is the sum of its rows' weights after every
// way a row is added, weighed or removed: the daemon's accessors, and another
// connection (a console, the sqlite3 program) changing rows directly.
TEST_F(DbRowsTest, TheQuarantineTotalIsTheRowsSumWhoeverChangesThem) {
    const std::string folder = m_tmp / "quarantine";
    // The folder must be new, and it becomes the quarantine path, so backup copies are looked up
    // inside it.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, Db().update_INFO_quarantine_path(folder.c_str()));
    WriteFile(folder + "/ORG_copy", std::string(10000, 'x'));
    // The copy's allocated size depends on the filesystem, so the expected totals use st_blocks *
    // 512 rather than 10000.
    struct stat stCopy {};
    ASSERT_EQ(0, ::stat((folder + "/ORG_copy").c_str(), &stCopy));
    RawDb raw(m_path);
    // total reads the stored running total, while sum computes it from the rows; every step must
    // agree with both.
    auto total = [this] {
        int64_t lTotal = -1;
        EXPECT_EQ(0, Db().select_QUARANTINE_weight_total(lTotal));
        return lTotal;
    };
    auto sum = [this] {
        int64_t lSum = -1;
        EXPECT_EQ(0, Db().select_QUARANTINE_size_sum(lSum));
        return lSum;
    };
    // Builds a row whose backup file name, ORG_row, has no file in the folder.
    auto row = [](int64_t size, int64_t weight) {
        st_QUARANTINE st{};
        std::strcpy(st.file_name, "f");
        std::strcpy(st.backup_file, "ORG_row");
        st.file_size = size;
        st.backup_disk_size = weight;  // below 0: not weighed (NULL)
        return st;
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        int64_t expected;  // the sum after the step
    } const steps[] = {
        {"a new database", [] {}, 0},
        {"a copy's row", [&] { ASSERT_EQ(0, Db().insert_QUARANTINE(row(5000, 4096))); }, 4096},
        {"a row of an older installation, not weighed",
         [&] { raw.Exec("INSERT INTO quarantine (file_size, backup_file) VALUES (70000, 'ORG_copy')"); }, 74096},
        {"a row with a weight below 0 counts 0",
         [&] { raw.Exec("INSERT INTO quarantine (file_size, backup_disk_size) VALUES (9, -5)"); }, 74096},
        {"its size changed by hand",
         [&] { raw.Exec("UPDATE quarantine SET file_size = 80000 WHERE backup_file = 'ORG_copy'"); }, 84096},
        {"weighed by its copy",
         [&] {
             // Only the ORG_copy row is weighed, by its copy's allocated bytes, which replace its
             // file size of 80000 in the sum; the row with weight -5 still counts 0.
             int n = 0;
             ASSERT_EQ(0, Db().update_QUARANTINE_weights(n));
             EXPECT_EQ(1, n);
         },
         4096 + stCopy.st_blocks * 512},
        {"a batch of rows", [&] {
             // Three rows of weight 100 are added at once, raising 4096 to 4396.
             CRowQueue<st_QUARANTINE> queue;
             for (int i = 0; i < 3; ++i) queue.Push(row(1, 100));
             ASSERT_EQ(0, Db().insert_QUARANTINE(queue, 10));
         },
         4396 + stCopy.st_blocks * 512},
        {"a weight changed by hand", [&] { raw.Exec("UPDATE quarantine SET backup_disk_size = 1000 WHERE no = 1"); },
         1300 + stCopy.st_blocks * 512},
        {"a restored row", [&] { ASSERT_EQ(0, Db().delete_QUARANTINE_no(1)); }, 300 + stCopy.st_blocks * 512},
        {"the trim's two oldest", [&] { ASSERT_EQ(0, Db().delete_QUARANTINE(2)); }, 300},
        {"a row deleted by hand", [&] { raw.Exec("DELETE FROM quarantine WHERE no = (SELECT MAX(no) FROM quarantine)"); },
         200},
        {"every row deleted by hand", [&] { raw.Exec("DELETE FROM quarantine"); }, 0},
    };
    // Rows are numbered 1 (weight 4096), 2 (ORG_copy), 3 (weight -5) and 4 to 6 (the batch). After
    // row 1 goes, the trim of two removes rows 2 and 3, leaving the batch's 300.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(step.expected, sum());
        EXPECT_EQ(step.expected, total());
    }

    // Its own row changed or removed by hand: counted afresh from the rows,
    // which q8mdd does at its start; without its row there is no total to read.
    ASSERT_EQ(0, Db().insert_QUARANTINE(row(1, 777)));
    // The stored total is made wrong on purpose; the recount below rebuilds it from the only
    // remaining row, weight 777.
    raw.Exec("UPDATE quarantine_weight SET total = 5");
    ASSERT_EQ(0, Db().update_QUARANTINE_weight_total());
    EXPECT_EQ(777, total());
    raw.Exec("DELETE FROM quarantine_weight");
    int64_t lTotal = 0;
    // With its row deleted there is no total, and the read fails rather than answering 0.
    EXPECT_EQ(-1, Db().select_QUARANTINE_weight_total(lTotal));
    // The recount also recreates the missing row.
    ASSERT_EQ(0, Db().update_QUARANTINE_weight_total());
    EXPECT_EQ(777, total());
}

TEST_F(DbRowsTest, NoConnectionFailsEveryAccessor) {
    // The file lies in a folder that does not exist, so no connection can be made, and each
    // accessor below must fail with -1.
    CDBAccess db(m_tmp / "nofolder/q8md.db");
    int n = 0;
    SCAN_OPTION st {};
    std::string s;
    EXPECT_EQ(-1, db.insert_EVENT_LOG2_CODE(nullptr, 1, "", "1", nullptr));
    EXPECT_EQ(-1, db.select_EVENT_LOG2_CODE_count(n));
    CDBAccess::EventLogRows events;
    EXPECT_EQ(-1, db.select_EVENT_LOG2_CODE_range(0, 10, 10, events));
    EXPECT_EQ(-1, db.select_SCAN_OPTION(1, &st));
    EXPECT_EQ(-1, db.select_DMZ(1, s, n));
    EXPECT_EQ(-1, db.insert_DMZ({"x"}, 1, 1));
    EXPECT_EQ(-1, db.delete_AllowedMalware_no(1));
}

}  // namespace
