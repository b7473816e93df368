/*
 * Drives the singleton CCallback through CCallbackTable::Dispatch, the same way the engine
 * delivers events, with fakes standing in for the API, scan job, cure helper and CPU throttle. The
 * singleton lives across tests, so SetUp wires a fresh set of fakes into it and TearDown unhooks
 * them again. Each test builds SFakeEvent records (a path, an "opened" record, a result, a clean
 * request, a top-file identity) and checks three things: the handler's TResult, the fake job's
 * counters and the log lines. Log checks only see lines written since the marks taken in SetUp.
 * Most tests are case tables, and each row resets the job counters it asserts on.
 */
#include "daemon/scan/callback.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CFakeCure;
using scan_test::CFakeJob;
using scan_test::CFakeThrottle;
using scan_test::CLogCapture;
using scan_test::CTempTree;
using scan_test::FakeApi;
using scan_test::SFakeDetection;
using scan_test::SFakeEvent;

// Fixture shared by every callback test; it owns the fakes whose addresses are handed to the
// singleton, so those pointers are valid only between SetUp and TearDown.
class CallbackTest : public ::testing::Test {
protected:
    // Wires each fake into the singleton before any event is delivered; with a 1 ms poll, the
    // cases that read SCAN_STATE_PAUSE several times finish quickly.
    void SetUp() override {
        // A fresh FakeApi each test, assigned before its address is handed to the singleton.
        m_api = FakeApi();
        CCallback* cb = CCallback::GetInstance();
        cb->SetApi(&m_api);
        cb->SetScanJob(&m_job);
        cb->SetCureHelper(&m_cure);
        cb->SetCpuThrottle(&m_cpu);
        cb->SetPausePollMs(1);
        m_info = STUInfo{0, 1, 1, 1, 0, 0, 0};
        // The marks record the current log positions, so Since() later returns only lines written
        // during this test.
        m_virus = m_log.Mark("virus.log");
        m_event = m_log.Mark("event.log");
    }
    // The fixture's fakes are destroyed after the test but the singleton is not, so every pointer
    // is cleared and the poll goes back to 1000 ms.
    void TearDown() override {
        CCallback* cb = CCallback::GetInstance();
        cb->SetApi(nullptr);
        cb->SetScanJob(nullptr);
        cb->SetCureHelper(nullptr);
        cb->SetCpuThrottle(nullptr);
        cb->SetPausePollMs(1000);
    }
    // One event through the dispatcher, as the engine delivers it.
    TResult Deliver(uint32_t nId, SFakeEvent& e, SFakeDetection* d = nullptr) {
        // Goes through the table's Dispatch with the singleton as its table, not by calling a
        // handler directly; the table's routing from id to handler is therefore part of every test
        // using this.
        return CCallbackTable::Dispatch(nId, d, e.Data(), static_cast<CCallbackTable*>(CCallback::GetInstance()));
    }
    // Has() matches a logged line as given, while HasPart() is used below where only a fragment,
    // such as a prefix ending in "(", is known.
    bool VirusLogged(const std::string& s) {
        return CLogCapture::Has(m_log.Since("virus.log", m_virus), s);
    }
    bool VirusLoggedPart(const std::string& s) {
        return CLogCapture::HasPart(m_log.Since("virus.log", m_virus), s);
    }
    bool EventLogged(const std::string& s) {
        return CLogCapture::Has(m_log.Since("event.log", m_event), s);
    }
    // A path event that also carries a result record; the scan-result and clean-result tests use
    // nResult as the engine's result code.
    static SFakeEvent Result(const std::string& strObject, const std::string& strTop, uint32_t nResult) {
        SFakeEvent e = SFakeEvent::Path(strObject, strTop);
        e.bHasResult = true;
        e.stResult.nResult = nResult;
        return e;
    }

    SOxaApi m_api{};
    CFakeJob m_job;
    CFakeCure m_cure;
    CFakeThrottle m_cpu;
    STUInfo m_info{};
    CLogCapture m_log;
    size_t m_virus = 0, m_event = 0;
    CTempTree m_tree;
};

// The table must list exactly these eight handlers in this order. Row 7 must carry the
// read-progress id and row 8 must be the end marker.
TEST_F(CallbackTest, TableHoldsTheEightHandlers) {
    const STCallbackRow* rows = CCallback::GetInstance()->Rows();
    const TCallbackHandler handlers[] = {CCallback::OutputScanResult, CCallback::CleanRequest, CCallback::CleanResult,
                                         CCallback::BeginEntry,       CCallback::EndEntry,     CCallback::DirScanBegin,
                                         CCallback::DirScanEnd,       CCallback::ReadProgress};
    // Compares handler pointers row by row, so reordering the table fails here even when the set
    // of handlers is unchanged.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(rows[i].pfnHandler, handlers[i]) << i;
    EXPECT_EQ(rows[7].nId, static_cast<uint32_t>(VTCB_READ_PROGRESS));
    EXPECT_EQ(rows[8].nId, CALLBACK_TABLE_END_ID);
}

