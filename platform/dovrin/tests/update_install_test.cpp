#include "platform/dovrin/update_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dovrin/tests/dovrin_test_support.h"
#include "platform/dovrin/tree_files.h"

using namespace dovrin;
using namespace dovrin_test;

namespace {

struct SFile {
    std::string content;
    mode_t mode;
    uid_t owner;
};

const std::vector<std::string> kFiles = {"conf/q8mdd.conf", "lib/libnew.so", "system/oxa/oxa_mmgr.so"};

void ExpectFile(const std::string& path, const SFile& want) {
    EXPECT_EQ(ReadFile(path), want.content) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, want.mode) << path;
    EXPECT_EQ(st.st_uid, want.owner) << path;
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "<dev>:<ino>" of a file, as a journal names the file an update replaces.
std::string Identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Every name below a folder, relative, sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(entry.path(), dir));
    std::sort(names.begin(), names.end());
    return names;
}

// An install tree with two files an update replaces and one it leaves alone,
// the update (which adds a file), and the downloader's work folder.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
        WriteFile(dir / "install/conf/q8mdd.conf", "old conf", 0640, Root() ? kNobody : 0);
        WriteFile(dir / "install/bin/q8scan", "scanner", 0755);
        WriteFile(dir / "work/stage/system/oxa/oxa_mmgr.so", "new module", 0755);
        WriteFile(dir / "work/stage/conf/q8mdd.conf", "new conf", 0644);
        WriteFile(dir / "work/stage/lib/libnew.so", "new library", 0755);
        m_oldTree = Names(dir / "install");
    }

    std::string Work() const { return dir / "work"; }
    std::string Journal() const { return dir / (std::string("work/") + kJournalName); }

    void ExpectOldTree() {
        ExpectFile(dir / "install/system/oxa/oxa_mmgr.so", {"old module", 0755, 0});
        ExpectFile(dir / "install/conf/q8mdd.conf", {"old conf", 0640, Root() ? kNobody : 0});
        ExpectFile(dir / "install/bin/q8scan", {"scanner", 0755, 0});
        // Nothing else: no added file, no temporary file, no folder the update made.
        EXPECT_EQ(Names(dir / "install"), m_oldTree);
    }
    void ExpectNewTree() {
        ExpectFile(dir / "install/system/oxa/oxa_mmgr.so", {"new module", 0755, 0});
        ExpectFile(dir / "install/conf/q8mdd.conf", {"new conf", 0644, 0});
        ExpectFile(dir / "install/lib/libnew.so", {"new library", 0755, 0});
        ExpectFile(dir / "install/bin/q8scan", {"scanner", 0755, 0});
    }

    CTempDir dir;
    CUpdateInstall install{dir / "work/stage", dir / "install", dir / "work", dir / "mark"};
    std::vector<std::string> m_oldTree;
    std::string why;
};

TEST_F(UpdateInstall, AnUpdateGoesInWholeAndComesOutWhole) {
    const ino_t oldModule = Inode(dir / "install/system/oxa/oxa_mmgr.so");
    const ino_t newModule = Inode(dir / "work/stage/system/oxa/oxa_mmgr.so");
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    EXPECT_EQ(install.Installed(), kFiles);
    ExpectNewTree();
    // Moved in, not copied, and what it replaced kept as the very file: no
    // room taken by either.
    EXPECT_EQ(Inode(dir / "install/system/oxa/oxa_mmgr.so"), newModule);
    EXPECT_FALSE(fs::exists(dir / "work/stage/system/oxa/oxa_mmgr.so"));
    EXPECT_EQ(Inode(dir / "work/backup/system/oxa/oxa_mmgr.so"), oldModule);
    EXPECT_EQ(ReadFile(Journal()), "dovrin copy journal 2\ninstall " + (dir / "install") + "\ndir lib\nold " +
                                       Identity(dir / "work/backup/conf/q8mdd.conf") +
                                       " conf/q8mdd.conf\nnew lib/libnew.so\nold " +
                                       Identity(dir / "work/backup/system/oxa/oxa_mmgr.so") +
                                       " system/oxa/oxa_mmgr.so\nend\n");

    ASSERT_TRUE(install.Restore(why)) << why;
    ExpectOldTree();
    EXPECT_EQ(Inode(dir / "install/system/oxa/oxa_mmgr.so"), oldModule);
    ASSERT_TRUE(install.CloseJournal(14, why)) << why;
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_FALSE(fs::exists(dir / "work/backup"));
    EXPECT_EQ(PendingFailure(Work()), 14);
    DropFailures(Work());
    EXPECT_EQ(PendingFailure(Work()), 0);
}

