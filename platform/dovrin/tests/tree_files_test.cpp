#include "platform/dovrin/tree_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "platform/dovrin/product_files.h"
#include "platform/dovrin/tests/dovrin_test_support.h"

using namespace dovrin;
using namespace dovrin_test;

namespace {

// A mirror as an administrator lays it out, then one change a case makes.
struct STreeCase {
    const char* what;
    std::function<void(const std::string& top)> change;
    ETreeOpen open;
    bool listed;
    std::string path;  // where the walk stops
    std::string why;   // what it says, in part
    std::vector<std::string> passed = {};  // what a listing passes over, and why
    std::vector<std::string> more = {};    // files listed besides those of GoodTree
};

void GoodTree(const std::string& top) {
    WriteFile(top + "/system/oxa/oxa_sig.dat", "signatures\n");
    WriteFile(top + "/lib/libnew.so", "library\n", 0755);
    WriteFile(top + "/q8md.sh", "#!/bin/sh\n", 0755);
}

// The rule of the engine files holds for every folder and file of a mirror,
// checked on what was opened; what a mirror holds besides files is passed over.
TEST(TreeFiles, AMirrorIsListedOnlyWhenRootVouchesForAllOfIt) {
    if (!Root()) GTEST_SKIP() << "files of other owners need root";
    const STreeCase cases[] = {
        {"all root's", [](const std::string&) {}, ETreeOpen::kOk, true, "", ""},
        {"top of a user", [](const std::string& t) { ASSERT_EQ(::chown(t.c_str(), kNobody, kNobody), 0); },
         ETreeOpen::kRefused, false, "", "owned by uid 65534, not root"},
        {"top writable by all", [](const std::string& t) { ASSERT_EQ(::chmod(t.c_str(), 01777), 0); },
         ETreeOpen::kRefused, false, "", "writable by group or others"},
        {"folder of a user",
         [](const std::string& t) { ASSERT_EQ(::chown((t + "/system").c_str(), kNobody, kNobody), 0); },
         ETreeOpen::kOk, false, "system", "owned by uid 65534, not root"},
        {"file of a user", [](const std::string& t) { WriteFile(t + "/q8md.sh", "#!/bin/sh\nid\n", 0755, kNobody); },
         ETreeOpen::kOk, false, "q8md.sh", "owned by uid 65534, not root"},
        {"file writable by the group",
         [](const std::string& t) { ASSERT_EQ(::chmod((t + "/system/oxa/oxa_sig.dat").c_str(), 0664), 0); },
         ETreeOpen::kOk, false, "system/oxa/oxa_sig.dat", "writable by group or others (mode 0664)"},
        {"links, a fifo, switches and odd names passed over",
         [](const std::string& t) {
             ASSERT_EQ(::symlink("/etc/shadow", (t + "/lib/shadow").c_str()), 0);
             ASSERT_EQ(::symlink("/etc", (t + "/etc").c_str()), 0);
             ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
             WriteFile(t + "/.dovrin-slow", "10", 0644, kNobody);
             WriteFile(t + "/bad\nname", "x", 0644, kNobody);
             WriteFile(t + "/system/tab\tfolder/x", "x", 0644, kNobody);
             // The form of the downloader's own files is no product file's,
             // so that what it sweeps from an install never is one.
             WriteFile(t + "/system/oxa/.dovrin-tmp-Ab12Cd", "x", 0644, kNobody);
             WriteFile(t + "/system/.dovrin-stop", "x", 0644, kNobody);
             WriteFile(t + "/.dovrin-other", "x", 0644, kNobody);
         },
         ETreeOpen::kOk, true, "", "",
         {".dovrin-other: its name has the form of the downloader's own files",
          "bad\nname: its name holds a control character", "etc: a symbolic link",
          "fifo: neither a regular file nor a folder", "lib/shadow: a symbolic link",
          "system/.dovrin-stop: its name has the form of the downloader's own files",
          "system/oxa/.dovrin-tmp-Ab12Cd: its name has the form of the downloader's own files",
          "system/tab\tfolder: its name holds a control character"}},
        {"names of earlier temporary forms are product files",
         [](const std::string& t) {
             WriteFile(t + "/system/oxa/data.dovrin-tmp-Ab12Cd", "x");
             WriteFile(t + "/system/oxa/keep.dovrin-Xy34Zw", "x");
         },
         ETreeOpen::kOk, true, "", "", {},
         {"system/oxa/data.dovrin-tmp-Ab12Cd", "system/oxa/keep.dovrin-Xy34Zw"}},
    };
    for (const STreeCase& c : cases) {
        CTempDir dir;
        const std::string top = dir / "mirror";
        GoodTree(top);
        c.change(top);
        q8::UniqueFd fd;
        STreeProblem problem;
        ASSERT_EQ(OpenTree(top, fd, problem), c.open) << c.what;
        if (c.open != ETreeOpen::kOk) {
            EXPECT_TRUE(problem.bUntrusted) << c.what;
            EXPECT_NE(problem.Text().find(c.why), std::string::npos) << c.what << ": " << problem.Text();
            continue;
        }
        std::vector<std::string> files;
        std::vector<SPassedOver> passed;
        EXPECT_EQ(ListTree(fd.get(), files, problem, &passed), c.listed) << c.what;
        if (c.listed) {
            std::vector<std::string> want = {"lib/libnew.so", "q8md.sh", "system/oxa/oxa_sig.dat"};
            want.insert(want.end(), c.more.begin(), c.more.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(files, want) << c.what;
            // Each entry passed over is named, the switch files alone not.
            std::vector<std::string> named;
            for (const SPassedOver& p : passed) named.push_back(p.strPath + ": " + p.szWhy);
            std::sort(named.begin(), named.end());
            EXPECT_EQ(named, c.passed) << c.what;
        } else {
            EXPECT_TRUE(problem.bUntrusted) << c.what;
            EXPECT_EQ(problem.strPath, c.path) << c.what;
            EXPECT_NE(problem.strWhy.find(c.why), std::string::npos) << c.what << ": " << problem.strWhy;
        }
    }
    q8::UniqueFd fd;
    STreeProblem problem;
    CTempDir dir;
    EXPECT_EQ(OpenTree(dir / "none", fd, problem), ETreeOpen::kMissing);
}

// A file is opened again through the folders of the walk: a folder or file
// swapped for a link, or handed to a user, since the listing stops it.
TEST(TreeFiles, AFileIsOpenedAgainOnlyThroughFoldersRootVouchesFor) {
    if (!Root()) GTEST_SKIP() << "files of other owners need root";
    CTempDir dir;
    const std::string top = dir / "mirror";
    GoodTree(top);
    WriteFile(dir / "elsewhere/oxa/oxa_sig.dat", "other\n");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (top + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink((top + "/q8md.sh").c_str(), (top + "/link.sh").c_str()), 0);
    WriteFile(top + "/user/x", "x", 0644);
    ASSERT_EQ(::chown((top + "/user").c_str(), kNobody, kNobody), 0);
    q8::UniqueFd fdTop;
    STreeProblem problem;
    ASSERT_EQ(OpenTree(top, fdTop, problem), ETreeOpen::kOk);
    struct Case {
        std::string rel;
        bool opened;
        bool untrusted;
    } cases[] = {
        {"system/oxa/oxa_sig.dat", true, false}, {"linked/oxa/oxa_sig.dat", false, false},
        {"link.sh", false, false},               {"user/x", false, true},
        {"../mirror/q8md.sh", false, false},     {"system//oxa/oxa_sig.dat", false, false},
        {"system/oxa", false, false},
    };
    for (const Case& c : cases) {
        struct stat st {};
        problem = STreeProblem();
        q8::UniqueFd fd = OpenInTree(fdTop.get(), c.rel, st, problem);
        EXPECT_EQ(static_cast<bool>(fd), c.opened) << c.rel << ": " << problem.Text();
        EXPECT_EQ(problem.bUntrusted, c.untrusted) << c.rel;
    }
}

TEST(TreeFiles, CopiesKeepTheirBytesAndGetNoGroupOrOtherWriteBits) {
    CTempDir dir;
    const std::string big(200000, 'b');
    WriteFile(dir / "src", big + "end", 0775);
    q8::UniqueFd fd(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);

    // The folders made take neither the umask's leave nor its denial: 0755,
    // as the install's other folders are.
    struct stat got {};
    for (const mode_t mask : {mode_t(0), mode_t(027), mode_t(077)}) {
        const std::string top = "new" + std::to_string(mask);
        const mode_t old = ::umask(mask);
        const bool installed = CopyInto(fd.get(), st, dir / (top + "/sub/file"), ECopyAs::kInstalled);
        const bool made = MakeFolders(dir / (top + "/made/deeper"));
        ::umask(old);
        ASSERT_TRUE(installed && made);
        EXPECT_EQ(ReadFile(dir / (top + "/sub/file")), big + "end");
        ASSERT_EQ(::stat((dir / (top + "/sub/file")).c_str(), &got), 0);
        EXPECT_EQ(got.st_mode & 07777, 0755u);
        for (const std::string& folder : {top, top + "/sub", top + "/made", top + "/made/deeper"}) {
            ASSERT_EQ(::stat((dir / folder).c_str(), &got), 0);
            EXPECT_EQ(got.st_mode & 07777, 0755u) << folder;
        }
    }
    ASSERT_TRUE(CopyInto(fd.get(), st, dir / "new/sub/file", ECopyAs::kInstalled));
    EXPECT_TRUE(SameContent(fd.get(), dir / "new/sub/file"));

    if (Root()) {
        WriteFile(dir / "user", "kept", 0664, kNobody);
        q8::UniqueFd fdUser(::open((dir / "user").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::fstat(fdUser.get(), &st), 0);
        ASSERT_TRUE(CopyInto(fdUser.get(), st, dir / "kept", ECopyAs::kKept));
        ASSERT_EQ(::stat((dir / "kept").c_str(), &got), 0);
        EXPECT_EQ(got.st_mode & 07777, 0664u);
        EXPECT_EQ(got.st_uid, kNobody);
    }
    // Nothing is left beside a target a copy could not replace.
    ASSERT_EQ(::mkdir((dir / "busy").c_str(), 0755), 0);
    WriteFile(dir / "busy/inside", "x");
    EXPECT_FALSE(CopyInto(fd.get(), st, dir / "busy", ECopyAs::kInstalled));
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().find(".dovrin-") != std::string::npos;
    EXPECT_EQ(entries, 0u);
}

TEST(TreeFiles, SameContentComparesEveryByte) {
    CTempDir dir;
    const std::string base(100000, 'a');
    WriteFile(dir / "a", base);
    struct Case {
        const char* what;
        std::string other;
        bool same;
    } cases[] = {
        {"equal", base, true},
        {"one byte differs at the end", base.substr(0, base.size() - 1) + "b", false},
        {"shorter", base.substr(0, 99999), false},
        {"longer", base + "x", false},
    };
    q8::UniqueFd fd(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (const Case& c : cases) {
        WriteFile(dir / "b", c.other);
        EXPECT_EQ(SameContent(fd.get(), dir / "b"), c.same) << c.what;
    }
    EXPECT_FALSE(SameContent(fd.get(), dir / "missing"));
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(SameContent(fd.get(), dir / "link")) << "a link is no file of the install tree";
}

// The temporary files of the folder go: only names of the form no file of an
// update has, whatever file the caller names; a product file named as an
// earlier build named its temporaries stays. The downloader's own writes in
// its own folders go beside the name they were for.
TEST(TreeFiles, TheTemporaryFilesOfACopyCutShortAreRemoved) {
    CTempDir dir;
    struct Case {
        std::string name;
        bool removed;      // by RemoveTempCopies(sig.dat)
        bool leftover;     // by RemoveWriteLeftovers(sig.dat)
        uid_t owner = 0;
    } cases[] = {
        {".dovrin-tmp-Ab12Cd", true, false},
        {".dovrin-tmp-Ab12C", false, false},
        {".dovrin-tmp-Ab12Cde", false, false},
        {"x.dovrin-tmp", false, false},
        {"sig.dat.dovrin-tmp-Ab12Cd", false, true},  // a mirror may bring a file of that name
        {"sig.dat.dovrin-Ab12Cd", false, true},
        {"sig.dat.dovrin-000000", false, true},
        {"sig.dat.dovrin-tmp-Ab12C", false, false},
        {"sig.dat.dovrin-Ab12C", false, false},    // one letter short
        {"sig.dat.dovrin-Ab12Cde", false, false},  // one too many
        {"sig.dat.dovrin-Ab-2Cd", false, false},
        {"other.dat.dovrin-Ab12Cd", false, false},
        {"sig.dat", false, false},
        {".dovrin-tmp-Zz99Zz", false, false, kNobody},     // not this program's
        {"sig.dat.dovrin-Zz99Zz", false, false, kNobody},
    };
    for (const bool bOwn : {false, true}) {
        SCOPED_TRACE(bOwn ? "the downloader's own write" : "a copy beside a product file");
        int nWant = 0;
        for (const Case& c : cases) {
            if (c.owner != 0 && !Root()) continue;
            WriteFile(dir / c.name, "x", 0600, c.owner);
            nWant += (bOwn ? c.leftover : c.removed) ? 1 : 0;
        }
        ASSERT_EQ(::mkdir((dir / "sig.dat.dovrin-Dir123").c_str(), 0700), 0);  // no regular file
        ASSERT_EQ(::mkdir((dir / ".dovrin-tmp-Dir123").c_str(), 0700), 0);
        EXPECT_EQ(bOwn ? RemoveWriteLeftovers(dir / "sig.dat") : RemoveTempCopies(dir / "sig.dat"), nWant);
        for (const Case& c : cases) {
            if (c.owner != 0 && !Root()) continue;
            EXPECT_EQ(fs::exists(dir / c.name), !(bOwn ? c.leftover : c.removed)) << c.name;
            (void)::unlink((dir / c.name).c_str());
        }
        EXPECT_TRUE(fs::is_directory(dir / "sig.dat.dovrin-Dir123"));
        EXPECT_TRUE(fs::is_directory(dir / ".dovrin-tmp-Dir123"));
        ASSERT_EQ(::rmdir((dir / "sig.dat.dovrin-Dir123").c_str()), 0);
        ASSERT_EQ(::rmdir((dir / ".dovrin-tmp-Dir123").c_str()), 0);
    }
    EXPECT_EQ(RemoveTempCopies(dir / "no-folder/sig.dat"), 0);
    EXPECT_EQ(RemoveWriteLeftovers(dir / "no-folder/sig.dat"), 0);
}

}  // namespace

namespace {

// Every temporary file a link or copy killed before its rename left in the
// product folders of an install tree goes; the machine's folders, a folder
// reached through a link, other users' files and other names stay.
TEST(TreeFiles, TheTemporaryFilesLeftBelowAnInstallTreeAreRemoved) {
    CTempDir dir;
    struct Case {
        std::string path;
        bool removed;
        uid_t owner = 0;
    } cases[] = {
        // Names an earlier build gave its temporaries, which a mirror may
        // give a product file: never taken for leftovers.
        {"system/oxa/zz_sig.dat.dovrin-tmp-Ab12Cd", false},
        {"system/oxa/sub/extra.dat.dovrin-tmp-0a9Z8y", false},
        {"lib/liboxa_main.so.dovrin-tmp-QQQQQQ", false},
        {"q8md.sh.dovrin-tmp-abcdef", false},
        {"system/oxa/zz_sig.dat", false},
        {"system/oxa/zz_sig.dat.dovrin-tmp-Ab12C", false},
        {"bin/q8mdd.dovrin-backup", false},                    // an administrator's
        {"system/oxa/zz_sig.dat.dovrin-Ab12Cd", false},
        {"system/oxa/.dovrin-stopped", false},
        {"system/oxa/.dovrin-tmp-abcdef", true},               // the form no product file has
        {"system/oxa/sub/.dovrin-tmp-0a9Z8y", true},           // in a folder the update made
        {"lib/.dovrin-tmp-QQQQQQ", true},
        {".dovrin-tmp-abcdef", true},
        {"system/oxa/.dovrin-tmp-abcde", false},               // one letter short
        {"db/.dovrin-tmp-Ab12Cd", false},                      // the machine's own folder
        {"dovrin/tmp/stage/system/oxa/x.dat.dovrin-tmp-Ab12Cd", false},
        {"dovrin/tmp/stage/system/oxa/.dovrin-tmp-Ab12Cd", false},
        {"work/.dovrin-tmp-Ab12Cd", false},                    // the settings' work folder
        {"system/oxa/.dovrin-tmp-Zz99Zz", false, kNobody},  // not this program's
    };
    for (const Case& c : cases) {
        if (c.owner != 0 && !Root()) continue;
        WriteFile(dir / ("install/" + c.path), "x", 0600, c.owner);
    }
    // A folder reached through a link is not walked into.
    WriteFile(dir / "outside/.dovrin-tmp-Ab12Cd", "x", 0600);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "install/system/linked").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "install/system/oxa/.dovrin-tmp-Dir123").c_str(), 0700), 0);  // no regular file

