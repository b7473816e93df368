// The decoy scanner's action against a writer: the script an interpreter's
// command line names, the path text of the virus-log row, and what a hit does
// with the writing process and its program file under each option set, with
// a stand-in q8mdd on a socket in the test's folder and real child processes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/gxengine_core.h"
#include "filemon/logger.h"
#include "filemon/netdbaccess.h"
#include "filemon/tests/fake_q8mdd.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;
using q8test::FakeDaemon;

// argv as /proc/<pid>/cmdline holds it.
std::string CommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        out += a;
        out += '\0';
    }
    return out;
}

TEST(DecoyScript, NamedByTheInterpretersCommandLine) {
    struct Case {
        const char* program;
        std::vector<std::string> argv;
        const char* script;
    };
    // Names that are files as the process would see them.
    const std::set<std::string> files = {"/tmp/enc.py", "x.py", "s.sh", "ignore", "errexit", "lib", "lib.rb",
                                         "app.rb", "x.pl", "-", "other.sh"};
    const Case cases[] = {
        {"/usr/bin/python3", {"python3", "/tmp/enc.py"}, "/tmp/enc.py"},
        {"/usr/bin/python3.11", {"/usr/bin/python3", "-u", "x.py", "a"}, "x.py"},
        {"/usr/bin/python3.11 (deleted)", {"python3", "x.py"}, "x.py"},
        {"/usr/bin/python3", {"python3", "-W", "ignore", "x.py"}, "x.py"},  // the option's argument
        {"/usr/bin/python3", {"python3", "-Wignore", "x.py"}, "x.py"},
        {"/usr/bin/python3", {"python3", "-Xfrozen_modules=off", "x.py"}, "x.py"},
        {"/usr/bin/python3", {"python3", "-c", "open('x.py')", "x.py"}, ""},
        {"/usr/bin/python3", {"python3", "-Bc", "code", "x.py"}, ""},
        {"/usr/bin/python3", {"python3", "-m", "enc", "x.py"}, ""},
        {"/usr/bin/python3", {"python3", "-", "x.py"}, ""},  // the script from standard input
        {"/usr/bin/python3", {"python3"}, ""},
        {"/usr/bin/python3", {"python3", "no-such.py", "x.py"}, "x.py"},
        {"/usr/bin/python3", {"python3", "", "x.py"}, "x.py"},
        {"/usr/bin/dash", {"sh", "-c", "dd of=x.py"}, ""},
        {"/usr/bin/dash", {"sh", "-xc", "s.sh"}, ""},
        {"/usr/bin/dash", {"sh", "-e", "s.sh"}, "s.sh"},
        {"/usr/bin/bash", {"bash", "-o", "errexit", "s.sh"}, "s.sh"},
        {"/usr/bin/bash", {"bash", "--norc", "s.sh"}, "s.sh"},
        {"/usr/bin/bash", {"bash", "--", "s.sh"}, "s.sh"},
        {"/usr/bin/bash", {"bash", "--", "not-a-file", "other.sh"}, ""},
        {"/usr/bin/perl", {"perl", "-e", "print", "x.pl"}, ""},
        {"/usr/bin/perl", {"perl", "-ne", "print", "x.pl"}, ""},
        {"/usr/bin/perl", {"perl", "-MEnglish", "x.pl"}, "x.pl"},  // a module name, not -E
        {"/usr/bin/perl5.36", {"perl", "-I", "lib", "x.pl"}, "x.pl"},
        {"/usr/bin/ruby", {"ruby", "-r", "lib.rb", "app.rb"}, "app.rb"},
        {"/usr/bin/ruby", {"ruby", "-e", "x", "app.rb"}, ""},
        // Not interpreters: their arguments are never scripts.
        {"/usr/bin/dd", {"dd", "of=x.py", "x.py"}, ""},
        {"/tmp/python-evil", {"python-evil", "x.py"}, ""},
        {"/tmp/w/writer", {"writer", "/tmp/enc.py"}, ""},
    };
    const auto isFile = [&](const std::string& s) { return files.count(s) != 0; };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.argv) line += a + " ";
        EXPECT_EQ(c.script, DS_ScriptArgument(c.program, CommandLine(c.argv), isFile)) << c.program << ": " << line;
    }
    // A command line cut short (no NUL after the last argument) still names it.
    EXPECT_EQ("x.py", DS_ScriptArgument("/usr/bin/python3", std::string("python3\0x.py", 12), isFile));
    // Only so many arguments are looked at.
    std::vector<std::string> many = {"python3"};
    many.insert(many.end(), 200, "-u");
    many.push_back("x.py");
    EXPECT_EQ("", DS_ScriptArgument("/usr/bin/python3", CommandLine(many), isFile));
}

