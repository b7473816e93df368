/*
 * Tests the Linux process and installed-program collectors. ParseProcStat and JoinCommandLine are
 * checked on literal /proc text. The processes class runs once over the live /proc with a spawned
 * program whose name holds parentheses, and once over a fixture /proc set through the static
 * SetProcRoot, which is reset to nullptr afterwards. The programs class runs over a dpkg status
 * file given through SetDpkgStatusPath and over the rpm library loaded from XEL_FAKE_RPM, and its
 * cells are read back either raw or printed as CSV.
 */
#include "report/collector/process_classes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "report/base/system.h"
#include "report/base/tests/test_util.h"
#include "report/collector/context.h"
#include "report/collector/print_writer.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace {

const XelClassRow kProcessesRow = {0, "Tasks.Processes", 0x410, 0, 0, 0, CXelLinuxProcessesClass::Create};
const XelClassRow kProgramsRow = {0, "Programs", 0x800, 0, 0, 0, CXelLinuxProgramsClass::Create};

// Column indices in the processes report used by the checks.
enum { kName = 0, kAttributes = 1, kPid = 2, kPpid = 3, kPriority = 4, kNice = 5, kCpuTime = 8, kUser = 11, kCommand = 13 };

// "<none>" for a cell that holds nothing, "<error>" for an error cell.
std::string CellText(CXelReport* report, int32_t row, int32_t column) {
    uint32_t length = 0;
    bool error = false;
    if (report->GetCellData(row, column, &length, &error) == nullptr || length == 0) return "<none>";
    if (error) return "<error>";
    _CXelVariant v;
    if (!report->FormatCell(row, column, v, 0) || !v.IsString()) return "<none>";
    return reinterpret_cast<const char*>(v.m_data.p);
}

int32_t RowOfPid(CXelReport* report, uint32_t pid) {
    for (int32_t i = 0; i < report->GetRowCount(); ++i) {
        uint32_t length = 0;
        const void* data = report->GetCellData(i, kPid, &length);
        // The process id is stored as a 4-byte unsigned cell; the scan is linear and gives -1 when
        // no row matches.
        if (data != nullptr && length == 4 && *static_cast<const uint32_t*>(data) == pid) return i;
    }
    return -1;
}

