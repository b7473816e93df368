// Requests 1 to 21 against a scan job with a recording engine and a database
// in a temporary folder: body forms, refusals, list caps and bounds, and the
// cure requests over the detections a job left.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/db_access.h"
#include "daemon/core/queue_pool.h"
#include "daemon/msg/msg_cure_result.h"
#include "daemon/msg/msg_cure_list.h"
#include "daemon/msg/msg_cure_start.h"
#include "daemon/msg/msg_cure_stop.h"
#include "daemon/msg/msg_low_dir.h"
#include "daemon/msg/msg_rux_scan_stop.h"
#include "daemon/msg/msg_scan_dir.h"
#include "daemon/msg/msg_scan_result.h"
#include "daemon/msg/msg_scan_start.h"
#include "daemon/msg/msg_scan_status.h"
#include "daemon/msg/msg_scan_stop.h"
#include "daemon/scan/scan.h"

namespace {

namespace fs = std::filesystem;

// Engine stub. CreateTraverse returns nCreateResult, which lets a test make job set-up fail. Run
// records each path it is given in vecRuns, with null recorded as empty, so cure tests can see
// which detections reached the engine.
class CNullEngine final : public IScanEngine {
public:
    bool Start(IScanJob&) override { return true; }
    void Stop() override {}
    int CreateTraverse() override { return nCreateResult; }
    int DestroyTraverse() override { return 0; }
    int Run(const char* szPath) override {
        vecRuns.emplace_back(szPath != nullptr ? szPath : "");
        return 0;
    }
    int SetScanOption(int, int, int, int, const std::string&, const std::string&, bool) override { return 0; }
    int nCreateResult = 0;
    std::vector<std::string> vecRuns;
};

// Store stub. Every query succeeds with an empty or zero result, and events are dropped.
class CNullStore final : public IScanStore {
public:
    int SelectDmz(int, const DmzSink&) override { return 0; }
    int SelectDmzList(int, std::string& s, int& n) override {
        s.clear();
        n = 0;
        return 0;
    }
    int SelectDmzUse(int& n) override {
        n = 0;
        return 0;
    }
    int SelectScanOptionAdvAll(std::map<std::string, std::string>&) override { return 0; }
    int UpdateLastScanDate() override { return 0; }
    std::string RunningReserveName() override { return {}; }
    int ResetReserveStatus() override { return 0; }
    void Event(int, const std::vector<std::string>&) override {}
};

// A handler of type T whose cached scan job and database are the test's.
template <typename T>
class CWired : public T {
public:
    // Sets T's protected m_pScan and m_pDBAccess, so Run works on the fixture's scan job and
    // database.
    CWired(CScan* pScan, CDBAccess* pDB) {
        this->m_pScan = pScan;
        this->m_pDBAccess = pDB;
    }
};

class ScanControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, which is why tmpl is kept as
        // the folder's name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "q8msg_scan.XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        m_db = std::make_unique<CDBAccess>(m_dir + "/q8md.db");
        PatchSettings settings;
        settings.nProductType = 129;
        // The database is patched with product type 129, and the patch must succeed before any
        // test runs.
        ASSERT_EQ(0, m_db->Patch(settings));
    }
    void TearDown() override {
        // The database is closed before its folder is removed. Owner rights are restored first so
        // remove_all can enter every folder. Errors are collected in ec and ignored.
        m_db.reset();
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }

    template <typename T>
    std::unique_ptr<_packet> Send(int nType, const std::string& strBody, int nSize = -1) {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        req->start = '#';
        req->type = nType;
        std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
        req->size = nSize >= 0 ? nSize : static_cast<int>(strBody.size());
        CWired<T> msg(&m_scan, m_db.get());
        msg.Run(req.get(), rep.get());
        // Packed members are read by value: the checks bind references.
        const int32_t nRepType = rep->type;
        EXPECT_EQ('#', rep->start);
        EXPECT_EQ(nType + 1, nRepType);
        EXPECT_GE(Size(*rep), 0);
        EXPECT_LE(Size(*rep), PACKET_MAX_BODY);
        return rep;
    }
    static int32_t Size(const _packet& p) { return p.size; }
    static int32_t Int(const _packet& p, size_t nOffset) {
        int32_t n;
        // memcpy reads the int32 from any offset without needing alignment.
        std::memcpy(&n, p.body + nOffset, sizeof(n));
        return n;
    }
    static std::string Text(const _packet& p, size_t nHeader) {
        // Returns the bytes from the header's end to the size field, so callers pass the header
        // length of that reply.
        return std::string(p.body + nHeader, static_cast<size_t>(p.size) - nHeader);
    }
    // Layout is 4 zero bytes, the count at offset 4, then the list. For example, count 2 with
    // "/a|/b|" makes a 14-byte body.
    static std::string StartBody(int nCount, const std::string& strList) {
        std::string s(8, '\0');
        std::memcpy(s.data() + 4, &nCount, 4);
        return s + strList;
    }
    std::vector<std::string> QueuedPaths() {
        std::vector<std::string> v;
        SCAN_QUEUE_ITEM item;
        // Drains the command queue. Path and cure-index items give their text. Every other item
        // gives '#' followed by its code number, so its place in the queue can still be checked.
        while (m_scan.PopCommand(item)) {
            std::string s;
            const unsigned char nCode = static_cast<unsigned char>(item[0]);
            if ((nCode == ITEM_SCAN_PATH || nCode == ITEM_CURE_INDEX) && ScanItemText(item, s)) {
                v.push_back(s);
            } else {
                v.push_back("#" + std::to_string(static_cast<unsigned char>(item[0])));
            }
        }
        return v;
    }
    void Scanning() {
        // Runs the ITEM_SCAN_START item on the test thread with RunOne. The job then reaches
        // SCAN_ING without a scan thread.
        int nResume = 0;
        ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
        ASSERT_EQ(0, m_scan.ScanStart());
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
        ASSERT_TRUE(m_scan.RunOne());
        ASSERT_EQ(SCAN_ING, m_scan.GetStatus());
    }

    // A finished manual job that left nCount detections (paths /d0, /d1, ...)
    // with automatic cure off.
    void JobWithDetections(int nCount) {
        Scanning();
        for (int i = 0; i < nCount; ++i) {
            stScanResult st{};
            st.code = 1;
            st.status = 2;
            std::strcpy(st.name, "EICAR-Test-File");
            std::snprintf(st.path, sizeof(st.path), "/d%d", i);
            m_scan.ScanResultPush(st);
        }
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_END));
        ASSERT_TRUE(m_scan.RunOne());
        ASSERT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    }
    // Cure bodies have a 4-byte zero header before the bar-ended list.
    static std::string CureBody(const std::string& strList) { return std::string(4, '\0') + strList; }
    void RunQueue() {
        // Runs queued items on the test thread until RunOne reports nothing left.
        while (m_scan.RunOne()) {
        }
    }

    std::string m_dir;
    std::unique_ptr<CDBAccess> m_db;
    CNullEngine m_engine;
    CNullStore m_store;
    CQueuePool m_pool;
    // Declared after the engine, store and pool, so they are built before the job that takes them
    // and outlive it.
    CScan m_scan{m_engine, m_store, m_pool};
};