// Every decision is taken from what the engine opened (its record), never
// from the path looked up again: the paths here lead nowhere, or to other
// files than the record describes. What is passed over is counted and named
// as not scanned.
TEST_F(CallbackTest, BeginEntryDecidesFromWhatTheEngineOpened) {
    // None of these paths match what the record claims. The handler must decide from the record's
    // mode and size, never by calling stat on the path.
    const std::string dir = m_tree.Path();
    // At each of these paths lies something else than the engine opened: an
    // empty file, nothing at all, a file over every limit.
    const std::string swapped = m_tree.File("swapped", "");
    // A 3,000,000-byte file actually lies here, but the record says 10 bytes with a limit of 1,
    // and the case expects a scan, so the size comes from the record.
    const std::string bigHere = m_tree.Sized("big", 3000000);
    const std::string gone = dir + "/gone";
    const std::string excluded = dir + "/x.exe";
    const std::string archive = dir + "/a.tar";
    // nSizeUse switches the size limit on. nLimit is compared so that 1,000,000 bytes passes with
    // limit 1 and 1,000,001 does not. nBusy makes the fake job report busy paths. bPushed means
    // the path was queued. nNotScanned is the expected count of skipped objects.
    struct Case {
        const char* szWhat;
        std::string strObject, strTop;
        bool bRecord;
        uint64_t nSize;  // of the file the engine opened
        int nSizeUse;
        unsigned nLimit;
        int nBusy;
        TResult nAnswer;
        bool bPushed;
        int nNotScanned;
        std::string strLog;
    } cases[] = {
        {"plain file", gone, gone, true, 5, 0, 0, 0, 0, true, 0, "BeginEntry - Scan FileName : " + gone},
        {"an empty name now, data when opened", swapped, swapped, true, 70, 1, 1, 0, 0, true, 0, ""},
        {"opened empty: read all the same", gone, gone, true, 0, 0, 0, 0, 0, true, 0, ""},
        {"a large file at the name now", bigHere, bigHere, true, 10, 1, 1, 0, 0, true, 0, ""},
        {"exactly the limit", gone, gone, true, 1000000, 1, 1, 0, 0, true, 0, ""},
        {"one byte over", gone, gone, true, 1000001, 1, 1, 0, ERR_OXA_CB_SKIP, false, 1,
         "BeginEntry - SKIP FILE, exceeds file size limit(1, 0.00) : " + gone},
        {"limit off", gone, gone, true, 1000001, 0, 1, 0, 0, true, 0, ""},
        {"no record: scanned, nothing looked up", bigHere, bigHere, false, 0, 1, 1, 0, 0, true, 0, ""},
        {"excluded file", excluded, excluded, true, 4, 0, 0, 0, ERR_OXA_CB_SKIP, false, 1,
         "DMZ FILE SKIP : " + excluded + " "},
        // Inside an archive the excluded-file list is not consulted, the size is the archive's.
        {"member", archive + "/x.exe", archive, true, 9, 0, 0, 0, 0, true, 0, ""},
        {"member of an archive over the limit", archive + "/y", archive, true, 2000000, 1, 1, 0, ERR_OXA_CB_SKIP,
         false, 0, ""},
        {"recent paths busy", gone, gone, true, 5, 0, 0, 1, 0, false, 0, ""},
    };
    // The member path is also listed, yet the "member" case still expects a scan: the exclusion
    // list is only checked for top-level objects.
    m_job.dmzFiles = {excluded, archive + "/x.exe"};
    // Each row starts from cleared push and not-scanned counters, because the fake job keeps
    // accumulating otherwise.
    for (const Case& c : cases) {
        m_job.pushed.clear();
        m_job.nNotScanned = 0;
        m_job.nFileSizeUse = c.nSizeUse;
        m_job.nFileSize = c.nLimit;
        m_job.nDirBusy = c.nBusy;
        m_info.nInfected = 7;
        SFakeEvent e = SFakeEvent::Path(c.strObject, c.strTop);
        // Without Opened() the event has no record. The "no record" row expects a plain scan even
        // with a 3,000,000-byte file at the path and a limit of 1.
        if (c.bRecord) e.Opened(S_IFREG | 0644, c.nSize);
        EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, e), c.nAnswer) << c.szWhat;
        EXPECT_EQ(m_job.pushed.size(), c.bPushed ? 1u : 0u) << c.szWhat;
        EXPECT_EQ(m_job.nNotScanned, c.nNotScanned) << c.szWhat;
        if (c.bPushed) {
            EXPECT_EQ(m_job.pushed[0], c.strObject);
        }
        if (!c.strLog.empty()) {
            EXPECT_TRUE(VirusLogged(c.strLog)) << c.szWhat;
        }
        // A skip that counts as not scanned must also name the object, followed by a bracketed
        // reason. An archive member skipped for size is not counted.
        if (c.nNotScanned != 0) {
            EXPECT_TRUE(VirusLoggedPart("NOT SCANNED : " + c.strObject + " (")) << c.szWhat;
        }
    }
    // A file of a virtual file system (a root named there, a file bound
    // elsewhere) is read by nobody: made as it is read.
    m_job.nNotScanned = 0;
    // Limit off and size 0 rule out the size check, so only the PROC_SUPER_MAGIC file-system type
    // in the record can cause this skip.
    m_job.nFileSizeUse = 0;
    SFakeEvent proc = SFakeEvent::Path(gone, gone);
    proc.Opened(S_IFREG | 0444, 0, PROC_SUPER_MAGIC);
    EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, proc), ERR_OXA_CB_SKIP);
    EXPECT_EQ(m_job.nNotScanned, 1);
    EXPECT_TRUE(VirusLogged("NOT SCANNED : " + gone + " (virtual file system)"));
}

