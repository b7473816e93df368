// The monitor's engine wrapper against a scripted engine: what each kind of
// detection gets (answer to the engine, outcome of the file, requests to
// q8mdd), quarantine failures that must keep the file, clean results that
// failed, objects the engine could not scan, and the allowed names.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/scan/share/callback_table.h"
#include "filemon/gxengine_core.h"

namespace {

using namespace fbmon;

// The scripted engine: one detection (or none) per scan.
struct SScript {
    // The defaults are the detection most cases start from. Script() overrides only type,
    // attributes and method, and the decision table's cases call type 0x22000000 with attributes
    // 0x200 cleanable.
    uint32_t nResult = OXA_RESULT_DETECTED;  // of the scan result event
    uint32_t nType = 0x22000000;
    uint32_t nAttributes = 0x200;
    uint32_t nMethod = 1;
    std::string strName = "EICAR-Test-File";
    uint32_t nCleanOutcome = 0;  // result of the clean result event (reason bits on failure)
    // When set, MethodText answers 1 without writing its buffer, and the decision table still
    // expects the file to be cleaned.
    bool bMethodTextFails = false;
    // When set, Type still writes nType but answers 1. The scan is then expected to end failed
    // with no service calls.
    bool bTypeFails = false;
    // Scan returns this for the whole scan, whatever the callbacks answered. A nonzero value makes
    // GXE_ScanFile return GXE_ERR_SCAN with a failed outcome.
    TResult nScanResult = 0;
    std::string strObject;  // the detected object's path (empty: the file's)
};

// Every fake API function reads this during a scan, so each test assigns it after setting up the
// core and before calling GXE_ScanFile.
SScript g_script;
// The map is keyed by callback slot. A second SetCallback with the same key replaces the first,
// and the map's key order is the order in which Deliver calls them.
std::map<uint32_t, TEngineCallback> g_callbacks;
// This is passed unchanged to every callback. The failed-scan test expects it to be back at null
// once GXE_ScanFile returns.
void* g_user = nullptr;
// Each Scan clears it. The tests expect three entries, one per callback the core registers.
std::vector<TResult> g_answers;  // of the scan-result event, per callback

// GetData hands out these event blocks by pointer. Scan refills them before each Deliver, so a
// callback sees the values of the event it is called for.
STCbResult g_result;
STCbPathInfoA g_path;
STCbCleanInfo g_clean;
// The file the engine read: what a removal must be handed.
const STCbTopFileId g_top{VTCBDATA_TOP_FILE_ID, 0, 8, 99};
// This path is handed to ScanA, and through kEicar it also appears in every expected row.
const char* const kFile = "/data/bad.com";

// Looks the id up among the four blocks. An unknown id answers 1 and leaves *pOut as it was.
TResult GetData(TCallbackData, uint32_t nId, void** pOut) {
    if (nId == VTCBDATA_RESULT) *pOut = &g_result;
    else if (nId == VTCBDATA_PATH_INFO_A) *pOut = &g_path;
    else if (nId == VTCBDATA_CLEAN_INFO) *pOut = &g_clean;
    else if (nId == VTCBDATA_TOP_FILE_ID) *pOut = const_cast<STCbTopFileId*>(&g_top);
    else return 1;
    return 0;
}
// snprintf bounds the copy by n, terminator included, so a short buffer gets a truncated name
// rather than an overflow.
TResult Name(TCallbackHandle, char* sz, uint32_t n) {
    std::snprintf(sz, n, "%s", g_script.strName.c_str());
    return 0;
}
// The code number is ignored, so any lookup by number yields the scripted name.
TResult NameByNum(TCallbackHandle, uint32_t, char* sz, uint32_t n) { return Name(nullptr, sz, n); }
TResult Type(TCallbackHandle, uint32_t* p) {
    *p = g_script.nType;
    return g_script.bTypeFails ? 1 : 0;
}
// Every detection reports the same code number, whatever the script says.
TResult Num(TCallbackHandle, uint32_t* p) {
    *p = 0x22000001;
    return 0;
}
// Attributes and method come from the script, and the cases vary them to pick rows of the decision
// table.
TResult CleanStatus(TCallbackHandle, uint32_t* a, uint32_t* m) {
    *a = g_script.nAttributes;
    *m = g_script.nMethod;
    return 0;
}
TResult MethodText(TCallbackHandle, uint32_t, char* sz, uint32_t n) {
    if (g_script.bMethodTextFails) return 1;
    std::snprintf(sz, n, "%s", "Delete");
    return 0;
}
TResult SetCallback(TEngineHandle, uint32_t k, TEngineCallback fn) {
    g_callbacks[k] = fn;
    return 0;
}
TResult SetUser(TEngineHandle, uint32_t, void* p) {
    g_user = p;
    return 0;
}
// Calls each registered callback in key order with the same event and returns the first nonzero
// answer, or 0 if all answer 0. For example, answers {ERR_OXA_CB_CLEAN, 0, 0} return
// ERR_OXA_CB_CLEAN. Only scan-result answers are recorded, so g_answers holds one entry per
// callback.
TResult Deliver(uint32_t nId) {
    TResult answer = 0;
    for (auto& [key, fn] : g_callbacks) {
        const TResult a = fn(nId, nullptr, nullptr, g_user);
        if (nId == VTCB_SCAN_RESULT) g_answers.push_back(a);
        if (answer == 0) answer = a;
    }
    return answer;
}
// This is a global string because g_path stores pointers into it, and callbacks read those
// pointers after Scan has set them.
std::string g_scanned;  // the path the engine was given

// Plays one engine scan. The object path is strObject, or the scanned path when strObject is
// empty. The scan-result event goes out first, and only an ERR_OXA_CB_CLEAN answer leads on to the
// clean-request and clean-result events.
TResult Scan(TEngineHandle, const char* szPath, STScanParam*) {
    g_scanned = szPath;
    g_path = STCbPathInfoA{VTCBDATA_PATH_INFO_A, 0, "bad.com",
                           g_script.strObject.empty() ? g_scanned.c_str() : g_script.strObject.c_str(),
                           g_scanned.c_str()};
    g_result = STCbResult{VTCBDATA_RESULT, g_script.nResult};
    g_answers.clear();
    if (Deliver(VTCB_SCAN_RESULT) == ERR_OXA_CB_CLEAN) {
        g_clean = STCbCleanInfo{VTCBDATA_CLEAN_INFO, g_script.nMethod};
        const TResult r = Deliver(VTCB_CLEAN_REQUEST);
        // When the clean request answers 0, the clean result carries nCleanOutcome, and the cases
        // treat 0 as success. Any other answer yields the fixed 0x02000000 instead.
        g_result = STCbResult{VTCBDATA_RESULT, r == 0 ? g_script.nCleanOutcome : 0x02000000u};
        (void)Deliver(VTCB_CLEAN_RESULT);
    }
    // This is returned regardless of the callbacks' answers, so a failing scan can follow a full
    // clean exchange.
    return g_script.nScanResult;
}

// The struct is value-initialised, so every entry not assigned here is null. Only the calls these
// tests drive are provided.
SOxaApi FakeApi() {
    SOxaApi api{};
    api.SetEngineCallback = SetCallback;
    api.SetEngineUserData = SetUser;
    api.ScanA = Scan;
    api.CbGetCallbackData = GetData;
    api.CbGetDetectedName = Name;
    api.CbGetDetectedType = Type;
    api.CbGetDetectedCodeNum = Num;
    api.GetDetectedNameWithCodeNum = NameByNum;
    api.CbGetCleanStatus = CleanStatus;
    api.CleanMethodToString = MethodText;
    return api;
}

// Records each service call as one line, in call order, so a case can compare the exact sequence.
// The flags make the matching call report failure.
class CRecorder final : public IGxeServices {
public:
    int InsertVirusLog(const char* n, const char* p, int s) override {
        calls.push_back("virus " + std::string(n) + " " + p + " " + std::to_string(s));
        return virusFails ? -1 : 0;
    }
    // For example, a known file with inode 99 and no held descriptor records "quarantine
    // EICAR-Test-File /data/bad.com 1 ino=99".
    int InsertQuarantine(const char* n, const char* p, int s, const SScannedFile& file, int nHeldFd) override {
        calls.push_back("quarantine " + std::string(n) + " " + p + " " + std::to_string(s) +
                        (file.bKnown ? " ino=" + std::to_string(file.nIno) : "") +
                        (nHeldFd >= 0 ? " held=" + std::to_string(nHeldFd) : ""));
        return quarantineFails ? -1 : 0;
    }
    int InsertStatistics(const char* p) override {
        calls.push_back("statistics " + std::string(p));
        return 0;
    }
    int KillProcessByPath(const char* p, const SScannedFile&) override {
        calls.push_back("kill " + std::string(p));
        return 0;
    }
    // strWhy is filled only on failure, and the return value is the inverse of fenceFails.
    bool KeepWritersOut(const char* p, const SScannedFile&, q8::CWriteFence&, std::string& strWhy) override {
        calls.push_back("fence " + std::string(p));
        if (fenceFails) strWhy = "held writable";
        return !fenceFails;
    }
    // Failure is reported here as 1, unlike the -1 returned by the insert calls.
    int RemoveFile(const char* p, const SScannedFile& file, q8::CWriteFence*) override {
        calls.push_back("remove " + std::string(p) + (file.bKnown ? " ino=" + std::to_string(file.nIno) : ""));
        return removeFails ? 1 : 0;
    }
    std::vector<std::string> calls;
    bool quarantineFails = false;
    bool fenceFails = false;
    bool removeFails = false;
    bool virusFails = false;
};

// One row of the decision table: the script, the cure, kill and quarantine options, the allowed
// names and the failures to inject, then the expected answer, outcome and service calls.
// bFenceFails comes last with a default, so only the case that needs it names it.
struct Case {
    const char* szWhat;
    SScript script;
    int nCure, nKill, nQuarantine;
    std::vector<std::string> allowed;
    bool bQuarantineFails, bRemoveFails;
    TResult nAnswer;  // to the scan-result event
    int nOutcome;
    std::vector<std::string> calls;
    bool bFenceFails = false;  // someone holds the file writable as it is to be copied
};

// Builds a script that differs from the defaults only in type, attributes and method.
SScript Script(uint32_t nType, uint32_t nAttributes, uint32_t nMethod = 1) {
    SScript s;
    s.nType = nType;
    s.nAttributes = nAttributes;
    s.nMethod = nMethod;
    return s;
}

// Name, then path, as the virus and quarantine rows spell them.
const std::string kEicar = "EICAR-Test-File /data/bad.com";

// In the expected rows, the last number of a virus row is its status: 3 with a cleaned outcome, 2
// when the file is kept, 4 with cure off and 6 when a scan bound ended the read. ino=99 is the
// last field of g_top, the identity given for the file read.
TEST(GxEngineCore, DecisionTable) {
    SScript notScanned;
    notScanned.nResult = 0x32100009;  // the engine could not read the object
    SScript overLimit;
    overLimit.nResult = ERR_OXA_NOT_SUPPORTED;  // a bound ended the file's read
    SScript methodTextFails = Script(0x22000000, 0x200);
    methodTextFails.bMethodTextFails = true;
    SScript typeFails = Script(0x22000000, 0x200);
    typeFails.bTypeFails = true;
    SScript cleanFails = Script(0x22000000, 0x200);
    cleanFails.nCleanOutcome = 0x04000000;
    SScript method3 = Script(0x22000000, 0x200, 3);
    SScript method5 = Script(0x22000000, 0x200, 5);
    // Trace of the first case: the cleanable detection with cure on answers ERR_OXA_CB_CLEAN, and
    // Scan delivers the clean request. nCleanOutcome 0 then reaches the clean result, and the
    // services see remove, the status-3 virus row and statistics, in that order.
    const Case cases[] = {
        {"cleanable, cure on, kill and quarantine off", Script(0x22000000, 0x200), 1, 0, 0, {}, false, false,
         ERR_OXA_CB_CLEAN, SCAN_OUTCOME_CLEANED,
         {"remove /data/bad.com ino=99", "virus " + kEicar + " 3", "statistics /data/bad.com"}},
        {"cleanable, kill and quarantine on", Script(0x42000000, 0x200), 1, 1, 1, {}, false, false, ERR_OXA_CB_CLEAN,
         SCAN_OUTCOME_CLEANED,
         {"kill /data/bad.com", "fence /data/bad.com", "quarantine " + kEicar + " 1 ino=99", "remove /data/bad.com ino=99",
          "virus " + kEicar + " 3", "statistics /data/bad.com"}},
        {"writers not kept out: no copy, the file kept and reported", Script(0x22000000, 0x200), 1, 0, 1, {}, false,
         false, ERR_OXA_CB_SKIP, SCAN_OUTCOME_DETECTED, {"fence /data/bad.com", "virus " + kEicar + " 2"}, true},
        {"quarantine fails three times: the file is kept and reported", Script(0x22000000, 0x200), 1, 0, 1, {}, true,
         false, ERR_OXA_CB_SKIP, SCAN_OUTCOME_DETECTED,
         {"fence /data/bad.com", "quarantine " + kEicar + " 1 ino=99", "quarantine " + kEicar + " 1 ino=99",
          "quarantine " + kEicar + " 1 ino=99", "virus " + kEicar + " 2"}},
        {"attributes 0: not cleanable", Script(0x22000000, 0), 1, 0, 1, {}, false, false, ERR_OXA_CB_SKIP,
         SCAN_OUTCOME_DETECTED, {"virus " + kEicar + " 2"}},
        {"attributes 0x100000: not cleanable", Script(0x22000000, 0x100000), 1, 0, 1, {}, false, false,
         ERR_OXA_CB_SKIP, SCAN_OUTCOME_DETECTED, {"virus " + kEicar + " 2"}},
        {"cure off", Script(0x22000000, 0x200), 0, 1, 1, {}, false, false, ERR_OXA_CB_SKIP, SCAN_OUTCOME_DETECTED,
         {"virus " + kEicar + " 4"}},
        {"allowed name in another letter case", Script(0x22000000, 0x200), 1, 1, 1, {"eicar-TEST-file"}, false, false,
         ERR_OXA_CB_SKIP, SCAN_OUTCOME_DETECTED, {}},
        {"category 0x5 is not handled", Script(0x52000000, 0x200), 1, 1, 1, {}, false, false, 0, SCAN_OUTCOME_CLEAN,
         {}},
        {"the object could not be scanned", notScanned, 1, 1, 1, {}, false, false, 0, SCAN_OUTCOME_FAILED, {}},
        {"a bound ended the read: Not Scanned, with its row", overLimit, 1, 1, 1, {}, false, false, 0,
         SCAN_OUTCOME_FAILED, {"virus Not Scanned (over a scan limit) /data/bad.com 6"}},
        {"the type cannot be read: not taken for clean", typeFails, 1, 1, 1, {}, false, false, 0, SCAN_OUTCOME_FAILED,
         {}},
        {"the file cannot be removed", Script(0x22000000, 0x200), 1, 0, 0, {}, false, true, ERR_OXA_CB_CLEAN,
         SCAN_OUTCOME_DETECTED, {"remove /data/bad.com ino=99", "virus " + kEicar + " 2"}},
        {"the clean result says it failed", cleanFails, 1, 0, 0, {}, false, false, ERR_OXA_CB_CLEAN,
         SCAN_OUTCOME_DETECTED, {"remove /data/bad.com ino=99", "virus " + kEicar + " 2"}},
        {"method 3: nothing touched", method3, 1, 0, 0, {}, false, false, ERR_OXA_CB_CLEAN, SCAN_OUTCOME_CLEANED,
         {"virus " + kEicar + " 3", "statistics /data/bad.com"}},
        {"unknown method: not implemented", method5, 1, 0, 0, {}, false, false, ERR_OXA_CB_CLEAN,
         SCAN_OUTCOME_DETECTED, {"virus " + kEicar + " 2"}},
        {"method text fails: still cleaned", methodTextFails, 1, 0, 0, {}, false, false, ERR_OXA_CB_CLEAN,
         SCAN_OUTCOME_CLEANED,
         {"remove /data/bad.com ino=99", "virus " + kEicar + " 3", "statistics /data/bad.com"}},
    };
    // The api is built once because the fakes keep their state only in the globals.
    const SOxaApi api = FakeApi();
    for (const Case& c : cases) {
        // Each case gets a fresh recorder and core, so no recorded call or core state carries from
        // one case to the next.
        CRecorder services;
        services.quarantineFails = c.bQuarantineFails;
        services.removeFails = c.bRemoveFails;
        services.fenceFails = c.bFenceFails;
        CGXEngineCore core(&api, &services);
        STEngineContext context;
        // Cleared before registration so the map holds only the callbacks this core registers.
        g_callbacks.clear();
        ASSERT_EQ(GXE_OK, core.GXE_SetEngineCallbackForDefault(&context));
        core.GXE_SetCureOptions(c.nCure, c.nKill, c.nQuarantine);
        core.GXE_SetAllowedMalwareLists(c.allowed);
        g_script = c.script;
        int nOutcome = -1;
        EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, kFile, &nOutcome)) << c.szWhat;
        EXPECT_EQ(c.nOutcome, nOutcome) << c.szWhat;
        // There must be three answers, one per registered callback. The assertion stops the case
        // before g_answers is indexed.
        ASSERT_EQ(3u, g_answers.size()) << c.szWhat;
        // Only the scan-result callback answers the scan-result event.
        EXPECT_EQ(c.nAnswer, g_answers[0]) << c.szWhat;
        EXPECT_EQ(0u, g_answers[1]) << c.szWhat;
        EXPECT_EQ(0u, g_answers[2]) << c.szWhat;
        // The whole sequence is compared, so an extra, missing or reordered call fails the case.
        EXPECT_EQ(c.calls, services.calls) << c.szWhat;
    }
}

