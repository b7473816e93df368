// The decoy scanner's action against a writer: the script an interpreter's
// command line names, the path text of the virus-log row, and what a hit does
// with the writing process and its program file under each option set, with
// a stand-in q8mdd on a socket in the test's folder and real child processes.

#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/decoy_handler_internal.h"
#include "filemon/decoy_open_watch.h"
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

std::string ReadWhole(const std::string& strPath) {
    std::string text;
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// An exec's mark is taken from the address fields of stat (26-28, 48-51,
// counted past a name that may hold blanks and parentheses) and the command
// line; a stat text cut before them marks nothing.
TEST(DecoyExec, PrintTakesTheAddressFieldsAndTheCommandLine) {
    std::string stat = "42 (a) (b c) S";
    for (int nField = 4; nField <= 52; ++nField) stat += " " + std::to_string(nField * 10);
    const std::string line = CommandLine({"python3", "x.py"});
    EXPECT_EQ("260 270 280 480 490 500 510 \n" + line, DS_ExecPrint(stat + "\n", line));
    EXPECT_NE(DS_ExecPrint(stat, line), DS_ExecPrint(stat, CommandLine({"python3", "y.py"})));
    EXPECT_EQ("", DS_ExecPrint(stat.substr(0, stat.find(" 490")), line));  // cut
    EXPECT_EQ("", DS_ExecPrint("42 (a", line));
    std::string bad = stat;
    bad.replace(bad.find(" 270"), 4, " -27");
    EXPECT_EQ("", DS_ExecPrint(bad, line));
}

// A process that execs the very program with the very same arguments and
// environment is marked anew: the new address space is placed elsewhere.
TEST(DecoyExec, AnExecOfTheSameProgramAndArgumentsChangesThePrint) {
    if (ReadWhole("/proc/sys/kernel/randomize_va_space").rfind('0', 0) == 0) GTEST_SKIP() << "no address randomisation";
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    const char* kAgain = "read x; exec /bin/sh -c \"$Q8_AGAIN\"";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(gate[0], 0);
        setenv("Q8_AGAIN", kAgain, 1);
        execl("/bin/sh", "/bin/sh", "-c", kAgain, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(gate[0]);
    const std::string strProc = "/proc/" + std::to_string(pid);
    const auto Print = [&] { return DS_ExecPrint(ReadWhole(strProc + "/stat"), ReadWhole(strProc + "/cmdline")); };
    std::string first;
    for (int i = 0; i < 500 && ReadWhole(strProc + "/cmdline") != CommandLine({"/bin/sh", "-c", kAgain}); ++i)
        usleep(10000);
    first = Print();
    ASSERT_NE("", first);
    usleep(50000);
    EXPECT_EQ(first, Print());  // no exec, no change
    ASSERT_EQ(1, write(gate[1], "\n", 1));
    // (Until the exec is over: its command line is empty while it is made.)
    std::string after = first;
    for (int i = 0; i < 500; ++i) {
        usleep(10000);
        after = Print();
        if (after != first && ReadWhole(strProc + "/cmdline") == CommandLine({"/bin/sh", "-c", kAgain})) break;
    }
    EXPECT_NE(first, after);
    EXPECT_EQ(CommandLine({"/bin/sh", "-c", kAgain}), ReadWhole(strProc + "/cmdline"));  // the same text
    close(gate[1]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The program a dynamic loader runs is the first argument past the loader's
// own options (those that take a value skip it); the rest is the program's.
TEST(DecoyLoader, ProgramIsTheFirstArgumentPastTheLoadersOptions) {
    struct Case {
        std::vector<std::string> argv;
        int program;  // its index in argv, -1 for none
    } cases[] = {
        {{"/lib64/ld-linux-x86-64.so.2", "/home/a/bin/enc", "x"}, 1},
        {{"ld.so", "--library-path", "/home/a/lib", "--preload", "/home/a/p.so", "enc", "--list"}, 5},
        {{"ld.so", "--inhibit-cache", "--argv0", "bash", "./enc"}, 4},
        {{"ld.so", "--audit", "a.so", "--inhibit-rpath", "x", "--glibc-hwcaps-mask", "m", "--glibc-hwcaps-prepend",
          "p", "--verify", "enc"},
         10},
        {{"ld.so", "--unknown", "enc"}, 1},  // the loader takes it for the program, and so do we
        {{"ld.so"}, -1},
        {{"ld.so", "--library-path"}, -1},
        {{"ld.so", "--list", ""}, -1},
    };
    for (const Case& c : cases) {
        const std::string line = CommandLine(c.argv);
        size_t at = std::string::npos;
        if (c.program >= 0) {
            at = 0;
            for (int i = 0; i < c.program; ++i) at += c.argv[i].size() + 1;
        }
        EXPECT_EQ(at, decoy_detail::LoaderProgramArgument(line)) << c.argv.size() << " " << c.argv.back();
    }
    // Past the arguments looked at: none.
    std::vector<std::string> many{"ld.so"};
    for (size_t i = 0; i < decoy_detail::kLoaderArgsMax; ++i) many.push_back("--verify");
    many.push_back("enc");
    EXPECT_EQ(std::string::npos, decoy_detail::LoaderProgramArgument(CommandLine(many)));
}

// The program a loader runs is told from the files its process maps for
// running code, by their owners: the command line only chooses among hers.
TEST(DecoyLoader, ProgramIsHerFileTheProcessMapsNeverAFileItNamesOnly) {
    constexpr uid_t kHer = 1500;
    // A maps text of a loader's process: the loader (inode 10, the exe),
    // libc (30), root's python3 (40), her program (20, a program), her
    // library (21, not one), her document mapped for reading only (50).
    const auto Line = [](const char* range, const char* perms, unsigned ino, const std::string& path) {
        return std::string(range) + " " + perms + " 00001000 fd:01 " + std::to_string(ino) +
               std::string(26 - std::to_string(ino).size(), ' ') + path + "\n";
    };
    const std::string kLoader = Line("7f0000001000-7f0000002000", "r-xp", 10, "/usr/lib/ld-linux-x86-64.so.2");
    const std::string kLibc = Line("7f0000011000-7f0000012000", "r-xp", 30, "/usr/lib/libc.so.6");
    const std::string kPython = Line("7f0000021000-7f0000022000", "r-xp", 40, "/usr/bin/python3");
    const std::string kHers = Line("55aa00001000-55aa00002000", "r-xp", 20, "/home/alice/bin/enc");
    const std::string kHerLib = Line("7f0000031000-7f0000032000", "r-xp", 21, "/home/alice/lib/p.so");
    const std::string kHerDoc = Line("7f0000041000-7f0000042000", "r--s", 50, "/home/alice/doc.txt");
    const std::string kAnon = "7f0000051000-7f0000052000 rwxp 00000000 00:00 0 \n7ffd00001000-7ffd00002000 r-xp "
                              "00000000 00:00 0                          [vdso]\n";
    const std::set<unsigned> hers{20, 21, 50, 60, 70, 71}, programs{20, 40, 60, 70, 71};
    const auto Id = [](unsigned ino) { return SDecoyFileId{makedev(0xfd, 1), ino}; };
    struct Case {
        const char* what;
        std::string maps;
        std::optional<unsigned> told;  // the file the command line names
        bool bToldAlone;
        unsigned exe;
        decoy_detail::ELoaded eWant;
        unsigned want;         // its inode
        const char* wantPath;  // as its mapping shows it
    } cases[] = {
        {"hers beside libc, the command line naming libc", kLoader + kHers + kLibc, 30, true, 10,
         decoy_detail::ELoaded::kFound, 20, "/home/alice/bin/enc"},
        {"hers beside libc, the command line naming a file not mapped", kLoader + kLibc + kHers, 99, true, 10,
         decoy_detail::ELoaded::kFound, 20, "/home/alice/bin/enc"},
        {"her library mapped first, her program after it", kLoader + kLibc + kHers + kHerLib, std::nullopt, true, 10,
         decoy_detail::ELoaded::kFound, 20, "/home/alice/bin/enc"},
        {"her library before her program by address", kLoader + kHerLib + kLibc + kHers + kAnon, std::nullopt, true,
         10, decoy_detail::ELoaded::kFound, 20, "/home/alice/bin/enc"},
        {"the command line choosing her library among hers", kLoader + kHers + kHerLib, 21, true, 10,
         decoy_detail::ELoaded::kFound, 21, "/home/alice/lib/p.so"},
        {"her library alone", kLoader + kLibc + kHerLib, 30, true, 10, decoy_detail::ELoaded::kFound, 21,
         "/home/alice/lib/p.so"},
        {"none of hers, the loader asked to run python3", kLoader + kLibc + kPython + kHerDoc, 40, true, 10,
         decoy_detail::ELoaded::kFound, 40, "/usr/bin/python3"},
        {"none of hers, her own loader asked to run python3", kLoader + kLibc + kPython, 40, false, 10,
         decoy_detail::ELoaded::kNone, 0, nullptr},
        {"none of hers, nothing told", kLoader + kLibc + kPython, std::nullopt, true, 10,
         decoy_detail::ELoaded::kNone, 0, nullptr},
        {"none of hers, the command line naming the loader", kLoader + kLibc, 10, true, 10,
         decoy_detail::ELoaded::kNone, 0, nullptr},
        {"her document mapped for reading is no program", kLoader + kLibc + kHerDoc + kAnon, std::nullopt, true, 10,
         decoy_detail::ELoaded::kNone, 0, nullptr},
        {"her copy of the loader runs her program", Line("7f0000001000-7f0000002000", "r-xp", 60, "/home/alice/myld.so") +
             kHers + kLibc, 30, false, 60, decoy_detail::ELoaded::kFound, 20, "/home/alice/bin/enc"},
        {"her program removed since", kLoader + Line("55aa00001000-55aa00002000", "r-xp", 70, "/home/alice/enc (deleted)") +
             kLibc, 30, true, 10, decoy_detail::ELoaded::kFound, 70, "/home/alice/enc (deleted)"},
        {"a name with blanks and \" (deleted)\" in it",
         kLoader + kLibc + Line("00010000-00011000", "r-xp", 71, "/home/alice/my  enc (deleted) x"), std::nullopt,
         true, 10, decoy_detail::ELoaded::kFound, 71, "/home/alice/my  enc (deleted) x"},
        {"a mapped file that cannot be told", kLoader + kHers + Line("7f0000061000-7f0000062000", "r-xp", 80, "/x"),
         std::nullopt, true, 10, decoy_detail::ELoaded::kUntold, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<decoy_detail::SExecMapping> mappings;
        ASSERT_TRUE(decoy_detail::ExecMappingsOf(c.maps, true, decoy_detail::kLoaderFilesMax, mappings)) << c.what;
        std::vector<std::string> ranges;
        decoy_detail::SLoaderLook look;
        look.exe = Id(c.exe);
        look.nUser = kHer;
        if (c.told) look.told = Id(*c.told);
        look.bToldAlone = c.bToldAlone;
        look.identify = [&](const decoy_detail::SExecMapping& m, struct stat& st) {
            ranges.push_back(m.strRange);
            if (m.mapped.ino == 80) return false;
            st = {};
            st.st_dev = m.mapped.dev;
            st.st_ino = m.mapped.ino;
            st.st_mode = S_IFREG | 0755;
            st.st_uid = hers.count(static_cast<unsigned>(m.mapped.ino)) ? kHer : 0;
            return true;
        };
        look.kindOf = [&](const decoy_detail::SExecMapping& m) {
            return programs.count(static_cast<unsigned>(m.mapped.ino)) > 0 ? decoy_detail::EElfKind::kProgram
                                                                            : decoy_detail::EElfKind::kSharedObject;
        };
        decoy_detail::SLoadedFiles loaded;
        EXPECT_EQ(c.eWant, decoy_detail::LoadedProgramOf(mappings, look, loaded)) << c.what;
        const struct stat& st = loaded.program.st;
        const decoy_detail::SExecMapping& chosen = loaded.program.mapping;
        // Each mapped file is looked at once, under the name map_files gives it.
        for (const std::string& r : ranges) {
            EXPECT_EQ(std::string::npos, r.find(' ')) << c.what << r;
            EXPECT_TRUE(r[0] != '0' && r.find("-0") == std::string::npos) << c.what << r;  // unpadded
        }
        EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size()) << c.what;
        if (c.eWant != decoy_detail::ELoaded::kFound) continue;
        EXPECT_EQ(c.want, st.st_ino) << c.what;
        std::string path, literal;
        ASSERT_TRUE(DW_MapsPathOf(c.maps, true, SDecoyOpenTarget{chosen.mapped, chosen.mapped}, path, literal))
            << c.what;
        EXPECT_EQ(c.wantPath, path) << c.what;
    }
}

// Through a loader, every other file of hers that runs is taken beside the
// program named: the file that runs alone she started (never the system's
// loader, never another owner's), and every program of hers mapped (or file
// that runs alone), never a library of hers; past the bound the rest are
// kept.
TEST(DecoyLoader, EveryOtherFileOfHersThatRunsIsTakenBesideTheProgram) {
    constexpr uid_t kHer = 1500, kBob = 1501;
    enum class Kind { kProgram, kRunsAlone, kLibrary, kRunnableLibrary };
    struct File {
        unsigned ino;
        uid_t owner;
        Kind kind;
    };
    // The system's loader (10), libc (30), root's python3 (40), root's
    // static-pie (41); hers: her python (20), a copy of /bin/true (22), her
    // library (21), her static-pie program (23), her static-pie started (60),
    // her copy of the loader started (61); bob's program (50).
    const std::vector<File> files = {
        {10, 0, Kind::kLibrary},      {30, 0, Kind::kProgram},       {40, 0, Kind::kProgram},
        {41, 0, Kind::kRunsAlone},    {20, kHer, Kind::kProgram},    {22, kHer, Kind::kProgram},
        {21, kHer, Kind::kLibrary},   {23, kHer, Kind::kRunsAlone},  {60, kHer, Kind::kRunsAlone},
        {61, kHer, Kind::kLibrary},   {50, kBob, Kind::kProgram},    {24, kHer, Kind::kRunnableLibrary},
        {51, kBob, Kind::kRunnableLibrary},
    };
    // Twelve more copies of programs of hers, for the bound.
    std::vector<File> many = files;
    std::vector<unsigned> copies;
    for (unsigned ino = 100; ino < 112; ++ino) {
        many.push_back(File{ino, kHer, Kind::kProgram});
        copies.push_back(ino);
    }
    const auto Maps = [](const std::vector<unsigned>& inos) {
        std::string maps;
        unsigned long at = 0x7f0000000000;
        for (unsigned ino : inos) {
            char line[160];
            (void)snprintf(line, sizeof line, "%lx-%lx r-xp 00000000 fd:01 %u /f/%u\n", at, at + 0x1000, ino, ino);
            maps += line;
            at += 0x10000;
        }
        return maps;
    };
    const auto With = [](std::vector<unsigned> head, const std::vector<unsigned>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* what;
        std::vector<unsigned> mapped;  // in the order of the maps text
        unsigned exe;
        bool bTakeExe;  // it runs alone and is not the system's loader
        std::optional<unsigned> told;
        unsigned want;                  // the program, 0 for none
        std::vector<unsigned> also;     // taken beside it
        size_t over;                    // kept past the bound
        std::vector<unsigned> mayHaveRun = {};  // hers a loader may have run, kept
    };
    const Case cases[] = {
        {"her static-pie program started, mapping another program of hers", {60, 22}, 60, true, std::nullopt, 22,
         {60}, 0},
        {"her static-pie program started, its own mappings gone", {22, 30}, 60, true, std::nullopt, 22, {60}, 0},
        {"the system's loader, two programs of hers and her library, the copy named", {10, 20, 21, 30, 22}, 10, false,
         22, 22, {20}, 0},
        {"the system's loader, two programs of hers, none named", {10, 21, 22, 30, 20}, 10, false, std::nullopt, 22,
         {20}, 0},
        {"the system's loader, her library named beside her program", {10, 20, 21}, 10, false, 21, 21, {20}, 0},
        {"the system's loader, her static-pie mapped beside her program", {10, 20, 23}, 10, false, 20, 20, {23}, 0},
        {"her copy of the loader started, running her python", {61, 20, 30, 21}, 61, true, 20, 20, {61}, 0},
        {"her static-pie started, mapping only itself", {60}, 60, true, std::nullopt, 0, {}, 0},
        {"her library alone beside her static-pie started", {60, 21}, 60, true, std::nullopt, 21, {60}, 0},
        {"root's files only: python3 named", {10, 30, 40}, 10, false, 40, 40, {}, 0},
        {"root's static-pie started, mapping her program", {41, 20, 22}, 41, true, std::nullopt, 20, {22}, 0},
        {"bob's program beside hers", {10, 50, 20}, 10, false, 50, 20, {}, 0},
        {"the system's loader, a library of hers with an entry point beside a program of hers named",
         {10, 24, 21, 22, 51}, 10, false, 22, 22, {}, 0, {24}},
        {"the system's loader naming her library with an entry point", {10, 24, 22}, 10, false, 24, 24, {22}, 0},
        {"her static-pie started, more programs of hers than the bound", With({60, 20}, copies), 60, true, 20, 20,
         With({60}, std::vector<unsigned>(copies.begin(), copies.begin() + DECOY_ALSO_TAKEN_MAX - 1)),
         copies.size() - (DECOY_ALSO_TAKEN_MAX - 1)},
    };
    const auto Id = [](unsigned ino) { return SDecoyFileId{makedev(0xfd, 1), ino}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string maps = Maps(c.mapped);
        std::vector<decoy_detail::SExecMapping> mappings;
        ASSERT_TRUE(decoy_detail::ExecMappingsOf(maps, true, decoy_detail::kLoaderFilesMax, mappings));
        const auto FileOf = [&](const decoy_detail::SExecMapping& m) {
            return *std::find_if(many.begin(), many.end(), [&](const File& f) { return f.ino == m.mapped.ino; });
        };
        decoy_detail::SLoaderLook look;
        look.exe = Id(c.exe);
        look.nUser = kHer;
        if (c.told) look.told = Id(*c.told);
        look.bToldAlone = !c.bTakeExe;
        if (c.bTakeExe) {
            // Told by its exe, not by a mapping (it may have none left).
            struct stat st {};
            st.st_dev = Id(c.exe).dev;
            st.st_ino = c.exe;
            st.st_mode = S_IFREG | 0755;
            st.st_uid = std::find_if(many.begin(), many.end(), [&](const File& f) { return f.ino == c.exe; })->owner;
            look.takeExe = st;
        }
        look.identify = [&](const decoy_detail::SExecMapping& m, struct stat& st) {
            st = {};
            st.st_dev = m.mapped.dev;
            st.st_ino = m.mapped.ino;
            st.st_mode = S_IFREG | 0755;
            st.st_uid = FileOf(m).owner;
            return true;
        };
        std::vector<unsigned> asked;
        look.kindOf = [&](const decoy_detail::SExecMapping& m) {
            const File f = FileOf(m);
            asked.push_back(f.ino);
            return f.kind == Kind::kProgram            ? decoy_detail::EElfKind::kProgram
                   : f.kind == Kind::kRunsAlone        ? decoy_detail::EElfKind::kRunsAlone
                   : f.kind == Kind::kRunnableLibrary ? decoy_detail::EElfKind::kSharedRunnable
                                                       : decoy_detail::EElfKind::kSharedObject;
        };
        decoy_detail::SLoadedFiles loaded;
        const decoy_detail::ELoaded e = decoy_detail::LoadedProgramOf(mappings, look, loaded);
        ASSERT_EQ(c.want == 0 ? decoy_detail::ELoaded::kNone : decoy_detail::ELoaded::kFound, e);
        // Only her files are read.
        for (unsigned ino : asked) EXPECT_EQ(kHer, std::find_if(many.begin(), many.end(), [&](const File& f) {
                                                       return f.ino == ino;
                                                   })->owner) << ino;
        if (c.want == 0) {
            EXPECT_TRUE(loaded.also.empty());
            continue;
        }
        EXPECT_EQ(c.want, loaded.program.st.st_ino);
        std::vector<unsigned> also;
        for (const decoy_detail::SMappedFile& f : loaded.also) {
            also.push_back(static_cast<unsigned>(f.st.st_ino));
            // The file started is told by its exe; any other by its mapping,
            // whose own line shows its path.
            if (f.mapping.strRange.empty()) {
                EXPECT_EQ(c.exe, f.st.st_ino);
                continue;
            }
            std::string path, literal;
            ASSERT_TRUE(DW_MapsPathOf(std::string_view(maps).substr(f.mapping.nLineAt, f.mapping.nLineSize), true,
                                      SDecoyOpenTarget{f.mapping.mapped, f.mapping.mapped}, path, literal));
            EXPECT_EQ("/f/" + std::to_string(f.st.st_ino), path);
        }
        EXPECT_EQ(c.also, also);
        EXPECT_LE(loaded.also.size(), DECOY_ALSO_TAKEN_MAX);
        EXPECT_EQ(c.over, loaded.over.size());
        std::vector<unsigned> mayHaveRun;
        for (const decoy_detail::SMappedFile& f : loaded.mayHaveRun)
            mayHaveRun.push_back(static_cast<unsigned>(f.st.st_ino));
        EXPECT_EQ(c.mayHaveRun, mayHaveRun);
    }
}

TEST(DecoyLoader, MappedFilesAreToldOnlyFromAWholeTextAndUpToTheBound) {
    const std::string kLine = "00010000-00011000 r-xp 00000000 fd:01 7 /a\n";
    std::vector<decoy_detail::SExecMapping> out;
    ASSERT_TRUE(decoy_detail::ExecMappingsOf(kLine + kLine, true, 1, out));  // one file, mapped twice
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("10000-11000", out[0].strRange);
    EXPECT_EQ((SDecoyFileId{makedev(0xfd, 1), 7}), out[0].mapped);
    EXPECT_FALSE(decoy_detail::ExecMappingsOf(kLine, false, 1, out));  // cut at the reader's bound
    const std::string kOther = "00012000-00013000 r-xp 00000000 fd:01 8 /b\n";
    EXPECT_FALSE(decoy_detail::ExecMappingsOf(kLine + kOther, true, 1, out));
    ASSERT_TRUE(decoy_detail::ExecMappingsOf(kLine + kOther, true, 2, out));
    EXPECT_EQ(2u, out.size());
    // A last line without its newline, and lines that are no mapping.
    ASSERT_TRUE(decoy_detail::ExecMappingsOf("garbage\n\n" + kOther.substr(0, kOther.size() - 1), true, 2, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("12000-13000", out[0].strRange);
}

// What an ELF file is, read through its descriptor: a real program, the
// system's loader, and headers made to be cut, malformed or out of bounds.
TEST(DecoyLoader, ElfKindIsReadFromTheHeadersThroughTheDescriptor) {
    const auto KindOf = [](const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        const decoy_detail::EElfKind kind = decoy_detail::ElfKindOf(fd);
        close(fd);
        return kind;
    };
    EXPECT_EQ(decoy_detail::EElfKind::kProgram, KindOf("/proc/self/exe"));
    // The system's loader is a shared object with an entry point (it also
    // runs alone when run).
    if (access("/lib64/ld-linux-x86-64.so.2", R_OK) == 0) {
        EXPECT_EQ(decoy_detail::EElfKind::kSharedRunnable, KindOf("/lib64/ld-linux-x86-64.so.2"));
        EXPECT_TRUE(decoy_detail::RunsAloneKind(KindOf("/lib64/ld-linux-x86-64.so.2")));
    }
    EXPECT_FALSE(decoy_detail::RunsAloneKind(decoy_detail::EElfKind::kProgram));
    // Made here: a header, then program headers at phoff.
    struct Made {
        const char* what;
        unsigned char cls;
        uint16_t type;
        uint16_t phentsize;
        uint16_t phnum;
        uint64_t phoff;
        std::vector<uint32_t> types;  // the program headers written
        size_t cut;                   // bytes of the file kept (0: all)
        decoy_detail::EElfKind want;
        // The dynamic section, written after the program headers (where a
        // PT_DYNAMIC header says it is, dynSize bytes: 0 for all of it).
        std::vector<std::pair<int64_t, uint64_t>> dyn = {};
        uint64_t dynSize = 0;
        uint64_t dynOffset = 0;  // 0: where it is written
        uint64_t entry = 0;
    } made[] = {
        {"static-pie, marked a PIE program", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC}, 0,
         decoy_detail::EElfKind::kRunsAlone, {{DT_FLAGS_1, DF_1_NOW | DF_1_PIE}, {DT_NULL, 0}}},
        {"ET_DYN naming no interpreter without a dynamic section", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 1, 64,
         {PT_LOAD}, 0, decoy_detail::EElfKind::kRunsAlone},
        {"a library or loader: no mark", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC}, 0,
         decoy_detail::EElfKind::kSharedObject, {{DT_SONAME, 1}, {DT_FLAGS_1, DF_1_NOW}, {DT_NULL, 0}}},
        {"a library with an entry point", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC}, 0,
         decoy_detail::EElfKind::kSharedRunnable, {{DT_SONAME, 1}, {DT_NULL, 0}}, 0, 0, 0x1040},
        {"a static-pie's mark beside an entry point", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64,
         {PT_LOAD, PT_DYNAMIC}, 0, decoy_detail::EElfKind::kRunsAlone, {{DT_FLAGS_1, DF_1_PIE}, {DT_NULL, 0}}, 0, 0,
         0x1040},
        {"a dynamic section cut, an entry point", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64,
         {PT_LOAD, PT_DYNAMIC}, 64 + 2 * sizeof(Elf64_Phdr) + 20, decoy_detail::EElfKind::kSharedRunnable,
         {{DT_SONAME, 1}, {DT_FLAGS_1, DF_1_PIE}}, 0, 0, 0x1040},
        {"the mark after the section's end", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC}, 0,
         decoy_detail::EElfKind::kSharedObject, {{DT_NULL, 0}, {DT_FLAGS_1, DF_1_PIE}}},
        {"the mark past the bytes the header gives", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64,
         {PT_LOAD, PT_DYNAMIC}, 0, decoy_detail::EElfKind::kSharedObject, {{DT_SONAME, 1}, {DT_FLAGS_1, DF_1_PIE}},
         sizeof(Elf64_Dyn)},
        {"dynamic section cut", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC},
         64 + 2 * sizeof(Elf64_Phdr) + 20, decoy_detail::EElfKind::kSharedObject,
         {{DT_SONAME, 1}, {DT_FLAGS_1, DF_1_PIE}}},
        {"empty dynamic section", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC}, 0,
         decoy_detail::EElfKind::kSharedObject},
        {"dynamic section larger than is read", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_DYNAMIC},
         0, decoy_detail::EElfKind::kSharedObject, {{DT_NULL, 0}}, 1ull << 40},
        {"dynamic section at the end of the offsets", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64,
         {PT_LOAD, PT_DYNAMIC}, 0, decoy_detail::EElfKind::kSharedObject, {{DT_NULL, 0}}, 0, ~0ull - 8},
        {"PIE program", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_PHDR, PT_INTERP}, 0,
         decoy_detail::EElfKind::kProgram},
        {"fixed program", ELFCLASS64, ET_EXEC, sizeof(Elf64_Phdr), 1, 64, {PT_LOAD}, 0,
         decoy_detail::EElfKind::kProgram},
        {"object file", ELFCLASS64, ET_REL, 0, 0, 0, {}, 0, decoy_detail::EElfKind::kOther},
        {"32-bit", ELFCLASS32, ET_DYN, sizeof(Elf64_Phdr), 1, 64, {PT_LOAD}, 0, decoy_detail::EElfKind::kOther},
        {"no program headers", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 0, 64, {}, 0,
         decoy_detail::EElfKind::kUnknown},
        {"program headers cut", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 2, 64, {PT_LOAD, PT_INTERP}, 64 + 60,
         decoy_detail::EElfKind::kUnknown},
        {"program headers past the end", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 1, 1u << 20, {}, 0,
         decoy_detail::EElfKind::kUnknown},
        {"program headers at the end of the offsets", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 1, ~0ull, {}, 0,
         decoy_detail::EElfKind::kUnknown},
        {"too many program headers", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 0xffff, 64, {PT_LOAD}, 0,
         decoy_detail::EElfKind::kUnknown},
        {"another header size", ELFCLASS64, ET_DYN, 32, 1, 64, {PT_LOAD}, 0, decoy_detail::EElfKind::kUnknown},
        {"header cut", ELFCLASS64, ET_DYN, sizeof(Elf64_Phdr), 1, 64, {PT_LOAD}, 40, decoy_detail::EElfKind::kUnknown},
    };
    for (const Made& m : made) {
        Elf64_Ehdr eh {};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = m.cls;
        eh.e_type = m.type;
        eh.e_phentsize = m.phentsize;
        eh.e_phnum = m.phnum;
        eh.e_phoff = m.phoff;
        eh.e_entry = m.entry;
        std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
        const uint64_t nDynAt = sizeof eh + m.types.size() * sizeof(Elf64_Phdr);
        for (uint32_t t : m.types) {
            Elf64_Phdr ph {};
            ph.p_type = t;
            if (t == PT_DYNAMIC) {
                ph.p_offset = m.dynOffset != 0 ? m.dynOffset : nDynAt;
                ph.p_filesz = m.dynSize != 0 ? m.dynSize : m.dyn.size() * sizeof(Elf64_Dyn);
            }
            bytes.append(reinterpret_cast<const char*>(&ph), sizeof ph);
        }
        for (const auto& [tag, value] : m.dyn) {
            Elf64_Dyn d {};
            d.d_tag = tag;
            d.d_un.d_val = value;
            bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
        }
        if (m.cut != 0) bytes.resize(m.cut);
        const int fd = memfd_create("elf", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
        EXPECT_EQ(m.want, decoy_detail::ElfKindOf(fd)) << m.what;
        close(fd);
    }
    const int fd = memfd_create("text", MFD_CLOEXEC);
    ASSERT_EQ(12, write(fd, "#!/bin/sh\nx\n", 12));
    EXPECT_EQ(decoy_detail::EElfKind::kUnknown, decoy_detail::ElfKindOf(fd));
    close(fd);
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
    // A program deeper than a row holds keeps its head and its name, and
    // the mark says how much of it is left out between them.
    const std::string head = "/tmp/" + std::string(3000, 'a');
    const std::string tail = "/" + std::string(2000, 'z') + "/prog";
    for (const std::string& script : {std::string(), std::string("/home/u/enc.sh")}) {
        SDecoyWriter w;
        w.bProgramKnown = true;
        w.strProgram = head + tail;
        w.strScript = script;
        const std::string row = DS_ReportedPath(w);
        EXPECT_LE(row.size(), DECOY_REPORT_PATH_MAX);
        const size_t nMark = row.find(" [...");
        const size_t nMarkEnd = row.find(" bytes cut...] ");
        ASSERT_NE(std::string::npos, nMark) << row.substr(0, 100);
        ASSERT_NE(std::string::npos, nMarkEnd);
        const size_t nRest = nMarkEnd + std::string(" bytes cut...] ").size();
        EXPECT_EQ(head.substr(0, nMark), row.substr(0, nMark));
        EXPECT_EQ(tail, row.substr(row.size() - tail.size()));
        const size_t nTail = row.size() - nRest;
        EXPECT_EQ(w.strProgram.substr(w.strProgram.size() - nTail), row.substr(nRest));
        EXPECT_EQ(std::to_string(w.strProgram.size() - nMark - nTail), row.substr(nMark + 5, nMarkEnd - nMark - 5));
    }
}

