#include "report/base/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/tests/test_util.h"
#include "report/base/text.h"

namespace {

using xeltest::TempDir;

// Commands the system object runs, answered from fixtures.
std::map<std::string, std::string>* g_answers = nullptr;

// A command with no answer becomes "exit 127", the shell's not-found status, so the query fails as
// if the tool were absent. Output, options, name and error pass to RunCommand unchanged.
uint32_t FixtureRunner(const char* command, CXelString8* output, uint32_t options, const char* name,
                       XelErrorInfo* error) {
    // Dereferences g_answers unconditionally, so the runner may only be installed while a fixture
    // test has pointed g_answers at its map.
    auto it = g_answers->find(command);
    std::string replacement = it != g_answers->end() ? it->second : "exit 127";
    return RunCommand(replacement.c_str(), output, options, name, error);
}

class SystemFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The map pointer is set before the runner is installed, so no command can reach
        // FixtureRunner with a null map.
        g_answers = &m_answers;
        XelSetSystemRunner(FixtureRunner);
        // Drops facts cached by an earlier test or by the default runner, so the first query in
        // each test goes through the fixture answers.
        CXelSystem::GetInstance().ForgetFacts();
    }
    void TearDown() override {
        // Removing the runner before nulling g_answers keeps the reverse order of SetUp.
        XelSetSystemRunner(nullptr);
        CXelSystem::GetInstance().ForgetFacts();
        g_answers = nullptr;
    }
    // Answers `command` with the content of a fixture file (missing: no output).
    void File(const std::string& command, const char* name, const char* content) {
        // With null content the path is named but never written, so "cat" fails with no output,
        // which stands in for an absent file.
        std::string path = content == nullptr ? m_dir.file(name) : m_dir.write(name, content);
        m_answers[command] = "cat " + path;
    }
    void Says(const std::string& command, const std::string& text) {
        // printf '%s\n' prints the text as given plus one line end, matching what the real tool
        // prints.
        m_answers[command] = "printf '%s\\n' '" + text + "'";
    }
    TempDir m_dir;
    std::map<std::string, std::string> m_answers;
};

