// Console update, logs and server information: requests 104, 106, 108, 110,
// 112, 200 and 206 on a temporary install folder and database.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/base64.h"
#include "daemon/msg/msg_kol_event_log.h"
#include "daemon/msg/msg_kol_server_info.h"
#include "daemon/msg/msg_kol_virus_log.h"
#include "daemon/msg/msg_kol_vupdate_set.h"
#include "daemon/msg/msg_kol_vupdate_start.h"
#include "daemon/msg/msg_rux_event_log.h"
#include "daemon/msg/msg_rux_get_server_info.h"
#include "daemon/msg/tests/console_msg_fixture.h"
#include "daemon/scan/vupdate.h"

namespace {

using q8test::Field;
using q8test::Int32;
using q8test::MsgReply;

// Each case turns a catalogue text and its argument pieces into the message. Pieces fill the "%s"
// marks left to right and are copied literally, so a piece that holds "%n" or "%x" shows up as
// written. Ten pieces are accepted and eleven give an empty message. The result is cut at 1023
// bytes and never splits a character: with 1021 'a' the first 3-byte character would end at byte
// 1024 and is dropped, while with 1020 'a' it ends at byte 1023 and stays.
TEST(KolEventMessage, ArgumentsAreSubstitutedByTheCodeNeverFormatted) {
    const char* szTwo = "A (x: %s, y: %s)";
    const std::string strKorean = "가나다";  // three 3-byte characters
    struct Case {
        const char* szText;
        std::string strArgs;
        std::string strMessage;
    } const cases[] = {
        {"Manual Update completed. (Updated: %s)", "2024-05-17", "Manual Update completed. (Updated: 2024-05-17)"},
        {"Manual Update completed. (Updated: %s)", "", "Manual Update completed. (Updated: %s)"},
        {szTwo, "1||2", "A (x: 1, y: 2)"},
        {szTwo, "||", szTwo},                   // no piece: the text as it is
        {szTwo, "1", "A (x: 1, y: )"},          // a mark without a piece stays empty
        {szTwo, "1||2||3", "A (x: 1, y: 2)"},   // spare pieces unused
        {szTwo, "%s%n%x||%d", "A (x: %s%n%x, y: %d)"},
        {szTwo, "1|2|3|4|5|6|7|8|9|10", "A (x: 1, y: 2)"},
        {szTwo, "1|2|3|4|5|6|7|8|9|10|11", ""},  // more than ten pieces
        {"%s", std::string(1100, 'a'), std::string(1023, 'a')},
        // Cut before the character that would cross 1023 bytes.
        {"%s", std::string(1021, 'a') + strKorean, std::string(1021, 'a')},
        {"%s", std::string(1020, 'a') + strKorean, std::string(1020, 'a') + "가"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strArgs.substr(0, 40));
        // Expects KolEventMessage to return a value that can be compared as a string, so the cut
        // texts are checked byte for byte.
        EXPECT_EQ(c.strMessage, KolEventMessage(c.szText, c.strArgs.c_str()));
    }
}

// A language with a codeset suffix still matches "en_us". Both "en" and the empty name get the
// same text as each other, not the English one. A code missing from the catalogue, or an empty
// code, gives null.
TEST(KolEventMessage, CatalogueByLanguage) {
    EXPECT_STREQ("Manual Update started.", KolEventText("4001", "en_us"));
    EXPECT_STREQ("Manual Update started.", KolEventText("4001", "en_us.UTF-8"));
    EXPECT_STREQ("手动更新已开始。", KolEventText("4001", "zh_cn"));
    EXPECT_STREQ("수동 업데이트를 시작했습니다.", KolEventText("4001", "en"));
    EXPECT_STREQ("수동 업데이트를 시작했습니다.", KolEventText("4001", ""));
    EXPECT_EQ(nullptr, KolEventText("2028", "en_us"));
    EXPECT_EQ(nullptr, KolEventText("", "en_us"));
}

// The version is longer than request 112's 16-byte field and the company is longer than 32 bytes,
// so the tests below see where each field is cut.
class ConsoleLogTest : public q8test::ConsoleMsgTest {
protected:
    std::string ExtraConf() const override { return "Version=3.1.0.17-build-long\n"; }
    std::string InstallConf() const override {
        return "InstallPath=" + m_tmp.path() + "\nCompany=Example Company Limited of Everywhere\n"
               "UserName=tester\nLanguage=en_us\n";
    }
    // The row's seconds come from nNo % 60, zero-padded, so row 5 is at "10:00:05". An empty type
    // or args is stored as NULL, not as an empty text.
    void AddEvent(int nNo, int nLevel, const std::string& type, const std::string& code, const std::string& args) {
        Raw().Exec("INSERT INTO event_log2_code (no, time, level, type, code, args) VALUES (" + std::to_string(nNo) +
                   ", '2024-05-17 10:00:" + (nNo % 60 < 10 ? "0" : "") + std::to_string(nNo % 60) + "', " +
                   std::to_string(nLevel) + ", " + (type.empty() ? "NULL" : "'" + type + "'") + ", '" + code +
                   "', " + (args.empty() ? "NULL" : "'" + args + "'") + ")");
    }
    // The one stored event position that requests 108 and 206 both read and advance.
    std::string Index() { return Raw().One("SELECT value FROM rux_info WHERE name = 'event_log2_code_index'"); }
    // Builds the same time text AddEvent writes, so expected entries can be assembled from row
    // numbers.
    static std::string Time(int nNo) {
        return std::string("2024-05-17 10:00:") + (nNo % 60 < 10 ? "0" : "") + std::to_string(nNo % 60);
    }
};

// A 108 reply is the count, then "time#message#type|" for each entry. The position then holds the
// number of the last row sent, here 5. A second call finds nothing and also marks the console as
// in use.
TEST_F(ConsoleLogTest, EventLogSentOnceInTheConfiguredLanguage) {
    AddEvent(5, 1, "12902", "4002", "2024-05-17");
    MsgReply r = Send<CMsgKolEventLog>(108);
    const std::string strEntry = Time(5) + "#Manual Update completed. (Updated: 2024-05-17)#12902|";
    EXPECT_EQ(Int32(1) + strEntry, r.body);
    EXPECT_EQ("5", Index());
    r = Send<CMsgKolEventLog>(108);
    EXPECT_EQ(Int32(0), r.body);
    EXPECT_EQ("1", Raw().One("SELECT kol_use FROM server_info"));

    // Gaps, a code outside the catalogue and a row without a type are passed
    // over and still move the position on.
    AddEvent(6, 1, "10502", "2028", "");
    // Row 6 has a code the catalogue lacks and row 7 has no type. Together with the missing rows 8
    // and 10, all are skipped, yet the position still moves to 11.
    AddEvent(7, 1, "", "2013", "");
    AddEvent(9, 2, "12901", "4003", "");
    AddEvent(11, 1, "11001", "2020", "10||1||0");
    r = Send<CMsgKolEventLog>(108);
    EXPECT_EQ(Int32(2) + Time(9) + "#Manual Update failed.#12901|" + Time(11) +
                  "#File Scan completed. (Scanned: 10, Infected: 1, Repaired: 0)#11001|",
              r.body);
    EXPECT_EQ("11", Index());
}

// The same rows sent through 206: time, level name, type, code and the args in base64. Level 7 has
// no name and gives an empty field. The 769-byte args are sent empty, while 768 bytes encode to
// exactly 768 / 3 * 4 = 1024 characters.
TEST_F(ConsoleLogTest, ConsoleAndPlatformShareOnePosition) {
    AddEvent(1, 1, "12902", "4001", "");
    AddEvent(2, 2, "12901", "4003", "x");
    std::string strArgs769(769, 'z');
    AddEvent(3, 3, "11001", "2001", strArgs769);
    AddEvent(4, 7, "11001", "2011", std::string(768, 'y'));
    MsgReply r = Send<CMsgRuxEventLog>(206);
    char szB64[1100] = {};
    // Builds the expected base64 of the 768-byte args and checks it fills 1024 bytes.
    ASSERT_EQ(1024u, Base64Encode(std::string(768, 'y').data(), 768, szB64, sizeof(szB64)));
    EXPECT_EQ(Int32(4) + Time(1) + "#INFO#12902#4001#|" + Time(2) + "#ERROR#12901#4003#eA==|" + Time(3) +
                  "#WARNING#11001#2001#|" + Time(4) + "##11001#2011#" + szB64 + "|",
              r.body);
    EXPECT_EQ("4", Index());
    // Nothing new: count 0, size 4, the position unchanged.
    r = Send<CMsgRuxEventLog>(206);
    EXPECT_EQ(Int32(0), r.body);
    EXPECT_EQ("4", Index());

    AddEvent(5, 1, "12902", "4001", "");
    EXPECT_EQ(1, Send<CMsgRuxEventLog>(206).Int(0));
    // Row 5 was taken by 206, so 108 sends nothing, because the position is shared.
    EXPECT_EQ(Int32(0), Send<CMsgKolEventLog>(108).body);  // already sent to the platform
    AddEvent(6, 1, "12902", "4001", "");
    EXPECT_EQ(1, Send<CMsgKolEventLog>(108).Int(0));
    EXPECT_EQ(Int32(0), Send<CMsgRuxEventLog>(206).body);
}

// With 100 rows of 700-byte args, each reply but the last passes 18000 body bytes and stays under
// 19300. Rows are added until the text crosses 18000, and the loop stops at the first empty reply.
TEST_F(ConsoleLogTest, EventLogBurstComesInPiecesOfAboutEighteenThousandBytes) {
    const std::string strArgs(700, 'a');  // within what 206 encodes
    Raw().Exec("BEGIN");
    for (int i = 1; i <= 100; ++i) AddEvent(i, 1, "12902", "4002", strArgs);
    Raw().Exec("COMMIT");
    std::vector<size_t> sizes;
    int nTotal = 0;
    for (int nRound = 0; nRound < 20; ++nRound) {
        // Console and platform take turns; each row goes to one of them.
        const MsgReply r = nRound % 2 == 0 ? Send<CMsgKolEventLog>(108) : Send<CMsgRuxEventLog>(206);
        if (r.Int(0) == 0) break;
        EXPECT_LT(r.body.size(), 18000u + 1300u);
        nTotal += r.Int(0);
        sizes.push_back(r.body.size() - 4);
    }
    EXPECT_EQ(100, nTotal);
    ASSERT_GE(sizes.size(), 4u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GT(sizes[i], 18000u) << i;  // all but the rest
    EXPECT_EQ("100", Index());
}

// Rows 1 to 100 are deleted first, so the read starts at 101. Unlike the event position, kol_info
// then holds one past the last row sent (151). Fields end with \x02 and each record ends with
// \x03.
TEST_F(ConsoleLogTest, VirusLogFromTheStoredPosition) {
    Raw().Exec("BEGIN");
    for (int i = 1; i <= 150; ++i) {
        Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" +
                   std::to_string(i) + ", 't" + std::to_string(i) + "', 'V', " + std::to_string(i % 11) +
                   ", '/f" + std::to_string(i) + "', " + std::to_string(i % 5) + ")");
    }
    Raw().Exec("DELETE FROM virus_log WHERE no <= 100; COMMIT");
    MsgReply r = Send<CMsgKolVirusLog>(110);
    EXPECT_EQ(50, r.Int(0));
    EXPECT_EQ("151", Raw().One("SELECT virus_log_index FROM kol_info"));
    // Takes the first record, up to and including its \x03 terminator.
    const std::string strFirst = r.body.substr(4, r.body.find('\x03') - 4 + 1);
    // Row 101: status 101 % 11 = 2, scan type 101 % 5 = 1.
    EXPECT_EQ(std::string("t101\x02V\x02") + "5004\x02/f101\x02" + "20000\x03", strFirst);
    EXPECT_EQ(Int32(0), Send<CMsgKolVirusLog>(110).body);
    // Reading the virus log leaves the console's in-use mark unset.
    EXPECT_EQ("NULL", Raw().One("SELECT kol_use FROM server_info")) << "no console stamp";

    // Each status and scan type with the text the reply carries for it. Statuses 0 and 10 give an
    // empty field.
    struct Case {
        int nStatus, nScanType;
        std::string strStatus, strScanType;
    } const cases[] = {{1, 2, "1011", "50001"}, {3, 4, "1000", "20001"}, {4, 3, "1211", "20000"},
                       {5, 1, "30002", "20000"}, {6, 2, "1008", "50001"}, {7, 2, "1010", "50001"},
                       {8, 2, "27", "50001"},   {9, 2, "27", "50001"},   {0, 2, "", "50001"},
                       {10, 2, "", "50001"}};
    int nNo = 200;
    for (const Case& c : cases) {
        Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" +
                   std::to_string(++nNo) + ", 't', 'V', " + std::to_string(c.nStatus) + ", 'f', " +
                   std::to_string(c.nScanType) + ")");
        r = Send<CMsgKolVirusLog>(110);
        EXPECT_EQ(Int32(1) + "t\x02V\x02" + c.strStatus + "\x02" + "f\x02" + c.strScanType + "\x03", r.body);
    }
    // A name cannot add a record of its own.
    Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES "
               "(300, 't', 'V', 1, '/a' || char(3) || 'b' || char(2) || 'c', 1)");
    // Separator bytes inside a stored name are sent as '?', so they cannot end a field or a record
    // early.
    EXPECT_EQ(Int32(1) + "t\x02V\x02" + "1011\x02/a?b?c\x02" + "20000\x03", Send<CMsgKolVirusLog>(110).body);
}

