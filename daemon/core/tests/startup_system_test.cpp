/*
 * Tests the start-up steps that record the host's system facts and register the product.
 * SetSystemInfo is given CSystemInfo probes built over fixture kernel and boot folders, and the
 * system_info rows it writes are compared case by case with the expected flags and support
 * verdicts, plus four fixed thresholds. IsMeridelProduct is checked on its own.
 * RegisterQ8ProductToTvnprod loads libtvnprod.so from the install folder's lib directory;
 * RegisterTest steers that library through environment variables, counts its calls from the log it
 * writes, and reads the info_ex flag that decides whether a later start calls it again.
 */
#include "daemon/core/startup_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "daemon/core/prod_helper.h"
#include "daemon/core/system_info.h"
#include "daemon/core/tests/db_test_util.h"

namespace {

namespace fs = std::filesystem;
using q8test::RawDb;
using Rows = std::map<std::string, std::string>;

// The minimum kernel and C library versions SetSystemInfo writes on each call, whatever the probe
// reports; each expected map gets them merged in.
const Rows THRESHOLDS = {
    {"support_fanotify_kernel_version", "2.6.37"},
    {"support_fanotify_glibc_version", "2.13.0"},
    {"support_inotify_kernel_version", "2.6.13"},
    {"support_inotify_glibc_version", "2.4.0"},
};

class StartupSystemTest : public q8test::DbLogTest {
protected:
    void SetUp() override {
        PatchMeridel();
        fs::create_directories(m_tmp / "probe/kernel");
        fs::create_directories(m_tmp / "probe/boot");
    }

    // A probe of a fixture system; szConfig nullptr: no /boot/config file.
    CSystemInfo Probe(const std::string& strOSType, const std::string& strRelease, const std::string& strLibc,
                      const char* szConfig) {
        std::ofstream(m_tmp / "probe/kernel/ostype") << strOSType << "\n";
        std::ofstream(m_tmp / "probe/kernel/osrelease") << strRelease << "\n";
        // The old config file is removed first so one case's file never carries over to a later
        // case with the same release.
        fs::remove(m_tmp / ("probe/boot/config-" + strRelease));
        if (szConfig != nullptr) std::ofstream(m_tmp / ("probe/boot/config-" + strRelease)) << szConfig;
        // The last source field is false, so the running kernel is never asked and a missing
        // config file means every flag is off.
        return CSystemInfo(SystemProbeSources{m_tmp / "probe/kernel", m_tmp / "probe/boot", strLibc, false});
    }

    Rows SystemInfoRows() {
        RawDb raw(m_path);
        Rows rows;
        for (const auto& row : raw.Rows("SELECT name, value FROM system_info")) {
            // RawDb joins the two columns with '|'; splitting at the first bar keeps any bar
            // inside the value.
            const size_t nBar = row.find('|');
            rows[row.substr(0, nBar)] = row.substr(nBar + 1);
        }
        return rows;
    }

