/*
 * Tests CSystemInfo, which reads the operating system name and release from a kernel folder, the C
 * library version from given text, and kernel feature flags from boot/config-<release>. The
 * fixture writes ostype, osrelease and config files into a private temporary folder and builds a
 * probe over it, so each case controls what the probe sees. ParseVersion is tested as a static
 * function on its own, and the last test compares the process-wide instance with uname on the
 * running host.
 */
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "daemon/core/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/core/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A fake /proc/sys/kernel and /boot in a private folder.
class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "kernel");
        fs::create_directories(m_dir / "boot");
    }

    // bProbeKernel lets the probe ask the running kernel when no config file exists. It is off by
    // default so fixture results do not depend on the host.
    CSystemInfo Probe(const std::string& strOSType, const std::string& strRelease,
                      const std::string& strLibc = "2.36", bool bProbeKernel = false) {
        std::ofstream(m_dir / "kernel/ostype") << strOSType << "\n";
        std::ofstream(m_dir / "kernel/osrelease") << strRelease << "\n";
        return CSystemInfo(
            SystemProbeSources{(m_dir / "kernel").string(), (m_dir / "boot").string(), strLibc, bProbeKernel});
    }

    void WriteConfig(const std::string& strRelease, const std::string& strText) {
        std::ofstream(m_dir / "boot" / ("config-" + strRelease)) << strText;
    }

    q8test::TempDir m_tmp;
    // Declared after m_tmp, so the folder exists before m_dir copies its path.
    const fs::path m_dir = m_tmp.path();
};

TEST(SystemInfoVersion, FirstThreeNumbers) {
    struct Case {
        const char* szText;
        int nMajor, nMinor, nPatch;
    } cases[] = {
        {"5.4.0-42-generic", 5, 4, 0},
        {"3.10.0-1160.el7.x86_64", 3, 10, 0},
        {"4.18", 4, 18, 0},
        {"2.28", 2, 28, 0},
        {"2.6.37", 2, 6, 37},
        {"6.1.0-18-amd64", 6, 1, 0},
        {"6.8.12rc1", 6, 8, 12},
        {"..5--4  3", 5, 4, 3},
        {"x.4.y", 0, 4, 0},
        {"", 0, 0, 0},
        {"99999999999.1.2", 0, 1, 2},  // beyond int: no number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szText);
        int nMajor = -1, nMinor = -1, nPatch = -1;
        // The outputs start at -1, so every case shows all three numbers are written, and a
        // missing number becomes 0. "12rc1" gives 12. In "99999999999.1.2" the oversized number
        // still holds its place but becomes 0.
        CSystemInfo::ParseVersion(c.szText, nMajor, nMinor, nPatch);
        EXPECT_EQ(c.nMajor, nMajor);
        EXPECT_EQ(c.nMinor, nMinor);
        EXPECT_EQ(c.nPatch, nPatch);
    }
}

TEST_F(SystemInfoTest, NameAndVersionsFromTheSources) {
    CSystemInfo probe = Probe("Linux", "3.10.0-1160.el7.x86_64", "2.17");
    std::string strName;
    ASSERT_EQ(0, probe.GetOSName(strName));
    EXPECT_EQ("Linux", strName);
    int a, b, c;
    ASSERT_EQ(0, probe.GetKernelVersion(a, b, c));
    // The suffix of the release is ignored. The C library text 2.17 gets a patch number of 0,
    // while its text form stays as given.
    EXPECT_EQ((std::array<int, 3>{3, 10, 0}), (std::array<int, 3>{a, b, c}));
    ASSERT_EQ(0, probe.GetLibcVersion(a, b, c));
    EXPECT_EQ((std::array<int, 3>{2, 17, 0}), (std::array<int, 3>{a, b, c}));
    std::string strLibc;
    ASSERT_EQ(0, probe.GetLibcVersionText(strLibc));
    EXPECT_EQ("2.17", strLibc);
}