// A file read through its descriptor's /proc name is reported, copied and
// removed under the name its event gave (and by its identity). One with no
// name left is copied through the descriptor it is held by, recorded under
// the name it had, and reported as not cleaned, nothing removed; without a
// descriptor to copy it through, or when that copy fails, nothing is copied.
TEST(GxEngineCore, AFileReadThroughItsDescriptorIsNamedByItsEvent) {
    const SOxaApi api = FakeApi();
    // This is the name a file shows once it has no name left. The cases expect it in the kill and
    // virus rows, but the plain name in the quarantine row.
    const std::string kDeleted = std::string(kFile) + " (deleted)";
    const std::string kEicarDeleted = "EICAR-Test-File " + kDeleted;
    struct NamelessCase {
        const char* szWhat;
        bool bNameless;
        int nHeldFd;
        bool bQuarantineFails;
        int nKill;
        int nOutcome;
        std::vector<std::string> calls;
    };
    // Only the named case is fenced. The nameless ones are copied through descriptor 7 without a
    // fence and are never removed.
    const NamelessCase cases[] = {
        {"named", false, 7, false, 0, SCAN_OUTCOME_CLEANED,
         {"fence /data/bad.com", "quarantine " + kEicar + " 1 ino=99", "remove /data/bad.com ino=99", "virus " + kEicar + " 3",
          "statistics /data/bad.com"}},
        {"nameless, held", true, 7, false, 1, SCAN_OUTCOME_DETECTED,
         {"kill " + kDeleted, "quarantine " + kEicar + " 1 ino=99 held=7", "virus " + kEicarDeleted + " 2"}},
        {"nameless, the copy fails", true, 7, true, 0, SCAN_OUTCOME_DETECTED,
         {"quarantine " + kEicar + " 1 ino=99 held=7", "quarantine " + kEicar + " 1 ino=99 held=7",
          "quarantine " + kEicar + " 1 ino=99 held=7", "virus " + kEicarDeleted + " 2"}},
        {"nameless, not held", true, -1, false, 0, SCAN_OUTCOME_DETECTED, {"virus " + kEicarDeleted + " 2"}},
    };
    for (const NamelessCase& c : cases) {
        CRecorder services;
        services.quarantineFails = c.bQuarantineFails;
        CGXEngineCore core(&api, &services);
        STEngineContext context;
        g_callbacks.clear();
        ASSERT_EQ(GXE_OK, core.GXE_SetEngineCallbackForDefault(&context));
        core.GXE_SetCureOptions(1, c.nKill, 1);
        g_script = Script(0x22000000, 0x200);
        SScanFileInfo info;
        // The rows carry this shown path, while the engine is handed the /proc name.
        const std::string shown = c.bNameless ? kDeleted : std::string(kFile);
        info.szShownPath = shown.c_str();
        info.bNameless = c.bNameless;
        info.nHeldFd = c.nHeldFd;
        int nOutcome = -1;
        // This overload takes SScanFileInfo, which carries the shown name, whether the file is
        // nameless and the descriptor held (-1 for none).
        EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, "/proc/self/fd/7", &nOutcome, info)) << c.szWhat;
        EXPECT_EQ("/proc/self/fd/7", g_scanned) << c.szWhat;
        EXPECT_EQ(c.nOutcome, nOutcome) << c.szWhat;
        EXPECT_EQ(c.calls, services.calls) << c.szWhat;
    }
}