    std::vector<std::string> skip(std::begin(kMachineFolders), std::end(kMachineFolders));
    skip.push_back("work");
    int nWant = 0;
    for (const Case& c : cases) nWant += c.removed && (c.owner == 0 || Root()) ? 1 : 0;
    EXPECT_EQ(RemoveTempCopiesBelow(dir / "install", skip), nWant);
    for (const Case& c : cases) {
        if (c.owner != 0 && !Root()) continue;
        EXPECT_EQ(fs::exists(dir / ("install/" + c.path)), !c.removed) << c.path;
    }
    EXPECT_TRUE(fs::exists(dir / "outside/.dovrin-tmp-Ab12Cd"));
    EXPECT_TRUE(fs::is_directory(dir / "install/system/oxa/.dovrin-tmp-Dir123"));
    EXPECT_EQ(RemoveTempCopiesBelow(dir / "no-install", skip), 0);

    // The install reached through root's link in root's folder is swept; through
    // a user's link it is not.
    if (Root()) {
        WriteFile(dir / "install/system/oxa/.dovrin-tmp-Again1", "x", 0600);
        ASSERT_EQ(::symlink((dir / "install").c_str(), (dir / "via-root").c_str()), 0);
        EXPECT_EQ(RemoveTempCopiesBelow(dir / "via-root", skip), 1);
        EXPECT_FALSE(fs::exists(dir / "install/system/oxa/.dovrin-tmp-Again1"));
        WriteFile(dir / "install/system/oxa/.dovrin-tmp-Again1", "x", 0600);
        ASSERT_EQ(::symlink((dir / "install").c_str(), (dir / "via-user").c_str()), 0);
        ASSERT_EQ(::lchown((dir / "via-user").c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(RemoveTempCopiesBelow(dir / "via-user", skip), 0);
        EXPECT_TRUE(fs::exists(dir / "install/system/oxa/.dovrin-tmp-Again1"));
    }
}

// A link put in place is stopped between its link and its rename when the
// caller asks: the second link is there then, and the target still the old.
TEST(TreeFiles, ALinkStoppedBeforeItsRenameLeavesTheOldFile) {
    CTempDir dir;
    WriteFile(dir / "d/from", "new", 0644);
    WriteFile(dir / "d/to", "old", 0644);
    int nCalled = 0;
    ASSERT_TRUE(LinkInto(dir / "d/from", dir / "d/to", [&] {
        ++nCalled;
        EXPECT_EQ(ReadFile(dir / "d/to"), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "d"), fs::directory_iterator{}), 3);
    }));
    EXPECT_EQ(nCalled, 1);
    EXPECT_EQ(ReadFile(dir / "d/to"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "d"), fs::directory_iterator{}), 2);
}

