// Ransomware decoys, mostly without fanotify: the name patterns, the system-program
// rule on real folder trees, the checks of a fresh folder, decoy folders and
// files made and removed in a private temporary folder (a folder swapped for
// a link, moved away, or given other entries), the start and stop of a
// generation, the removal of folders a killed monitor left (and of nothing
// else), the pinning of a writer as its event is read, that a decoy is known
// by its identity however it is reached and whose writes count; and, with a
// fanotify group, every counting writer acted on across a replacement of the
// decoys, whoever else wrote them.

#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_common.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/gxengine_core.h"
#include "filemon/logger.h"
#include "filemon/tests/fake_q8mdd.h"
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

// Whom a parent's decoys count against: root alone, or also every user
// without decoys of his own.
constexpr SDecoyOwner kRootsOwn{false, 0};
constexpr SDecoyOwner kShared{true, 0};
const std::vector<SDecoyParent> kSystemParents = {{"/root", kRootsOwn}, {"/opt", kShared}};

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
    // A decoy folder of monitor nPid in the test's folder, one decoy in it.
    void OneDecoy(pid_t nPid, SDecoyFolder& folder, SDecoyFile& file) {
        ASSERT_EQ(0, MakeDecoyFolder(m_tmp.path(), nPid, folder));
        ASSERT_EQ(0, MakeDecoyFile(folder, 0, file));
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

TEST(DecoyNames, FolderOfAnyMonitor) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case& c : std::vector<Case>{{"1234_5", true},
                                           {"1_2147483647", true},
                                           {"4194304_0", true},
                                           {"1234_", false},
                                           {"_5", false},
                                           {"0123_5", false},
                                           {"12a4_5", false},
                                           {"1234_5_6", false},
                                           {"1234-5", false},
                                           {"12345678901_5", false},
                                           {"1234_12345678901", false},
                                           {"", false}})
        EXPECT_EQ(c.folder, IsDecoyFolderName(c.name)) << c.name;
}

// A system program by its file and every folder above it, on trees in the
// test's own folder (root's, 0700), walked from there as the working folder
// so that where the machine keeps its temporary folders does not matter.
TEST_F(DecoyTest, SystemProgramIsRootsInRootOnlyFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "owners of other users need root";
    struct Folder {
        const char* path;
        mode_t mode;
        uid_t uid;
    };
    for (const Folder& f : std::vector<Folder>{{"bin", 0755, 0},
                                               {"grp", 0775, 0},
                                               {"pub", 01777, 0},
                                               {"pub/in", 0755, 0},
                                               {"user", 0755, 1234},
                                               {"user/in", 0755, 0}}) {
        ASSERT_EQ(0, mkdir((m_tmp / f.path).c_str(), f.mode)) << f.path;
        ASSERT_EQ(0, chmod((m_tmp / f.path).c_str(), f.mode)) << f.path;
        ASSERT_EQ(0, chown((m_tmp / f.path).c_str(), f.uid, f.uid)) << f.path;
    }
    struct Case {
        const char* what;
        const char* program;
        mode_t mode;
        uid_t uid;
        bool system;
    };
    const Case cases[] = {
        {"root's program in root's 0755 folders", "bin/writer", 0755, 0, true},
        {"root's read-only program", "bin/ro", 0555, 0, true},
        {"root's group-writable program", "bin/gw", 0775, 0, false},
        {"root's world-writable program", "bin/ow", 0757, 0, false},
        {"a user's program", "bin/users", 0755, 1234, false},
        {"root's program in a group-writable folder", "grp/writer", 0755, 0, false},
        {"root's program in a sticky world-writable folder", "pub/writer", 0755, 0, false},
        {"root's folder below a sticky world-writable one", "pub/in/writer", 0755, 0, false},
        {"root's folder below a user's", "user/in/writer", 0755, 0, false},
    };
    q8::UniqueFd saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(saved);
    ASSERT_EQ(0, chdir(m_tmp.path().c_str()));
    for (const Case& c : cases) {
        q8test::WriteFile(c.program, "#!/bin/true\n");
        ASSERT_EQ(0, chmod(c.program, c.mode)) << c.what;
        ASSERT_EQ(0, chown(c.program, c.uid, c.uid)) << c.what;
        q8::UniqueFd dir;
        std::string name;
        bool rootOnly = false;
        EXPECT_EQ(q8::EPathWalk::kOk, q8::OpenParentRefusingUserLinks(c.program, dir, name, nullptr, &rootOnly))
            << c.what;
        EXPECT_EQ(c.system, DS_IsSystemProgram(Lstat(c.program), rootOnly)) << c.what;
    }
    ASSERT_EQ(0, fchdir(saved.get()));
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
        // Root's alone until it is marked, then everyone's.
        EXPECT_EQ(0600u, Lstat(file.strPath).st_mode & 07777);
        EXPECT_EQ(0, OpenDecoyFile(file));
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
    SDecoyFile file;
    ASSERT_NO_FATAL_FAILURE(OneDecoy(77, folder, file));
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
    h->SetParents({{m_tmp / "missing", kRootsOwn}}, false);
    EXPECT_EQ(-1, h->FanDecoy_DecoyScanStart());
    h->FanDecoy_DecoyScanStop();
    h->SetParents({{a, kRootsOwn}, {m_tmp / "missing", kRootsOwn}, {b, kShared}}, false);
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
    h->SetParents(kSystemParents, true);
}