TEST(DecoyReport, RowPathNamesProgramScriptOrDecoy) {
    struct Case {
        const char* what;
        bool known;
        std::string program, script, decoy;
        std::string expected;
    };
    const std::string longScript = "/" + std::string(DECOY_REPORT_PATH_MAX, 's');
    const Case cases[] = {
        {"program", true, "/tmp/w/writer", "", "/root/1_2/abcdef.jpg", "/tmp/w/writer"},
        {"interpreter", true, "/usr/bin/python3.11", "/home/u/enc.py", "/root/1_2/abcdef.jpg",
         "/usr/bin/python3.11 (script: /home/u/enc.py)"},
        {"writer gone", false, "", "", "/root/1_2/abcdef.jpg", "unknown (decoy file: /root/1_2/abcdef.jpg)"},
        {"writer gone, no decoy", false, "", "", "", "unknown"},
        {"script too long for a row", true, "/usr/bin/python3", longScript, "", "/usr/bin/python3"},
    };
    for (const Case& c : cases) {
        SDecoyWriter w;
        w.bProgramKnown = c.known;
        w.strProgram = c.program;
        w.strScript = c.script;
        w.strDecoyFile = c.decoy;
        EXPECT_EQ(c.expected, DS_ReportedPath(w)) << c.what;
    }
}

std::string Text(const std::string& body, size_t offset, size_t size) {
    const std::string field = body.substr(offset, size);
    return field.substr(0, field.find('\0'));
}

class DecoyCleanTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::GetDecoyScanLogger()->SetLog(m_tmp.path(), FB_LOG_DECOY_SCAN_NAME, 8, 10);
        CLogger::GetDecoyVirusLogger()->SetLog(m_tmp.path(), FB_LOG_DECOY_VIRUS_NAME, 8, 10);
        CLogger::GetInstance()->SetLog(m_tmp.path(), "self", 8, 10);
    }
    void TearDown() override { CFanotifyDecoyScanner::GetInstance()->DS_SetCureOptions(0, 0, 0); }

    q8test::TempDir m_tmp;
};

// A child that waits to be ended (or, ignoring SIGTERM, to be killed); reaped
// at the end. The constructor returns once the child's signal set-up is done.
struct Waiter {
    pid_t pid = -1;
    explicit Waiter(bool bIgnoreTerm = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (bIgnoreTerm) (void)signal(SIGTERM, SIG_IGN);
            (void)!write(fds[1], "r", 1);
            for (;;) pause();
        }
        (void)close(fds[1]);
        char c;
        (void)!read(fds[0], &c, 1);
        (void)close(fds[0]);
    }
    ~Waiter() {
        if (pid > 0) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
    }
};

