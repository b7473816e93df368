// The incremental log collections (requests 108 and 206 over the event log,
// 110 over the virus log): which rows each reply carries and which position
// it stores, over gaps, rows without a type, the text limit and odd stored
// positions.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/core/base64.h"
#include "daemon/msg/msg_kol_event_log.h"
#include "daemon/msg/msg_kol_virus_log.h"
#include "daemon/msg/msg_rux_event_log.h"
#include "daemon/msg/tests/console_msg_fixture.h"

namespace {

using q8test::Int32;
using q8test::MsgReply;

// ---- event log ----

enum class EvKind { Typed, NullType, EmptyType, UnknownCode, Big };

struct EvRow {
    int64_t no;
    EvKind kind = EvKind::Typed;
};

// Arguments that name their row; a big row's are padded to 600 bytes, so a
// request-108 entry takes 663 bytes and a request-206 entry 837.
std::string EvArgs(const EvRow& r) {
    std::string s = "r" + std::to_string(r.no);
    if (r.kind == EvKind::Big) s.resize(600, 'a');
    return s;
}

std::string EvTime(int64_t nNo) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "2024-05-17 10:00:%02d", static_cast<int>(nNo % 60));
    return sz;
}

std::string EvCode(const EvRow& r) { return r.kind == EvKind::UnknownCode ? "2028" : "4002"; }

// The entry each request makes of a row.
std::string KolEntry(const EvRow& r) {
    return EvTime(r.no) + "#Manual Update completed. (Updated: " + EvArgs(r) + ")#12902|";
}

std::string RuxEntry(const EvRow& r) {
    const std::string strArgs = EvArgs(r);
    char szB64[1100] = {};
    EXPECT_NE(BASE64_ENCODE_NO_ROOM, Base64Encode(strArgs.data(), strArgs.size(), szB64, sizeof(szB64)));
    return EvTime(r.no) + "#INFO#12902#" + EvCode(r) + "#" + szB64 + "|";
}

constexpr int KOL = 108;
constexpr int RUX = 206;

struct EvStep {
    int nRequest;           // 108 or 206
    std::vector<int64_t> sent;  // numbers of the rows the reply carries, in order
    std::string strPosition;
};

struct EvCase {
    const char* szWhy;
    std::vector<EvRow> rows;
    const char* szStart;  // the stored position before the first request
    std::vector<EvStep> steps;
};

std::vector<EvRow> Range(int64_t nFirst, int64_t nLast, EvKind kind = EvKind::Typed) {
    std::vector<EvRow> v;
    for (int64_t i = nFirst; i <= nLast; ++i) v.push_back({i, kind});
    return v;
}

// Rows, or row numbers, one list after the other.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big typed rows at the even numbers 2..80, rows without a type (NULL and
// empty in turn) at the odd numbers between them.
std::vector<EvRow> BigEvenUntypedOdd() {
    std::vector<EvRow> v;
    for (int i = 1; i <= 80; ++i) {
        v.push_back({i, i % 2 == 0 ? EvKind::Big : (i % 4 == 1 ? EvKind::NullType : EvKind::EmptyType)});
    }
    return v;
}

std::vector<int64_t> Evens(int64_t nFirst, int64_t nLast) {
    std::vector<int64_t> v;
    for (int64_t i = nFirst; i <= nLast; i += 2) v.push_back(i);
    return v;
}

std::vector<int64_t> Seq(int64_t nFirst, int64_t nLast) {
    std::vector<int64_t> v;
    for (int64_t i = nFirst; i <= nLast; ++i) v.push_back(i);
    return v;
}

class LogWalkTest : public q8test::ConsoleMsgTest {
protected:
    std::string InstallConf() const override { return "InstallPath=" + m_tmp.path() + "\nLanguage=en_us\n"; }

    void AddEvents(const std::vector<EvRow>& rows) {
        Raw().Exec("BEGIN");
        for (const EvRow& r : rows) {
            std::string strType = "'12902'";
            if (r.kind == EvKind::NullType) strType = "NULL";
            if (r.kind == EvKind::EmptyType) strType = "''";
            Raw().Exec("INSERT INTO event_log2_code (no, time, level, type, code, args) VALUES (" +
                       std::to_string(r.no) + ", '" + EvTime(r.no) + "', 1, " + strType + ", '" + EvCode(r) +
                       "', '" + EvArgs(r) + "')");
        }
        Raw().Exec("COMMIT");
    }
    std::string EventPosition() {
        return Raw().One("SELECT value FROM rux_info WHERE name = 'event_log2_code_index'");
    }
    std::string VirusPosition() { return Raw().One("SELECT virus_log_index FROM kol_info"); }
};

