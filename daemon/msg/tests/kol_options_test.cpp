// The console's option requests (116, 118, 124, 126) and the policy manager's
// settings (400, 402, 404) on a database in a temporary folder: each writes
// only its own columns or keys, and the KolUse line of the daemon
// configuration changes no other byte.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/tests/db_test_util.h"
#include "daemon/msg/msg_kol_cloud_scan_set.h"
#include "daemon/msg/msg_kol_misc_set.h"
#include "daemon/msg/msg_kol_realtime_option_set.h"
#include "daemon/msg/msg_kol_scan_option_set.h"
#include "daemon/msg/msg_vemt_advance.h"
#include "daemon/msg/msg_vemt_realtime.h"
#include "daemon/msg/msg_vemt_update.h"
#include "daemon/msg/tests/msg_call.h"

namespace {

using q8test::CallMsg;
using q8test::Ints;
using q8test::MsgReply;
using q8test::RawDb;
using q8test::ReadFile;
using q8test::WriteFile;

constexpr const char* SCAN_OPTION_COLUMNS =
    "target, extension_on, extension, cure_option, compress_option, compress_use, auto_cure, move_quarantine, "
    "cpu_usage, period_use, period, resume_use, filesize_use, filesize";
constexpr const char* REALTIME_COLUMNS =
    "realtime_on, realtime_auto_restart, realtime_on_check_interval, realtime_target, realtime_cure_option, "
    "realtime_runningprocess_cure_option, realtime_auto_cure, realtime_move_quarantine, realtime_compress_use, "
    "decoy_on, decoy_cure_option, decoy_runningprocess_cure_option, decoy_auto_cure, decoy_move_quarantine";

class KolOptionsTest : public q8test::DbLogTest {
protected:
    void SetUp() override { PatchMeridel(); }