// Each case sets the os-release text, the lsb_release output and the two release files, then
// checks the whole flag word. When os-release is absent, the flags come from lsb_release or the
// release files. The all-null last case gives 0x00000001, the same value as the os-release case
// whose ID_LIKE names nothing known.
TEST_F(SystemFixture, DistributionTable) {
    struct Case {
        const char* osRelease;  // null: no file
        const char* lsb;        // null: no lsb_release
        const char* redhat;
        const char* suse;
        uint32_t flags;
    } cases[] = {
        {"NAME=\"Rocky Linux\"\nID_LIKE=\"rhel centos fedora\"\n", nullptr, nullptr, nullptr, 0xC2000001},
        {"NAME=\"Ubuntu\"\nID_LIKE=debian\n", nullptr, nullptr, nullptr, 0x3000000D},
        {"NAME=\"Debian GNU/Linux\"\n", nullptr, nullptr, nullptr, 0x20000003},
        {"NAME='openSUSE Leap'\nID_LIKE=\"suse opensuse\"\n", nullptr, nullptr, nullptr, 0x0C000007},
        {"NAME=Linux Mint\nID_LIKE=\"ubuntu debian\"\n", nullptr, nullptr, nullptr, 0x30000001},
        {"NAME=Alpine\nID_LIKE=\"nonesuch\"\n", nullptr, nullptr, nullptr, 0x00000001},
        {nullptr, "Distributor ID:\tSUSE LINUX", nullptr, "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\n",
         0x0800000B},
        {nullptr, "Distributor ID:\tCentOS", nullptr, nullptr, 0xC2000002},
        {nullptr, nullptr, "CentOS Linux release 7.9.2009 (Core)\n", nullptr, 0xC2000002},
        {nullptr, nullptr, "Red Hat Enterprise Linux Server release 6.10 (Santiago)\n", nullptr, 0xC000000A},
        {nullptr, nullptr, nullptr, nullptr, 0x00000001},
    };
    for (const Case& c : cases) {
        // Clearing the answers drops the previous case's lsb_release answer, so a null lsb leaves
        // that command to fail with exit 127.
        m_answers.clear();
        CXelSystem::GetInstance().ForgetFacts();
        File("cat /etc/os-release", "os-release", c.osRelease);
        if (c.lsb != nullptr) Says("lsb_release -i", c.lsb);
        File("cat /etc/redhat-release", "redhat-release", c.redhat);
        File("cat /etc/SuSE-release", "SuSE-release", c.suse);
        // The streamed text names the first non-null source, so a failing case can be identified
        // in the log.
        EXPECT_EQ(CXelSystem::GetInstance().GetOsFlags(), c.flags) << (c.osRelease ? c.osRelease : c.redhat ? c.redhat : "-");
        // Unlink must succeed whenever os-release content was given, which proves File wrote it.
        // Removing it means the next case with null content finds no file.
        EXPECT_EQ(unlink(m_dir.file("os-release").c_str()) == 0 || c.osRelease == nullptr, true);
        unlink(m_dir.file("redhat-release").c_str());
        unlink(m_dir.file("SuSE-release").c_str());
    }
    // The cached facts still come from the last case, where every source was absent.
    EXPECT_TRUE(CXelSystem::GetInstance().HasOsFlag(XEL_OS_UNKNOWN));
    EXPECT_EQ(LookupDistroByName("ubuntu"), 0x3000000Du);
    // An empty name yields 1, the same value the unmatched cases above produce.
    EXPECT_EQ(LookupDistroByName(""), 1u);
    // The second argument adds the 0xC0000000 bits: the same family gives 0x02000000 without it
    // and 0xC2000000 with it. A name with no family gives 0 either way.
    EXPECT_EQ(GetOsFamilyBits("CentOS", false), 0x02000000u);
    EXPECT_EQ(GetOsFamilyBits("centos", true), 0xC2000000u);
    EXPECT_EQ(GetOsFamilyBits("plan9", true), 0u);
}

// GetReleaseName reads /etc/<name>-release through the runner. With true it returns the text
// before the word release, giving "CentOS Linux" from the redhat file. With false it returns the
// version number, which is found even without that word ("Plain 4.2" gives "4.2"). A line with no
// name part, or a file with no answer, gives false.
TEST_F(SystemFixture, ReleaseFiles) {
    File("cat /etc/redhat-release", "redhat-release", "CentOS Linux release 7.9.2009 (Core)\n");
    File("cat /etc/plain-release", "plain-release", "Plain 4.2\n");
    File("cat /etc/word-release", "word-release", "Nothing\n");
    CXelString8 s;
    EXPECT_TRUE(GetReleaseName(s, "redhat", true));
    EXPECT_STREQ(s.c_str(), "CentOS Linux");
    EXPECT_TRUE(GetReleaseName(s, "redhat", false));
    EXPECT_STREQ(s.c_str(), "7.9.2009");
    EXPECT_TRUE(GetReleaseName(s, "plain", false));
    EXPECT_STREQ(s.c_str(), "4.2");
    EXPECT_FALSE(GetReleaseName(s, "word", true));
    EXPECT_FALSE(GetReleaseName(s, "missing", true));
    EXPECT_FALSE(GetReleaseName(s, "../../etc/passwd #", true));  // never reaches a command line
}

