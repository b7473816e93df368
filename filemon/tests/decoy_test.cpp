// Ransomware decoys without fanotify: the name patterns, the system-program
// rule, the checks of a fresh folder, decoy folders and files made and
// removed in a private temporary folder (a folder swapped for a link, moved
// away, or given other entries), the start and stop of a generation, and the
// decoy scanner's path and identity tests.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string LogText(const std::string& path) {
    std::string out, err;
    EXPECT_TRUE(log_decode_records(q8test::ReadFile(path), [&](std::string_view r) { out += r; }, err)) << err;
    return out;
}

struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

class DecoyTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::GetDecoyScanLogger()->SetLog(m_tmp.path(), FB_LOG_DECOY_SCAN_NAME, 8, 10);
        CLogger::GetDecoyVirusLogger()->SetLog(m_tmp.path(), FB_LOG_DECOY_VIRUS_NAME, 8, 10);
    }

    q8test::TempDir m_tmp;
};

TEST(DecoyNames, FileAndFolderPatterns) {
    struct Case {
        const char* name;
        bool file;
    };
    for (const Case& c : std::vector<Case>{{"aZ09xY.jpg", true},
                                           {"abcdef.jpg", true},
                                           {"abcde.jpg", false},
                                           {"abcdefg.jpg", false},
                                           {"abc-ef.jpg", false},
                                           {"abcdef.JPG", false},
                                           {"abcdef.jpgx", false},
                                           {"abcdef", false},
                                           {"", false}})
        EXPECT_EQ(c.file, IsDecoyFileName(c.name)) << c.name;

    struct FolderCase {
        const char* name;
        pid_t pid;
        bool folder;
    };
    for (const FolderCase& c : std::vector<FolderCase>{{"1234_5", 1234, true},
                                                       {"1234_2147483647", 1234, true},
                                                       {"1234_", 1234, false},
                                                       {"1234_x5", 1234, false},
                                                       {"12345_5", 1234, false},
                                                       {"234_5", 1234, false},
                                                       {"1234_12345678901", 1234, false}})
        EXPECT_EQ(c.folder, IsDecoyFolderName(c.name, c.pid)) << c.name;
}

TEST(DecoyRules, SystemProgramIsRootOwnedInRootOwnedFolder) {
    struct Case {
        uid_t program, folder;
        bool system;
    };
    for (const Case& c : std::vector<Case>{{0, 0, true}, {0, 1000, false}, {1000, 0, false}, {1000, 1000, false}}) {
        struct stat p {}, f {};
        p.st_uid = c.program;
        f.st_uid = c.folder;
        EXPECT_EQ(c.system, DS_IsSystemProgram(p, f)) << c.program << " in " << c.folder;
    }
}

TEST(DecoyRules, FreshFolderIsOwnEmptyPrivateDirectory) {
    struct Case {
        mode_t mode;
        uid_t uid;
        bool fresh;
    };
    for (const Case& c : std::vector<Case>{{S_IFDIR | 0700, 0, true},
                                           {S_IFDIR | 0700, 1000, false},
                                           {S_IFDIR | 0755, 0, false},
                                           {S_IFDIR | 01777, 0, false},
                                           {S_IFLNK | 0700, 0, false},
                                           {S_IFREG | 0700, 0, false}}) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        EXPECT_EQ(c.fresh, IsFreshDecoyFolder(st, 0)) << std::oct << c.mode << " uid " << c.uid;
    }
}