// Prints the class to a temporary file and returns all its text, or "" when no file can be made.
std::string Printed(CXelClass* cls, uint32_t flags) {
    FILE* f = tmpfile();
    if (f == nullptr) return "";
    PrintClass(cls, flags, f);
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

TEST(ProcStat, NameRunsToTheLastParenthesis) {
    // Fields from the state up to field 40 of a stat line; field 41, the scheduling policy, is not
    // in it.
    const std::string tail =
        " S 1 100 100 0 -1 4194368 10 0 0 0 250 150 0 0 20 -5 1 0 4200 12345678 300 18446744073709551615 1 1 0 0 0 0 0 "
        "0 0 0 0 17 3 0 0";
    struct Case {
        std::string text;
        int result;
        const char* name;
        int64_t policy;
    } const cases[] = {
        {"42 (a) (b)" + tail, 0, "a) (b", -1},
        {"42 (sleep)" + tail + " 0 0 0", 0, "sleep", 0},
        {"42 ()" + tail + " 1", 0, "", 1},
        {"43 (sleep)" + tail, 1, "", -1},   // another process's line
        {"42(sleep)" + tail, 1, "", -1},    // no " (" after the id
        {"42 (sleep" + tail, 2, "", -1},    // the name never ends
        {"42 (sleep) S 1 2 3", 3, "", -1},  // too few fields
        {"42 (x) SS 1" + tail, 3, "", -1},  // the state is one letter
        {"", 1, "", -1},
    };
    // The name runs to the last ')', so "(a) (b)" gives "a) (b"; policy is -1 when absent, " 0 0
    // 0" gives 0 and " 1" gives 1; results are 1 for a wrong id or no " (", 2 for a name with no
    // ')', 3 for too few fields or a longer state.
    for (const Case& c : cases) {
        XelProcStat st;
        EXPECT_EQ(ParseProcStat(c.text, "42", st), c.result) << c.text;
        if (c.result != 0) continue;
        EXPECT_EQ(st.name, c.name);
        EXPECT_EQ(st.state, 'S');
        EXPECT_EQ(st.ppid, 1);
        EXPECT_EQ(st.session, 100);
        EXPECT_EQ(st.flags, 4194368u);
        // utime 250 plus stime 150.
        EXPECT_EQ(st.utime + st.stime, 400u);
        EXPECT_EQ(st.priority, 20);
        EXPECT_EQ(st.nice, -5);
        EXPECT_EQ(st.startTime, 4200u);
        EXPECT_EQ(st.vsize, 12345678u);
        EXPECT_EQ(st.rss, 300u);
        EXPECT_EQ(st.policy, c.policy);
    }
    EXPECT_EQ(ProcStateName('R'), "running");
    EXPECT_EQ(ProcStateName('I'), "idle");
    EXPECT_EQ(ProcStateName('W'), "paging");
    // Unknown state letters are shown in brackets.
    EXPECT_EQ(ProcStateName('Q'), "[Q]");
}

TEST(ProcStat, CommandLineArgumentsAreJoinedAndQuoted) {
    using namespace std::string_literals;
    struct Case {
        std::string raw;
        const char* line;
    } const cases[] = {
        {"/bin/sleep\0"s "30\0"s, "/bin/sleep 30"},
        {"/tmp/a) (b\0"s "30\0\0"s, "\"/tmp/a) (b\" 30"},
        {"echo\0"s "it's\0"s "say \"hi\"\0"s, "echo \"it's\" 'say \"hi\"'"},
        {"a\0\0"s "b\0"s, "a  b"},  // an empty argument keeps its place
        {"single"s, "single"},
    };
    // Arguments are NUL-separated and joined with blanks; trailing NULs add nothing but an inner
    // empty argument keeps an extra blank; an argument with blanks, parentheses or a single quote
    // gets double quotes, one holding a double quote gets single quotes.
    for (const Case& c : cases) EXPECT_EQ(JoinCommandLine(c.raw), c.line);
}

TEST(ProcessesClass, RealProcessWithParenthesesInItsName) {
    xeltest::TempDir dir;
    const std::string copy = dir.file("a) (b");
    // The copy of sleep gets a name holding ") (" so the kernel's comm and stat name show it.
    ASSERT_EQ(system(("cp /bin/sleep '" + copy + "'").c_str()), 0);
    char* const argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait until the kernel shows the new program's name and the program has
    // gone to sleep (on a busy machine it may still be starting up).
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    // Polls at most 500 times 10 ms, about five seconds, until comm shows the new name and the
    // state after the last ')' is S; the test goes on even if neither appears.
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(comm);
        std::string name;
        std::getline(f, name);
        std::ifstream s(stat);
        std::string line;
        std::getline(s, line);
        const size_t close = line.rfind(')');
        if (name == "a) (b" && close != std::string::npos && line.compare(close, 4, ") S ") == 0) break;
        usleep(10000);
    }
    CXelContext ctx(1);
    CXelLinuxProcessesClass processes(&ctx, &kProcessesRow);
    // Collects while the child still sleeps, then kills and reaps it before checking.
    processes.Collect();
    (void)kill(child, SIGKILL);
    (void)waitpid(child, nullptr, 0);

    CXelReport* r = processes.GetReport();
    const int32_t row = RowOfPid(r, static_cast<uint32_t>(child));
    ASSERT_GE(row, 0);
    // (Other processes of a busy machine may end while they are read: only
    // this one's row must be whole.)
    for (int32_t column = 0; column < r->GetColumnCount(); ++column) {
        uint32_t length = 0;
        bool isError = false;
        (void)r->GetCellData(row, column, &length, &isError);
        EXPECT_FALSE(isError) << "column " << column;
    }
    EXPECT_EQ(CellText(r, row, kName), "a) (b");
    // The path is quoted because it holds blanks and parentheses.
    EXPECT_EQ(CellText(r, row, kCommand), "\"" + copy + "\" 30");
    // The spawned program's parent is this test process.
    EXPECT_EQ(CellText(r, row, kPpid), std::to_string(getpid()));
    // The expected name "root" requires the test to run as root.
    EXPECT_EQ(CellText(r, row, kUser), "root");
    EXPECT_EQ(CellText(r, row, kAttributes).rfind("sleeping", 0), 0u) << CellText(r, row, kAttributes);
    // Rows come sorted by process id.
    for (int32_t i = 1; i < r->GetRowCount(); ++i) {
        uint32_t a = 0, b = 0, length = 0;
        a = *static_cast<const uint32_t*>(r->GetCellData(i - 1, kPid, &length));
        b = *static_cast<const uint32_t*>(r->GetCellData(i, kPid, &length));
        // Strictly increasing, so no process id appears twice.
        ASSERT_LT(a, b);
    }
    // A kernel thread (when this machine shows one) has no command line.
    for (int32_t i = 0; i < r->GetRowCount(); ++i) {
        if (CellText(r, i, kName) != "kthreadd") continue;
        EXPECT_EQ(CellText(r, i, kCommand), "<none>");
    }
}

