// The update-proxy and licence requests (130, 132, 134) on a daemon
// configuration in a temporary folder: result codes, the three proxy keys
// with every other line unchanged, refusals that leave the file as it was,
// and proxy credentials kept out of the log.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/msg/msg_config_get_eula.h"
#include "daemon/msg/msg_config_set_eula.h"
#include "daemon/msg/msg_config_update_proxy_set.h"
#include "daemon/msg/tests/msg_call.h"

namespace {

using q8test::Ints;
using q8test::MsgReply;
using q8test::ReadFile;
using q8test::WriteFile;

// A handler of type T on the test's configuration.
template <typename T>
class CConfWired : public T {
public:
    explicit CConfWired(CConfig* pConfig) { this->m_pConfig = pConfig; }
};

// The daemon configuration is the install folder's "conf/q8mdd.conf" and the
// file the object was made from (the same file, as in an installed daemon).
class ConfigMsgTest : public q8test::DbLogTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir((m_tmp / "conf").c_str(), 0755));
        m_conf = m_tmp / "conf/q8mdd.conf";
        m_original = "InstallPath=" + m_tmp.path() +
                     "\n# proxy\nUpdateProxyON=No\nUpdateProxyServer=\nUpdateProxyPort=0\nLogLevel=8\r\nEULA=Yes\nZ=1";
        WriteFile(m_conf, m_original);
        m_pConfig = std::make_unique<CConfig>(m_conf.c_str(), (m_tmp / "install.conf").c_str());
    }

    template <typename T>
    MsgReply Call(int32_t nType, const std::string& strBody, int nSize = -1) {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        req->start = '#';
        req->type = nType;
        std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
        req->size = nSize >= 0 ? nSize : static_cast<int32_t>(strBody.size());
        CConfWired<T> msg(m_pConfig.get());
        msg.Run(req.get(), rep.get());
        MsgReply r;
        r.nType = rep->type;
        r.nSize = rep->size;
        EXPECT_EQ(nType + 1, r.nType);
        r.strBody.assign(rep->body, static_cast<size_t>(std::max(0, r.nSize)));
        return r;
    }
    // Body of request 130: use, port, 512-byte server field.
    static std::string ProxyBody(int32_t nUse, int32_t nPort, const std::string& strServer) {
        std::string field(512, '\0');
        std::memcpy(field.data(), strServer.data(), std::min<size_t>(strServer.size(), 512));
        return Ints({nUse, nPort}) + field;
    }
    // The original file with the three proxy lines replaced.
    std::string WithProxy(const std::string& on, const std::string& server, const std::string& port) {
        return "InstallPath=" + m_tmp.path() + "\n# proxy\nUpdateProxyON=" + on + "\nUpdateProxyServer=" + server +
               "\nUpdateProxyPort=" + port + "\nLogLevel=8\r\nEULA=Yes\nZ=1";
    }

    std::string m_conf;
    std::string m_original;
    std::unique_ptr<CConfig> m_pConfig;
};

TEST_F(ConfigMsgTest, ProxySettings) {
    const std::string longest(511, 's');
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nResult;
        std::string strFile;  // "" : unchanged from the previous case
    };
    const Case cases[] = {
        {"port above 65535", ProxyBody(1, 70000, "proxy.local"), PROXY_ERR_BAD_PORT, m_original},
        {"port 65535", ProxyBody(1, 65535, "proxy.local"), PROXY_ERR_BAD_PORT, m_original},
        {"port 0", ProxyBody(1, 0, "proxy.local"), PROXY_ERR_BAD_PORT, m_original},
        {"use 1", ProxyBody(1, 8080, "proxy.local"), 0, WithProxy("yes", "proxy.local", "8080")},
        // Off: stored without checking the port.
        {"use 0", ProxyBody(0, 70000, "other"), 0, WithProxy("no", "other", "70000")},
        {"line break in the server", ProxyBody(1, 3128, "p\nEULA=No"), CONF_ERR_KEY_NOT_SET,
         WithProxy("no", "other", "70000")},
        {"server filling its field", ProxyBody(1, 3128, longest + "X"), 0, WithProxy("yes", longest, "3128")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const MsgReply r = Call<CMsgConfigUpdateProxySet>(130, c.strBody);
        EXPECT_EQ(4, r.nSize);
        EXPECT_EQ(c.nResult, r.Int());
        EXPECT_EQ(c.strFile, ReadFile(m_conf));
    }
}

TEST_F(ConfigMsgTest, ProxyCredentialsStayOutOfTheLog) {
    EXPECT_EQ(0, Call<CMsgConfigUpdateProxySet>(130, ProxyBody(1, 3128, "bob:Secr3tPw@proxy.local")).Int());
    EXPECT_EQ(WithProxy("yes", "bob:Secr3tPw@proxy.local", "3128"), ReadFile(m_conf));
    const std::string log = LogText("event.log");
    EXPECT_NE(std::string::npos, log.find("UpdateProxyServer")) << log;
    EXPECT_EQ(std::string::npos, log.find("Secr3tPw")) << log;
}

TEST_F(ConfigMsgTest, EulaSetAndGet) {
    struct Case {
        int32_t nValue;
        std::string strLast;
        char cGet;
    };
    const Case cases[] = {{0, "EULA=No\n", 0}, {1, "EULA=Yes\n", 1}, {7, "EULA=Yes\n", 1}, {0, "EULA=No\n", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nValue);
        const MsgReply r = Call<CMsgConfigSetEula>(132, Ints({c.nValue}));
        EXPECT_EQ(4, r.nSize);
        EXPECT_EQ(1, r.Int());
        // The old EULA line goes, every other byte stays, the new line ends the file.
        const std::string others = "InstallPath=" + m_tmp.path() +
                                   "\n# proxy\nUpdateProxyON=No\nUpdateProxyServer=\nUpdateProxyPort=0\n"
                                   "LogLevel=8\r\nZ=1\n";
        EXPECT_EQ(others + c.strLast, ReadFile(m_conf));
        const MsgReply g = Call<CMsgConfigGetEula>(134, "");
        EXPECT_EQ(135, g.nType);
        EXPECT_EQ(1, g.nSize);
        EXPECT_EQ(std::string(1, c.cGet), g.strBody);
    }
    EXPECT_NE(std::string::npos, LogText("event.log").find("EULA: 7 -> 1"));
}

}  // namespace
