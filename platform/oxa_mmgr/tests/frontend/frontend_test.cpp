// The module behind the real liboxa_main, as the suite's programs use it: the
// engine initialised from the build tree's engine directory (the same files the
// install tree gets) and driven only through the exported Oxa* functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm_test;

namespace {

// User data shared with OnEvent: file is the path that a clean request deletes, lines collects one
// formatted line per callback, and clean makes OnEvent answer a detection with the clean code.
struct SLog {
    std::string file;
    std::vector<std::string> lines;
    bool clean = false;
};

// Turns one callback into a line the tests compare. Every callback is expected to carry path info
// (data 4), and only its file name is kept.
std::string Record(uint32_t id, TCallbackHandle cb, TCallbackData data) {
    void* p = nullptr;
    if (OxaCbGetCallbackData(data, 4, &p) != 0) return "no path";
    // Offset 16 is objectPath in client_records.h's SPathRec on a 64-bit layout, after two 32-bit
    // fields and the name pointer.
    const char* object = *reinterpret_cast<const char* const*>(static_cast<const char*>(p) + 16);
    std::string base = fs::path(object).filename();
    char text[256];
    switch (id) {
        case 0: {
            void* r = nullptr;
            EXPECT_EQ(OxaCbGetCallbackData(data, 0, &r), 0u);
            // The second word of the result record is the result. Anything but a detection is
            // logged as "clean", without asking for the detection details.
            if (static_cast<const uint32_t*>(r)[1] != OXA_RESULT_DETECTED) return "result " + base + " clean";
            char name[100];
            uint32_t code = 0, type = 0, attrs = 0, method = 0;
            EXPECT_EQ(OxaCbGetDetectedName(cb, name, sizeof name), 0u);
            EXPECT_EQ(OxaCbGetDetectedCodeNum(cb, &code), 0u);
            EXPECT_EQ(OxaCbGetDetectedType(cb, &type), 0u);
            EXPECT_EQ(OxaCbGetCleanAttributes(cb, &attrs), 0u);
            EXPECT_EQ(OxaCbHowToClean(cb, &method), 0u);
            // Format: name, code, type, clean attributes, clean method, for example "0x22000001
            // 0x22000000 0x200 1" for the EICAR file.
            std::snprintf(text, sizeof text, "result %s %s 0x%08x 0x%08x 0x%x %u", base.c_str(), name, code, type, attrs,
                          method);
            return text;
        }
        case 1:
        case 3: {
            void* c = nullptr;
            void* r = nullptr;
            // Data 8 is the clean record, whose second word is the method; data 0 is the result
            // record as above.
            EXPECT_EQ(OxaCbGetCallbackData(data, 8, &c), 0u);
            EXPECT_EQ(OxaCbGetCallbackData(data, 0, &r), 0u);
            std::snprintf(text, sizeof text, "%s %s method=%u result=0x%x", id == 1 ? "clean-request" : "clean-result",
                          base.c_str(), static_cast<const uint32_t*>(c)[1], static_cast<const uint32_t*>(r)[1]);
            return text;
        }
        case 4: return "begin " + base;
        case 5: return "end " + base;
        default: return "event " + std::to_string(id);
    }
}

TResult OnEvent(uint32_t id, TCallbackHandle cb, TCallbackData data, void* user) {
    auto* log = static_cast<SLog*>(user);
    log->lines.push_back(Record(id, cb, data));
    // The clean answer is given only for a detection whose line names the EICAR test file, and
    // only when the test sets clean.
    if (log->clean && id == 0 && log->lines.back().find("EICAR-Test-File") != std::string::npos) return ERR_OXA_CB_CLEAN;
    // A clean request asks the client to remove the file itself. A failed remove is reported back
    // with ERR_OXA_CB_CLEAN_FAILED.
    if (id == 1) return std::remove(log->file.c_str()) == 0 ? 0 : ERR_OXA_CB_CLEAN_FAILED;  // method 1: the client deletes
    return 0;
}

class Frontend : public ::testing::Test {
protected:
    // The library is set up in order: initialise, register the thread, create the engine, build
    // the option with every extension scanned, assign it, then install callback and user data
    // under the default key. TearDown undoes this in reverse.
    void SetUp() override {
        ASSERT_EQ(OxaInitializeA(OXA_MMGR_ENGINE_DIR, OXA_INIT_FLAGS, nullptr), 0u);
        ASSERT_EQ(OxaInitThread(), 0u);
        ASSERT_EQ(OxaCreateEngine(0, &engine), 0u);
        ASSERT_EQ(OxaCreateOption(&option), 0u);
        ASSERT_EQ(OxaSetOptionBit(option, OPTION_BIT_SCAN_EXTS_ALL, 1), 0u);
        ASSERT_EQ(OxaAssignOption(option, engine), 0u);
        ASSERT_EQ(OxaSetEngineCallback(engine, 0x7FFFFFFF, &OnEvent), 0u);
        ASSERT_EQ(OxaSetEngineUserData(engine, 0x7FFFFFFF, &log), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(OxaDestroyEngine(engine), 0u);
        EXPECT_EQ(OxaDestroyOption(option), 0u);
        EXPECT_EQ(OxaFiniThread(), 0u);
        EXPECT_EQ(OxaFinalize(), 0u);
    }
    TEngineHandle engine = nullptr;
    TOptionHandle option = nullptr;
    SLog log;
};

TEST_F(Frontend, VersionDateAndEicarDetection) {
    STEngineVersion v{};
    STEngineDate d{};
    ASSERT_EQ(OxaGetVersion(nullptr, &v), 0u);
    ASSERT_EQ(OxaGetDate(nullptr, &d), 0u);
    // Version 1, build 1 and year 2026 come from the data in the build tree's engine directory.
    EXPECT_EQ(v.w3, 1);
    EXPECT_EQ(v.build, 1u);
    EXPECT_EQ(d.year, 2026);
    CTempDir dir;
    log.file = dir / "eicar.com";
    WriteFile(log.file, Eicar());
    STScanParam param{2, nullptr};
    ASSERT_EQ(OxaScanA(engine, log.file.c_str(), &param), 0u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin eicar.com",
                                                   "result eicar.com EICAR-Test-File 0x22000001 0x22000000 0x200 1",
                                                   "end eicar.com"}));
    EXPECT_TRUE(fs::exists(log.file)) << "nothing is cleaned without the clean answer";
}