// A long read of one file: a stop ends it there, a pause holds it there.
TEST_F(CallbackTest, ReadProgressStopsAndHoldsWithinAFile) {
    // states is the sequence the fake job returns, one per read. A pause keeps reading until
    // another state appears: PAUSE, PAUSE, ING takes 3 reads and answers 0, while PAUSE, STOP
    // takes 2 reads and stops.
    struct Case {
        std::vector<int> states;
        TResult nAnswer;
        size_t nReads;
    } cases[] = {
        {{SCAN_STATE_ING}, 0, 1},
        {{SCAN_STATE_STOP}, ERR_OXA_CB_STOP, 1},
        {{SCAN_STATE_STOP_SERVER}, ERR_OXA_CB_STOP, 1},
        {{SCAN_STATE_PAUSE, SCAN_STATE_PAUSE, SCAN_STATE_ING}, 0, 3},
        {{SCAN_STATE_PAUSE, SCAN_STATE_STOP}, ERR_OXA_CB_STOP, 2},
    };
    for (const Case& c : cases) {
        m_job.states = c.states;
        m_job.nStateReads = 0;
        SFakeEvent e = SFakeEvent::Path("/big", "/big");
        EXPECT_EQ(Deliver(VTCB_READ_PROGRESS, e), c.nAnswer);
        EXPECT_EQ(m_job.nStateReads, c.nReads);
    }
    // The cancel line raised during a read names the file being read.
    EXPECT_TRUE(VirusLogged("STATUS : SCAN_CANCEL while reading /big"));
}

// The infected flag is cleared only when the object is its own top; a member of an object leaves
// it alone.
TEST_F(CallbackTest, BeginEntryClearsTheInfectedFlagOfTopLevelEntriesOnly) {
    const std::string file = m_tree.File("f", "x");
    // UInfo() is a reference into the singleton, so these writes last beyond this test.
    STUInfo& info = CCallback::GetInstance()->UInfo();
    info.nInfected = 1;
    SFakeEvent member = SFakeEvent::Path(file + "/m", file);
    EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, member), 0u);
    EXPECT_EQ(info.nInfected, 1);
    SFakeEvent top = SFakeEvent::Path(file, file);
    EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, top), 0u);
    EXPECT_EQ(info.nInfected, 0);
}

// The same state rules apply at the start of an entry. STANDBY passes on one read like ING, and a
// server stop logs its own variant of the cancel line.
TEST_F(CallbackTest, BeginEntryHoldsAPausedScanAndStopsACancelledOne) {
    const std::string file = m_tree.File("f", "x");
    struct Case {
        std::vector<int> states;
        TResult nAnswer;
        size_t nReads;
        const char* szLog;
    } cases[] = {
        {{SCAN_STATE_ING}, 0, 1, nullptr},
        {{SCAN_STATE_STOP}, ERR_OXA_CB_STOP, 1, "STATUS : SCAN_CANCEL"},
        {{SCAN_STATE_STOP_SERVER}, ERR_OXA_CB_STOP, 1, "STATUS : SCAN_CANCEL (SERVER COMMAND)"},
        {{SCAN_STATE_PAUSE, SCAN_STATE_PAUSE, SCAN_STATE_ING}, 0, 3, "STATUS : SCAN_PAUSE"},
        {{SCAN_STATE_PAUSE, SCAN_STATE_STOP}, ERR_OXA_CB_STOP, 2, "STATUS : SCAN_CANCEL"},
        {{SCAN_STATE_STANDBY}, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        m_job.states = c.states;
        m_job.nStateReads = 0;
        SFakeEvent e = SFakeEvent::Path(file, file);
        EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, e), c.nAnswer);
        EXPECT_EQ(m_job.nStateReads, c.nReads);
        if (c.szLog) {
            EXPECT_TRUE(VirusLogged(c.szLog)) << c.szLog;
        }
    }
}

