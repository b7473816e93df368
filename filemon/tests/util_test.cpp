// The monitor's utilities on files and folders of a private temporary folder:
// install and log getters, removal of files and trees (links never followed),
// home folders by the login user range, temporary files, the time text.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

class FbUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = CUtil::GetInstance()->Files();
        SUtilFiles files;
        files.strInstallConf = m_tmp / "install.conf";
        files.strLoginDefs = m_tmp / "login.defs";
        files.strPasswd = m_tmp / "passwd";
        files.vecSuitePidFiles = {};
        CUtil::GetInstance()->SetFiles(files);
    }
    void TearDown() override { CUtil::GetInstance()->SetFiles(m_saved); }

    bool Exists(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }

    q8test::TempDir m_tmp;
    SUtilFiles m_saved;
};

TEST_F(FbUtilTest, InstallAndLogSettings) {
    CUtil* u = CUtil::GetInstance();
    char sz[64];
    EXPECT_EQ(UTIL_ERR_LOAD, u->GetInstallPath(sz, sizeof sz));
    q8test::WriteFile(m_tmp / "install.conf", "UserName=x\n");
    EXPECT_EQ(UTIL_ERR_LINK, u->GetInstallPath(sz, sizeof sz));

    // Nothing may be made below a folder that is not the install folder.
    const std::string install = m_tmp / "inst";
    for (const std::string& bad : {std::string(), std::string("inst"), std::string("/proc/self/stat"), install}) {
        q8test::WriteFile(m_tmp / "install.conf", "InstallPath=" + bad + "\n");
        EXPECT_EQ(UTIL_ERR_INSTALL_PATH, u->GetInstallPath(sz, sizeof sz)) << bad;
        EXPECT_EQ(UTIL_ERR_INSTALL_PATH, u->GetLogPath(sz, sizeof sz)) << bad;
    }
    ASSERT_EQ(0, mkdir(install.c_str(), 0755));
    ASSERT_EQ(UTIL_OK, u->GetInstallPath(sz, sizeof sz)) << "the folder now exists";
    EXPECT_EQ(install, sz);
    // A buffer exactly as long as the text has no room for the NUL.
    EXPECT_EQ(UTIL_ERR_SIZE, u->GetInstallPath(sz, install.size()));
    EXPECT_EQ(UTIL_OK, u->GetInstallPath(sz, install.size() + 1));
    ASSERT_EQ(UTIL_OK, u->GetLogPath(sz, sizeof sz));
    EXPECT_EQ(install + "/log", sz);

    int n = -7;
    EXPECT_EQ(0x10000003, u->GetLogLevel(n)) << "no daemon configuration";
    ASSERT_EQ(0, mkdir((install + "/conf").c_str(), 0755));
    struct Case {
        std::string strConf;
        int nLevelResult, nLevel, nSizeResult, nSize;
    };
    const Case cases[] = {
        {"LogLevel=5\nLogSize=20\n", 0, 5, 0, 20},
        {"LogLevel=abc\n", 0, 0, 0x10001002, -7},
        {"LogLevel=1234567890123\nLogSize=7", 0, 123456789, 0, 7},
    };
    for (const Case& c : cases) {
        q8test::WriteFile(install + "/conf/q8mdd.conf", c.strConf);
        n = -7;
        EXPECT_EQ(c.nLevelResult, u->GetLogLevel(n)) << c.strConf;
        EXPECT_EQ(c.nLevel, n) << c.strConf;
        n = -7;
        EXPECT_EQ(c.nSizeResult, u->GetLogSize(n)) << c.strConf;
        EXPECT_EQ(c.nSize, n) << c.strConf;
    }
}

