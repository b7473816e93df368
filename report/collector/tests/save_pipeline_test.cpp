#include "report/collector/save_pipeline.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <cerrno>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/tests/test_util.h"
#include "report/collector/container.h"
#include "report/collector/context.h"
#include "report/collector/file_gather.h"
#include "report/collector/products.h"
#include "report/collector/tests/collector_fixture.h"
#include "report/collector/xel_class.h"

namespace {

using xeltest::ReadFile;
using xeltest::Shell;
using xeltest::TempDir;
using xeltest::Thrown;

std::vector<std::string> Lines(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + separator.size();
    }
    return out;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> WorkFolders(const std::string& dir) {
    std::vector<std::string> out;
    glob_t g {};
    if (glob((dir + "/xel*.tmp").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
}

// Files that cannot be added become lines of failed.log; the archive stays whole.
TEST(SavePipeline, PackSkipsWhatCannotBeAdded) {
    TempDir dir;
    const std::string good = dir.write("good.txt", "good data");
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(good.c_str(), dir.file("link").c_str()), 0);
    // Sizes given: the rows stand as if the files had been there when they were listed.
    CXelFileToCompressArray files;
    ASSERT_GE(files.AddFile(dir.path().c_str(), "good.txt", "", "good.txt", 0, -1), 0);
    ASSERT_GE(files.AddFile(dir.path().c_str(), "missing.txt", "xel", "missing.txt", 0, 5), 0);
    ASSERT_GE(files.AddFile(dir.path().c_str(), "folder", "bad", "folder", 0, 10), 0);  // fails once opened
    ASSERT_GE(files.AddFile(dir.path().c_str(), "pipe", "bad", "pipe", 0, 0), 0);       // must not block
    ASSERT_GE(files.AddFile(dir.path().c_str(), "link", "bad", "link", 0, 0), 0);       // never followed
    const std::string tar = dir.file("t.tar"), tgz = dir.file("t.tgz");
    PackWorkFolder(files, tar.c_str(), tgz.c_str(), "xel");
    int status = -1;
    const std::string listing = Shell("tar tzf " + tgz, &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(listing, "good.txt\nxel/failed.log\n");
    const std::vector<std::string> log = Lines(Shell("tar xzOf " + tgz + " xel/failed.log"), "\r\n");
    ASSERT_EQ(log.size(), 4u) << Shell("tar xzOf " + tgz + " xel/failed.log");
    EXPECT_EQ(log[0].rfind("xel/missing.txt:Err=", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("bad/folder:Err=", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind("bad/pipe:Err=", 0), 0u) << log[2];
    EXPECT_EQ(log[3].rfind("bad/link:Err=", 0), 0u) << log[3];
}

TEST(SavePipeline, NameTooLongForTheHeaderIsALogLine) {
    TempDir dir;
    const std::string good = dir.write("good.txt", "good data");
    const std::string longName(120, 'n');
    CXelFileToCompressArray files;
    ASSERT_GE(files.AddFile(dir.path().c_str(), "good.txt", longName.c_str(), "good.txt", 0, -1), 0);
    const std::string tar = dir.file("t.tar"), tgz = dir.file("t.tgz");
    PackWorkFolder(files, tar.c_str(), tgz.c_str(), "xel");
    EXPECT_EQ(Shell("tar tzf " + tgz), "xel/failed.log\n");
    const std::string log = Shell("tar xzOf " + tgz + " xel/failed.log");
    EXPECT_EQ(log.rfind(longName + "/good.txt:Err=4a4", 0), 0u) << log;
}

TEST(SavePipeline, WorkFolderIsPrivateAndUnguessable) {
    TempDir dir;
    CXelWorkFolder a(dir.path().c_str(), "xel");
    CXelWorkFolder b(dir.path().c_str(), "xel");
    EXPECT_NE(std::string(a.Shown()), std::string(b.Shown()));
    struct stat st {};
    ASSERT_EQ(stat(a.Shown(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(WorkFolders(dir.path()).size(), 2u);
    EXPECT_EQ(Thrown([&] { CXelWorkFolder c(dir.file("no/such").c_str(), "xel"); }).substr(0, 8), "Err=505.");
}

// The folder is used through its descriptor: renamed away and replaced by a link,
// its name leads nowhere the save writes, and the removal takes nothing but it.
TEST(SavePipeline, WorkFolderStaysTheFolderMade) {
    TempDir dir;
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    CXelWorkFolder work(dir.path().c_str(), "xel");
    const std::string moved = dir.file("moved");
    ASSERT_EQ(rename(work.Shown(), moved.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), work.Shown()), 0);
    const std::string inside = std::string(work.Path()) + "/cls1";
    FILE* f = fopen(inside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(access((moved + "/cls1").c_str(), F_OK), 0);
    EXPECT_EQ(access((elsewhere + "/cls1").c_str(), F_OK), -1);
    EXPECT_EQ(work.Remove(), ENOENT);  // its name no longer holds it
    EXPECT_EQ(access((moved + "/cls1").c_str(), F_OK), -1);
    struct stat st {};
    EXPECT_EQ(lstat(work.Shown(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(access(elsewhere.c_str(), F_OK), 0);
}

struct Events {
    std::vector<uint32_t> seen;
    uint32_t stopAt = 0;
};

int Record(uint32_t event, uintptr_t, uintptr_t value) {
    auto* events = reinterpret_cast<Events*>(value);
    events->seen.push_back(event);
    return event == events->stopAt ? 0 : 1;
}

// System files, tools and the home folder all come from private folders, so a save
// here reads nothing of the machine's own.
class PrivateSources {
public:
    PrivateSources() { XelSetProductHome(home.path().c_str()); }
    ~PrivateSources() { XelSetProductHome(nullptr); }
    PrivateSources(const PrivateSources&) = delete;
    PrivateSources& operator=(const PrivateSources&) = delete;
    std::string Root(const std::string& path) const { return XelGetCollectorSources().rootPrefix + path; }

    xeltest::CollectorSources sources;
    TempDir home;
};

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        context.SetOptionText(202, dir.path().c_str());
        context.SetOption(301, reinterpret_cast<uintptr_t>(&events));
        context.SetOption(302, reinterpret_cast<uintptr_t>(&Record));
        CXelClass* top = context.CreateSubclassByName(nullptr, "test", 0);
        ASSERT_NE(top, nullptr);
        context.CreateSubclassByName(top, "test", 0);
    }
    // The plain archive of the container: its tar listing.
    std::string Listing(const char* password) {
        const std::string tgz = dir.file("out.tgz");
        ReadReportContainer(output.c_str(), tgz.c_str(), password, 0, nullptr, nullptr);
        int status = -1;
        std::string listing = Shell("tar tzf " + tgz, &status);
        EXPECT_EQ(status, 0);
        return listing;
    }

    PrivateSources fixture;
    TempDir dir;
    CXelContext context{0};  // configuration 0: the tree as built here
    Events events;
    std::string output = dir.file("t.arc");
};

TEST_F(Save, PasswordContainerWithEveryStep) {
    context.SetOptionText(203, "pw");
    context.SetOption(7, XEL_ENC_PASSWORD);
    context.Save(output.c_str());
    EXPECT_EQ(Listing("pw"), "TvnRpt.xelj\nxel/xelt.dat\nxel/failed.log\n");
    EXPECT_EQ(events.seen, (std::vector<uint32_t>{1, 3, 6, 3, 6, 7, 31, 32, 35, 41, 44}));
    EXPECT_TRUE(WorkFolders(dir.path()).empty());
    EXPECT_EQ(context.GetContextFlags() & XEL_CTX_SAVING, 0);
    const std::string json = Shell("tar xzOf " + dir.file("out.tgz") + " TvnRpt.xelj");
    EXPECT_EQ(json.rfind("{\"_s_version\":\"2.0\",\"_time_zone\":", 0), 0u) << json.substr(0, 100);
}

TEST_F(Save, LeaveCollectionDirKeepsTheWorkFolder) {
    context.SetOption(7, XEL_ENC_NONE);
    context.SetOptionByName("debug", "[\"LeaveCollectionDir\"]");
    context.Save(output.c_str());
    const std::vector<std::string> left = WorkFolders(dir.path());
    ASSERT_EQ(left.size(), 1u);
    for (const char* name : {"/xel/xelt.dat", "/TvnRpt.xelj", "/cls0", "/cls1", "/tvnrpt.tar", "/tvnrpt.tgz"}) {
        EXPECT_TRUE(ReadFile(left[0] + name).size() > 0 || IsFolder(left[0] + name)) << name;
    }
    EXPECT_EQ(Listing(nullptr), "TvnRpt.xelj\nxel/xelt.dat\nxel/failed.log\n");
}

// A save that fails at any step writes no container and leaves nothing in the work
// folder's parent, unless LeaveCollectionDir asks to keep the work folder.
TEST_F(Save, FailedSaveLeavesNoContainerAndNoWorkFolder) {
    struct Case {
        const char* why;
        uint32_t encryption;
        uint32_t stopAt;     // the progress event that cancels, 0 for none
        std::string target;  // "" for the fixture's output
        const char* error;   // the start of the error text
        bool leave = false;  // LeaveCollectionDir
    } const cases[] = {
        {"no password given", XEL_ENC_PASSWORD, 0, "", "Err=503.0x1"},
        {"cancelled at the start", XEL_ENC_NONE, 1, "", "Err=7"},
        {"cancelled while gathering", XEL_ENC_NONE, 31, "", "Err=7"},
        {"cancelled when compression would begin", XEL_ENC_NONE, 32, "", "Err=7"},
        {"output in a folder that does not exist", XEL_ENC_NONE, 0, dir.file("no/such/t.arc"), "Err="},
        {"output is a folder", XEL_ENC_NONE, 0, dir.path(), "Err="},
        {"kept on request", XEL_ENC_NONE, 32, "", "Err=7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        context.SetOption(7, c.encryption);
        context.SetOption(12, c.leave ? kXelLeaveCollectionDir : 0);
        events.stopAt = c.stopAt;
        const std::string target = c.target.empty() ? output : c.target;
        const std::string error = Thrown([&] { context.Save(target.c_str()); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(Exists(output));
        EXPECT_EQ(WorkFolders(dir.path()).size(), c.leave ? 1u : 0u);
        for (const std::string& folder : WorkFolders(dir.path())) std::filesystem::remove_all(folder);
    }
    // What is left in the folder is what the test put there.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{});
}

TEST(SaveTree, NoTopClassIsAnError) {
    PrivateSources fixture;
    TempDir dir;
    CXelContext context(0);
    context.SetOptionText(202, dir.path().c_str());
    EXPECT_EQ(Thrown([&] { context.Save(dir.file("t.arc").c_str()); }), "Err=504");
    EXPECT_TRUE(WorkFolders(dir.path()).empty());
}

// A definition file replaces the tree and adds its files under their archive folder.
TEST(SaveTree, DefinitionFileGivesTreeAndFiles) {
    PrivateSources fixture;
    TempDir dir;
    const std::string extra = dir.write("extra.conf", "setting=1\n");
    const std::string def = dir.write("def.yaml", "files:\n  - location: etc\n    paths: [ " + extra +
                                                      " ]\nclasses:\n  - class: test\n  - class: test\n");
    CXelContext context(0);
    context.SetOptionText(202, dir.path().c_str());
    context.SetOptionText(204, def.c_str());
    context.SetOption(7, XEL_ENC_NONE);
    context.CreateSubclassByName(nullptr, "test", 0);  // replaced by the file's tree
    const std::string output = dir.file("t.arc"), tgz = dir.file("t.tgz");
    context.Save(output.c_str());
    ReadReportContainer(output.c_str(), tgz.c_str(), nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(Shell("tar tzf " + tgz), "etc/extra.conf\nTvnRpt.xelj\nxel/xelt.dat\nxel/failed.log\n");
    EXPECT_EQ(Shell("tar xzOf " + tgz + " etc/extra.conf"), "setting=1\n");
    // Two class entries: Summary on top with both under it.
    const std::string json = Shell("tar xzOf " + tgz + " TvnRpt.xelj");
    EXPECT_NE(json.find("\"Test\":{"), std::string::npos) << json.substr(0, 300);
    EXPECT_EQ(context.GetTopClass()->GetId(), 1u);
}

// Gathered files named like the report's own files never take their places: the
// collect log, the report JSON and failed.log stand under their names, the gathered
// ones beside them under the next free name.
TEST(SaveTree, GatheredFilesNeverTakeTheReportsOwnNames) {
    PrivateSources fixture;
    TempDir dir;
    const std::string planted = dir.file("planted");
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    for (const char* name : {"xelt.dat", "failed.log", "TvnRpt.xelj"}) {
        dir.write(std::string("planted/") + name, std::string("planted ") + name);
    }
    const std::string def = dir.write("def.yaml", "files:\n  - location: xel\n    paths: [ " + planted +
                                                      "/xelt.dat, " + planted + "/failed.log ]\n"
                                                      "  - location: /\n    paths: [ " + planted +
                                                      "/TvnRpt.xelj ]\nclasses:\n  - class: test\n");
    CXelContext context(0);
    context.SetOptionText(202, dir.path().c_str());
    context.SetOptionText(204, def.c_str());
    context.SetOption(7, XEL_ENC_NONE);
    const std::string output = dir.file("t.arc"), tgz = dir.file("t.tgz");
    context.Save(output.c_str());
    ReadReportContainer(output.c_str(), tgz.c_str(), nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(Shell("tar tzf " + tgz),
              "xel/xelt_2.dat\nxel/failed_2.log\nTvnRpt_2.xelj\nTvnRpt.xelj\nxel/xelt.dat\nxel/failed.log\n");
    EXPECT_EQ(Shell("tar xzOf " + tgz + " xel/xelt_2.dat"), "planted xelt.dat");
    EXPECT_EQ(Shell("tar xzOf " + tgz + " xel/failed.log"), "<<Empty>>\r\n");
    EXPECT_EQ(Shell("tar xzOf " + tgz + " TvnRpt.xelj").rfind("{\"_s_version\":", 0), 0u);
    const std::string collectLog = Shell("tar xzOf " + tgz + " xel/xelt.dat");
    EXPECT_FALSE(collectLog.empty());
    EXPECT_NE(collectLog, "planted xelt.dat");
}

// -maxsize is for gathered files and command outputs: the report JSON and the collect
// log always go in, and failed.log says which gathered file the limit left out.
TEST(SaveTree, SizeLimitNeverDropsTheReportsOwnFiles) {
    PrivateSources fixture;
    TempDir dir;
    const std::string first = dir.write("first.log", std::string(2000, 'f'));
    const std::string second = dir.write("second.log", std::string(2000, 's'));
    const std::string def = dir.write("def.yaml", "files:\n  - location: gathered\n    paths: [ " + first + ", " +
                                                      second + " ]\nclasses:\n  - class: test\n  - class: test\n");
    CXelContext context(0);
    context.SetOptionText(202, dir.path().c_str());
    context.SetOptionText(204, def.c_str());
    context.SetOption(7, XEL_ENC_NONE);
    context.SetOption(101, 3000);
    const std::string output = dir.file("t.arc"), tgz = dir.file("t.tgz");
    context.Save(output.c_str());
    ReadReportContainer(output.c_str(), tgz.c_str(), nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(Shell("tar tzf " + tgz), "gathered/first.log\nTvnRpt.xelj\nxel/xelt.dat\nxel/failed.log\n");
    // Both own files are past the limit on their own.
    EXPECT_GT(Shell("tar xzOf " + tgz + " TvnRpt.xelj").size(), 3000u);
    EXPECT_GT(Shell("tar xzOf " + tgz + " xel/xelt.dat").size(), 3000u);
    EXPECT_EQ(Shell("tar xzOf " + tgz + " xel/failed.log"), second + "=size limits:2000");
}

std::set<std::string> Names(const std::string& listing) {
    std::set<std::string> names;
    for (const std::string& line : Lines(listing, "\n")) names.insert(line);
    return names;
}

// A save of configuration 1 with the systemInfo and productInfo items gathers the
// system rules' files and command outputs and this system's own product files; what
// cannot be taken is a line of failed.log and never ends the save.
TEST(SaveGather, SystemAndProductFilesReachTheArchive) {
    PrivateSources fx;
    TempDir dir;
    TempDir install;
    auto put = [](const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    };
    put(fx.Root("/var/log/cron"), "cron line\n");
    put(fx.Root("/var/log/cron.1"), "rotated\n");
    put(fx.Root("/var/log/kern.log"), "kern\n");
    put(fx.Root("/var/crash/small.txt"), "small\n");
    put(fx.Root("/var/crash/big.core"), std::string(300000, 'c'));
    ASSERT_EQ(mkfifo(fx.Root("/var/crash/core.pipe").c_str(), 0600), 0);
    // A folder anyone may write to: our own file is taken, a link planted there is not.
    put(fx.Root("/tmp/xel/xel1.log"), "old trace\n");
    ASSERT_EQ(chmod(fx.Root("/tmp/xel").c_str(), 01777), 0);
    ASSERT_EQ(symlink(fx.Root("/var/log/cron").c_str(), fx.Root("/tmp/xel/xel2.log").c_str()), 0);
    ASSERT_EQ(link(fx.Root("/var/log/kern.log").c_str(), fx.Root("/tmp/xel/xel3.log").c_str()), 0);
    // A backslash is part of the name, not a folder that would make the file trusted.
    ASSERT_EQ(link(fx.Root("/var/log/kern.log").c_str(), fx.Root("/tmp/xel/xel\\hard.log").c_str()), 0);
    put(fx.Root("/tmp/xel/xel\\own.log"), "own trace\n");
    put(fx.home.file(".zorlog"), "a,b,/nonexistent-zor\n");
    put(fx.Root("/etc/q8md.install.conf"), "InstallPath=" + install.path() + "\n");
    put(install.file("conf/q8mdd.conf"), "Version = 9.9\n");
    put(install.file("log/q8mdd.log"), "daemon log\n");
    fx.sources.Tool("journalctl", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    fx.sources.Tool("ipcs", "echo segments");
    fx.sources.Tool("iptables", "echo chain; exit 1");  // lsof is missing on purpose

    CXelContext context(1);
    context.SetOptionText(202, dir.path().c_str());
    context.SetOption(5, 4 | 8);  // systemInfo, productInfo
    context.SetOption(7, XEL_ENC_NONE);
    context.SetOption(101, 200000);
    const std::string output = dir.file("t.arc"), tgz = dir.file("t.tgz");
    context.Save(output.c_str());
    ReadReportContainer(output.c_str(), tgz.c_str(), nullptr, 0, nullptr, nullptr);
    int status = -1;
    const std::set<std::string> names = Names(Shell("tar tzf " + tgz, &status));
    EXPECT_EQ(status, 0);
    // tar lists a backslash of a name doubled.
    const char* const kOwnInListing = "xel/xel\\\\own.log";
    const char* const kHardInListing = "xel/xel\\\\hard.log";
    const std::string failed = Shell("tar xzOf " + tgz + " xel/failed.log");
    const std::string zorlog = fx.home.path().substr(1) + "/.zorlog";
    for (const std::string name :
         {"TvnRpt.xelj", "xel/xelt.dat", "xel/failed.log", "xel/xel1.log", kOwnInListing, "var/log/cron",
          "var/log/cron.1",
          "var/log/kern.log", "var/crash/small.txt", "cmdout/journal", "cmdout/ipcs.txt", "cmdout/iptables -L.txt",
          "q8md/conf/q8mdd.conf", "q8md/log/q8mdd.log", zorlog.c_str()}) {
        EXPECT_TRUE(names.count(name)) << name << "\n" << failed;
    }
    for (const char* name :
         {"var/crash/big.core", "var/crash/core.pipe", "xel/xel2.log", "xel/xel3.log", kHardInListing,
          "cmdout/lsof -U.txt"}) {
        EXPECT_FALSE(names.count(name)) << name;
    }
    // The command saw its quoted argument as one word, with no shell in between.
    EXPECT_EQ(Shell("tar xzOf " + tgz + " cmdout/journal"), "[-o][export][--since][28 days ago]\n");
    EXPECT_EQ(Shell("tar xzOf '" + tgz + "' 'cmdout/iptables -L.txt'"), "chain\n");
    EXPECT_EQ(Shell("tar xzOf " + tgz + " q8md/conf/q8mdd.conf"), "Version = 9.9\n");

    const std::vector<std::string> lines = Lines(failed, "\r\n");
    auto logged = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(logged(fx.Root("/var/crash/big.core") + "=size limits:300000")) << failed;
    EXPECT_TRUE(logged("var/crash/core.pipe:Err=4a5|60.0x16")) << failed;
    EXPECT_TRUE(logged("xel/xel2.log:Err=60.0x1")) << failed;
    EXPECT_TRUE(logged("xel/xel3.log:Err=60.0x1")) << failed;
    EXPECT_TRUE(logged("xel/xel\\hard.log:Err=60.0x1")) << failed;
    EXPECT_TRUE(logged(fx.Root("/etc/tvnprod.conf") + "=search err:2")) << failed;
    EXPECT_TRUE(logged("lsof -U=2")) << failed;
    EXPECT_TRUE(logged("iptables -L.txt:Err=16.0x1")) << failed;
    EXPECT_FALSE(logged("journal")) << failed;
    EXPECT_TRUE(WorkFolders(dir.path()).empty());
}

// -o noIptables leaves the iptables listing out; configuration 0 (a tree of -class)
// gathers nothing even with the items set, as only configurations name rules.
TEST(SaveGather, SwitchesThatLeaveGatheringOut) {
    PrivateSources fx;
    TempDir dir;
    fx.sources.Tool("iptables", "echo chain");
    fx.sources.File("/var/crash/small.txt", "small\n");
    struct Case {
        uint32_t option1;
        bool iptables;
        bool crash;
    } const cases[] = {{1, true, true}, {1 | 0x20000, false, true}, {0, false, false}};
    for (const Case& c : cases) {
        CXelContext context(c.option1);
        context.SetOptionText(202, dir.path().c_str());
        context.SetOption(5, 4);
        context.SetOption(7, XEL_ENC_NONE);
        if ((c.option1 & 0x3F) == 0) context.CreateSubclassByName(nullptr, "test", 0);
        const std::string output = dir.file("t.arc"), tgz = dir.file("t.tgz");
        context.Save(output.c_str());
        ReadReportContainer(output.c_str(), tgz.c_str(), nullptr, 0, nullptr, nullptr);
        const std::set<std::string> names = Names(Shell("tar tzf " + tgz));
        EXPECT_EQ(names.count("cmdout/iptables -L.txt") == 1, c.iptables) << std::hex << c.option1;
        EXPECT_EQ(names.count("var/crash/small.txt") == 1, c.crash) << std::hex << c.option1;
    }
}

}  // namespace