// A /proc of fixture processes.
void WriteProcess(const xeltest::TempDir& root, const std::string& pid, const std::string& stat, const std::string& cmdline,
                  const std::string& status) {
    // mkdir fails if the folder exists, so each pid is written once per root; stat and status are
    // left out when empty, while cmdline is always written.
    ASSERT_EQ(mkdir(root.file(pid).c_str(), 0755), 0);
    if (!stat.empty()) root.write(pid + "/stat", stat);
    root.write(pid + "/cmdline", cmdline);
    if (!status.empty()) root.write(pid + "/status", status);
}

TEST(ProcessesClass, FixtureProcessesFillTheirCells) {
    using namespace std::string_literals;
    xeltest::TempDir root;
    const std::string tail =
        " 0 0 0 -1 448 0 0 0 0 250 150 0 0 20 0 1 0 37 0 0 18446744073709551615 0 0 0 0 0 0 0 2147483647 0 1 0 0 17 "
        "1 0 ";
    // Field 41, appended after the tail, is the scheduling policy: 0 for kthreadd and 1 for the rt
    // task.
    WriteProcess(root, "2", "2 (kthreadd) S 0" + tail + "0\n", "", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
    WriteProcess(root, "300", "300 (rt task) R 1" + tail + "1\n", "/usr/bin/rt\0--fast\0"s,
                 "Uid:\t1000\t4242\t1000\t1000\n");
    // A stat line with no ')' after the name.
    WriteProcess(root, "400", "400 (cut", "x\0"s, "");
    WriteProcess(root, "500", "", "", "");  // no stat file at all
    // A "self" folder and a numeric plain file are not processes, so only four rows are made.
    ASSERT_EQ(mkdir(root.file("self").c_str(), 0755), 0);
    root.write("1234", "not a folder");
    // Static: it is reset to nullptr after collecting so later collections read the live /proc.
    CXelLinuxProcessesClass::SetProcRoot(root.path().c_str());
    CXelContext ctx(1);
    CXelLinuxProcessesClass processes(&ctx, &kProcessesRow);
    processes.Collect();
    CXelLinuxProcessesClass::SetProcRoot(nullptr);

    CXelReport* r = processes.GetReport();
    EXPECT_EQ(r->GetErrorCount(), 0);
    ASSERT_EQ(r->GetRowCount(), 4);
    // The kernel thread: no command; policy 0 gives a nice value.
    EXPECT_EQ(CellText(r, 0, kName), "kthreadd");
    EXPECT_EQ(CellText(r, 0, kCommand), "<none>");
    EXPECT_EQ(CellText(r, 0, kNice), "0");
    // A stat priority of 20 shows as 80.
    EXPECT_EQ(CellText(r, 0, kPriority), "80");
    // 250 + 150 = 400 clock ticks show as four seconds.
    EXPECT_EQ(CellText(r, 0, kCpuTime), "0:00:04");
    EXPECT_EQ(CellText(r, 0, kUser), "root");
    EXPECT_EQ(CellText(r, 0, kAttributes), "sleeping forkNoExec superPriv 0x2");  // 448 >> 6 = 7
    // A real-time process: no nice value; the effective user is the owner.
    EXPECT_EQ(CellText(r, 1, kName), "rt task");
    EXPECT_EQ(CellText(r, 1, kNice), "<none>");
    EXPECT_EQ(CellText(r, 1, kCommand), "/usr/bin/rt --fast");
    // Uid's second value, 4242, has no user name, so it shows in brackets.
    EXPECT_EQ(CellText(r, 1, kUser), "[4242]");
    // A stat line cut short and a missing stat file give error cells, the row stays.
    uint32_t length = 0;
    bool error = false;
    ASSERT_NE(r->GetCellData(2, kName, &length, &error), nullptr);
    EXPECT_TRUE(error);
    _CXelVariant v;
    r->GetCell(2, kName, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
    ASSERT_GT(v.m_nSize, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.m_data.p)).rfind("Err=9a2.0x2", 0), 0u)
        << reinterpret_cast<const char*>(v.m_data.p);  // no ')' after the name
    EXPECT_EQ(CellText(r, 2, kCommand), "x");
    EXPECT_EQ(CellText(r, 2, kUser), "root");  // the owner of the stat file
    // A process with no stat file has an error in its parent-id cell and no command.
    ASSERT_NE(r->GetCellData(3, kPpid, &length, &error), nullptr);
    EXPECT_TRUE(error);
    EXPECT_EQ(CellText(r, 3, kCommand), "<none>");

    // A process folder that cannot be listed stops the class with 2464.
    CXelLinuxProcessesClass::SetProcRoot(root.file("missing").c_str());
    processes.Collect();
    CXelLinuxProcessesClass::SetProcRoot(nullptr);
    ASSERT_EQ(processes.GetReport()->GetErrorCount(), 1);
    CXelString8 text;
    processes.GetReport()->GetError(0, text);
    EXPECT_EQ(std::string(text.c_str()).rfind("Err=9a0.0x2,", 0), 0u) << text.c_str();
}