TEST_F(ScanControlTest, ScanStartQueuesEveryBarEndedItemOfTheReceivedBody) {
    const std::string strLong(SCAN_PATH_MAX + 1, 'p');
    const std::string strMax = "/" + std::string(SCAN_PATH_MAX - 1, 'q');
    struct Case {
        std::string strList;
        int nSizeCut;  // bytes of the list left out of the size field
        std::vector<std::string> vecPaths;
    };
    const Case cases[] = {
        {"/a|/b|", 0, {"/a", "/b"}},
        {"a||b|trailing", 0, {"a", "", "b"}},
        {"/a|/b|", 3, {"/a"}},  // "/b|" lies beyond the received size
        {"", 0, {}},
        {strLong + "|/c|", 0, {"/c"}},  // a path that does not fit is left out, not cut
        {strMax + "|", 0, {strMax}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strList.substr(0, 20));
        // The count field is set to the number of paths expected. The case's nSizeCut lowers the
        // size field so that part of the list lies past the received size.
        const std::string body = StartBody(static_cast<int>(c.vecPaths.size()), c.strList);
        auto rep = Send<CMsgScanStart>(1, body, static_cast<int>(body.size()) - c.nSizeCut);
        ASSERT_EQ(4, Size(*rep));
        EXPECT_EQ(0, Int(*rep, 0));
        EXPECT_EQ(SCAN_START, m_scan.GetStatus());
        // A start is answered with 0 and SCAN_START, and the queue holds an item with code 2, then
        // the paths, then an item with code 8. The unended "trailing" is dropped, while an empty
        // item between two bars is queued. A path of SCAN_PATH_MAX characters is kept.
        std::vector<std::string> expected{"#2"};
        expected.insert(expected.end(), c.vecPaths.begin(), c.vecPaths.end());
        expected.push_back("#8");
        EXPECT_EQ(expected, QueuedPaths());
        EXPECT_EQ(SCAN_KIND_MANUAL, m_scan.GetScanType());
        // Undoes the set-up so the next case starts from standby. Otherwise its start would be
        // refused with the job's state.
        m_scan.AbandonSetUp();
    }
}