// Each record carries a 1900-byte path. Nine records stay below 18000 and the tenth crosses it, so
// the first reply ends there and the second reply carries the other ten.
TEST_F(ConsoleLogTest, VirusLogStopsAfterTheRowPastTheLimit) {
    const std::string strPath(1900, 'p');
    Raw().Exec("BEGIN");
    for (int i = 1; i <= 20; ++i) {
        Raw().Exec("INSERT INTO virus_log (no, time, virus_name, status, file_name, scan_type) VALUES (" +
                   std::to_string(i) + ", 't', 'V', 1, '" + strPath + "', 1)");
    }
    Raw().Exec("COMMIT");
    MsgReply r = Send<CMsgKolVirusLog>(110);
    const int nFirst = r.Int(0);
    EXPECT_EQ(10, nFirst);  // ten records of 1919 bytes pass 18000
    EXPECT_EQ(std::to_string(nFirst + 1), Raw().One("SELECT virus_log_index FROM kol_info"));
    EXPECT_EQ(20 - nFirst, Send<CMsgKolVirusLog>(110).Int(0));
}

// Request 112's record is 164 bytes: 16 engine, 16 version, 32 zero bytes, 32 company, 32 user, 32
// last scan date, then a 4-byte flag. The flag is 1 only when system_info says "support".
TEST_F(ConsoleLogTest, ServerInformationRecords) {
    Raw().Exec("UPDATE server_info SET last_scan_date = '2024-05-17 08:00:00', port = 8443;"
               "UPDATE realtime SET realtime_on = 1;"
               "REPLACE INTO key_info (name, value) VALUES ('site_auth_key', '0123456789abcdefghijklmnopqrstuvwxyz');");
    struct Case {
        const char* szFanotify;  // null: no row
        int nOn;
    } const cases[] = {{"support", 1}, {"not support", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szFanotify != nullptr ? c.szFanotify : "none");
        Raw().Exec("DELETE FROM system_info");
        if (c.szFanotify != nullptr) {
            Raw().Exec(std::string("INSERT INTO system_info VALUES ('support_fanotify', '") + c.szFanotify + "')");
        }
        const MsgReply r = Send<CMsgKolServerInfo>(112);
        // Text fields keep a terminating zero, so the 32-byte company field shows 31 characters.
        ASSERT_EQ(164, r.size);
        EXPECT_EQ("", r.Text(0, 16));  // no engine started in this process
        EXPECT_EQ("3.1.0.17-build-", r.Text(16, 16));
        EXPECT_EQ(std::string(32, '\0'), r.body.substr(32, 32));
        EXPECT_EQ("Example Company Limited of Ever", r.Text(64, 32));
        EXPECT_EQ("tester", r.Text(96, 32));
        EXPECT_EQ("2024-05-17 08:00:00", r.Text(128, 32));
        EXPECT_EQ(c.nOn, r.Int(160));
    }

    // 200: the platform's record.
    Raw().Exec("INSERT INTO system_info VALUES ('support_fanotify', 'support')");
    // Request 200's record is 217 bytes. The version field is 25 bytes, so it holds the whole
    // version, and four ints follow at 201, 205, 209 and 213.
    MsgReply r = Send<CMsgRuxGetServerInfo>(200);
    ASSERT_EQ(217, r.size);
    EXPECT_EQ("3.1.0.17-build-long", r.Text(16, 25));
    EXPECT_EQ(std::string(32, '\0'), r.body.substr(41, 32));
    EXPECT_EQ("Example Company Limited of Ever", r.Text(73, 32));
    EXPECT_EQ("tester", r.Text(105, 32));
    EXPECT_EQ("2024-05-17 08:00:00", r.Text(137, 32));
    EXPECT_EQ("0123456789abcdefghijklmnopqrst", r.Text(169, 32));
    // No monitor runs here (no pid file names a live one): off, no mode.
    EXPECT_EQ(0, r.Int(201));
    EXPECT_EQ(-1, r.Int(205));
    EXPECT_EQ(0, r.Int(209));
    EXPECT_EQ(8443, r.Int(213));

    struct TypeCase {
        const char* szValue;  // null: no row
        int nType;
    } const types[] = {{"1", 1}, {"-1", -1}, {"0", 0}, {"2", 10}, {"", 10}, {nullptr, 10}};
    for (const TypeCase& t : types) {
        Raw().Exec("DELETE FROM vupdate_ex WHERE name = 'engine_type'");
        if (t.szValue != nullptr) {
            Raw().Exec(std::string("INSERT INTO vupdate_ex VALUES ('engine_type', '") + t.szValue + "')");
        }
        EXPECT_EQ(t.nType, Send<CMsgRuxGetServerInfo>(200).Int(209)) << (t.szValue ? t.szValue : "none");
    }
    // Clearing the scan-available flag leaves 201 at 0 and 205 at -1, as when no monitor runs.
    ASSERT_EQ(0, m_db->update_INFO_scan_vailable(0));
    r = Send<CMsgRuxGetServerInfo>(200);
    EXPECT_EQ(0, r.Int(201));
    EXPECT_EQ(-1, r.Int(205));
}

