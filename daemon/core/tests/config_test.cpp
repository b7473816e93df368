/*
 * Tests CConfig, built from a main configuration file and an install file. Each known key is read
 * into a getter, and a number that does not parse or is out of range keeps its default and records
 * a warning. An unreadable file or an unusable InstallPath gives a one-line fatal error. At start,
 * "EULA=Yes" is appended when no EULA line exists. SetEula and SetProxyUse rewrite files in place,
 * keeping every other byte and the mode.
 */
#include "daemon/core/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon/core/tests/temp_dir.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

class ConfigTest : public ::testing::Test {
protected:
    std::string Conf() const { return m_tmp / "q8mdd.conf"; }
    std::string Install() const { return m_tmp / "install.conf"; }
    TempDir m_tmp;
};

TEST_F(ConfigTest, MissingFilesLeaveDefaultsAndAreNotCreated) {
    CConfig cfg(Conf().c_str(), Install().c_str());
    for (const char* s : {cfg.GetInstallPath(), cfg.GetInstallDate(), cfg.GetUpdateOS(), cfg.GetUpdateProxyServer(),
                          cfg.GetServerName(), cfg.GetServerIP(), cfg.GetVersion(), cfg.GetBuild(), cfg.GetUserName(),
                          cfg.GetCompany(), cfg.GetLanguage(), cfg.GetDistribID(), cfg.GetProductName()}) {
        EXPECT_STREQ("", s);
    }
    // With no InstallPath the path is "/dovrin"; with InstallPath /opt/q8 it becomes
    // "/opt/q8/dovrin", so it is InstallPath with "/dovrin" appended.
    EXPECT_STREQ("/dovrin", cfg.GetDovrinPath());
    EXPECT_EQ(PRODUCT_TYPE_UNSET, cfg.GetProductType());
    // For the yes/no keys, -1 means off and 1 means on. EULA alone defaults to 1 when the file is
    // missing.
    EXPECT_EQ(-1, cfg.GetKolUse());
    EXPECT_EQ(0, cfg.GetLogLevel());
    EXPECT_EQ(0, cfg.GetUpdateAccess());
    EXPECT_EQ(0, cfg.GetUpdateNation());
    EXPECT_EQ(0, cfg.GetUpdateProxyPort());
    EXPECT_EQ(-1, cfg.GetUpdateProxyON());
    EXPECT_EQ(-1, cfg.GetSelfUpdateSkipON());
    // LogSize defaults to 10, and 0 or a negative value also falls back to it.
    EXPECT_EQ(10, cfg.GetLogSize());
    EXPECT_EQ(1, cfg.GetEula());
    EXPECT_NE(std::string::npos, cfg.GetFatalError().find("cannot read configuration file")) << cfg.GetFatalError();
    EXPECT_NE(0, access(Conf().c_str(), F_OK));
}

TEST_F(ConfigTest, FatalErrorsNameWhatIsWrong) {
    const std::string dir = m_tmp.path();
    // InstallPath is checked in this order: present, not empty, absolute, then an existing
    // directory. A regular file fails that last check, and only the temporary folder itself
    // passes.
    struct Case {
        std::string file;  // "" : no file at all; "DIR": -f names a folder
        std::string error;  // expected part of the message; "" : none
    } cases[] = {
        {"", "No such file or directory"},
        {"DIR", "it is a directory"},
        {"LogLevel=5\n", "InstallPath is missing"},
        {"InstallPath=\nEULA=Yes\n", "InstallPath is empty"},
        {"InstallPath=opt/q8\n", "InstallPath opt/q8 is not an absolute path"},
        {"InstallPath=" + dir + "/none\n", "is not a directory"},
        {"InstallPath=" + dir + "/q8mdd.conf\n", "is not a directory"},
        {"InstallPath=" + dir + "\n", ""},
    };
    // The old file or folder is removed first, so each case starts from nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove_all(Conf());
        if (c.file == "DIR") {
            ASSERT_EQ(0, mkdir(Conf().c_str(), 0700));
        } else if (!c.file.empty()) {
            WriteFile(Conf(), c.file);
        }
        CConfig cfg(Conf().c_str(), Install().c_str());
        if (c.error.empty()) {
            EXPECT_EQ("", cfg.GetFatalError());
        } else {
            EXPECT_NE(std::string::npos, cfg.GetFatalError().find(c.error)) << cfg.GetFatalError();
            EXPECT_EQ(std::string::npos, cfg.GetFatalError().find('\n'));  // one line
        }
    }
}