// A file staged beside its target is a second link under the temporary form
// of name, the target untouched until the caller renames it; a source that
// is no regular file stages nothing.
TEST(TreeFiles, AStagedFileWaitsBesideItsTargetUnderATemporaryName) {
    CTempDir dir;
    WriteFile(dir / "d/from", "new", 0644);
    WriteFile(dir / "d/to", "old", 0644);
    std::string tmp;
    ASSERT_TRUE(StageBeside(dir / "d/from", dir / "d/to", tmp));
    EXPECT_EQ(ReadFile(dir / "d/to"), "old");
    EXPECT_EQ(ReadFile(tmp), "new");
    EXPECT_EQ(fs::path(tmp).parent_path(), dir / "d");
    EXPECT_EQ(fs::path(tmp).filename().string().rfind(".dovrin-tmp-", 0), 0u) << tmp;
    EXPECT_EQ(RemoveTempCopies(dir / "d/to"), 1);  // a run cut short: the next one finds it
    ASSERT_EQ(::mkdir((dir / "d/folder").c_str(), 0755), 0);
    EXPECT_FALSE(StageBeside(dir / "d/folder", dir / "d/to", tmp));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "d"), fs::directory_iterator{}), 3);
}

// A target's name may be as long as the file system takes one: its temporary
// name beside it is as long whatever the name, so a copy, a link and a
// staged file all go in, and leave nothing beside it.
TEST(TreeFiles, ANameOfTheLongestLengthIsCopiedLinkedAndStaged) {
    CTempDir dir;
    const std::string name(NAME_MAX, 'n');
    WriteFile(dir / "from", "new", 0644);
    q8::UniqueFd fd(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_TRUE(CopyInto(fd.get(), st, dir / ("copied/" + name), ECopyAs::kInstalled)) << std::strerror(errno);
    EXPECT_EQ(ReadFile(dir / ("copied/" + name)), "new");
    WriteFile(dir / ("linked/" + name), "old", 0644);
    ASSERT_TRUE(LinkInto(dir / "from", dir / ("linked/" + name))) << std::strerror(errno);
    EXPECT_EQ(ReadFile(dir / ("linked/" + name)), "new");
    std::string tmp;
    fs::create_directories(dir / "staged");
    ASSERT_TRUE(StageBeside(dir / "from", dir / ("staged/" + name), tmp)) << std::strerror(errno);
    ASSERT_EQ(::rename(tmp.c_str(), (dir / ("staged/" + name)).c_str()), 0);
    for (const char* folder : {"copied", "linked", "staged"}) {
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / folder), fs::directory_iterator{}), 1) << folder;
    }
}