// Only top-level entries are counted, and the infected flag at the moment of EndEntry decides the
// bucket. Two top events plus one member give +2 entries: +1 infected and +1 clean.
TEST_F(CallbackTest, EndEntryCountsTopLevelEntries) {
    STUInfo& info = CCallback::GetInstance()->UInfo();
    // The counters live in the singleton and survive earlier tests, so only differences from this
    // snapshot are checked.
    const STUInfo before = info;
    SFakeEvent top = SFakeEvent::Path("/a", "/a");
    SFakeEvent member = SFakeEvent::Path("/a/m", "/a");
    info.nInfected = 1;
    EXPECT_EQ(Deliver(VTCB_END_ENTRY, top), 0u);
    EXPECT_EQ(Deliver(VTCB_END_ENTRY, member), 0u);
    info.nInfected = 0;
    EXPECT_EQ(Deliver(VTCB_END_ENTRY, top), 0u);
    EXPECT_EQ(info.nEntries - before.nEntries, 2);
    EXPECT_EQ(info.nInfectedEntries - before.nInfectedEntries, 1);
    EXPECT_EQ(info.nCleanEntries - before.nCleanEntries, 1);
}

// A link is told by the engine's record, not by the path: a folder the walk
// opened is walked even when a link stands at its name by now, and a link
// the walk reports is passed over even when a folder stands there by now.
TEST_F(CallbackTest, DirScanBeginSkipsLinksExclusionsAndKernelTrees) {
    // A real directory and a symlink to it, so the "link at its name now" rows meet an actual link
    // on disk.
    const std::string dir = m_tree.Path() + "/d";
    std::filesystem::create_directories(dir);
    const std::string link = m_tree.Path() + "/link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    const std::string excluded = m_tree.Path() + "/ex";
    m_job.dmzDirs = {excluded};
    const uint32_t kDir = S_IFDIR | 0755, kLink = S_IFLNK | 0777;
    struct Case {
        const char* szWhat;
        std::string strObject, strTop;
        // The mode given to Opened() is the record's file type. A directory record is walked
        // whatever the path is now, and a link record is skipped.
        uint32_t nMode;  // 0: no record
        TResult nAnswer;
        int nDirsCounted;
        int nNotScanned;
    } cases[] = {
        {"directory", dir, dir, kDir, 0, 1, 0},
        {"directory inside an object", dir + "/inner", dir, kDir, 0, 0, 0},
        {"opened a folder, a link at its name now", link, link, kDir, 0, 1, 0},
        {"reported a link, a folder at its name now", dir, dir, kLink, ERR_OXA_CB_SKIP, 0, 0},
        {"no record: walked", link, link, 0, 0, 1, 0},
        {"excluded", excluded, excluded, kDir, ERR_OXA_CB_SKIP, 0, 1},
        {"below /proc", "/proc/1", "/proc/1", kDir, ERR_OXA_CB_SKIP, 0, 1},
        {"below /sys", "/sys/kernel", "/sys/kernel", kDir, ERR_OXA_CB_SKIP, 0, 1},
        {"/proc itself", "/proc", "/proc", kDir, 0, 1, 0},
        {"/sys itself", "/sys", "/sys", kDir, 0, 1, 0},
        {"/procfs is not /proc", "/procfs", "/procfs", kDir, 0, 1, 0},
    };
    // Only top-level directories raise nDirCount. Paths under /proc or /sys are skipped and
    // counted, while /proc, /sys and /procfs themselves are walked, so the check works on whole
    // path components.
    for (const Case& c : cases) {
        m_job.nDirCount = 0;
        m_job.nNotScanned = 0;
        SFakeEvent e = SFakeEvent::Path(c.strObject, c.strTop);
        if (c.nMode != 0) e.Opened(c.nMode, 4096);
        EXPECT_EQ(Deliver(VTCB_BEGIN_DIR, e), c.nAnswer) << c.szWhat;
        EXPECT_EQ(m_job.nDirCount, c.nDirsCounted) << c.szWhat;
        EXPECT_EQ(m_job.nNotScanned, c.nNotScanned) << c.szWhat;
    }
    // A virtual file system by the type of what the walk opened, wherever it
    // lies and whatever its path (a user's link made a scan's root).
    for (const std::string& path : {std::string("/proc"), m_tree.Path() + "/via-link/"}) {
        m_job.nDirCount = 0;
        m_job.nNotScanned = 0;
        SFakeEvent e = SFakeEvent::Path(path, path);
        e.Opened(kDir, 0, PROC_SUPER_MAGIC);
        EXPECT_EQ(Deliver(VTCB_BEGIN_DIR, e), ERR_OXA_CB_SKIP) << path;
        EXPECT_EQ(m_job.nDirCount, 0) << path;
        EXPECT_EQ(m_job.nNotScanned, 1) << path;
        EXPECT_TRUE(VirusLogged("NOT SCANNED : " + path + " (virtual file system)")) << path;
    }
    // These log texts must match character for character, including their trailing spaces.
    EXPECT_TRUE(VirusLogged("SYMBOLIK LINK : " + dir + " "));
    EXPECT_TRUE(VirusLogged("DMZ DIR SKIP : " + excluded + " "));
    EXPECT_TRUE(VirusLogged("NOT SCANNED : " + excluded + " (excluded folder)"));
    EXPECT_TRUE(VirusLogged("NOT SCANNED : /proc/1 (virtual file system)"));
    EXPECT_TRUE(EventLogged("Dir Scan : " + dir));
}

