// The endpoint platform's key, identifier, hardware and scan-stop requests
// (202 to 216) and the policy manager's engine-version query (408) on a
// database in a temporary folder: fixed reply sizes, bounds, refusals that
// change nothing, and a site key that never reaches a log.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "daemon/core/db_records.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/msg/msg_rux_get_agent_uid.h"
#include "daemon/msg/msg_rux_get_hw_info.h"
#include "daemon/msg/msg_rux_get_site_auth_key.h"
#include "daemon/msg/msg_rux_set_agent_uid.h"
#include "daemon/msg/msg_rux_set_hw_info.h"
#include "daemon/msg/msg_rux_set_site_auth_key.h"
#include "daemon/msg/msg_vemt_get_engine_version.h"
#include "daemon/msg/tests/msg_call.h"

namespace {

namespace fs = std::filesystem;
using q8test::CallMsg;
using q8test::MsgReply;
using q8test::RawDb;

// Fixture on q8test::DbLogTest. It sends typed messages to the test database, reads single values
// back with raw SQL on the file at m_path, and gathers every log under m_tmp/log.
class RuxMsgTest : public q8test::DbLogTest {
protected:
    // PatchMeridel runs before each test. AgentUid depends on it having made an empty AgentUid
    // row.
    void SetUp() override { PatchMeridel(); }

    template <typename T>
    MsgReply Call(int32_t nType, const std::string& strBody, int nSize = -1) {
        // A negative nSize is passed on to CallMsg as is. SiteKeyBounds shows that a non-negative
        // one sets the received size: body "abcdef" with size 3 stores "abc".
        return CallMsg<T>(&Db(), nType, strBody, nSize);
    }
    // A new RawDb on m_path is opened for each query, so checks read what the handlers wrote to
    // the file.
    std::string Query(const std::string& sql) { return RawDb(m_path).One(sql); }
    // Every log file, decoded, and its raw bytes.
    std::string AllLogs() {
        std::string all;
        for (const auto& e : fs::directory_iterator(m_tmp / "log")) {
            const std::string name = e.path().filename();
            // Each log file is added twice, once decoded through LogText and once as the bytes
            // ReadFile returns. A search over the result therefore covers both forms.
            all += LogText(name) + "\n" + q8test::ReadFile(e.path()) + "\n";
        }
        return all;
    }
};

// The get reply is 1029 bytes: a 4-byte result, then a 1025-byte text field. The set body has a
// NUL after the 15-character key and then "junk". The stored key ends at that NUL, so the get
// returns the key followed by 1025 - 15 = 1010 NULs.
TEST_F(RuxMsgTest, SiteKeyRoundTripWithoutReachingALog) {
    MsgReply r = Call<CMsgRuxGetSiteAuthKey>(202, "");
    EXPECT_EQ(1029, r.nSize);
    EXPECT_EQ(0, r.Int()) << "no key yet: 0 and an empty text";
    EXPECT_EQ(std::string(1025, '\0'), r.strBody.substr(4));

    const std::string key = "SiteKey-K1-7f3a";
    EXPECT_EQ(0, Call<CMsgRuxSetSiteAuthKey>(204, key + std::string(1, '\0') + "junk").Int());
    r = Call<CMsgRuxGetSiteAuthKey>(202, "");
    EXPECT_EQ(1029, r.nSize);
    EXPECT_EQ(0, r.Int());
    EXPECT_EQ(key + std::string(1025 - key.size(), '\0'), r.strBody.substr(4));

    // The store must show up masked, and no part of the key may appear in any log, decoded or raw.
    const std::string logs = AllLogs();
    EXPECT_NE(std::string::npos, logs.find("site_auth_key [********]")) << "the store is logged, masked";
    EXPECT_EQ(std::string::npos, logs.find("K1-7f3a"));
}

// The cases run in order on one database, so strStored is the value after each step. A refused set
// returns -1 and keeps the previous value. The longest accepted key is 1023 characters. Both 1024
// characters and an empty body are refused.
TEST_F(RuxMsgTest, SiteKeyBounds) {
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;
        int nResult;
        std::string strStored;
    };
    const std::string longest(1023, 'k');
    const Case cases[] = {
        {"longest", longest, -1, 0, longest},
        {"one past the longest", longest + "k", -1, -1, longest},
        {"empty", "", -1, -1, longest},
        {"ends at the received size", "abcdef", 3, 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Call<CMsgRuxSetSiteAuthKey>(204, c.strBody, c.nSize).Int());
        EXPECT_EQ(c.strStored, Query("SELECT value FROM key_info WHERE name = 'site_auth_key'"));
    }
    const MsgReply r = Call<CMsgRuxGetSiteAuthKey>(202, "");
    // Reading from offset 4 up to the first NUL gives "abc". So the short key does not keep the
    // tail of the 1023-character key stored before it.
    EXPECT_EQ("abc", std::string(r.strBody.c_str() + 4));
    // Once the key_info table is gone, a store answers -1.
    RawDb(m_path).Exec("DROP TABLE key_info");
    EXPECT_EQ(-1, Call<CMsgRuxSetSiteAuthKey>(204, "k").Int());
}

