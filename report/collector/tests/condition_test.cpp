/*
 * Checks EvaluateCondition against machine facts that CXelSystem gets by running commands. The
 * fixture installs a runner that answers each known command by running a substitute shell command
 * that prints fixture text; any other command gets "exit 127". CXelSystem keeps the facts it has
 * read, so ForgetFacts runs before each machine is used and again at teardown. The cases cover the
 * operators, short-circuiting, grouping, the nesting limit, and the error codes, subcodes and
 * texts.
 */
#include "report/collector/condition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/system.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;

// The machine facts come from fixtures: the commands the system object runs are
// answered with the contents of files written per machine.
std::map<std::string, std::string>* g_answers = nullptr;

// Looks the command up by its exact text and runs the substitute through the real RunCommand with
// the same options. g_answers must point at a map before the first call, which SetUp ensures.
uint32_t FixtureRunner(const char* command, CXelString8* output, uint32_t options, const char* name,
                       XelErrorInfo* error) {
    auto it = g_answers->find(command);
    std::string replacement = it != g_answers->end() ? it->second : "exit 127";
    return RunCommand(replacement.c_str(), output, options, name, error);
}

struct Machine {
    const char* label;
    const char* osRelease;
    const char* arch;
    const char* kernel;
};

// Each machine gives os-release text, the output of "uname -m" and the output of "uname -r".
const Machine kDebian = {"debian", "NAME=\"Debian GNU/Linux\"\nID=debian\n", "x86_64", "6.1.0-13-amd64"};
const Machine kUbuntu = {"ubuntu", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", "x86_64", "5.15.0-91-generic"};
const Machine kCentos = {"centos", "NAME=\"CentOS Linux\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", "i686",
                         "3.10.0-1160.el7.x86_64"};
const Machine kOracle = {"oracle", "NAME=\"Oracle Linux Server\"\nID_LIKE=\"fedora\"\n", "x86_64", "5.4.17-2136"};
const Machine kAmazon = {"amazon", "NAME=\"Amazon Linux\"\nID_LIKE=\"centos rhel fedora\"\n", "x86_64", "4.14.0"};

class ConditionTest : public ::testing::Test {
protected:
    // The map pointer is set before the runner is installed, because the runner dereferences it.
    void SetUp() override {
        g_answers = &m_answers;
        XelSetSystemRunner(FixtureRunner);
    }
    void TearDown() override {
        // Restoring the runner and forgetting the facts makes later tests, the live one included,
        // read real facts again.
        XelSetSystemRunner(nullptr);
        CXelSystem::GetInstance().ForgetFacts();
        g_answers = nullptr;
    }
    void Use(const Machine& m) {
        // Forgetting first is needed, or the previous machine's facts would still answer.
        CXelSystem::GetInstance().ForgetFacts();
        // The os-release text goes to a temp file named after the label, and the command is
        // answered by cat of that file.
        m_answers["cat /etc/os-release"] = "cat " + m_dir.write(std::string(m.label) + ".os-release", m.osRelease);
        m_answers["uname -m"] = std::string("printf '%s\\n' ") + m.arch;
        m_answers["uname -r"] = std::string("printf '%s\\n' ") + m.kernel;
    }
    TempDir m_dir;
    std::map<std::string, std::string> m_answers;
};

struct Case {
    const Machine* machine;
    const char* text;
    bool result;
    // The code and subcode are expected values for the error info after evaluation.
    int32_t code;        // 0: no error
    uint32_t sub;
    const char* errText; // null: not checked
};

// Traced behaviour: "is" ignores case but "==" does not ("system_type == X64" is false); os_like
// matches both ID and ID_LIKE, so Ubuntu is like debian and like ubuntu; kernel values compare as
// versions; a bare variable is true when it has a value; "contains" on kernel is refused with its
// operator as the subcode.
TEST_F(ConditionTest, MachineFacts) {
    const Case cases[] = {
        {&kDebian, "os_like is debian", true, 0, 0, nullptr},
        {&kDebian, "os is Ubuntu", false, 0, 0, nullptr},
        {&kDebian, "os is Debian", true, 0, 0, nullptr},
        {&kDebian, "OS IS debian", true, 0, 0, nullptr},
        {&kDebian, "os_like is ubuntu", false, 0, 0, nullptr},
        {&kDebian, "os_like isnot rhel", true, 0, 0, nullptr},
        {&kUbuntu, "os is Ubuntu", true, 0, 0, nullptr},
        {&kUbuntu, "os_like is debian", true, 0, 0, nullptr},
        {&kUbuntu, "os_like is ubuntu", true, 0, 0, nullptr},
        {&kCentos, "os_like is rhel", true, 0, 0, nullptr},
        {&kOracle, "os_like is rhel", true, 0, 0, nullptr},
        {&kAmazon, "os_like is rhel", true, 0, 0, nullptr},
        {&kAmazon, "os_like is debian", false, 0, 0, nullptr},
        {&kCentos, "os is CentOS", true, 0, 0, nullptr},
        {&kCentos, "os != 'CentOS Linux'", false, 0, 0, nullptr},
        // An unknown family name never matches, even though it has no bits to miss.
        {&kDebian, "os_like is nosuchfamily", false, 0, 0, nullptr},
        {&kDebian, "os_like isnot nosuchfamily", true, 0, 0, nullptr},
        // An unknown distribution name is the "unknown" number, which no table entry has.
        {&kDebian, "os is NoSuchLinux", false, 0, 0, nullptr},
        {&kUbuntu, "kernel >= 3.10", true, 0, 0, nullptr},
        {&kUbuntu, "kernel < 5.15.1", true, 0, 0, nullptr},
        {&kUbuntu, "kernel > 5.15", false, 0, 0, nullptr},
        {&kCentos, "kernel == 3.10.0", true, 0, 0, nullptr},
        {&kUbuntu, "kernel", true, 0, 0, nullptr},
        {&kUbuntu, "kernel contains 5", false, XEL_E_COND_NOT_ALLOWED, XEL_COND_CONTAINS, nullptr},
        {&kUbuntu, "kernel notcontains 5", false, XEL_E_COND_NOT_ALLOWED, XEL_COND_NOT_CONTAINS, nullptr},
        {&kDebian, "system_type == x64 or system_type == x86", true, 0, 0, nullptr},
        {&kCentos, "system_type == x64 or system_type == x86", true, 0, 0, nullptr},
        {&kCentos, "system_type == X64", false, 0, 0, nullptr},
        {&kDebian, "system_type contains 6", true, 0, 0, nullptr},
        {&kDebian, "system_type notcontains X", false, 0, 0, nullptr},
        {&kDebian, "os_family is linux", true, 0, 0, nullptr},
        {&kDebian, "os_family", true, 0, 0, nullptr},
        {&kDebian, "not os_family", false, 0, 0, nullptr},
        {&kDebian, "not os_family or os_family", true, 0, 0, nullptr},
        {&kDebian, "os_family > Linus", true, 0, 0, nullptr},
        {&kDebian, "os_family <= linux", true, 0, 0, nullptr},
        {&kDebian, "", true, 0, 0, nullptr},
        {&kDebian, " \t ", true, 0, 0, nullptr},
        {&kCentos, "( os is CentOS ) and kernel < 3.10", false, 0, 0, nullptr},
        {&kCentos, "( os is CentOS ) and kernel < 3.11", true, 0, 0, nullptr},
        {&kCentos, "(os is Ubuntu or os is CentOS) and (kernel >= 3 and system_type == x86)", true, 0, 0, nullptr},
        {&kCentos, "( ( os is CentOS ) )", true, 0, 0, nullptr},
        {&kDebian, "os_family == \"li(nux\"", false, 0, 0, nullptr},
        {&kDebian, "( os_family != \"(\" )", true, 0, 0, nullptr},
        // Strictly left to right: "true or x and false" is (true or ...) = true at the "or".
        {&kDebian, "os_family or os is Ubuntu and os is Ubuntu", true, 0, 0, nullptr},
        {&kDebian, "os is Ubuntu or os_family and os is Ubuntu", false, 0, 0, nullptr},
        // A false term before "and" ends the expression: the rest is never looked at.
        {&kDebian, "os is Ubuntu and no_such_variable is 1", false, 0, 0, nullptr},
        {&kDebian, "os is Ubuntu and ( unclosed", false, 0, 0, nullptr},
        {&kDebian, "os_family or no_such_variable", true, 0, 0, nullptr},
        {&kDebian, "os_family and no_such_variable", false, XEL_E_COND_VARIABLE, 0, "no_such_variable"},
        // Errors.
        {&kDebian, "os==CentOS", false, XEL_E_COND_VARIABLE, 0, "os==CentOS"},
        {&kDebian, "os_family is 'Linux", false, XEL_E_COND_QUOTE, 0, nullptr},
        {&kDebian, "os_family is \"Linux", false, XEL_E_COND_QUOTE, 0, nullptr},
        {&kDebian, "( os_family is Linux", false, XEL_E_COND_GROUP, 0, nullptr},
        {&kDebian, "os_family resembles Linux", false, XEL_E_COND_OPERATOR, 0, "resembles"},
        {&kDebian, "os_family is Linux xor os_family", false, XEL_E_COND_OPERATOR, 0, "xor"},
        {&kDebian, "os_family is Linux is Linux", false, XEL_E_COND_NOT_ALLOWED, 0, "is"},
        {&kDebian, "not os_family is Linux", false, XEL_E_COND_SYNTAX, 0, nullptr},
        {&kDebian, "not", false, XEL_E_COND_SYNTAX, 0, nullptr},
        {&kDebian, "os_family is", false, XEL_E_COND_SYNTAX, 0, nullptr},
        {&kDebian, "os_family and", false, XEL_E_COND_SYNTAX, 0, nullptr},
        {&kDebian, "( )", false, XEL_E_COND_SYNTAX, 0, nullptr},
    };
    for (const Case& c : cases) {
        Use(*c.machine);
        XelErrorInfo error;
        // The stale error makes each check prove that a non-blank evaluation overwrites the error
        // info, even on success.
        error.Set(99, 9, "stale");
        const bool blank = std::string(c.text).find_first_not_of(" \t") == std::string::npos;
        EXPECT_EQ(EvaluateCondition(c.text, &error), c.result) << c.machine->label << ": " << c.text;
        // A blank text only returns true and never touches the error info.
        if (blank) {
            EXPECT_EQ(error.m_nCode, 99) << "a blank condition leaves the error info alone";
            continue;
        }
        EXPECT_EQ(error.m_nCode, c.code) << c.machine->label << ": " << c.text << " -> " << error.m_szText;
        // A zero subcode in a case means the subcode is not checked.
        if (c.sub != 0) {
            EXPECT_EQ(error.m_nSubCode, c.sub) << c.text;
        }
        if (c.errText != nullptr) {
            EXPECT_STREQ(error.m_szText, c.errText) << c.text;
        }
    }
}

TEST_F(ConditionTest, NullTextAndNoErrorInfo) {
    Use(kDebian);
    // Null text counts as true, and a null error pointer is accepted.
    EXPECT_TRUE(EvaluateCondition(nullptr, nullptr));
    EXPECT_TRUE(EvaluateCondition("os is debian", nullptr));
    // A syntax error still returns false when there is nowhere to report it.
    EXPECT_FALSE(EvaluateCondition("os ==", nullptr));
}

TEST_F(ConditionTest, GroupsNestOnlySoDeep) {
    Use(kDebian);
    // Builds, for example, "((os_family))" for depth 2.
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '(') + "os_family" + std::string(static_cast<size_t>(depth), ')');
    };
    XelErrorInfo error;
    EXPECT_TRUE(EvaluateCondition(nested(kXelConditionMaxDepth).c_str(), &error)) << error.m_nCode;
    // One group deeper than kXelConditionMaxDepth fails with XEL_E_COND_SYNTAX.
    EXPECT_FALSE(EvaluateCondition(nested(kXelConditionMaxDepth + 1).c_str(), &error));
    EXPECT_EQ(error.m_nCode, XEL_E_COND_SYNTAX);
    // A very deep nesting also evaluates to false.
    EXPECT_FALSE(EvaluateCondition(nested(100000).c_str(), &error));
}

// The same conditions against this machine's own identification, when it is Debian.
TEST(ConditionLive, ThisDebianMachine) {
    std::ifstream release("/etc/os-release");
    std::string all((std::istreambuf_iterator<char>(release)), std::istreambuf_iterator<char>());
    // The test runs only if os-release has an "ID=debian" line, either at the start or after a
    // newline.
    if (all.find("\nID=debian") == std::string::npos && all.rfind("ID=debian", 0) != 0) {
        GTEST_SKIP() << "not a Debian machine";
    }
    // No fixture runner is installed here, so the forgotten facts are read from the real machine.
    CXelSystem::GetInstance().ForgetFacts();
    XelErrorInfo error;
    EXPECT_TRUE(EvaluateCondition("os_like is debian", &error));
    EXPECT_TRUE(EvaluateCondition("os is Debian and kernel > 2.6", &error));
    EXPECT_FALSE(EvaluateCondition("os is Ubuntu", &error));
    // The last call was false, yet it reported no error, so the code is 0.
    EXPECT_EQ(error.m_nCode, 0);
    CXelSystem::GetInstance().ForgetFacts();
}

}  // namespace