TEST_F(ScanControlTest, ScanStartOutsideStandbyAnswersTheStateAndQueuesNothing) {
    Scanning();
    auto rep = Send<CMsgScanStart>(1, StartBody(1, "/a|"));
    // Outside standby the reply is the current state, SCAN_ING or SCAN_PAUSE, and nothing is
    // queued.
    EXPECT_EQ(SCAN_ING, Int(*rep, 0));
    EXPECT_TRUE(m_scan.IsCommandEmpty());
    ASSERT_EQ(0, m_scan.ScanPause());
    EXPECT_EQ(SCAN_PAUSE, Int(*Send<CMsgScanStart>(1, StartBody(1, "/a|")), 0));
    EXPECT_TRUE(m_scan.IsCommandEmpty());
}

TEST_F(ScanControlTest, ScanStartFailuresLeaveTheJobInStandby) {
    m_engine.nCreateResult = 0x20101;
    // When the engine's traverse creation fails, the reply is SCAN_STANDBY. When scan_option is
    // empty, the reply is -1. In both cases the job stays in standby and the queue stays empty.
    EXPECT_EQ(SCAN_STANDBY, Int(*Send<CMsgScanStart>(1, StartBody(1, "/a|")), 0));
    m_engine.nCreateResult = 0;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db->ConnectDB(), "DELETE FROM scan_option;", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, Int(*Send<CMsgScanStart>(1, StartBody(1, "/a|")), 0));
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    EXPECT_TRUE(m_scan.IsCommandEmpty());
}

TEST_F(ScanControlTest, StatusAndStopAnswerWithTheJobState) {
    auto rep = Send<CMsgScanStatus>(11, "");
    // The status reply is 8 bytes: the scan kind at offset 0 and the state at offset 4.
    ASSERT_EQ(8, Size(*rep));
    EXPECT_EQ(SCAN_STANDBY, Int(*rep, 4));
    // A stop in standby answers with the state. A stop during a scan answers 0 and moves the job
    // to SCAN_STOP.
    EXPECT_EQ(SCAN_STANDBY, Int(*Send<CMsgScanStop>(3, ""), 0));
    Scanning();
    rep = Send<CMsgScanStatus>(11, "");
    EXPECT_EQ(SCAN_KIND_MANUAL, Int(*rep, 0));
    EXPECT_EQ(SCAN_ING, Int(*rep, 4));
    EXPECT_EQ(0, Int(*Send<CMsgScanStop>(3, ""), 0));
    EXPECT_EQ(SCAN_STOP, m_scan.GetStatus());
}