TEST_F(Frontend, CleanAnswerRemovesTheFile) {
    CTempDir dir;
    log.file = dir / "eicar.com";
    log.clean = true;
    WriteFile(log.file, Eicar());
    ASSERT_EQ(OxaScanA(engine, log.file.c_str(), nullptr), 0u);
    // With the clean answer, the engine asks for the clean, the client deletes the file, and a
    // clean result follows before the end callback.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin eicar.com",
                                                   "result eicar.com EICAR-Test-File 0x22000001 0x22000000 0x200 1",
                                                   "clean-request eicar.com method=1 result=0x0",
                                                   "clean-result eicar.com method=1 result=0x0", "end eicar.com"}));
    EXPECT_FALSE(fs::exists(log.file));
}

TEST_F(Frontend, TraverseStopAndResumeThroughTheExports) {
    CTempDir dir;
    for (int i = 0; i < 10; ++i) WriteFile(dir / ("f" + std::to_string(i)), "plain");
    TTraverseHandle t = nullptr;
    ASSERT_EQ(OxaCreateTraverse(nullptr, 0, &t), 0u);
    ASSERT_EQ(OxaAddTraversePathA(t, dir.Path().c_str()), 0u);
    struct SStop {
        int begins = 0;
    } stop;
    // The lambda captures nothing, so the unary + below converts it to the plain function pointer
    // that the callback setter takes.
    auto stopAtFourth = [](uint32_t id, TCallbackHandle, TCallbackData, void* user) -> TResult {
        return id == 4 && ++static_cast<SStop*>(user)->begins == 4 ? ERR_OXA_CB_STOP : 0;
    };
    ASSERT_EQ(OxaSetEngineCallback(engine, 0x7FFFFFFF, +stopAtFourth), 0u);
    ASSERT_EQ(OxaSetEngineUserData(engine, 0x7FFFFFFF, &stop), 0u);
    STScanParam param{1100, t};
    // Stopping from a callback makes the scan return ERR_OXA_USER_CANCELED rather than success.
    ASSERT_EQ(OxaScanA(engine, "Target_Traverse", &param), ERR_OXA_USER_CANCELED);
    void* state = nullptr;
    int size = 0;
    ASSERT_EQ(OxaGetTraverseState(t, &state, &size), 0u);
    // The state is copied into a string before OxaDestroyTraverse, so the new traverse is built
    // from the test's own bytes.
    std::string saved(static_cast<const char*>(state), static_cast<size_t>(size));
    ASSERT_EQ(OxaDestroyTraverse(t), 0u);

    ASSERT_EQ(OxaCreateTraverse(saved.data(), static_cast<uint32_t>(saved.size()), &t), 0u);
    ASSERT_EQ(OxaSetEngineCallback(engine, 0x7FFFFFFF, &OnEvent), 0u);
    ASSERT_EQ(OxaSetEngineUserData(engine, 0x7FFFFFFF, &log), 0u);
    param.traverse = t;
    ASSERT_EQ(OxaScanA(engine, "Target_Traverse", &param), 0u);
    std::vector<std::string> begins;
    for (const std::string& l : log.lines)
        if (l.rfind("begin ", 0) == 0) begins.push_back(l.substr(6));
    // The resumed scan starts at f3, the entry whose begin was stopped, so nothing is lost. f0 to
    // f2 are not scanned again.
    EXPECT_EQ(begins, (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
    ASSERT_EQ(OxaDestroyTraverse(t), 0u);
}

}  // namespace