// A target whose path is as long as the system takes, with a name shorter
// than a temporary one: copied into, linked and staged beside it (the
// temporary's own path then past the limit) and put in place.
TEST(TreeFiles, ATargetAtTheLongestPathWithAShortNameGoesIn) {
    CTempDir dir;
    std::string folder = dir / "t";
    while (folder.size() + 1 + 200 + 2 < PATH_MAX - 1) folder += "/" + std::string(200, 'd');
    folder += "/" + std::string(PATH_MAX - 1 - folder.size() - 3, 'e');
    const std::string to = folder + "/x";
    ASSERT_EQ(to.size(), static_cast<size_t>(PATH_MAX - 1));
    ASSERT_TRUE(MakeFolders(folder)) << std::strerror(errno);
    WriteFile(dir / "from", "new", 0644);
    q8::UniqueFd fd(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_TRUE(CopyInto(fd.get(), st, to, ECopyAs::kInstalled)) << std::strerror(errno);
    EXPECT_EQ(ReadFile(to), "new");
    WriteFile(dir / "other", "linked", 0644);
    ASSERT_TRUE(LinkInto(dir / "other", to)) << std::strerror(errno);
    EXPECT_EQ(ReadFile(to), "linked");
    std::string tmp;
    ASSERT_TRUE(StageBeside(dir / "from", to, tmp)) << std::strerror(errno);
    EXPECT_GT(tmp.size(), static_cast<size_t>(PATH_MAX - 1));
    EXPECT_EQ(ReadFile(to), "linked");
    ASSERT_TRUE(RenameBeside(tmp, to)) << std::strerror(errno);
    EXPECT_EQ(ReadFile(to), "new");
    ASSERT_TRUE(StageBeside(dir / "other", to, tmp)) << std::strerror(errno);
    RemoveBeside(tmp);
    EXPECT_EQ(ReadFile(to), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

// A path past the system's limit below a folder opened once: copied into,
// linked from, staged from and removed, a name at a time; a link on the way
// is never followed.
TEST(TreeFiles, APathLongerThanTheSystemTakesIsReachedThroughItsFolder) {
    CTempDir dir;
    std::string rel;
    while (rel.size() < PATH_MAX + 200) rel += std::string(200, 'd') + "/";
    rel += "file";
    ASSERT_TRUE(MakeFolders(dir / "top"));
    q8::UniqueFd top(::open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
    WriteFile(dir / "from", "new", 0644);
    q8::UniqueFd fd(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_TRUE(CopyIntoAt(fd.get(), st, top.get(), rel, ECopyAs::kInstalled)) << std::strerror(errno);
    STreeProblem problem;
    struct stat stCopy {};
    q8::UniqueFd copy = OpenInTree(top.get(), rel, stCopy, problem);
    ASSERT_TRUE(copy) << problem.Text();
    char buf[8] = {};
    EXPECT_EQ(::read(copy.get(), buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "new");
    EXPECT_EQ(stCopy.st_mode & 07777, 0644u);
    ASSERT_TRUE(LinkIntoFrom(top.get(), rel, dir / "linked")) << std::strerror(errno);
    EXPECT_EQ(ReadFile(dir / "linked"), "new");
    std::string tmp;
    ASSERT_TRUE(StageBesideFrom(top.get(), rel, dir / "staged", tmp)) << std::strerror(errno);
    EXPECT_EQ(ReadFile(tmp), "new");

    // A link where a folder of the path is: not followed, not made through.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "top/link").c_str()), 0);
    ASSERT_TRUE(MakeFolders(dir / "elsewhere"));
    EXPECT_FALSE(CopyIntoAt(fd.get(), st, top.get(), "link/x", ECopyAs::kInstalled));
    EXPECT_FALSE(fs::exists(dir / "elsewhere/x"));

    ASSERT_TRUE(RemoveTree(dir / "top")) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(dir / "top"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));
    EXPECT_TRUE(RemoveTree(dir / "top"));  // absent: nothing to do
}

}  // namespace