TEST_F(ScanControlTest, PlatformScanStopEndsARunningScanAsTheServer) {
    // Nothing runs: the state is the answer and nothing changes.
    auto rep = Send<CMsgRuxScanStop>(212, "");
    EXPECT_EQ(4, Size(*rep));
    EXPECT_EQ(SCAN_STANDBY, Int(*rep, 0));
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());

    Scanning();
    // The stop gives the state SCAN_STOP_SERVER and sets progress to 100. The same holds from
    // pause in the next test.
    EXPECT_EQ(SCAN_STOP_SERVER, Int(*Send<CMsgRuxScanStop>(212, ""), 0));
    EXPECT_EQ(SCAN_STOP_SERVER, m_scan.GetStatus());
    EXPECT_EQ(100, m_scan.GetProgress());
    EXPECT_EQ(SCAN_STOP_SERVER, Int(*Send<CMsgRuxScanStop>(212, ""), 0)) << "a second stop changes nothing";
}

TEST_F(ScanControlTest, PlatformScanStopEndsAPausedScan) {
    Scanning();
    ASSERT_EQ(0, m_scan.ScanPause());
    EXPECT_EQ(SCAN_STOP_SERVER, Int(*Send<CMsgRuxScanStop>(212, ""), 0));
    EXPECT_EQ(SCAN_STOP_SERVER, m_scan.GetStatus());
}

TEST_F(ScanControlTest, RecentPathsStayWithinTheirCapAndTheQueueIsEmptiedAfterwards) {
    auto rep = Send<CMsgScanDir>(9, "");
    // The header is 12 bytes: a count at offset 0, the state at offset 4, and at offset 8 a value
    // that is 1 before any directory total.
    ASSERT_EQ(12, Size(*rep));
    EXPECT_EQ(0, Int(*rep, 0));
    EXPECT_EQ(1, Int(*rep, 8));  // no directory total yet

    Scanning();
    // 60 paths of 500 characters are queued, each listed as 501 bytes. 39 × 501 = 19539 fits and
    // 40 × 501 = 20040 does not. The 21 left over are also discarded, since the queue ends empty
    // and not busy.
    for (int i = 0; i < 60; ++i) m_scan.PushScanDir("/" + std::string(499, static_cast<char>('a' + i % 26)));
    rep = Send<CMsgScanDir>(9, "");
    const int nCount = Int(*rep, 0);
    const std::string text = Text(*rep, 12);
    EXPECT_EQ(SCAN_ING, Int(*rep, 4));
    EXPECT_EQ(39, nCount);  // 39 entries of 501 bytes fit in 19999
    EXPECT_EQ(static_cast<size_t>(nCount) * 501, text.size());
    EXPECT_TRUE(m_scan.IsScanDirEmpty());
    EXPECT_EQ(0, m_scan.GetScanDirBusy());
}