TEST_F(FbUtilTest, OwnProgramAndFolder) {
    CUtil* u = CUtil::GetInstance();
    char sz[4096];
    ASSERT_EQ(UTIL_OK, u->GetProcessName(sz, sizeof sz));
    EXPECT_EQ("q8filemon_tests", std::string(sz));
    EXPECT_EQ(UTIL_ERR_SIZE, u->GetProcessName(sz, 4));
    ASSERT_EQ(UTIL_OK, u->GetProcessPath(sz, sizeof sz));
    EXPECT_EQ('/', sz[0]);
    char szCwd[4096];
    ASSERT_NE(nullptr, getcwd(szCwd, sizeof szCwd));
    ASSERT_EQ(UTIL_OK, u->GetCurrentDirectory(sz, sizeof sz));
    EXPECT_STREQ(szCwd, sz);
    ASSERT_EQ(UTIL_OK, u->GetProcessPathFromPID(getpid(), sz, sizeof sz));
    char szSelf[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof szSelf - 1), 0);
    EXPECT_STREQ(szSelf, sz);
    EXPECT_EQ(UTIL_ERR_SIZE, u->GetProcessPathFromPID(getpid(), sz, 20));
    EXPECT_EQ(UTIL_ERR_NO_BUFFER, u->GetProcessPathFromPID(getpid(), nullptr, 100));
}

TEST_F(FbUtilTest, RemoveFileAndItsErrors) {
    CUtil* u = CUtil::GetInstance();
    q8test::WriteFile(m_tmp / "f", "x");
    EXPECT_EQ(0, u->RemoveFile((m_tmp / "f").c_str()));
    EXPECT_FALSE(Exists(m_tmp / "f"));
    EXPECT_EQ(ENOENT, u->RemoveFile((m_tmp / "missing").c_str()));
    // A link goes as a link; its target stays.
    q8test::WriteFile(m_tmp / "target", "keep");
    ASSERT_EQ(0, symlink((m_tmp / "target").c_str(), (m_tmp / "link").c_str()));
    EXPECT_EQ(0, u->RemoveFile((m_tmp / "link").c_str()));
    EXPECT_FALSE(Exists(m_tmp / "link"));
    EXPECT_EQ("keep", q8test::ReadFile(m_tmp / "target"));
}

// The immutable flag cleared to remove a file goes back on whenever the file
// stays: here another name (a hard link) keeps it once this one is gone.
TEST_F(FbUtilTest, RemovedImmutableFileKeptByAnotherNameKeepsItsFlag) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    CUtil* u = CUtil::GetInstance();
    const std::string path = m_tmp / "prog", other = m_tmp / "prog.2";
    q8test::WriteFile(path, "x");
    ASSERT_EQ(0, link(path.c_str(), other.c_str()));
    auto flags = [](const std::string& p, int* set) {
        const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int f = 0;
        const bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &f) == 0 &&
                        (set == nullptr || ioctl(fd, FS_IOC_SETFLAGS, set) == 0);
        if (fd >= 0) close(fd);
        return ok ? f : -1;
    };
    int immutable = FS_IMMUTABLE_FL;
    if (flags(path, &immutable) < 0) GTEST_SKIP() << "no inode flags here";
    EXPECT_EQ(0, u->RemoveFile(path.c_str()));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(FS_IMMUTABLE_FL, flags(other, nullptr) & FS_IMMUTABLE_FL) << "the flag is not back on its other name";
    int none = 0;
    (void)flags(other, &none);
}

