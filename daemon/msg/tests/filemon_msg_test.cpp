// The real-time monitor's requests (140-158, 180) against a database in a
// temporary folder: reply sizes that never change, lists within their fields,
// rows in the database before their reply (queued for the batch writer only
// when the database cannot take them) and what a request may not do.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/db_log_adapter.h"
#include "daemon/core/hand_over.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/string_util.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/core/time_util.h"
#include "daemon/msg/msg_filemon_get_allowed_malware_lists.h"
#include "daemon/msg/msg_filemon_get_dmz.h"
#include "daemon/msg/msg_filemon_get_quarantine.h"
#include "daemon/msg/msg_filemon_get_realtime_config.h"
#include "daemon/msg/msg_filemon_get_scan_available.h"
#include "daemon/msg/msg_filemon_set_event_log.h"
#include "daemon/msg/msg_filemon_set_realtime_state.h"
#include "daemon/msg/msg_filemon_set_statistics.h"
#include "daemon/msg/msg_filemon_set_virus_log.h"
#include "daemon/msg/msg_system_info_get.h"

namespace {

using q8test::RawDb;

// A handler on the test's database (null for "no database"), logger and pool.
template <typename T>
class CWired : public T {
public:
    CWired(CDBAccess* pDB, CLog* pLog, CQueuePool* pPool) {
        this->m_pDBAccess = pDB;
        this->m_pLog = pLog;
        if constexpr (requires { this->m_pQueuePool; }) this->m_pQueuePool = pPool;
    }
};

struct SReply {
    int32_t nSize = 0;
    std::string strBody;  // exactly nSize bytes
    int32_t Int(size_t nOffset) const {
        int32_t n = 0;
        if (nOffset + 4 <= strBody.size()) std::memcpy(&n, strBody.data() + nOffset, 4);
        return n;
    }
};

std::string IntBytes(int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

// A body of nSize zero bytes with texts put at their offsets.
std::string Fields(size_t nSize, std::initializer_list<std::pair<size_t, std::string>> fields) {
    std::string s(nSize, '\0');
    for (const auto& [nOffset, strText] : fields) s.replace(nOffset, strText.size(), strText);
    return s;
}

class FileMonMsgTest : public q8test::DbTest {
protected:
    void SetUp() override {
        PatchMeridel();
        m_log.SetDatabase(&m_adapter);
    }

    template <typename T>
    SReply Send(int nType, const std::string& strBody, bool bDatabase = true) {
        return SendTo<T>(bDatabase ? &Db() : nullptr, nType, strBody);
    }

    // The request handled on pDB's connections (null for "no database").
    template <typename T>
    SReply SendTo(CDBAccess* pDB, int nType, const std::string& strBody) {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        req->start = '#';
        req->type = nType;
        std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
        req->size = static_cast<int32_t>(strBody.size());
        CWired<T> msg(pDB, &m_log, &m_pool);
        msg.Run(req.get(), rep.get());
        EXPECT_EQ('#', rep->start);
        const int32_t nRepType = rep->type;
        EXPECT_EQ(nType + 1, nRepType);
        SReply r;
        r.nSize = rep->size;
        EXPECT_GE(r.nSize, 0);
        EXPECT_LE(r.nSize, PACKET_MAX_BODY);
        r.strBody.assign(rep->body, static_cast<size_t>(std::clamp<int32_t>(r.nSize, 0, PACKET_MAX_BODY)));
        return r;
    }

    std::vector<std::string> Rows(const std::string& sql) {
        RawDb raw(m_path);
        return raw.Rows(sql);
    }
    void Exec(const std::string& sql) {
        RawDb raw(m_path);
        raw.Exec(sql);
    }
    // n allowed-malware or exclusion rows whose values joined give exactly nBytes.
    void FillList(int nType, size_t nBytes, size_t nEntry = 100) {
        RawDb raw(m_path);
        raw.Exec("BEGIN");
        size_t nLeft = nBytes;
        int i = 0;
        while (nLeft > 0) {
            const size_t nThis = std::min(nEntry, nLeft);
            std::string v(nThis, static_cast<char>('a' + i % 26));
            raw.Exec("INSERT INTO dmz (type, value, whoset) VALUES (" + std::to_string(nType) + ", '" + v + "', 1)");
            nLeft -= nThis;
            if (nLeft > 0) --nLeft;  // the separator before the next entry
            ++i;
        }
        raw.Exec("COMMIT");
    }

    CLog m_log{m_tmp.path(), 0, 10, PRODUCT_TYPE_MERIDEL};
    CDBLogAdapter m_adapter{Db()};
    CQueuePool m_pool;
};

TEST_F(FileMonMsgTest, RealtimeConfigIsTheRowInColumnOrderOrNothing) {
    Exec("UPDATE realtime SET realtime_on=1, realtime_auto_restart=2, realtime_on_check_interval=3, "
         "realtime_target=4, realtime_cure_option=5, realtime_runningprocess_cure_option=6, realtime_auto_cure=7, "
         "realtime_move_quarantine=8, realtime_compress_use=9, decoy_on=10, decoy_cure_option=11, "
         "decoy_runningprocess_cure_option=12, decoy_auto_cure=13, decoy_move_quarantine=14 WHERE no=1");
    SReply r = Send<CMsgFileMonGetRealTimeConfig>(140, "");
    ASSERT_EQ(56, r.nSize);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(i + 1, r.Int(4 * i)) << "column " << i;

    // A row that cannot be read is no row of zeros: the reply has no body.
    for (bool bDatabase : {false, true}) {
        if (bDatabase) Exec("DELETE FROM realtime");
        r = Send<CMsgFileMonGetRealTimeConfig>(140, "", bDatabase);
        EXPECT_EQ(0, r.nSize) << bDatabase;
    }
}

TEST_F(FileMonMsgTest, DmzListsAreJoinedByTypeAndCutBetweenEntries) {
    Exec("INSERT INTO dmz (type, value, whoset) VALUES (1, '/tmp', 1), (2, 'tmp', 1), (1, '/var', 2), "
         "(3, 'core', 1), (2, 'log', 1)");
    struct Case {
        int32_t nType;
        std::string strText;
        int32_t nCount;
    };
    const Case cases[] = {{1, "/tmp|/var", 2}, {2, "tmp/log", 2}, {3, "core", 1}, {7, "", 0}};
    for (const Case& c : cases) {
        const SReply r = Send<CMsgFileMonGetDMZ>(142, IntBytes(c.nType));
        EXPECT_EQ(0, r.Int(0)) << c.nType;
        EXPECT_EQ(1, r.Int(4)) << c.nType;
        EXPECT_EQ(c.nCount, r.Int(8)) << c.nType;
        EXPECT_EQ(c.strText, r.strBody.substr(12)) << c.nType;
        EXPECT_EQ(static_cast<int32_t>(12 + c.strText.size()), r.nSize);
    }
    // The use flag off: the list of the asked type is still returned.
    Exec("UPDATE info SET dmz_use = 0");
    SReply r = Send<CMsgFileMonGetDMZ>(142, IntBytes(1));
    EXPECT_EQ(0, r.Int(4));
    EXPECT_EQ("/tmp|/var", r.strBody.substr(12));

    r = Send<CMsgFileMonGetDMZ>(142, IntBytes(1), false);
    EXPECT_EQ(12, r.nSize);
    EXPECT_EQ(16, r.Int(0));
}

TEST_F(FileMonMsgTest, ALongDmzListComesInPartsOfWholeEntries) {
    // 201 folders of 99 characters and their separators: 20,099 bytes.
    std::vector<std::string> want;
    RawDb raw(m_path);
    raw.Exec("BEGIN");
    for (int i = 0; i < 201; ++i) {
        char sz[8];
        std::snprintf(sz, sizeof sz, "%03d", i);
        want.push_back("/" + std::string(95, 'd') + sz);
        raw.Exec("INSERT INTO dmz (type, value, whoset) VALUES (1, '" + want.back() + "', 1)");
    }
    raw.Exec("COMMIT");
    std::vector<std::string> got;
    int32_t nFirst = 0;
    for (int nPart = 0; nPart < 5; ++nPart) {
        const SReply r = Send<CMsgFileMonGetDMZ>(142, IntBytes(1) + IntBytes(nFirst));
        ASSERT_LE(r.nSize, 12 + 19998) << "whole entries never fill the field to its end";
        const std::string text = r.strBody.substr(12);
        std::vector<std::string> pieces;
        SplitString(pieces, text, "|");
        EXPECT_EQ(r.Int(8), static_cast<int32_t>(pieces.size())) << "count of part " << nPart;
        got.insert(got.end(), pieces.begin(), pieces.end());
        nFirst += r.Int(8);
        if (r.Int(0) == 0) break;
        ASSERT_EQ(64, r.Int(0)) << "more follow";
        ASSERT_GT(r.Int(8), 0);
    }
    EXPECT_EQ(want, got) << "every entry whole, once, in order";

    // A body of four bytes is the first part; a start past the end is an empty list.
    SReply r = Send<CMsgFileMonGetDMZ>(142, IntBytes(1));
    EXPECT_EQ(64, r.Int(0));
    EXPECT_EQ(want[0], r.strBody.substr(12, want[0].size()));
    EXPECT_NE('|', r.strBody.back()) << "never ends in a separator";
    for (int32_t nStart : {201, 5000, INT32_MAX}) {
        r = Send<CMsgFileMonGetDMZ>(142, IntBytes(1) + IntBytes(nStart));
        EXPECT_EQ((std::vector<int32_t>{0, 1, 0}), (std::vector<int32_t>{r.Int(0), r.Int(4), r.Int(8)})) << nStart;
        EXPECT_EQ(12, r.nSize) << nStart;
    }
}

TEST_F(FileMonMsgTest, DmzEntriesThatCannotBeSplitBackAreLeftOut) {
    Exec("INSERT INTO dmz (type, value, whoset) VALUES (1, '/a|b', 1), (1, '/ok', 1), (1, '', 1), "
         "(2, 'x/y', 1), (2, 'tmp', 1), (3, 'core', 1), (1, '/" + std::string(20000, 'z') + "', 1)");
    struct Case {
        int32_t nType;
        std::string strText;
        int32_t nCount;
    };
    const Case cases[] = {{1, "/ok", 1}, {2, "tmp", 1}, {3, "core", 1}};
    for (const Case& c : cases) {
        const SReply r = Send<CMsgFileMonGetDMZ>(142, IntBytes(c.nType));
        EXPECT_EQ(0, r.Int(0)) << c.nType;
        EXPECT_EQ(c.nCount, r.Int(8)) << c.nType;
        EXPECT_EQ(c.strText, r.strBody.substr(12)) << c.nType;
    }
}

TEST_F(FileMonMsgTest, QuarantinePathWithItsTerminator) {
    ASSERT_EQ(0, Db().update_INFO_quarantine_path("/opt/q8/quarantine"));
    SReply r = Send<CMsgFileMonGetQuarantine>(144, "");
    EXPECT_EQ(19, r.nSize);
    EXPECT_EQ(std::string("/opt/q8/quarantine\0", 19), r.strBody);
    r = Send<CMsgFileMonGetQuarantine>(144, "", false);
    EXPECT_EQ(1, r.nSize);
    EXPECT_EQ(std::string(1, '\0'), r.strBody);
}

TEST_F(FileMonMsgTest, EventIndexOutsideTheTableWritesNothing) {
    const auto Count = [&] { return Rows("SELECT count(*) FROM event_log2_code").at(0); };
    const std::string before = Count();
    for (int32_t nIndex : {41, -1, INT32_MIN}) {
        const SReply r = Send<CMsgFileMonSetEventLog>(146, IntBytes(nIndex) + std::string(20, '\0'));
        EXPECT_EQ(4, r.nSize);
        EXPECT_EQ(-1, r.Int(0)) << nIndex;
    }
    EXPECT_EQ(before, Count());
    stLogEvent ev{};
    ASSERT_TRUE(CLog::GetEvent(21, PRODUCT_TYPE_MERIDEL, ev));
    const SReply r = Send<CMsgFileMonSetEventLog>(146, IntBytes(21) + std::string(20, '\0'));
    EXPECT_EQ(0, r.Int(0));
    const auto rows = Rows("SELECT level, type, code, args FROM event_log2_code ORDER BY no DESC LIMIT 1");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(std::to_string(ev.nLevel) + "|" + ev.szType + "|" + ev.szCode + "|NULL", rows[0]);
}

TEST_F(FileMonMsgTest, VirusLogRowsAreWrittenAsRealtimeDetectionsBeforeTheReply) {
    const auto Body = [](const std::string& strName, const std::string& strPath, int32_t nStatus) {
        std::string s = Fields(5124, {{0, strName.substr(0, 1024)}, {1024, strPath.substr(0, 4096)}});
        s.replace(5120, 4, IntBytes(nStatus));
        return s;
    };
    struct Case {
        const char* szWhat;
        std::string strBody;
        int32_t nResult;
    };
    const Case cases[] = {
        {"empty path", Body("EICAR", "", 3), -1},
        {"empty name", Body("", "/tmp/x", 3), -1},
        {"body cut before the path", Body("EICAR", "/tmp/x", 3).substr(0, 1024), -1},
        {"detection", Body("EICAR", "/tmp/x", 3), 0},
    };
    for (const Case& c : cases) {
        const SReply r = Send<CMsgFileMonSetVirusLog>(148, c.strBody);
        EXPECT_EQ(4, r.nSize) << c.szWhat;
        EXPECT_EQ(c.nResult, r.Int(0)) << c.szWhat;
    }
    // On disk with the reply: nothing waits in the queue for a daemon that
    // may be killed before its batch.
    EXPECT_TRUE(m_pool.VirusLogQueue().Empty());
    EXPECT_EQ((std::vector<std::string>{"EICAR|3|/tmp/x|4"}),
              Rows("SELECT virus_name, status, file_name, scan_type FROM virus_log"));
    // A database that cannot take it now: queued for the batch writer.
    EXPECT_EQ(0, Send<CMsgFileMonSetVirusLog>(148, Body("EICAR", "/tmp/y", 2), false).Int(0));
    EXPECT_EQ(1u, m_pool.VirusLogQueue().Size());
    m_pool.WritePass(Db());
    EXPECT_EQ((std::vector<std::string>{"/tmp/x", "/tmp/y"}), Rows("SELECT file_name FROM virus_log ORDER BY no"));

    // Deep paths get their row: one past the row's field is stored cut at a
    // character boundary, with the mark.
    const std::string deep = "/" + std::string(2042, 'p') + "\xC3\xA9" + std::string(2000, 'q');
    struct Deep {
        std::string strPath;
        std::string strStored;
    };
    const Deep deeps[] = {
        {"/" + std::string(2046, 'p'), "/" + std::string(2046, 'p')},  // 2047 bytes: fits
        {"/" + std::string(4094, 'p'), "/" + std::string(2043, 'p') + "..."},
        {deep, "/" + std::string(2042, 'p') + "..."},  // the cut would split the two-byte character
    };
    Exec("DELETE FROM virus_log");
    for (const Deep& d : deeps) {
        const SReply r = Send<CMsgFileMonSetVirusLog>(148, Body("EICAR", d.strPath, 2));
        EXPECT_EQ(0, r.Int(0)) << d.strPath.size();
    }
    m_pool.WritePass(Db());
    const std::vector<std::string> stored = Rows("SELECT file_name FROM virus_log ORDER BY no");
    ASSERT_EQ(std::size(deeps), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(deeps[i].strStored, stored[i]) << i;
}

TEST_F(FileMonMsgTest, StatisticsTakeOnlyARealDateTime) {
    struct Case {
        std::string strTime;
        int32_t nResult;
    };
    const Case cases[] = {
        {"2026-12-13 10:11:12", 0},  {"2024-02-29 23:59:59", 0}, {"", -1},
        {"2026-02-29 10:00:00", -1}, {"2026-12-13 24:00:00", -1}, {"2026-12-13", -1},
        {"2026-12-13 10:11:1x", -1}, {"'; DROP TABLE x; --", -1},
    };
    for (const Case& c : cases) {
        const SReply r = Send<CMsgFileMonSetStatistics>(152, Fields(20, {{0, c.strTime}}));
        EXPECT_EQ(c.nResult, r.Int(0)) << c.strTime;
    }
    EXPECT_TRUE(m_pool.StatisticsQueue().Empty()) << "written before the reply";
    EXPECT_EQ((std::vector<std::string>{"2026-12-13 10:11:12", "2024-02-29 23:59:59"}),
              Rows("SELECT time FROM statistics ORDER BY no"));
    EXPECT_EQ(0, Send<CMsgFileMonSetStatistics>(152, Fields(20, {{0, "2026-12-14 01:02:03"}}), false).Int(0));
    EXPECT_EQ(1u, m_pool.StatisticsQueue().Size()) << "queued when the database cannot take it";
    m_pool.WritePass(Db());
    EXPECT_EQ(3u, Rows("SELECT time FROM statistics").size());
}

// The monitor sends a row again when its answer never came, also when q8mdd
// wrote it and ended before answering: under the id it was first sent with,
// the row is written once, whether at once or through the batch writer. A
// body without the id (an older monitor) is a row each time.
TEST_F(FileMonMsgTest, ARowSentAgainUnderItsIdIsWrittenOnce) {
    struct SSend {
        SHandOverId id;
        bool bDatabase = true;  // false: the database cannot take it now, so it is queued
        size_t nCut = 0;        // bytes of the body left off at its end
    };
    const SHandOverId a{0x1234, 7}, b{0x1234, 8}, otherRun{0x9999, 7};
    struct Case {
        const char* szWhat;
        std::vector<SSend> sends;
        size_t nRows;
    };
    const Case cases[] = {
        {"the same id twice", {{a}, {a}}, 1},
        {"another row", {{a}, {b}}, 2},
        {"a row of another monitor run", {{a}, {otherRun}}, 2},
        {"no id, as an older monitor sends", {{}, {}}, 2},
        {"a body that ends inside the id has none", {{a, true, 1}, {a, true, 1}}, 2},
        {"queued, then written at once when sent again", {{a, false}, {a}}, 1},
        {"queued twice", {{a, false}, {a, false}}, 1},
        {"written at once, then queued when sent again", {{a}, {a, false}}, 1},
    };
    // Each row has an id of its own: the statistics row's follows its detection's.
    const auto WithId = [](std::string strBody, const SSend& send, uint64_t nNext) {
        if (!send.id.Empty()) {
            const SHandOverId id{send.id.nRun, send.id.nSeq + nNext};
            std::string strId(HAND_OVER_ID_SIZE, '\0');
            std::memcpy(strId.data(), &id.nRun, 8);
            std::memcpy(strId.data() + 8, &id.nSeq, 8);
            strBody += strId;
        }
        return strBody.substr(0, strBody.size() - send.nCut);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Exec("DELETE FROM virus_log; DELETE FROM statistics; DELETE FROM handed_over;");
        for (const SSend& send : c.sends) {
            std::string strVirus = Fields(5124, {{0, "EICAR"}, {1024, "/tmp/x"}});
            strVirus.replace(5120, 4, IntBytes(3));
            EXPECT_EQ(0, Send<CMsgFileMonSetVirusLog>(148, WithId(strVirus, send, 0), send.bDatabase).Int(0));
            const std::string strTime = Fields(20, {{0, "2026-12-13 10:11:12"}});
            EXPECT_EQ(0, Send<CMsgFileMonSetStatistics>(152, WithId(strTime, send, 100), send.bDatabase).Int(0));
        }
        m_pool.WritePass(Db());
        EXPECT_TRUE(m_pool.VirusLogQueue().Empty());
        EXPECT_TRUE(m_pool.StatisticsQueue().Empty());
        EXPECT_EQ(c.nRows, Rows("SELECT no FROM virus_log WHERE file_name = '/tmp/x' AND status = 3").size());
        EXPECT_EQ(c.nRows, Rows("SELECT no FROM statistics WHERE time = '2026-12-13 10:11:12'").size());
    }
}

// A handed-over row that comes while another connection (the batch writer,
// a scan's rows) has a write open waits for it and is in the database before
// its reply, also as the first row a q8mdd process writes, when its id's
// number is read from the table first. Were the number read inside the row's
// own transaction, its write would be a lock upgrade that SQLite refuses at
// once instead of waiting: the row only queued, answered 0 all the same, and
// lost to a kill before the next batch.
TEST_F(FileMonMsgTest, AHandedOverRowWaitsForAnotherConnectionsWrite) {
    // Long enough for the request to meet the open write on a busy machine;
    // the busy handler waits some 20 s.
    constexpr auto HELD = std::chrono::milliseconds(1500);
    const auto WithId = [](std::string strBody, uint64_t nSeq) {
        const SHandOverId id{0x5678, nSeq};
        std::string strId(HAND_OVER_ID_SIZE, '\0');
        std::memcpy(strId.data(), &id.nRun, 8);
        std::memcpy(strId.data() + 8, &id.nSeq, 8);
        return strBody + strId;
    };
    std::string strVirus = Fields(5124, {{0, "EICAR"}, {1024, "/tmp/held"}});
    strVirus.replace(5120, 4, IntBytes(3));
    struct Case {
        const char* szWhat;
        bool bVirusLog;  // else a statistics row
        bool bIdsKept;   // ids of earlier rows in the table
    };
    const Case cases[] = {
        {"virus-log row, no ids yet", true, false},
        {"statistics row, no ids yet", false, false},
        {"virus-log row after kept ids", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        Exec("DELETE FROM virus_log; DELETE FROM statistics; DELETE FROM handed_over;");
        if (c.bIdsKept) Exec("INSERT INTO handed_over (id, no) VALUES ('0000000000000001000000000000000a', 41);");
        CDBAccess fresh(m_path);  // as a q8mdd just started: nothing of the table read yet
        RawDb writer(m_path);
        writer.Exec("BEGIN IMMEDIATE; "
                    "INSERT INTO event_log2_code (time, level, code) VALUES ('2026-12-13 10:11:12', 1, 'x');");
        std::thread release([&] {
            std::this_thread::sleep_for(HELD);
            writer.Exec("COMMIT;");
        });
        const std::string strTime = Fields(20, {{0, "2026-12-13 10:11:12"}});
        const SReply r = c.bVirusLog ? SendTo<CMsgFileMonSetVirusLog>(&fresh, 148, WithId(strVirus, 1))
                                     : SendTo<CMsgFileMonSetStatistics>(&fresh, 152, WithId(strTime, 2));
        release.join();
        EXPECT_EQ(0, r.Int(0));
        EXPECT_TRUE(m_pool.VirusLogQueue().Empty() && m_pool.StatisticsQueue().Empty()) << "queued, not written";
        EXPECT_EQ(c.bVirusLog ? 1u : 0u, Rows("SELECT no FROM virus_log WHERE file_name = '/tmp/held'").size());
        EXPECT_EQ(c.bVirusLog ? 0u : 1u, Rows("SELECT no FROM statistics").size());
        // Numbered after the kept ids, so that the trim takes the oldest first.
        EXPECT_EQ(c.bIdsKept ? "42" : "1", RawDb(m_path).One("SELECT max(no) FROM handed_over"));
        m_pool.WritePass(fresh);  // nothing left behind for the next case
    }
}

// Only the ids of the newest rows are kept: the table stays small however
// many rows the monitor hands over, the older ids going in batches. A row sent
// again within the newest HANDED_OVER_KEPT is still known; the oldest ids are
// gone.
TEST_F(FileMonMsgTest, TheIdsOfTheNewestRowsAreKept) {
    const int64_t nRows = CDBAccess::HANDED_OVER_KEPT + 2 * CDBAccess::HANDED_OVER_TRIM_EVERY + 10;
    for (int64_t n = 1; n <= nRows; ++n)
        m_pool.PushStatistics("2026-12-13 10:11:12", SHandOverId{1, static_cast<uint64_t>(n)}.Text());
    while (!m_pool.StatisticsQueue().Empty()) m_pool.WritePass(Db());
    EXPECT_EQ(std::to_string(nRows), Rows("SELECT count(*) FROM statistics").at(0));
    const int64_t nIds = std::stoll(Rows("SELECT count(*) FROM handed_over").at(0));
    EXPECT_GE(nIds, CDBAccess::HANDED_OVER_KEPT);
    EXPECT_LT(nIds, CDBAccess::HANDED_OVER_KEPT + CDBAccess::HANDED_OVER_TRIM_EVERY);

    struct Case {
        uint64_t nSeq;
        bool bWrittenAgain;
    };
    const Case cases[] = {
        {static_cast<uint64_t>(nRows), false},
        {static_cast<uint64_t>(nRows - CDBAccess::HANDED_OVER_KEPT + 1), false},  // the oldest of the newest kept
        {1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nSeq);
        const int64_t nBefore = std::stoll(Rows("SELECT count(*) FROM statistics").at(0));
        m_pool.PushStatistics("2026-12-13 10:11:12", SHandOverId{1, c.nSeq}.Text());
        m_pool.WritePass(Db());
        EXPECT_TRUE(m_pool.StatisticsQueue().Empty());
        EXPECT_EQ(nBefore + (c.bWrittenAgain ? 1 : 0), std::stoll(Rows("SELECT count(*) FROM statistics").at(0)));
    }
}

TEST_F(FileMonMsgTest, RealtimeStateChangesOnlyTheOnFlag) {
    const std::string before = Rows("SELECT * FROM realtime WHERE no = 1").at(0);
    SReply r = Send<CMsgFileMonSetRealTimeState>(154, IntBytes(1));
    EXPECT_EQ(0, r.Int(0));
    const std::string after = Rows("SELECT * FROM realtime WHERE no = 1").at(0);
    EXPECT_EQ("1", Rows("SELECT realtime_on FROM realtime WHERE no = 1").at(0));
    EXPECT_EQ(before.substr(before.find('|', 2)), after.substr(after.find('|', 2)));
    r = Send<CMsgFileMonSetRealTimeState>(154, IntBytes(0));
    EXPECT_EQ("0", Rows("SELECT realtime_on FROM realtime WHERE no = 1").at(0));

    EXPECT_EQ(-1, Send<CMsgFileMonSetRealTimeState>(154, IntBytes(1), false).Int(0));
    Exec("DELETE FROM realtime");
    EXPECT_EQ(-1, Send<CMsgFileMonSetRealTimeState>(154, IntBytes(1)).Int(0));
}

TEST_F(FileMonMsgTest, AllowedMalwareListIsWholeOrRefusedWithItsCount) {
    // Use flag off: nothing is read.
    Exec("INSERT INTO dmz (type, value, whoset) VALUES (4, 'Adware.X', 1), (4, 'Tool.Y', 2)");
    Exec("UPDATE info SET dmz_use = 0");
    SReply r = Send<CMsgFileMonGetAllowedMalwareLists>(156, "");
    EXPECT_EQ(20012, r.nSize);
    EXPECT_EQ(0, r.Int(0));
    EXPECT_EQ(0, r.Int(4));
    EXPECT_EQ(0, r.Int(8));
    EXPECT_EQ(std::string(20000, '\0'), r.strBody.substr(12));

    Exec("UPDATE info SET dmz_use = 1");
    r = Send<CMsgFileMonGetAllowedMalwareLists>(156, "");
    EXPECT_EQ(0, r.Int(0));
    EXPECT_EQ(1, r.Int(4));
    EXPECT_EQ(2, r.Int(8));
    EXPECT_EQ(std::string("Adware.X|Tool.Y\0", 16), r.strBody.substr(12, 16));

    struct Case {
        size_t nBytes;
        int32_t nStatus;
        bool bText;
    };
    for (const Case& c : {Case{19999, 0, true}, Case{20000, 64, false}}) {
        Exec("DELETE FROM dmz");
        FillList(4, c.nBytes);
        r = Send<CMsgFileMonGetAllowedMalwareLists>(156, "");
        EXPECT_EQ(20012, r.nSize);
        EXPECT_EQ(c.nStatus, r.Int(0)) << c.nBytes;
        EXPECT_EQ(std::stoi(Rows("SELECT count(*) FROM dmz WHERE type = 4").at(0)), r.Int(8));
        const std::string text = r.strBody.substr(12);
        EXPECT_EQ(c.bText ? c.nBytes : 0u, strnlen(text.data(), text.size())) << c.nBytes;
    }

    r = Send<CMsgFileMonGetAllowedMalwareLists>(156, "", false);
    EXPECT_EQ(20012, r.nSize);
    EXPECT_EQ(2, r.Int(0));
}

TEST_F(FileMonMsgTest, ScanAvailableIsByteZeroOfItsReplyOrNoBodyWhenUnread) {
    for (int nValue : {1, 0}) {
        Exec("UPDATE info SET scan_vailable = " + std::to_string(nValue));
        const SReply r = Send<CMsgFileMonGetScanAvailable>(158, "");
        EXPECT_EQ(4096, r.nSize);
        EXPECT_EQ(nValue, r.strBody[0]);
        EXPECT_EQ(std::string(4095, '\0'), r.strBody.substr(1));
    }

    // A flag that cannot be read is no "not available": the reply has no body.
    Exec("UPDATE info SET scan_vailable = 1");
    EXPECT_EQ(0, Send<CMsgFileMonGetScanAvailable>(158, "", false).nSize) << "no database";
    {
        RawDb holder(m_path);
        holder.Exec("BEGIN EXCLUSIVE");
        CDBAccess::SetBusyPause([] {});  // every try of the busy handler, without its waits
        const SReply r = Send<CMsgFileMonGetScanAvailable>(158, "");
        CDBAccess::SetBusyPause(nullptr);
        holder.Exec("ROLLBACK");
        EXPECT_EQ(0, r.nSize) << "database locked past the busy handler";
    }
    Exec("DELETE FROM info");
    EXPECT_EQ(0, Send<CMsgFileMonGetScanAvailable>(158, "").nSize) << "no info row";
}

TEST_F(FileMonMsgTest, SystemInfoByName) {
    Exec("DELETE FROM system_info");
    Exec("INSERT INTO system_info (name, value) VALUES ('support_fanotify', 'support'), ('long', '" +
         std::string(200, 'v') + "')");
    struct Case {
        std::string strBody;
        int32_t nResult;
        std::string strValue;
    };
    const Case cases[] = {
        {Fields(64, {{0, "support_fanotify"}}), 0, "support"},
        {Fields(64, {{0, "support_inotify"}}), 16, ""},
        {Fields(64, {}), 2, ""},
        {Fields(64, {{0, "long"}}), 0, std::string(126, 'v')},
        // A name without its terminator is read within its field only.
        {std::string(64, 's'), 16, ""},
    };
    for (const Case& c : cases) {
        const SReply r = Send<CMsgSystemInfoGet>(180, c.strBody);
        EXPECT_EQ(132, r.nSize);
        EXPECT_EQ(c.nResult, r.Int(0)) << c.strBody.substr(0, 20);
        const std::string value = r.strBody.substr(4);
        EXPECT_EQ(c.strValue, value.substr(0, value.find('\0')));
    }
    EXPECT_EQ(16, Send<CMsgSystemInfoGet>(180, Fields(64, {{0, "support_fanotify"}}), false).Int(0));
}

TEST(TimeUtilText, DateTimeShapeAndCalendar) {
    EXPECT_TRUE(CTimeUtil::IsDateTimeText("2000-02-29 00:00:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("1900-02-29 00:00:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("2026-13-01 00:00:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("2026-04-31 00:00:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("2026-01-01 00:60:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("2026-01-01T00:00:00"));
    EXPECT_FALSE(CTimeUtil::IsDateTimeText("2026-01-01 00:00:00 "));
}

}  // namespace