TEST_F(LogWalkTest, EventRowsSentAndPositionsStored) {
    const EvCase cases[] = {
        {"empty table", {}, "0", {{KOL, {}, "0"}, {RUX, {}, "0"}}},
        {"rows 5 to 9 without 6 and 7", Range(5, 5) + Range(8, 9), "4", {{KOL, {5, 8, 9}, "9"}, {KOL, {}, "9"}}},
        {"rows without a type and an unknown code",
         {{1}, {2, EvKind::NullType}, {3, EvKind::EmptyType}, {4, EvKind::UnknownCode}, {5}},
         "0",
         {{KOL, {1, 5}, "5"}}},
        {"the platform has no catalogue",
         {{1}, {2, EvKind::NullType}, {3, EvKind::EmptyType}, {4, EvKind::UnknownCode}, {5}},
         "0",
         {{RUX, {1, 4, 5}, "5"}}},
        {"position inside a gap", Range(1, 2) + Range(10, 11), "5", {{RUX, {10, 11}, "11"}, {KOL, {}, "11"}}},
        {"position past the highest row", Range(1, 3), "10", {{KOL, {}, "10"}, {RUX, {}, "10"}}},
        {"position below zero", Range(1, 3), "-5", {{KOL, {1, 2, 3}, "3"}}},
        {"position empty", Range(1, 2), "", {{RUX, {1, 2}, "2"}}},
        {"only rows without a type", Range(1, 4, EvKind::NullType) + Range(5, 7, EvKind::EmptyType), "0",
         {{KOL, {}, "7"}, {RUX, {}, "7"}}},
        // 28 console entries of 663 bytes pass 18000; 22 platform entries of 837.
        {"text limit, console first", BigEvenUntypedOdd(), "0",
         {{KOL, Evens(2, 56), "56"}, {RUX, Evens(58, 80), "80"}, {KOL, {}, "80"}}},
        {"text limit, platform first", BigEvenUntypedOdd(), "0",
         {{RUX, Evens(2, 44), "44"}, {KOL, Evens(46, 80), "80"}, {RUX, {}, "80"}}},
        {"text limit reached before a gap", Range(1, 30, EvKind::Big) + Range(1000, 1000), "0",
         {{KOL, Seq(1, 28), "28"}, {KOL, {29, 30, 1000}, "1000"}, {KOL, {}, "1000"}}},
        // Numbers and positions past 2^31 and 2^32 are neither cut nor wrapped.
        {"numbers past 2^31 and 2^32", Range(2147483646, 2147483650) + Range(4294967296, 4294967297), "2147483646",
         {{KOL, Seq(2147483647, 2147483650) + Seq(4294967296, 4294967297), "4294967297"}, {RUX, {}, "4294967297"}}},
        {"text limit across 2^31", Range(2147483630, 2147483669, EvKind::Big), "2147483629",
         {{KOL, Seq(2147483630, 2147483657), "2147483657"},
          {RUX, Seq(2147483658, 2147483669), "2147483669"},
          {KOL, {}, "2147483669"}}},
    };
    for (const EvCase& c : cases) {
        SCOPED_TRACE(c.szWhy);
        Raw().Exec("DELETE FROM event_log2_code");
        AddEvents(c.rows);
        Raw().Exec(std::string("UPDATE rux_info SET value = '") + c.szStart + "' WHERE name = 'event_log2_code_index'");
        int nStep = 0;
        for (const EvStep& s : c.steps) {
            SCOPED_TRACE("request " + std::to_string(++nStep));
            std::string strText;
            for (int64_t nNo : s.sent) {
                EvRow row{nNo};
                for (const EvRow& r : c.rows) {
                    if (r.no == nNo) row = r;
                }
                strText += s.nRequest == KOL ? KolEntry(row) : RuxEntry(row);
            }
            const MsgReply r = s.nRequest == KOL ? Send<CMsgKolEventLog>(KOL) : Send<CMsgRuxEventLog>(RUX);
            EXPECT_EQ(static_cast<int>(s.sent.size()), r.Int(0));
            EXPECT_EQ(Int32(static_cast<int32_t>(s.sent.size())) + strText, r.body);
            EXPECT_EQ(s.strPosition, EventPosition());
        }
    }
}

