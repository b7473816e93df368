// Drives liboxa_main.so the way a program does: through its dynamic exports.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/initlog_codec.h"
#include "engine-frontend/tests/test_util.h"

namespace {

// The engine interface the shared library must export, neither more nor less; a set, so that it
// compares directly with nm's output.
const std::set<std::string> kExports = {
    "OxaInitializeA", "OxaFinalize", "OxaGetVersion", "OxaGetDate", "OxaInitThread", "OxaFiniThread", "OxaUpdate",
    "OxaCreateEngine", "OxaDestroyEngine", "OxaScanA", "OxaCbGetCallbackData", "OxaCbGetDetectedName",
    "OxaCbGetDetectedCodeNum", "OxaGetDetectedNameWithCodeNum", "OxaCbGetDetectedType", "OxaCbGetFileFormat",
    "OxaIsFileToScan", "OxaIsBufferToScan", "OxaCbHowToClean", "OxaCbGetCleanAttributes", "OxaCbGetCleanStatus",
    "OxaCleanMethodToString", "OxaCreateOption", "OxaDestroyOption", "OxaSetOptionBit", "OxaSetOptionInt",
    "OxaSetOptionStringA", "OxaSetOptionPointer", "OxaSetOptionCallback", "OxaGetOptionBit", "OxaGetOptionInt",
    "OxaGetOptionStringA", "OxaGetOptionPointer", "OxaGetOptionCallback", "OxaSetOptionTempPathA",
    "OxaAssignOption", "OxaSetEngineUserData", "OxaGetEngineUserData", "OxaSetEngineCallback",
    "OxaGetEngineCallback", "OxaGfsFsInitialize", "OxaGfsFsFinalize", "OxaGfsDirInitialize", "OxaGfsDirFinalize",
    "OxaGfsFileInitialize", "OxaGfsFileFinalize", "OxaGfsSetExternalIO", "OxaCreateTraverse",
    "OxaDestroyTraverse", "OxaAddTraversePathA", "OxaAddTraversePathW", "OxaGetTraverseState",
};

TEST(ExportsTest, ExactlyTheEngineInterfaceIsExported) {
    // Guards the list itself: a name typed twice would collapse in the set and lower the count.
    ASSERT_EQ(kExports.size(), 52u);
    // nm -D --defined-only lists the dynamic symbols the library defines, one "address type name"
    // line each.
    FILE* nm = ::popen("nm -D --defined-only " OXA_MAIN_SO, "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char addr[64], type[8], name[256];
        // Lines with fewer than three fields are skipped; each width is one below its buffer size.
        if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3) {
            names.insert(name);
        }
    }
    // nm's exit status, so a failed nm is not mistaken for a library with no exports.
    ASSERT_EQ(::pclose(nm), 0);
    // Exact equality: any extra exported symbol fails as much as a missing one.
    EXPECT_EQ(names, kExports);
}

// Returns the file's bytes from offset onward; empty when offset is at or past the end, which
// includes a missing file.
std::vector<uint8_t> ReadFrom(const std::string& path, size_t offset) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (offset >= all.size()) {
        return {};
    }
    return std::vector<uint8_t>(all.begin() + static_cast<long>(offset), all.end());
}

// The init log: the machine's shared "/tmp/q8init2.log", or the same name in
// the test run's own folder named by Q8_TEST_INIT_LOG_DIR.
std::string InitLogPath(bool backup) {
    // Only an absolute directory is honoured; otherwise the library's shared scrambled log paths
    // are used.
    const char* dir = std::getenv("Q8_TEST_INIT_LOG_DIR");
    if (dir != nullptr && dir[0] == '/') {
        return std::string(dir) + (backup ? "/q8init2.bak" : "/q8init2.log");
    }
    return backup ? oxa::kInitLogScrambledBackup : oxa::kInitLogScrambledPath;
}