// Cure, kill and quarantine are off and the callbacks see a cleanable detection. Even so, the
// nonzero ScanA result alone decides the failed return and outcome.
TEST(GxEngineCore, AFailedScanIsOutcomeOneWhateverTheCallbacksDid) {
    const SOxaApi api = FakeApi();
    CRecorder services;
    CGXEngineCore core(&api, &services);
    STEngineContext context;
    g_callbacks.clear();
    ASSERT_EQ(GXE_OK, core.GXE_SetEngineCallbackForDefault(&context));
    core.GXE_SetCureOptions(0, 0, 0);
    g_script = Script(0x22000000, 0x200);
    g_script.nScanResult = 0x32100009;
    int nOutcome = -1;
    EXPECT_EQ(GXE_ERR_SCAN, core.GXE_ScanFile(&context, kFile, &nOutcome));
    EXPECT_EQ(SCAN_OUTCOME_FAILED, nOutcome);
    // The record on the scanning stack is no longer the engine's user data.
    EXPECT_EQ(nullptr, g_user);
}

TEST(GxEngineCore, RealTimeOptionBitsInOrder) {
    // This is static because the lambda below must capture nothing to convert to the API's
    // function pointer type.
    static std::vector<std::pair<uint32_t, uint32_t>> bits;
    SOxaApi api{};
    api.SetOptionBit = [](TOptionHandle, uint32_t id, uint32_t v) -> TResult {
        bits.emplace_back(id, v);
        // Answers 1 only for id 12 with value 7. The expected sequence never sends that pair, so
        // every bit here is accepted.
        return id == 12 && v == 7 ? 1 : 0;
    };
    CRecorder services;
    CGXEngineCore core(&api, &services);
    STEngineContext context;
    bits.clear();
    ASSERT_EQ(GXE_OK, core.GXE_SetEngineOptionForRealTime(&context));
    // The exact ids and values in call order; any reordering or extra bit fails the comparison.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{70, 1}, {150, 1}, {4, 1}, {10, 1},
                                                             {12, 1}, {0, 0},   {1, 0}, {5, 1}};
    EXPECT_EQ(want, bits);
    EXPECT_EQ(GXE_ERR_HANDLE, core.GXE_AssignOption(&context));
}