// A parent holding one candidate folder, and what the removal of leftovers
// must do with it.
class LeftoverTest : public DecoyTest {
protected:
    // A decoy folder as a monitor of pid 999 made it, with nFiles decoys.
    std::string Planted(const std::string& parent, int nFiles) {
        SDecoyFolder folder;
        EXPECT_EQ(0, MakeDecoyFolder(parent, 999, folder));
        for (int i = 0; i < nFiles; ++i) {
            SDecoyFile file;
            EXPECT_EQ(0, MakeDecoyFile(folder, 0, file));
        }
        return folder.strPath;
    }
    static std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A killed monitor's decoy folders lose their decoys whatever these hold by
// now (a hit's were written); the folder goes unless something of somebody
// else's is in it, which stays; anything that is not such a folder is left
// as it is.
TEST_F(LeftoverTest, LeftoverDecoyFoldersLoseTheirDecoysAndNothingElse) {
    const uid_t me = geteuid();
    using Names = std::vector<std::string>;
    const std::optional<Names> kUntouched;
    struct Case {
        const char* what;
        // Makes the candidate in the parent; returns its path. The files of
        // anything left must stay as they were.
        std::function<std::string(const std::string& parent)> make;
        bool removed;
        uid_t owner;
        // What is left in a folder not removed (all of it: kUntouched).
        std::optional<Names> left = std::nullopt;
        bool keep = false;  // the candidate is of the current generation
    };
    const auto Written = [&](const std::string& p, off_t at, const std::string& data) {
        const std::string d = Planted(p, 2);
        const std::string f = d + "/" + LeftoverTest::Names(d)[0];
        q8::UniqueFd fd(open(f.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd.get(), data.data(), data.size(), at));
        return d;
    };
    const std::vector<Case> cases = {
        {"two decoys", [&](const std::string& p) { return Planted(p, 2); }, true, me},
        {"one decoy", [&](const std::string& p) { return Planted(p, 1); }, true, me},
        {"three decoys", [&](const std::string& p) { return Planted(p, 3); }, true, me},
        {"empty, as just made",
         [&](const std::string& p) {
             const std::string d = p + "/55_66";
             EXPECT_EQ(0, mkdir(d.c_str(), 0700));
             return d;
         },
         true, me},
        {"a decoy created, not yet sized",
         [&](const std::string& p) {
             const std::string d = Planted(p, 1);
             q8::UniqueFd fd(open((d + "/abcdef.jpg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
             EXPECT_TRUE(fd);
             return d;
         },
         true, me},
        {"a decoy written in the middle", [&](const std::string& p) { return Written(p, 5000000, "x"); }, true, me},
        {"a decoy encrypted at its head", [&](const std::string& p) { return Written(p, 0, "encrypted!"); }, true,
         me},
        {"a decoy truncated",
         [&](const std::string& p) {
             const std::string d = Planted(p, 2);
             EXPECT_EQ(0, truncate((d + "/" + LeftoverTest::Names(d)[1]).c_str(), 3));
             return d;
         },
         true, me},
        {"a decoy-named file of another size",
         [&](const std::string& p) {
             const std::string d = Planted(p, 0);
             q8test::WriteFile(d + "/abcdef.jpg", "data");
             EXPECT_EQ(0, chmod((d + "/abcdef.jpg").c_str(), 0666));
             return d;
         },
         true, me},
        {"a decoy and a file of another name",
         [&](const std::string& p) {
             const std::string d = Planted(p, 1);
             q8test::WriteFile(d + "/precious.txt", "mine");
             return d;
         },
         false, me, Names{"precious.txt"}},
        {"a decoy and a decoy-named file of another owner",
         [&](const std::string& p) {
             const std::string d = Planted(p, 1);
             q8test::WriteFile(d + "/zzzzzz.jpg", "mine");
             EXPECT_EQ(0, chmod((d + "/zzzzzz.jpg").c_str(), 0666));
             EXPECT_EQ(0, chown((d + "/zzzzzz.jpg").c_str(), me + 1, me + 1));
             return d;
         },
         false, me, Names{"zzzzzz.jpg"}},
        {"a decoy and a decoy-named file of a mode no decoy has",
         [&](const std::string& p) {
             const std::string d = Planted(p, 1);
             q8test::WriteFile(d + "/zzzzzz.jpg", "mine");
             EXPECT_EQ(0, chmod((d + "/zzzzzz.jpg").c_str(), 0755));
             return d;
         },
         false, me, Names{"zzzzzz.jpg"}},
        {"a decoy and a folder inside",
         [&](const std::string& p) {
             const std::string d = Planted(p, 1);
             EXPECT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
             return d;
         },
         false, me, Names{"sub"}},
        {"a link to a decoy elsewhere",
         [&](const std::string& p) {
             const std::string other = Planted(p + "/..", 1);
             const std::string d = Planted(p, 0);
             EXPECT_EQ(0, symlink((other + "/" + LeftoverTest::Names(other)[0]).c_str(),
                                  (d + "/abcdef.jpg").c_str()));
             return d;
         },
         false, me, Names{"abcdef.jpg"}},
        {"another name",
         [&](const std::string& p) {
             const std::string d = Planted(p, 2);
             EXPECT_EQ(0, rename(d.c_str(), (p + "/backup_1").c_str()));
             return p + "/backup_1";
         },
         false, me, kUntouched},
        {"a link named as a decoy folder",
         [&](const std::string& p) {
             const std::string target = Planted(p + "/..", 2);
             EXPECT_EQ(0, symlink(target.c_str(), (p + "/77_88").c_str()));
             return p + "/77_88";
         },
         false, me, kUntouched},
        {"another owner's", [&](const std::string& p) { return Planted(p, 2); }, false, me + 1, kUntouched},
        {"a folder of another mode",
         [&](const std::string& p) {
             const std::string d = Planted(p, 2);
             EXPECT_EQ(0, chmod(d.c_str(), 0755));
             return d;
         },
         false, me, kUntouched},
        {"the current generation", [&](const std::string& p) { return Planted(p, 2); }, false, me, kUntouched, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a parent of its own, beside the folders it points at.
        const std::string base = m_tmp / ("case" + std::to_string(n++));
        const std::string parent = base + "/parent";
        ASSERT_EQ(0, mkdir(base.c_str(), 0755));
        ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
        const std::string candidate = c.make(parent);
        Names before;
        struct stat st {};
        ASSERT_EQ(0, lstat(candidate.c_str(), &st));
        const bool bDir = S_ISDIR(st.st_mode);
        if (bDir) before = LeftoverTest::Names(candidate);
        std::vector<SDecoyFileId> keep;
        if (c.keep) keep.push_back(SDecoyFileId{st.st_dev, st.st_ino});
        const Names outside = LeftoverTest::Names(base);
        std::map<std::string, std::string> contents;  // of the folders beside it
        for (const std::string& o : outside)
            if (o != "parent")
                for (const std::string& f : LeftoverTest::Names(base + "/" + o))
                    contents[o + "/" + f] = q8test::ReadFile(base + "/" + o + "/" + f);

        EXPECT_EQ(c.removed ? 1 : 0, RemoveLeftoverDecoyFolders(parent, c.owner, keep));
        EXPECT_EQ(!c.removed, Exists(candidate));
        EXPECT_EQ(outside, LeftoverTest::Names(base));
        for (const auto& [f, data] : contents) EXPECT_EQ(data, q8test::ReadFile(base + "/" + f)) << f;
        if (!c.removed && bDir) {
            EXPECT_EQ(c.left.value_or(before), LeftoverTest::Names(candidate));
        }
        if (!c.removed && S_ISLNK(st.st_mode)) {
            EXPECT_TRUE(S_ISLNK(Lstat(candidate).st_mode));
            EXPECT_EQ(2u, LeftoverTest::Names(candidate).size()) << "what the link points at is kept";
        }
    }
    // A parent that is missing or is no folder has nothing to remove.
    EXPECT_EQ(0, RemoveLeftoverDecoyFolders(m_tmp / "missing", me, {}));
}

TEST_F(LeftoverTest, StartUpAndSwitchOffRemoveLeftoversButNotTheCurrentDecoys) {
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    const std::string a = m_tmp / "a", b = m_tmp / "b";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    h->SetParents({{a, kRootsOwn}, {b, kShared}}, false);
    const std::string oldA = Planted(a, 2), oldB = Planted(b, 1);
    q8test::WriteFile(a + "/mine_1", "not a decoy folder");
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    std::vector<std::string> current;
    ASSERT_EQ(0, h->FanDecoy_GetMonitoringDirectory(current));
    ASSERT_EQ(2u, current.size());

    EXPECT_EQ(2, h->FanDecoy_DeleteLeftoverDirectory());
    EXPECT_FALSE(Exists(oldA));
    EXPECT_FALSE(Exists(oldB));
    EXPECT_EQ("not a decoy folder", q8test::ReadFile(a + "/mine_1"));
    for (const std::string& d : current) EXPECT_EQ(2u, Names(d).size()) << d;

    // Switched off: the current generation goes, and leftovers with it.
    const std::string later = Planted(b, 2);
    EXPECT_EQ(0, h->FanDecoy_StopFileEventsHandler());
    for (const std::string& d : current) EXPECT_FALSE(Exists(d)) << d;
    EXPECT_FALSE(Exists(later));
    EXPECT_EQ(std::vector<std::string>{"mine_1"}, Names(a));
    EXPECT_TRUE(Names(b).empty());
    h->SetParents(kSystemParents, true);
}

// A process the test made, ended and reaped at the end of the test.
class Child {
public:
    // fn runs in the child, which then waits until it is ended.
    explicit Child(const std::function<void()>& fn = [] {}) {
        m_pid = fork();
        if (m_pid == 0) {
            fn();
            for (;;) pause();
        }
    }
    ~Child() {
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);
            (void)waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Reaps it once ended; its status.
    int Reap() {
        int status = 0;
        EXPECT_EQ(m_pid, waitpid(m_pid, &status, 0));
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid;
};

TEST_F(DecoyTest, WriterPinnedAsItsEventIsRead) {
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

    // Running: its process pinned, its program and its file-system uid read.
    {
        Child child;
        SDecoyWriter w;
        h->TakeWriter(child.pid(), -1, w);
        EXPECT_EQ(child.pid(), w.nPid);
        EXPECT_TRUE(w.pidfd);
        EXPECT_TRUE(w.bProgramKnown);
        EXPECT_EQ(self, w.strProgram);
        EXPECT_EQ(Lstat(self).st_ino, w.stProgram.st_ino);
        EXPECT_EQ("", w.strScript) << "not an interpreter";
        EXPECT_EQ(std::optional<uid_t>(geteuid()), w.fsUid);
    }
    // The file-system uid, not the real or effective one, is the writer's user.
    if (geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        Child child([&] {
            (void)setfsuid(1501);
            (void)!write(ready[1], "r", 1);
        });
        (void)close(ready[1]);
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        (void)close(ready[0]);
        SDecoyWriter w;
        h->TakeWriter(child.pid(), -1, w);
        EXPECT_TRUE(w.bProgramKnown);
        EXPECT_EQ(std::optional<uid_t>(1501), w.fsUid);
    }
    // Ended and reaped before its event was read: nothing is pinned, and its
    // program is unknown (the pid may name another process by now).
    {
        Child child([] { _exit(0); });
        const pid_t pid = child.pid();
        child.Reap();
        SDecoyWriter w;
        h->TakeWriter(pid, -1, w);
        EXPECT_FALSE(w.bProgramKnown);
        EXPECT_EQ("unknown", w.ProgramText());
        EXPECT_FALSE(w.fsUid.has_value());
    }
    // Ended, not yet reaped: pinned, it runs no program any more, but its
    // user and start still show (its decoy closed as it ended is told by
    // them).
    {
        Child child([] { _exit(0); });
        siginfo_t info {};
        ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT));
        SDecoyWriter w;
        h->TakeWriter(child.pid(), -1, w);
        EXPECT_FALSE(w.bProgramKnown);
        EXPECT_EQ("unknown", w.ProgramText());
        EXPECT_EQ(std::optional<uid_t>(geteuid()), w.fsUid);
        EXPECT_NE(0u, w.nStartTime);
        child.Reap();
    }
    // Its main thread gone (pthread_exit in main) while another thread runs
    // on: /proc/<pid>/exe shows nothing, a live thread's still shows what it
    // runs, by identity and by name.
    {
        Child child([] {
            pthread_t t;
            if (pthread_create(&t, nullptr, [](void*) -> void* { for (;;) pause(); }, nullptr) != 0) _exit(1);
            // The main thread alone ends, as pthread_exit ends it (without
            // unwinding through the test's frames in this fork).
            syscall(SYS_exit, 0);
        });
        const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
        struct stat st {};
        for (int i = 0; i < 1000 && stat(exe.c_str(), &st) == 0; ++i) usleep(10000);
        ASSERT_NE(0, stat(exe.c_str(), &st)) << "the main thread did not go";
        SDecoyWriter w;
        h->TakeWriter(child.pid(), -1, w);
        EXPECT_TRUE(w.pidfd);
        EXPECT_EQ(std::optional<uid_t>(geteuid()), w.fsUid);
        EXPECT_TRUE(w.bIdentityKnown);
        EXPECT_EQ(Lstat(self).st_ino, w.stProgram.st_ino);
        EXPECT_TRUE(w.bProgramKnown);
        EXPECT_EQ(self, w.strProgram);
    }
    // Two pins of one process tell the same start; another process another.
    {
        Child one, two;
        SDecoyWriter a, b, c;
        h->TakeWriter(one.pid(), -1, a);
        h->TakeWriter(one.pid(), -1, b);
        EXPECT_NE(0u, a.nStartTime);
        EXPECT_EQ(a.nStartTime, b.nStartTime);
        h->TakeWriter(two.pid(), -1, c);
        EXPECT_NE(0u, c.nStartTime);
    }
}

// A program run through a dynamic loader is the file of the writer's user
// that her process maps, whatever its command line says: here the loader is
// told a name that leads to another file once the monitor follows it (her
// descriptor's number, which names the monitor's own descriptor there), and
// her own copy of the loader runs it as well as the system's.
TEST_F(DecoyTest, LoadedProgramIsHerMappedFileNeitherTheLoaderNorItsArgument) {
    const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
    if (access(kLoader, X_OK) != 0) GTEST_SKIP() << "no dynamic loader at " << kLoader;
    // As root, her files are another user's (root's own are the system's).
    const uid_t her = geteuid() == 0 ? 1501 : geteuid();
    const auto Copy = [&](const char* from, const std::string& to) {
        std::filesystem::copy_file(from, to);
        ASSERT_EQ(0, chmod(to.c_str(), 0755));
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(to.c_str(), her, her));
        }
    };
    char shell[PATH_MAX] = {}, loader[PATH_MAX] = {};
    ASSERT_NE(nullptr, realpath("/bin/sh", shell));
    ASSERT_NE(nullptr, realpath(kLoader, loader));
    const std::string sh = m_tmp / "sh", myLoader = m_tmp / "myld.so";
    Copy(shell, sh);
    Copy(loader, myLoader);
    for (const std::string& run : {std::string(kLoader), myLoader}) {
        int ready[2], input[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
        Child child([&] {
            (void)dup2(input[0], 0);
            if (ready[1] == 3)
                (void)fcntl(3, F_SETFD, 0);
            else
                (void)dup2(ready[1], 3);
            // Opened before she is herself: no folder on the way need let her in.
            const int prog = open(sh.c_str(), O_RDONLY);  // (inherited: the loader opens it by number)
            const int exe = open(run.c_str(), O_RDONLY | O_CLOEXEC);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(her) != 0 || setuid(her) != 0)) _exit(126);
            const std::string name = "/proc/self/fd/" + std::to_string(prog);
            const char* argv[] = {"ld.so", name.c_str(), "-c", "cd / && echo ready >&3 && read x", nullptr};
            syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
            _exit(127);
        });
        (void)close(ready[1]);
        (void)close(input[0]);
        char buf[16] = {};
        ASSERT_GT(read(ready[0], buf, sizeof buf), 0) << run << ": the shell did not start";
        SDecoyWriter w;
        CFanDecoyFileEvtHandler::GetInstance()->TakeWriter(child.pid(), -1, w);
        EXPECT_TRUE(w.bProgramKnown) << run;
        EXPECT_EQ(sh, w.strProgram) << run;
        EXPECT_EQ(Lstat(sh).st_ino, w.stProgram.st_ino) << run;
        EXPECT_EQ(Lstat(run == kLoader ? loader : run).st_ino, w.runs.ino) << run << ": what it runs is the loader";
        (void)close(input[1]);
        (void)close(ready[0]);
    }
}

TEST_F(DecoyTest, InterpreterScriptRecordedFromItsCommandLine) {
    // A shell running a script by a relative name from its working folder;
    // it says when it runs, then waits on its input.
    q8test::WriteFile(m_tmp / "enc.sh", "echo ready >&3\nread x\n");
    int ready[2], input[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
    const std::string dir = m_tmp.path();
    Child child([&] {
        (void)dup2(input[0], 0);
        if (ready[1] == 3)
            (void)fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        else
            (void)dup2(ready[1], 3);
        if (chdir(dir.c_str()) == 0) execl("/bin/sh", "sh", "./enc.sh", static_cast<char*>(nullptr));
        _exit(127);
    });
    (void)close(ready[1]);
    (void)close(input[0]);
    char buf[16] = {};
    ASSERT_GT(read(ready[0], buf, sizeof buf), 0) << "the shell did not start";
    SDecoyWriter w;
    CFanDecoyFileEvtHandler::GetInstance()->TakeWriter(child.pid(), -1, w);
    EXPECT_TRUE(w.bProgramKnown);
    char shell[PATH_MAX] = {};
    ASSERT_NE(nullptr, realpath("/bin/sh", shell));
    EXPECT_EQ(shell, w.strProgram);
    EXPECT_EQ(m_tmp / "enc.sh", w.strScript);
    (void)close(input[1]);
    (void)close(ready[0]);
    const int status = child.Reap();
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

// A decoy is known by its identity alone; whether a write to it is a hit is
// up to whose write it was. (No name, link count or mount is even asked for:
// the ways of reaching a real decoy are in the test below.)
TEST(DecoyRules, DecoyKnownByItsIdentityAlone) {
    const SDecoyOwner alices{false, 1500};
    const std::vector<SDecoyGeneration> gens = {{{{"/home/a/10_20/abcdef.jpg", {5, 77}, alices},
                                                  {"/root/10_21/ghijkl.jpg", {5, 78}, kRootsOwn},
                                                  {"/opt/10_22/mnopqr.jpg", {5, 79}, kShared}},
                                                 {1500}}};
    struct Case {
        const char* what;
        SDecoyFileId id;  // of the event's descriptor
        std::optional<uid_t> writer;
        EDecoyWrite expected;
        const char* decoy;  // the decoy it is told to be
    };
    const Case cases[] = {
        {"alice on her own", {5, 77}, 1500, EDecoyWrite::kHit, "/home/a/10_20/abcdef.jpg"},
        {"root on alice's", {5, 77}, 0, EDecoyWrite::kHit, "/home/a/10_20/abcdef.jpg"},
        {"bob on alice's", {5, 77}, 1501, EDecoyWrite::kNotItsUser, "/home/a/10_20/abcdef.jpg"},
        {"a writer that ended, on alice's", {5, 77}, std::nullopt, EDecoyWrite::kHit, "/home/a/10_20/abcdef.jpg"},
        {"root on root's own", {5, 78}, 0, EDecoyWrite::kHit, "/root/10_21/ghijkl.jpg"},
        {"alice on root's own", {5, 78}, 1500, EDecoyWrite::kNotItsUser, "/root/10_21/ghijkl.jpg"},
        {"nobody on /opt", {5, 79}, 65534, EDecoyWrite::kHit, "/opt/10_22/mnopqr.jpg"},
        {"bob on /opt (no decoy of his own)", {5, 79}, 1501, EDecoyWrite::kHit, "/opt/10_22/mnopqr.jpg"},
        {"alice on /opt (she has her own)", {5, 79}, 1500, EDecoyWrite::kNotItsUser, "/opt/10_22/mnopqr.jpg"},
        {"a file that is no decoy", {5, 80}, 0, EDecoyWrite::kNone, ""},
        {"a decoy's inode on another device", {6, 77}, 0, EDecoyWrite::kNone, ""},
    };
    for (const Case& c : cases) {
        const SDecoyMatch m = DS_ClassifyWrite(c.id, c.writer, gens);
        EXPECT_EQ(c.expected, m.eWrite) << c.what;
        EXPECT_EQ(c.expected != EDecoyWrite::kNone, m.bCurrent) << c.what;
        EXPECT_EQ(c.decoy, m.strDecoy) << c.what;
    }
    EXPECT_EQ(EDecoyWrite::kNone, DS_ClassifyWrite({5, 77}, uid_t{0}, {}).eWrite);
}

// Whose writes count: root's on every decoy, a home's user's on his home's,
// and on the shared ones also those of every user with no decoy of his own.
TEST(DecoyRules, DecoyCountsOnlyAgainstItsOwnUsers) {
    const SDecoyOwner alices{false, 1500}, bobs{false, 1501};
    // Users with decoys of their own: alice and bob (a third login user's
    // home got none).
    const std::vector<uid_t> owners = {1500, 1501};
    struct Case {
        const char* what;
        SDecoyOwner owner;
        uid_t writer;
        bool counts;
    };
    const Case cases[] = {
        {"root on root's own", kRootsOwn, 0, true},
        {"root on a home's", alices, 0, true},
        {"root on a shared one", kShared, 0, true},
        {"the home's user on his own", alices, 1500, true},
        {"another user on a home's", alices, 1501, false},
        {"another user on root's own", kRootsOwn, 1501, false},
        {"a service account on root's own", kRootsOwn, 33, false},
        {"a service account on a home's", bobs, 65534, false},
        {"a user with decoys of his own on a shared one", kShared, 1500, false},
        {"a service account on a shared one", kShared, 33, true},
        {"nobody on a shared one", kShared, 65534, true},
        {"a login user whose home got none, on a shared one", kShared, 1502, true},
        {"a login user whose home got none, on a home's", alices, 1502, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.counts, DS_CountsAgainst(c.owner, owners, c.writer)) << c.what;
}

// A write to a decoy: a hit when the decoy counts against the writer's user,
// else aimed at him; a replaced generation still counts; the current one is
// looked at first.
TEST(DecoyRules, WriteToCurrentOrReplacedGenerationByItsUsers) {
    const std::vector<SDecoyGeneration> gens = {
        // The current generation: alice's home and /opt.
        {{{"/home/a/30_1/newnew.jpg", {5, 90}, {false, 1500}}, {"/opt/30_2/optnew.jpg", {5, 91}, kShared}}, {1500}},
        // The one it replaced; inode 90 was another decoy's then.
        {{{"/home/a/20_1/oldold.jpg", {5, 80}, {false, 1500}}, {"/opt/20_2/optold.jpg", {5, 81}, kShared},
          {"/home/a/20_1/reused.jpg", {5, 90}, {false, 1500}}},
         {1500}},
        // Two before: bob still had a home then.
        {{{"/opt/10_2/optold.jpg", {5, 71}, kShared}}, {1500, 1501}},
    };
    struct Case {
        const char* what;
        SDecoyFileId id;
        std::optional<uid_t> writer;
        EDecoyWrite expected;
        bool current;
        const char* decoy;
    };
    const Case cases[] = {
        {"alice on her own", {5, 90}, 1500, EDecoyWrite::kHit, true, "/home/a/30_1/newnew.jpg"},
        {"bob on alice's (a link or a descriptor)", {5, 90}, 1501, EDecoyWrite::kNotItsUser, true,
         "/home/a/30_1/newnew.jpg"},
        {"alice on /opt (she has her own)", {5, 91}, 1500, EDecoyWrite::kNotItsUser, true, "/opt/30_2/optnew.jpg"},
        {"bob on /opt (his home got none now)", {5, 91}, 1501, EDecoyWrite::kHit, true, "/opt/30_2/optnew.jpg"},
        {"nobody on /opt", {5, 91}, 65534, EDecoyWrite::kHit, true, "/opt/30_2/optnew.jpg"},
        {"a writer that ended", {5, 91}, std::nullopt, EDecoyWrite::kHit, true, "/opt/30_2/optnew.jpg"},
        {"replaced, alice", {5, 80}, 1500, EDecoyWrite::kHit, false, "/home/a/20_1/oldold.jpg"},
        {"replaced, root", {5, 81}, 0, EDecoyWrite::kHit, false, "/opt/20_2/optold.jpg"},
        {"replaced, another user", {5, 80}, 1501, EDecoyWrite::kNotItsUser, false, "/home/a/20_1/oldold.jpg"},
        {"replaced, a writer that ended", {5, 80}, std::nullopt, EDecoyWrite::kHit, false,
         "/home/a/20_1/oldold.jpg"},
        {"the current decoy of an inode an older one had", {5, 90}, 1500, EDecoyWrite::kHit, true,
         "/home/a/30_1/newnew.jpg"},
        {"two generations back, by its own users then", {5, 71}, 1501, EDecoyWrite::kNotItsUser, false,
         "/opt/10_2/optold.jpg"},
        {"two generations back, nobody", {5, 71}, 65534, EDecoyWrite::kHit, false, "/opt/10_2/optold.jpg"},
    };
    for (const Case& c : cases) {
        const SDecoyMatch m = DS_ClassifyWrite(c.id, c.writer, gens);
        EXPECT_EQ(c.expected, m.eWrite) << c.what;
        EXPECT_EQ(c.current, m.bCurrent) << c.what;
        EXPECT_EQ(c.decoy, m.strDecoy) << c.what;
    }
}

// The file-system uid is the fourth field of the status file's Uid line.
TEST(DecoyRules, FileSystemUidFromProcessStatus) {
    struct Case {
        const char* what;
        std::string status;
        bool ok;
        uid_t uid;
    };
    const std::string head = "Name:\tlogger\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\n";
    const Case cases[] = {
        {"a user's", head + "Uid:\t1501\t1501\t1501\t1501\nGid:\t1501\t1501\t1501\t1501\n", true, 1501},
        {"setfsuid to root", head + "Uid:\t1501\t1501\t1501\t0\nGid:\t0\t0\t0\t0\n", true, 0},
        {"setuid program", head + "Uid:\t1500\t0\t0\t0\n", true, 0},
        {"root dropping to a user's files", "Uid:\t0\t0\t0\t1500\n", true, 1500},
        {"the last line, no line end", head + "Uid:\t7\t7\t7\t4294967294", true, 4294967294u},
        {"blanks", "Uid:  1 2 3 4 \n", true, 4},
        {"no Uid line", head + "Gid:\t1\t1\t1\t1\n", false, 0},
        {"a Uid line cut short", head + "Uid:\t1501\t1501\t1501", false, 0},
        {"a field that is no number", "Uid:\t1\t1\t1\tx\n", false, 0},
        {"a fifth field", "Uid:\t1\t1\t1\t1\t1\n", false, 0},
        {"the invalid uid", "Uid:\t1\t1\t1\t4294967295\n", false, 0},
        {"too large", "Uid:\t1\t1\t1\t99999999999\n", false, 0},
        {"a name that looks like one", "Name:\tUid:\t0\t0\t0\t0\nUid:\t5\t5\t5\t5\n", true, 5},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        uid_t uids[4] = {};
        EXPECT_EQ(c.ok, q8::ParseStatusUids(c.status, uids)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.uid, uids[3]) << c.what;
        }
    }
}

// The ids whose program a writer could have removed: its real and
// file-system uids, its file-system gid and its supplementary groups; a
// groups line that is missing, cut or wrong leaves the gid alone (fewer
// groups keep more programs), a missing or wrong Uid or Gid line fails.
TEST(DecoyRules, WriterIdsFromProcessStatus) {
    struct Case {
        const char* what;
        std::string status;
        bool ok;
        uid_t realUid, fsUid;
        std::vector<gid_t> groups;
    };
    const std::string name = "Name:\tGroups:\t0 1\nUmask:\t0022\n";
    const Case cases[] = {
        {"a user's", name + "Uid:\t1500\t1500\t1500\t1500\nGid:\t1500\t1500\t1500\t1500\nFDSize:\t64\n"
                          "Groups:\t1500 1502 \n",
         true, 1500, 1500, {1500, 1500, 1502}},
        {"setfsuid and setfsgid", "Uid:\t1500\t1500\t1500\t0\nGid:\t1500\t1500\t1500\t7\nGroups:\t\n", true, 1500, 0,
         {7}},
        {"no groups line", "Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\n", true, 1, 1, {2}},
        {"a groups line with a word", "Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\t3 x\n", true, 1, 1, {2}},
        {"the invalid group", "Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\t4294967295\n", true, 1, 1, {2}},
        {"no Gid line", "Uid:\t1\t1\t1\t1\nGroups:\t3\n", false, 0, 0, {}},
        {"a Gid line cut short", "Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\n", false, 0, 0, {}},
        {"no Uid line", "Gid:\t2\t2\t2\t2\n", false, 0, 0, {}},
        {"empty", "", false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SDecoyIds ids;
        EXPECT_EQ(c.ok, DS_ParseIds(c.status, ids)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.realUid, ids.nRealUid) << c.what;
            EXPECT_EQ(c.fsUid, ids.nFsUid) << c.what;
            EXPECT_EQ(c.groups, ids.vecGroups) << c.what;
        }
    }
}

// A real decoy of alice's reached every way a writer could, told apart as
// the handler tells an event's descriptor (its fstat): the decoy every time,
// a hit for alice, aimed at him for bob, whatever name, link count or folder
// the descriptor shows.
TEST_F(DecoyTest, DecoyReachedAnyWayIsTheDecoy) {
    const std::string shared = m_tmp / "shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
    SDecoyFolder folder;
    SDecoyFile file;
    ASSERT_NO_FATAL_FAILURE(OneDecoy(42, folder, file));
    char real[PATH_MAX] = {};
    ASSERT_NE(nullptr, realpath(file.strPath.c_str(), real));
    EXPECT_EQ(real, file.strNamed) << "named through real folders";
    const std::vector<SDecoyGeneration> gens = {{{{file.strNamed, file.id, {false, 1500}}}, {1500}}};
    const std::string linked = shared + "/bob.log", symbolic = shared + "/sym.log";
    const std::string moved = m_tmp / "moved";
    q8::UniqueFd kept;  // a descriptor kept while every name goes
    // The links and the name the descriptor shows, and what each writer's
    // write is.
    const auto Write = [&](int nFd, const std::string& what) {
        char named[4096];
        EXPECT_EQ(0, FanPathOfDescriptor("test", nFd, named, sizeof named)) << what;
        struct stat st {};
        EXPECT_EQ(0, fstat(nFd, &st)) << what;
        const SDecoyFileId id{st.st_dev, st.st_ino};
        for (const auto& [uid, expected] : {std::pair{uid_t{1500}, EDecoyWrite::kHit},
                                            std::pair{uid_t{1501}, EDecoyWrite::kNotItsUser},
                                            std::pair{uid_t{0}, EDecoyWrite::kHit}}) {
            const SDecoyMatch m = DS_ClassifyWrite(id, uid, gens);
            EXPECT_EQ(expected, m.eWrite) << what << ", uid " << uid;
            EXPECT_EQ(file.strNamed, m.strDecoy) << what;
        }
        return std::pair{std::string(named), st.st_nlink};
    };
    const auto WriteAt = [&](const std::string& path, const std::string& what) {
        q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        EXPECT_TRUE(fd) << what;
        return Write(fd.get(), what);
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        std::function<std::pair<std::string, nlink_t>(const char*)> write;
        std::string named;  // the name the descriptor shows ("" for the decoy's own)
        nlink_t links;
    };
    const std::vector<Step> steps = {
        {"own name", [] {}, [&](const char* w) { return WriteAt(file.strPath, w); }, "", 1},
        {"a hard link in a shared folder", [&] { ASSERT_EQ(0, link(file.strPath.c_str(), linked.c_str())); },
         [&](const char* w) { return WriteAt(linked, w); }, linked, 2},
        {"own name while the link is there", [] {}, [&](const char* w) { return WriteAt(file.strPath, w); }, "", 2},
        {"a symbolic link to it", [&] { ASSERT_EQ(0, symlink(file.strPath.c_str(), symbolic.c_str())); },
         [&](const char* w) { return WriteAt(symbolic, w); }, "", 2},
        {"its folder renamed", [&] { ASSERT_EQ(0, rename(folder.strPath.c_str(), moved.c_str())); },
         [&](const char* w) { return WriteAt(moved + "/" + file.strName, w); }, moved + "/" + file.strName, 2},
        {"the hard link alone",
         [&] { ASSERT_EQ(0, unlink((moved + "/" + file.strName).c_str())); },
         [&](const char* w) { return WriteAt(linked, w); }, linked, 1},
        {"a descriptor kept when every name went",
         [&] {
             kept.reset(open(linked.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_TRUE(kept);
             ASSERT_EQ(0, unlink(linked.c_str()));
         },
         [&](const char* w) { return Write(kept.get(), w); }, linked + " (deleted)", 0},
    };
    for (const Step& step : steps) {
        step.before();
        const auto [named, links] = step.write(step.what);
        EXPECT_EQ(step.named.empty() ? file.strNamed : step.named, named) << step.what;
        EXPECT_EQ(step.links, links) << step.what;
    }
    EXPECT_EQ(0, RemoveDecoyFolder(folder));
}

TEST_F(DecoyTest, ScannerLogsAHitsWriterAndWhoseWriteItWas) {
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    s->DS_SetMonitorDirectory({"/root/10_20", "/home/u/10_21"});
    s->DS_SetMonitorLists({"/root/10_20/abcdef.jpg", "/home/u/10_21/ghijkl.jpg"});
    s->DS_ClearMonitorDecoys();
    s->DS_SetMonitorDecoys(
        {{{"/root/10_20/abcdef.jpg", {5, 77}, kRootsOwn}, {"/home/u/10_21/ghijkl.jpg", {5, 78}, {false, 1000}}},
         {1000}});
    // A writer of root's whose program is this test's own file (its process
    // information is logged).
    SDecoyWriter writer;
    writer.nPid = 4242;
    writer.fsUid = 0;
    writer.strProgram = m_tmp / "prog";
    q8test::WriteFile(writer.strProgram, "x");
    writer.stProgram = Lstat(writer.strProgram);
    writer.bProgramKnown = true;
    writer.bIdentityKnown = true;
    const auto St = [](ino_t ino, nlink_t links) {
        struct stat st {};
        st.st_dev = 5;
        st.st_ino = ino;
        st.st_nlink = links;
        return st;
    };
    const auto Scan = [&](const char* path, const struct stat* st, const SDecoyWriter& w, int& result) {
        SDecoyMatch m;
        result = s->DS_ScanFile(path, st, w, m);
        return m.eWrite;
    };
    const std::string virus = CLogger::GetDecoyVirusLogger()->FilePath();
    const std::string scan = CLogger::GetDecoyScanLogger()->FilePath();
    int result = 0;

    const struct stat decoy = St(77, 1);
    EXPECT_EQ(EDecoyWrite::kHit, Scan("/root/10_20/abcdef.jpg", &decoy, writer, result));
    EXPECT_EQ(0, result);
    std::string log = LogText(virus);
    EXPECT_NE(std::string::npos, log.find("[Detected] Process : " + writer.strProgram + " \n"));
    EXPECT_NE(std::string::npos, log.find("[Detected] Decoy File : /root/10_20/abcdef.jpg \n"));
    EXPECT_NE(std::string::npos, log.find("[Detected] Process File Size : 1 bytes\n"));
    EXPECT_EQ(std::string::npos, log.find("[Detected] Script :")) << "no script, no line";

    // Root's write through a link in another folder: a hit all the same, the
    // decoy's own path in the virus log and the name it came through beside
    // it in the scan log.
    const struct stat linked = St(78, 2);
    EXPECT_EQ(EDecoyWrite::kHit, Scan("/home/shared/bob.log", &linked, writer, result));
    EXPECT_EQ(0, result);
    EXPECT_NE(std::string::npos, LogText(virus).substr(log.size()).find(
                                     "[Detected] Decoy File : /home/u/10_21/ghijkl.jpg \n"))
        << LogText(virus);
    EXPECT_NE(std::string::npos,
              LogText(scan).find("Accessing File is Monitored Lists : '/home/u/10_21/ghijkl.jpg' in '/home/u/10_21' "
                                 "written through '/home/shared/bob.log'\n"))
        << LogText(scan);
    log = LogText(virus);

    // By a user it does not count against, through its own name or a link:
    // the decoy, the writer's pid, user and program (and the name it came
    // through) in the scan log, nothing in the virus log.
    SDecoyWriter bob;
    bob.nPid = 4243;
    bob.fsUid = 1501;
    bob.strProgram = writer.strProgram;
    bob.stProgram = writer.stProgram;
    bob.bProgramKnown = true;
    bob.bIdentityKnown = true;
    const struct stat homes = St(78, 1);
    EXPECT_EQ(EDecoyWrite::kNotItsUser, Scan("/home/u/10_21/ghijkl.jpg", &homes, bob, result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(log, LogText(virus));
    EXPECT_NE(std::string::npos, LogText(scan).find("Decoy File of Another User : '/home/u/10_21/ghijkl.jpg' "
                                                    "written by pid 4243 (uid 1501) : " +
                                                    writer.strProgram + "\n"))
        << LogText(scan);
    EXPECT_EQ(EDecoyWrite::kNotItsUser, Scan("/home/shared/bob.log", &linked, bob, result));
    EXPECT_EQ(log, LogText(virus));
    EXPECT_NE(std::string::npos, LogText(scan).find("Decoy File of Another User : '/home/u/10_21/ghijkl.jpg' "
                                                    "written by pid 4243 (uid 1501) : " +
                                                    writer.strProgram +
                                                    " written through '/home/shared/bob.log'\n"))
        << LogText(scan);

    // Not a decoy, no identity, or no slash: nothing.
    const struct stat other = St(79, 1);
    EXPECT_EQ(EDecoyWrite::kNone, Scan("/root/10_20/abcdef.jpg", &other, writer, result));
    EXPECT_EQ(EDecoyWrite::kNone, Scan("/root/10_20/abcdef.jpg", nullptr, writer, result));
    EXPECT_EQ(EDecoyWrite::kNone, Scan("noslash", &decoy, writer, result));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(log, LogText(virus));

    // A hit of a writer that had ended is still a hit, its program "unknown".
    SDecoyWriter gone;
    EXPECT_EQ(EDecoyWrite::kHit, Scan("/root/10_20/abcdef.jpg", &decoy, gone, result));
    EXPECT_EQ(-1, result);
    const std::string after = LogText(virus).substr(log.size());
    EXPECT_NE(std::string::npos, after.find("[Detected] Process : unknown \n")) << after;
    EXPECT_NE(std::string::npos, after.find("[Detected] Decoy File : /root/10_20/abcdef.jpg \n")) << after;
    EXPECT_EQ(std::string::npos, after.find("[Detected] Process :  ")) << after;
    // An interpreter's script has its own line.
    writer.strScript = "/home/u/enc.py";
    EXPECT_EQ(EDecoyWrite::kHit, Scan("/root/10_20/abcdef.jpg", &decoy, writer, result));
    EXPECT_NE(std::string::npos, LogText(virus).find("[Detected] Script : /home/u/enc.py \n"));
    s->DS_SetMonitorDirectory({});
    s->DS_SetMonitorLists({});
    s->DS_ClearMonitorDecoys();
}

// A process that opens a file for writing as it starts (as root), then takes
// the file-system uid it is given, as a program handed the descriptor would
// have, and writes one byte into it each time it is told to.
class WritingChild {
public:
    WritingChild(const std::string& path, uid_t nFsUid) {
        // Opened by the test itself, whose own opens are passed over as the
        // monitor's are (an open for writing by the child would be a hit of
        // its own): the child's writes alone are its events, however long
        // after the open they come.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        int cmd[2], ack[2];
        if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
            if (fd >= 0) (void)close(fd);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            (void)setfsuid(nFsUid);
            char r = fd >= 0 ? 'o' : 'e';
            (void)!write(ack[1], &r, 1);
            char c;
            while (read(cmd[0], &c, 1) == 1) {
                r = pwrite(fd, "x", 1, 0) == 1 ? 'w' : 'e';
                (void)!write(ack[1], &r, 1);
            }
            _exit(0);  // (ended by the test; a fork keeps the pipes' other ends)
        }
        if (fd >= 0) (void)close(fd);
        (void)close(cmd[0]);
        (void)close(ack[1]);
        m_cmd = cmd[1];
        m_ack = ack[0];
        char r = 0;
        m_bOpened = m_pid > 0 && read(m_ack, &r, 1) == 1 && r == 'o';
    }
    ~WritingChild() {
        (void)close(m_cmd);
        (void)close(m_ack);
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);
            (void)waitpid(m_pid, nullptr, 0);
        }
    }
    bool Opened() const { return m_bOpened; }
    pid_t Pid() const { return m_pid; }
    // Returns once the byte is written (its event is then in the queue).
    bool Write() {
        char r = 0;
        return write(m_cmd, "w", 1) == 1 && read(m_ack, &r, 1) == 1 && r == 'w';
    }

private:
    pid_t m_pid = -1;
    int m_cmd = -1, m_ack = -1;
    bool m_bOpened = false;
};

// A child of the test that does one thing to a file with a file-system uid
// of its own, says so, and keeps whatever it opened or mapped until it is
// ended.
class ActingChild {
public:
    ActingChild(uid_t nFsUid, const std::function<bool()>& act) {
        int ack[2];
        if (pipe2(ack, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            // The test's descriptors (the monitor's of the decoys among them)
            // are not the child's: what it holds is what it opens.
            for (int nFd = 3; nFd < ack[1]; ++nFd) (void)close(nFd);
            (void)close_range(static_cast<unsigned>(ack[1]) + 1, ~0u, 0);
            (void)setfsuid(nFsUid);
            const char r = act() ? 'd' : 'e';
            (void)!write(ack[1], &r, 1);
            for (;;) (void)pause();
        }
        (void)close(ack[1]);
        char r = 0;
        m_bDone = m_pid > 0 && read(ack[0], &r, 1) == 1 && r == 'd';
        (void)close(ack[0]);
    }
    ~ActingChild() {
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);
            (void)waitpid(m_pid, nullptr, 0);
        }
    }
    ActingChild(const ActingChild&) = delete;
    ActingChild& operator=(const ActingChild&) = delete;
    bool Done() const { return m_bDone; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_bDone = false;
};

// The decoy group on decoys of the test's own, in the parents given, with
// decoy cleaning off: the writers are children of the test, whose program is
// the test itself, so each writer a write counts against gets its report row
// and nobody is harmed. At the end of the scope, whatever the test's end, the
// group is closed and the monitor's own parents are back.
class OwnDecoyGroup {
public:
    explicit OwnDecoyGroup(const std::vector<SDecoyParent>& parents) {
        CFanotifyDecoyScanner::GetInstance()->DS_ClearMonitorDecoys();
        CFanotifyDecoyScanner::GetInstance()->DS_SetCureOptions(0, 0, 0);
        CFanDecoyFileEvtHandler::GetInstance()->SetParents(parents, false);
    }
    ~OwnDecoyGroup() {
        (void)CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_Finalize();
        CFanDecoyFileEvtHandler::GetInstance()->SetParents(kSystemParents, true);
        CFanotifyDecoyScanner::GetInstance()->DS_ClearMonitorDecoys();
    }
    OwnDecoyGroup(const OwnDecoyGroup&) = delete;
    OwnDecoyGroup& operator=(const OwnDecoyGroup&) = delete;
};

// The decoy loop on a thread of its own, from construction until Stop or the
// end of the scope.
class RunningLoop {
public:
    RunningLoop() {
        CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_StartFileEventsHandler();
        m_thread = std::thread([this] { m_nResult = CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_MainHandler(); });
    }
    ~RunningLoop() { (void)Stop(); }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;
    // Stops the loop and waits for it; what it returned.
    int Stop() {
        if (m_thread.joinable()) {
            (void)CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_StopFileEventsHandler();
            m_thread.join();
        }
        return m_nResult;
    }

private:
    std::thread m_thread;
    int m_nResult = -2;
};

// The decoy group on decoys of the test's own: a home of user 1500 and a
// shared folder.
TEST_F(DecoyTest, EveryWriterThatCountsIsActedOnAcrossAReplacement) {
    if (geteuid() != 0) GTEST_SKIP() << "a fanotify group needs root";
    q8test::FakeDaemon daemon(m_tmp / "q8.sock");
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    const std::string home = m_tmp / "home", shared = m_tmp / "opt";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    OwnDecoyGroup group({{home, SDecoyOwner{false, 1500}}, {shared, kShared}});
    if (h->FanDecoy_Initialize() != 0) GTEST_SKIP() << "no fanotify group here";
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    const auto Decoys = [&](const std::string& parent) {
        std::vector<std::string> v;
        for (const std::string& f : h->DecoyFiles())
            if (f.rfind(parent + "/", 0) == 0) v.push_back(f);
        EXPECT_EQ(2u, v.size()) << parent;
        return v;
    };
    // Reads the queue as a pass of the loop does; the report rows it gave.
    const auto Rows = [&] {
        EXPECT_EQ(0, h->FanDecoy_ReadEvents());
        int n = 0;
        for (const auto& [type, body] : daemon.TakeRequests()) {
            EXPECT_EQ(148, type);
            int32_t vtype = 0;
            std::memcpy(&vtype, body.data() + 5120, 4);
            EXPECT_EQ(VIRUS_LOG_CURE_OFF, vtype);
            ++n;
        }
        return n;
    };
    const auto ScanLogCount = [&](const std::string& text) {
        const std::string log = LogText(CLogger::GetDecoyScanLogger()->FilePath());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    std::vector<std::string> homeDecoys = Decoys(home), sharedDecoys = Decoys(shared);
    // Whose writes count: alice (1500) on her home's, root and a service
    // account on the shared ones; not bob (1501) on alice's, nor alice on a
    // shared one (she has her own). All open their decoys now.
    WritingChild alice1(homeDecoys[0], 1500), alice2(homeDecoys[1], 1500), alice3(homeDecoys[0], 1500),
        root(sharedDecoys[0], 0), bob(homeDecoys[0], 1501), service(sharedDecoys[1], 65534),
        aliceShared(sharedDecoys[0], 1500);
    for (WritingChild* w : {&alice1, &alice2, &alice3, &root, &bob, &service, &aliceShared})
        ASSERT_TRUE(w->Opened());

    // Writes queued when the decoys are replaced: read only afterwards, they
    // still count.
    ASSERT_TRUE(alice1.Write());
    ASSERT_TRUE(alice2.Write());
    ASSERT_EQ(0, h->FanDecoy_DecoyScanReplace());
    for (const std::string& f : homeDecoys) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_EQ(2, Rows());

    // Written after the replacement through the descriptors opened before:
    // still seen, and counted for those they count against.
    ASSERT_TRUE(root.Write());
    ASSERT_TRUE(bob.Write());
    ASSERT_TRUE(service.Write());
    ASSERT_TRUE(aliceShared.Write());
    EXPECT_EQ(2, Rows());
    const std::string bobs = "written by pid " + std::to_string(bob.Pid()) + " (uid 1501)";
    EXPECT_EQ(1u, ScanLogCount(bobs));
    EXPECT_EQ(1u, ScanLogCount("written by pid " + std::to_string(aliceShared.Pid()) + " (uid 1500)"));
    // A write by somebody a replaced decoy does not count against leaves it
    // watched: bob's next write is seen again (and harms nobody), and alice,
    // who holds the same decoy open, is still caught when she writes it.
    ASSERT_TRUE(bob.Write());
    EXPECT_EQ(0, Rows());
    EXPECT_EQ(2u, ScanLogCount(bobs));
    ASSERT_TRUE(alice3.Write());
    EXPECT_EQ(1, Rows());
    // A writer reported is not reported again for its later writes (nor for
    // its decoy closed as it ends).
    ASSERT_TRUE(alice1.Write());
    EXPECT_EQ(0, Rows());

    // The new decoys are everyone's and watched: alice's write to her new one
    // counts.
    const std::vector<std::string> newHome = Decoys(home);
    for (const std::string& f : newHome) {
        EXPECT_EQ(0666u, Lstat(f).st_mode & 07777) << f;
        EXPECT_EQ(homeDecoys.end(), std::find(homeDecoys.begin(), homeDecoys.end(), f));
    }
    {
        WritingChild again(newHome[0], 1500);
        ASSERT_TRUE(again.Opened());
        // Opened before the generations that follow: once it is older than
        // the generations kept, its write no longer counts.
        WritingChild late(newHome[1], 1500);
        ASSERT_TRUE(late.Opened());
        ASSERT_TRUE(again.Write());
        EXPECT_EQ(1, Rows());
        for (size_t n = 0; n < DECOY_GENERATIONS_KEPT - 1; ++n) ASSERT_EQ(0, h->FanDecoy_DecoyScanReplace());
        ASSERT_TRUE(late.Write());
        EXPECT_EQ(1, Rows()) << "still kept";
        ASSERT_EQ(0, h->FanDecoy_DecoyScanReplace());
        ASSERT_TRUE(late.Write());
        EXPECT_EQ(0, Rows()) << "no longer kept";
    }

    (void)h->FanDecoy_StopFileEventsHandler();
}

// A decoy opened by a process that can write it is a hit at the open, before
// anything is stored (also when only a mapping is left of the open), and so
// is a decoy truncated without a descriptor open for writing; an open for
// reading is none, and a truncation by a user the decoy does not count
// against is logged as aimed at another.
TEST_F(DecoyTest, AnOpenThatCanWriteOrATruncationIsAHitAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a fanotify group needs root";
    q8test::FakeDaemon daemon(m_tmp / "q8.sock");
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    // Where users can reach the decoys by their names.
    q8test::TempDir reachable(q8test::ETempDir::kReachableByAll);
    ASSERT_EQ(0, chmod(reachable.path().c_str(), 0755));
    const std::string home = reachable / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    OwnDecoyGroup group({{home, SDecoyOwner{false, 1500}}});
    if (h->FanDecoy_Initialize() != 0) GTEST_SKIP() << "no fanotify group here";
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    // Stopped whatever the test's end, so that the next one can start.
    struct Stop {
        ~Stop() { (void)CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_StopFileEventsHandler(); }
    } stop;
    const std::vector<std::string> decoys = h->DecoyFiles();
    ASSERT_EQ(2u, decoys.size());
    // The rows read so far; an opener's second look comes a while after its
    // first, so the queue is read until the rows come or a generous bound.
    const auto Rows = [&](size_t nWanted) {
        std::vector<std::pair<int, std::string>> rows;
        for (int i = 0; i < 300 && rows.size() < nWanted; ++i) {
            EXPECT_EQ(0, h->FanDecoy_ReadEvents());
            for (auto& r : daemon.TakeRequests()) rows.push_back(std::move(r));
            if (rows.size() < nWanted) (void)poll(nullptr, 0, 10);
        }
        for (const auto& r : rows) EXPECT_EQ(148, r.first);
        return rows.size();
    };
    const std::string decoy = decoys[0];
    struct Case {
        const char* what;
        uid_t uid;
        std::function<bool()> act;
        size_t rows;
    };
    const Case cases[] = {
        {"an open for reading", 1500, [&] { return open(decoy.c_str(), O_RDONLY | O_CLOEXEC) >= 0; }, 0},
        {"a shared mapping kept, its descriptor closed", 1500,
         [&] {
             const int fd = open(decoy.c_str(), O_RDWR | O_CLOEXEC);
             void* m = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             if (fd >= 0) (void)close(fd);
             if (m == MAP_FAILED) return false;
             std::memcpy(m, "encrypted", 9);
             return true;
         },
         1},
        {"truncated by path", 1500, [&] { return truncate(decoy.c_str(), 0) == 0; }, 1},
        {"truncated by an open for reading", 1500,
         [&] { return open(decoy.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC) >= 0; }, 1},
        {"truncated by a user it does not count against", 1501, [&] { return truncate(decoy.c_str(), 0) == 0; },
         0},
    };
    for (const Case& c : cases) {
        // Full again (this process's own truncation is passed over).
        {
            q8::UniqueFd fd(open(decoy.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd) << c.what;
            ASSERT_EQ(0, ftruncate(fd.get(), DECOY_FILE_SIZE)) << c.what;
        }
        ActingChild child(c.uid, c.act);
        ASSERT_TRUE(child.Done()) << c.what;
        EXPECT_EQ(c.rows, Rows(std::max<size_t>(c.rows, 1))) << c.what;
    }
    const std::string log = LogText(CLogger::GetDecoyScanLogger()->FilePath());
    EXPECT_NE(std::string::npos, log.find("(uid 1501)")) << "bob's truncation not logged";
}

// A user who keeps a hard link to every decoy of hers while the decoys are
// replaced again and again never makes the group's marks grow past the
// generations the scanner keeps: a forgotten generation's marks go, link or
// no link. What she kept of a forgotten decoy is hers and empty; what she
// kept of a decoy still watched is still the decoy.
TEST_F(DecoyTest, ForgottenGenerationsLoseTheirMarksWhateverLinksAreKept) {
    if (geteuid() != 0) GTEST_SKIP() << "a fanotify group needs root";
    q8test::FakeDaemon daemon(m_tmp / "q8.sock");
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    const std::string home = m_tmp / "home", hoard = m_tmp / "home/hoard";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(hoard.c_str(), 0755));
    OwnDecoyGroup group({{home, SDecoyOwner{false, 1500}}});
    if (h->FanDecoy_Initialize() != 0) GTEST_SKIP() << "no fanotify group here";
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    constexpr int kReplacements = 20;
    std::vector<std::string> kept;  // her links, oldest first, two per generation
    int nMost = 0;
    for (int n = 0; n < kReplacements; ++n) {
        for (const std::string& f : h->DecoyFiles()) {
            kept.push_back(hoard + "/" + std::to_string(kept.size()));
            ASSERT_EQ(0, link(f.c_str(), kept.back().c_str())) << f;
        }
        ASSERT_EQ(0, h->FanDecoy_DecoyScanReplace());
        nMost = std::max(nMost, h->MarkCount());
    }
    EXPECT_GT(nMost, 0);
    EXPECT_LE(nMost, static_cast<int>(DECOY_GENERATIONS_KEPT) * DECOY_FILES_PER_FOLDER);
    // The current generation and the replaced ones still kept: the last
    // DECOY_GENERATIONS_KEPT - 1 of hers.
    const size_t nWatched = (DECOY_GENERATIONS_KEPT - 1) * DECOY_FILES_PER_FOLDER;
    ASSERT_EQ(static_cast<size_t>(kReplacements * DECOY_FILES_PER_FOLDER), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const struct stat st = Lstat(kept[i]);
        if (i + nWatched < kept.size()) {
            EXPECT_EQ(1500u, st.st_uid) << kept[i];
            EXPECT_EQ(0, st.st_size) << kept[i];
            EXPECT_EQ(0600u, st.st_mode & 07777) << kept[i];
        } else {
            EXPECT_EQ(0u, st.st_uid) << kept[i];
            EXPECT_EQ(DECOY_FILE_SIZE, st.st_size) << kept[i];
        }
    }
    (void)h->FanDecoy_StopFileEventsHandler();
    EXPECT_EQ(0, h->MarkCount());
}

// The decoy loop itself, with its re-arm thread: a write that does not count
// has the decoys replaced beside the loop (the old folder, stuffed with a
// user's files, removed as well), and a write of the new generation by its
// user is read and reported; a stop ends the loop and its thread.
TEST_F(DecoyTest, LoopReadsEventsWhileItsThreadReArmsTheDecoys) {
    if (geteuid() != 0) GTEST_SKIP() << "a fanotify group needs root";
    q8test::FakeDaemon daemon(m_tmp / "q8.sock");
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    const std::string home = m_tmp / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    OwnDecoyGroup group({{home, SDecoyOwner{false, 1500}}});
    if (h->FanDecoy_Initialize() != 0) GTEST_SKIP() << "no fanotify group here";
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    const std::vector<std::string> first = h->DecoyFiles();
    ASSERT_EQ(2u, first.size());
    const std::string firstFolder = first[0].substr(0, first[0].rfind('/'));
    for (int i = 0; i < 2000; ++i) q8test::WriteFile(firstFolder + "/f" + std::to_string(i), "");
    RunningLoop loop;
    // Polled with a generous bound: whatever the machine's load, not a pause.
    const auto Eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) (void)poll(nullptr, 0, 10);
        return done();
    };
    std::vector<std::pair<int, std::string>> rows;
    {
        WritingChild bob(first[0], 1501);
        ASSERT_TRUE(bob.Opened());
        ASSERT_TRUE(bob.Write());
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::string> now = h->DecoyFiles();
            return now.size() == 2 && std::find(now.begin(), now.end(), first[0]) == now.end() &&
                   std::find(now.begin(), now.end(), first[1]) == now.end();
        })) << "not re-armed";
        EXPECT_TRUE(Eventually([&] { return !Exists(firstFolder); })) << "the old folder was not removed";
        const std::vector<std::string> second = h->DecoyFiles();
        ASSERT_EQ(2u, second.size());
        EXPECT_EQ(0666u, Lstat(second[0]).st_mode & 07777);
        WritingChild alice(second[0], 1500);
        ASSERT_TRUE(alice.Opened());
        ASSERT_TRUE(alice.Write());
        EXPECT_TRUE(Eventually([&] {
            for (auto& r : daemon.TakeRequests()) rows.push_back(std::move(r));
            return !rows.empty();
        })) << "alice's write was not read";
    }
    EXPECT_EQ(0, loop.Stop());
    for (auto& r : daemon.TakeRequests()) rows.push_back(std::move(r));
    ASSERT_EQ(1u, rows.size()) << "bob's write counts against nobody";
    EXPECT_EQ(148, rows[0].first);
    EXPECT_TRUE(h->DecoyFiles().empty());
}

