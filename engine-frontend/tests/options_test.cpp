/*
 * Tests the option store (VntOption) and the chain of scopes that reads it (VntScope). StoreTest
 * works on a private store from VntOption_Create: id ranges, how flags pack into words, narrow and
 * wide text with its cached conversions, pointers and callbacks, cloning, and the temp path.
 * ModuleTest starts the module through ModuleMain with packed configuration files. This fills the
 * global store in VntScope_Global with defaults and overrides, which calls with a null store then
 * read. The global store exists only from module start to stop, and ModuleTest's TearDown stops
 * the module and requires that store to be released.
 */
#include "engine-frontend/support/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/module_start.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

// A private store for tests that do not need the module start.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A store left over from a module start would let null-store calls in these tests reach
        // real state and pass checks that expect no global store.
        ASSERT_EQ(VntScope_Global()->store, nullptr) << "no module start may leak into these tests";
        ASSERT_EQ(VntOption_Create(&m_store), kOk);
    }
    // Every store made by VntOption_Create must go through VntOption_Destroy, including the clones
    // made inside tests.
    void TearDown() override { EXPECT_EQ(VntOption_Destroy(m_store), kOk); }
    VntOption* m_store = nullptr;
};

TEST_F(StoreTest, IdRanges) {
    struct Case {
        const char* what;
        uint32_t ok;
        uint32_t bad;
    };
    // The accepted top ids traced from the checks: flags end at 60, integers at 21 and strings at
    // 20. Callback id 1 and pointer id 8 are already out of range.
    EXPECT_EQ(VntOption_SetBit(m_store, 60, 1), kOk);
    EXPECT_EQ(VntOption_SetBit(m_store, 61, 1), kErrInvalidArg);
    EXPECT_EQ(VntOption_SetInt(m_store, 21, 5), kOk);
    EXPECT_EQ(VntOption_SetInt(m_store, 22, 5), kErrInvalidArg);
    EXPECT_EQ(VntOption_SetStringA(m_store, 20, "x"), kOk);
    EXPECT_EQ(VntOption_SetStringA(m_store, 21, "x"), kErrInvalidArg);
    EXPECT_EQ(VntOption_SetCallback(m_store, 1, nullptr), kErrInvalidArg);
    EXPECT_EQ(VntOption_SetPointer(m_store, 8, nullptr), kErrInvalidArg);
    EXPECT_EQ(VntOption_GetBit(nullptr, 0, nullptr), kErrInvalidArg) << "no global store before the module start";
    // The memory starts with 101 and is not a store made by VntOption_Create; the setter rejects
    // it, so the store functions check more than a non-null pointer.
    uint32_t notAStore[64] = {101};
    EXPECT_EQ(VntOption_SetInt(reinterpret_cast<VntOption*>(notAStore), 0, 1), kErrInvalidArg);
    EXPECT_EQ(VntOption_Destroy(nullptr), kErrInvalidArg);
}

TEST_F(StoreTest, FlagWords) {
    // Any nonzero value sets the flag, so 7 reads back as 1. Flag 33 sits in word 33/32 = 1 at bit
    // 33%32 = 1, so that word becomes 2.
    ASSERT_EQ(VntOption_SetBit(m_store, 33, 7), kOk);
    EXPECT_EQ(m_store->flags[0], 0u);
    EXPECT_EQ(m_store->flags[1], 2u) << "flag 33 is bit 1 of the second word";
    uint32_t v = 0;
    EXPECT_EQ(VntOption_GetBit(m_store, 33, &v), kOk);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(VntOption_SetBit(m_store, 33, 0), kOk);
    EXPECT_EQ(m_store->flags[1], 0u);
}