// The get reply is 259 bytes: a 4-byte result and a 255-byte field. Unlike the site key, an empty
// uid is accepted. A 253-character uid answers 16 and keeps the earlier 252-character value.
TEST_F(RuxMsgTest, AgentUid) {
    MsgReply r = Call<CMsgRuxGetAgentUid>(208, "");
    EXPECT_EQ(259, r.nSize);
    EXPECT_EQ(0, r.Int()) << "the start-up patch made an empty row";

    const std::string longest(252, 'u');
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nResult;
        std::string strStored;
    };
    const Case cases[] = {
        {"plain", "agent-0001", 0, "agent-0001"},
        {"longest", longest, 0, longest},
        {"one past the longest", longest + "u", 16, longest},
        {"empty", "", 0, ""},
        {"again", "agent-0002", 0, "agent-0002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Call<CMsgRuxSetAgentUid>(210, c.strBody).Int());
        r = Call<CMsgRuxGetAgentUid>(208, "");
        EXPECT_EQ(259, r.nSize);
        EXPECT_EQ(0, r.Int());
        // The field holds the stored text followed by NULs up to 255 bytes. For example,
        // "agent-0001" is followed by 245 NULs.
        EXPECT_EQ(c.strStored + std::string(255 - c.strStored.size(), '\0'), r.strBody.substr(4));
    }
    // Without the row, the get answers 16 but still sends all 259 bytes, with the text zeroed.
    // Without the table, a set answers 16.
    RawDb(m_path).Exec("DELETE FROM rux_info WHERE name = 'AgentUid'");
    r = Call<CMsgRuxGetAgentUid>(208, "");
    EXPECT_EQ(16, r.Int());
    EXPECT_EQ(259, r.nSize);
    EXPECT_EQ(std::string(255, '\0'), r.strBody.substr(4));
    RawDb(m_path).Exec("DROP TABLE rux_info");
    EXPECT_EQ(16, Call<CMsgRuxSetAgentUid>(210, "x").Int());
}

// A hardware record with each field filled from a text (cut to its width).
std::string HwRecord(const std::string& cpu, const std::string& mem, const std::string& swp,
                     const std::string& platform, const std::string& os, const std::string& release,
                     const std::string& host, const std::string& hash) {
    // The struct is zero-initialised. memcpy copies min(width, length) bytes and adds no
    // terminator, so a text that fills its field leaves no NUL in it. The returned string is the
    // full byte image of the struct.
    stRuxSetHwInfoReq st{};
    const auto put = [](char* p, size_t n, const std::string& s) { std::memcpy(p, s.data(), std::min(n, s.size())); };
    put(st.CpuName, sizeof(st.CpuName), cpu);
    put(st.TotalMem, sizeof(st.TotalMem), mem);
    put(st.TotalSwp, sizeof(st.TotalSwp), swp);
    put(st.OsPlatform, sizeof(st.OsPlatform), platform);
    put(st.OsName, sizeof(st.OsName), os);
    put(st.OsRelease, sizeof(st.OsRelease), release);
    put(st.HostName, sizeof(st.HostName), host);
    put(st.AgentHwHash, sizeof(st.AgentHwHash), hash);
    return std::string(reinterpret_cast<const char*>(&st), sizeof(st));
}