// Each handler is called directly with a mismatched id or missing records. Each one's fallback
// answer is checked: 0 for most, STOP for DirScanBegin and CLEAN_FAILED for CleanRequest. The
// logged line carries the delivered id as a number.
TEST_F(CallbackTest, BadEventsGetTheirAnswers) {
    SFakeEvent none;  // no records at all
    SFakeEvent wrongPathId = SFakeEvent::Path("/a", "/a");
    // A path record whose data id is not the one the directory handlers accept, so they must
    // reject the record itself.
    wrongPathId.stPath.nDataId = 8;
    struct Case {
        const char* szWhat;
        uint32_t nDelivered;  // the event id the engine sends
        TCallbackHandler pfn; // the handler it reaches
        SFakeEvent* pEvent;
        TResult nAnswer;
        const char* szLog;
    } cases[] = {
        {"scan result, wrong id", VTCB_END_DIR, CCallback::OutputScanResult, &none, 0,
         "Callback Error [VTCB_SCAN_RESULT] : Invalid Callback ID (7)"},
        {"scan result, no record", VTCB_SCAN_RESULT, CCallback::OutputScanResult, &none, 0,
         "Callback Error [VTCB_SCAN_RESULT] : fail to get result"},
        {"begin entry, wrong id", VTCB_SCAN_RESULT, CCallback::BeginEntry, &none, 0,
         "Callback Error [VTCB_BEGIN_ENTRY] : Invalid Callback ID (0)"},
        {"begin entry, no path", VTCB_BEGIN_ENTRY, CCallback::BeginEntry, &none, 0,
         "Callback Error [VTCBDATA_PATH_INFO_A] : fail to get target file path"},
        {"end entry, wrong id", VTCB_BEGIN_ENTRY, CCallback::EndEntry, &none, 0,
         "Callback Error [VTCB_END_ENTRY] : Invalid Callback ID (4)"},
        {"begin dir, wrong id", VTCB_END_DIR, CCallback::DirScanBegin, &none, ERR_OXA_CB_STOP,
         "Callback Error [VTCB_BEGIN_DIR] : Invalid Callback ID (7)"},
        {"begin dir, no path", VTCB_BEGIN_DIR, CCallback::DirScanBegin, &none, ERR_OXA_CB_STOP,
         "Callback Error [VTCB_BEGIN_DIR] : fail to get path info"},
        {"begin dir, wrong record", VTCB_BEGIN_DIR, CCallback::DirScanBegin, &wrongPathId, ERR_OXA_CB_STOP,
         "Callback Error [VTCB_BEGIN_DIR] : invalid path info data "},
        {"end dir, wrong record", VTCB_END_DIR, CCallback::DirScanEnd, &wrongPathId, 0,
         "Callback Error [VTCB_END_DIR] : invalid path info data"},
        {"end dir, wrong id", VTCB_BEGIN_DIR, CCallback::DirScanEnd, &none, 0,
         "Callback Error [VTCB_END_DIR] : Invalid Callback ID (6)"},
        {"clean request, wrong id", VTCB_CLEAN_RESULT, CCallback::CleanRequest, &none, ERR_OXA_CB_CLEAN_FAILED,
         "Callback Error [VTCB_CLEAN_REQUEST] : Invalid Callback ID (3)"},
        {"clean request, no clean info", VTCB_CLEAN_REQUEST, CCallback::CleanRequest, &none, ERR_OXA_CB_CLEAN_FAILED,
         "Callback Error [VTCB_CLEAN_REQUEST] : fail to get clean info"},
        {"clean result, wrong id", VTCB_CLEAN_REQUEST, CCallback::CleanResult, &none, 0,
         "Callback Error [VTCB_CLEAN_RESULT] : Invalid Callback ID (1)"},
        {"clean result, no result", VTCB_CLEAN_RESULT, CCallback::CleanResult, &none, 0,
         "Callback Error [VTCB_CLEAN_RESULT] : fail to get clean info"},
    };
    for (const Case& c : cases) {
        const int nWaits = m_cpu.nWaits;
        // Calls the handler directly with m_info as its context and no detection, bypassing
        // Dispatch.
        EXPECT_EQ(c.pfn(static_cast<ECallbackId>(c.nDelivered), nullptr, c.pEvent->Data(), &m_info), c.nAnswer)
            << c.szWhat;
        EXPECT_TRUE(VirusLogged(c.szLog)) << c.szWhat;
        // The throttle wait happens once per call even on these error paths, so counting nWaits
        // catches any early return that skips it.
        EXPECT_EQ(m_cpu.nWaits, nWaits + 1) << c.szWhat;  // every path passes the throttle
    }
    // No error path may count a cure.
    EXPECT_EQ(m_job.nCureSuccess + m_job.nCureFail, 0);
}

