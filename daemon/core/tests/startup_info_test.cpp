/*
 * Checks how WriteServerInfo turns a configuration file into the server_info row, and what it
 * changes in the info and reserve tables along the way. Each test builds a database through
 * DbTest, writes a configuration with MakeConfig, calls WriteServerInfo and reads the tables back
 * through RawDb as '|'-joined text.
 */
#include "daemon/core/startup_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbTest;
using q8test::RawDb;

class StartupInfoTest : public DbTest {
protected:
    // Every configuration shares the same install, version and server keys, and extra appends the
    // product-specific lines. Only q8mdd.conf is written; the install.conf path is passed but
    // never written here.
    CConfig MakeConfig(const std::string& extra) {
        const std::string conf = m_tmp / "q8mdd.conf";
        q8test::WriteFile(conf, "InstallPath=/opt/q8\nInstallDate=20210102123000\nVersion=2.0.1\nBuild=15\n"
                                "ServerName=host1\nKolUse=Yes\nEULA=Yes\n" + extra);
        return CConfig(conf.c_str(), (m_tmp / "install.conf").c_str());
    }
};

TEST_F(StartupInfoTest, ServerRowFromTheConfiguration) {
    PatchMeridel();
    RawDb raw(m_path);
    // Setting quarantine_update to 1 asks for the quarantine path to move, and a reserve row is
    // inserted so its status can be checked after the call.
    raw.Exec("UPDATE info SET quarantine_update = 1; INSERT INTO reserve VALUES (1, '1', 'r', 1, 'v', 'c', 1, 1);");
    CConfig config = MakeConfig("ProductName=Q8ONDREL\n");
    // The install date 20210102123000 comes back as 2021-01-02 12:30:00, and Version with Build as
    // 2.0.1(Build 15).
    ASSERT_EQ(0, WriteServerInfo(Db(), config));
    EXPECT_EQ("host1|/opt/q8|2021-01-02 12:30:00|2.0.1(Build 15)|64|Q8 Ondrel|1",
              raw.One("SELECT server_name, install_path, install_date, product_version, product_type, product_name, "
                      "kol_use FROM server_info"));
    const std::string kolTime = raw.One("SELECT kol_time FROM server_info");
    EXPECT_TRUE(std::regex_match(kolTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << kolTime;
    // The quarantine folder follows the install folder once, when asked to.
    EXPECT_EQ("/opt/q8/quarantine|0", raw.One("SELECT quarantine_path, quarantine_update FROM info"));
    EXPECT_EQ("0", raw.One("SELECT status FROM reserve"));
}

TEST_F(StartupInfoTest, OtherProductLeavesTheNameAndQuarantinePath) {
    PatchMeridel();
    CConfig config = MakeConfig("ProductName=SOMETHING\n");
    ASSERT_EQ(0, WriteServerInfo(Db(), config));
    RawDb raw(m_path);
    // A product name the code does not know is written as NULL, and the quarantine path keeps the
    // value it had before the call.
    EXPECT_EQ("NULL|/opt/Talvenor/q8meridel/quarantine",
              raw.One("SELECT product_name, (SELECT quarantine_path FROM info) FROM server_info"));
}

}  // namespace
