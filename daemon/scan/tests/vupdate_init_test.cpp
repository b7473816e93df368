#include "daemon/scan/vupdate.h"

#include "daemon/core/config.h"
#include "daemon/scan/ini_reader.h"
#include "daemon/scan/sec_file.h"
#include "daemon/scan/tests/update_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using q8test::DaemonLogs;
using q8test::Has;
using q8test::WriteFile;

struct FakeSettings : IVUpdateSettings {
    int adv_patch = 1;
    int how2update = 3;
    std::string url, id, pw, dir;
    bool fail = false;

    int select_VUPDATE_adv_patch(int& n) override { return fail ? -1 : (n = adv_patch, 0); }
    int select_VUPDATE_how2update(int& n) override { return fail ? -1 : (n = how2update, 0); }
    int select_VUPDATE_url_id_pw(char* u, char* i, char* p, int size) override {
        if (fail) return -1;
        std::snprintf(u, static_cast<size_t>(size), "%s", url.c_str());
        std::snprintf(i, static_cast<size_t>(size), "%s", id.c_str());
        std::snprintf(p, static_cast<size_t>(size), "%s", pw.c_str());
        return 0;
    }
    int select_VUPDATE_dir_path(char* d, int size) override {
        if (fail) return -1;
        std::snprintf(d, static_cast<size_t>(size), "%s", dir.c_str());
        return 0;
    }
};

class PrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_inst = m_logs.dir() / "inst";
        ASSERT_EQ(0, ::mkdir(m_inst.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((m_inst + "/dovrin").c_str(), 0755));
        UpdateMonitorEnv env;
        env.strDownPath = m_logs.dir() / "vu.down";
        env.strPidPath = m_logs.dir() / "vu.pid";
        env.trustedUid = ::geteuid();
        UpdateMonitor_SetEnv(env);
    }
    void TearDown() override { UpdateMonitor_SetEnv(UpdateMonitorEnv{}); }

    // A daemon configuration with the given lines besides the install path.
    std::unique_ptr<CConfig> Config(const std::string& lines) {
        const std::string path = m_logs.dir() / "daemon.conf";
        WriteFile(path, "InstallPath=" + m_inst + "\nEULA=Yes\n" + lines);
        return std::make_unique<CConfig>(path.c_str(), (m_logs.dir() / "install.conf").c_str());
    }
    std::string ConfPath() const { return m_inst + "/dovrin/conf/q8md_update.conf"; }
    std::string Deciphered() {
        std::string text;
        EXPECT_EQ(1, q8::read_sec_file(ConfPath().c_str(), &text));
        return text;
    }
    // The value of one key line, or "<none>".
    std::string Line(const std::string& text, const std::string& key) {
        char prefix[64];
        std::snprintf(prefix, sizeof(prefix), "%-22s= ", key.c_str());
        const size_t at = text.find("\n" + std::string(prefix));
        if (at == std::string::npos) return "<none>";
        const size_t start = at + 1 + std::strlen(prefix);
        return text.substr(start, text.find('\n', start) - start);
    }

    DaemonLogs m_logs;
    std::string m_inst;
    FakeSettings m_settings;
};