TEST_F(ConfigTest, NumbersThatDoNotParseKeepTheirDefaults) {
    // The cases show the ranges. LogLevel must be at most 8 and not negative, may have blanks
    // around it, and may not have trailing text, overflow or an empty value. LogSize must be at
    // least 1, and a port of 65536 is refused. Each refused value gives one warning quoting its
    // line.
    struct Case {
        std::string line;
        int logLevel;
        int logSize;
        int port;
        size_t warnings;
    } cases[] = {
        {"LogLevel=abc", 0, 10, 0, 1},
        {"LogLevel=8", 8, 10, 0, 0},
        {"LogLevel= 6 ", 6, 10, 0, 0},
        {"LogLevel=7abc", 0, 10, 0, 1},
        {"LogLevel=9", 0, 10, 0, 1},
        {"LogLevel=-1", 0, 10, 0, 1},
        {"LogLevel=99999999999", 0, 10, 0, 1},
        {"LogLevel=", 0, 10, 0, 1},
        {"LogSize=-5", 0, 10, 0, 1},
        {"LogSize=0", 0, 10, 0, 1},
        {"LogSize=1", 0, 1, 0, 0},
        {"UpdateProxyPort=65536", 0, 10, 0, 1},
        {"UpdateProxyPort=3128", 0, 10, 3128, 0},
        {"LogLevel=x\nLogSize=y\nUpdateProxyPort=z", 0, 10, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each file carries EULA=Yes, so the start-up rewrite, which appends that line when no
        // EULA key exists, has nothing to add.
        WriteFile(Conf(), c.line + "\nEULA=Yes\n");
        CConfig cfg(Conf().c_str(), Install().c_str());
        EXPECT_EQ(c.logLevel, cfg.GetLogLevel());
        EXPECT_EQ(c.logSize, cfg.GetLogSize());
        EXPECT_EQ(c.port, cfg.GetUpdateProxyPort());
        ASSERT_EQ(c.warnings, cfg.GetWarnings().size());
        if (c.warnings == 1) {
            EXPECT_NE(std::string::npos, cfg.GetWarnings()[0].find(c.line)) << cfg.GetWarnings()[0];
            EXPECT_NE(std::string::npos, cfg.GetWarnings()[0].find("the default")) << cfg.GetWarnings()[0];
        }
    }
    // SocketIdleTimeout defaults to 300, and both 0 and a value that does not parse fall back to
    // it.
    struct Idle {
        const char* value;
        int want;
    } idles[] = {{"", 300}, {"SocketIdleTimeout=5\n", 5}, {"SocketIdleTimeout=0\n", 300}, {"SocketIdleTimeout=x\n", 300}};
    for (const auto& c : idles) {
        WriteFile(Conf(), std::string(c.value) + "EULA=Yes\n");
        EXPECT_EQ(c.want, CConfig(Conf().c_str(), Install().c_str()).GetSocketIdleTimeout()) << c.value;
    }
    WriteFile(Conf(), "LogLevel=\x1b[2J\nEULA=Yes\n");  // shown escaped, never as a control sequence
    CConfig cfg(Conf().c_str(), Install().c_str());
    ASSERT_EQ(1u, cfg.GetWarnings().size());
    EXPECT_NE(std::string::npos, cfg.GetWarnings()[0].find("LogLevel=\\x1b[2J")) << cfg.GetWarnings()[0];
}

TEST_F(ConfigTest, ReadsEveryKeyOfBothFiles) {
    WriteFile(Conf(),
              "ProductName=Q8_MERIDEL\nInstallPath=/opt/q8\nInstallDate=2026-01-02\nLogLevel=8\nLogSize=3\n"
              "UpdateOS=linux64\nUpdateAccess=2\nUpdateNation=82\nUpdateProxyON=Yes\nUpdateProxyServer=proxy.lan\n"
              "UpdateProxyPort=3128\nServerIP=10.0.0.1\nServerName=srv\nVersion=3.0\nBuild=1234\nKolUse=yes\n"
              "DistribID=rhel\nEULA=No\nSelfUpdateSkipON=y\n");
    // The install file's InstallPath does not override the main file's value; UserName, Company
    // and Language are taken from the install file.
    WriteFile(Install(), "InstallPath=/ignored\nUserName=kim\nCompany=Talvenor\nLanguage=ko_kr\n");
    CConfig cfg(Conf().c_str(), Install().c_str());
    EXPECT_STREQ("Q8_MERIDEL", cfg.GetProductName());
    EXPECT_EQ(PRODUCT_TYPE_MERIDEL, cfg.GetProductType());
    EXPECT_STREQ("/opt/q8", cfg.GetInstallPath());
    EXPECT_STREQ("2026-01-02", cfg.GetInstallDate());
    EXPECT_EQ(8, cfg.GetLogLevel());
    EXPECT_EQ(3, cfg.GetLogSize());
    EXPECT_STREQ("linux64", cfg.GetUpdateOS());
    EXPECT_EQ(2, cfg.GetUpdateAccess());
    EXPECT_EQ(82, cfg.GetUpdateNation());
    EXPECT_EQ(1, cfg.GetUpdateProxyON());
    EXPECT_STREQ("proxy.lan", cfg.GetUpdateProxyServer());
    EXPECT_EQ(3128, cfg.GetUpdateProxyPort());
    EXPECT_STREQ("10.0.0.1", cfg.GetServerIP());
    EXPECT_STREQ("srv", cfg.GetServerName());
    EXPECT_STREQ("3.0", cfg.GetVersion());
    EXPECT_STREQ("1234", cfg.GetBuild());
    EXPECT_EQ(1, cfg.GetKolUse());
    EXPECT_STREQ("rhel", cfg.GetDistribID());
    // An explicit EULA=No reads as -1 and is not overridden at start.
    EXPECT_EQ(-1, cfg.GetEula());
    EXPECT_EQ(1, cfg.GetSelfUpdateSkipON());
    EXPECT_STREQ("kim", cfg.GetUserName());
    EXPECT_STREQ("Talvenor", cfg.GetCompany());
    EXPECT_STREQ("ko_kr", cfg.GetLanguage());
    EXPECT_STREQ("/opt/q8/dovrin", cfg.GetDovrinPath());
}

TEST_F(ConfigTest, LineReaderRules) {
    const std::string longValue(600, 'v');
    struct Case {
        std::string file;
        int logLevel;
        std::string build;
    } cases[] = {
        {"LogLevel =8\nBuild=1\n", 0, "1"},                       // blank before '=' is part of the key
        {"#LogLevel=8\n LogLevel=8\n\tLogLevel=8\n", 0, ""},      // comment, leading blank or tab
        {"LogLevel=5\nLogLevel=8\n", 5, ""},                      // the first line wins
        {"LogLevel\nLogLevel=6\n", 6, ""},                        // a line without '=' is skipped
        {"LogLevel=7\nBuild=12345", 7, "12345"},                  // last line without line end kept whole
        {"LogLevel=abc\nBuild=x=y\r\n", 0, "x=y"},                // value after the first '='; CR LF removed
        {"Build=" + longValue + "\nLogLevel=4\n", 4, longValue},  // long lines are read whole
        {"Build=\n", 0, ""},
    };
    for (const auto& c : cases) {
        WriteFile(Conf(), c.file + "\nEULA=Yes\n");
        CConfig cfg(Conf().c_str(), Install().c_str());
        EXPECT_EQ(c.logLevel, cfg.GetLogLevel()) << c.file;
        EXPECT_EQ(c.build, cfg.GetBuild()) << c.file;
    }
}

TEST_F(ConfigTest, YesNoValues) {
    struct Case {
        const char* value;
        int want;
    } cases[] = {{"yes", 1}, {"Yes", 1}, {"Y", 1}, {"y", 1}, {"no", -1}, {"No", -1}, {"0", -1}, {"1", -1}, {"", -1}};
    // Only yes, Yes, Y and y read as 1. Everything else here, "1" included, reads as -1 for both
    // EULA and KolUse.
    for (const auto& c : cases) {
        WriteFile(Conf(), std::string("EULA=") + c.value + "\nKolUse=" + c.value + "\n");
        CConfig cfg(Conf().c_str(), Install().c_str());
        EXPECT_EQ(c.want, cfg.GetEula()) << c.value;
        EXPECT_EQ(c.want, cfg.GetKolUse()) << c.value;
    }
}

TEST_F(ConfigTest, ProductTypeFromProductName) {
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"Q8_MERIDEL", 129}, {"Q8_MERIDEL_2026", 129}, {"Q8ONDREL", 207}, {"Q8ONDRELX", 207},
                 {"q8_meridel", 0},   {"Q8_MERIDE", 0},         {"", 0},          {"Q8 Ondrel", 0}};
    // The type comes from a case-sensitive prefix match, so a name that begins with a known
    // product name, even with a suffix, gets that name's type. A different case, a shorter name or
    // a blank in place of the underscore gives 0. The constructor sets GetProductType the same
    // way.
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, CConfig::ProductTypeOf(c.name)) << c.name;
        WriteFile(Conf(), std::string("ProductName=") + c.name + "\nEULA=y\n");
        EXPECT_EQ(c.type, CConfig(Conf().c_str(), Install().c_str()).GetProductType()) << c.name;
    }
}