TEST_F(RuxMsgTest, HardwareRecordRoundTrip) {
    MsgReply r = Call<CMsgRuxGetHwInfo>(214, "");
    // The reply is compared with HwRecord images below, so it has the same 751-byte layout as the
    // set request.
    EXPECT_EQ(751, r.nSize);
    EXPECT_EQ(std::string(751, '\0'), r.strBody) << "never stored: all zero";

    const std::string hash(64, 'h');
    EXPECT_EQ(0, Call<CMsgRuxSetHwInfo>(216, HwRecord("Xeon", "16384", "2048", "Linux", "Debian", "6.1", "host1",
                                                       hash))
                     .Int());
    r = Call<CMsgRuxGetHwInfo>(214, "");
    EXPECT_EQ(751, r.nSize);
    EXPECT_EQ(HwRecord("Xeon", "16384", "2048", "Linux", "Debian", "6.1", "host1", hash), r.strBody);

    // A field that fills its width is stored whole and comes back with the
    // width minus one characters (its last byte is the NUL).
    EXPECT_EQ(0, Call<CMsgRuxSetHwInfo>(216, HwRecord("Xeon", "1234567890", "2048", "Linux", "Debian", "6.1",
                                                       "host1", std::string(65, 'H')))
                     .Int());
    // TotalMem is stored as all 10 characters but comes back as 9. The 65 'H's fill the hash field
    // and come back as 64, while the 64-character hash before it came back whole.
    EXPECT_EQ("1234567890", Query("SELECT value FROM rux_info WHERE name = 'TotalMem'"));
    r = Call<CMsgRuxGetHwInfo>(214, "");
    EXPECT_EQ(HwRecord("Xeon", "123456789", "2048", "Linux", "Debian", "6.1", "host1", std::string(64, 'H')),
              r.strBody);

    // Another platform writes four of the eight values.
    EXPECT_EQ(0, Call<CMsgRuxSetHwInfo>(216, HwRecord("Other", "1", "1", "Windows", "Win", "10", "host2", "x"))
                     .Int());
    r = Call<CMsgRuxGetHwInfo>(214, "");
    // A "Windows" record updates only OsPlatform, OsName, HostName and AgentHwHash. CpuName,
    // TotalMem, TotalSwp and OsRelease keep their earlier values.
    EXPECT_EQ(HwRecord("Xeon", "123456789", "2048", "Windows", "Win", "6.1", "host2", "x"), r.strBody);

    // A body cut short: fields past the received size read as zero.
    EXPECT_EQ(0, Call<CMsgRuxSetHwInfo>(216, HwRecord("Cut", "1", "2", "Linux", "Debian", "6.1", "host3", "y"), 224)
                     .Int());
    // With 224 bytes received, the body ends four bytes into OsPlatform. HostName lies wholly past
    // that point, so it is stored empty.
    EXPECT_EQ("Linu", Query("SELECT value FROM rux_info WHERE name = 'OsPlatform'"));
    EXPECT_EQ("", Query("SELECT value FROM rux_info WHERE name = 'HostName'"));

    // One value missing: the whole record is zero.
    RawDb(m_path).Exec("DELETE FROM rux_info WHERE name = 'HostName'");
    r = Call<CMsgRuxGetHwInfo>(214, "");
    EXPECT_EQ(751, r.nSize);
    EXPECT_EQ(std::string(751, '\0'), r.strBody);
    // The failed read is also written to event.log.
    EXPECT_NE(std::string::npos, LogText("event.log").find("Failed to get host name"));

    RawDb(m_path).Exec("DROP TABLE rux_info");
    EXPECT_EQ(16, Call<CMsgRuxSetHwInfo>(216, HwRecord("a", "b", "c", "Linux", "e", "f", "g", "h")).Int());
}

// The reply is always 16 bytes. A NULL or empty version gives 16 NULs. The 13-character version is
// padded with 3 NULs. The 20-character one is cut to its first 16 characters with no terminator.
TEST_F(RuxMsgTest, EngineVersionIsSixteenBytes) {
    struct Case {
        const char* szVersion;  // null: the column is NULL
        std::string strReply;
    };
    const Case cases[] = {
        {nullptr, std::string(16, '\0')},
        {"", std::string(16, '\0')},
        {"2026.01.02.03", "2026.01.02.03" + std::string(3, '\0')},
        {"2026.01.02.03.456789", "2026.01.02.03.45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szVersion ? c.szVersion : "NULL");
        // Text values are quoted and NULL is written bare. Only row no = 1 is changed.
        RawDb(m_path).Exec(std::string("UPDATE server_info SET engine_version = ") +
                           (c.szVersion ? "'" + std::string(c.szVersion) + "'" : "NULL") + " WHERE no = 1");
        const MsgReply r = Call<CMsgVemtGetEngineVersion>(408, "");
        EXPECT_EQ(16, r.nSize);
        EXPECT_EQ(c.strReply, r.strBody);
    }
}

}  // namespace