TEST_F(PrepareTest, WholeFileForAUserUrl) {
    auto config = Config("ProductName=Q8_MERIDEL\nLogLevel=8\nUpdateNation=82\nUpdateProxyON=no\n"
                         "DistribID=Ubuntu 22.04\nSelfUpdateSkipON=yes\n");
    m_settings.how2update = 2;
    m_settings.url = "https://mirror.example/q8";
    CVUpdate up(config.get(), &m_settings);
    ASSERT_EQ(0, up.Init());
    const std::string d = m_inst + "/dovrin";
    const std::string expected =
        "[update]\n"
        "ProductPath           = \"" + m_inst + "\"\n"
        "LogPath               = \"" + d + "/log\"\n"
        "LogLevel              = 3\n"
        "Country_code          = 82\n"
        "UseStableEngine       = 0\n"
        "EngineOnly            = 0\n"
        "Retry                 = 5\n"
        "Autoselect_server     = 0\n"
        "Url                   = \"https://mirror.example/q8\"\n"
        "Use_proxy             = 0\n"
        "Proxy_ip              = \"\"\n"
        "Proxy_port            = 0\n"
        "Proxy_auth_id         = \"\"\n"
        "Proxy_auth_pass       = \"\"\n"
        "OsCode                = 1021\n"
        "ExternalProgram       = \n"
        "ExecuteAfterCopyFile  = systemctl start q8merid\n"
        "Num_update_item       = 1\n"
        "DOvrinSelfUpdate      = 0\n"
        "Additional_OsCode     = 3204\n"
        "ProductAuthPath       = \"" + d + "/tmp\"\n"
        "\n"
        "[UpdateItem00]\n"
        "Application           = Q8_MERIDEL\n"
        "ProductCode           = 81\n"
        "Available             = 1\n"
        "Win_Product           = 0\n";
    EXPECT_EQ(expected, Deciphered());

    // Only the stored file is left, root's alone; the folders are there.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d + "/conf")) names.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"q8md_update.conf"}, names);
    struct stat st {};
    ASSERT_EQ(0, ::stat(ConfPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    for (const char* sub : {"/log", "/tmp"}) {
        ASSERT_EQ(0, ::stat((d + sub).c_str(), &st)) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // The downloader reads the same file through the INI reader.
    q8::IniDictPtr dict(q8::ini_load_text(expected));
    ASSERT_NE(nullptr, dict);
    EXPECT_STREQ("systemctl start q8merid", q8::ini_get_string(dict.get(), "update:ExecuteAfterCopyFile", ""));
    const std::string ev = m_logs.Text("event.log");
    EXPECT_TRUE(Has(ev, "sURL [https://mirror.example/q8]"));
    EXPECT_TRUE(Has(ev, "Dovrin Init Success."));
}

TEST_F(PrepareTest, LinesFollowTheSettings) {
    struct Case {
        const char* name;
        std::string conf;
        int how2update;
        std::string url, id, pw, dir;
        int advPatch;
        std::vector<std::pair<std::string, std::string>> lines;
    } cases[] = {
        {"ftp gets the account", "ProductName=Q8_MERIDEL\n", 2, "ftp://host.example/pub", "user", "s3cret", "", 1,
         {{"Url", "\"ftp://user:s3cret@host.example/pub\""}, {"Autoselect_server", "0"}}},
        {"neither http nor ftp", "ProductName=Q8_MERIDEL\n", 2, "file:///srv/mirror", "", "", "", 1,
         {{"Url", "\"\""}}},
        {"internet", "ProductName=Q8_MERIDEL\nLogLevel=5\n", 3, "", "", "", "", 1,
         {{"Autoselect_server", "1"}, {"Url", "\"\""}, {"LogLevel", "2"}}},
        {"local folder, engine only", "ProductName=Q8_MERIDEL\n", 1, "", "", "", "/srv/q8 mirror", 0,
         {{"Autoselect_server", "2"}, {"Url", "\"/srv/q8 mirror\""}, {"EngineOnly", "1"}}},
        {"unknown source kind", "ProductName=Q8_MERIDEL\n", 9, "http://x", "", "", "/d", 1,
         {{"Autoselect_server", "0"}, {"Url", "\"\""}}},
        {"ondrel", "ProductName=Q8ONDREL\n", 3, "", "", "", "", 1,
         {{"ExecuteAfterCopyFile", "systemctl start q8ondrel"}, {"ProductCode", "cf"}, {"Application", "Q8ONDREL"}}},
        {"unknown product", "ProductName=Other\n", 3, "", "", "", "", 1,
         {{"ExecuteAfterCopyFile", "<none>"}, {"ProductCode", "00"}}},
        {"proxy on", "ProductName=Q8_MERIDEL\nUpdateProxyON=yes\nUpdateProxyServer=proxy.lan\nUpdateProxyPort=65535\n",
         3, "", "", "", "", 1,
         {{"Use_proxy", "1"}, {"Proxy_ip", "\"proxy.lan\""}, {"Proxy_port", "65535"}}},
        {"self-update allowed", "ProductName=Q8_MERIDEL\nSelfUpdateSkipON=no\n", 3, "", "", "", "", 1,
         {{"DOvrinSelfUpdate", "<none>"}}},
        {"OpenSUSE before SUSE", "ProductName=Q8_MERIDEL\nDistribID=OpenSUSE Leap SUSE\n", 3, "", "", "", "", 1,
         {{"Additional_OsCode", "3207"}}},
        {"RHEL before CentOS", "ProductName=Q8_MERIDEL\nDistribID=CentOS RHEL\n", 3, "", "", "", "", 1,
         {{"Additional_OsCode", "3201"}}},
        {"unknown distribution", "ProductName=Q8_MERIDEL\nDistribID=Arch\n", 3, "", "", "", "", 1,
         {{"Additional_OsCode", "<none>"}}},
        {"no distribution", "ProductName=Q8_MERIDEL\n", 3, "", "", "", "", 1, {{"Additional_OsCode", "<none>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = Config(c.conf);
        m_settings.how2update = c.how2update;
        m_settings.url = c.url;
        m_settings.id = c.id;
        m_settings.pw = c.pw;
        m_settings.dir = c.dir;
        m_settings.adv_patch = c.advPatch;
        CVUpdate up(config.get(), &m_settings);
        ASSERT_EQ(0, up.Init());
        const std::string text = Deciphered();
        for (const auto& [key, value] : c.lines) EXPECT_EQ(value, Line(text, key)) << key;
    }
    // The ftp password never reaches a log in clear.
    EXPECT_FALSE(Has(m_logs.Text("event.log"), "s3cret"));
}

TEST_F(PrepareTest, ProxyErrorsWriteNothing) {
    struct Case {
        std::string conf;
        int result;
        const char* line;
    } cases[] = {
        {"UpdateProxyON=yes\nUpdateProxyServer=\nUpdateProxyPort=8080\n", -23,
         "Dovrin Initialize Fail [Update Proxy Server IP was not defined] !!!"},
        {"UpdateProxyON=yes\nUpdateProxyServer=proxy.lan\nUpdateProxyPort=0\n", -24,
         "Dovrin Initialize Fail [Invalid Proxy Server Port Number] !!!"},
        {"UpdateProxyON=yes\nUpdateProxyServer=proxy.lan\nUpdateProxyPort=65536\n", -24,
         "Dovrin Initialize Fail [Invalid Proxy Server Port Number] !!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        auto config = Config("ProductName=Q8_MERIDEL\n" + c.conf);
        CVUpdate up(config.get(), &m_settings);
        EXPECT_EQ(c.result, up.Init());
        EXPECT_NE(0, ::access(ConfPath().c_str(), F_OK));
        const std::string ev = m_logs.Text("event.log");
        EXPECT_TRUE(Has(ev, c.line));
        EXPECT_TRUE(Has(ev, "Dovrin Init Fail. (err=" + std::to_string(c.result) + ")"));
    }
    // The proxy account part of a server text is masked in the log.
    auto config = Config("UpdateProxyON=yes\nUpdateProxyServer=bob:pw9@proxy.lan\nUpdateProxyPort=8080\n");
    CVUpdate up(config.get(), &m_settings);
    EXPECT_EQ(0, up.Init());
    EXPECT_FALSE(Has(m_logs.Text("event.log"), "pw9"));
}

TEST_F(PrepareTest, FailuresOfTheFolderAndTheFile) {
    auto config = Config("ProductName=Q8_MERIDEL\n");
    CVUpdate up(config.get(), &m_settings);

    // Settings that cannot be read.
    m_settings.fail = true;
    EXPECT_EQ(-1, up.Init());
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "Failed to get updatetype"));
    m_settings.fail = false;

    // A line break in a setting would add keys of its own to the file.
    m_settings.how2update = 2;
    m_settings.url = "http://x/\nExecuteAfterCopyFile  = /bin/evil";
    EXPECT_EQ(-1, up.Init());
    EXPECT_NE(0, ::access(ConfPath().c_str(), F_OK));
    m_settings.how2update = 3;

    // A key file that cannot be used: nothing enciphered, the plain text gone.
    q8::sec_set_key_file((m_logs.dir() / "missing.key").c_str());
    EXPECT_EQ(-1, up.Init());
    q8::sec_set_key_file(nullptr);
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "MakeUpdateConfigFile : Failed to save_sec_file"));
    EXPECT_NE(0, ::access((m_inst + "/dovrin/conf/.q8md_update.conf.dec").c_str(), F_OK));

    // A progress file name that cannot even be examined (its folder is gone).
    UpdateMonitorEnv env;
    env.strDownPath = m_logs.dir() / "missing/vu.down";
    env.strPidPath = m_logs.dir() / "vu.pid";
    env.trustedUid = ::geteuid();
    UpdateMonitor_SetEnv(env);
    EXPECT_EQ(-25, up.Init());
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "Vorla Update Initialize Fail [Can't delete Down File] !!!"));
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "/missing/vu.down: cannot be examined: No such file or directory"));
    env.strDownPath = m_logs.dir() / "vu.down";
    UpdateMonitor_SetEnv(env);
    EXPECT_EQ(0, up.Init());

    // No downloader folder.
    std::filesystem::remove_all(m_inst + "/dovrin");
    EXPECT_EQ(-1, up.Init());
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "Can't find dovrin directory."));
}