TEST_F(StoreTest, TextReads) {
    char buf[8] = "zzzzzzz";
    uint32_t len = 99;
    // An unset id reads as an empty string: a one-byte buffer receives just the terminator, and a
    // null buffer with size 0 asks only for the length.
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, buf, 1, &len), kOk);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, nullptr, 0, &len), kOk);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(VntOption_SetStringA(m_store, 3, "abcde"), kOk);
    std::memset(buf, 'z', sizeof buf);
    // "abcde" needs 6 bytes with its terminator. Size 5 fails with kErrBufferTooSmall, reports the
    // length 5 without the terminator, and writes nothing.
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, buf, 5, &len), kErrBufferTooSmall);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(buf[0], 'z') << "a failed read leaves the buffer";
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, buf, 6, &len), kOk);
    EXPECT_STREQ(buf, "abcde");
    // A null buffer is accepted only together with size 0, as a length query.
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, nullptr, 6, &len), kErrInvalidArg);
    // Setting null clears the id back to the unset state, so its length reads 0 again.
    ASSERT_EQ(VntOption_SetStringA(m_store, 3, nullptr), kOk);
    EXPECT_EQ(VntOption_GetStringA(m_store, 3, nullptr, 0, &len), kOk);
    EXPECT_EQ(len, 0u) << "NULL makes the id unset";
}

TEST_F(StoreTest, WideAndNarrowForms) {
    // Conversion between wide and narrow text follows the current locale's multibyte encoding.
    // Under "C" the same é fails with kErrConversion, as the end of this test shows.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ASSERT_EQ(VntOption_SetStringW(m_store, 7, L"caf\u00e9"), kOk);
    char narrow[16];
    uint32_t len = 0;
    ASSERT_EQ(VntOption_GetStringA(m_store, 7, narrow, sizeof narrow, &len), kOk);
    EXPECT_STREQ(narrow, "caf\xC3\xA9");
    // é is two UTF-8 bytes, so the narrow length is 5 while the wide length is 4 characters.
    EXPECT_EQ(len, 5u);
    // The narrow form made by the first narrow read is kept in the store and reused by later
    // reads.
    EXPECT_NE(m_store->narrow[7], nullptr) << "the conversion is kept";
    wchar_t wide[16];
    ASSERT_EQ(VntOption_GetStringW(m_store, 7, wide, 16, &len), kOk);
    EXPECT_STREQ(wide, L"caf\u00e9");
    EXPECT_EQ(len, 4u);
    // Setting one form drops both old forms.
    ASSERT_EQ(VntOption_SetStringA(m_store, 7, "new"), kOk);
    EXPECT_EQ(m_store->wide[7], nullptr);
    ASSERT_EQ(VntOption_GetStringW(m_store, 7, wide, 16, &len), kOk);
    EXPECT_STREQ(wide, L"new");
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(VntOption_SetStringW(m_store, 8, L"\u00e9"), kOk);
    EXPECT_EQ(VntOption_GetStringA(m_store, 8, narrow, sizeof narrow, &len), kErrConversion);
}

TEST_F(StoreTest, PointersCallbackAndClone) {
    int a = 0, b = 0;
    // kOptionAllPointers fills every pointer slot; slot 3 is then overwritten, and the loop checks
    // that only slot 3 differs.
    ASSERT_EQ(VntOption_SetPointer(m_store, kOptionAllPointers, &a), kOk);
    ASSERT_EQ(VntOption_SetPointer(m_store, 3, &b), kOk);
    void* out = nullptr;
    for (uint32_t i = 0; i < kOptionPointers; ++i) {
        ASSERT_EQ(VntOption_GetPointer(m_store, i, &out), kOk);
        EXPECT_EQ(out, i == 3 ? static_cast<void*>(&b) : static_cast<void*>(&a));
    }
    ASSERT_EQ(VntOption_SetCallback(m_store, 0, &b), kOk);
    ASSERT_EQ(VntOption_SetInt(m_store, 5, -7), kOk);
    ASSERT_EQ(VntOption_SetStringW(m_store, 1, L"wide only"), kOk);
    VntOption* copy = nullptr;
    // The clone copies integers, callbacks and text. Text that was set only in wide form gets a
    // narrow form, and unset text ids become empty narrow strings instead of null. The clone also
    // gets its own mutex.
    ASSERT_EQ(VntOption_Clone(m_store, &copy), kOk);
    int32_t v = 0;
    EXPECT_EQ(VntOption_GetInt(copy, 5, &v), kOk);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(VntOption_GetCallback(copy, 0, &out), kOk);
    EXPECT_EQ(out, &b);
    EXPECT_STREQ(copy->narrow[1], "wide only");
    ASSERT_NE(copy->narrow[3], nullptr) << "an unset text becomes an empty narrow value";
    EXPECT_STREQ(copy->narrow[3], "");
    EXPECT_NE(copy->mutex, m_store->mutex);
    EXPECT_EQ(VntOption_Destroy(copy), kOk);
}