// "5.15.0-91-generic" yields parts {5,15,0,91}: the number after the dash becomes the fourth part.
// "6.0.12" yields {6,0,12,0}, and its text form is "6.0", not the full release.
TEST_F(SystemFixture, KernelProcessorAndDateFormat) {
    struct Kernel {
        const char* release;
        const char* text;
        uint32_t parts[4];
    } kernels[] = {{"5.15.0-91-generic", "5.15.0", {5, 15, 0, 91}}, {"6.0.12", "6.0", {6, 0, 12, 0}}};
    for (const Kernel& k : kernels) {
        CXelSystem::GetInstance().ForgetFacts();
        Says("uname -r", k.release);
        uint32_t parts[4];
        CXelSystem::GetInstance().GetKernelVersion(parts);
        EXPECT_EQ(std::vector<uint32_t>(parts, parts + 4), std::vector<uint32_t>(k.parts, k.parts + 4));
        CXelString8 text;
        CXelSystem::GetInstance().GetKernelVersionText(text);
        EXPECT_STREQ(text.c_str(), k.text);
    }
    // The facts still hold the last kernel, 6.0.12. Comparing with 6.0.12 gives 0, and comparing
    // with 5.99.0 gives 1 because the first part 6 exceeds 5.
    EXPECT_EQ(CXelSystem::GetInstance().CompareKernelVersion(6, 0, 12), 0);
    EXPECT_EQ(CXelSystem::GetInstance().CompareKernelVersion(5, 99, 0), 1);
    struct Cpu {
        const char* uname;
        uint16_t arch;
        const char* name;
    } cpus[] = {{"x86_64", 9, "x64"}, {"i686", 0, "x86"}, {"aarch64", 0xFFFF, "Processor:0xffff"}};
    // A machine name the table lacks gets architecture 0xFFFF, and its name is built from that
    // number as "Processor:0xffff".
    for (const Cpu& c : cpus) {
        CXelSystem::GetInstance().ForgetFacts();
        Says("uname -m", c.uname);
        CXelString8 name;
        CXelSystem::GetInstance().GetProcessorName(name);
        EXPECT_EQ(CXelSystem::GetInstance().GetProcessorArchitecture(), c.arch);
        EXPECT_STREQ(name.c_str(), c.name);
    }
    CXelSystem::GetInstance().ForgetFacts();
    // The date_fmt value from locale is returned with its "%Z " zone field removed.
    Says("locale -k LC_TIME", "date_fmt=\"%a %b %e %H:%M:%S %Z %Y\"");
    CXelString8 fmt;
    CXelSystem::GetInstance().GetDateFormat(fmt);
    EXPECT_STREQ(fmt.c_str(), "%a %b %e %H:%M:%S %Y");
    CXelSystem::GetInstance().ForgetFacts();
    // With no answer, locale fails with exit 127, and GetDateFormat falls back to "%c".
    m_answers.erase("locale -k LC_TIME");
    CXelSystem::GetInstance().GetDateFormat(fmt);
    EXPECT_STREQ(fmt.c_str(), "%c");
    EXPECT_TRUE(CXelSystem::GetInstance().IsOsType(XEL_OS_TYPE_LINUX));
}

// ExpandVariables replaces %NAME% with the variable's value and %% with a single %. Unset names
// and a lone trailing % are left as written. A variable whose value contains its own reference
// (XEL_SELF) is not expanded, so "%XEL_SELF%" comes back unchanged.
TEST(SystemUtilities, ExpandVariables) {
    xeltest::ScopedTz keepTz("UTC");  // unrelated; keeps the environment code path honest
    setenv("HOME", "/root", 1);
    setenv("XEL_SELF", "a%XEL_SELF%b", 1);
    setenv("XEL_A", "%XEL_B%", 1);
    setenv("XEL_B", "%XEL_A%", 1);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%HOME%/x%%y", "/root/x%y"},
        {"%XEL_UNSET_VAR%/z", "%XEL_UNSET_VAR%/z"},
        {"%XEL_SELF%", "%XEL_SELF%"},
        {"50%", "50%"},
        {"%%%%", "%%"},
    };
    for (const Case& c : cases) {
        CXelString8 s(c.in);
        ExpandVariables(s);
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    CXelString8 loop("%XEL_A%");
    ExpandVariables(loop);  // the pair refers to each other: stops after the bound
    // Either name is accepted, because the point in the cycle where the bound stops decides which
    // reference remains.
    EXPECT_TRUE(loop == "%XEL_A%" || loop == "%XEL_B%") << loop.c_str();
    CXelString8 v;
    // An unset variable returns false.
    EXPECT_FALSE(GetEnvironmentVariable(v, "XEL_UNSET_VAR"));
    unsetenv("XEL_SELF");
    unsetenv("XEL_A");
    unsetenv("XEL_B");
}