// ---- update requests ----

std::string VUpdateSetBody(int nReserveCheck, int nCycle, const std::string& strView, int nUrlUse,
                           const std::string& strUrl, int nWeekday = 0) {
    // Builds the 4170-byte body of request 106: four ints (16), the 30-byte view time (46), five
    // ints (66), the 4096-byte URL (4162) and two more ints (4170).
    std::string s = Int32(1) + Int32(6) + Int32(nReserveCheck) + Int32(nCycle) + Field(strView, 30) + Int32(nWeekday) +
                    Int32(1) + Int32(0) + Int32(1) + Int32(nUrlUse) + Field(strUrl, 4096) + Int32(0x7777) + Int32(1);
    EXPECT_EQ(4170u, s.size());
    return s;
}

// Reads the stored update settings, plus the engine type from vupdate_ex, as one '|'-joined line.
constexpr const char* VUPDATE_COLUMNS =
    "SELECT auto_check, auto_term, reserve_check, reserve_cycle, reserve_view_time, reserve_cure_time, how2update, "
    "user_url, adv_patch, adv_info, adv_integrity, (SELECT value FROM vupdate_ex WHERE name = 'engine_type') "
    "FROM vupdate WHERE no = 1";

// With a URL the source is stored as 2 along with the URL. With cycle 4 the view time is stored
// unchanged in both time columns.
TEST_F(ConsoleLogTest, UpdateSettingsStoredOrRefused) {
    MsgReply r = Send<CMsgKolVUpdateSet>(106, VUpdateSetBody(1, 4, "2020-02-03 04:05:06", 1, "http://mirror/u"));
    EXPECT_EQ(4, r.size);
    EXPECT_EQ(0, r.Int(0));
    // Once: the view time is the next run, past or not.
    EXPECT_EQ("1|6|1|4|2020-02-03 04:05:06|2020-02-03 04:05:06|2|http://mirror/u|1|1|0|1", Raw().One(VUPDATE_COLUMNS));

    // With cycle 1 only the time of day is kept on a fixed 2010-01-01 date. With URL use 0 the
    // source becomes 3 and no URL is stored.
    r = Send<CMsgKolVUpdateSet>(106, VUpdateSetBody(1, 1, "2024-05-17 23:59:58", 0, "http://ignored"));
    EXPECT_EQ(0, r.Int(0));
    const std::string strDaily = Raw().One(VUPDATE_COLUMNS);
    EXPECT_EQ("1|6|1|1|2010-01-01 23:59:58|", strDaily.substr(0, 28));
    EXPECT_NE(std::string::npos, strDaily.find(" 23:59:58|3||1|1|0|1"));

    // Every case below must leave this row as it is, refused or not.
    const std::string before = Raw().One(VUPDATE_COLUMNS);
    struct Case {
        const char* szWhy;
        std::string strBody;
        int nReply;
    } const cases[] = {
        {"line break in the address", VUpdateSetBody(1, 1, "2024-05-17 01:00:00", 1, "http://a\nUpdateUrl=x"), -1},
        {"carriage return", VUpdateSetBody(1, 1, "2024-05-17 01:00:00", 1, "http://a\r"), -1},
        {"tab", VUpdateSetBody(1, 1, "2024-05-17 01:00:00", 1, "http://a\tb"), -1},
        {"address filling its field", VUpdateSetBody(1, 1, "2024-05-17 01:00:00", 1, std::string(4096, 'u')), -1},
        {"unknown source switch", VUpdateSetBody(1, 1, "2024-05-17 01:00:00", 2, "http://a"), 0},
        {"scheduled update without a date-time", VUpdateSetBody(1, 4, "soon", 0, ""), -1},
        {"view time filling its field", VUpdateSetBody(1, 4, std::string(30, '1'), 0, ""), -1},
    };
    // An unknown source switch replies 0 but still writes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhy);
        EXPECT_EQ(c.nReply, Send<CMsgKolVUpdateSet>(106, c.strBody).Int(0));
        EXPECT_EQ(before, Raw().One(VUPDATE_COLUMNS));
    }
    // Without a schedule an unusable time is stored as no time.
    EXPECT_EQ(0, Send<CMsgKolVUpdateSet>(106, VUpdateSetBody(0, 4, "", 0, "")).Int(0));
    EXPECT_EQ("1|6|0|4|||3||1|1|0|1", Raw().One(VUPDATE_COLUMNS));
}