TEST_F(SystemInfoTest, KernelConfigFlags) {
    struct Case {
        const char* szName;
        const char* szConfig;  // nullptr: no file
        bool bFanotify, bFanotifyPerm, bInotify, bInotifyUser;
    } cases[] = {
        {"kernel comments do not count",
         "#\n# Automatically generated file\nCONFIG_FANOTIFY=y\n"
         "# CONFIG_FANOTIFY_ACCESS_PERMISSIONS is not set\nCONFIG_INOTIFY_USER=y\n",
         true, false, false, true},
        {"module counts as set", "CONFIG_FANOTIFY=m\nCONFIG_INOTIFY=y\n", true, false, true, false},
        {"empty value is not set", "CONFIG_FANOTIFY=\nCONFIG_FANOTIFY_ACCESS_PERMISSIONS=y", false, true, false, false},
        {"prefix of a longer name does not match", "CONFIG_FANOTIFY_ACCESS_PERMISSIONS=y\nCONFIG_INOTIFY_USERX=y\n",
         false, true, false, false},
        {"indented line does not count", " CONFIG_FANOTIFY=y\n\tCONFIG_INOTIFY=y\n", false, false, false, false},
        {"no file", nullptr, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The file is removed each round, so the case with no file truly has none.
        fs::remove(m_dir / "boot/config-5.4.0-42-generic");
        if (c.szConfig != nullptr) WriteConfig("5.4.0-42-generic", c.szConfig);
        CSystemInfo probe = Probe("Linux", "5.4.0-42-generic");
        bool f = true, fp = true, i = true, iu = true;
        // The flags start true so each false result is known to be written. A setting counts when
        // its line starts at column 0 with the exact name, then '=' and a non-empty value such as
        // y or m. Commented, indented and longer names do not match.
        ASSERT_EQ(0, probe.GetKernelConfig(f, fp, i, iu));
        EXPECT_EQ(c.bFanotify, f);
        EXPECT_EQ(c.bFanotifyPerm, fp);
        EXPECT_EQ(c.bInotify, i);
        EXPECT_EQ(c.bInotifyUser, iu);

        // The starting values are the opposite of the expected ones, so the assertions prove these
        // calls wrote them. Inotify counts as configured when CONFIG_INOTIFY or
        // CONFIG_INOTIFY_USER is set.
        bool bFan = !c.bFanotify, bIno = !(c.bInotify || c.bInotifyUser);
        probe.IsFanotifyConfigured(bFan);
        probe.IsInotifyConfigured(bIno);
        EXPECT_EQ(c.bFanotify, bFan);
        EXPECT_EQ(c.bInotify || c.bInotifyUser, bIno);
    }
}

TEST_F(SystemInfoTest, WithoutAConfigFileTheRunningKernelIsAsked) {
    // What the running kernel answers, asked the same way by hand.
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
    // EPERM means fanotify exists but needs privileges this process lacks, so it still counts as
    // present.
    const bool bKernelFanotify = fd >= 0 || errno == EPERM;
    if (fd >= 0) close(fd);
    fd = inotify_init1(IN_CLOEXEC);
    const bool bKernelInotify = fd >= 0;
    if (fd >= 0) close(fd);

    CSystemInfo probe = Probe("Linux", "5.4.0-42-generic", "2.36", true);
    bool f = !bKernelFanotify, fp = true, i = true, iu = !bKernelInotify;
    // With no config file and kernel probing on, the fanotify and inotify-user flags follow the
    // running kernel, while the CONFIG_INOTIFY flag stays false.
    ASSERT_EQ(0, probe.GetKernelConfig(f, fp, i, iu));
    EXPECT_EQ(bKernelFanotify, f);
    EXPECT_EQ(bKernelInotify, iu);
    EXPECT_FALSE(i);
    // A config file, when there is one, is what counts.
    WriteConfig("5.4.0-42-generic", "CONFIG_INOTIFY=y\n");
    // The same probe now sees the new file, so the config is read at each call and not at
    // construction.
    ASSERT_EQ(0, probe.GetKernelConfig(f, fp, i, iu));
    EXPECT_FALSE(f);
    EXPECT_TRUE(i);
}

TEST_F(SystemInfoTest, ConfigOfAnotherReleaseIsNotRead) {
    WriteConfig("5.4.0-41-generic", "CONFIG_FANOTIFY=y\n");
    CSystemInfo probe = Probe("Linux", "5.4.0-42-generic");
    bool f = true, fp = true, i = true, iu = true;
    // Only config-<release> for the release in osrelease is read, so the 5.4.0-41 file leaves
    // fanotify off.
    ASSERT_EQ(0, probe.GetKernelConfig(f, fp, i, iu));
    EXPECT_FALSE(f);
}

TEST_F(SystemInfoTest, UnameFailure) {
    // Without the kernel's name files the probe cannot tell what it runs on.
    CSystemInfo probe(SystemProbeSources{(m_dir / "missing").string(), (m_dir / "boot").string(), "2.36"});
    std::string strName = "unchanged";
    EXPECT_EQ(-1, probe.GetOSName(strName));
    EXPECT_EQ("unchanged", strName);
    int a = 7, b = 7, c = 7;
    // Failing calls return -1. The name is left alone, the version numbers are zeroed and every
    // flag is cleared, while the two Is...Configured calls leave their argument as it was.
    EXPECT_EQ(-1, probe.GetKernelVersion(a, b, c));
    EXPECT_EQ(0, a | b | c);
    bool f = true, fp = true, i = true, iu = true;
    EXPECT_EQ(-1, probe.GetKernelConfig(f, fp, i, iu));
    EXPECT_FALSE(f || fp || i || iu);
    bool bFan = true, bIno = false;
    probe.IsFanotifyConfigured(bFan);
    probe.IsInotifyConfigured(bIno);
    EXPECT_TRUE(bFan);   // left as it was
    EXPECT_FALSE(bIno);  // left as it was
}

TEST(SystemInfoRunning, MatchesUname) {
    struct utsname uts {};
    ASSERT_EQ(0, ::uname(&uts));
    CSystemInfo* pProbe = CSystemInfo::GetInstance();
    // GetInstance hands back the same object on each call.
    ASSERT_EQ(pProbe, CSystemInfo::GetInstance());
    std::string strName;
    ASSERT_EQ(0, pProbe->GetOSName(strName));
    EXPECT_EQ(uts.sysname, strName);
    int a, b, c, x, y, z;
    ASSERT_EQ(0, pProbe->GetKernelVersion(a, b, c));
    CSystemInfo::ParseVersion(uts.release, x, y, z);
    EXPECT_EQ((std::array<int, 3>{x, y, z}), (std::array<int, 3>{a, b, c}));
    EXPECT_GT(a, 0);
    ASSERT_EQ(0, pProbe->GetLibcVersion(a, b, c));
    EXPECT_EQ(2, a);  // glibc 2.x
}

}  // namespace