TEST(SystemUtilities, ProcFilesAndUsers) {
    XelErrorInfo err;
    // The boot time is read as seconds since the epoch, so it must exceed 1000000000 and cannot be
    // later than now.
    uint64_t boot = GetBootTime(&err);
    EXPECT_GT(boot, 1000000000u);
    EXPECT_LE(boot, static_cast<uint64_t>(time(nullptr)));
    uint64_t idle = 99;
    uint64_t up = GetUptime(&idle, &err);
    EXPECT_GT(up + 1, 0u);
    CXelString8 s;
    // Field 0 of user 0 is the login name and field 2 is the home folder.
    EXPECT_EQ(GetUserInfo(s, 0, 0), 0);
    EXPECT_STREQ(s.c_str(), "root");
    EXPECT_EQ(GetUserInfo(s, 0, 2), 0);
    EXPECT_STREQ(s.c_str(), "/root");
    // An out-of-range field and an unknown user each return a different nonzero code. The field
    // case also leaves the string empty.
    EXPECT_EQ(GetUserInfo(s, 0, 7), 22);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(GetUserInfo(s, 3999999, 0), 2);
    EXPECT_TRUE(IsEndOfFind(2, 1));
    EXPECT_FALSE(IsEndOfFind(2, 2));
    EXPECT_FALSE(IsEndOfFind(13, 0));
}

TEST(SystemUtilities, LibraryStartsOnce) {
    CXelSystem& sys = CXelSystem::GetInstance();
    // The same call is repeated at the end so that the flag Init sets does not carry over into
    // other tests.
    sys.SetStateFlags(0, 1);
    EXPECT_EQ(CXelLib::Init(0), 0);
    EXPECT_TRUE(sys.HasStateFlags(1));
    // A second Init returns 6 and leaves the state flag set.
    EXPECT_EQ(CXelLib::Init(0), 6);
    EXPECT_TRUE(sys.HasStateFlags(1));
    CXelString8 folder;
    sys.GetProgramFolder(folder);
    // The program folder is the test binary's own folder, which ends in /tests.
    EXPECT_TRUE(StrEndsWith(folder.c_str(), "/tests")) << folder.c_str();
    sys.SetStateFlags(0, 1);
}

// Each call out of order throws its own code. Iterator Init before ts.Create throws a45, a second
// Create throws a44, and Next before Init throws a48. A second Init throws a47, GetString before
// any Next throws a4a, and Init with tag 99 throws a49. After that the iterator walks three
// headers in order. GetString returns 1 for each tag read, with tag 1000 used as the name and 1001
// as the version.
TEST(Rpm, StandInLibraryIteratesHeaders) {
    CXelRpm rpm;
    rpm.LoadFrom(XEL_FAKE_RPM);
    EXPECT_TRUE(rpm.IsReady());
    CXelRpmts ts(&rpm);
    EXPECT_EQ(xeltest::Thrown([&] { CXelRpmdbIterator it; it.Init(ts, 0); }), "Err=a45");
    ts.Create();
    EXPECT_EQ(xeltest::Thrown([&] { ts.Create(); }), "Err=a44");
    CXelRpmdbIterator it;
    EXPECT_EQ(xeltest::Thrown([&] { it.Next(); }), "Err=a48");
    it.Init(ts, 0);
    EXPECT_EQ(xeltest::Thrown([&] { it.Init(ts, 0); }), "Err=a47");
    EXPECT_EQ(xeltest::Thrown([&] { const char* t; it.GetString(1000, &t); }), "Err=a4a");
    std::string names;
    while (it.Next()) {
        const char* name = nullptr;
        const char* version = nullptr;
        ASSERT_EQ(it.GetString(1000, &name), 1);
        ASSERT_EQ(it.GetString(1001, &version), 1);
        names += std::string(name) + "-" + version + " ";
    }
    EXPECT_EQ(names, "bash-5.1.8 openssl-libs-3.0.7 zlib-1.2.11 ");
    CXelRpmdbIterator bad;
    EXPECT_EQ(xeltest::Thrown([&] { bad.Init(ts, 99); }), "Err=a49");
}