TEST_F(StoreTest, TempPath) {
    test::TempDir dir;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // A relative temp path is resolved against the working directory at set time. The directory is
    // restored before rc is checked, so a failed set cannot leave the process in the temporary
    // directory.
    const uint32_t rc = VntOption_SetTempPathA(m_store, "scan");
    ASSERT_EQ(::chdir(here), 0);
    ASSERT_EQ(rc, kOk);
    char buf[4200];
    uint32_t len = 0;
    ASSERT_EQ(VntOption_GetStringA(m_store, OPTION_STRING_TEMP_PATH, buf, sizeof buf, &len), kOk);
    // Trace: "scan" set while inside dir becomes dir/scan, while "/abs" below is kept as given.
    EXPECT_EQ(std::string(buf), dir / "scan");
    ASSERT_EQ(VntOption_SetTempPathA(m_store, "/abs"), kOk);
    ASSERT_EQ(VntOption_GetStringA(m_store, OPTION_STRING_TEMP_PATH, buf, sizeof buf, &len), kOk);
    EXPECT_STREQ(buf, "/abs");
    EXPECT_EQ(VntOption_SetTempPathA(m_store, nullptr), kErrInvalidArg);
    // The wide setter for the temp path answers kErrPlatform here.
    EXPECT_EQ(VntOption_SetTempPathW(m_store, L"x"), kErrPlatform);
}

// Starts the module options with the given configuration files.
class ModuleTest : public ::testing::Test {
protected:
    // The result of the stop is ignored because some tests have already stopped the module or
    // never started it.
    void TearDown() override {
        (void)ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_STOP, nullptr, nullptr);
        EXPECT_EQ(VntScope_Global()->store, nullptr);
    }
    std::string Config(const std::string& name, const std::string& text) {
        const std::string path = m_dir / name;
        // The configuration is written in the packed format that the module start reads.
        test::WriteText(path, test::PackScd(text));
        return path;
    }
    uint32_t Start(const std::vector<std::string>& configs, STOptionRecord** records = nullptr) {
        m_entries.clear();
        for (const auto& c : configs) {
            // Each configuration becomes a type 1 entry pointing into configs, so these pointers
            // are valid only while the caller's vector lives, which covers this call.
            m_entries.push_back({1, c.c_str()});
        }
        m_list = {static_cast<int32_t>(m_entries.size()), m_entries.data()};
        return ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_START, &m_list, records);
    }
    int32_t Int(uint32_t id) {
        // The sentinel starting values (-12345, and 99 below) make a read that returns kOk without
        // writing show up as a wrong value.
        int32_t v = -12345;
        EXPECT_EQ(VntOption_GetInt(nullptr, id, &v), kOk);
        return v;
    }
    uint32_t Bit(uint32_t id) {
        uint32_t v = 99;
        EXPECT_EQ(VntOption_GetBit(nullptr, id, &v), kOk);
        return v;
    }
    test::InitLogRedirect m_log;
    test::TempDir m_dir;
    std::vector<STModuleFileEntry> m_entries;
    STModuleFileList m_list{};
};

TEST_F(ModuleTest, DefaultsWithoutConfiguration) {
    ASSERT_EQ(Start({}), kOk);
    struct Case {
        uint32_t id;
        int32_t value;
    };
    // The expected values of each integer and flag after a start with no configuration file.
    const Case ints[] = {{0, -1},        {1, 100},   {2, 500},       {3, 10},       {4, 1048576}, {5, 1},
                         {6, 1048576},   {7, 10485760}, {11, 104857600}, {12, 1000}, {15, 5000},   {16, 80},
                         {17, 2},        {18, 1},    {19, -1},       {8, 0}};
    for (const auto& c : ints) {
        EXPECT_EQ(Int(c.id), c.value) << "integer " << c.id;
    }
    const Case flags[] = {{4, 1}, {10, 1}, {49, 1}, {55, 1}, {58, 1}, {0, 0}, {50, 0}, {53, 0}, {60, 0}};
    for (const auto& c : flags) {
        EXPECT_EQ(Bit(c.id), static_cast<uint32_t>(c.value)) << "flag " << c.id;
    }
    char buf[16];
    uint32_t len = 0;
    ASSERT_EQ(VntOption_GetStringA(nullptr, OPTION_STRING_TEMP_PATH, buf, sizeof buf, &len), kOk);
    EXPECT_STREQ(buf, "/tmp");
    // A second start is refused with kErrAlreadyStarted, and the first store keeps its values, so
    // integer 1 still reads 100.
    EXPECT_EQ(Start({}), kErrAlreadyStarted) << "a second start leaves the first one's store";
    EXPECT_EQ(Int(1), 100);
}

