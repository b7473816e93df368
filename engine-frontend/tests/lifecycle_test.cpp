/*
 * Drives the front end's lifecycle, from OxaInitializeA or OxaInitializeW through engine calls to
 * OxaFinalize, against a fake module manager copied into temporary folders. The fake reports each
 * call it receives as a line in g_events and takes its return codes from g_answers, so a test
 * scripts failures first and reads back the calls afterwards. LifecycleTest clears both and resets
 * module state around every test, finalising whatever is still initialised, and its
 * InitLogRedirect lets tests search the init log. Cases cover choosing the property file,
 * resolving the module's path, passing option records, repeated and failed initialisation, and the
 * owner and mode checks made for root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine-frontend/frontend.h"
#include "engine-frontend/module_loader.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/text.h"
#include "engine-frontend/tests/test_util.h"

// What the fake module managers report, and what they are told to answer.
namespace {
// Each call the fake receives, one line of text per call, in order.
std::vector<std::string> g_events;
// Return codes the fake is to give, keyed by call name; an unlisted call answers 0.
std::map<std::string, TResult> g_answers;
}  // namespace

// C linkage and default visibility export these two under their plain names.
extern "C" __attribute__((visibility("default"))) void OxaFakeRecord(const char* line) { g_events.emplace_back(line); }

extern "C" __attribute__((visibility("default"))) TResult OxaFakeAnswer(const char* call) {
    const auto it = g_answers.find(call);
    return it != g_answers.end() ? it->second : 0;
}

namespace oxa {
namespace {

using test::PackScd;
using test::TempDir;

// Looks for path as a substring of any line in /proc/self/maps, where each file mapped into the
// process appears by name; false means no part of that file is mapped.
bool Mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_answers.clear();
        ModuleState_Reset();
        ASSERT_FALSE(IsInitialised());
    }
    void TearDown() override {
        if (IsInitialised()) {
            EXPECT_EQ(OxaFinalize(), 0u);
        }
        ModuleState_Reset();
    }
    void WriteScd(const std::string& path, const std::string& text) { test::WriteText(path, PackScd(text)); }
    // Puts a fake module manager at dir/oxa_mmgr.so and returns that path.
    std::string Install(const std::string& dir, const char* fixture = OXA_FAKE_MMGR) {
        std::filesystem::create_directories(dir);
        const std::string target = dir + "/oxa_mmgr.so";
        // overwrite_existing lets a case install into the same folder again; the copy is then made
        // 0755, neither group- nor world-writable.
        std::filesystem::copy_file(fixture, target, std::filesystem::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
        return target;
    }
    bool LogHas(const std::string& text) const {
        const auto lines = m_log.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool EventsHave(const std::string& text) const {
        return std::any_of(g_events.begin(), g_events.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
    }
    // Counts events starting with prefix, so "MMInitialize" does not match "MMInitThread" but
    // "CreateEngine" matches "CreateEngine 0".
    int Count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(g_events.begin(), g_events.end(),
                                              [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    test::InitLogRedirect m_log;
    TempDir m_dir;
};

TEST_F(LifecycleTest, InitialiseUseAndFinalise) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    Install(m_dir.path());
    // moduler.scd has no path key, so the module is taken from the engine folder itself.
    ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    EXPECT_TRUE(IsInitialised());
    // The fake's first event is MMInitialize with the folder, the property file's name and the
    // flags in decimal.
    EXPECT_EQ(g_events.at(0), "MMInitialize " + m_dir.path() + " moduler.scd 16777286");
    // The option call comes second; its last value is 0 here and 1 after OxaInitializeW further
    // down.
    EXPECT_EQ(g_events.at(1), "SetOptionBit global 0 0") << "callbacks carry narrow texts";
    EXPECT_TRUE(LogHas("----- OxaInitializeA Start -----"));
    EXPECT_TRUE(LogHas(" init path  = " + m_dir.path()));
    EXPECT_TRUE(LogHas("OxaInitializeA() success..."));
    EXPECT_TRUE(LogHas("----- OxaInitializeA End -----"));
    EXPECT_TRUE(LogHas("Engine Date   : 2026.12.13.07"));
    EXPECT_TRUE(LogHas("Engine Version: 1.2.3.4 (build 567)"));

    STEngineVersion v{};
    EXPECT_EQ(OxaGetVersion(nullptr, &v), 0u);
    EXPECT_EQ(v.build, 567u);
    // Thread init, engine creation and thread fini each reach the fake exactly once.
    EXPECT_EQ(OxaInitThread(), 0u);
    TEngineHandle engine = nullptr;
    EXPECT_EQ(OxaCreateEngine(0, &engine), 0u);
    EXPECT_NE(engine, nullptr);
    EXPECT_EQ(OxaFiniThread(), 0u);
    EXPECT_EQ(Count("MMInitThread"), 1);
    EXPECT_EQ(Count("CreateEngine 0"), 1);
    EXPECT_EQ(Count("MMFiniThread"), 1);

    EXPECT_EQ(OxaFinalize(), 0u);
    EXPECT_TRUE(EventsHave("MMFinalize table"));
    EXPECT_FALSE(Mapped(m_dir / "oxa_mmgr.so"));
    EXPECT_TRUE(LogHas("----- OxaFinalize End -----"));
    // After finalise, calls are refused with ERR_OXA_NOT_INITIALIZED before reaching the fake, so
    // the CreateEngine count stays at one.
    EXPECT_EQ(OxaCreateEngine(0, &engine), ERR_OXA_NOT_INITIALIZED) << "stale slots are not called";
    EXPECT_EQ(Count("CreateEngine"), 1);
}

TEST_F(LifecycleTest, PropertyFileChoice) {
    struct Case {
        const char* name;
        bool modules;     // write modules.scd (path = A)
        bool modulesDir;  // a folder named modules.scd
        bool moduler;     // write moduler.scd (path = B)
        const char* loadedFrom;
        TResult result;
    };
    // modules.scd wins when both exist and moduler.scd serves when alone; with neither, or with a
    // folder named modules.scd, initialisation fails and moduler.scd is not used instead.
    const Case cases[] = {
        {"both", true, false, true, "A", 0},
        {"moduler only", false, false, true, "B", 0},
        {"neither", false, false, false, "", ERR_OXA_NOT_INITIALIZED},
        {"modules.scd is a folder", false, true, true, "", ERR_OXA_NOT_INITIALIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string a = dir / "A";
        const std::string b = dir / "B";
        // The same module sits under A and B; the one left mapped shows which property file was
        // read.
        Install(a);
        Install(b);
        if (c.modules) {
            WriteScd(dir / "modules.scd", "[oxa_mmgr]\npath = " + a + "\n");
        }
        if (c.modulesDir) {
            std::filesystem::create_directory(dir / "modules.scd");
        }
        if (c.moduler) {
            WriteScd(dir / "moduler.scd", "[oxa_mmgr]\npath = " + b + "\n");
        }
        g_events.clear();
        EXPECT_EQ(OxaInitializeA(dir.path().c_str(), OXA_INIT_FLAGS, nullptr), c.result);
        if (c.result == 0) {
            EXPECT_TRUE(Mapped(dir / (std::string(c.loadedFrom) + "/oxa_mmgr.so")));
            EXPECT_EQ(OxaFinalize(), 0u);
        } else {
            EXPECT_EQ(Count("MMInitialize"), 0);
            // The log names the file that failed: modules.scd when anything is at that name,
            // otherwise moduler.scd.
            const std::string tried = c.modulesDir ? dir / "modules.scd" : dir / "moduler.scd";
            EXPECT_TRUE(LogHas("Can not open property " + tried));
        }
        ModuleState_Reset();
    }
}

TEST_F(LifecycleTest, ModuleFileLocation) {
    TempDir other;
    struct Case {
        const char* name;
        std::string property;
        std::string installDir;  // where the fixture must be found
    };
    // A relative path is joined below the update folder, "update" unless updatepath is set, e.g.
    // updatepath = upd with path = mm gives m_dir/upd/mm; an absolute path or update folder stands
    // as given, and no path key means the engine folder.
    const Case cases[] = {
        {"no path key", "[oxa_mmgr]\n", m_dir.path()},
        {"absolute path", "[oxa_mmgr]\npath = " + other.path() + "/mm\n", other / "mm"},
        {"relative path", "[oxa_mmgr]\npath = mm\n", m_dir / "update/mm"},
        {"relative path below an update folder", "updatepath = upd\n[oxa_mmgr]\npath = mm\n", m_dir / "upd/mm"},
        {"absolute update folder", "updatepath = " + other.path() + "/u\n[oxa_mmgr]\npath = mm\n", other / "u/mm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset between cases, since values read from one property file stay in force into the
        // next initialisation.
        ModuleState_Reset();
        WriteScd(m_dir / "moduler.scd", c.property);
        const std::string module = Install(c.installDir);
        EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
        EXPECT_TRUE(Mapped(module));
        EXPECT_EQ(OxaFinalize(), 0u);
        std::filesystem::remove(module);
    }
}

TEST_F(LifecycleTest, KeptValuesOutliveTheirPropertyFile) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\npath = mm\n");
    Install(m_dir / "update/mm");
    ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    ASSERT_EQ(OxaFinalize(), 0u);
    // The rewritten property file has no path key, yet update/mm is still used: the value read the
    // first time stays until ModuleState_Reset.
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u) << "path = mm is still in force";
    EXPECT_TRUE(Mapped(m_dir / "update/mm/oxa_mmgr.so"));
}

TEST_F(LifecycleTest, ModulePathTable) {
    struct Case {
        const char* manager;
        const char* update;
        const char* result;
    };
    // Each row is manager path, update folder, expected result for engine folder /e. Relative
    // parts join below /e and trailing slashes are not doubled, e.g. "mm/" under "/u/" gives
    // /u/mm/oxa_mmgr.so; an absolute manager path ignores the update folder; an empty one gives /e
    // unless the update folder is absolute, which leaves only the bare name.
    const Case cases[] = {
        {"", "update", "/e/oxa_mmgr.so"},         {"mm", "update", "/e/update/mm/oxa_mmgr.so"},
        {"/abs/", "update", "/abs/oxa_mmgr.so"},  {"/abs", "/u", "/abs/oxa_mmgr.so"},
        {"mm/", "/u/", "/u/mm/oxa_mmgr.so"},      {"", "/u", "oxa_mmgr.so"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(UpdatePath_Set(c.update), kOk);
        char* out = nullptr;
        // With true the result ends in ".so"; with false, below, the name stays bare.
        ASSERT_EQ(ModulePath_Build("/e", "oxa_mmgr", c.manager, true, &out), kOk);
        EXPECT_STREQ(out, c.result) << c.manager << " / " << c.update;
        Mem_Free(out);
    }
    char* out = nullptr;
    // The update folder is still /u from the last row, so the name is again bare.
    ASSERT_EQ(ModulePath_Build("/e/", "oxa_mmgr", "", false, &out), kOk);
    EXPECT_STREQ(out, "oxa_mmgr") << "update folder still absolute";
    Mem_Free(out);
    // Null and an update folder of kPathBufferSize characters are both refused rather than stored
    // cut short.
    EXPECT_EQ(UpdatePath_Set(nullptr), kErrInvalidArg);
    EXPECT_EQ(UpdatePath_Set(std::string(kPathBufferSize, 'x').c_str()), kErrInvalidArg) << "never cut";
}

TEST_F(LifecycleTest, RelativeModuleNamesAreNotLoaded) {
    struct Case {
        const char* name;
        std::string engineDir;
        std::string property;
    };
    TempDir relParent;
    // An absolute update folder and no path key give the bare name oxa_mmgr.so, which is refused
    // before loading, so MMInitialize never runs.
    const Case cases[] = {
        {"absolute update folder without a path", m_dir.path(), "updatepath = /somewhere\n[oxa_mmgr]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteScd(c.engineDir + "/moduler.scd", c.property);
        EXPECT_EQ(OxaInitializeA(c.engineDir.c_str(), OXA_INIT_FLAGS, nullptr), ERR_OXA_NOT_INITIALIZED);
        EXPECT_TRUE(LogHas("Refusing module oxa_mmgr.so: not an absolute path"));
        EXPECT_EQ(Count("MMInitialize"), 0);
    }
}

TEST_F(LifecycleTest, OptionFileRecordsReachTheModuleManager) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    Install(m_dir.path());
    WriteScd(m_dir / "optionx.scd",
             "reducehdd = 1\nmemusage = 7\ninitlog = 2\nmustck = 5\nrollback = 0x10\nsigtemp = /var/tmp/sig\n");
    // The caller's own record goes in a null-terminated list of pointers.
    STOptionRecord mine{OXA_RECORD_MUSTCK, 1};
    STOptionRecord* callerRecords[] = {&mine, nullptr};
    ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, callerRecords), 0u);
    // The option file's records follow the flags as {type,value} pairs, the caller's record
    // {1800,1} coming last, after the file's own 1800 record.
    EXPECT_EQ(g_events.at(0), "MMInitialize " + m_dir.path() +
                                  " moduler.scd 16777286 {1500,2} {1900,2} {1800,2147483647} {2100,16} "
                                  "{2200,/var/tmp/sig} {1800,1}");
    EXPECT_EQ(callerRecords[0], &mine);
    EXPECT_EQ(mine.value, 1u) << "the caller's records are left alone";
    // initlog 2 switched this and all later lines to the plain log.
    const auto plain = test::ReadBytes(m_log.plain());
    const std::string text(plain.begin(), plain.end());
    EXPECT_NE(text.find("----- OxaInitializeA Start -----"), std::string::npos);
    EXPECT_NE(text.find("OxaInitializeA() success...\n"), std::string::npos);
    EXPECT_EQ(Log_GetInitLogMode(), kInitLogModePlain);
}

TEST_F(LifecycleTest, OptionFileVariants) {
    struct Case {
        const char* text;
        const char* records;  // as the fake reports them after the flags
    };
    // Values are read as C integers, so 010 gives 8 and 0x20 gives 32; a key with no value, an
    // empty value and a comment add no record, while mustck = 0 still adds one.
    const Case cases[] = {
        {"memusage = 010\n", " {1500,8}"},
        {"reducehdd = 0\nmemusage = 0x20\n", " {1500,32}"},
        {"initlog\nrollback =\nsigtemp = \nmustck = 0\n", " {1800,0}"},
        {"# nothing\n", ""},
    };
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    Install(m_dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteScd(m_dir / "optionx.scd", c.text);
        g_events.clear();
        ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
        EXPECT_EQ(g_events.at(0), "MMInitialize " + m_dir.path() + " moduler.scd 16777286" + c.records);
        ASSERT_EQ(OxaFinalize(), 0u);
    }
    // A damaged option file is no error: its records are simply absent.
    std::string damaged = PackScd("initlog = 0\n");
    // Flipping one bit in the packed option file makes it unreadable; initialisation still
    // succeeds and the fake sees no records after the flags.
    damaged[3] ^= 0x10;
    test::WriteText(m_dir / "optionx.scd", damaged);
    g_events.clear();
    ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    EXPECT_EQ(g_events.at(0), "MMInitialize " + m_dir.path() + " moduler.scd 16777286");
}

TEST_F(LifecycleTest, InitInitFinalizeInit) {
    EXPECT_EQ(OxaFinalize(), ERR_OXA_NOT_INITIALIZED);
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    Install(m_dir.path());
    WriteScd(m_dir / "optionx.scd", "rollback = 3\n");
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    // A second initialise is refused without loading or initialising the module again.
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), ERR_OXA_ALREADY_INITIALIZED);
    EXPECT_EQ(Count("MMInitialize"), 1) << "the loaded module is left untouched";
    EXPECT_TRUE(IsInitialised());
    EXPECT_EQ(OxaFinalize(), 0u);
    EXPECT_EQ(OxaFinalize(), ERR_OXA_NOT_INITIALIZED);
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    EXPECT_EQ(Count("MMInitialize"), 2);
    EXPECT_EQ(OxaInitializeA(nullptr, OXA_INIT_FLAGS, nullptr), ERR_OXA_INVALID_PARAM);
}

TEST_F(LifecycleTest, MissingSymbolLeavesNothingMapped) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    // This fixture lacks a symbol the loader resolves, so loading fails before any call into it
    // and the module is unmapped again.
    const std::string module = Install(m_dir.path(), OXA_FAKE_MMGR_NOFINALIZE);
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), ERR_OXA_NOT_INITIALIZED);
    EXPECT_FALSE(Mapped(module));
    EXPECT_TRUE(LogHas("cannot load symbol from a module"));
    EXPECT_TRUE(LogHas("OxaInitializeA() failure...(839909378)"));
    EXPECT_EQ(Count("MMInitialize"), 0);
    EXPECT_FALSE(IsInitialised());
}

TEST_F(LifecycleTest, ModuleManagerFailures) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    const std::string module = Install(m_dir.path());
    struct Case {
        const char* call;
        TResult answer;
        TResult result;
        int finalizes;
    };
    // A failing MMInitialize becomes ERR_OXA_NOT_INITIALIZED with no MMFinalize; a failing option
    // call is passed back unchanged after one MMFinalize.
    const Case cases[] = {
        {"MMInitialize", 0x32100005, ERR_OXA_NOT_INITIALIZED, 0},
        // The first option call fails after MMInitialize succeeded: the module is finalised and unloaded.
        {"SetOptionBit", 0x32100003, 0x32100003, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        g_events.clear();
        g_answers.clear();
        g_answers[c.call] = c.answer;
        EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), c.result);
        EXPECT_FALSE(IsInitialised());
        EXPECT_FALSE(Mapped(module));
        EXPECT_EQ(Count("MMFinalize"), c.finalizes);
        TEngineHandle engine = nullptr;
        EXPECT_EQ(OxaCreateEngine(0, &engine), ERR_OXA_NOT_INITIALIZED);
        // A later initialisation starts clean.
        g_answers.clear();
        EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
        EXPECT_EQ(OxaFinalize(), 0u);
    }
    // OxaFinalize passes back MMFinalize's failure code and still leaves the front end
    // uninitialised.
    g_answers["MMFinalize"] = 0x32100000;
    ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    EXPECT_EQ(OxaFinalize(), 0x32100000u);
    EXPECT_FALSE(Mapped(module)) << "unloaded whatever MMFinalize answered";
    EXPECT_FALSE(IsInitialised());
}

TEST_F(LifecycleTest, UntrustedFilesAndFoldersAreRefusedForRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of other owners need root";
    }
    TempDir other;
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    WriteScd(m_dir / "modules.scd", "[oxa_mmgr]\npath = " + other.path() + "/mm\n");
    const std::string module = Install(other / "mm");
    const std::string property = m_dir / "modules.scd";
    struct Case {
        std::string path;
        mode_t mode;  // 0: unchanged
        uid_t owner;  // 0: unchanged
        std::string log;
    };
    // Each row breaks one rule on one path: the property file, its folder, the module and the
    // module's folder must be owned by root and not writable by group or others, and the log names
    // the rule and the mode or owner found.
    const Case cases[] = {
        {property, 0664, 0, "Refusing property file " + property + ": writable by group or others (mode 0664)"},
        {property, 0646, 0, "Refusing property file " + property + ": writable by group or others (mode 0646)"},
        {property, 0, 65534, "Refusing property file " + property + ": owned by uid 65534, not root"},
        {m_dir.path(), 0, 65534,
         "Refusing property file " + property + ": its folder " + m_dir.path() + " is owned by uid 65534, not root"},
        {m_dir.path(), 0770, 0,
         "Refusing property file " + property + ": its folder " + m_dir.path() +
             " is writable by group or others (mode 0770)"},
        {module, 0775, 0, "Refusing module " + module + ": writable by group or others (mode 0775)"},
        {module, 0757, 0, "Refusing module " + module + ": writable by group or others (mode 0757)"},
        {module, 0, 65534, "Refusing module " + module + ": owned by uid 65534, not root"},
        {other / "mm", 0, 65534,
         "Refusing module " + module + ": its folder " + other.path() + "/mm is owned by uid 65534, not root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // The old owner and mode are saved and put back after each row, so every row breaks just
        // one rule.
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        }
        if (c.owner != 0) {
            ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
        }
        EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), ERR_OXA_NOT_INITIALIZED);
        EXPECT_TRUE(LogHas(c.log));
        EXPECT_EQ(Count("MMInitialize"), 0);
        EXPECT_FALSE(Mapped(module));
        ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
    // Once everything is restored initialisation succeeds, so each refusal came from the row's
    // change alone.
    EXPECT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
}

// The module is loaded through the descriptor it was checked on, which is
// held while the module is loaded and given back once it is unloaded.
TEST_F(LifecycleTest, TheCheckedDescriptorLivesAsLongAsTheModule) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    const std::string module = Install(m_dir.path());
    // Counts open descriptors of this process whose /proc/self/fd link resolves to the module's
    // path.
    auto descriptorsOnModule = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == module) {
                ++n;
            }
        }
        return n;
    };
    // Two rounds show the descriptor is given back at finalise and taken again on the next
    // initialise, one at a time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OxaInitializeA(m_dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
        EXPECT_TRUE(Mapped(module));
        EXPECT_EQ(descriptorsOnModule(), 1);
        ASSERT_EQ(OxaFinalize(), 0u);
        EXPECT_FALSE(Mapped(module));
        EXPECT_EQ(descriptorsOnModule(), 0);
    }
}

TEST_F(LifecycleTest, UpdateAndWideInitialisation) {
    WriteScd(m_dir / "moduler.scd", "[oxa_mmgr]\n");
    Install(m_dir.path());
    EXPECT_EQ(OxaUpdate(9, &g_events), ERR_OXA_NOT_INITIALIZED);
    // Each byte of the path becomes one wide character.
    const std::wstring wide(m_dir.path().begin(), m_dir.path().end());
    ASSERT_EQ(OxaInitializeW(wide.c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    EXPECT_EQ(g_events.at(1), "SetOptionBit global 0 1") << "wide initialisation asks for wide callbacks";
    EXPECT_TRUE(LogHas("----- OxaInitializeW Start -----"));
    EXPECT_TRUE(LogHas("OxaInitializeW() success..."));
    // MMUpdateModules is scripted to answer 5; OxaUpdate returns that code and logs it as a
    // failure.
    g_answers["MMUpdateModules"] = 5;
    EXPECT_EQ(OxaUpdate(9, &g_events), 5u);
    EXPECT_TRUE(EventsHave("MMUpdateModules 9 null set"));
    EXPECT_TRUE(LogHas("OxaUpdate() Fail (5)"));
    EXPECT_TRUE(LogHas("----- OxaUpdate End -----"));
}

TEST_F(LifecycleTest, MergedRecordsAreRecognisedByTheirTag) {
    STOptionRecord r{1, 2};
    // The slot before the list holds 5, not the header of a merged list, so OptionRecords_Free
    // refuses block + 1 and frees nothing.
    STOptionRecord* block[3] = {reinterpret_cast<STOptionRecord*>(uintptr_t{5}), &r, nullptr};
    EXPECT_EQ(OptionRecords_Free(block + 1), kErrInvalidArg) << "no merged header: nothing is freed";
    // A null list counts as nothing to free.
    EXPECT_EQ(OptionRecords_Free(nullptr), kOk);
}

}  // namespace
}  // namespace oxa