TEST_F(DecoyTest, FolderAndFilesAsPlanted) {
    SDecoyFolder folder;
    ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), 4321, folder));
    EXPECT_TRUE(IsDecoyFolderName(folder.strName, 4321)) << folder.strName;
    EXPECT_EQ(m_tmp / folder.strName, folder.strPath);
    const struct stat st = Lstat(folder.strPath);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);

    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        SDecoyFile file;
        ASSERT_EQ(0, MakeDecoyFile(folder, 0, file));
        EXPECT_TRUE(file.fd) << "kept open for the mark";
        EXPECT_TRUE(IsDecoyFileName(file.strName)) << file.strName;
        EXPECT_EQ(folder.strPath + "/" + file.strName, file.strPath);
        const struct stat fst = Lstat(file.strPath);
        EXPECT_TRUE(S_ISREG(fst.st_mode));
        EXPECT_EQ(0666u, fst.st_mode & 07777);
        EXPECT_EQ(DECOY_FILE_SIZE, fst.st_size);
        EXPECT_LT(fst.st_blocks * 512, DECOY_FILE_SIZE / 2) << "sparse";
        EXPECT_EQ((SDecoyFileId{fst.st_dev, fst.st_ino}), file.id);
        const std::string content = q8test::ReadFile(file.strPath);
        ASSERT_EQ(static_cast<size_t>(DECOY_FILE_SIZE), content.size());
        EXPECT_EQ(DECOY_FILE_TEXT, content.substr(0, std::strlen(DECOY_FILE_TEXT)));
        EXPECT_EQ(std::string(16, '\0'), content.substr(std::strlen(DECOY_FILE_TEXT), 16));
        names.push_back(file.strName);
    }
    EXPECT_NE(names[0], names[1]);

    // Another generation gets another folder name.
    SDecoyFolder second;
    ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), 4321, second));
    EXPECT_NE(folder.strName, second.strName);

    EXPECT_EQ(0, RemoveDecoyFolder(folder));
    EXPECT_EQ(0, RemoveDecoyFolder(second));
    EXPECT_FALSE(Exists(folder.strPath));
    EXPECT_FALSE(Exists(second.strPath));
}

TEST_F(DecoyTest, MissingParentGivesItsError) {
    SDecoyFolder folder;
    EXPECT_EQ(ENOENT, MakeDecoyFolder(m_tmp / "no-such-home", 1, folder));
    q8test::WriteFile(m_tmp / "file", "x");
    EXPECT_EQ(ENOTDIR, MakeDecoyFolder(m_tmp / "file", 1, folder));
}

TEST_F(DecoyTest, FolderSwappedForLinkLeavesVictimIntact) {
    const std::string victim = m_tmp / "victim";
    ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
    SDecoyFolder folder;
    ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), 77, folder));
    SDecoyFile file;
    ASSERT_EQ(0, MakeDecoyFile(folder, 0, file));
    // The victim holds a file of the decoy's name; the folder goes elsewhere
    // and a link to the victim takes its name.
    q8test::WriteFile(victim + "/" + file.strName, "precious");
    q8test::WriteFile(victim + "/other", "precious");
    const std::string moved = m_tmp / "moved";
    ASSERT_EQ(0, rename(folder.strPath.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), folder.strPath.c_str()));

    EXPECT_EQ(0, RemoveDecoyFolder(folder));
    EXPECT_EQ("precious", q8test::ReadFile(victim + "/" + file.strName));
    EXPECT_EQ("precious", q8test::ReadFile(victim + "/other"));
    EXPECT_TRUE(S_ISLNK(Lstat(folder.strPath).st_mode)) << "the link is left";
    EXPECT_FALSE(Exists(moved)) << "the real folder, renamed, is removed";
}

TEST_F(DecoyTest, EntriesPlantedInFolderGoLinksAsLinks) {
    const std::string outside = m_tmp / "outside";
    q8test::WriteFile(outside, "keep");
    SDecoyFolder folder;
    ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), 5, folder));
    ASSERT_EQ(0, mkdir((folder.strPath + "/sub").c_str(), 0755));
    q8test::WriteFile(folder.strPath + "/sub/x", "1");
    ASSERT_EQ(0, symlink(outside.c_str(), (folder.strPath + "/link").c_str()));
    EXPECT_EQ(0, RemoveDecoyFolder(folder));
    EXPECT_FALSE(Exists(folder.strPath));
    EXPECT_EQ("keep", q8test::ReadFile(outside));
}

TEST_F(DecoyTest, FolderReplacedByAnotherFolderIsLeft) {
    SDecoyFolder folder;
    ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), 6, folder));
    const std::string moved = m_tmp / "moved";
    ASSERT_EQ(0, rename(folder.strPath.c_str(), moved.c_str()));
    ASSERT_EQ(0, mkdir(folder.strPath.c_str(), 0755));
    q8test::WriteFile(folder.strPath + "/mine", "keep");
    EXPECT_EQ(0, RemoveDecoyFolder(folder));
    EXPECT_EQ("keep", q8test::ReadFile(folder.strPath + "/mine"));
    EXPECT_FALSE(Exists(moved));
}