// Programs a user could have put where they are: root's in a folder others
// may write, root's that others may write, a user's. (A system program, kept,
// needs root-only folders from "/" down, which the test's temporary folder
// need not have: the rule is checked on its own, and kept programs end to end.)
TEST_F(DecoyCleanTest, HitEndsTheWriterAndRemovesItsProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "program owners need root";
    FakeDaemon daemon(m_tmp / "q8.sock");
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    const std::string decoy = "/root/10_20/abcdef.jpg";
    enum class Writer { kRunning, kGone, kMonitor };
    enum class Program { kUsers, kRootsInPublicFolder, kRootsGroupWritable };
    struct Case {
        const char* what;
        Writer writer;
        Program program;
        const char* script;
        int cure, kill, quarantine, copyReply;
        bool ended, kept;
        std::vector<int> requests;
        const char* row;  // path text; "P" stands for the program
        int type;
        bool ignoresTerm = false;  // the writer ignores SIGTERM and must be killed
    };
    const Case cases[] = {
        {"root's program in a sticky world-writable folder", Writer::kRunning, Program::kRootsInPublicFolder, "", 1,
         1, 1, 0, true, false, {150, 148, 152}, "P", VIRUS_LOG_CLEANED},
        {"root's group-writable interpreter", Writer::kRunning, Program::kRootsGroupWritable, "/home/u/enc.py", 1, 1,
         1, 0, true, false, {150, 148, 152}, "P (script: /home/u/enc.py)", VIRUS_LOG_CLEANED},
        {"user program", Writer::kRunning, Program::kUsers, "", 1, 1, 1, 0, true, false, {150, 148, 152}, "P",
         VIRUS_LOG_CLEANED},
        {"user program ignoring SIGTERM", Writer::kRunning, Program::kUsers, "", 1, 1, 1, 0, true, false,
         {150, 148, 152}, "P", VIRUS_LOG_CLEANED, true},
        {"user program, no copy", Writer::kRunning, Program::kUsers, "", 1, 1, 1, -1, true, true,
         {150, 150, 150, 148}, "P", VIRUS_LOG_NOT_CLEANABLE},
        {"user program, no quarantine", Writer::kRunning, Program::kUsers, "", 1, 1, 0, 0, true, false, {148, 152},
         "P", VIRUS_LOG_CLEANED},
        {"cure off", Writer::kRunning, Program::kUsers, "", 0, 1, 1, 0, false, true, {148}, "P", VIRUS_LOG_CURE_OFF},
        {"kill off", Writer::kRunning, Program::kRootsInPublicFolder, "", 1, 0, 1, 0, false, false, {150, 148, 152},
         "P", VIRUS_LOG_CLEANED},
        {"writer gone", Writer::kGone, Program::kUsers, "", 1, 1, 1, 0, false, true, {148},
         "unknown (decoy file: /root/10_20/abcdef.jpg)", VIRUS_LOG_NOT_CLEANABLE},
        {"the monitor itself", Writer::kMonitor, Program::kUsers, "", 1, 1, 1, 0, false, true, {148}, "P",
         VIRUS_LOG_CURE_OFF},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The program: a file of this test, never one of the machine.
        const std::string dir = m_tmp / ("prog" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string program = dir + "/writer";
        q8test::WriteFile(program, "#!/bin/true\n");
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        if (c.program == Program::kUsers) {
            ASSERT_EQ(0, chown(program.c_str(), 1234, 1234));
        }
        if (c.program == Program::kRootsInPublicFolder) {
            ASSERT_EQ(0, chmod(dir.c_str(), 01777));
        }
        if (c.program == Program::kRootsGroupWritable) {
            ASSERT_EQ(0, chmod(program.c_str(), 0775));
        }
        s->DS_SetCureOptions(c.cure, c.kill, c.quarantine);
        daemon.SetQuarantineReply(c.copyReply);

        Waiter child(c.ignoresTerm);
        ASSERT_GT(child.pid, 0);
        SDecoyWriter w;
        w.strDecoyFile = decoy;
        if (c.writer != Writer::kGone) {
            w.nPid = c.writer == Writer::kMonitor ? getpid() : child.pid;
            w.pidfd.reset(PidfdOpen(w.nPid));
            ASSERT_TRUE(w.pidfd);
            w.strProgram = program;
            w.bProgramKnown = true;
            ASSERT_EQ(0, stat(program.c_str(), &w.stProgram));
            w.strScript = c.script;
        }
        q8::UniqueFd childFd(PidfdOpen(child.pid));
        ASSERT_TRUE(childFd);

        bool done = false;
        (void)s->DS_CleanFile(w, done);
        EXPECT_TRUE(done);
        // Ended: the child's pidfd turns readable when it exits (a generous bound,
        // not a pause); not ended: it is still running now.
        pollfd p {childFd.get(), POLLIN, 0};
        const int nExited = poll(&p, 1, c.ended ? 5000 : 0);
        EXPECT_EQ(c.ended ? 1 : 0, nExited);
        if (nExited == 1) {
            int status = 0;
            ASSERT_EQ(child.pid, waitpid(child.pid, &status, 0));
            child.pid = -1;
            // SIGTERM, or SIGKILL for one that ignores it; never the test's own kill.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (c.ignoresTerm ? SIGKILL : SIGTERM)) << status;
        }
        struct stat st {};
        EXPECT_EQ(c.kept, lstat(program.c_str(), &st) == 0);

        const auto requests = daemon.TakeRequests();
        std::vector<int> types;
        for (const auto& [type, body] : requests) types.push_back(type);
        EXPECT_EQ(c.requests, types);
        for (const auto& [type, body] : requests) {
            if (type == 150) {
                EXPECT_EQ(program, Text(body, 1028, 4096));
            }
            if (type != 148) continue;
            std::string row = c.row;
            if (row.rfind("P", 0) == 0) row = program + row.substr(1);
            EXPECT_EQ(DECOY_DETECTION_NAME, Text(body, 0, 1024));
            EXPECT_EQ(row, Text(body, 1024, 4096));
            int32_t type4 = 0;
            std::memcpy(&type4, body.data() + 5120, 4);
            EXPECT_EQ(c.type, type4);
        }
    }
}

}  // namespace