// Every scan result reaches the fake cure helper, which records each call as a text line compared
// exactly. compressUse and the archive it remembers pick the branch. The last detection field
// names a part the fake cannot read.
TEST_F(CallbackTest, ScanResultsGoToTheCureDecisions) {
    const std::string file = "/data/f.exe";
    const std::string archive = "/data/a.tar";
    struct Case {
        const char* szWhat;
        std::string strObject, strTop;
        uint32_t nResult;
        SFakeDetection det;
        int nCompressUse;
        std::string strRemembered;  // the archive the cure logic remembers
        TResult nAnswer;
        std::vector<std::string> cure;
    } cases[] = {
        {"clean object", file, file, 0, {}, 0, "", 0, {}},
        {"file on disk", file, file, OXA_RESULT_DETECTED, {}, 0, "", ERR_OXA_CB_CLEAN,
         {"Nomal /data/f.exe EICAR-Test-File 512"}},
        {"allowed malware", file, file, OXA_RESULT_DETECTED, {"eicar-test-FILE", 0x22000001, 0x22000000, 0x200, 1, ""}, 0, "", ERR_OXA_CB_SKIP, {}},
        {"archive holding a detection, archives on", archive, archive, OXA_RESULT_DETECTED,
         {"EICAR-Test-File", 0x62000001, 0x62000000, 0x200, 1, ""}, 1, "", 0, {"SetArchiveName /data/a.tar"}},
        {"archive holding a detection, archives off", archive, archive, OXA_RESULT_DETECTED,
         {"EICAR-Test-File", 0x62000001, 0x62000000, 0x200, 1, ""}, 0, "", ERR_OXA_CB_SKIP, {}},
        {"member of the remembered archive", archive + "/m", archive, OXA_RESULT_DETECTED, {}, 1, archive,
         ERR_OXA_CB_CLEAN, {"Arichive /data/a.tar /data/a.tar/m EICAR-Test-File ino=77"}},
        {"member of another container", archive + "/m", archive, OXA_RESULT_DETECTED, {}, 1, "/other",
         ERR_OXA_CB_CLEAN, {"Macro /data/a.tar /data/a.tar/m EICAR-Test-File"}},
        {"category 7", file, file, OXA_RESULT_DETECTED, {"X", 0x72000000, 0x72000000, 0x200, 1, ""}, 0, "", 0, {}},
        {"category 0", file, file, OXA_RESULT_DETECTED, {"X", 0x01000000, 0x01000000, 0x200, 1, ""}, 0, "", 0, {}},
        {"other archive type", file, file, OXA_RESULT_DETECTED, {"X", 0x61000000, 0x61000000, 0x200, 1, ""}, 0, "", 0, {}},
        {"code number unreadable", file, file, OXA_RESULT_DETECTED,
         {"EICAR-Test-File", 0x22000001, 0x22000000, 0x200, 1, "code"}, 0, "", 0, {}},
        {"clean method unreadable", file, file, OXA_RESULT_DETECTED,
         {"EICAR-Test-File", 0x22000001, 0x22000000, 0x200, 1, "method"}, 0, "", 0, {}},
    };
    m_job.allowed = {"Eicar-Test-File"};
    // Non-const, because the allowed-malware row rewrites its own detection name before delivery.
    for (Case& c : cases) {
        m_job.nCompressUse = c.nCompressUse;
        // The allow list is set only for its own row. That row's name differs from the entry only
        // in letter case and is still skipped and logged as "[SKIP] Target", so the match ignores
        // case.
        m_job.allowed = std::string(c.szWhat) == "allowed malware" ? std::vector<std::string>{"Eicar-Test-File"}
                                                                     : std::vector<std::string>{};
        if (std::string(c.szWhat) == "allowed malware") c.det.strName = "EICAR-TEST-file";
        m_cure.calls.clear();
        // When the remembered archive is this member's top, the cure helper gets the archive call
        // with the inode; otherwise it gets the container call.
        m_cure.strArchive = c.strRemembered;
        const int nCount = m_job.nScanCount;
        SFakeEvent e = Result(c.strObject, c.strTop, c.nResult);
        // The engine names the archive it read; the cure decisions get it.
        if (c.strRemembered == archive) e.TopFile(8, 77);
        EXPECT_EQ(Deliver(VTCB_SCAN_RESULT, e, &c.det), c.nAnswer) << c.szWhat;
        EXPECT_EQ(m_cure.calls, c.cure) << c.szWhat;
        // Every row counts exactly one scan, including clean objects and detections that lead to
        // no cure.
        EXPECT_EQ(m_job.nScanCount, nCount + 1) << c.szWhat;
    }
    EXPECT_TRUE(VirusLogged("Scan : /data/f.exe"));
    EXPECT_TRUE(VirusLogged("Scan Result - Virus Name  : [0x22000001] EICAR-Test-File"));
    EXPECT_TRUE(VirusLogged("Scan Result - Virus Type  : [20000000] MALICIOUS-VIRUS"));
    EXPECT_TRUE(VirusLogged("Scan Result - Clean Method: [1]"));
    EXPECT_TRUE(VirusLogged("Scan Result - Clean Attrs : [0x00000200] C_ATTR_DELETE_FILE"));
    EXPECT_TRUE(VirusLogged("[/data/a.tar][/data/a.tar/m]"));
    // The result block is framed by 90 '=' and 90 '-' characters.
    EXPECT_TRUE(VirusLogged(std::string(90, '=')));
    EXPECT_TRUE(VirusLogged(std::string(90, '-')));
    EXPECT_TRUE(VirusLogged("[SKIP] Target : /data/f.exe [EICAR-TEST-file]"));
    EXPECT_TRUE(VirusLogged("SKIP DETECTED_ARCHIVE_FILE : /data/a.tar"));
    EXPECT_TRUE(VirusLogged("Callback Error [VTCB_SCAN_RESULT] : fail to get virus NO"));
    EXPECT_TRUE(VirusLogged("Callback Error [VTCB_SCAN_RESULT] : fail to get clean method"));
}