TEST_F(DecoyTest, GenerationStartsOnceAndStopRemovesIt) {
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    const std::string a = m_tmp / "a", b = m_tmp / "b";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    // A missing candidate parent is passed over; no parent at all fails.
    h->SetParents({m_tmp / "missing"}, false);
    EXPECT_EQ(-1, h->FanDecoy_DecoyScanStart());
    h->FanDecoy_DecoyScanStop();
    h->SetParents({a, m_tmp / "missing", b}, false);
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    std::vector<std::string> dirs = {"kept"};
    EXPECT_EQ(0, h->FanDecoy_GetMonitoringDirectory(dirs));
    ASSERT_EQ(3u, dirs.size());
    EXPECT_EQ("kept", dirs[0]);
    EXPECT_EQ(a, dirs[1].substr(0, a.size()));
    EXPECT_EQ(b, dirs[2].substr(0, b.size()));
    EXPECT_EQ(4u, h->DecoyFiles().size());
    // Started already: a second start is refused and changes nothing.
    EXPECT_EQ(-1, h->FanDecoy_DecoyScanStart());
    EXPECT_EQ(4u, h->DecoyFiles().size());

    h->FanDecoy_DecoyScanStop();
    EXPECT_FALSE(Exists(dirs[1]));
    EXPECT_FALSE(Exists(dirs[2]));
    EXPECT_TRUE(h->DecoyFiles().empty());
    std::vector<std::string> after;
    EXPECT_EQ(0, h->FanDecoy_GetMonitoringDirectory(after));
    EXPECT_TRUE(after.empty());
    h->SetParents({"/root", "/opt"}, true);
}

TEST_F(DecoyTest, ScannerRecognisesDecoyByPathFolderOrIdentity) {
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    s->DS_SetMonitorDirectory({"/root/10_20", "/home/u/10_21"});
    s->DS_SetMonitorLists({"/root/10_20/abcdef.jpg", "/home/u/10_21/ghijkl.jpg"});
    s->DS_SetMonitorFileIds({SDecoyFileId{5, 77}});
    // A writer whose program is this test's own file (its process information is logged).
    SDecoyWriter writer;
    writer.strProgram = m_tmp / "prog";
    q8test::WriteFile(writer.strProgram, "x");

    const SDecoyFileId decoyId{5, 77}, otherId{5, 78};
    struct Case {
        const char* path;
        const SDecoyFileId* id;
        bool hit;
        int result;
    };
    for (const Case& c : std::vector<Case>{
             {"/root/10_20/abcdef.jpg", nullptr, true, 0},
             {"/root/10_20/abc", nullptr, true, 0},            // leads a marked decoy
             {"/root/10_20/renamed.jpg", nullptr, true, 0},    // in a decoy folder
             {"/home/u/elsewhere/ghijkl.jpg", &decoyId, true, 0},  // moved, same file
             {"/home/u/elsewhere/ghijkl.jpg", &otherId, false, 0},
             {"/tmp/x.jpg", nullptr, false, 0},
             {"noslash", &decoyId, false, -1},
         }) {
        bool hit = !c.hit;
        EXPECT_EQ(c.result, s->DS_ScanFile(c.path, c.id, writer, hit)) << c.path;
        EXPECT_EQ(c.hit, hit) << c.path;
    }
    const std::string log = LogText(CLogger::GetDecoyVirusLogger()->FilePath());
    EXPECT_NE(std::string::npos, log.find("[Detected] Process : " + writer.strProgram + " \n"));
    EXPECT_NE(std::string::npos, log.find("[Detected] Decoy File : /root/10_20/abcdef.jpg \n"));
    EXPECT_NE(std::string::npos, log.find("[Detected] Process File Size : 1 bytes\n"));
    // A hit whose program cannot be looked at is still a hit.
    writer.strProgram = m_tmp / "gone";
    bool hit = false;
    EXPECT_EQ(-1, s->DS_ScanFile("/root/10_20/abcdef.jpg", nullptr, writer, hit));
    EXPECT_TRUE(hit);
    s->DS_SetMonitorDirectory({});
    s->DS_SetMonitorLists({});
    s->DS_SetMonitorFileIds({});
}

}  // namespace
