#include "report/collector/tar_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/string_array.h"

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

}  // namespace
