#include "report/collector/tar_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/string_array.h"
#include "report/base/tests/test_util.h"

namespace {

std::vector<std::string> Items(const CXelString8Array& a) {
    std::vector<std::string> v;
    for (int32_t i = 0; i < a.GetCount(); ++i) v.emplace_back(a[i].c_str(), static_cast<size_t>(a[i].GetLength()));
    return v;
}

TEST(TarOptions, SplitsAtBlanksAndGroupsQuotes) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"-C dir", {"-C", "dir"}},
        {"  -C\t dir \r\n", {"-C", "dir"}},
        {"--exclude='a b'", {"--exclude=a b"}},
        {"\"x  y\" 'z'", {"x  y", "z"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' \"\"", {"", ""}},
        {"'it\"s' \"it's\"", {"it\"s", "it's"}},
        // Nothing a shell would act on is special here.
        {"$(touch /tmp/x)", {"$(touch", "/tmp/x)"}},
        {"\"$(touch /tmp/x)\"", {"$(touch /tmp/x)"}},
        {"`touch /tmp/y` $HOME ${PATH} *.txt a;b c|d e&&f >g", {"`touch", "/tmp/y`", "$HOME", "${PATH}", "*.txt",
                                                                "a;b", "c|d", "e&&f", ">g"}},
        {"'$(id)' \"`id`\"", {"$(id)", "`id`"}},
        {"a\\ b c\\", {"a\\", "b", "c\\"}},  // a backslash is an ordinary character
        {"-C /tmp/a\\b", {"-C", "/tmp/a\\b"}},
    };
    for (const Case& c : cases) {
        CXelString8Array args;
        CXelString8 problem;
        ASSERT_TRUE(XelSplitToolOptions(c.text, args, &problem)) << c.text;
        EXPECT_EQ(Items(args), c.args) << c.text;
        EXPECT_TRUE(problem.IsEmpty()) << c.text;
    }
}

TEST(TarOptions, AppendsAfterEarlierArguments) {
    CXelString8Array args;
    ASSERT_TRUE(XelSplitToolOptions("-C out", args, nullptr));
    ASSERT_TRUE(XelSplitToolOptions("'a b'", args, nullptr));
    ASSERT_TRUE(XelSplitToolOptions(nullptr, args, nullptr));
    EXPECT_EQ(Items(args), (std::vector<std::string>{"-C", "out", "a b"}));
}

TEST(TarOptions, RefusesAnOpenQuoteAndKeepsTheArguments) {
    for (const char* text : {"'abc", "-C \"dir", "ok 'x\" y", "\""}) {
        CXelString8Array args;
        args.Add("kept");
        CXelString8 problem;
        EXPECT_FALSE(XelSplitToolOptions(text, args, &problem)) << text;
        EXPECT_EQ(Items(args), std::vector<std::string>{"kept"}) << text;
        EXPECT_NE(strstr(problem.c_str(), "quote is not closed"), nullptr) << problem.c_str();
    }
}

TEST(TarOptions, FoldersOfTheDirectoryOption) {
    struct Case {
        const char* text;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"", {}},
        {"-C /tmp/report", {"/tmp/report"}},
        {"-C/tmp/a --directory=/tmp/b --directory /tmp/c", {"/tmp/a", "/tmp/b", "/tmp/c"}},
        {"-C /tmp/r -C sub -C ../x", {"/tmp/r", "/tmp/r/sub", "/tmp/r/sub/../x"}},
        {"-C rel -C /abs", {"rel", "/abs"}},
        {"-v TvnRpt.xelj -- -C /tmp/member", {}},
        {"-C", {}},
        {"--exclude=-C/x -Cx", {"x"}},
    };
    for (const Case& c : cases) {
        CXelString8Array args;
        ASSERT_TRUE(XelSplitToolOptions(c.text, args, nullptr)) << c.text;
        EXPECT_EQ(XelTarFolders(args), c.folders) << c.text;
    }
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Missing folders are made private; below a folder anyone may write to, only real
// folders of this user are passed, whatever another user put there first.
TEST(TarOptions, MakesTheFolderWithoutFollowingPlantedLinks) {
    xeltest::TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (shared + "/planted").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("own_link").c_str()), 0);
    ASSERT_EQ(mkdir((shared + "/theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown((shared + "/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((shared + "/mine").c_str(), 0755), 0);
    dir.write("file", "x");

    struct Case {
        std::string path;
        int rc;
        std::string at;  // where it stopped
    } const cases[] = {
        {dir.file("new/deeper/report"), 0, ""},
        {shared + "/report", 0, ""},
        {shared + "/mine/inner", 0, ""},
        {dir.file("own_link/through"), 0, ""},  // a link in a folder only root writes to
        {shared + "/planted", kXelTarFolderRefused, shared + "/planted"},
        {shared + "/planted/below", kXelTarFolderRefused, shared + "/planted"},
        {shared + "/theirs/below", kXelTarFolderRefused, shared + "/theirs"},
        {dir.file("file/below"), ENOTDIR, dir.file("file")},
    };
    for (const Case& c : cases) {
        std::string at;
        EXPECT_EQ(XelMakeTarFolder(c.path, at), c.rc) << c.path;
        EXPECT_EQ(at, c.at) << c.path;
    }
    for (const std::string& made : {dir.file("new"), dir.file("new/deeper"), dir.file("new/deeper/report"),
                                    shared + "/report", shared + "/mine/inner", elsewhere + "/through"}) {
        EXPECT_EQ(ModeOf(made), static_cast<mode_t>(S_IFDIR | 0700)) << made;
    }
    EXPECT_EQ(ModeOf(shared + "/mine"), static_cast<mode_t>(S_IFDIR | 0755)) << "an existing folder is left as it is";
    EXPECT_TRUE(std::filesystem::is_empty(shared + "/theirs"));
    EXPECT_EQ(std::filesystem::directory_iterator(elsewhere)->path().filename(), "through")
        << "nothing but the followed own link's folder was made there";

    // A relative folder is made from the current one.
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string at;
    EXPECT_EQ(XelMakeTarFolder("rel/./sub", at), 0);
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(ModeOf(dir.file("rel/sub")), static_cast<mode_t>(S_IFDIR | 0700));
}

}  // namespace