TEST_F(ConfigTest, EulaRewriteAtStartKeepsEveryOtherByte) {
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"InstallPath=/opt/q8\n# EULA is asked by the installer\nLogLevel=5\n",
         "InstallPath=/opt/q8\n# EULA is asked by the installer\nLogLevel=5\nEULA=Yes\n"},
        {"A=1\r\nB=" + std::string(600, 'b') + "\nNoEULA=1\n",
         "A=1\r\nB=" + std::string(600, 'b') + "\nNoEULA=1\nEULA=Yes\n"},
        {"Build=77", "Build=77\nEULA=Yes\n"},  // a last line without line end gets one
        {"EULA =No\n", "EULA =No\nEULA=Yes\n"},
    };
    // "EULA=Yes" is appended when no line has exactly the key EULA; a comment that mentions it,
    // NoEULA, or "EULA " with a blank do not count. Earlier bytes stay as they were, CR LF and
    // long lines included, and a last line without an end gets one first.
    for (const auto& c : cases) {
        WriteFile(Conf(), c.before);
        ASSERT_EQ(0, chmod(Conf().c_str(), 0600));
        CConfig cfg(Conf().c_str(), Install().c_str());
        EXPECT_EQ(c.after, ReadFile(Conf()));
        EXPECT_EQ(1, cfg.GetEula());
        // The rewritten file keeps the 0600 mode set before construction.
        struct stat st {};
        ASSERT_EQ(0, stat(Conf().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
}

TEST_F(ConfigTest, SetEulaReplacesTheKeyLinesAndReadsBack) {
    WriteFile(Conf(), "A=1\nEULA=Yes\nB=2\nEULA=Yes\n#EULA=x\n");
    CConfig cfg(Conf().c_str(), Install().c_str());
    ASSERT_EQ(1, cfg.GetEula());
    // SetEula removes every EULA= line, keeps the commented one and appends one new line at the
    // end. It returns 1 on success, and GetEula reflects the new value at once.
    EXPECT_EQ(1, cfg.SetEula(false));
    EXPECT_EQ("A=1\nB=2\n#EULA=x\nEULA=No\n", ReadFile(Conf()));
    EXPECT_EQ(-1, cfg.GetEula());
    EXPECT_EQ(1, cfg.SetEula(true));
    EXPECT_EQ("A=1\nB=2\n#EULA=x\nEULA=Yes\n", ReadFile(Conf()));
    EXPECT_EQ(1, cfg.GetEula());
    // No stray temporary files are left beside the configuration.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_tmp.path())) {
        ++n;
    }
    EXPECT_EQ(1u, n);
}

TEST_F(ConfigTest, RelativePathIsResolvedAtStart) {
    std::filesystem::create_directory(m_tmp / "conf");
    WriteFile(m_tmp / "conf/q8mdd.conf", "InstallPath=/x\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_tmp.path());
    CConfig cfg("./conf/q8mdd.conf", Install().c_str());
    // The relative path is resolved against the directory that was current at construction. After
    // moving to "/", SetEula still writes to the canonical path found then, while GetConfPath
    // keeps the text as given.
    std::filesystem::current_path("/");
    EXPECT_STREQ("./conf/q8mdd.conf", cfg.GetConfPath());
    EXPECT_EQ(std::filesystem::canonical(m_tmp / "conf/q8mdd.conf").string(), cfg.GetConfFullPath());
    EXPECT_EQ(1, cfg.SetEula(false));
    std::filesystem::current_path(cwd);
    EXPECT_EQ("InstallPath=/x\nEULA=No\n", ReadFile(m_tmp / "conf/q8mdd.conf"));
}

// The proxy keys go to the installed configuration below InstallPath, whatever
// file the daemon was started with; the -f file stays as it was.
TEST_F(ConfigTest, SetProxyUseCodes) {
    const std::string installed = m_tmp / "conf/q8mdd.conf";
    std::filesystem::create_directory(m_tmp / "conf");
    const std::string started = "InstallPath=" + m_tmp.path() + "\nEULA=Yes\n";
    const std::string base = "UpdateProxyON=no\nUpdateProxyServer=old\nUpdateProxyPort=1\nEULA=Yes\n";
    // With the proxy on, ports 1 to 65534 are accepted and 0 and 65535 are refused. The server may
    // have 2048 characters but not 2049, and with use 0 the port is written unchecked. CR or LF in
    // the server gives CONF_ERR_KEY_NOT_SET and leaves the file untouched.
    struct Case {
        int use;
        std::string server;
        int port;
        int want;
        std::string file;  // empty: unchanged
    } cases[] = {
        {1, "proxy", 65535, PROXY_ERR_BAD_PORT, ""},
        {1, "proxy", 0, PROXY_ERR_BAD_PORT, ""},
        {1, std::string(2049, 'p'), 8080, PROXY_ERR_SERVER_TOO_LONG, ""},
        {1, "proxy", 65534, 0, "UpdateProxyON=yes\nUpdateProxyServer=proxy\nUpdateProxyPort=65534\nEULA=Yes\n"},
        {1, std::string(2048, 'p'), 1,
         0, "UpdateProxyON=yes\nUpdateProxyServer=" + std::string(2048, 'p') + "\nUpdateProxyPort=1\nEULA=Yes\n"},
        {0, "p", 70000, 0, "UpdateProxyON=no\nUpdateProxyServer=p\nUpdateProxyPort=70000\nEULA=Yes\n"},
        {1, "proxy\nEULA=No", 8080, CONF_ERR_KEY_NOT_SET, ""},
        {0, std::string("a\rb"), 1, CONF_ERR_KEY_NOT_SET, ""},
    };
    for (const auto& c : cases) {
        WriteFile(Conf(), started);
        WriteFile(installed, base);
        CConfig cfg(Conf().c_str(), Install().c_str());
        EXPECT_EQ(c.want, cfg.SetProxyUse(c.use, c.server.c_str(), c.port)) << c.server.substr(0, 20);
        // Refused calls leave the installed file equal to base, and the file given at start is
        // never written.
        EXPECT_EQ(c.file.empty() ? base : c.file, ReadFile(installed)) << c.server.substr(0, 20);
        EXPECT_EQ(started, ReadFile(Conf()));
        EXPECT_STREQ("", cfg.GetUpdateProxyServer());  // members change at the next start only
    }
}

TEST_F(ConfigTest, SetProxyUseAppendsMissingKeysAndReportsFailures) {
    const std::string installed = m_tmp / "conf/q8mdd.conf";
    std::filesystem::create_directory(m_tmp / "conf");
    WriteFile(Conf(), "InstallPath=" + m_tmp.path() + "\n");
    WriteFile(installed, "InstallPath=/opt/q8\nEULA=Yes");
    CConfig cfg(Conf().c_str(), Install().c_str());
    // The installed file has no proxy keys and no final line end. A line end is added, then the
    // keys are appended in the order ON, server, port.
    EXPECT_EQ(0, cfg.SetProxyUse(1, "user:pw@proxy", 3128));
    EXPECT_EQ("InstallPath=/opt/q8\nEULA=Yes\nUpdateProxyON=yes\nUpdateProxyServer=user:pw@proxy\nUpdateProxyPort=3128\n",
              ReadFile(installed));

    WriteFile(Conf(), "LogLevel=1\n");
    CConfig noInstall(Conf().c_str(), Install().c_str());
    // Without InstallPath in the started file there is no location for the installed
    // configuration.
    EXPECT_EQ(PROXY_ERR_NO_INSTALL_PATH, noInstall.SetProxyUse(1, "proxy", 80));

    // No installed file (a daemon started with only a -f file elsewhere), then
    // one that cannot be loaded as a file.
    WriteFile(Conf(), "InstallPath=" + m_tmp.path() + "\nEULA=Yes\n");
    CConfig gone(Conf().c_str(), Install().c_str());
    ASSERT_EQ(0, unlink(installed.c_str()));
    // A missing installed file gives CONF_ERR_LOAD, and the setter does not create it, since mkdir
    // at the same path then succeeds; a directory there also fails to load.
    EXPECT_EQ(CONF_ERR_LOAD, gone.SetProxyUse(1, "proxy", 80));
    ASSERT_EQ(0, mkdir(installed.c_str(), 0700));
    EXPECT_EQ(CONF_ERR_LOAD, gone.SetProxyUse(1, "proxy", 80));
    EXPECT_EQ("InstallPath=" + m_tmp.path() + "\nEULA=Yes\n", ReadFile(Conf()));
}

TEST_F(ConfigTest, SingletonIsCreatedOnceWithAPath) {
    // Without a path, GetInstance only returns an existing object and gives nullptr before the
    // first call with one. Later paths are ignored, and DeleteInstance resets it, so the next call
    // again gives nullptr.
    EXPECT_EQ(nullptr, CConfig::GetInstance());
    WriteFile(Conf(), "LogLevel=3\nEULA=Yes\n");
    CConfig* p = CConfig::GetInstance(Conf().c_str(), Install().c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, CConfig::GetInstance());
    EXPECT_EQ(p, CConfig::GetInstance("/nonexistent/other.conf"));
    EXPECT_EQ(3, p->GetLogLevel());
    CConfig::DeleteInstance();
    EXPECT_EQ(nullptr, CConfig::GetInstance());
}

}  // namespace