// Records are separated by blank lines; the fixture mixes kept packages with removed ones, one
// with no Package field, a continuation line, a repeated Status field, an unknown status and a
// final record with no line end.
const char kDpkgStatus[] =
    "Package: bash\n"
    "Status: install ok installed\n"
    "Priority: required\n"
    "Architecture: amd64\n"
    "Version: 5.2.15-2+b2\n"
    "Description: GNU Bourne Again SHell\n"
    " with a continuation line: that is no field\n"
    "\n"
    "Package: broken\n"
    "Status: install reinstreq unpacked\n"
    "Version: 2.0\n"
    "\n"
    "Package: oldconf\n"
    "Status: deinstall ok config-files\n"
    "Architecture: amd64\n"
    "Version: 1.0\n"
    "\n"
    "Package: gone\n"
    "Status: purge ok not-installed\n"
    "\n"
    "Status: install ok installed\n"
    "\n"
    "Package: held\n"
    "Status: hold ok half-configured\n"
    "Status: install ok installed\n"
    "Architecture: all\n"
    "Version: 3:1.10\n"
    "\n"
    "Package: odd\n"
    "Status: Install OK Strange-State\n"
    "Architecture: all";  // the last record has no line end

TEST(ProgramsClass, DpkgRecordsGiveRows) {
    // Only bash, broken, held and odd become packages: the config-files and not-installed records
    // and the one with no Package are left out.
    const auto packages = ParseDpkgStatus(kDpkgStatus);
    ASSERT_EQ(packages.size(), 4u);
    struct Expected {
        const char* name;
        const char* version;
        const char* architecture;
        const char* status;
    } const expected[] = {
        {"bash", "5.2.15-2+b2", "amd64", "ii"},
        {"broken", "2.0", "", "iUR"},  // no architecture carried over from bash
        {"held", "3:1.10", "all", "hF"},
        {"odd", "", "all", "i?"},
    };
    // Status is the wanted state (install i, hold h), the current state (installed i, unpacked U,
    // half-configured F, unknown ?) and R for reinstreq; for held the first Status line is kept,
    // and "Install OK" in capitals still gives i.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packages[i].name, expected[i].name);
        EXPECT_EQ(packages[i].version, expected[i].version) << expected[i].name;
        EXPECT_EQ(packages[i].architecture, expected[i].architecture) << expected[i].name;
        EXPECT_EQ(packages[i].status, expected[i].status) << expected[i].name;
    }
    // An empty text and one of only blank lines give no packages.
    EXPECT_TRUE(ParseDpkgStatus("").empty());
    EXPECT_TRUE(ParseDpkgStatus("\n\n\n").empty());
}