// A user who writes the newest decoys as fast as they come (each write, by a
// user the decoy does not count against, asks for a re-arm) never makes the
// replaced folders pile up: they are removed between re-arms however many
// are asked for, so the folders waiting for removal, each holding two
// descriptors, never grow without bound.
TEST_F(DecoyTest, ReplacedFoldersGoEvenWhileReArmsAreAskedForWithoutPause) {
    if (geteuid() != 0) GTEST_SKIP() << "a fanotify group needs root";
    q8test::FakeDaemon daemon(m_tmp / "q8.sock");
    CFanDecoyFileEvtHandler* h = CFanDecoyFileEvtHandler::GetInstance();
    // Where bob can reach the decoys by their names.
    q8test::TempDir reachable(q8test::ETempDir::kReachableByAll);
    ASSERT_EQ(0, chmod(reachable.path().c_str(), 0755));
    const std::string home = reachable / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    OwnDecoyGroup group({{home, SDecoyOwner{false, 1500}}});
    if (h->FanDecoy_Initialize() != 0) GTEST_SKIP() << "no fanotify group here";
    ASSERT_EQ(0, h->FanDecoy_DecoyScanStart());
    RunningLoop loop;
    // Bob (fsuid 1501) writes every decoy he finds, again and again, for a
    // few seconds, and puts 500 files of his own into every decoy folder, so
    // that each replaced folder takes a while to remove. He is a fork of a
    // process with threads running, so he allocates nothing (a lock another
    // thread held at the fork would never be let go): folders are read with
    // getdents64 into a buffer on the stack and reached by descriptor.
    const int nHome = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nHome, 0);
    const pid_t bob = fork();
    if (bob == 0) {
        (void)setfsuid(1501);
        ino_t stuffed[4096];
        size_t nStuffed = 0;
        const auto Now = [] {
            timespec t{};
            (void)clock_gettime(CLOCK_MONOTONIC, &t);
            return t.tv_sec;
        };
        // Each entry of a folder but "." and "..", by name.
        const auto ForEach = [](int dir, auto&& fn) {
            alignas(8) char buf[8192];
            (void)lseek(dir, 0, SEEK_SET);
            for (;;) {
                const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
                if (n <= 0) return;
                for (long off = 0; off < n;) {
                    const char* rec = buf + off;
                    unsigned short nLen = 0;
                    memcpy(&nLen, rec + 16, sizeof nLen);  // d_reclen
                    const char* name = rec + 19;           // d_name
                    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) fn(name);
                    off += nLen;
                }
            }
        };
        const time_t until = Now() + 3;
        while (Now() < until) {
            ForEach(nHome, [&](const char* folder) {
                const int dir = openat(nHome, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (dir < 0) return;
                struct stat st{};
                if (fstat(dir, &st) == 0 && std::find(stuffed, stuffed + nStuffed, st.st_ino) == stuffed + nStuffed &&
                    nStuffed < sizeof stuffed / sizeof stuffed[0]) {
                    stuffed[nStuffed++] = st.st_ino;
                    for (int n = 0; n < 500; ++n) {
                        char own[16] = "bob";
                        own[3] = static_cast<char>('0' + n / 100);
                        own[4] = static_cast<char>('0' + n / 10 % 10);
                        own[5] = static_cast<char>('0' + n % 10);
                        own[6] = '\0';
                        const int fd = openat(dir, own, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                        if (fd >= 0) (void)close(fd);
                    }
                }
                ForEach(dir, [&](const char* name) {
                    const int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0) return;
                    (void)!pwrite(fd, "x", 1, 0);
                    (void)close(fd);
                });
                (void)close(dir);
            });
        }
        _exit(0);
    }
    (void)close(nHome);
    ASSERT_GT(bob, 0);
    size_t nMost = 0;
    int nStatus = 0;
    // Bob ends in about 3 s; a minute means he is stuck, and the test fails
    // rather than hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(bob, &nStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            (void)kill(bob, SIGKILL);
            (void)waitpid(bob, &nStatus, 0);
            ADD_FAILURE() << "bob did not end";
            break;
        }
        nMost = std::max(nMost, h->RetiredFolderCount());
        (void)poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_EQ(0, loop.Stop());
    // At most 7 replaced folders when a re-arm starts, and the one it
    // replaces.
    EXPECT_LE(nMost, 8u) << "replaced folders piled up";
    (void)daemon.TakeRequests();
}

}  // namespace