// Result codes that are engine errors raise the not-scanned count instead of the scan count and
// reach no cure. The newline in the path is logged as a backslash and 'n', and the code as eight
// uppercase hex digits.
TEST_F(CallbackTest, ObjectsTheEngineCouldNotScanAreNamedAndNotCountedScanned) {
    struct Case {
        uint32_t nResult;
        const char* szLine;
    } cases[] = {
        {ERR_OXA_CANNOT_READ_TARGET, "NOT SCANNED : /data/locked\\n.com (cannot be read, ErrCode=[32100009])"},
        {0x3210002A, "NOT SCANNED : /data/locked\\n.com (engine error, ErrCode=[3210002A])"},
    };
    for (const Case& c : cases) {
        const int nScanned = m_job.nScanCount, nNotScanned = m_job.nNotScanned;
        m_cure.calls.clear();
        SFakeEvent e = Result("/data/locked\n.com", "/data/locked\n.com", c.nResult);
        EXPECT_EQ(Deliver(VTCB_SCAN_RESULT, e), 0u);
        EXPECT_EQ(m_job.nScanCount, nScanned);
        EXPECT_EQ(m_job.nNotScanned, nNotScanned + 1);
        EXPECT_TRUE(m_cure.calls.empty());
        EXPECT_TRUE(VirusLogged(c.szLine)) << c.szLine;
    }
}