TEST_F(UpdateInstall, NothingIsReplacedUntilEveryFileCanGoIn) {
    struct Case {
        const char* name;
        std::function<void(const CTempDir&)> spoil;
        const char* why;
        bool root;
    } cases[] = {
        {"a target that is a link",
         [](const CTempDir& d) {
             fs::remove(d / "install/system/oxa/oxa_mmgr.so");
             fs::create_symlink("/etc/passwd", d / "install/system/oxa/oxa_mmgr.so");
         },
         "oxa_mmgr.so is neither a regular file nor a folder: not replaced", false},
        {"a link where the update makes a folder",
         [](const CTempDir& d) {
             WriteFile(d / "work/stage/system/oxa/sub/new.dat", "new", 0644);
             fs::create_symlink("/tmp", d / "install/system/oxa/sub");
         },
         "system/oxa/sub is neither a regular file nor a folder, and the update has a folder there", false},
        {"a staged file root does not vouch for",
         [](const CTempDir& d) { ASSERT_EQ(::chown((d / "work/stage/lib/libnew.so").c_str(), kNobody, kNobody), 0); },
         "lib/libnew.so is owned by uid 65534, not root", true},
        {"a staged file missing", [](const CTempDir& d) { fs::remove(d / "work/stage/system/oxa/oxa_mmgr.so"); },
         "system/oxa/oxa_mmgr.so", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && !Root()) continue;
        CTempDir d;
        WriteFile(d / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
        WriteFile(d / "install/conf/q8mdd.conf", "old conf", 0640);
        for (const std::string& rel : kFiles) WriteFile(d / ("work/stage/" + rel), "new " + rel, 0755);
        c.spoil(d);
        std::vector<std::string> files = kFiles;
        if (fs::exists(d / "work/stage/system/oxa/sub/new.dat")) files.push_back("system/oxa/sub/new.dat");
        CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
        std::string strWhy;
        EXPECT_FALSE(one.Apply(files, strWhy));
        EXPECT_NE(strWhy.find(c.why), std::string::npos) << strWhy;
        EXPECT_FALSE(one.Journalled());
        EXPECT_TRUE(one.Installed().empty());
        EXPECT_EQ(ReadFile(d / "install/conf/q8mdd.conf"), "old conf");
        EXPECT_FALSE(fs::exists(d / "install/lib/libnew.so"));
        EXPECT_FALSE(fs::exists(d / (std::string("work/") + kJournalName)));
        EXPECT_FALSE(fs::exists(d / "work/backup"));
    }
}

TEST_F(UpdateInstall, ACommittedUpdateStaysAndDropsItsJournalAndBackup) {
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    ASSERT_TRUE(install.Commit(why)) << why;
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_FALSE(fs::exists(dir / "work/backup"));
    ExpectNewTree();
    // Nothing is left to take back by whatever starts next.
    CUpdateInstall next(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    EXPECT_EQ(next.FindJournal(why), EJournal::kNone);
    EXPECT_FALSE(next.Journalled());
    EXPECT_EQ(PendingFailure(Work()), 0);
}

// The copy step killed at each of its steps, from its beginning, going in and
// going back: the next start finds the journal and puts back the old tree,
// whole, with no temporary file of a copy cut short left beside it, and no
// folder the update made.
TEST_F(UpdateInstall, ACopyStepKilledAtAnyStepIsTakenBackByTheNextStart) {
    std::vector<std::string> points = {"begun", "kept", "kept:sync"};
    for (size_t i = 1; i <= kFiles.size(); ++i) points.push_back("install:" + std::to_string(i));
    for (size_t i = 1; i <= kFiles.size(); ++i) points.push_back("restore:" + std::to_string(i));
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        CTempDir d;
        WriteFile(d / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
        WriteFile(d / "install/conf/q8mdd.conf", "old conf", 0640);
        for (const std::string& rel : kFiles) WriteFile(d / ("work/stage/" + rel), "new " + rel, 0755);
        const std::vector<std::string> oldTree = Names(d / "install");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
            auto stop = [&](const std::string& at) {
                if (at != point) return;
                // What a copy cut short inside a file leaves once files go in:
                // its temporary file.
                if (at.rfind("install:", 0) == 0 || at.rfind("restore:", 0) == 0) {
                    WriteFile(d / "install/system/oxa/.dovrin-tmp-Ab12Cd", "half a module", 0600);
                }
                ::_exit(9);
            };
            one.SetStepHook(stop);
            std::string strWhy;
            if (!one.Begin(strWhy)) ::_exit(1);
            stop("begun");
            if (one.Apply(kFiles, strWhy)) (void)one.Restore(strWhy);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

        CUpdateInstall next(d / "work/stage", d / "install", d / "work", d / "mark");
        std::string strWhy;
        ASSERT_EQ(next.FindJournal(strWhy), EJournal::kFound) << strWhy;
        ASSERT_TRUE(next.Restore(strWhy)) << strWhy;
        ASSERT_TRUE(next.CloseJournal(15, strWhy)) << strWhy;
        EXPECT_EQ(ReadFile(d / "install/system/oxa/oxa_mmgr.so"), "old module");
        EXPECT_EQ(ReadFile(d / "install/conf/q8mdd.conf"), "old conf");
        EXPECT_EQ(Names(d / "install"), oldTree);
        EXPECT_FALSE(fs::exists(d / "work/backup"));
        EXPECT_EQ(PendingFailure(d / "work"), 15);
        // Taken back once: the start after that finds nothing.
        CUpdateInstall after(d / "work/stage", d / "install", d / "work", d / "mark");
        EXPECT_EQ(after.FindJournal(strWhy), EJournal::kNone);
    }
}

// The shapes of a set a file becomes a folder in, and a folder a file: the
// update goes in, and the copy step killed at each of its steps is taken back
// by the next start, the old file and the old folder (its files, a folder in
// it, its identity) whole again.
TEST_F(UpdateInstall, AFileThatBecomesAFolderAndAFolderThatBecomesAFile) {
    const std::vector<std::string> files = {"system/oxa/conv/deep/x.dat", "system/oxa/conv/y.dat", "system/oxa/tables",
                                            "lib/libnew.so"};
    auto lay = [](const CTempDir& d) {
        WriteFile(d / "install/system/oxa/conv", "old conv file", 0644);
        WriteFile(d / "install/system/oxa/tables/a.tbl", "old table a", 0644);
        WriteFile(d / "install/system/oxa/tables/more/b.tbl", "old table b", 0600);
        for (const char* rel : {"system/oxa/conv/deep/x.dat", "system/oxa/conv/y.dat", "system/oxa/tables",
                                       "lib/libnew.so"}) {
            WriteFile(d / ("work/stage/" + std::string(rel)), "new " + std::string(rel), 0644);
        }
    };
    auto contents = [](const std::string& top) {
        std::vector<std::string> out;
        for (const std::string& name : Names(top)) {
            const std::string path = top + "/" + name;
            out.push_back(fs::is_directory(path) ? name + "/" : name + "=" + ReadFile(path));
        }
        return out;
    };
    {
        CTempDir d;
        lay(d);
        CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
        std::string strWhy;
        ASSERT_TRUE(one.Begin(strWhy)) << strWhy;
        ASSERT_TRUE(one.Apply(files, strWhy)) << strWhy;
        EXPECT_EQ(ReadFile(d / "install/system/oxa/tables"), "new system/oxa/tables");
        EXPECT_EQ(ReadFile(d / "install/system/oxa/conv/deep/x.dat"), "new system/oxa/conv/deep/x.dat");
        ASSERT_TRUE(one.Commit(strWhy)) << strWhy;
        EXPECT_FALSE(fs::exists(d / "work/backup"));
    }
    std::vector<std::string> points = {"begun", "kept", "kept:sync"};
    for (size_t i = 1; i <= files.size(); ++i) points.push_back("install:" + std::to_string(i));
    for (size_t i = 1; i <= files.size() + 4; ++i) points.push_back("restore:" + std::to_string(i));
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        CTempDir d;
        lay(d);
        const std::vector<std::string> oldTree = contents(d / "install");
        const ino_t tables = Inode(d / "install/system/oxa/tables");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
            auto stop = [&](const std::string& at) {
                if (at == point) ::_exit(9);
            };
            one.SetStepHook(stop);
            std::string strWhy;
            if (!one.Begin(strWhy)) ::_exit(1);
            stop("begun");
            if (!one.Apply(files, strWhy)) ::_exit(2);
            (void)one.Restore(strWhy);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        CUpdateInstall next(d / "work/stage", d / "install", d / "work", d / "mark");
        std::string strWhy;
        ASSERT_EQ(next.FindJournal(strWhy), EJournal::kFound) << strWhy;
        ASSERT_TRUE(next.Restore(strWhy)) << strWhy;
        ASSERT_TRUE(next.CloseJournal(15, strWhy)) << strWhy;
        EXPECT_EQ(contents(d / "install"), oldTree);
        EXPECT_EQ(Inode(d / "install/system/oxa/tables"), tables);
        EXPECT_FALSE(fs::exists(d / "work/backup"));
    }
}

// A replaced file whose install path is as long as the system takes, with a
// name shorter than a temporary one, goes in and goes back whole: the way
// back links it back beside its place through the folder.
TEST_F(UpdateInstall, AFileAtTheLongestPathWithAShortNameGoesInAndBack) {
    CTempDir d;
    const std::string install = d / "install";
    std::string rel = "system/oxa";
    while (install.size() + 1 + rel.size() + 1 + 200 + 2 < PATH_MAX - 1) rel += "/" + std::string(200, 'd');
    rel += "/" + std::string(PATH_MAX - 1 - install.size() - 1 - rel.size() - 3, 'e') + "/x";
    ASSERT_EQ(install.size() + 1 + rel.size(), static_cast<size_t>(PATH_MAX - 1));
    WriteFile(install + "/" + rel, "old", 0644);
    const ino_t old = Inode(install + "/" + rel);
    // The staged file's own path is past the limit: made through the stage's folder.
    ASSERT_TRUE(MakeFolders(d / "work/stage"));
    WriteFile(d / "new", "new", 0644);
    q8::UniqueFd top(::open((d / "work/stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    q8::UniqueFd fd(::open((d / "new").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_TRUE(CopyIntoAt(fd.get(), st, top.get(), rel, ECopyAs::kInstalled)) << std::strerror(errno);
    CUpdateInstall one(d / "work/stage", install, d / "work", d / "mark");
    std::string strWhy;
    ASSERT_TRUE(one.Begin(strWhy)) << strWhy;
    ASSERT_TRUE(one.Apply({rel}, strWhy)) << strWhy;
    EXPECT_EQ(ReadFile(install + "/" + rel), "new");
    ASSERT_TRUE(one.Restore(strWhy)) << strWhy;
    EXPECT_EQ(ReadFile(install + "/" + rel), "old");
    EXPECT_EQ(Inode(install + "/" + rel), old);
    ASSERT_TRUE(one.CloseJournal(15, strWhy)) << strWhy;
    EXPECT_EQ(Names(fs::path(install + "/" + rel).parent_path()), std::vector<std::string>{"x"});
}

// Killed before its first journal is synced, a copy step leaves no journal
// (only a temporary file, which the next look clears): nothing of the update
// is in, and only a mark made before the hand-over tells that it was asked for.
TEST_F(UpdateInstall, ACopyStepKilledBeforeItsFirstJournalIsSyncedLeavesNone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CUpdateInstall one(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
        one.SetStepHook([](const std::string& at) {
            if (at == "begin:sync") ::_exit(9);
        });
        std::string strWhy;
        (void)one.Begin(strWhy);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    EXPECT_EQ(install.FindJournal(why), EJournal::kNone);
    EXPECT_EQ(Names(Work()), (std::vector<std::string>{"stage", "stage/conf", "stage/conf/q8mdd.conf", "stage/lib",
                                                        "stage/lib/libnew.so", "stage/system", "stage/system/oxa",
                                                        "stage/system/oxa/oxa_mmgr.so"}));
    ExpectOldTree();

    EXPECT_FALSE(CopyRequested(Work()));
    WriteFile(dir / (std::string("work/") + kCopyRequestedName), "", 0600);
    EXPECT_TRUE(CopyRequested(Work()));
    ASSERT_TRUE(DropCopyRequest(Work()));
    EXPECT_FALSE(CopyRequested(Work()));
    EXPECT_TRUE(DropCopyRequest(Work()));  // gone already: nothing to do
}

// Every write a copy step or a way back makes whole beside its name and then
// renames in leaves, when it is cut short, a temporary file that the next look
// removes: the journal's, the token's, the stage mark's and the copy marks'.
TEST_F(UpdateInstall, TheLeftoversOfEveryWriteCutShortGoWithTheNextLook) {
    const std::vector<std::string> left = {
        std::string("work/") + kJournalName + ".dovrin-Ab12Cd", std::string("work/") + kCopyTokenName + ".dovrin-Ab12Cd",
        "work/stage.ready.dovrin-Ab12Cd", std::string("work/") + kReinstallNoteName + ".dovrin-Ab12Cd",
        std::string("mark/") + kCopyBegunName + ".dovrin-Ab12Cd",
        std::string("mark/") + kCopyEndedName + ".dovrin-Ab12Cd"};
    for (const std::string& name : left) WriteFile(dir / name, "", 0600);
    WriteFile(dir / "work/copy.token.other", "", 0600);  // no temporary form: stays
    EXPECT_EQ(install.FindJournal(why), EJournal::kNone);
    for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / "work/copy.token.other"));
}

// A reinstall's note names it only while that very process runs this program:
// one whose process ended, or that names another program's process, or that
// is not a note at all, names none.
TEST_F(UpdateInstall, AReinstallNoteNamesOnlyTheRunningReinstall) {
    EXPECT_EQ(ReinstallNoted(Work()), 0);
    ASSERT_TRUE(WriteReinstallNote(Work()));
    EXPECT_EQ(ReinstallNoted(Work()), ::getpid());
    const std::string note = dir / (std::string("work/") + kReinstallNoteName);
    const std::string mine = ReadFile(note);
    const std::string start = mine.substr(mine.find(' ') + 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const struct {
        std::string text;
        pid_t want;
    } cases[] = {
        {mine, ::getpid()},
        {std::to_string(child) + " " + start, 0},             // ended
        {std::to_string(::getpid()) + " 1\n", 0},             // this pid, another start: another process
        {"1 " + start, 0},                                      // never pid 1
        {std::to_string(::getppid()) + " " + start, 0},       // another process's start time
        {"", 0},
        {"x y\n", 0},
    };
    for (const auto& c : cases) {
        WriteFile(note, c.text, 0600);
        EXPECT_EQ(ReinstallNoted(Work()), c.want) << c.text;
    }
    // A reinstall removes only its own note: one that took the lock since
    // this one let it go keeps its own.
    for (const std::string& other : {std::to_string(child) + " " + start, std::to_string(::getpid()) + " 1\n"}) {
        WriteFile(note, other, 0600);
        DropReinstallNote(Work());
        EXPECT_EQ(ReadFile(note), other);
    }
    WriteFile(note, mine, 0600);
    DropReinstallNote(Work());
    EXPECT_EQ(ReinstallNoted(Work()), 0);
    EXPECT_FALSE(fs::exists(note));
}

// The checked mark says the journal beside it may be committed: found with
// it, gone with its commit, and never taken for a later copy step's.
TEST_F(UpdateInstall, TheCheckedMarkSpeaksOnlyForItsJournal) {
    const std::string strMark = dir / (std::string("work/") + kCopyCheckedName);
    ASSERT_TRUE(install.Begin(why)) << why;
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    CUpdateInstall unchecked(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(unchecked.FindJournal(why), EJournal::kFound) << why;
    EXPECT_FALSE(unchecked.Checked());
    ASSERT_TRUE(install.MarkChecked(why)) << why;
    CUpdateInstall checked(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(checked.FindJournal(why), EJournal::kFound) << why;
    EXPECT_TRUE(checked.Checked());
    ASSERT_TRUE(checked.Commit(why)) << why;
    EXPECT_FALSE(fs::exists(strMark));
    ExpectNewTree();

    // One a commit cut short left behind goes before the next copy step's journal.
    WriteFile(strMark, "", 0600);
    WriteFile(dir / "work/stage/lib/libnew.so", "newer library", 0755);
    CUpdateInstall next(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_TRUE(next.Begin(why)) << why;
    EXPECT_FALSE(fs::exists(strMark));
    CUpdateInstall found(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(found.FindJournal(why), EJournal::kFound) << why;
    EXPECT_FALSE(found.Checked());
}

// A record's id stays while the record does, and a record made after it
// (even of the same ErrNo) has another: the daemon knows a told one again.
TEST_F(UpdateInstall, AFailureRecordHasAnIdOfItsOwn) {
    std::string strId = "left over";
    EXPECT_EQ(PendingFailure(Work(), &strId), 0);
    EXPECT_EQ(strId, "");
    ASSERT_TRUE(RecordFailure(Work(), 15));
    std::string strFirst, strAgain;
    EXPECT_EQ(PendingFailure(Work(), &strFirst), 15);
    EXPECT_FALSE(strFirst.empty());
    ASSERT_TRUE(RecordFailure(Work(), 15));  // recorded again: the same record
    EXPECT_EQ(PendingFailure(Work(), &strAgain), 15);
    EXPECT_EQ(strAgain, strFirst);
    DropFailures(Work());
    ::usleep(20000);  // change times have the grain of a clock tick; copy steps are far apart
    ASSERT_TRUE(RecordFailure(Work(), 15));
    std::string strNext;
    EXPECT_EQ(PendingFailure(Work(), &strNext), 15);
    EXPECT_NE(strNext, strFirst);
    EXPECT_EQ(strNext.find_first_not_of("0123456789-."), std::string::npos) << strNext;
}

// A way back puts each file back as a second link to its backup and keeps the
// backup until the journal is closed: cut short, it is done again whole.
TEST_F(UpdateInstall, AWayBackCutShortIsDoneAgainFromTheBackupsItKept) {
    const ino_t oldModule = Inode(dir / "install/system/oxa/oxa_mmgr.so");
    ASSERT_TRUE(install.Begin(why)) << why;
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CUpdateInstall one(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
        one.SetStepHook([](const std::string& at) {
            if (at == "restore:3") ::_exit(9);
        });
        std::string strWhy;
        if (one.FindJournal(strWhy) == EJournal::kFound) (void)one.Restore(strWhy);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    // Two files went back, and both backups are still there.
    EXPECT_EQ(ReadFile(dir / "install/system/oxa/oxa_mmgr.so"), "old module");
    EXPECT_EQ(Inode(dir / "install/system/oxa/oxa_mmgr.so"), oldModule);
    EXPECT_EQ(Inode(dir / "work/backup/system/oxa/oxa_mmgr.so"), oldModule);
    EXPECT_TRUE(fs::exists(dir / "work/backup/conf/q8mdd.conf"));

    CUpdateInstall next(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(next.FindJournal(why), EJournal::kFound) << why;
    ASSERT_TRUE(next.Restore(why)) << why;
    ASSERT_TRUE(next.CloseJournal(15, why)) << why;
    ExpectOldTree();
    EXPECT_TRUE(Names(dir / "install/system/oxa") == std::vector<std::string>{"oxa_mmgr.so"});
}

// A backup that is gone (removed by hand) is no file put back: the way back
// fails for it unless the file at its name is the very one the update
// replaced (never replaced, or put back before the backup went).
TEST_F(UpdateInstall, AFileWhoseBackupIsGoneIsBackOnlyWhenItIsTheOldFile) {
    const struct {
        const char* name;
        size_t nInstalled;  // files in before the copy step stopped
        bool back;
    } cases[] = {
        {"the new file in place", 3, false},
        {"the old file never replaced", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir d;
        WriteFile(d / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
        WriteFile(d / "install/conf/q8mdd.conf", "old conf", 0640);
        for (const std::string& rel : kFiles) WriteFile(d / ("work/stage/" + rel), "new " + rel, 0755);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
            one.SetStepHook([&](const std::string& at) {
                if (at == "install:" + std::to_string(c.nInstalled + 1)) ::_exit(9);
            });
            std::string strWhy;
            if (one.Begin(strWhy)) (void)one.Apply(kFiles, strWhy);
            ::_exit(9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        fs::remove_all(d / "work/backup");

        CUpdateInstall next(d / "work/stage", d / "install", d / "work", d / "mark");
        std::string strWhy;
        ASSERT_EQ(next.FindJournal(strWhy), EJournal::kFound) << strWhy;
        EXPECT_EQ(next.Restore(strWhy), c.back) << strWhy;
        if (c.back) {
            EXPECT_EQ(ReadFile(d / "install/system/oxa/oxa_mmgr.so"), "old module");
            continue;
        }
        EXPECT_NE(strWhy.find("oxa_mmgr.so is gone and " + (d / "install/system/oxa/oxa_mmgr.so") +
                              " is not the file the update replaced: it cannot be put back"),
                  std::string::npos)
            << strWhy;
        EXPECT_EQ(ReadFile(d / "install/system/oxa/oxa_mmgr.so"), "new system/oxa/oxa_mmgr.so");
        ASSERT_TRUE(next.KeepJournal(16));
        EXPECT_EQ(PendingFailure(d / "work"), 16);
    }
}

// The copy mark outside the work folder says that the install is changing
// from before the first file is replaced until the set is whole again: a copy
// step killed at each point leaves it begun exactly when files may have gone
// in, so a work folder emptied then still tells a mixed set from a whole one.
// A way back or a commit leaves no mark; a failure recorded once makes it
// the stuck one, which a set made whole again drops.
TEST_F(UpdateInstall, TheCopyMarkOutlivesAnEmptiedWorkFolder) {
    const struct {
        const char* point;
        ECopyMark left;
    } cases[] = {
        {"kept:sync", ECopyMark::kNone}, {"mark:sync", ECopyMark::kNone}, {"install:1", ECopyMark::kBegun},
        {"install:3", ECopyMark::kBegun}, {"restore:2", ECopyMark::kBegun},
    };
    for (const auto& c : cases) {
        for (const bool bEmptied : {false, true}) {
            SCOPED_TRACE(std::string(c.point) + (bEmptied ? ", work folder emptied" : ""));
            CTempDir d;
            WriteFile(d / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
            WriteFile(d / "install/conf/q8mdd.conf", "old conf", 0640);
            for (const std::string& rel : kFiles) WriteFile(d / ("work/stage/" + rel), "new " + rel, 0755);
            const std::vector<std::string> oldTree = Names(d / "install");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                CUpdateInstall one(d / "work/stage", d / "install", d / "work", d / "mark");
                one.SetStepHook([&](const std::string& at) {
                    if (at == c.point) ::_exit(9);
                });
                std::string strWhy;
                if (one.Begin(strWhy) && one.Apply(kFiles, strWhy)) (void)one.Restore(strWhy);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
            std::string strId;
            EXPECT_EQ(FindCopyMark(d / "mark", &strId), c.left);
            // A mark whose write was cut short is cleared by the look for a journal.
            std::string strWhy;
            CUpdateInstall look(d / "work/stage", d / "install", d / "work", d / "mark");
            (void)look.FindJournal(strWhy);
            EXPECT_EQ(Names(d / "mark"),
                      c.left == ECopyMark::kBegun ? std::vector<std::string>{kCopyBegunName} : std::vector<std::string>{});
            EXPECT_EQ(strId.empty(), c.left == ECopyMark::kNone) << strId;

            if (bEmptied) {
                for (const auto& entry : fs::directory_iterator(d / "work")) fs::remove_all(entry.path());
                CUpdateInstall next(d / "work/stage", d / "install", d / "work", d / "mark");
                ASSERT_EQ(next.FindJournal(strWhy), EJournal::kNone);
                EXPECT_EQ(FindCopyMark(d / "mark"), c.left);
                ASSERT_TRUE(MarkCopyStuck(d / "mark"));
                EXPECT_EQ(FindCopyMark(d / "mark", &strId), c.left == ECopyMark::kNone ? ECopyMark::kNone
                                                                                      : ECopyMark::kStuck);
                ASSERT_TRUE(DropCopyMarks(d / "mark"));
                EXPECT_EQ(FindCopyMark(d / "mark"), ECopyMark::kNone);
                continue;
            }
            CUpdateInstall next(d / "work/stage", d / "install", d / "work", d / "mark");
            ASSERT_EQ(next.FindJournal(strWhy), EJournal::kFound) << strWhy;
            ASSERT_TRUE(next.Restore(strWhy)) << strWhy;
            // Going back, the install changes: begun, whatever was there.
            EXPECT_EQ(FindCopyMark(d / "mark"), ECopyMark::kBegun);
            ASSERT_TRUE(next.CloseJournal(15, strWhy)) << strWhy;
            EXPECT_EQ(Names(d / "install"), oldTree);
            EXPECT_EQ(FindCopyMark(d / "mark"), ECopyMark::kNone);
            EXPECT_EQ(Names(d / "mark"), std::vector<std::string>{});
        }
    }

    // A commit ends the mark before its journal goes; a failure kept makes it the stuck one.
    ASSERT_TRUE(install.Begin(why)) << why;
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    EXPECT_EQ(FindCopyMark(dir / "mark"), ECopyMark::kBegun);
    ASSERT_TRUE(install.Commit(why)) << why;
    EXPECT_EQ(Names(dir / "mark"), std::vector<std::string>{});
    WriteFile(dir / "work/stage/system/oxa/oxa_mmgr.so", "newer module", 0755);
    CUpdateInstall stuck(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_TRUE(stuck.Begin(why)) << why;
    ASSERT_TRUE(stuck.Apply({"system/oxa/oxa_mmgr.so"}, why)) << why;
    fs::remove_all(dir / "work/backup");
    ASSERT_FALSE(stuck.Restore(why));
    ASSERT_TRUE(stuck.KeepJournal(16));
    EXPECT_EQ(FindCopyMark(dir / "mark"), ECopyMark::kStuck);
    // A set made whole (reinstall) commits the kept journal: no mark is left.
    ASSERT_TRUE(stuck.Commit(why)) << why;
    EXPECT_EQ(Names(dir / "mark"), std::vector<std::string>{});

    // Only a regular file of this process's user is a mark.
    ASSERT_EQ(::symlink("elsewhere", (dir / (std::string("mark/") + kCopyBegunName)).c_str()), 0);
    EXPECT_EQ(FindCopyMark(dir / "mark"), ECopyMark::kNone);
}

// A way back cut short once it had ended its mark, its work folder then
// emptied, leaves in the mark how it ended; a commit's end, or a mark of
// before that line, says no failure.
TEST_F(UpdateInstall, AWayBackEndedMarkSaysHowItEnded) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CUpdateInstall one(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
        one.SetStepHook([](const std::string& at) {
            if (at == "close:ended") ::_exit(9);
        });
        std::string strWhy;
        if (one.Begin(strWhy) && one.Apply(kFiles, strWhy) && one.Restore(strWhy)) (void)one.CloseJournal(14, strWhy);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    ExpectOldTree();
    EXPECT_EQ(Names(dir / "mark"), std::vector<std::string>{kCopyEndedName});
    EXPECT_EQ(FindCopyMark(dir / "mark"), ECopyMark::kEnded);
    EXPECT_EQ(EndedMarkFailure(dir / "mark"), 14);
    EXPECT_EQ(PendingFailure(Work()), 0);  // the journal had not become the record yet

    // The way back done again by the next start ends the mark anew, with its own ErrNo.
    CUpdateInstall next(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(next.FindJournal(why), EJournal::kFound) << why;
    ASSERT_TRUE(next.Restore(why)) << why;
    EXPECT_EQ(FindCopyMark(dir / "mark"), ECopyMark::kBegun);
    EXPECT_EQ(EndedMarkFailure(dir / "mark"), 0);
    ASSERT_TRUE(next.CloseJournal(15, why)) << why;
    EXPECT_EQ(Names(dir / "mark"), std::vector<std::string>{});
    EXPECT_EQ(PendingFailure(Work()), 15);

    const struct {
        const char* text;
        int failed;
    } cases[] = {
        {"0a1b2c\n", 0},                // a commit's, or a mark of before the line
        {"0a1b2c\nfailed 16\n", 16},
        {"0a1b2c\nfailed 255\n", 255},
        {"0a1b2c\nfailed 256\n", 0},    // no ErrNo of the downloader
        {"0a1b2c\nfailed 1x\n", 0},
        {"0a1b2c\nfailed \n", 0},
        {"0a1b2c\nfailed 14", 0},        // cut short
        {"0a1b2c\nfailed -1\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(dir / (std::string("mark/") + kCopyEndedName), c.text, 0600);
        EXPECT_EQ(EndedMarkFailure(dir / "mark"), c.failed);
    }
    // Only this process's user's regular file is a mark.
    fs::remove(dir / (std::string("mark/") + kCopyEndedName));
    EXPECT_EQ(EndedMarkFailure(dir / "mark"), 0);
    if (Root()) {
        WriteFile(dir / (std::string("mark/") + kCopyEndedName), "0a1b2c\nfailed 16\n", 0600, kNobody);
        EXPECT_EQ(EndedMarkFailure(dir / "mark"), 0);
    }
}

// A folder an added file needed is the update's: its way back removes it,
// unless something else has gone into it meanwhile.
TEST_F(UpdateInstall, AWayBackRemovesTheFoldersTheUpdateMade) {
    WriteFile(dir / "work/stage/share/doc/q8/notes.txt", "notes", 0644);
    WriteFile(dir / "work/stage/opt/extra/more.dat", "more", 0644);
    std::vector<std::string> files = kFiles;
    files.push_back("opt/extra/more.dat");
    files.push_back("share/doc/q8/notes.txt");
    ASSERT_TRUE(install.Begin(why)) << why;
    ASSERT_TRUE(install.Apply(files, why)) << why;
    EXPECT_EQ(ReadFile(dir / "install/share/doc/q8/notes.txt"), "notes");
    WriteFile(dir / "install/opt/theirs.txt", "not the update's");
    ASSERT_TRUE(install.Restore(why)) << why;
    ASSERT_TRUE(install.CloseJournal(14, why)) << why;
    EXPECT_FALSE(fs::exists(dir / "install/share"));
    EXPECT_FALSE(fs::exists(dir / "install/lib"));
    EXPECT_FALSE(fs::exists(dir / "install/opt/extra"));
    EXPECT_EQ(ReadFile(dir / "install/opt/theirs.txt"), "not the update's");
    fs::remove_all(dir / "install/opt");
    ExpectOldTree();
}

// A way back that cannot put a file back keeps journal and backup, says so
// once, and is finished by a later start.
TEST_F(UpdateInstall, AWayBackThatIsStoppedIsReportedOnceAndFinishedLater) {
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    // The module's folder is a file now: the old module cannot go back there.
    fs::rename(dir / "install/system/oxa", dir / "oxa.aside");
    WriteFile(dir / "install/system/oxa", "in the way");
    EXPECT_FALSE(install.Restore(why));
    EXPECT_NE(why.find("cannot put back " + (dir / "install/system/oxa/oxa_mmgr.so")), std::string::npos)
        << why;
    ASSERT_TRUE(install.KeepJournal(16));
    EXPECT_EQ(PendingFailure(Work()), 16);
    EXPECT_TRUE(fs::exists(dir / "work/backup/system/oxa/oxa_mmgr.so"));
    DropFailures(Work());  // the daemon was told

    // The next start tries again and fails again: nothing new to report.
    CUpdateInstall again(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(again.FindJournal(why), EJournal::kReported) << why;
    EXPECT_FALSE(again.Restore(why));
    ASSERT_TRUE(again.KeepJournal(16));
    EXPECT_EQ(PendingFailure(Work()), 0);

    // Once the obstacle is gone, the one after puts the rest back.
    fs::remove(dir / "install/system/oxa");
    fs::rename(dir / "oxa.aside", dir / "install/system/oxa");
    CUpdateInstall later(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(later.FindJournal(why), EJournal::kReported) << why;
    ASSERT_TRUE(later.Restore(why)) << why;
    ASSERT_TRUE(later.CloseJournal(15, why)) << why;
    ExpectOldTree();
    EXPECT_EQ(PendingFailure(Work()), 15);
    EXPECT_FALSE(fs::exists(dir / (std::string("work/") + kJournalReportedName)));
}

TEST_F(UpdateInstall, AJournalThisProgramDidNotWriteIsNotActedOn) {
    const std::string head = "dovrin copy journal 1\ninstall " + (dir / "install") + "\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no end", head + "old conf/q8mdd.conf\n"},
        {"end without its line end", head + "old conf/q8mdd.conf\nend"},
        {"after the end", head + "end\nold conf/q8mdd.conf\n"},
        {"another head", "dovrin copy journal 4\ninstall /x\nend\n"},
        {"a replaced folder in the second form", "dovrin copy journal 2\ninstall " + (dir / "install") +
                                                      "\nolddir 1:2 lib\nend\n"},
        {"an old line without the identity", "dovrin copy journal 2\ninstall " + (dir / "install") +
                                                 "\nold conf/q8mdd.conf\nend\n"},
        {"a folder line in the first form", head + "dir lib\nend\n"},
        {"a relative install folder", "dovrin copy journal 1\ninstall x\nend\n"},
        {"a name above the tree", head + "old ../etc/passwd\nend\n"},
        {"an absolute name", head + "new /etc/passwd\nend\n"},
        {"an unknown line", head + "del conf/q8mdd.conf\nend\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        WriteFile(Journal(), text, 0600);
        CUpdateInstall one(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
        EXPECT_EQ(one.FindJournal(why), EJournal::kUnreadable);
        EXPECT_TRUE(one.Journalled());
        EXPECT_NE(why.find("is not a journal this program wrote"), std::string::npos) << why;
    }
    // A journal of the first form, as an earlier version of this program
    // wrote it: its files go back, each by moving its backup.
    WriteFile(dir / "install/lib/libnew.so", "new library", 0755);
    ASSERT_EQ(::rename((dir / "install/conf/q8mdd.conf").c_str(), (dir / "aside").c_str()), 0);
    WriteFile(dir / "work/backup/conf/q8mdd.conf", "old conf", 0640, Root() ? kNobody : 0);
    WriteFile(dir / "install/conf/q8mdd.conf", "new conf");
    WriteFile(Journal(), head + "old conf/q8mdd.conf\nnew lib/libnew.so\nend\n", 0600);
    CUpdateInstall one(dir / "work/stage", dir / "install", dir / "work", dir / "mark");
    ASSERT_EQ(one.FindJournal(why), EJournal::kFound) << why;
    ASSERT_TRUE(one.Restore(why)) << why;
    EXPECT_FALSE(fs::exists(dir / "work/backup/conf/q8mdd.conf"));
    fs::remove(dir / "aside");
    fs::remove(dir / "install/lib");
    ExpectOldTree();
}

TEST_F(UpdateInstall, TheLastFailureRecordedIsTheOneToReport) {
    EXPECT_EQ(PendingFailure(Work()), 0);
    ASSERT_TRUE(RecordFailure(Work(), 13));
    EXPECT_EQ(PendingFailure(Work()), 13);
    ::usleep(20000);  // a later change time
    ASSERT_TRUE(RecordFailure(Work(), 15));
    EXPECT_EQ(PendingFailure(Work()), 15);
    WriteFile(dir / "work/copy.failed.x", "", 0600);
    WriteFile(dir / "work/copy.failed.0", "", 0600);
    DropFailures(Work());
    EXPECT_EQ(PendingFailure(Work()), 0);
}

// An update that holds supersedes the failures of earlier copy steps that
// were never reported: no start after it reports them.
TEST_F(UpdateInstall, ACommitDropsEarlierFailureRecords) {
    ASSERT_TRUE(RecordFailure(Work(), 15));
    ASSERT_TRUE(install.Begin(why)) << why;
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    EXPECT_EQ(PendingFailure(Work()), 15);
    ASSERT_TRUE(install.Commit(why)) << why;
    EXPECT_EQ(PendingFailure(Work()), 0);
    ExpectNewTree();
}

TEST_F(UpdateInstall, OneHolderOfTheWorkFolderLock) {
    CWorkLock first, second;
    EXPECT_EQ(first.TryLock(Work()), CWorkLock::kTaken);
    EXPECT_EQ(second.TryLock(Work()), CWorkLock::kBusy);
    first.Release();
    EXPECT_EQ(second.TryLock(Work()), CWorkLock::kTaken);
    CWorkLock none;
    EXPECT_EQ(none.TryLock(dir / "no-such-folder"), CWorkLock::kNoFolder);
}

// The lock a copy step's starter took before it stopped the service is the
// copy step's own once it adopts it, and no one else's: a descriptor of
// another folder, or of the work folder whose lock another holder has, or
// a name that is no descriptor, is not adopted. The name is gone after.
TEST_F(UpdateInstall, ACopyStepAdoptsOnlyTheWorkFolderLockItWasHanded) {
    fs::create_directories(dir / "other");
    struct Case {
        const char* szName;
        std::string strFolder;  // what the handed descriptor opens; "" hands a bad number
        bool bLockedByStarter;  // the starter took the lock through it
        bool bHeldElsewhere;    // another holder has the work folder's lock
        CWorkLock::EResult eWant;
    };
    const Case cases[] = {
        {"the starter's lock", Work(), true, false, CWorkLock::kTaken},
        {"the work folder, not locked through it", Work(), false, true, CWorkLock::kBusy},
        {"another folder", dir / "other", true, false, CWorkLock::kBusy},
        {"no descriptor", "", false, false, CWorkLock::kBusy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CWorkLock elsewhere;
        if (c.bHeldElsewhere) {
            ASSERT_EQ(elsewhere.TryLock(Work()), CWorkLock::kTaken);
        }
        int nFd = -1;
        if (!c.strFolder.empty()) {
            nFd = ::open(c.strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(nFd, 0);
            if (c.bLockedByStarter) {
                ASSERT_EQ(::flock(nFd, LOCK_EX | LOCK_NB), 0);
            }
        }
        ASSERT_EQ(::setenv(kWorkLockFdEnv, nFd >= 0 ? std::to_string(nFd).c_str() : "12x", 1), 0);
        CWorkLock adopted;
        EXPECT_EQ(adopted.Adopt(Work()), c.eWant);
        EXPECT_EQ(::getenv(kWorkLockFdEnv), nullptr);
        if (c.eWant == CWorkLock::kTaken) {
            // Held by the adopter: nobody else takes it until it lets go.
            CWorkLock other;
            EXPECT_EQ(other.TryLock(Work()), CWorkLock::kBusy);
            EXPECT_NE(::fcntl(nFd, F_GETFD) & FD_CLOEXEC, 0);
            adopted.Release();
            EXPECT_EQ(other.TryLock(Work()), CWorkLock::kTaken);
        } else if (nFd >= 0) {
            (void)::close(nFd);
        }
    }
    CWorkLock unset;
    EXPECT_EQ(unset.Adopt(Work()), CWorkLock::kBusy);
}

// A start that finds the lock held waits for it, within a bound.
TEST_F(UpdateInstall, AStartWaitsForTheLockWithinItsBound) {
    CWorkLock holder;
    ASSERT_EQ(holder.TryLock(Work()), CWorkLock::kTaken);
    int nSaid = 0;
    CWorkLock waiter;
    EXPECT_EQ(waiter.Lock(Work(), std::chrono::milliseconds(300), [&] { ++nSaid; }), CWorkLock::kBusy);
    EXPECT_EQ(nSaid, 1);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.Release();
    });
    EXPECT_EQ(waiter.Lock(Work(), std::chrono::minutes(1)), CWorkLock::kTaken);
    release.join();
}

// Only the token the copy step wrote is its start's: none, another, an empty
// one, or one that is not root's own file does not pass.
TEST_F(UpdateInstall, OnlyTheCopyStepsOwnTokenPasses) {
    const std::string token = NewCopyToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_NE(token, NewCopyToken());
    EXPECT_FALSE(IsCopyToken(Work(), token));
    ASSERT_TRUE(WriteCopyToken(Work(), token));
    EXPECT_TRUE(IsCopyToken(Work(), token));
    EXPECT_FALSE(IsCopyToken(Work(), ""));
    EXPECT_FALSE(IsCopyToken(Work(), NewCopyToken()));
    EXPECT_FALSE(IsCopyToken(Work(), token.substr(1)));
    if (Root()) {
        ASSERT_EQ(::chown((Work() + "/" + kCopyTokenName).c_str(), kNobody, kNobody), 0);
        EXPECT_FALSE(IsCopyToken(Work(), token));
    }
    DropCopyToken(Work());
    EXPECT_FALSE(IsCopyToken(Work(), token));
}

}  // namespace

namespace {

// A folder of its own for an install tree whose path is shorter than a path
// through a descriptor ("/proc/self/fd/N"), as "/opt/q8" is; removed with all
// in it.
class CShortDir {
public:
    CShortDir() {
        char sz[] = "/tmp/qXXXXXX";
        if (::mkdtemp(sz) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        m_path = sz;
    }
    ~CShortDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A path below strTop whose whole length is nLength (folders of up to 200
// bytes, then one name), made of names that start with strFirst.
std::string RelOfLength(const std::string& strTop, size_t nLength, const std::string& strFirst) {
    std::string rel = strFirst;
    while (strTop.size() + 1 + rel.size() + 1 + 200 + 10 < nLength) rel += "/" + std::string(200, 'd');
    rel += "/" + std::string(nLength - strTop.size() - 1 - rel.size() - 1, 'f');
    return rel;
}

// Writes content as the file rel below the open folder top (its folders made),
// whatever the length of its path there.
void WriteBelow(int top, const std::string& rel, const std::string& content, const std::string& scratch) {
    WriteFile(scratch, content, 0644);
    q8::UniqueFd fd(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_TRUE(CopyIntoAt(fd.get(), st, top, rel, ECopyAs::kInstalled)) << std::strerror(errno);
}

std::string ReadBelow(int top, const std::string& rel) {
    SPathIn at;
    if (!PathIn(top, rel, false, at)) return "(none: " + std::string(std::strerror(errno)) + ")";
    return ReadFile(at.strPath);
}

// Files whose install paths are as long as the system takes (4,095 bytes),
// below an install folder shorter than a path through a descriptor, one
// replaced and one added: their paths in the stage and the backup are longer
// than that, and longer than a descriptor's path with theirs below it. The
// update goes in whole; cut short at each file, the next start takes it back
// whole from the backup.
TEST(UpdateInstallLong, FilesAtTheLongestInstallPathsBelowAShortInstallFolderGoInAndBack) {
    CShortDir shortDir;
    const std::string install = shortDir.path();
    ASSERT_LT(install.size(), std::string("/proc/self/fd/10").size());
    const std::string replaced = RelOfLength(install, PATH_MAX - 1, "share");
    const std::string added = RelOfLength(install, PATH_MAX - 8, "extra");
    ASSERT_EQ(install.size() + 1 + replaced.size(), static_cast<size_t>(PATH_MAX - 1));
    const std::vector<std::string> files = {added, replaced};
    for (const std::string point : {"", "install:2", "restore:1"}) {
        SCOPED_TRACE(point);
        CTempDir d;
        fs::remove_all(install + "/share");
        fs::remove_all(install + "/extra");
        WriteFile(install + "/keep", "kept", 0644);
        q8::UniqueFd top(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        WriteBelow(top.get(), replaced, "old", d / "scratch");
        ASSERT_EQ(ReadFile(install + "/" + replaced), "old");
        ASSERT_TRUE(MakeFolders(d / "work/stage"));
        q8::UniqueFd stage(::open((d / "work/stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        WriteBelow(stage.get(), replaced, "new", d / "scratch");
        WriteBelow(stage.get(), added, "added", d / "scratch");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CUpdateInstall one(d / "work/stage", install, d / "work", d / "mark");
            one.SetStepHook([&](const std::string& at) {
                if (at == point) ::_exit(9);
            });
            std::string strWhy;
            if (!one.Begin(strWhy) || !one.Apply(files, strWhy)) {
                std::fprintf(stderr, "%s\n", strWhy.c_str());
                ::_exit(1);
            }
            if (ReadFile(install + "/" + replaced) != "new" || ReadFile(install + "/" + added) != "added") ::_exit(2);
            if (!one.Restore(strWhy)) {
                std::fprintf(stderr, "%s\n", strWhy.c_str());
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), point.empty() ? 0 : 9);
        // The next start, after the way back or in place of it.
        CUpdateInstall next(d / "work/stage", install, d / "work", d / "mark");
        std::string strWhy;
        ASSERT_EQ(next.FindJournal(strWhy), EJournal::kFound) << strWhy;
        ASSERT_TRUE(next.Restore(strWhy)) << strWhy;
        ASSERT_TRUE(next.CloseJournal(15, strWhy)) << strWhy;
        EXPECT_EQ(ReadFile(install + "/" + replaced), "old");
        EXPECT_FALSE(fs::exists(fs::path(install + "/extra")));
        EXPECT_EQ(ReadFile(install + "/keep"), "kept");
        EXPECT_FALSE(fs::exists(d / "work/backup"));
    }
    // And in for good.
    CTempDir d;
    q8::UniqueFd top(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(MakeFolders(d / "work/stage"));
    q8::UniqueFd stage(::open((d / "work/stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    WriteBelow(stage.get(), replaced, "new", d / "scratch");
    WriteBelow(stage.get(), added, "added", d / "scratch");
    CUpdateInstall one(d / "work/stage", install, d / "work", d / "mark");
    std::string strWhy;
    ASSERT_TRUE(one.Begin(strWhy)) << strWhy;
    ASSERT_TRUE(one.Apply(files, strWhy)) << strWhy;
    ASSERT_TRUE(one.Commit(strWhy)) << strWhy;
    EXPECT_EQ(ReadBelow(top.get(), replaced), "new");
    EXPECT_EQ(ReadBelow(top.get(), added), "added");
    EXPECT_FALSE(fs::exists(d / "work/backup"));
}

}  // namespace