TEST_F(FbUtilTest, RemoveDirectoryNeverLeavesItsTree) {
    CUtil* u = CUtil::GetInstance();
    const std::string outside = m_tmp / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    q8test::WriteFile(outside + "/victim", "intact");
    const std::string tree = m_tmp / "tree";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
    q8test::WriteFile(tree + "/a", "1");
    q8test::WriteFile(tree + "/sub/b", "2");
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (tree + "/sub/to_file").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/to_dir").c_str()));
    ASSERT_EQ(0, mkfifo((tree + "/sub/fifo").c_str(), 0600));

    // Not recursive: the top files go, the sub-folder stays, and so the folder.
    EXPECT_EQ(UTIL_ERR_RMDIR, u->RemoveDirectory(tree.c_str(), false));
    EXPECT_FALSE(Exists(tree + "/a"));
    EXPECT_FALSE(Exists(tree + "/to_dir"));
    EXPECT_TRUE(Exists(tree + "/sub/b"));
    // Recursive: a FIFO is left, so its folder stays; links are gone, never followed.
    EXPECT_EQ(UTIL_ERR_RMDIR, u->RemoveDirectory(tree.c_str(), true));
    EXPECT_FALSE(Exists(tree + "/sub/b"));
    EXPECT_FALSE(Exists(tree + "/sub/to_file"));
    EXPECT_TRUE(Exists(tree + "/sub/fifo"));
    ASSERT_EQ(0, unlink((tree + "/sub/fifo").c_str()));
    EXPECT_EQ(UTIL_OK, u->RemoveDirectory(tree.c_str(), true));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ("intact", q8test::ReadFile(outside + "/victim"));

    // A link given as the folder itself is refused.
    ASSERT_EQ(0, symlink(outside.c_str(), (m_tmp / "dirlink").c_str()));
    EXPECT_EQ(UTIL_ERR_OPENDIR, u->RemoveDirectory((m_tmp / "dirlink").c_str(), true));
    EXPECT_EQ("intact", q8test::ReadFile(outside + "/victim"));
    EXPECT_EQ(UTIL_ERR_OPENDIR, u->RemoveDirectory((m_tmp / "missing").c_str(), true));
}