TEST_F(ScanControlTest, DetectionListsStartAtTheIndexStopAtAPendingOneAndFitTheReply) {
    Scanning();
    const std::string strPath = "/" + std::string(2040, 'x');
    // Twelve detections have paths of 2041 characters plus their index. Index 0 has code 12 and
    // index 11 has status 1, which marks it pending. The infected total at offset 0 comes from the
    // twelve IncInfected calls.
    for (int i = 0; i < 12; ++i) {
        stScanResult st{};
        st.code = i == 0 ? 12 : 1;
        st.status = i == 11 ? 1 : 2;
        std::strcpy(st.name, "EICAR-Test-File");
        std::snprintf(st.path, sizeof(st.path), "%s%d", strPath.c_str(), i);
        m_scan.IncInfected();
        m_scan.ScanResultPush(st);
    }
    auto rep = Send<CMsgScanResult>(13, std::string("\0\0\0\0", 4));
    EXPECT_EQ(12, Int(*rep, 0));
    const int nCount = Int(*rep, 8);
    const std::string text = Text(*rep, 12);
    EXPECT_EQ(9, nCount);  // the tenth would pass the end of the body
    // Each entry reads index#code#name#path|.
    EXPECT_EQ(0u, text.rfind("0##EICAR-Test-File#/x", 0));  // code 12 is shown as nothing
    EXPECT_NE(std::string::npos, text.find("|1#1#EICAR-Test-File#"));

    const int32_t nFrom = 9;
    rep = Send<CMsgScanResult>(13, std::string(reinterpret_cast<const char*>(&nFrom), 4));
    // Listing stops at a pending detection. A start index that is pending, past the end or
    // negative gives count 0 and only the 12-byte header.
    EXPECT_EQ(2, Int(*rep, 8));  // 9 and 10; 11 is still pending
    for (int32_t nIndex : {11, 12, 1000, -1}) {  // pending, past the end, negative
        rep = Send<CMsgScanResult>(13, std::string(reinterpret_cast<const char*>(&nIndex), 4));
        EXPECT_EQ(0, Int(*rep, 8));
        EXPECT_EQ(12, Size(*rep));
    }
}

TEST_F(ScanControlTest, SubFoldersAreListedWithTheirMarkWithinTheCap) {
    const std::string root = m_dir + "/tree";
    fs::create_directories(root + "/x/y");
    fs::create_directories(root + "/z");
    std::ofstream(root + "/file") << "f";
    fs::create_symlink("/usr", root + "/link");
    fs::create_symlink("/usr", root + "/z/link");
    // The path ends at the NUL, so the "garbage" after it is ignored.
    auto rep = Send<CMsgLowDir>(15, root + std::string(1, '\0') + "garbage");
    EXPECT_EQ(2, Int(*rep, 0));
    const std::string text = Text(*rep, 4);
    std::set<std::string> entries;
    for (size_t b = 0, e; (e = text.find('|', b)) != std::string::npos; b = e + 1) entries.insert(text.substr(b, e - b));
    // Only folders are listed, each as name#mark|. The mark is 1 for x, which holds folder y, and
    // 0 for z, which holds only a symlink. The file and both links are not listed.
    EXPECT_EQ((std::set<std::string>{"x#1", "z#0"}), entries);

    // A name that is not UTF-8 is left out; a cut-off sequence passes.
    fs::create_directories(root + "/bad\x80name");
    fs::create_directories(root + "/cut\xe3\x81");
    rep = Send<CMsgLowDir>(15, root);
    // The count is 3: x, z and "cut…". "bad…" is left out.
    EXPECT_EQ(3, Int(*rep, 0));
    EXPECT_NE(std::string::npos, Text(*rep, 4).find("cut\xe3\x81#0|"));

    // A missing path, a regular file and an empty path all give a reply with no body.
    for (const std::string& strMissing : {m_dir + "/none", root + "/file", std::string()}) {
        EXPECT_EQ(0, Size(*Send<CMsgLowDir>(15, strMissing)));
    }

    // Past 9999 bytes of text the reply has no body.
    const std::string wide = m_dir + "/wide";
    // Names are 220 'a's plus 1 or 2 digits, so each entry takes 224 or 225 bytes. Forty-five
    // entries make 10 × 224 + 35 × 225 = 10115 bytes, which is over 9999. Removing the five
    // single-digit folders leaves 5 × 224 + 35 × 225 = 8995 bytes, so those 40 entries are sent.
    for (int i = 0; i < 45; ++i) fs::create_directories(wide + "/" + std::string(220, 'a') + std::to_string(i));
    EXPECT_EQ(0, Size(*Send<CMsgLowDir>(15, wide)));
    for (int i = 0; i < 5; ++i) fs::remove(wide + "/" + std::string(220, 'a') + std::to_string(i));
    EXPECT_EQ(40, Int(*Send<CMsgLowDir>(15, wide), 0));
}