TEST_F(ModuleTest, SectionsAndFilesOverrideInOrder) {
    // Trace: in a.cfg the [unix] section follows [common], so MAX_RECURSIVE_TOTAL goes from 7 to
    // 9. b.cfg then sets HARMFUL to 0 over a.cfg's true. "yes" clears a flag, "2" sets one, "x9"
    // reads as 0, and the [other] section is skipped.
    const std::string first = Config("a.cfg",
                                     "[common]\nOPTION_INT_MAX_RECURSIVE_TOTAL=7\nOPTION_BIT_SCAN_TYPE_HARMFUL = true\n"
                                     "OPTION_BIT_SCAN_TYPE_SPYWARE = yes\nOPTION_BIT_RECEIVE_ALL_RESULT = 2\n"
                                     "OPTION_STRING_EXTS_INCLUDE = exe,dll\nOPTION_INT_MESSAGE_LOCALE = x9\n"
                                     "OPTION_BIT_SCANSTDMACRO = 1\nOPTION_BIT_SCAN_USER_MACRO = 0\n"
                                     "OPTION_INT_STABLE_TRANSITION_DAY = 3\n"
                                     "[unix]\nOPTION_INT_MAX_RECURSIVE_TOTAL=9\n[other]\nOPTION_INT_MAX_REPEAT_CLEAN = 1\n");
    const std::string second = Config("b.cfg", "[common]\nOPTION_BIT_SCAN_TYPE_HARMFUL = 0\n");
    ASSERT_EQ(Start({first, second}), kOk);
    EXPECT_EQ(Int(1), 9) << "[unix] overrides [common]";
    EXPECT_EQ(Bit(11), 0u) << "a later file overrides an earlier one";
    EXPECT_EQ(Bit(12), 0u) << "'yes' clears a flag";
    EXPECT_EQ(Bit(1), 1u) << "'2' sets a flag";
    EXPECT_EQ(Bit(16), 0u) << "OPTION_BIT_SCAN_USER_MACRO is read last";
    EXPECT_EQ(Bit(21), 1u);
    EXPECT_EQ(Int(5), 0) << "a non-numeric integer becomes 0";
    EXPECT_EQ(Int(2), 500) << "other sections are not read";
    char buf[16];
    uint32_t len = 0;
    ASSERT_EQ(VntOption_GetStringA(nullptr, OPTION_STRING_EXTS_INCLUDE, buf, sizeof buf, &len), kOk);
    EXPECT_STREQ(buf, "exe,dll");
}

TEST_F(ModuleTest, StartFailures) {
    // Starting without a file list is an invalid argument; a missing file fails with kErrNotFound
    // and writes an Option Error line naming that path to the init log.
    EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_START, nullptr, nullptr), kErrInvalidArg);
    EXPECT_EQ(Start({m_dir / "missing.cfg"}), kErrNotFound);
    EXPECT_EQ(VntScope_Global()->store, nullptr) << "a failed start releases the option state";
    // After the failed start neither the global store nor the per-thread data remain.
    EXPECT_EQ(VntScope_Ptd(), nullptr);
    const auto lines = m_log.Lines();
    bool logged = false;
    for (const auto& l : lines) {
        logged = logged || l.find("Option Error(571473929): " + (m_dir / "missing.cfg")) != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // An unknown reason is accepted with kOk, and so is a thread stop through ModuleMain with no
    // module started. The direct ThreadStop and ThreadStart calls report an error code instead.
    EXPECT_EQ(ModuleMain(nullptr, 999, nullptr, nullptr), kOk);
    EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_THREAD_STOP, nullptr, nullptr), kOk);
    EXPECT_EQ(ModuleOptions_ThreadStop(), 0x2210001Fu);
    EXPECT_EQ(ModuleOptions_ThreadStart(), 0x2210001Fu);
}