// A version is told apart by inode, size and modification time, together with the detection name.
// The same version and name report once, and a change in any of them reports again.
TEST(GxEngineCore, CureOffReportsAKeptFileOncePerVersion) {
    const SOxaApi api = FakeApi();
    CRecorder services;
    CGXEngineCore core(&api, &services);
    STEngineContext context;
    g_callbacks.clear();
    ASSERT_EQ(GXE_OK, core.GXE_SetEngineCallbackForDefault(&context));
    core.GXE_SetCureOptions(0, 0, 0);
    struct stat v1 {};
    v1.st_dev = 8;
    v1.st_ino = 1234;
    v1.st_size = 68;
    v1.st_mtim = {1700000000, 5};
    struct stat v2 = v1;  // rewritten in place: the same inode, a new time
    v2.st_mtim.tv_nsec = 6;
    struct stat v3 = v2;  // grown
    v3.st_size = 69;
    struct stat other = v1;  // another file of the same size and time
    other.st_ino = 4321;
    struct Step {
        const char* szWhat;
        const struct stat* pVersion;
        std::string strName;
        bool bVirusFails;
        size_t nRows;  // rows asked for by this scan
    };
    // Trace: v1 reports once and then nothing, and v2, which differs by one nanosecond of mtime,
    // reports. "The first version back" gives 0 rows, so v1 is still remembered after other
    // versions were seen. With no stat, every scan reports.
    const Step steps[] = {
        {"first open", &v1, "EICAR-Test-File", false, 1},
        {"opened again", &v1, "EICAR-Test-File", false, 0},
        {"and again", &v1, "EICAR-Test-File", false, 0},
        {"modified", &v2, "EICAR-Test-File", false, 1},
        {"grown", &v3, "EICAR-Test-File", false, 1},
        {"another detection in the same version", &v3, "Other-Test", false, 1},
        {"another file", &other, "EICAR-Test-File", false, 1},
        {"the first version back", &v1, "EICAR-Test-File", false, 0},
        {"without a known version: every scan", nullptr, "EICAR-Test-File", false, 1},
        {"without a known version again", nullptr, "EICAR-Test-File", false, 1},
    };
    for (const Step& step : steps) {
        g_script = Script(0x22000000, 0x200);
        g_script.strName = step.strName;
        services.calls.clear();
        int nOutcome = -1;
        EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, kFile, &nOutcome, step.pVersion)) << step.szWhat;
        EXPECT_EQ(SCAN_OUTCOME_DETECTED, nOutcome) << step.szWhat;
        EXPECT_EQ(step.nRows, services.calls.size()) << step.szWhat;
    }

    // A row that could not be sent does not count as reported.
    struct stat v4 = v3;
    v4.st_size = 70;
    g_script = Script(0x22000000, 0x200);
    // Each pair is whether the row fails and the calls expected. Both failing tries still send a
    // row (1), and the first success sends one (1). Only after that success does the version count
    // as reported (0).
    const std::pair<bool, size_t> tries[] = {{true, 1}, {true, 1}, {false, 1}, {false, 0}};
    for (const auto& [bFails, nRows] : tries) {
        services.virusFails = bFails;
        services.calls.clear();
        int nOutcome = -1;
        EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, kFile, &nOutcome, &v4));
        EXPECT_EQ(nRows, services.calls.size()) << "fails " << bFails;
    }

    // Cure on: every detection is acted on, whatever was reported before.
    core.GXE_SetCureOptions(1, 0, 0);
    services.virusFails = false;
    services.calls.clear();
    int nOutcome = -1;
    // v1 was reported with cure off, yet with cure on its detection is cleaned, not skipped.
    EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, kFile, &nOutcome, &v1));
    EXPECT_EQ(SCAN_OUTCOME_CLEANED, nOutcome);
}