    std::string RegisteredFlag() {
        RawDb raw(m_path);
        return raw.One("SELECT value FROM info_ex WHERE name = 'tvnprod_register_product'");
    }
};

TEST_F(StartupSystemTest, SystemInfoRows) {
    // Each case describes one fixture system: kernel name, release, C library version text and
    // boot config text, where nullptr means no config file.
    struct Case {
        const char* szName;
        const char* szOSType;
        const char* szRelease;
        const char* szLibc;
        const char* szConfig;
        Rows expected;  // besides the four thresholds
    } cases[] = {
        {"modern Linux", "Linux", "5.4.0-42-generic", "2.28",
         "CONFIG_FANOTIFY=y\n# CONFIG_FANOTIFY_ACCESS_PERMISSIONS is not set\nCONFIG_INOTIFY_USER=y\n",
         {{"os", "Linux"}, {"kernel_version", "5.4.0"}, {"glibc_version", "2.28.0"},
          {"kernel_config_fanotify", "y"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "n"}, {"kernel_config_inotify_user", "y"},
          {"support_fanotify", "support"}, {"support_inotify", "support"}}},
        {"oldest kernel with fanotify", "Linux", "2.6.37", "2.13", "CONFIG_FANOTIFY=y\n",
         {{"os", "Linux"}, {"kernel_version", "2.6.37"}, {"glibc_version", "2.13.0"},
          {"kernel_config_fanotify", "y"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "n"}, {"kernel_config_inotify_user", "n"},
          {"support_fanotify", "support"}, {"support_inotify", "unsupport"}}},
        {"kernel one below", "Linux", "2.6.36", "2.13", "CONFIG_FANOTIFY=y\nCONFIG_INOTIFY=y\n",
         {{"os", "Linux"}, {"kernel_version", "2.6.36"}, {"glibc_version", "2.13.0"},
          {"kernel_config_fanotify", "y"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "y"}, {"kernel_config_inotify_user", "n"},
          {"support_fanotify", "unsupport"}, {"support_inotify", "support"}}},
        {"C library one below", "Linux", "3.10.0-1160.el7.x86_64", "2.12", "CONFIG_FANOTIFY=y\nCONFIG_INOTIFY=y\n",
         {{"os", "Linux"}, {"kernel_version", "3.10.0"}, {"glibc_version", "2.12.0"},
          {"kernel_config_fanotify", "y"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "y"}, {"kernel_config_inotify_user", "n"},
          {"support_fanotify", "unsupport"}, {"support_inotify", "support"}}},
        {"no kernel configuration file", "Linux", "6.1.0-18-amd64", "2.36", nullptr,
         {{"os", "Linux"}, {"kernel_version", "6.1.0"}, {"glibc_version", "2.36.0"},
          {"kernel_config_fanotify", "n"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "n"}, {"kernel_config_inotify_user", "n"},
          {"support_fanotify", "unsupport"}, {"support_inotify", "unsupport"}}},
        {"not Linux", "FreeBSD", "13.2-RELEASE", "2.36", "CONFIG_FANOTIFY=y\nCONFIG_INOTIFY=y\n",
         {{"os", "FreeBSD"}, {"kernel_version", "13.2.0"}, {"glibc_version", ""},
          {"kernel_config_fanotify", "n"}, {"kernel_config_fanotify_access_permissions", "n"},
          {"kernel_config_inotify", "n"}, {"kernel_config_inotify_user", "n"},
          {"support_fanotify", "unsupport"}, {"support_inotify", "unsupport"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        CSystemInfo probe = Probe(c.szOSType, c.szRelease, c.szLibc, c.szConfig);
        // The same database is reused, and the exact map comparison shows each call's values
        // replace those of the previous case. Versions are normalized to three numbers:
        // 5.4.0-42-generic gives 5.4.0 and C library 2.28 gives 2.28.0. The cases show fanotify
        // support needing kernel 2.6.37, C library 2.13 and CONFIG_FANOTIFY, so 2.6.36 or 2.12
        // fail it. Inotify needs CONFIG_INOTIFY or CONFIG_INOTIFY_USER. A non-Linux system gets an
        // empty C library version and every flag n.
        ASSERT_EQ(0, SetSystemInfo(&probe, &Db()));
        Rows expected = c.expected;
        // insert never overwrites, but no case lists a threshold name, so all four are added as
        // given.
        expected.insert(THRESHOLDS.begin(), THRESHOLDS.end());
        EXPECT_EQ(expected, SystemInfoRows());
    }
    const std::string strLog = LogText("event.log");
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo][SetSystemInfo] KernelCfgFanoti     : y\n"));
    // 132644 is 2 * 65536 + 6 * 256 + 36: the major number shifted 16 bits, the minor 8 bits, plus
    // the patch.
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo] CurrentKVC : 132644\n"));  // 2.6.36
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo] fanotify : unsupport\n"));
}

TEST_F(StartupSystemTest, ProbeFailureWritesNoRow) {
    // A kernel folder that does not exist leaves the probe unable to name the operating system, so
    // SetSystemInfo gives up before writing any row.
    CSystemInfo probe(SystemProbeSources{m_tmp / "missing", m_tmp / "probe/boot", "2.36"});
    EXPECT_EQ(-1, SetSystemInfo(&probe, &Db()));
    EXPECT_TRUE(SystemInfoRows().empty());
    // A null probe and a null database are each refused with -1, and each has a log line of its
    // own, checked below.
    EXPECT_EQ(-1, SetSystemInfo(nullptr, &Db()));
    EXPECT_EQ(-1, SetSystemInfo(&probe, nullptr));
    const std::string strLog = LogText("event.log");
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo] Failed to get operating system name\n"));
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo] pSysInfo is NULL\n"));
    EXPECT_NE(std::string::npos, strLog.find("[SetSystemInfo] pDBAccess is NULL\n"));
}

TEST(StartupSystemProduct, OnlyMeridelRegisters) {
    struct Case {
        const char* szName;
        bool bMeridel;
    } cases[] = {
        {"Q8_MERIDEL", true}, {"Q8_MERIDEL_TRIAL", true}, {"Q8ONDREL", false},
        {"Q8_MERIDE", false}, {"q8_meridel", false},      {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName ? c.szName : "(null)");
        // The match is case-sensitive, and the shorter prefix Q8_MERIDE is refused while
        // Q8_MERIDEL_TRIAL is accepted.
        EXPECT_EQ(c.bMeridel, IsMeridelProduct(c.szName));
    }
}