// Request 104's reply codes and the event codes written next to them.
TEST_F(ConsoleLogTest, UpdateStartCodesAndEvents) {
    auto Start = [this](int nType) { return Send<CMsgKolVUpdateStart>(104, Int32(nType)).Int(0); };
    // A scan runs: 32 before the type is looked at.
    int nResume = 0;
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
    ASSERT_EQ(0, m_scan.ScanStart());
    // Type 7 is checked only after the running scan, so the scan alone gives 32, with event 4021.
    EXPECT_EQ(32, Start(7));
    EXPECT_EQ((std::vector<std::string>{"4021"}), EventCodes());
    // Ends the scan set up above so later starts are not refused for it.
    m_scan.AbandonSetUp();

    // Types 2 and -1 give 2, write no event and leave the update idle.
    EXPECT_EQ(2, Start(2));
    EXPECT_EQ(2, Start(-1));
    EXPECT_EQ(1u, EventCodes().size());
    EXPECT_EQ(VUPDATE_IDLE, CVUpdate::GetInstance()->GetState());

    // Without the daemon's configuration the run cannot be prepared.
    if (CConfig::GetInstance() == nullptr) {
        // With no configuration the reply is 49, event 4003 is written and the state stays idle.
        EXPECT_EQ(49, Start(1));
        EXPECT_EQ("4003", EventCodes().back());
        EXPECT_EQ(VUPDATE_IDLE, CVUpdate::GetInstance()->GetState());
    }

    // An update is requested: 48 (last: the update client is the process's own).
    VUpdateHooks hooks;
    // Hooks that make the update requested here fail at once without sleeping, so the test does
    // not wait on a downloader.
    hooks.fnScanStatus = [] { return SCAN_STANDBY; };
    hooks.fnAgentRequest = [](int) { return -1; };  // the run fails at once
    hooks.fnSleep = [] {};
    CVUpdate::GetInstance()->SetHooks(hooks);
    ASSERT_EQ(0, CVUpdate::GetInstance()->Start(VUPDATE_KIND_CONSOLE));
    // A second start while one is requested gives 48 and event 4022.
    EXPECT_EQ(48, Start(0));
    EXPECT_EQ("4022", EventCodes().back());
    // Ends the requested update so the shared CVUpdate instance is idle for later tests.
    q8test::FinishRequestedUpdate();
}

}  // namespace