// Members below a long name repeat it in their paths: each is still told
// apart from the others and from itself scanned again, whatever its length.
TEST(GxEngineCore, CureOffTellsLongMemberPathsApart) {
    const SOxaApi api = FakeApi();
    CRecorder services;
    CGXEngineCore core(&api, &services);
    STEngineContext context;
    g_callbacks.clear();
    ASSERT_EQ(GXE_OK, core.GXE_SetEngineCallbackForDefault(&context));
    core.GXE_SetCureOptions(0, 0, 0);
    // Only device, inode and size are set, so the steps differ only in the object path.
    struct stat v {};
    v.st_dev = 8;
    v.st_ino = 99;
    v.st_size = 500000;
    // About 200000 repeated '%' characters, so the member paths are long and share most of their
    // text.
    const std::string prefix = std::string(kFile) + "/" + std::string(200000, '%');
    struct Step {
        std::string strObject;
        size_t nRows;
    } steps[] = {
        {prefix + "/a/e.com", 1},
        {prefix + "/b/e.com", 1},
        {prefix + "/a/e.com", 0},
        {prefix.substr(0, prefix.size() - 1) + "x/a/e.com", 1},  // the same length and end, another path
        {prefix + "/b/e.com", 0},
    };
    // Trace: a and b each report once, and a again gives 0. The path with one '%' turned to 'x'
    // has a's length and ending, yet it reports. b again gives 0.
    for (const Step& step : steps) {
        g_script = Script(0x22000000, 0x200);
        g_script.strObject = step.strObject;
        services.calls.clear();
        int nOutcome = -1;
        EXPECT_EQ(GXE_OK, core.GXE_ScanFile(&context, kFile, &nOutcome, &v));
        // Only the last 12 characters go into the failure message, which is enough to tell the
        // steps apart.
        EXPECT_EQ(step.nRows, services.calls.size()) << step.strObject.substr(step.strObject.size() - 12);
    }
    // Leaves the shared script at its defaults, with no long object path for later scans.
    g_script = Script(0x22000000, 0x200);
}

}  // namespace