TEST(Rpm, EachLoadFailureHasItsCode) {
    // Only the prefix is compared because the text after the comma varies with the load failure.
    EXPECT_EQ(xeltest::Thrown([] { CXelRpm r; r.LoadFrom("/nonexistent/librpm.so.9"); }).substr(0, 8), "Err=a41,");
    EXPECT_EQ(xeltest::Thrown([] { CXelRpm r; r.LoadFrom(XEL_FAKE_RPM_OLD); }), "Err=a42");  // old headers refused
    setenv("FAKE_RPM_CONFIG_RC", "-1", 1);
    EXPECT_EQ(xeltest::Thrown([] { CXelRpm r; r.LoadFrom(XEL_FAKE_RPM); }), "Err=a43.-1");
    unsetenv("FAKE_RPM_CONFIG_RC");
    setenv("FAKE_RPM_TS_NULL", "1", 1);
    EXPECT_EQ(xeltest::Thrown([] {
                  CXelRpm r;
                  r.LoadFrom(XEL_FAKE_RPM);
                  CXelRpmts ts(&r);
                  ts.Create();
              }),
              "Err=a46");
    unsetenv("FAKE_RPM_TS_NULL");
    // A runner that returns empty output stands in for a loader cache with no entry for the
    // library, so Load throws a40.
    XelSetSystemRunner([](const char*, CXelString8* out, uint32_t, const char*, XelErrorInfo*) -> uint32_t {
        out->Empty();
        return 0;
    });
    EXPECT_EQ(xeltest::Thrown([] { CXelRpm r; r.Load(); }), "Err=a40");  // not in the loader cache
    XelSetSystemRunner(nullptr);
}

// The loader-cache line a test runner answers with.
std::string g_cacheLine;

// Load takes the library path from the loader-cache line after "=>". A line with no arrow, or with
// a bare name after it, throws a40. A world-writable copy throws a41.0x1, and so does a missing
// file.
TEST(Rpm, LoadsOnlyTheRootOwnedLibraryTheCacheNames) {
    XelSetSystemRunner([](const char*, CXelString8* out, uint32_t, const char*, XelErrorInfo*) -> uint32_t {
        out->Assign(g_cacheLine.c_str());
        return 0;
    });
    xeltest::TempDir dir;
    const std::string writable = dir.path() + "/librpm.so.9";
    // The copy is made with mode 0666, so it is writable by anyone.
    ASSERT_EQ(system(("cp " XEL_FAKE_RPM " " + writable + " && chmod 0666 " + writable).c_str()), 0);
    struct Case {
        std::string line;
        std::string thrown;
    } const cases[] = {
        // A bare name would be looked up through the search path.
        {"\tlibrpm.so.9 (libc6,x86-64)", "Err=a40"},
        {"\tlibrpm.so.9 (libc6,x86-64) => librpm.so.9", "Err=a40"},
        {"\tlibrpm.so.9 (libc6,x86-64) => " + writable, "Err=a41.0x1,"},
        {"\tlibrpm.so.9 (libc6,x86-64) => /nonexistent/librpm.so.9", "Err=a41.0x1,"},
    };
    for (const Case& c : cases) {
        g_cacheLine = c.line;
        const std::string thrown = xeltest::Thrown([] { CXelRpm r; r.Load(); });
        // Only the prefix is compared, since the thrown text goes on with a message after the
        // comma.
        EXPECT_EQ(thrown.substr(0, c.thrown.size()), c.thrown) << c.line << " → " << thrown;
    }
    struct stat st {};
    ASSERT_EQ(stat(XEL_FAKE_RPM, &st), 0);
    if (geteuid() == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0) {
        g_cacheLine = std::string("\tlibrpm.so.9 (libc6,x86-64) => ") + XEL_FAKE_RPM + "\n";
        CXelRpm r;
        r.Load();
        EXPECT_TRUE(r.IsReady());
    }
    XelSetSystemRunner(nullptr);
}

}  // namespace