TEST_F(FbUtilTest, HomeFoldersOfLoginUsers) {
    q8test::WriteFile(m_tmp / "passwd",
                      "root:x:0:0:root:/root:/bin/bash\n"
                      "old:x:499:499::/home/old:/bin/sh\n"
                      "low:x:500:500::/home/low:/bin/sh\n"
                      "user:x:1500:1500::/home/user:/bin/bash\n"
                      "edge:x:59999:59999::/home/edge:/bin/sh\n"
                      "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                      "max:x:60000:60000::/home/max:/bin/sh\n");
    struct Case {
        const char* szLoginDefs;  // nullptr: no file
        std::vector<std::string> homes;
    };
    const Case cases[] = {
        {nullptr, {"/home/low", "/home/user", "/home/edge"}},
        {"# defaults\nUID_MIN\t\t 1000\nUID_MAX\t\t 60000\n", {"/home/user", "/home/edge"}},
        {"UID_MIN 1000\n", {"/home/user", "/home/edge"}},
        {"UID_MAX 1501\n", {"/home/low", "/home/user"}},
    };
    for (const Case& c : cases) {
        if (c.szLoginDefs != nullptr)
            q8test::WriteFile(m_tmp / "login.defs", c.szLoginDefs);
        else
            (void)unlink((m_tmp / "login.defs").c_str());
        std::vector<std::string> homes;
        EXPECT_EQ(UTIL_OK, CUtil::GetInstance()->GetUserHomeDirListsFromPasswordFile(homes));
        EXPECT_EQ(c.homes, homes) << (c.szLoginDefs ? c.szLoginDefs : "(none)");
    }
}

TEST_F(FbUtilTest, TempFilesAndTimeText) {
    CUtil* u = CUtil::GetInstance();
    std::string tmpl = m_tmp / "aXXXXXX.jpg";
    const int fd = u->MakeTempFile(tmpl.data(), 4);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(std::regex_match(tmpl, std::regex(".*/a[a-zA-Z0-9]{6}\\.jpg")));
    struct stat st {};
    ASSERT_EQ(0, stat(tmpl.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string five = m_tmp / "aXXXXX.jpg";
    EXPECT_EQ(-1, u->MakeTempFile(five.data(), 4));

    char sz[20];
    ASSERT_EQ(0, CDateTime::GetInstance()->GetLocalTimeYYYYMMDDHH24MISS(sz));
    EXPECT_TRUE(std::regex_match(sz, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << sz;
}

TEST_F(FbUtilTest, NeverSignalsItselfOrAProgramNobodyRuns) {
    // (By program path the own program is not tried here: other processes of
    // this test program run beside it under ctest. The sandbox test covers it.)
    EXPECT_EQ(0, CUtil::GetInstance()->KillProcessByPath("/nonexistent/program"));
    EXPECT_EQ(0, CUtil::GetInstance()->KillProcessByPid(getpid()));
}


// The decoy threads' priority is their own: raised on the thread that asks,
// taken on by the threads it starts meanwhile, left as it was on the others
// and put back as the scope ends.
TEST(ScopedThreadNice, RaisesOnlyTheCallingThreadAndPutsItBack) {
    if (geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
    const auto NiceOf = [](pid_t tid) {
        errno = 0;
        const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        EXPECT_EQ(0, errno);
        return n;
    };
    const int nBefore = NiceOf(gettid());
    ASSERT_GT(nBefore, -5);
    int nInside = 0, nChild = 0, nOther = 0, nAfter = 0;
    std::thread([&] {
        {
            const CScopedThreadNice nice(-5);
            EXPECT_TRUE(nice.Raised());
            EXPECT_EQ(0, nice.Error());
            nInside = NiceOf(gettid());
            std::thread([&] { nChild = NiceOf(gettid()); }).join();
            nOther = NiceOf(getpid());  // the main thread's
        }
        nAfter = NiceOf(gettid());
        // Already higher than asked: nothing to raise, nothing put back.
        const CScopedThreadNice lower(nBefore + 1 > 19 ? 19 : nBefore + 1);
        EXPECT_FALSE(lower.Raised());
    }).join();
    EXPECT_EQ(-5, nInside);
    EXPECT_EQ(-5, nChild);
    EXPECT_EQ(nBefore, nOther);
    EXPECT_EQ(nBefore, nAfter);
    EXPECT_EQ(nBefore, NiceOf(gettid()));
}

// Whose a process of a user namespace is: the maker of the outermost one
// below ours, not that of one it nests in it (made as another of the ids it
// maps); none for a process of our own namespace.
TEST(UserNamespaceMaker, TheOutermostNamespacesMaker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (to make a namespace as another user)";
    uid_t nUid = 1;
    EXPECT_FALSE(UserNamespaceMaker(getpid(), nUid));
    constexpr uid_t kMaker = 4242;
    for (bool bNested : {false, true}) {
        SCOPED_TRACE(bNested);
        int toChild[2], toParent[2];
        ASSERT_EQ(0, pipe(toChild));
        ASSERT_EQ(0, pipe(toParent));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c = 0;
            bool bOk = setresgid(kMaker, kMaker, kMaker) == 0 && setresuid(kMaker, kMaker, kMaker) == 0 &&
                       unshare(CLONE_NEWUSER) == 0;
            c = bOk ? 'y' : 'n';
            (void)!write(toParent[1], &c, 1);
            (void)!read(toChild[0], &c, 1);  // its ids mapped meanwhile
            // Another of its ids makes the namespace within.
            if (bOk && bNested) bOk = setresgid(1, 1, 1) == 0 && setresuid(1, 1, 1) == 0 && unshare(CLONE_NEWUSER) == 0;
            c = bOk ? 'y' : 'n';
            (void)!write(toParent[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(1, read(toParent[0], &c, 1));
        for (const char* szKind : {"uid", "gid"}) {
            const std::string strMap = "/proc/" + std::to_string(pid) + "/" + szKind + "_map";
            const int fd = open(strMap.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string strIds = "0 300000 10\n";
            if (fd >= 0) {
                (void)!write(fd, strIds.data(), strIds.size());
                close(fd);
            }
        }
        (void)!write(toChild[1], &c, 1);
        ASSERT_EQ(1, read(toParent[0], &c, 1));
        if (c == 'y') {
            nUid = 0;
            EXPECT_TRUE(UserNamespaceMaker(pid, nUid));
            EXPECT_EQ(kMaker, nUid);
        }
        (void)!write(toChild[1], &c, 1);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
        if (c != 'y') GTEST_SKIP() << "no user namespaces for users here";
    }
}

}  // namespace