// Other processes may append to the init log at the same time, so only this
// thread's records are counted.
TEST(ExportsTest, EveryExportIsRefusedBeforeInitialisation) {
    const std::string logPath = InitLogPath(false);
    struct stat st {};
    // A missing log counts as size 0, so the whole file is read later.
    const size_t before = ::stat(logPath.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;

    int dummy = 0;
    // p points at a live local, so pointer arguments are not null. Some calls also pass nullptr,
    // and all must still fail with ERR_OXA_NOT_INITIALIZED, so the initialisation check has to
    // come before any argument check.
    void* p = &dummy;
    // One call for each export except OxaInitializeA, in the same order as kExports.
    const std::vector<std::function<TResult()>> calls = {
        [] { return OxaFinalize(); },
        [] { return OxaGetVersion(nullptr, nullptr); },
        [] { return OxaGetDate(nullptr, nullptr); },
        [] { return OxaInitThread(); },
        [] { return OxaFiniThread(); },
        [] { return OxaUpdate(0, nullptr); },
        [&] { return OxaCreateEngine(0, &p); },
        [&] { return OxaDestroyEngine(p); },
        [&] { return OxaScanA(p, "/tmp", nullptr); },
        [&] { return OxaCbGetCallbackData(p, 4, &p); },
        [&] { return OxaCbGetDetectedName(p, nullptr, 0); },
        [&] { return OxaCbGetDetectedCodeNum(p, nullptr); },
        [&] { return OxaGetDetectedNameWithCodeNum(p, 1, nullptr, 0); },
        [&] { return OxaCbGetDetectedType(p, nullptr); },
        [&] { return OxaCbGetFileFormat(p, nullptr); },
        [&] { return OxaIsFileToScan(p, p, p); },
        [&] { return OxaIsBufferToScan(p, p, 1, p); },
        [&] { return OxaCbHowToClean(p, nullptr); },
        [&] { return OxaCbGetCleanAttributes(p, nullptr); },
        [&] { return OxaCbGetCleanStatus(p, nullptr, nullptr); },
        [&] { return OxaCleanMethodToString(p, 1, nullptr, 0); },
        [&] { return OxaCreateOption(&p); },
        [&] { return OxaDestroyOption(p); },
        [&] { return OxaSetOptionBit(p, 0, 1); },
        [&] { return OxaSetOptionInt(p, 0, 1); },
        [&] { return OxaSetOptionStringA(p, 0, "x"); },
        [&] { return OxaSetOptionPointer(p, 0, p); },
        [&] { return OxaSetOptionCallback(p, 0, p); },
        [&] { return OxaGetOptionBit(p, 0, nullptr); },
        [&] { return OxaGetOptionInt(p, 0, nullptr); },
        [&] { return OxaGetOptionStringA(p, 0, nullptr, 0, nullptr); },
        [&] { return OxaGetOptionPointer(p, 0, &p); },
        [&] { return OxaGetOptionCallback(p, 0, &p); },
        [&] { return OxaSetOptionTempPathA(p, "/tmp"); },
        [&] { return OxaAssignOption(p, p); },
        [&] { return OxaSetEngineUserData(p, 1, p); },
        [&] { return OxaGetEngineUserData(p, 1, &p); },
        [&] { return OxaSetEngineCallback(p, 1, nullptr); },
        [&] { return OxaGetEngineCallback(p, 1, &p); },
        [&] { return OxaGfsFsInitialize(p, p); },
        [&] { return OxaGfsFsFinalize(p); },
        [&] { return OxaGfsDirInitialize(p, p); },
        [&] { return OxaGfsDirFinalize(p); },
        [&] { return OxaGfsFileInitialize(p, p, p); },
        [&] { return OxaGfsFileFinalize(p); },
        [&] { return OxaGfsSetExternalIO(p, p); },
        [&] { return OxaCreateTraverse(nullptr, 0, &p); },
        [&] { return OxaDestroyTraverse(p); },
        [&] { return OxaAddTraversePathA(p, "/tmp"); },
        [&] { return OxaAddTraversePathW(p, L"/tmp"); },
        [&] { return OxaGetTraverseState(p, &p, nullptr); },
    };
    // Ties this list to kExports, so an export added there needs a call here.
    ASSERT_EQ(calls.size(), kExports.size() - 1) << "all but OxaInitializeA";
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](), ERR_OXA_NOT_INITIALIZED) << "call " << i;
    }

    std::vector<uint8_t> appended = ReadFrom(logPath, before);
    // A log smaller than before was rotated: the records past before went into the backup, and the
    // new log holds the rest.
    if (::stat(logPath.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < before) {
        // Another process rotated the log meanwhile: this run's records start in the backup.
        appended = ReadFrom(InitLogPath(true), before);
        const auto rest = ReadFrom(logPath, 0);
        appended.insert(appended.end(), rest.begin(), rest.end());
    }
    std::vector<std::string> lines;
    (void)oxa::InitLog_DecodeRecords(appended, &lines);
    std::set<std::string> sourceLines;
    size_t mine = 0;
    for (const auto& l : lines) {
        std::string line, code;
        // Counts only WARNING records carrying this thread's tag and the code a refused call logs,
        // which leaves out other processes' records.
        if (oxa::test::ParseWarning(l, oxa::test::ThreadTag(), &line, &code) && code == "839909378") {
            ++mine;
            sourceLines.insert(line);
        }
    }
    EXPECT_EQ(mine, calls.size()) << "one WARNING record per refused call";
    // Distinct line fields show that each export logs from its own place and not from one shared
    // helper.
    EXPECT_EQ(sourceLines.size(), calls.size()) << "each export names its own source line";
}

TEST(ExportsTest, InitializeWithoutEngineDirectoryIsInvalid) {
    // A null engine directory is rejected as an invalid parameter.
    EXPECT_EQ(OxaInitializeA(nullptr, OXA_INIT_FLAGS, nullptr), ERR_OXA_INVALID_PARAM);
}

}  // namespace

namespace {

TEST(ExportsTest, BindsAModuleManagerThroughTheSharedLibrary) {
    oxa::test::TempDir dir;
    // The property file points the [oxa_mmgr] section at the temp directory, where the test module
    // manager is copied as oxa_mmgr.so.
    oxa::test::WriteText(dir / "moduler.scd", oxa::test::PackScd("[oxa_mmgr]\npath = " + dir.path() + "\n"));
    std::filesystem::copy_file(OXA_FAKE_MMGR, dir / "oxa_mmgr.so");
    ASSERT_EQ(OxaInitializeA(dir.path().c_str(), OXA_INIT_FLAGS, nullptr), 0u);
    STEngineDate date{};
    EXPECT_EQ(OxaGetDate(nullptr, &date), 0u);
    EXPECT_EQ(date.year, 2026);
    TEngineHandle engine = nullptr;
    EXPECT_EQ(OxaCreateEngine(0, &engine), 0u);
    EXPECT_NE(engine, nullptr) << "the module manager filled the library's slots";
    // A second initialisation while one is active is refused, and the first one stays in place.
    EXPECT_EQ(OxaInitializeA(dir.path().c_str(), OXA_INIT_FLAGS, nullptr), ERR_OXA_ALREADY_INITIALIZED);
    EXPECT_EQ(OxaFinalize(), 0u);
    // After OxaFinalize the exports refuse calls again, as before the first initialisation.
    EXPECT_EQ(OxaCreateEngine(0, &engine), ERR_OXA_NOT_INITIALIZED);
}

}  // namespace