// ---- virus log ----

struct VirusRow {
    int64_t no;
    bool bBig = false;  // a 1900-byte file name: a 1920-byte record
};

std::string VirusTime(int64_t nNo) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "T%04lld", static_cast<long long>(nNo));
    return sz;
}

std::string VirusFile(const VirusRow& r) {
    std::string s = "/f" + std::to_string(r.no);
    if (r.bBig) s.resize(1900, 'p');
    return s;
}

std::string VirusRecord(const VirusRow& r) {
    return VirusTime(r.no) + "\x02V\x02" + "1011\x02" + VirusFile(r) + "\x02" + "50001\x03";
}

struct VirusStep {
    std::vector<int64_t> sent;
    std::string strPosition;
};

struct VirusCase {
    const char* szWhy;
    std::vector<VirusRow> rows;
    int64_t nStart;
    std::vector<VirusStep> steps;
};

std::vector<VirusRow> VirusRange(int64_t nFirst, int64_t nLast, int nStep = 1, bool bBig = false) {
    std::vector<VirusRow> v;
    for (int64_t i = nFirst; i <= nLast; i += nStep) v.push_back({i, bBig});
    return v;
}

TEST_F(LogWalkTest, VirusRowsSentAndPositionsStored) {
    const VirusCase cases[] = {
        {"empty table", {}, 0, {{{}, "0"}}},
        {"position 0 starts at the first row", VirusRange(1, 3), 0, {{{1, 2, 3}, "4"}, {{}, "4"}}},
        {"rows 5 to 9 without 6 and 7", VirusRange(5, 5) + VirusRange(8, 9), 5, {{{5, 8, 9}, "10"}}},
        {"position inside a gap", VirusRange(1, 2) + VirusRange(10, 11), 5, {{{10, 11}, "12"}}},
        {"position past the highest row", VirusRange(1, 3), 10, {{{}, "10"}}},
        {"position just after the highest row", VirusRange(1, 3), 4, {{{}, "4"}}},
        {"position below zero", VirusRange(1, 3), -3, {{{1, 2, 3}, "4"}}},
        // Ten 1920-byte records pass 18000.
        {"text limit over odd rows", VirusRange(1, 39, 2, true), 0,
         {{{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}, "20"}, {{21, 23, 25, 27, 29, 31, 33, 35, 37, 39}, "40"}, {{}, "40"}}},
        {"text limit reached before a gap", VirusRange(1, 11, 1, true) + VirusRange(500, 500), 1,
         {{Seq(1, 10), "11"}, {{11, 500}, "501"}, {{}, "501"}}},
        // Numbers and positions past 2^31 and 2^32 are neither cut nor wrapped:
        // each row goes once, then nothing.
        {"numbers past 2^31", VirusRange(2147483646, 2147483650), 0,
         {{Seq(2147483646, 2147483650), "2147483651"}, {{}, "2147483651"}}},
        {"position at 2^31 - 1", VirusRange(2147483646, 2147483650), 2147483647,
         {{Seq(2147483647, 2147483650), "2147483651"}, {{}, "2147483651"}}},
        {"text limit across 2^31", VirusRange(2147483640, 2147483651, 1, true), 0,
         {{Seq(2147483640, 2147483649), "2147483650"}, {{2147483650, 2147483651}, "2147483652"}, {{}, "2147483652"}}},
        {"numbers past 2^32", VirusRange(4294967295, 4294967297), 4294967296,
         {{{4294967296, 4294967297}, "4294967298"}, {{}, "4294967298"}}},
    };
    for (const VirusCase& c : cases) {
        SCOPED_TRACE(c.szWhy);
        Raw().Exec("DELETE FROM virus_log");
        Raw().Exec("BEGIN");
        for (const VirusRow& r : c.rows) {
            Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" +
                       std::to_string(r.no) + ", '" + VirusTime(r.no) + "', 'V', 1, '" + VirusFile(r) + "', 2)");
        }
        Raw().Exec("COMMIT");
        Raw().Exec("UPDATE kol_info SET virus_log_index = " + std::to_string(c.nStart));
        int nStep = 0;
        for (const VirusStep& s : c.steps) {
            SCOPED_TRACE("request " + std::to_string(++nStep));
            std::string strText;
            for (int64_t nNo : s.sent) {
                VirusRow row{nNo};
                for (const VirusRow& r : c.rows) {
                    if (r.no == nNo) row = r;
                }
                strText += VirusRecord(row);
            }
            const MsgReply r = Send<CMsgKolVirusLog>(110);
            EXPECT_EQ(static_cast<int>(s.sent.size()), r.Int(0));
            EXPECT_EQ(Int32(static_cast<int32_t>(s.sent.size())) + strText, r.body);
            EXPECT_EQ(s.strPosition, VirusPosition());
        }
    }
}