// A hit's lines name its program, script and decoy whole, in the decoy virus
// log and the decoy scan log: two writers whose names differ only past a
// kilobyte log differently.
TEST(DecoyLog, LongNamesOfProgramScriptAndDecoyLogWhole) {
    q8test::TempDir tmp;
    CLogger::GetDecoyScanLogger()->SetLog(tmp.path(), FB_LOG_DECOY_SCAN_NAME, 5, 10);
    CLogger::GetDecoyVirusLogger()->SetLog(tmp.path(), FB_LOG_DECOY_VIRUS_NAME, 5, 10);
    const std::string strLong = "/tmp/" + std::string(1500, 'd') + "/";
    for (const char* szEnd : {"one", "two"}) {
        SDecoyWriter w;
        w.nPid = 4321;
        w.bProgramKnown = true;
        w.bIdentityKnown = true;
        w.strProgram = strLong + "program-" + szEnd;
        w.strScript = strLong + "script-" + szEnd;
        SDecoyMatch m;
        m.eWrite = EDecoyWrite::kHit;
        m.bCurrent = true;
        m.strDecoy = strLong + "decoy-" + szEnd;
        EXPECT_EQ(0, CFanotifyDecoyScanner::GetInstance()->DS_LogWrite(m.strDecoy.c_str(), w, m));
    }
    const auto Lines = [&](const char* szName) {
        std::vector<std::string> out;
        std::string err;
        EXPECT_TRUE(log_decode_records(q8test::ReadFile(tmp / (std::string(szName) + ".log")),
                                       [&](std::string_view r) { out.emplace_back(r.substr(r.find("] ") + 2)); },
                                       err))
            << err;
        return out;
    };
    const std::vector<std::string> virus = Lines(FB_LOG_DECOY_VIRUS_NAME);
    const std::vector<std::string> scan = Lines(FB_LOG_DECOY_SCAN_NAME);
    const auto Has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const char* szEnd : {"one", "two"}) {
        SCOPED_TRACE(szEnd);
        EXPECT_TRUE(Has(virus, "[Detected] Process : " + strLong + "program-" + szEnd + " \n"));
        EXPECT_TRUE(Has(virus, "[Detected] Script : " + strLong + "script-" + szEnd + " \n"));
        EXPECT_TRUE(Has(virus, "[Detected] Decoy File : " + strLong + "decoy-" + szEnd + " \n"));
        EXPECT_TRUE(Has(scan, "[CFanotifyDecoyScanner::DS_ScanFile] Accessing File is Monitored Lists : '" + strLong +
                                  "decoy-" + szEnd + "' in '" + strLong.substr(0, strLong.size() - 1) + "'\n"));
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

// A writer as the event thread pins one: process pid, running program (of
// identity st), as user (its real and file-system uid).
SDecoyWriter PinnedWriter(pid_t pid, const std::string& program, const struct stat& st, uid_t user) {
    SDecoyWriter w;
    w.nPid = pid;
    w.pidfd.reset(PidfdOpen(pid));
    w.strProgram = program;
    w.bProgramKnown = true;
    w.stProgram = st;
    w.bIdentityKnown = true;
    w.fsUid = user;
    w.ids = SDecoyIds{user, user, {user}};
    return w;
}

// What a hit does with the writer and its program under each option set,
// and whose program goes: only one the writer's own user could have removed
// (his file, in a folder that lets him), never another user's, nor one whose
// path leads elsewhere by now. (A system program, kept, needs root-only
// folders from "/" down, which the test's temporary folder need not have:
// the rule is checked on its own, and kept programs end to end.)
TEST_F(DecoyCleanTest, HitEndsTheWriterAndRemovesOnlyItsOwnUsersProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "program owners need root";
    FakeDaemon daemon(m_tmp / "q8.sock");
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    const std::string decoy = "/root/10_20/abcdef.jpg";
    enum class Writer { kRunning, kGone, kMonitor };
    // The program's owner, and the folder it is in: root's 0755, root's
    // 01777, or its owner's.
    enum class Folder { kRoots, kRootsSticky, kOwners };
    struct Program {
        uid_t owner;
        Folder folder;
        mode_t mode = 0755;
    };
    const Program rootsInPublicFolder{0, Folder::kRootsSticky};
    const Program rootsGroupWritable{0, Folder::kRoots, 0775};
    const Program users{1234, Folder::kOwners};
    constexpr uid_t kRoot = 0, kUser = 1234, kOther = 1500;
    // Its program named as the kernel names a removed file, or with a second
    // name of its user's in another folder of hers.
    enum class Name { kPlain, kDeletedMark, kLinkedElsewhere };
    struct Case {
        const char* what;
        Writer writer;
        Program program;
        uid_t realUid, fsUid;  // the writer's
        const char* script;
        int cure, kill, quarantine, copyReply;
        bool ended, kept;
        std::vector<int> requests;
        const char* row;  // path text; "P" stands for the program
        int type;
        bool ignoresTerm = false;   // the writer ignores SIGTERM and must be killed
        bool changed = false;       // it ran another program before it was stopped
        bool elsewhere = false;     // the path leads to another file by now
        Name name = Name::kPlain;
    };
    const Case cases[] = {
        {"root's program in a sticky world-writable folder", Writer::kRunning, rootsInPublicFolder, kRoot, kRoot, "",
         1, 1, 1, 0, true, false, {150, 148, 152}, "P", VIRUS_LOG_CLEANED},
        {"root's group-writable interpreter", Writer::kRunning, rootsGroupWritable, kRoot, kRoot, "/home/u/enc.py", 1,
         1, 1, 0, true, false, {150, 148, 152}, "P (script: /home/u/enc.py)", VIRUS_LOG_CLEANED},
        {"user program", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0, true, false, {150, 148, 152}, "P",
         VIRUS_LOG_CLEANED},
        {"user program in a sticky world-writable folder", Writer::kRunning, {kUser, Folder::kRootsSticky}, kUser,
         kUser, "", 1, 1, 1, 0, true, false, {150, 148, 152}, "P", VIRUS_LOG_CLEANED},
        {"user program ignoring SIGTERM", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0, true, false,
         {150, 148, 152}, "P", VIRUS_LOG_CLEANED, true},
        {"user program, no copy", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, -1, true, true,
         {150, 150, 150, 148}, "P", VIRUS_LOG_NOT_CLEANABLE},
        {"user program, no quarantine", Writer::kRunning, users, kUser, kUser, "", 1, 1, 0, 0, true, false,
         {148, 152}, "P", VIRUS_LOG_CLEANED},
        {"another user's program", Writer::kRunning, users, kOther, kOther, "", 1, 1, 1, 0, true, true, {148}, "P",
         VIRUS_LOG_CURE_OFF},
        {"another user's interpreter", Writer::kRunning, users, kOther, kOther, "/home/o/enc.py", 1, 1, 1, 0, true,
         true, {148}, "P (script: /home/o/enc.py)", VIRUS_LOG_CURE_OFF},
        {"root's program run by a user", Writer::kRunning, rootsInPublicFolder, kUser, kUser, "", 1, 1, 1, 0, true,
         true, {148}, "P", VIRUS_LOG_CURE_OFF},
        {"a user's program run by root", Writer::kRunning, users, kRoot, kRoot, "", 1, 1, 1, 0, true, true, {148},
         "P", VIRUS_LOG_CURE_OFF},
        {"his own file in a folder he may not write", Writer::kRunning, {kUser, Folder::kRoots}, kUser, kUser, "", 1,
         1, 1, 0, true, true, {148}, "P", VIRUS_LOG_CURE_OFF},
        {"his own file, his user only the file-system one", Writer::kRunning, users, kOther, kUser, "", 1, 1, 1, 0,
         true, true, {148}, "P", VIRUS_LOG_CURE_OFF},
        {"his own program, changed before he was stopped", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0, true,
         true, {148}, "P", VIRUS_LOG_CURE_OFF, false, true},
        {"his own program, its path leading elsewhere by now", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0,
         true, true, {148}, "P", VIRUS_LOG_NOT_CLEANABLE, false, false, true},
        {"his own program whose name ends as a removed file's", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0,
         true, false, {150, 148, 152}, "P", VIRUS_LOG_CLEANED, false, false, false, Name::kDeletedMark},
        {"his own program with another name of his elsewhere", Writer::kRunning, users, kUser, kUser, "", 1, 1, 1, 0,
         true, false, {150, 148}, "P", VIRUS_LOG_NOT_CLEANABLE, false, false, false, Name::kLinkedElsewhere},
        {"cure off", Writer::kRunning, users, kUser, kUser, "", 0, 1, 1, 0, false, true, {148}, "P",
         VIRUS_LOG_CURE_OFF},
        {"kill off", Writer::kRunning, rootsInPublicFolder, kRoot, kRoot, "", 1, 0, 1, 0, false, false,
         {150, 148, 152}, "P", VIRUS_LOG_CLEANED},
        {"writer gone", Writer::kGone, users, kUser, kUser, "", 1, 1, 1, 0, false, true, {148},
         "unknown (decoy file: /root/10_20/abcdef.jpg)", VIRUS_LOG_NOT_CLEANABLE},
        {"the monitor itself", Writer::kMonitor, users, kUser, kUser, "", 1, 1, 1, 0, false, true, {148}, "P",
         VIRUS_LOG_CURE_OFF},
    };
    std::string linkedProgram;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The program: a file of this test, never one of the machine.
        const std::string dir = m_tmp / ("prog" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string program = dir + (c.name == Name::kDeletedMark ? "/writer (deleted)" : "/writer");
        q8test::WriteFile(program, "#!/bin/true\n");
        ASSERT_EQ(0, chmod(program.c_str(), c.program.mode));
        ASSERT_EQ(0, chown(program.c_str(), c.program.owner, c.program.owner));
        if (c.program.folder == Folder::kRootsSticky) {
            ASSERT_EQ(0, chmod(dir.c_str(), 01777));
        }
        if (c.program.folder == Folder::kOwners) {
            ASSERT_EQ(0, chown(dir.c_str(), c.program.owner, c.program.owner));
        }
        const std::string otherName = dir + "-other/writer";
        if (c.name == Name::kLinkedElsewhere) {
            ASSERT_EQ(0, mkdir((dir + "-other").c_str(), 0755));
            ASSERT_EQ(0, chown((dir + "-other").c_str(), c.program.owner, c.program.owner));
            ASSERT_EQ(0, link(program.c_str(), otherName.c_str()));
            linkedProgram = program;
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
            w.bIdentityKnown = true;
            w.strScript = c.script;
            w.fsUid = c.fsUid;
            w.ids = SDecoyIds{c.realUid, c.fsUid, {c.fsUid}};
            w.bProgramChanged = c.changed;
        }
        struct stat stProgram = w.stProgram;
        if (c.elsewhere) {
            // Another file at the name: the writer ran the one before.
            ASSERT_EQ(0, rename(program.c_str(), (dir + "/old").c_str()));
            q8test::WriteFile(program, "#!/bin/true\n");
            ASSERT_EQ(0, chown(program.c_str(), c.program.owner, c.program.owner));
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
            // Killed while stopped, whatever it does with SIGTERM; never the
            // test's own kill.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        struct stat st {};
        EXPECT_EQ(c.kept, lstat(program.c_str(), &st) == 0);
        if (c.elsewhere) {
            EXPECT_EQ(0, lstat((dir + "/old").c_str(), &st)) << "the file the writer ran is not reached";
        }
        if (c.name == Name::kLinkedElsewhere) {
            // Its other name is not the writer's path: it stays, and so does
            // the program, which the row does not hide.
            ASSERT_EQ(0, lstat(otherName.c_str(), &st));
            EXPECT_EQ(stProgram.st_ino, st.st_ino);
        }

        const auto requests = daemon.TakeRequests();
        std::vector<int> types;
        for (const auto& [type, body] : requests) types.push_back(type);
        EXPECT_EQ(c.requests, types);
        for (const auto& [type, body] : requests) {
            if (type == 150) {
                EXPECT_EQ(program, Text(body, 1028, 4096));
                // The copy is asked for that very file: its device and inode follow.
                ASSERT_EQ(5140u, body.size());
                uint64_t ids[2] = {};
                std::memcpy(ids, body.data() + 5124, sizeof ids);
                EXPECT_EQ(static_cast<uint64_t>(stProgram.st_dev), ids[0]);
                EXPECT_EQ(static_cast<uint64_t>(stProgram.st_ino), ids[1]);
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
    std::string scan;
    std::string err;
    EXPECT_TRUE(log_decode_records(q8test::ReadFile(m_tmp / (std::string(FB_LOG_DECOY_SCAN_NAME) + ".log")),
                                   [&](std::string_view r) { scan.append(r); }, err))
        << err;
    EXPECT_NE(std::string::npos, scan.find("Kept (another name still holds it) : " + linkedProgram + " (pid:"));
}

// Her process swapping her program's name with another file of hers all
// along while the hit is cleaned: whichever file sat at the name when it was
// unlinked, the hit is reported cleaned exactly when her program has no name
// left.
TEST_F(DecoyCleanTest, ANameSwappedDuringTheRemovalIsNeverReportedCleanedWhileTheProgramStays) {
    if (geteuid() != 0) GTEST_SKIP() << "program owners need root";
    FakeDaemon daemon(m_tmp / "q8.sock");
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    constexpr uid_t kUser = 1234;
    // No copy and no end: each round is its removal only, raced.
    s->DS_SetCureOptions(1, 0, 0);
    Waiter child;
    ASSERT_GT(child.pid, 0);
    int nCleaned = 0, nSwappedAway = 0;
    for (int nRound = 0; nRound < 200; ++nRound) {
        SCOPED_TRACE(nRound);
        const std::string dir = m_tmp / ("swap" + std::to_string(nRound));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, chown(dir.c_str(), kUser, kUser));
        const std::string program = dir + "/enc", doc = dir + "/doc";
        for (const std::string& path : {program, doc}) {
            q8test::WriteFile(path, path);
            ASSERT_EQ(0, chown(path.c_str(), kUser, kUser));
        }
        struct stat stProgram {}, stDoc {};
        ASSERT_EQ(0, stat(program.c_str(), &stProgram));
        ASSERT_EQ(0, stat(doc.c_str(), &stDoc));
        SDecoyWriter w = PinnedWriter(child.pid, program, stProgram, kUser);
        ASSERT_TRUE(w.pidfd);
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            // Bounded, should the removal never end the race.
            for (int i = 0; i < 1000000 && !stop.load(); ++i) {
                if (renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, doc.c_str(), RENAME_EXCHANGE) != 0) break;
                swaps.fetch_add(1);
            }
            stop = true;
        });
        while (swaps.load() == 0 && !stop.load()) std::this_thread::yield();
        bool done = false;
        (void)s->DS_CleanFile(w, done);
        stop = true;
        swapper.join();
        EXPECT_TRUE(done);
        const auto Named = [&](const struct stat& id) {
            for (const std::string& path : {program, doc}) {
                struct stat st {};
                if (lstat(path.c_str(), &st) == 0 && st.st_ino == id.st_ino) return true;
            }
            return false;
        };
        const bool bProgramStays = Named(stProgram);
        int32_t type4 = -1;
        for (const auto& [type, body] : daemon.TakeRequests()) {
            if (type == 148) std::memcpy(&type4, body.data() + 5120, 4);
        }
        EXPECT_EQ(bProgramStays ? VIRUS_LOG_NOT_CLEANABLE : VIRUS_LOG_CLEANED, type4);
        nCleaned += type4 == VIRUS_LOG_CLEANED ? 1 : 0;
        nSwappedAway += bProgramStays && !Named(stDoc) ? 1 : 0;
    }
    // How the races fell, for whoever reads the run.
    std::printf("swap race: %d cleaned, %d with the other file unlinked in its place\n", nCleaned, nSwappedAway);
}

// The files taken beside a writer's program (through a loader): each copied
// to quarantine by its own identity and removed through the same checks as
// the program, never without its copy; one row, naming the program, cleaned
// only when every file taken went; past the bound the rest are kept.
TEST_F(DecoyCleanTest, FilesTakenBesideTheProgramGoEachWithItsCopyOrTheHitIsNotCleaned) {
    if (geteuid() != 0) GTEST_SKIP() << "program owners need root";
    FakeDaemon daemon(m_tmp / "q8.sock");
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    constexpr uid_t kUser = 1234, kOther = 1500;
    // What is done to the second file taken (the first is always hers, in
    // her folder) after the writer was pinned, or how it was pinned.
    enum class Second { kHers, kInRootsFolder, kOthers, kElsewhere, kNoPath, kDeleted };
    struct Case {
        const char* what;
        Second second;
        int cure, quarantine, copyReply;
        size_t over;  // files past the bound
        bool changed;
        bool mayHaveRun;  // a shared object of hers with an entry point mapped
        std::vector<int> requests;
        std::vector<bool> kept;  // the program, the first, the second
        int type;
        bool untold = false;  // what else it maps could not be told: none taken
    };
    const Case cases[] = {
        {"all hers", Second::kHers, 1, 1, 0, 0, false, false, {150, 150, 150, 148, 152}, {false, false, false},
         VIRUS_LOG_CLEANED},
        {"all hers, no quarantine", Second::kHers, 1, 0, 0, 0, false, false, {148, 152}, {false, false, false},
         VIRUS_LOG_CLEANED},
        {"no copy made", Second::kHers, 1, 1, -1, 0, false, false,
         {150, 150, 150, 150, 150, 150, 150, 150, 150, 148}, {true, true, true}, VIRUS_LOG_NOT_CLEANABLE},
        {"the second in a folder she may not write", Second::kInRootsFolder, 1, 1, 0, 0, false, false,
         {150, 150, 148}, {false, false, true}, VIRUS_LOG_NOT_CLEANABLE},
        {"the second another user's", Second::kOthers, 1, 1, 0, 0, false, false, {150, 150, 148}, {false, false, true},
         VIRUS_LOG_NOT_CLEANABLE},
        {"the second's path leading elsewhere by now", Second::kElsewhere, 1, 1, 0, 0, false, false, {150, 150, 148},
         {false, false, true}, VIRUS_LOG_NOT_CLEANABLE},
        {"the second shown by no path", Second::kNoPath, 1, 1, 0, 0, false, false, {150, 150, 148},
         {false, false, true}, VIRUS_LOG_NOT_CLEANABLE},
        {"the second removed since", Second::kDeleted, 1, 1, 0, 0, false, false, {150, 150, 148},
         {false, false, true}, VIRUS_LOG_NOT_CLEANABLE},
        {"more than the bound", Second::kHers, 1, 1, 0, 3, false, false, {150, 150, 150, 148}, {false, false, false},
         VIRUS_LOG_NOT_CLEANABLE},
        {"cure off", Second::kHers, 0, 1, 0, 0, false, false, {148}, {true, true, true}, VIRUS_LOG_CURE_OFF},
        {"a shared object of hers a loader may have run", Second::kHers, 1, 1, 0, 0, false, true,
         {150, 150, 150, 148}, {false, false, false}, VIRUS_LOG_NOT_CLEANABLE},
        {"changed before it was stopped", Second::kHers, 1, 1, 0, 0, true, false, {148}, {true, true, true},
         VIRUS_LOG_CURE_OFF},
        {"what else it maps could not be told", Second::kHers, 1, 1, 0, 0, false, false, {150, 148},
         {false, true, true}, VIRUS_LOG_NOT_CLEANABLE, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = m_tmp / ("also" + std::to_string(n));
        const std::string rootDir = m_tmp / ("root" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, chown(dir.c_str(), kUser, kUser));
        ASSERT_EQ(0, mkdir(rootDir.c_str(), 0755));
        const std::string program = dir + "/python", first = dir + "/enc",
                          second = (c.second == Second::kInRootsFolder ? rootDir : dir) + "/pythom";
        const std::vector<std::string> paths = {program, first, second};
        std::vector<struct stat> ids;
        for (const std::string& path : paths) {
            q8test::WriteFile(path, "\x7f" "ELF");
            const uid_t owner = path == second && c.second == Second::kOthers ? kOther : kUser;
            ASSERT_EQ(0, chown(path.c_str(), owner, owner));
            ids.emplace_back();
            ASSERT_EQ(0, stat(path.c_str(), &ids.back()));
        }
        s->DS_SetCureOptions(c.cure, 1, c.quarantine);
        daemon.SetQuarantineReply(c.copyReply);
        Waiter child;
        ASSERT_GT(child.pid, 0);
        SDecoyWriter w = PinnedWriter(child.pid, program, ids[0], kUser);
        ASSERT_TRUE(w.pidfd);
        w.bProgramChanged = c.changed;
        w.vecAlso = {{first, ids[1], "", -1}, {c.second == Second::kNoPath ? "" : second, ids[2], "", -1}};
        w.alsoOver.nCount = c.over;
        for (size_t i = 0; i < std::min(c.over, size_t{2}); ++i)
            w.alsoOver.vecNamed.push_back(dir + "/more" + std::to_string(i));
        if (c.mayHaveRun) w.alsoMayHaveRun = SDecoyWriter::SAlsoKept{1, {dir + "/libenc.so"}};
        if (c.untold) {
            // As pinned: nothing more is named when what else it maps could
            // not be told.
            w.vecAlso.clear();
            w.bLoadedUntold = true;
        }
        if (c.second == Second::kElsewhere) {
            ASSERT_EQ(0, rename(second.c_str(), (dir + "/old").c_str()));
            q8test::WriteFile(second, "\x7f" "ELF");
            ASSERT_EQ(0, chown(second.c_str(), kUser, kUser));
        }
        if (c.second == Second::kDeleted) {
            ASSERT_EQ(0, rename(second.c_str(), (dir + "/old").c_str()));
            w.vecAlso[1].strPath = second + " (deleted)";
        }
        bool done = false;
        (void)s->DS_CleanFile(w, done);
        EXPECT_TRUE(done);
        for (size_t i = 0; i < paths.size(); ++i) {
            struct stat st {};
            const std::string at = i == 2 && (c.second == Second::kElsewhere || c.second == Second::kDeleted)
                                       ? dir + "/old"
                                       : paths[i];
            EXPECT_EQ(c.kept[i], lstat(at.c_str(), &st) == 0) << at;
        }
        const auto requests = daemon.TakeRequests();
        std::vector<int> types;
        for (const auto& [type, body] : requests) types.push_back(type);
        EXPECT_EQ(c.requests, types);
        std::set<std::string> copied;
        for (const auto& [type, body] : requests) {
            if (type == 150) {
                // Each its own copy, by the identity it was pinned with.
                const std::string path = Text(body, 1028, 4096);
                copied.insert(path);
                const auto at = std::find(paths.begin(), paths.end(), path) - paths.begin();
                uint64_t id[2] = {};
                std::memcpy(id, body.data() + 5124, sizeof id);
                ASSERT_LT(static_cast<size_t>(at), paths.size()) << path;
                EXPECT_EQ(static_cast<uint64_t>(ids[static_cast<size_t>(at)].st_dev), id[0]);
                EXPECT_EQ(static_cast<uint64_t>(ids[static_cast<size_t>(at)].st_ino), id[1]);
            }
            if (type != 148) continue;
            // One row, naming the program.
            EXPECT_EQ(program, Text(body, 1024, 4096));
            int32_t type4 = 0;
            std::memcpy(&type4, body.data() + 5120, 4);
            EXPECT_EQ(c.type, type4);
        }
        // Every file removed had its copy first.
        if (c.quarantine == 1) {
            for (size_t i = 0; i < paths.size(); ++i) {
                if (!c.kept[i]) {
                    EXPECT_EQ(1u, copied.count(paths[i])) << paths[i];
                }
            }
        }
    }
    // The scan log names the files taken beside the program, and those kept
    // past the bound.
    std::string scan;
    std::string err;
    EXPECT_TRUE(log_decode_records(q8test::ReadFile(m_tmp / (std::string(FB_LOG_DECOY_SCAN_NAME) + ".log")),
                                   [&](std::string_view r) { scan.append(r); }, err))
        << err;
    EXPECT_NE(std::string::npos, scan.find("Taken with the program : " + (m_tmp / "also0/enc")));
    EXPECT_NE(std::string::npos, scan.find("Kept (more files mapped than are taken) : " + (m_tmp / "also8/more1")));
    EXPECT_NE(std::string::npos, scan.find("Kept (more files mapped than are taken) : 1 more"));
    EXPECT_NE(std::string::npos, scan.find("Kept (program of another user) : " + (m_tmp / "also4/pythom")));
    EXPECT_NE(std::string::npos, scan.find("Kept (a library of the user's that a loader may have run) : " +
                                           (m_tmp / "also10/libenc.so")));
    EXPECT_NE(std::string::npos,
              scan.find("Kept (what else it maps could not be told) : " + (m_tmp / "also12/python") + " (pid:"));
}

// A writer's own program deeper than a page: reached name by name and
// removed as any other, its row cut with a mark; with a quarantine copy asked
// for, which no request can name, it is kept and reported as not cleaned; a
// user's link put on the way deep down after the writer was pinned keeps it.
TEST_F(DecoyCleanTest, AProgramDeeperThanAPageIsRemovedOrKeptForWantOfACopy) {
    if (geteuid() != 0) GTEST_SKIP() << "program owners need root";
    FakeDaemon daemon(m_tmp / "q8.sock");
    CFanotifyDecoyScanner* s = CFanotifyDecoyScanner::GetInstance();
    constexpr uid_t kUser = 1234;
    const std::string name(200, 'd');
    struct Case {
        const char* what;
        int quarantine;
        bool kept;
        std::vector<int> requests;
        int type;
        bool swapped = false;  // a folder on the way moved, her link in its place
    };
    const Case cases[] = {
        {"no quarantine", 0, false, {148, 152}, VIRUS_LOG_CLEANED},
        {"quarantine asked for", 1, true, {148}, VIRUS_LOG_NOT_CLEANABLE},
        {"a folder on the way swapped for her link", 0, true, {148}, VIRUS_LOG_NOT_CLEANABLE, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // His folders all the way down; removed bottom up through their
        // descriptors, as no path names the deep end whole.
        struct Chain {
            std::vector<q8::UniqueFd> levels;
            std::string name;
            ~Chain() {
                if (levels.empty()) return;
                (void)unlinkat(levels.back().get(), "writer", 0);
                for (size_t i = levels.size() - 1; i > 0; --i) {
                    if (unlinkat(levels[i - 1].get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
                    (void)unlinkat(levels[i - 1].get(), name.c_str(), 0);
                    (void)unlinkat(levels[i - 1].get(), "moved", AT_REMOVEDIR);
                }
            }
        } chain;
        chain.name = name;
        std::string program = m_tmp / ("deep" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(program.c_str(), 0755));
        ASSERT_EQ(0, chown(program.c_str(), kUser, kUser));
        chain.levels.emplace_back(open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(chain.levels.back());
        while (program.size() <= DECOY_QUARANTINE_PATH_MAX + 300) {
            const int nAt = chain.levels.back().get();
            ASSERT_EQ(0, mkdirat(nAt, name.c_str(), 0755));
            ASSERT_EQ(0, fchownat(nAt, name.c_str(), kUser, kUser, AT_SYMLINK_NOFOLLOW));
            chain.levels.emplace_back(openat(nAt, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(chain.levels.back());
            program += "/" + name;
        }
        program += "/writer";
        const int nDeep = chain.levels.back().get();
        {
            q8::UniqueFd fd(openat(nDeep, "writer", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
            ASSERT_TRUE(fd);
            ASSERT_EQ(0, fchown(fd.get(), kUser, kUser));
        }
        s->DS_SetCureOptions(1, 1, c.quarantine);
        Waiter child;
        ASSERT_GT(child.pid, 0);
        struct stat stProgram {};
        ASSERT_EQ(0, fstatat(nDeep, "writer", &stProgram, AT_SYMLINK_NOFOLLOW));
        SDecoyWriter w = PinnedWriter(child.pid, program, stProgram, kUser);
        ASSERT_TRUE(w.pidfd);
        if (c.swapped) {
            // Halfway down, after the writer was pinned: the path now leads
            // through her link (to the very same folder, so only the link
            // itself may stop the walk).
            const int nAt = chain.levels[chain.levels.size() / 2].get();
            ASSERT_EQ(0, renameat(nAt, name.c_str(), nAt, "moved"));
            ASSERT_EQ(0, symlinkat("moved", nAt, name.c_str()));
            ASSERT_EQ(0, fchownat(nAt, name.c_str(), kUser, kUser, AT_SYMLINK_NOFOLLOW));
        }
        bool done = false;
        (void)s->DS_CleanFile(w, done);
        EXPECT_TRUE(done);
        struct stat st {};
        EXPECT_EQ(c.kept, fstatat(nDeep, "writer", &st, AT_SYMLINK_NOFOLLOW) == 0);
        const auto requests = daemon.TakeRequests();
        std::vector<int> types;
        for (const auto& [type, body] : requests) types.push_back(type);
        EXPECT_EQ(c.requests, types);
        for (const auto& [type, body] : requests) {
            if (type != 148) continue;
            EXPECT_EQ(DS_ReportedPath(w), Text(body, 1024, 4096));
            EXPECT_NE(std::string::npos, Text(body, 1024, 4096).find(" bytes cut...] "));
            int32_t type4 = 0;
            std::memcpy(&type4, body.data() + 5120, 4);
            EXPECT_EQ(c.type, type4);
        }
        if (c.kept) {
            // The scan log says why, naming the program whole.
            const std::string why = std::string(c.swapped ? "Kept (not reached by its path) : "
                                                          : "Kept (path too long for a quarantine copy) : ") +
                                    program + " (pid:" + std::to_string(child.pid) + ")";
            bool bSaid = false;
            std::string err;
            EXPECT_TRUE(log_decode_records(q8test::ReadFile(m_tmp / (std::string(FB_LOG_DECOY_SCAN_NAME) + ".log")),
                                           [&](std::string_view r) {
                                               bSaid = bSaid || r.find(why) != std::string_view::npos;
                                           },
                                           err))
                << err;
            EXPECT_TRUE(bSaid) << why.substr(0, 60);
        }
    }
}

// Whose program a writer could have removed: his own file, by his real and
// file-system uid, in a folder that lets him remove it (for the class of
// users he is in); root any of root's files.
TEST(DecoyOwnership, OnlyAFileItsUserCouldHaveRemovedIsTheWriters) {
    struct Case {
        const char* what;
        uid_t fileOwner;
        uid_t folderOwner;
        gid_t folderGroup;
        mode_t folderMode;
        uid_t realUid, fsUid;
        std::vector<gid_t> groups;
        bool own;
    };
    const Case cases[] = {
        {"his file in his folder", 1500, 1500, 1500, 0755, 1500, 1500, {1500}, true},
        {"his file in his folder he made read-only", 1500, 1500, 1500, 0555, 1500, 1500, {1500}, true},
        {"his file in another user's folder", 1500, 1501, 1501, 0755, 1500, 1500, {1500}, false},
        {"another user's file in his folder", 1501, 1500, 1500, 0755, 1500, 1500, {1500}, false},
        {"root's file in his folder", 0, 1500, 1500, 0755, 1500, 1500, {1500}, false},
        {"his file in /tmp", 1500, 0, 0, 01777, 1500, 1500, {1500}, true},
        {"his file in a folder others may write but not search", 1500, 0, 0, 0772, 1500, 1500, {1500}, false},
        {"his file in a group folder of his", 1500, 0, 77, 02775, 1500, 1500, {1500, 77}, true},
        {"his file in a group folder not of his", 1500, 0, 77, 02775, 1500, 1500, {1500}, false},
        {"his file in a folder his group may not write, others may", 1500, 0, 77, 0757, 1500, 1500, {1500, 77},
         false},
        {"his file, run under another real user", 1500, 1500, 1500, 0755, 1501, 1500, {1500}, false},
        {"his file, run with another file-system user", 1500, 1500, 1500, 0755, 1500, 1501, {1501}, false},
        {"root's file in a root-only folder, root's writer", 0, 0, 0, 0755, 0, 0, {0}, true},
        {"root's file in another user's folder, root's writer", 0, 1500, 1500, 0700, 0, 0, {0}, true},
        {"a user's file, root's writer", 1500, 1500, 1500, 0755, 0, 0, {0}, false},
    };
    for (const Case& c : cases) {
        struct stat file {}, folder {};
        file.st_uid = c.fileOwner;
        file.st_mode = S_IFREG | 0755;
        folder.st_uid = c.folderOwner;
        folder.st_gid = c.folderGroup;
        folder.st_mode = S_IFDIR | c.folderMode;
        EXPECT_EQ(c.own, DS_IsWritersOwnProgram(file, folder, SDecoyIds{c.realUid, c.fsUid, c.groups})) << c.what;
    }
}

}  // namespace