// The downloader's work folder, whose lock says who holds the download or
// the copy step, can be opened (and so locked) by no one but its owner:
// made so, and one left more open is closed to the others, its files kept;
// a link or a file at its name is no work folder.
TEST_F(PrepareTest, TheWorkFolderIsOpenToItsOwnerAlone) {
    auto config = Config("ProductName=Q8_MERIDEL\n");
    const std::string work = m_inst + "/dovrin/tmp";
    const std::string aside = m_logs.dir() / "aside";
    struct Case {
        const char* name;
        std::function<void()> before;
        int result;  // of Init
        mode_t mode;  // of the work folder then (0: not looked at)
        bool bKept = false;  // a file in it is still there
    } cases[] = {
        {"none", [] {}, 0, 0700},
        {"left open to all, with a file",
         [&] {
             ASSERT_EQ(0, ::mkdir(work.c_str(), 0777));
             ASSERT_EQ(0, ::chmod(work.c_str(), 0777));
             WriteFile(work + "/kept", "x");
         },
         0, 0700, true},
        {"open to its group", [&] { ASSERT_EQ(0, ::mkdir(work.c_str(), 0750)); }, 0, 0700},
        {"a link to a folder",
         [&] {
             ASSERT_EQ(0, ::mkdir(aside.c_str(), 0755));
             ASSERT_EQ(0, ::symlink(aside.c_str(), work.c_str()));
         },
         -1, 0},
        {"a file", [&] { WriteFile(work, "x"); }, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work);
        std::filesystem::remove_all(aside);
        c.before();
        CVUpdate up(config.get(), &m_settings);
        EXPECT_EQ(c.result, up.Init());
        struct stat st {};
        if (c.mode != 0) {
            ASSERT_EQ(0, ::lstat(work.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(c.mode, st.st_mode & 07777);
        } else {
            EXPECT_TRUE(Has(m_logs.Text("event.log"), "Can't make auth directory."));
        }
        if (c.bKept) EXPECT_EQ(0, ::access((work + "/kept").c_str(), F_OK));
        if (std::filesystem::exists(aside)) {
            ASSERT_EQ(0, ::stat(aside.c_str(), &st));
            EXPECT_EQ(0755u, st.st_mode & 07777) << "a folder a link names is left as it is";
        }
    }
}

// Whatever a user put at the two fixed names while no update ran costs no
// update: it is moved aside (an empty folder removed) and logged, and the
// downloader's own files of an earlier run are removed as before.
TEST_F(PrepareTest, WhatAUserPutAtTheFixedNamesIsMovedAside) {
    auto config = Config("ProductName=Q8_MERIDEL\n");
    CVUpdate up(config.get(), &m_settings);
    const std::string down = m_logs.dir() / "vu.down";
    const std::string pid = m_logs.dir() / "vu.pid";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* logged;  // nullptr: nothing
    } cases[] = {
        {"folders holding files",
         [&] {
             for (const std::string& p : {down, pid}) {
                 ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
                 WriteFile(p + "/theirs", "x");
             }
         },
         "a folder of uid 65534 was in the way; moved aside to "},
        {"empty folders",
         [&] {
             for (const std::string& p : {down, pid}) ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
         },
         "an empty folder of uid 65534 was in the way; removed"},
        {"files of a user",
         [&] {
             for (const std::string& p : {down, pid}) WriteFile(p, "[END]\nErrNo=0\n");
         },
         "a regular file of uid 65534 was in the way; moved aside to "},
        {"the downloader's files of an earlier run", [&] {
             for (const std::string& p : {down, pid}) WriteFile(p, "1\n");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = m_logs.Text("event.log").size();
        c.make();
        if (c.logged != nullptr) {
            for (const std::string& p : {down, pid}) ASSERT_EQ(0, ::chown(p.c_str(), 65534, 65534));
        }
        EXPECT_EQ(0, up.Init());
        const std::string log = m_logs.Text("event.log").substr(before);
        for (const std::string& p : {down, pid}) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
            if (c.logged != nullptr) {
                EXPECT_TRUE(Has(log, p + ": " + c.logged)) << log;
            }
        }
        EXPECT_FALSE(Has(log, "Vorla Update Initialize Fail")) << log;
        if (c.logged == nullptr) {
            EXPECT_FALSE(Has(log, "was in the way")) << log;
        }
    }
}

TEST_F(PrepareTest, OsTypeLine) {
    struct Case {
        const char* os;
        const char* line;
    } cases[] = {{"linux_x86_64", "Update OS : Linux x86_64"}, {"hpux", "Update OS : HP/UX"}, {"solx86", "Update OS : Solx86"}};
    for (const Case& c : cases) {
        auto config = Config(std::string("UpdateOS=") + c.os + "\n");
        CVUpdate up(config.get(), &m_settings);
        up.GetUpdateOSType();
        EXPECT_TRUE(Has(m_logs.Text("event.log"), c.line)) << c.os;
    }
}

TEST_F(PrepareTest, CallbacksKeepTotalsAndBaseNames) {
    auto config = Config("ProductName=Q8_MERIDEL\n");
    CVUpdate up(config.get(), &m_settings);
    ASSERT_EQ(0, up.Init());
    EXPECT_EQ(-1, up.GetTotalDownCount());
    UpdateMonitor_Notify(CALLBACK_FILE_COUNT, 3, 2, "Get Total Update Down/Copy File Count");
    UpdateMonitor_Notify(CALLBACK_FILES, 1, 3, "system/oxa/sig.dat");
    UpdateMonitor_Notify(CALLBACK_FILES, 2, 3, "win\\path\\eng.so");
    UpdateMonitor_Notify(CALLBACK_FILES, 3, 3, "plain.txt");
    UpdateMonitor_Notify(CALLBACK_ERROR_LOG, 7, 0, "Update Fail.");
    EXPECT_EQ(3, up.GetTotalDownCount());
    EXPECT_EQ(2, up.GetTotalCopyCount());
    ASSERT_EQ(3, up.GetUpdatedFileCount());
    EXPECT_EQ("sig.dat", up.GetUpdatedFile(0));
    EXPECT_EQ("eng.so", up.GetUpdatedFile(1));
    EXPECT_EQ("plain.txt", up.GetUpdatedFile(2));
    const std::string ev = m_logs.Text("event.log");
    EXPECT_TRUE(Has(ev, "Total file down count 3"));
    EXPECT_TRUE(Has(ev, "[2:3] win\\\\path\\\\eng.so downloading."));
    EXPECT_TRUE(Has(ev, "Update Fail. : (errcode=7)"));
    // The next preparation starts afresh.
    ASSERT_EQ(0, up.Init());
    EXPECT_EQ(0, up.GetUpdatedFileCount());
    EXPECT_EQ(-1, up.GetTotalCopyCount());
}

}  // namespace