// ---- trimmed gaps ----

// Counts the statements run on one connection while it lives.
class StatementCounter {
public:
    explicit StatementCounter(sqlite3* db) : m_db(db) {
        EXPECT_EQ(SQLITE_OK, sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &StatementCounter::OnStatement, this));
    }
    ~StatementCounter() { (void)sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    StatementCounter(const StatementCounter&) = delete;
    StatementCounter& operator=(const StatementCounter&) = delete;
    long Count() const { return m_nCount; }

private:
    static int OnStatement(unsigned, void* pSelf, void*, void*) {
        ++static_cast<StatementCounter*>(pSelf)->m_nCount;
        return 0;
    }
    sqlite3* m_db;
    long m_nCount = 0;
};

// A walk crosses a gap of two million numbers (the oldest rows trimmed, or
// rows trimmed between two collections) with a handful of statements, not
// one statement per number; rows and positions are as over a small gap.
TEST_F(LogWalkTest, TrimmedGapIsCrossedInOneRead) {
    constexpr int GAP_END = 2000000;
    struct Case {
        const char* szWhy;
        int nRequest;
        std::vector<int> rows;  // row numbers present
        int nStart;
        std::vector<int> sent;
        std::string strPosition;
    } const cases[] = {
        {"console, rows between collections trimmed", KOL, {1, 2, GAP_END + 1, GAP_END + 3}, 2,
         {GAP_END + 1, GAP_END + 3}, std::to_string(GAP_END + 3)},
        {"platform, the oldest rows trimmed", RUX, {GAP_END + 5}, 0, {GAP_END + 5}, std::to_string(GAP_END + 5)},
        {"virus log, rows between collections trimmed", 110, {1, 2, GAP_END + 1, GAP_END + 3}, 3,
         {GAP_END + 1, GAP_END + 3}, std::to_string(GAP_END + 4)},
        {"virus log, the oldest rows trimmed", 110, {GAP_END + 5}, 0, {GAP_END + 5}, std::to_string(GAP_END + 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhy);
        Raw().Exec("DELETE FROM event_log2_code; DELETE FROM virus_log;");
        std::string strText;
        if (c.nRequest == 110) {
            for (int nNo : c.rows) {
                Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" +
                           std::to_string(nNo) + ", '" + VirusTime(nNo) + "', 'V', 1, '" + VirusFile({nNo}) +
                           "', 2)");
            }
            for (int nNo : c.sent) strText += VirusRecord({nNo});
            Raw().Exec("UPDATE kol_info SET virus_log_index = " + std::to_string(c.nStart));
        } else {
            std::vector<EvRow> rows;
            for (int nNo : c.rows) rows.push_back({nNo});
            AddEvents(rows);
            for (int nNo : c.sent) strText += c.nRequest == KOL ? KolEntry({nNo}) : RuxEntry({nNo});
            Raw().Exec("UPDATE rux_info SET value = '" + std::to_string(c.nStart) +
                       "' WHERE name = 'event_log2_code_index'");
        }
        MsgReply r;
        long nStatements = 0;
        {
            // The handlers run on this thread, so on this thread's connection.
            StatementCounter counter(m_db->ConnectDB());
            if (c.nRequest == KOL) r = Send<CMsgKolEventLog>(KOL);
            else if (c.nRequest == RUX) r = Send<CMsgRuxEventLog>(RUX);
            else r = Send<CMsgKolVirusLog>(110);
            nStatements = counter.Count();
        }
        EXPECT_EQ(Int32(static_cast<int32_t>(c.sent.size())) + strText, r.body);
        EXPECT_EQ(c.strPosition, c.nRequest == 110 ? VirusPosition() : EventPosition());
        // Bounds, position, stamp, one range read and the stored position.
        EXPECT_LE(nStatements, 10);
    }
}

}  // namespace