// A delete request removes the file only if the device and inode the engine sent match a stat of
// the path now. Methods 3 and 2 are checked for their answers and logs.
TEST_F(CallbackTest, CleanRequestDeletesOrDefers) {
    enum EId { kRead, kOther, kNone };  // the identity the engine gives with the request
    struct Case {
        const char* szWhat;
        uint32_t nMethod;
        bool bFileExists;
        EId eId;
        uint32_t nReason;
        int nDeleteUncleanable;
        TResult nAnswer;
        bool bGone;
        const char* szLog;
    } cases[] = {
        {"delete", 1, true, kRead, 0, 1, 0, true, "Clean Request Success - Delete File: "},
        {"delete a missing file", 1, false, kRead, 0, 1, ERR_OXA_CB_CLEAN_FAILED, true, "Clean Request Fail - : "},
        // Another file at the path than the one the engine read stays.
        {"delete another file", 1, true, kOther, 0, 1, ERR_OXA_CB_CLEAN_FAILED, false,
         "Clean Request Refused - Delete File : "},
        {"delete without the engine naming the file", 1, true, kNone, 0, 1, ERR_OXA_CB_CLEAN_FAILED, false,
         "Clean Request Refused - Delete File : "},
        {"deletion notified, known reason", 3, true, kRead, 0, 1, 0, false,
         "Clean Request - Delete file notified with known reason. delete it ["},
        {"deletion notified, cannot clean", 3, true, kRead, 0x01000000, 1, 0, false,
         "Clean Request - Delete file which cannot cleaned. delete it ["},
        {"method 2", 2, true, kRead, 0, 1, ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED, false,
         "Callback Error [VTCB_CLEAN_REQUEST] : not implemented clean function 2"},
    };
    for (const Case& c : cases) {
        const std::string path = m_tree.Path() + "/victim";
        if (c.bFileExists) m_tree.File("victim", "bad");
        SFakeEvent e = SFakeEvent::Path(path, path);
        e.bHasClean = true;
        e.stClean.nMethod = c.nMethod;
        e.bHasResult = true;
        e.stResult.nResult = c.nReason;
        // Zeroed, so for a missing file the kRead identity is device 0 with inode 1.
        struct stat st {};
        if (c.bFileExists) {
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
        }
        if (c.eId == kRead) e.TopFile(st.st_dev, c.bFileExists ? st.st_ino : 1);
        if (c.eId == kOther) e.TopFile(st.st_dev, st.st_ino + 1);
        // Written into the singleton; it is set back to 1 after the loop so later tests start from
        // that value.
        CCallback::GetInstance()->UInfo().nDeleteUncleanable = c.nDeleteUncleanable;
        EXPECT_EQ(Deliver(VTCB_CLEAN_REQUEST, e), c.nAnswer) << c.szWhat;
        EXPECT_EQ(!std::filesystem::exists(path), c.bGone) << c.szWhat;
        // Method 2 checks its fragment alone, method 3 expects the path followed by "]", and the
        // rest end with the path.
        EXPECT_TRUE(VirusLoggedPart(std::string(c.szLog) + (c.nMethod == 2 ? "" : c.nMethod == 3 ? path + "]" : path)))
            << c.szWhat;
        // Removes any file left behind, so a following row with bFileExists false really finds
        // nothing there.
        std::filesystem::remove(path);
    }
    EXPECT_TRUE(VirusLoggedPart(" (not the file scanned ("));
    EXPECT_TRUE(VirusLoggedPart(" (the engine did not say which file it scanned)"));
    CCallback::GetInstance()->UInfo().nDeleteUncleanable = 1;
}

// Result 0 counts one cure success, and a nonzero result counts a failure logged as 0x%08X.
// Without a path record neither counter moves, so the totals stay at one each.
TEST_F(CallbackTest, CleanResultSettlesTheNewestDetection) {
    SFakeEvent ok = Result("/f", "/f", 0);
    EXPECT_EQ(Deliver(VTCB_CLEAN_RESULT, ok), 0u);
    SFakeEvent bad = Result("/f", "/f", 0x04000000);
    EXPECT_EQ(Deliver(VTCB_CLEAN_RESULT, bad), 0u);
    SFakeEvent noPath = Result("/f", "/f", 0);
    noPath.bHasPath = false;
    EXPECT_EQ(Deliver(VTCB_CLEAN_RESULT, noPath), 0u);
    EXPECT_EQ(m_job.nCureSuccess, 1);
    EXPECT_EQ(m_job.nCureFail, 1);
    EXPECT_TRUE(VirusLogged("Clean Result - Success!"));
    EXPECT_TRUE(VirusLogged("Clean Result - Fail!(0x04000000)"));
    EXPECT_TRUE(VirusLogged("Callback Error [VTCB_CLEAN_RESULT] : fail to get path info"));
}

// With no job, an event that begins an entry or a directory answers 0; no exclusion or limit
// applies.
TEST_F(CallbackTest, WithoutAScanJobNothingIsExcludedOrLimited) {
    CCallback::GetInstance()->SetScanJob(nullptr);
    const std::string file = m_tree.File("f", "x");
    SFakeEvent e = SFakeEvent::Path(file, file);
    EXPECT_EQ(Deliver(VTCB_BEGIN_ENTRY, e), 0u);
    EXPECT_EQ(Deliver(VTCB_BEGIN_DIR, e), 0u);
}

}  // namespace