TEST(ProgramsClass, DpkgStatusFilePrintsAsCsv) {
    xeltest::TempDir dir;
    const std::string status = dir.write("status", kDpkgStatus);
    // Static path; it is reset to nullptr at the end so later tests read the default file.
    CXelLinuxProgramsClass::SetDpkgStatusPath(status.c_str());
    CXelContext ctx(1);
    CXelLinuxProgramsClass programs(&ctx, &kProgramsRow);
    // In dpkg mode the table has a Status column.
    programs.SetPackageManager(XEL_PM_DPKG);
    programs.Initialize();
    const std::string csv = Printed(&programs, XEL_PRINT_CSV);
    EXPECT_EQ(csv,
              "Name,Version,Architecture,Status\n"
              "bash,5.2.15-2+b2,amd64,ii\n"
              "broken,2.0,,iUR\n"
              "held,3:1.10,all,hF\n"
              "odd,,all,i?\n");

    // A missing status file is the class's error, not an empty success.
    CXelLinuxProgramsClass::SetDpkgStatusPath(dir.file("missing").c_str());
    // Collecting again over a missing file leaves no rows and one error.
    programs.Collect();
    CXelLinuxProgramsClass::SetDpkgStatusPath(nullptr);
    EXPECT_EQ(programs.GetReport()->GetRowCount(), 0);
    EXPECT_EQ(programs.GetReport()->GetErrorCount(), 1);
}

TEST(ProgramsClass, RpmHeadersGiveRows) {
    CXelSystem::GetInstance().GetRpm().LoadFrom(XEL_FAKE_RPM);
    // FAKE_RPM_PUBKEY is set only for Initialize and printing, and removed before the checks.
    setenv("FAKE_RPM_PUBKEY", "1", 1);
    CXelContext ctx(1);
    CXelLinuxProgramsClass programs(&ctx, &kProgramsRow);
    programs.SetPackageManager(XEL_PM_RPM);
    programs.Initialize();
    const std::string csv = Printed(&programs, XEL_PRINT_CSV);
    unsetenv("FAKE_RPM_PUBKEY");
    // No gpg-pubkey row; a missing architecture tag is an error cell (not printed).
    EXPECT_EQ(csv,
              "Name,Version,Architecture\n"
              "bash,5.1.8-4.el9,x86_64\n"
              "openssl-libs,3.0.7-16.el9,\n"
              "zlib,1.2.11,x86_64\n");
    CXelReport* r = programs.GetReport();
    uint32_t length = 0;
    bool error = false;
    // The openssl-libs row's architecture cell is an error cell, printed as empty.
    ASSERT_NE(r->GetCellData(1, 2, &length, &error), nullptr);
    EXPECT_TRUE(error);
}

TEST(ProgramsClass, RpmSelectionHasNoStatus) {
    CXelContext ctx(1);
    CXelLinuxProgramsClass programs(&ctx, &kProgramsRow);
    programs.SetPackageManager(XEL_PM_RPM);
    programs.Initialize();
    // The rpm selection has Architecture but no Status column.
    EXPECT_GE(programs.FindSelected("Architecture"), 0);
    EXPECT_LT(programs.FindSelected("Status"), 0);
    CXelLinuxProgramsClass dpkg(&ctx, &kProgramsRow);
    dpkg.SetPackageManager(XEL_PM_DPKG);
    dpkg.Initialize();
    // A dpkg class gives no selection from GetSelection(false).
    EXPECT_TRUE(dpkg.GetSelection(false) == nullptr);
}

}  // namespace