TEST_F(ModuleTest, LogStreams) {
    const std::string logFile = m_dir / "engine.log";
    struct Case {
        std::string normal;
        std::string error;
        FILE* levelZero;
        FILE* levelFour;
    };
    // "&1" names the stream passed as the second argument. As the error setting it repeats the
    // normal stream, stdout in the first case. As the normal setting, with nullptr passed, it
    // yields no stream, just as "null" does.
    const Case cases[] = {
        {"stdout", "&1", stdout, stdout},
        {"&1", "stderr", nullptr, stderr},
        {"null", "stderr", nullptr, stderr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.normal + " / " + c.error);
        const std::string cfg =
            Config("log.cfg", "[unix]\nOPTION_STRING_LOG_NORMAL=" + c.normal + "\nOPTION_STRING_LOG_ERROR=" + c.error + "\n");
        ASSERT_EQ(Start({cfg}), kOk);
        EXPECT_EQ(LogStream_Open(OPTION_STRING_LOG_NORMAL, nullptr), c.levelZero);
        EXPECT_EQ(LogStream_Open(OPTION_STRING_LOG_ERROR, c.levelZero), c.levelFour);
        EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_STOP, nullptr, nullptr), kOk);
        std::fflush(stdout);  // still open: stop never closes the standard streams
        // Writing an empty string returns 0 on an open stream, so anything but -1 shows that
        // stdout survived the stop.
        EXPECT_NE(std::fprintf(stdout, "%s", ""), -1);
    }
    // A file named by a root-owned configuration is opened for appending; a link is not followed.
    const std::string cfg = Config("file.cfg", "[common]\nOPTION_STRING_LOG_NORMAL=" + logFile + "\n");
    // A file may be named only by a root-owned configuration, and the files written here belong to
    // the effective user, so this part runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(Start({cfg}), kOk);
        Log_Print(1, "hello %d\n", 5);
        EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_STOP, nullptr, nullptr), kOk);
        const auto bytes = test::ReadBytes(logFile);
        const std::string text(bytes.begin(), bytes.end());
        // The file receives the module start line and the Log_Print text, both tagged INFO.
        EXPECT_NE(text.find("INFO: ModuleMain MODULE_MAIN_REASON_MODULE_START result[0]"), std::string::npos);
        EXPECT_NE(text.find("INFO: hello 5"), std::string::npos);
        const std::string link = m_dir / "link.log";
        // A symbolic link to the log file is refused, so no stream is opened for it.
        ASSERT_EQ(::symlink(logFile.c_str(), link.c_str()), 0);
        const std::string viaLink = Config("link.cfg", "[common]\nOPTION_STRING_LOG_NORMAL=" + link + "\n");
        ASSERT_EQ(Start({viaLink}), kOk);
        EXPECT_EQ(LogStream_Open(OPTION_STRING_LOG_NORMAL, nullptr), nullptr);
        EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_STOP, nullptr, nullptr), kOk);
        // A configuration others may change cannot name a file.
        ASSERT_EQ(::chmod(cfg.c_str(), 0666), 0);
        // After the chmod to 0666 the same root-owned file is writable by others, and the file it
        // names is refused.
        ASSERT_EQ(Start({cfg}), kOk);
        EXPECT_EQ(LogStream_Open(OPTION_STRING_LOG_NORMAL, nullptr), nullptr);
    }
}

TEST_F(ModuleTest, StartRecords) {
    const wchar_t* wideText = L"/var/sig";
    STOptionWideTextRecord wide{OXA_RECORD_SIGTEMP_W, wideText};
    STOptionTextRecord narrow{OXA_RECORD_SIGTEMP, "/narrow"};
    STOptionRecord mode{OXA_RECORD_INITLOG, kInitLogModePlain};
    // The list ends with nullptr; the text records are passed through the base record type. The
    // wide record, listed after the narrow one, is the value read back.
    STOptionRecord* records[] = {reinterpret_cast<STOptionRecord*>(&narrow), &mode,
                                 reinterpret_cast<STOptionRecord*>(&wide), nullptr};
    ASSERT_EQ(Start({}, records), kOk);
    wchar_t buf[16];
    uint32_t len = 0;
    ASSERT_EQ(VntOption_GetStringW(nullptr, OPTION_STRING_SIGTEMP_PATH, buf, 16, &len), kOk);
    EXPECT_STREQ(buf, L"/var/sig") << "the wide record wins over the narrow one";
    EXPECT_EQ(Log_GetInitLogMode(), kInitLogModePlain);
}

