#include "report/collector/save_pipeline.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/tests/test_util.h"
#include "report/collector/container.h"
#include "report/collector/context.h"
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

TEST(SaveFileList, NamesAndLog) {
    TempDir dir;
    const std::string a = dir.write("a.txt", "a");
    dir.write("b.log", "b");
    dir.write("c.log", "c");
    CXelSaveFileList files;
    EXPECT_EQ(std::string(files.GetLog().c_str()), "<<Empty>>\r\n");
    files.AddFile(a.c_str(), nullptr);
    files.AddFile(a.c_str(), "");  // the same archive name again
    files.AddFile(a.c_str(), "etc");
    files.AddFiles((dir.path() + "/*.log").c_str(), "logs");
    files.AddFiles((dir.path() + "/none/*.log").c_str(), "x");     // nothing there: no line
    files.AddFiles((dir.path() + "/a.txt/*.log").c_str(), "x");    // not a folder: a search error
    std::vector<std::string> names;
    for (const auto& row : files.GetRows()) names.emplace_back(row.archiveName.c_str());
    std::sort(names.begin() + 2, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "etc/a.txt", "logs/b.log", "logs/c.log"}));
    // A null folder mirrors the source folder without its leading '/'.
    CXelSaveFileList mirrored;
    mirrored.AddFiles((dir.path() + "/a.*").c_str(), nullptr);
    ASSERT_EQ(mirrored.GetRows().size(), 1u);
    EXPECT_EQ(std::string(mirrored.GetRows()[0].archiveName.c_str()), dir.path().substr(1) + "/a.txt");

    XelErrorInfo error;
    error.Set(0x60, 2, "gone");
    files.AddLogError("Collect:Classes", error);
    const std::vector<std::string> log = Lines(files.GetLog().c_str(), "\r\n");
    ASSERT_EQ(log.size(), 3u) << files.GetLog().c_str();
    EXPECT_EQ(log[0], a + "=already collected");
    EXPECT_EQ(log[1], dir.path() + "/a.txt/*.log=search err:" + std::to_string(ENOTDIR));
    EXPECT_EQ(log[2].rfind("Collect:Classes:Err=60", 0), 0u) << log[2];
}

// Files that cannot be added become lines of failed.log; the archive stays whole.
TEST(SavePipeline, PackSkipsWhatCannotBeAdded) {
    TempDir dir;
    const std::string good = dir.write("good.txt", "good data");
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int i = 0; i < 20; ++i) dir.write("folder/file-with-a-fairly-long-name-" + std::to_string(i), "x");
    const std::string longName(120, 'n');
    CXelSaveFileList files;
    files.AddFile(good.c_str(), nullptr);
    files.AddFile(dir.file("missing.txt").c_str(), "xel");
    files.AddFile(folder.c_str(), "bad");  // reading fails after the size was taken
    files.AddFile(good.c_str(), longName.c_str());
    const std::string tar = dir.file("t.tar"), tgz = dir.file("t.tgz");
    PackWorkFolder(files, tar.c_str(), tgz.c_str(), "xel");
    int status = -1;
    const std::string listing = Shell("tar tzf " + tgz, &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(listing, "good.txt\nxel/failed.log\n");
    const std::vector<std::string> log = Lines(Shell("tar xzOf " + tgz + " xel/failed.log"), "\r\n");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("xel/missing.txt:Err=", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("bad/folder:Err=", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind(longName + "/good.txt:Err=4a4", 0), 0u) << log[2];
}

TEST(SavePipeline, WorkFolderIsPrivateAndUnguessable) {
    TempDir dir;
    CXelString8 a, b;
    MakeWorkFolder(a, dir.path().c_str(), "xel");
    MakeWorkFolder(b, dir.path().c_str(), "xel");
    EXPECT_NE(std::string(a.c_str()), std::string(b.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(WorkFolders(dir.path()).size(), 2u);
    EXPECT_EQ(Thrown([&] { MakeWorkFolder(a, dir.file("no/such").c_str(), "xel"); }).substr(0, 8), "Err=505.");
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

TEST_F(Save, EmptyKeyAndCancelWriteNoContainer) {
    context.SetOption(7, XEL_ENC_PASSWORD);  // no password given
    EXPECT_EQ(Thrown([&] { context.Save(output.c_str()); }).substr(0, 11), "Err=503.0x1");
    EXPECT_FALSE(Exists(output));
    events.stopAt = 32;  // cancelled when compression would begin
    context.SetOption(7, XEL_ENC_NONE);
    EXPECT_EQ(Thrown([&] { context.Save(output.c_str()); }).substr(0, 5), "Err=7");
    EXPECT_FALSE(Exists(output));
}

TEST(SaveTree, NoTopClassIsAnError) {
    TempDir dir;
    CXelContext context(0);
    context.SetOptionText(202, dir.path().c_str());
    EXPECT_EQ(Thrown([&] { context.Save(dir.file("t.arc").c_str()); }), "Err=504");
}

// A definition file replaces the tree and adds its files under their archive folder.
TEST(SaveTree, DefinitionFileGivesTreeAndFiles) {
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

}  // namespace