// A folder a user filled with sub-folders: once the text passes its bound
// (no list is sent then), the rest is neither looked into nor held, so that
// the request costs no more than the bound whatever she made.
TEST_F(ScanControlTest, SubFoldersPastTheCapAreNotLookedInto) {
    const std::string wide = m_dir + "/crowd";
    constexpr int kFolders = 2000;
    // The inotify descriptor is non-blocking, so the read loop ends when no events are left
    // instead of waiting.
    q8::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    for (int i = 0; i < kFolders; ++i) {
        const std::string sub = wide + "/" + std::string(220, 'a') + std::to_string(i);
        fs::create_directories(sub);
        // Every sub-folder is watched for IN_OPEN, so each folder the request opens leaves one
        // event.
        ASSERT_GE(::inotify_add_watch(watch.get(), sub.c_str(), IN_OPEN), 0);
    }
    EXPECT_EQ(0, Size(*Send<CMsgLowDir>(15, wide)));
    int nOpened = 0;
    alignas(struct inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
        // Events vary in length, so each step moves past the event header plus its name length.
        for (char* p = buf; p < buf + n; p += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(p)->len)
            ++nOpened;
    }
    // About 45 names of 224 bytes pass 9999 bytes of text.
    EXPECT_GT(nOpened, 0);
    EXPECT_LE(nOpened, 50) << "folders looked into";
}

TEST_F(ScanControlTest, CureStartQueuesEachBarEndedIndexBetweenStartAndStop) {
    const std::string strLong(CURE_INDEX_MAX_CHARS + 1, '1');
    struct Case {
        std::string strList;
        std::vector<std::string> vecIndexes;
    };
    const Case cases[] = {
        {"0|2|", {"0", "2"}},
        {"007|3|trailing", {"007", "3"}},  // echoed as received, not re-formatted
        {"|", {""}},
        {"", {}},
        {strLong + "|1|", {"1"}},  // longer than the index buffer: left out
        {std::string(CURE_INDEX_MAX_CHARS, '9') + "|", {std::string(CURE_INDEX_MAX_CHARS, '9')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strList);
        // A cure start answers 0 and CURE_ING. The queue holds an item with code 10, then each
        // bar-ended index as received, then an item with code 13. Unended text is dropped, and an
        // index longer than CURE_INDEX_MAX_CHARS is left out.
        auto rep = Send<CMsgCureStart>(17, CureBody(c.strList));
        ASSERT_EQ(4, Size(*rep));
        EXPECT_EQ(0, Int(*rep, 0));
        EXPECT_EQ(CURE_ING, m_scan.GetStatus());
        std::vector<std::string> expected{"#10"};
        expected.insert(expected.end(), c.vecIndexes.begin(), c.vecIndexes.end());
        expected.push_back("#13");
        EXPECT_EQ(expected, QueuedPaths());
        // Stopping and running the queue returns the job to standby, so the next case's cure start
        // is accepted.
        m_scan.PushCommand(MakeScanItem(ITEM_CURE_STOP));
        RunQueue();
        ASSERT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    }
}

TEST_F(ScanControlTest, CureStartRefusalsQueueNothing) {
    Scanning();
    // During a scan the cure is refused with SCAN_ING. The scan is then ended so the failure cases
    // below start from standby.
    EXPECT_EQ(SCAN_ING, Int(*Send<CMsgCureStart>(17, CureBody("0|")), 0));
    EXPECT_TRUE(m_scan.IsCommandEmpty());
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_END));
    RunQueue();

    m_engine.nCreateResult = 0x20101;
    // As with a scan start, an engine failure answers SCAN_STANDBY and an empty scan_option
    // answers -1. Neither queues anything.
    EXPECT_EQ(SCAN_STANDBY, Int(*Send<CMsgCureStart>(17, CureBody("0|")), 0));
    m_engine.nCreateResult = 0;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db->ConnectDB(), "DELETE FROM scan_option;", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, Int(*Send<CMsgCureStart>(17, CureBody("0|")), 0));
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    EXPECT_TRUE(m_scan.IsCommandEmpty());
}