TEST_F(ModuleTest, ThreadsReadTheGlobalScope) {
    ASSERT_EQ(Start({}), kOk);
    ASSERT_EQ(VntOption_SetInt(nullptr, 1, 42), kOk);
    constexpr int kThreads = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&good, t] {
            // Each thread registers itself with THREAD_START before it uses scopes, and stops
            // again before counting its result.
            if (ModuleMain(nullptr, MODULE_MAIN_REASON_THREAD_START, nullptr, nullptr) != kOk) {
                return;
            }
            VntScope* current = nullptr;
            int32_t v = 0;
            uint32_t bit = 0;
            bool ok = VntScope_GetCurrent(&current) == kOk && current == VntScope_Global();
            for (int i = 0; i < 200 && ok; ++i) {
                // Each thread flips only its own flag 20+t, alternating 0 and 1 over 200 rounds,
                // so no two threads write the same flag while each reads back its own last write
                // through the chain.
                ok = VntScope_GetInt(kChainCurrentOrGlobal, 1, &v) == kOk && v == 42 &&
                     VntOption_SetBit(nullptr, 20 + t, static_cast<uint32_t>(i & 1)) == kOk &&
                     VntScope_GetBit(kChainCurrentThenGlobal, 20 + t, &bit) == kOk && bit == static_cast<uint32_t>(i & 1);
            }
            (void)ModuleMain(nullptr, MODULE_MAIN_REASON_THREAD_STOP, nullptr, nullptr);
            good += ok ? 1 : 0;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(good.load(), kThreads);
}

TEST_F(ModuleTest, ScopesNest) {
    ASSERT_EQ(Start({}), kOk);
    ASSERT_EQ(ModuleOptions_ThreadStart(), kOk);
    VntOption* own = nullptr;
    ASSERT_EQ(VntOption_Create(&own), kOk);
    ASSERT_EQ(VntOption_SetInt(own, 1, 7), kOk);
    EXPECT_EQ(own->ints[1], 7);
    // A store created while the module runs starts as a copy of the global store, so integer 2
    // holds its default of 500.
    EXPECT_EQ(own->ints[2], 500) << "a new store clones the global one";
    VntScope scope{};
    scope.store = own;
    EXPECT_EQ(VntScope_Enter(&scope), kOk);
    // Entering the same scope twice nests: the first leave below keeps it current, and only the
    // second leave returns to the global scope.
    EXPECT_EQ(VntScope_Enter(&scope), kOk);
    int32_t v = 0;
    ASSERT_EQ(VntScope_GetInt(kChainCurrentOrGlobal, 1, &v), kOk);
    EXPECT_EQ(v, 7);
    // kChainGlobal ignores the current scope and reads the global value 100 rather than the
    // scope's 7.
    ASSERT_EQ(VntScope_GetInt(kChainGlobal, 1, &v), kOk);
    EXPECT_EQ(v, 100);
    EXPECT_EQ(VntScope_Leave(&scope), kOk);
    VntScope* current = nullptr;
    ASSERT_EQ(VntScope_GetCurrent(&current), kOk);
    EXPECT_EQ(current, &scope) << "the first leave changes nothing";
    EXPECT_EQ(VntScope_Leave(&scope), kOk);
    ASSERT_EQ(VntScope_GetCurrent(&current), kOk);
    EXPECT_EQ(current, VntScope_Global());
    void* ctx = &v;
    scope.contexts[9] = ctx;
    VntScope_Global()->contexts[9] = nullptr;
    void* got = &got;
    // The scope has been left, so the chain reaches only the global scope, whose context 9 is
    // null. Context id 10 is out of range.
    ASSERT_EQ(VntScope_GetContext(kChainCurrentOrGlobal, 9, &got), kOk);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(VntScope_GetContext(kChainCurrentOrGlobal, 10, &got), kErrInvalidArg);
    // Chain selector 4 yields no scope.
    EXPECT_EQ(VntScope_Chain(4), nullptr);
    EXPECT_EQ(VntOption_Destroy(own), kOk);
    EXPECT_EQ(ModuleOptions_ThreadStop(), kOk);
}

}  // namespace
}  // namespace oxa