// An install folder with the inventory stand-in in its lib folder.
class RegisterTest : public StartupSystemTest {
protected:
    // TVNPROD_CONF and TVNPROD_CALL_LOG point the loaded library at files in this test's folder.
    // TVNPROD_FAIL is cleared so a failure set by an earlier test cannot leak in.
    void SetUp() override {
        StartupSystemTest::SetUp();
        ::setenv("TVNPROD_CONF", (m_tmp / "tvnprod.conf").c_str(), 1);
        ::setenv("TVNPROD_CALL_LOG", (m_tmp / "tvnprod.calls").c_str(), 1);
        ::unsetenv("TVNPROD_FAIL");
    }
    // The variables live in the process environment, so they are removed here to keep them from
    // reaching later tests.
    void TearDown() override {
        ::unsetenv("TVNPROD_CONF");
        ::unsetenv("TVNPROD_CALL_LOG");
        ::unsetenv("TVNPROD_FAIL");
    }
    // With the modes of an install tree, wherever the build folder lies.
    void InstallLibrary() {
        fs::create_directories(m_tmp / "lib");
        // Both the folder and the library get 0755, because a library that group or others may
        // write to is refused at load time.
        fs::permissions(m_tmp / "lib", fs::perms(0755));
        fs::copy_file(std::string(Q8_BINARY_DIR) + "/lib/libtvnprod.so", m_tmp / "lib/libtvnprod.so",
                      fs::copy_options::overwrite_existing);
        fs::permissions(m_tmp / "lib/libtvnprod.so", fs::perms(0755));
    }
    // Version 1.0.0 and build 7 reach the library as 1.0.0(Build 7), and the library is looked up
    // under the install path's lib folder.
    int Register() { return RegisterQ8ProductToTvnprod(&Db(), "1.0.0", "7", m_tmp.path()); }
    size_t RegisterCalls() {
        std::ifstream in(m_tmp / "tvnprod.calls");
        size_t n = 0;
        // rfind from position 0 matches only at the start, so this counts the lines that begin
        // with the register_product call name and a tab.
        for (std::string line; std::getline(in, line);) n += line.rfind("register_product\t", 0) == 0;
        return n;
    }
};

TEST_F(RegisterTest, RegistersOnce) {
    InstallLibrary();
    EXPECT_EQ(0, Register());
    EXPECT_EQ("1", RegisteredFlag());
    EXPECT_EQ(1u, RegisterCalls());
    std::ifstream in(m_tmp / "tvnprod.calls");
    std::string strCalls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The call line carries tab-separated fields: the number 129, the display name, the version
    // with its build, and the install path.
    EXPECT_NE(std::string::npos,
              strCalls.find("register_product\t129\tQ8 Meridel\t1.0.0(Build 7)\t" + m_tmp.path() + "\t"));

    // A start after a success still returns 0.
    EXPECT_EQ(0, Register());
    EXPECT_EQ(1u, RegisterCalls());  // the flag skips the library
    const std::string strLog = LogText("event.log");
    EXPECT_NE(std::string::npos, strLog.find("[RegisterQ8ProductToTvnprod]register product to tvnprod\n"));
    EXPECT_NE(std::string::npos, strLog.find("[RegisterQ8ProductToTvnprod]Already Register Product to tvnprod\n"));
}

TEST_F(RegisterTest, FailuresAreReportedAndNotRecorded) {
    // Without lib/libtvnprod.so the load fails, the failure is logged with the code 0x4000, and
    // the flag stays 0.
    EXPECT_EQ(PRODHELPER_ERR_LOAD, Register());  // no library in the install folder
    EXPECT_EQ("0", RegisteredFlag());
    EXPECT_NE(std::string::npos, LogText("event.log").find("Fail init tvnprod : "));
    EXPECT_NE(std::string::npos, LogText("event.log").find(" (0x4000) \n"));

    InstallLibrary();
    ::setenv("TVNPROD_FAIL", "8:0x6100", 1);
    EXPECT_EQ(0x6100, Register());
    EXPECT_EQ("0", RegisteredFlag());
    EXPECT_NE(std::string::npos, LogText("event.log").find("Fail register product to tvnprod (0x00006100)\n"));

    ::unsetenv("TVNPROD_FAIL");
    EXPECT_EQ(0, Register());  // the next start tries again
    EXPECT_EQ("1", RegisteredFlag());
}

TEST_F(RegisterTest, ALibraryOthersMayChangeIsRefusedWithItsReason) {
    InstallLibrary();
    // 0775 adds group write. The library is refused before any call, and the log names the path,
    // the reason and the mode.
    fs::permissions(m_tmp / "lib/libtvnprod.so", fs::perms(0775));
    EXPECT_EQ(PRODHELPER_ERR_LOAD, Register());
    EXPECT_EQ("0", RegisteredFlag());
    EXPECT_EQ(0u, RegisterCalls());
    EXPECT_NE(std::string::npos, LogText("event.log").find("Fail init tvnprod : Refusing " + m_tmp.path() +
                                                          "/lib/libtvnprod.so: writable by group or others "
                                                          "(mode 0775) (0x4000) \n"))
        << LogText("event.log");
}

TEST_F(RegisterTest, RelativeInstallPathIsNotSearched) {
    // A library that the loader would find by name does not count.
    EXPECT_EQ(PRODHELPER_ERR_LOAD, RegisterQ8ProductToTvnprod(&Db(), "1.0.0", "7", "relative/install"));
    EXPECT_NE(std::string::npos, LogText("event.log").find("not absolute"));
}

}  // namespace