// The cure request is the state change: between it and the scan thread taking
// CURE_START no job can be set up over the detections the indexes point into.
TEST_F(ScanControlTest, AScanStartBeforeTheCureRunsIsRefusedAndTheDetectionsStay) {
    JobWithDetections(3);
    ASSERT_EQ(0, Int(*Send<CMsgCureStart>(17, CureBody("2|0|")), 0));
    // While the cure waits in the queue, a second cure and a scan start are both refused with
    // CURE_ING, and the three detections remain.
    EXPECT_EQ(CURE_ING, Int(*Send<CMsgScanStart>(1, StartBody(1, "/other|")), 0));
    EXPECT_EQ(CURE_ING, Int(*Send<CMsgCureStart>(17, CureBody("1|")), 0));
    EXPECT_EQ(3, m_scan.GetScanResultCount());

    m_engine.vecRuns.clear();
    RunQueue();
    // The engine is given the detections' paths in list order.
    EXPECT_EQ((std::vector<std::string>{"/d2", "/d0"}), m_engine.vecRuns);
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    // The result lists 2 and 0 as cured and stops at 1, which was not cured.
    auto rep = Send<CMsgCureResult>(21, CureBody("2|0|1|0|"));
    EXPECT_EQ(2, Int(*rep, 0));
    EXPECT_EQ("2#1|0#1|", Text(*rep, 4));
}

TEST_F(ScanControlTest, ACureStoppedBeforeItRunsCuresNothingAndEndsInStandby) {
    JobWithDetections(2);
    // With no job, a cure stop answers the state. A stop of the queued cure answers 0 and sets
    // SCAN_STOP, and a second stop answers SCAN_STOP.
    EXPECT_EQ(SCAN_STANDBY, Int(*Send<CMsgCureStop>(19, ""), 0));
    ASSERT_EQ(0, Int(*Send<CMsgCureStart>(17, CureBody("0|1|")), 0));
    EXPECT_EQ(0, Int(*Send<CMsgCureStop>(19, ""), 0));
    EXPECT_EQ(SCAN_STOP, m_scan.GetStatus());
    EXPECT_EQ(SCAN_STOP, Int(*Send<CMsgCureStop>(19, ""), 0));

    m_engine.vecRuns.clear();
    RunQueue();
    // Running the queue after the stop sends no path to the engine and ends in standby. The result
    // then has count 0 and a 4-byte reply.
    EXPECT_TRUE(m_engine.vecRuns.empty());
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    auto rep = Send<CMsgCureResult>(21, CureBody("0|1|"));
    EXPECT_EQ(0, Int(*rep, 0));
    EXPECT_EQ(4, Size(*rep));
}

TEST_F(ScanControlTest, CureResultListsCuredIndexesUpToTheFirstThatIsNot) {
    JobWithDetections(3);
    // Only detections 0 and 2 are cured.
    ASSERT_EQ(0, Int(*Send<CMsgCureStart>(17, CureBody("0|2|")), 0));
    RunQueue();
    struct Case {
        std::string strList;
        int nCount;
        std::string strText;
    };
    // "x" has no digits and reads as 0, which is cured. "99999999999" matches no detection. In
    // "2|0" only the bar-ended "2" counts.
    const Case cases[] = {
        {"0|2|", 2, "0#1|2#1|"},
        {"00|x|", 2, "00#1|x#1|"},  // leading zeros echoed; no digits reads as 0
        {"0|1|2|", 1, "0#1|"},        // 1 was not cured: the list ends there
        {"1|0|", 0, ""},
        {"3|0|", 0, ""},              // past the detections
        {"99999999999|0|", 0, ""},    // beyond any index
        {"2|0", 1, "2#1|"},           // no '|' after the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strList);
        auto rep = Send<CMsgCureResult>(21, CureBody(c.strList));
        EXPECT_EQ(c.nCount, Int(*rep, 0));
        EXPECT_EQ(c.strText, Text(*rep, 4));
    }
}

}  // namespace