    template <typename T>
    MsgReply Call(int32_t nType, const std::string& strBody, int nSize = -1) {
        return CallMsg<T>(&Db(), nType, strBody, nSize);
    }
    std::string Query(const std::string& sql) { return RawDb(m_path).One(sql); }
    std::string Adv() {
        return Query("SELECT (SELECT value FROM scan_option_adv WHERE name = 'closed_network_use') || ',' || "
                     "(SELECT value FROM scan_option_adv WHERE name = 'cloud_scan_use')");
    }
};

// The console's 1076-byte option block: 14 fields in its own order.
std::string ScanOptionBlock(const std::vector<int32_t>& head2, const std::string& strExt,
                            const std::vector<int32_t>& tail11) {
    std::string s;
    for (int32_t v : head2) s += Ints({v});
    std::string ext(1024, '\0');
    std::memcpy(ext.data(), strExt.data(), std::min<size_t>(strExt.size(), 1024));
    s += ext;
    for (int32_t v : tail11) s += Ints({v});
    return s;
}

TEST_F(KolOptionsTest, ScanOptionBlockIsReadFieldByField) {
    // target, extension_on | cure_option, compress_option, compress_use,
    // auto_cure, move_quarantine, cpu_usage, period_use, period, resume_use,
    // filesize_use, filesize
    const std::string body =
        ScanOptionBlock({2, 1}, "exe/com", {3, 4, 5, 6, 7, 8, 9, 10, 1, 0, 500});
    ASSERT_EQ(1076u, body.size());
    EXPECT_EQ(0, Call<CMsgKolScanOptionSet>(116, body).Int());
    EXPECT_EQ("2|1|exe/com|3|4|5|6|7|8|9|10|1|0|500",
              Query(std::string("SELECT ") + SCAN_OPTION_COLUMNS + " FROM scan_option WHERE no = 1"));

    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;
        std::string strRow;
    };
    const Case cases[] = {
        // Fields past the received size read as zero.
        {"cut after period", body, 1064, "2|1|exe/com|3|4|5|6|7|8|9|10|0|0|0"},
        {"cut inside the extension", body, 11, "2|1|exe|0|0|0|0|0|0|0|0|0|0|0"},
        {"extension of 1023 characters",
         ScanOptionBlock({1, 1}, std::string(1023, 'e'), {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 7}), -1,
         "1|1|" + std::string(1023, 'e') + "|0|0|0|0|0|0|0|0|1|1|7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(0, Call<CMsgKolScanOptionSet>(116, c.strBody, c.nSize).Int());
        EXPECT_EQ(c.strRow, Query(std::string("SELECT ") + SCAN_OPTION_COLUMNS + " FROM scan_option WHERE no = 1"));
    }
    EXPECT_EQ("1", Query("SELECT count(*) FROM scan_option")) << "no other row is written";

    // An extension list filling its field without its end is refused: cut, it
    // would be another list.
    const std::string before = Query(std::string("SELECT ") + SCAN_OPTION_COLUMNS + " FROM scan_option WHERE no = 1");
    EXPECT_EQ(-1, Call<CMsgKolScanOptionSet>(116, ScanOptionBlock({2, 1}, std::string(1024, 'e'),
                                                                  {3, 4, 5, 6, 7, 8, 9, 10, 1, 0, 500}))
                      .Int());
    EXPECT_EQ(before, Query(std::string("SELECT ") + SCAN_OPTION_COLUMNS + " FROM scan_option WHERE no = 1"));

    RawDb(m_path).Exec("DROP TABLE scan_option");
    EXPECT_EQ(-1, Call<CMsgKolScanOptionSet>(116, body).Int());
}

TEST_F(KolOptionsTest, RealTimeOptionsChangeOnlyTheirFiveColumns) {
    RawDb(m_path).Exec("UPDATE realtime SET realtime_on = 0, realtime_auto_restart = 0, "
                       "realtime_on_check_interval = 11, realtime_target = 12, realtime_cure_option = 0, "
                       "realtime_runningprocess_cure_option = 0, realtime_auto_cure = 13, "
                       "realtime_move_quarantine = 0, realtime_compress_use = 14, decoy_on = 15, "
                       "decoy_cure_option = 16, decoy_runningprocess_cure_option = 17, decoy_auto_cure = 18, "
                       "decoy_move_quarantine = 19 WHERE no = 1");
    const std::string before = Query(std::string("SELECT ") + REALTIME_COLUMNS + " FROM realtime WHERE no = 1");
    const std::string body = Ints({1, 2, 3, 4, 5});

    RawDb(m_path).Exec("UPDATE info SET scan_vailable = 0");
    EXPECT_EQ(-1, Call<CMsgKolRealTimeOptionSet>(118, body).Int()) << "scanning not available";
    EXPECT_EQ(before, Query(std::string("SELECT ") + REALTIME_COLUMNS + " FROM realtime WHERE no = 1"));

    RawDb(m_path).Exec("UPDATE info SET scan_vailable = 1");
    EXPECT_EQ(0, Call<CMsgKolRealTimeOptionSet>(118, body).Int());
    EXPECT_EQ("1|2|11|12|3|4|13|5|14|15|16|17|18|19",
              Query(std::string("SELECT ") + REALTIME_COLUMNS + " FROM realtime WHERE no = 1"));
    EXPECT_NE(std::string::npos, LogText("event.log").find("realtime auto restart : 2"));

    RawDb(m_path).Exec("DELETE FROM realtime");
    EXPECT_EQ(-1, Call<CMsgKolRealTimeOptionSet>(118, body).Int()) << "no row to read";
}

TEST_F(KolOptionsTest, CloudSwitches) {
    struct Case {
        int32_t nClosed, nCloud;
        std::string strStored;
    };
    const Case cases[] = {{1, 1, "1,0"}, {0, 1, "0,1"}, {0, 0, "0,0"}, {2, 1, "0,1"}, {1, 0, "1,0"}, {0, 2, "0,0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nClosed << "," << c.nCloud);
        EXPECT_EQ(0, Call<CMsgKolCloudScanSet>(124, Ints({c.nClosed, c.nCloud})).Int());
        EXPECT_EQ(c.strStored, Adv());
    }
    RawDb(m_path).Exec("DROP TABLE scan_option_adv");
    EXPECT_EQ(0, Call<CMsgKolCloudScanSet>(124, Ints({1, 0})).Int()) << "always 0";
}

class KolMiscTest : public KolOptionsTest {
protected:
    void SetUp() override {
        KolOptionsTest::SetUp();
        ASSERT_EQ(0, ::mkdir((m_tmp / "conf").c_str(), 0755));
    }
    std::string Conf() const { return m_tmp / "conf/q8mdd.conf"; }
    std::string Sizes() {
        return Query("SELECT quarantine_size, virus_log_size, event_log_size FROM info WHERE no = 1");
    }
    // closed, cloud, not read, quarantine, virus log and event log size codes, agent in use
    MsgReply Misc(int32_t nQuar, int32_t nVirus, int32_t nEvent, int32_t nAgent) {
        return Call<CMsgKolMiscSet>(126, Ints({1, 1, 99, nQuar, nVirus, nEvent, nAgent}));
    }
};

TEST_F(KolMiscTest, SizeCodesAndTheirResult) {
    const std::string conf = "InstallPath=/x\nKolUse=No\n";
    WriteFile(Conf(), conf);
    const std::string initial = Sizes();
    struct Case {
        int32_t q, v, e;
        int nAgent;
        int nResult;
        std::string strSizes;  // "" for unchanged from the previous case
    };
    const Case cases[] = {
        {0, 5, -1, 2, 0, initial},  // invalid codes write nothing; an invalid agent flag answers 0
        {3, 1, 4, 2, 0, "2000000|400000|4000000"},
        {2, 2, 2, 1, 0, "1200000|1200000|1200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.q << c.v << c.e);
        EXPECT_EQ(c.nResult, Misc(c.q, c.v, c.e, c.nAgent).Int());
        EXPECT_EQ(c.strSizes, Sizes());
    }
    EXPECT_EQ("1,0", Adv()) << "cloud scanning is off on a closed network";
    const std::string log = LogText("event.log");
    EXPECT_NE(std::string::npos, log.find("[CMsgKolMiscSet::Run] Invalid Quarantine Size : 0")) << log;
    EXPECT_NE(std::string::npos, log.find("Invalid pstMSRQ->nAgentInQ8Use : 2")) << log;

    // Without a configuration file the reply is the last size write's result.
    ASSERT_EQ(0, ::unlink(Conf().c_str()));
    EXPECT_EQ(0, Misc(1, 0, 0, 1).Int());
    EXPECT_EQ(-1, Misc(0, 0, 0, 1).Int()) << "no valid size code and no file";
    RawDb(m_path).Exec("DROP TABLE info");
    EXPECT_EQ(-1, Misc(1, 1, 1, 1).Int());
}

TEST_F(KolMiscTest, KolUseLineChangesNoOtherByte) {
    struct Case {
        const char* szWhat;
        std::string strBefore;
        int32_t nAgent;
        std::string strAfter;
    };
    const std::string head = "# settings\r\nInstallPath=/opt/q8md\nLogLevel=5\n\n  indented=1\n";
    const Case cases[] = {
        {"appended", head, 1, head + "KolUse=Yes\n"},
        {"appended after a last line without its end", "A=1\nB=2", 0, "A=1\nB=2\nKolUse=No\n"},
        {"replaced in place", "A=1\nKolUse=No\nB=2\n", 1, "A=1\nKolUse=Yes\nB=2\n"},
        {"only the first line of the key", "KolUse=Yes\nKolUse=Yes\n", 0, "KolUse=No\nKolUse=Yes\n"},
        {"invalid flag leaves the file", "A=1\nKolUse=No\n", 7, "A=1\nKolUse=No\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        WriteFile(Conf(), c.strBefore);
        ASSERT_EQ(0, ::chmod(Conf().c_str(), 0640));
        EXPECT_EQ(0, Misc(1, 1, 1, c.nAgent).Int());
        EXPECT_EQ(c.strAfter, ReadFile(Conf()));
        struct stat st {};
        ASSERT_EQ(0, ::stat(Conf().c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777) << "the file keeps its mode";
    }
}

TEST_F(KolMiscTest, UnwritableConfigurationIsNotReportedAsStored) {
    WriteFile(Conf(), "KolUse=No\n");
    // No file may grow past a few bytes (root included) while the request
    // runs, so the new file cannot be written. The size codes are invalid, so
    // the reply is the configuration's outcome alone.
    struct rlimit old {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    const sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 4;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &tiny));
    const int nResult = Misc(0, 0, 0, 1).Int();
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &old));
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(-1, nResult);
    EXPECT_EQ("KolUse=No\n", ReadFile(Conf()));
    // The same request with room to write answers 0.
    EXPECT_EQ(0, Misc(0, 0, 0, 1).Int());
    EXPECT_EQ("KolUse=Yes\n", ReadFile(Conf()));
}

TEST_F(KolOptionsTest, PolicyManagerRealTimeAndClosedNetwork) {
    struct RtCase {
        int32_t nValue;
        std::string strStored;
    };
    const auto Others = [&] {
        return Query(std::string("SELECT ") + (std::strchr(REALTIME_COLUMNS, ',') + 1) + " FROM realtime WHERE no = 1");
    };
    const std::string others = Others();
    for (const RtCase& c : {RtCase{1, "1"}, RtCase{0, "0"}, RtCase{7, "7"}}) {
        SCOPED_TRACE(c.nValue);
        const MsgReply r = Call<CMsgVemtRealTime>(400, Ints({c.nValue}));
        EXPECT_EQ(4, r.nSize);
        EXPECT_EQ(0, r.Int());
        EXPECT_EQ(c.strStored, Query("SELECT realtime_on FROM realtime WHERE no = 1"));
        EXPECT_EQ(others, Others());
    }

    struct AdvCase {
        int32_t nValue;
        std::string strStored;
    };
    for (const AdvCase& c : {AdvCase{1, "1,0"}, AdvCase{0, "0,1"}, AdvCase{1, "1,0"}, AdvCase{2, "1,0"}}) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(0, Call<CMsgVemtAdvance>(402, Ints({c.nValue})).Int());
        EXPECT_EQ(c.strStored, Adv());
    }
    RawDb(m_path).Exec("DROP TABLE realtime");
    EXPECT_EQ(0, Call<CMsgVemtRealTime>(400, Ints({1})).Int()) << "0 also after a failed write";
}

TEST_F(KolOptionsTest, PolicyManagerUpdateSource) {
    RawDb(m_path).Exec("UPDATE vupdate SET auto_check = 0, auto_term = 0, how2update = 1, user_url = 'file:///old'");
    const auto Row = [&] {
        return Query("SELECT auto_check, auto_term, how2update, user_url FROM vupdate WHERE no = 1");
    };
    const auto Body = [](int32_t nAuto, int32_t nHours, int32_t nType, const std::string& strUrl) {
        return Ints({nAuto, nHours, nType}) + strUrl;
    };
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;
        int nResult;
        std::string strRow;
    };
    const std::string longest(4096, 'u');
    const Case cases[] = {
        {"other type writes nothing", Body(1, 6, 2, "http://x/"), -1, 0, "0|0|1|file:///old"},
        {"URL source", Body(1, 6, 1, "http://mirror.local/up"), -1, 0, "1|6|2|http://mirror.local/up"},
        {"internet keeps the URL", Body(0, 12, 0, "http://ignored/"), -1, 0, "0|12|3|http://mirror.local/up"},
        {"line break refused", Body(1, 3, 1, "http://a/\nAutoCheck=1"), -1, -1, "0|12|3|http://mirror.local/up"},
        {"tab refused", Body(1, 3, 1, "http://a/\tb"), -1, -1, "0|12|3|http://mirror.local/up"},
        {"URL ends at the received size", Body(1, 24, 1, "http://cut/XXXX"), 12 + 11, 0, "1|24|2|http://cut/"},
        {"longest URL", Body(1, 1, 1, longest), -1, 0, "1|1|2|" + longest},
        {"one past the longest", Body(1, 2, 1, longest + "u"), -1, -1, "1|1|2|" + longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Call<CMsgVemtUpdate>(404, c.strBody, c.nSize).Int());
        EXPECT_EQ(c.strRow, Row());
    }
    EXPECT_EQ(std::string::npos, LogText("event.log").find("http://a/\n")) << "control characters are escaped";
}

}  // namespace
