// Resume state of interrupted scans (the state file and the resume_scan row,
// through a real database), the period thread of reserved scans, and the
// reserved set-up feeding the directory counter.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/reserve_scan.h"
#include "daemon/scan/reserve_scan_job.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"
#include "daemon/scan/scan_daemon.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

namespace fs = std::filesystem;
using q8test::RawDb;
using scan_test::CLogCapture;

// A nonzero result the fake engine returns from CreateTraverseFromState when a case tells it to
// refuse the bytes. The load test expects LoadScanState to hand this exact value back instead of
// one of the RESUME_ codes.
constexpr int ENGINE_REFUSED = 0x20101;

// An engine whose traverse state is a byte string; Run may act on the job.
class CStateEngine final : public IScanEngine {
public:
    bool Start(IScanJob&) override { return true; }
    void Stop() override {}
    // Counts every fresh traverse and clears strLoaded. A test can then tell a fresh set-up
    // (nFresh rises, strLoaded stays empty) from a resumed one (strLoaded holds the bytes read
    // from the state file).
    int CreateTraverse() override {
        ++nFresh;
        strLoaded.clear();
        return 0;
    }
    // When nLoadResult is nonzero the bytes are refused and strLoaded keeps what it held.
    // Otherwise exactly n bytes at p are copied, so a test can compare them with the state file's
    // content byte for byte.
    int CreateTraverseFromState(const void* p, int n) override {
        if (nLoadResult != 0) return nLoadResult;
        strLoaded.assign(static_cast<const char*>(p), static_cast<size_t>(n));
        return 0;
    }
    // Fills v with strState even when nStateResult is nonzero, and returns that result as it
    // stands. A save test can make the engine report a failure while bytes are still present.
    int GetTraverseState(std::vector<unsigned char>& v) override {
        v.assign(strState.begin(), strState.end());
        return nStateResult;
    }
    // Records every path the job hands to the traverse. The period test reads this list to see
    // which paths were left unscanned in the saved state.
    int AddTraversePath(const char* sz) override {
        vecAdded.emplace_back(sz);
        return 0;
    }
    int DestroyTraverse() override { return 0; }
    // A null path means the job continues a loaded traverse, and it is recorded as "<resume>".
    // fnOnRun lets a test act while the engine is inside Run, for example to wait for a stop or to
    // end the scan thread.
    int Run(const char* sz) override {
        vecRuns.emplace_back(sz != nullptr ? sz : "<resume>");
        if (fnOnRun) fnOnRun();
        return 0;
    }
    int SetScanOption(int, int, int, int, const std::string&, const std::string&, bool) override { return 0; }

    std::string strState = "STATE-BYTES";
    int nStateResult = 0;
    int nLoadResult = 0;
    int nFresh = 0;
    std::string strLoaded;
    std::vector<std::string> vecAdded, vecRuns;
    std::function<void()> fnOnRun;
};

// The daemon's store over the test database for the resume rows and the
// running schedule; events are only recorded.
class CTestStore final : public IScanStore {
public:
    // Only the three resume and running-schedule calls reach the store made over db. Every other
    // call is answered here and touches no table.
    explicit CTestStore(CDBAccess& db) : m_db(MakeScanStore(db)) {}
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
    std::string RunningReserveName() override { return "nightly"; }
    int ResetReserveStatus() override { return 0; }
    void Event(int nIndex, const std::vector<std::string>&) override { vecEvents.push_back(nIndex); }
    // These calls forward to the real store. The resume file name, the reserve number and the
    // stored row therefore come from the actual reserve and resume_scan tables of the test
    // database.
    int RunningReserveNo(int& nNo) override { return m_db->RunningReserveNo(nNo); }
    int ReplaceResumeScan(const RESUME_SCAN& st) override { return m_db->ReplaceResumeScan(st); }
    int SelectResumeScan(int nKind, int nNo, RESUME_SCAN& st) override { return m_db->SelectResumeScan(nKind, nNo, st); }

    std::vector<int> vecEvents;

private:
    std::unique_ptr<IScanStore> m_db;
};

class CCountTarget final : public IScanCountTarget {
public:
    void SetDirCount(int n) override { vecTotals.push_back(n); }
    // No folder is excluded, so the counter totals every folder below each queued path.
    bool IsSameDMZDir(const char*) override { return false; }
    std::vector<int> vecTotals;
};

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScanResumeTest : public q8test::DbTest {
protected:
    void SetUp() override {
        PatchMeridel();
        // The trailing slash lets a file name be appended directly, as in m_resume +
        // "scan_manual".
        m_resume = m_log.Dir() + "/resume/";
    }
    void Sql(const std::string& sql) { RawDb(m_path).Exec(sql); }
    std::string One(const std::string& sql) { return RawDb(m_path).One(sql); }
    // A schedule marked running, as the scheduler does before the set-up.
    int RunningSchedule(const std::string& name = "nightly") {
        RawDb raw(m_path);
        // The row differs from DueSchedule's only in status, 1 here against 0 there, and it gets
        // no dir row. The returned MAX(no) is the newest schedule's number, which ends the
        // reserved file name.
        raw.Exec("INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) VALUES (1, '" +
                 name + "', 1, '2026-01-01 09:00:00', '2026-03-10 09:00:00', 1, 1);");
        return std::stoi(raw.One("SELECT MAX(no) FROM reserve;"));
    }
    void Row(int nReserveNo, int nKind, const std::string& progress) {
        // INSERT OR REPLACE keeps at most one row per reserve_no and scan_type pair, the table's
        // key. progress is written as the text "done/total".
        Sql("INSERT OR REPLACE INTO resume_scan (reserve_no, scan_type, progress) VALUES (" +
            std::to_string(nReserveNo) + ", " + std::to_string(nKind) + ", '" + progress + "');");
    }
    void StateFile(const std::string& name, const std::string& content) {
        // The folder is made first, because an earlier case may have removed it.
        fs::create_directories(m_resume);
        std::ofstream(m_resume + name, std::ios::binary) << content;
    }
    void InitJob(int nKind, int nResume = 0) {
        // Init takes the resume flag by reference and may clear it when a load fails, so a copy is
        // passed in.
        int n = nResume;
        ASSERT_EQ(0, m_scan.Init(nKind, n));
    }
    // The job's counters as a scan would leave them.
    void Progress(int nDone, int nTotal) {
        // Each IncScanDirCount adds one done folder and SetDirCount overwrites the total. Calling
        // Progress twice therefore sums the done counts but keeps only the last total.
        for (int i = 0; i < nDone; ++i) m_scan.IncScanDirCount();
        m_scan.SetDirCount(nTotal);
    }
    // A reserved job with a period limit, queued as the scheduler does.
    void QueueReserved(int nPeriodUse, int nPeriod, const std::vector<std::string>& paths) {
        (void)RunningSchedule();
        InitJob(SCAN_KIND_RESERVE);
        ASSERT_EQ(0, m_scan.ScanStart());
        SCAN_OPTION st{};
        st.target = 1;
        // period_use switches the limit on. period is its length in the unit set through
        // SetPeriodUnit.
        st.period_use = nPeriodUse;
        st.period = nPeriod;
        ASSERT_EQ(0, m_scan.SetScanOption(st));
        m_scan.PushCommand(MakeScanItem(ITEM_RESV_SCAN_START));
        for (const auto& p : paths) m_scan.PushCommand(MakeScanItem(ITEM_RESV_SCAN_PATH, p));
        m_scan.PushCommand(MakeScanItem(ITEM_RESERVE_END));
    }
    void Drain() {
        while (m_scan.RunOne()) {
        }
    }
    bool Logged(size_t mark, const std::string& text) { return CLogCapture::Has(m_log.Since("event.log", mark), text); }

    CLogCapture m_log;  // InstallPath of the job: the resume folder lies below it
    CStateEngine m_engine;
    CTestStore m_store{Db()};
    CQueuePool m_pool;
    CScan m_scan{m_engine, m_store, m_pool};
    std::string m_resume;
};

TEST_F(ScanResumeTest, FileNameFollowsTheKindAndTheRunningSchedule) {
    struct Case {
        const char* name;
        int kind;
        bool running;
        std::string file;
    };
    const Case cases[] = {
        {"manual", SCAN_KIND_MANUAL, true, "scan_manual"},
        {"management", SCAN_KIND_MANAGER, true, "scan_management"},
        {"reserved", SCAN_KIND_RESERVE, true, "scan_reserve_"},
        {"reserved, no schedule running", SCAN_KIND_RESERVE, false, ""},
        {"unknown kind", 9, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql("DELETE FROM reserve;");
        const int nNo = c.running ? RunningSchedule() : 0;
        const size_t mark = m_log.Mark("event.log");
        InitJob(c.kind);
        // For the reserved kind the name ends with the running schedule's number: schedule 3 gives
        // "scan_reserve_3". A reserved job with no running schedule and an unknown kind both get
        // an empty name.
        const std::string expected = c.file == "scan_reserve_" ? c.file + std::to_string(nNo) : c.file;
        EXPECT_EQ(expected, m_scan.GetResumeFile());
        EXPECT_EQ(c.kind == SCAN_KIND_RESERVE ? nNo : 0, m_scan.GetReserveNo());
        // Only a reserved job with no running schedule logs the failed lookup. Every other kind
        // does not query the schedule at all.
        EXPECT_EQ(c.kind == SCAN_KIND_RESERVE && !c.running, Logged(mark, "Failed to select_RESERVE_by_status"));
    }
}

TEST_F(ScanResumeTest, SavedStateResumesTheScheduleWithItsProgress) {
    const int no = RunningSchedule();
    InitJob(SCAN_KIND_RESERVE);
    Progress(7, 20);
    // The save writes the engine's traverse bytes to the kind's state file and the counters to the
    // resume_scan row.
    ASSERT_EQ(RESUME_OK, m_scan.SaveScanState());

    const std::string file = m_resume + "scan_reserve_" + std::to_string(no);
    EXPECT_EQ("STATE-BYTES", ReadAll(file));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The file is readable by its owner only (0600), the folder is 0700, and no ".tmp" file is
    // left behind by the write.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(m_resume.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    // The reserved kind is stored as scan_type 2, and the row's progress reads "done/total": 7
    // done of 20.
    EXPECT_EQ(std::to_string(no) + "|2|7/20", One("SELECT reserve_no, scan_type, progress FROM resume_scan;"));

    // The next run of the schedule: the engine gets the bytes, the counters
    // come back, and the start item removes the file.
    const size_t mark = m_log.Mark("event.log");
    int nResume = 1;
    // Asking for a resume makes Init load the row and the file. nResume stays 1 because the load
    // succeeded.
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_RESERVE, nResume));
    EXPECT_EQ(1, nResume);
    EXPECT_EQ("STATE-BYTES", m_engine.strLoaded);
    EXPECT_EQ(1, m_engine.nFresh);  // only the first set-up made a fresh traverse
    EXPECT_TRUE(Logged(mark, "Resume Result : 1"));
    EXPECT_EQ(7, m_scan.GetDirDone());
    EXPECT_EQ(20, m_scan.GetDirTotal());
    // Progress is done times 100 over total: 7 * 100 / 20 = 35.
    EXPECT_EQ(35, m_scan.GetProgress());

    ASSERT_EQ(0, m_scan.ScanStart());
    m_scan.PushCommand(MakeScanItem(ITEM_RESV_SCAN_START));
    // The resume path item carries no path. The engine's Run gets null and continues the loaded
    // traverse.
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_RESUME_PATH));
    m_scan.PushCommand(MakeScanItem(ITEM_RESERVE_END));
    // The first RunOne handles the start item, which deletes the state file before any path is
    // scanned.
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(Logged(mark, "Success to remove state file:" + file));
    Drain();
    EXPECT_EQ(std::vector<std::string>{"<resume>"}, m_engine.vecRuns);
    // The row stays; the file went at the start and no new one was saved.
    EXPECT_EQ("1", One("SELECT COUNT(*) FROM resume_scan;"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ScanResumeTest, SecondSaveReplacesTheRowAndTheFile) {
    const int no = RunningSchedule();
    InitJob(SCAN_KIND_RESERVE);
    // A 4096-byte first state followed by a 2-byte one shows the second save replaces the file
    // whole. Otherwise bytes of the first state would trail behind "ab".
    m_engine.strState = std::string(4096, 'L');
    Progress(3, 50);
    ASSERT_EQ(RESUME_OK, m_scan.SaveScanState());
    m_engine.strState = "ab";
    // This adds 2 to the 3 already done, giving 5, and sets the total to 0. The next line then
    // sets the total to 60, so the row reads "5/60".
    Progress(2, 0);  // 5 done, total 60 now
    m_scan.SetDirCount(60);
    ASSERT_EQ(RESUME_OK, m_scan.SaveScanState());
    EXPECT_EQ("ab", ReadAll(m_resume + "scan_reserve_" + std::to_string(no)));
    // Rows returns every row, and there is exactly one: the second save replaced the row instead
    // of adding one.
    EXPECT_EQ((std::vector<std::string>{std::to_string(no) + "|2|5/60"}),
              RawDb(m_path).Rows("SELECT reserve_no, scan_type, progress FROM resume_scan;"));
}

TEST_F(ScanResumeTest, LoadResultsForStoredRowsAndFiles) {
    struct Case {
        const char* name;
        const char* progress;  // nullptr: no row
        std::function<void(const std::string& file)> file;
        int engineResult;
        int result;
        int done, total;  // the counters after the load
    };
    const std::string state = "STATE";
    const std::vector<Case> cases = {
        {"no row", nullptr, [&](const std::string& f) { StateFile(f, state); }, 0, RESUME_ERR_DB, 0, 0},
        {"progress without a slash", "12", [&](const std::string& f) { StateFile(f, state); }, 0,
         RESUME_ERR_PROGRESS, 0, 0},
        {"total 0", "5/0", [&](const std::string& f) { StateFile(f, state); }, 0, RESUME_OK, 5, 0},
        {"last slash splits", "1/2/30", [&](const std::string& f) { StateFile(f, state); }, 0, RESUME_OK, 0, 30},
        {"counters that are not numbers", "x/-4", [&](const std::string& f) { StateFile(f, state); }, 0,
         RESUME_OK, 0, 0},
        {"no file", "5/10", [](const std::string&) {}, 0, RESUME_ERR_OPEN, 5, 10},
        {"zero-length file", "5/10", [&](const std::string& f) { StateFile(f, ""); }, 0, RESUME_ERR_EMPTY, 5, 10},
        {"symbolic link to a state", "5/10",
         [&](const std::string& f) {
             StateFile("elsewhere", state);
             // The link points at a valid state, so a load that refuses it does not follow a link
             // standing in the file's place.
             fs::create_symlink(m_resume + "elsewhere", m_resume + f);
         },
         0, RESUME_ERR_OPEN, 5, 10},
        {"folder in its place", "5/10", [&](const std::string& f) { fs::create_directories(m_resume + f); }, 0,
         RESUME_ERR_OPEN, 5, 10},
        {"fifo in its place", "5/10",
         [&](const std::string& f) {
             fs::create_directories(m_resume);
             // A fifo in the file's place must be refused rather than read; reading it could block
             // with no writer.
             ASSERT_EQ(0, ::mkfifo((m_resume + f).c_str(), 0600));
         },
         0, RESUME_ERR_OPEN, 5, 10},
        {"larger than the bound", "5/10",
         [&](const std::string& f) {
             StateFile(f, "");
             // truncate grows the empty file to one byte past RESUME_STATE_MAX_BYTES without
             // writing data. The load rejects it with RESUME_ERR_MEMORY, while exactly the bound
             // still loads.
             ASSERT_EQ(0, ::truncate((m_resume + f).c_str(), RESUME_STATE_MAX_BYTES + 1));
         },
         0, RESUME_ERR_MEMORY, 5, 10},
        {"at the bound", "5/10",
         [&](const std::string& f) {
             StateFile(f, "");
             ASSERT_EQ(0, ::truncate((m_resume + f).c_str(), RESUME_STATE_MAX_BYTES));
         },
         0, RESUME_OK, 5, 10},
        {"engine refuses the bytes", "5/10", [&](const std::string& f) { StateFile(f, state); }, ENGINE_REFUSED,
         ENGINE_REFUSED, 5, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Passing error_code keeps remove_all from throwing when the folder does not exist yet.
        fs::remove_all(m_resume, ec);
        Sql("DELETE FROM reserve; DELETE FROM resume_scan;");
        const int no = RunningSchedule();
        InitJob(SCAN_KIND_RESERVE);
        m_scan.SetDirCount(99);  // a stale total must not survive a stored one
        if (c.progress != nullptr) Row(no, SCAN_KIND_RESERVE, c.progress);
        c.file("scan_reserve_" + std::to_string(no));
        m_engine.nLoadResult = c.engineResult;
        m_engine.strLoaded.clear();
        // A failure after the row was parsed (no file, an empty file, a refused file, the size
        // bound, the engine) still leaves the row's counters applied, for example 5 and 10. By the
        // cases above, "1/2/30" splits at its last slash into 0 done and 30 in total, and "x/-4"
        // reads as 0 and 0.
        EXPECT_EQ(c.result, m_scan.LoadScanState());
        // A row whose progress has no slash is refused before any counter is set, so its counters
        // are not checked.
        if (c.progress != nullptr && c.result != RESUME_ERR_PROGRESS) {
            EXPECT_EQ(c.done, m_scan.GetDirDone());
            EXPECT_EQ(c.total, m_scan.GetDirTotal());
        }
        if (c.result == RESUME_OK) {
            // On success the engine received non-empty bytes. This holds even for the file at the
            // size bound, which is all zero bytes.
            EXPECT_FALSE(m_engine.strLoaded.empty());
        }
    }
    // 5/0: the total is 0, so progress reads 1 until a new total is set.
    EXPECT_EQ(1, [&] {
        Sql("DELETE FROM reserve; DELETE FROM resume_scan;");
        const int no = RunningSchedule();
        InitJob(SCAN_KIND_RESERVE);
        Row(no, SCAN_KIND_RESERVE, "5/0");
        StateFile("scan_reserve_" + std::to_string(no), state);
        m_engine.nLoadResult = 0;
        (void)m_scan.LoadScanState();
        return m_scan.GetProgress();
    }());
}

TEST_F(ScanResumeTest, FailedLoadFallsBackToAFreshTraverseFromZero) {
    const int no = RunningSchedule();
    // The stored row says 7 of 20, yet the fallback must reset both counters to 0.
    Row(no, SCAN_KIND_RESERVE, "7/20");  // a row but no file
    const size_t mark = m_log.Mark("event.log");
    int nResume = 1;
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_RESERVE, nResume));
    // The load failed, so Init clears the caller's resume flag and makes one fresh traverse
    // instead.
    EXPECT_EQ(0, nResume);
    EXPECT_EQ(1, m_engine.nFresh);
    EXPECT_TRUE(Logged(mark, "Resume Scan is not possible"));
    EXPECT_TRUE(Logged(mark, "Resume Result : 0"));
    EXPECT_EQ(0, m_scan.GetDirDone());
    EXPECT_EQ(0, m_scan.GetDirTotal());
}

TEST_F(ScanResumeTest, SaveFailuresLeaveNoFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool running;
        int result;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"engine has no state", [&] { m_engine.nStateResult = 0x20001; }, true, 0x20001, nullptr},
        {"resume folder cannot be made", [&] { std::ofstream(m_log.Dir() + "/resume") << "x"; }, true,
         RESUME_ERR_MKDIR, "Failed to mkdir: "},
        {"resume folder is a symbolic link",
         [&] {
             fs::create_directories(m_log.Dir() + "/other");
             // Here the resume path is a link to a real folder. The save refuses to use it, and
             // the check below finds nothing written into "/other".
             fs::create_symlink(m_log.Dir() + "/other", m_log.Dir() + "/resume");
         },
         true, RESUME_ERR_MKDIR, "Failed to mkdir: "},
        {"no running schedule: no file name", [] {}, false, RESUME_ERR_OPEN, "Failed to fopen : "},
        {"row cannot be written", [&] { Sql("DROP TABLE resume_scan;"); }, true, RESUME_ERR_DB,
         "Failed to replace_RESUME_SCAN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(m_log.Dir() + "/resume", ec);
        fs::remove_all(m_log.Dir() + "/other", ec);
        Sql("DELETE FROM reserve;");
        // Without a running schedule the job's file name is empty, so the save fails when it opens
        // the file.
        if (c.running) (void)RunningSchedule();
        m_engine.nStateResult = 0;
        InitJob(SCAN_KIND_RESERVE);
        // The case's change is made after the set-up and before the save, so the save itself meets
        // it.
        c.arrange();
        const size_t mark = m_log.Mark("event.log");
        EXPECT_EQ(c.result, m_scan.SaveScanState());
        if (c.log != nullptr) {
            EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark), c.log));
        }
        // Nothing is written through a linked folder; only a failure after
        // the rename leaves the file (the scan thread then removes it).
        for (const char* dir : {"/other", "/resume"}) {
            const std::string d = m_log.Dir() + dir;
            // In the database case the state file was already renamed into place when the row
            // write failed, so only there is the resume folder allowed to hold a file.
            if (!fs::is_directory(d) || (c.result == RESUME_ERR_DB && std::string(dir) == "/resume")) continue;
            for (const auto& e : fs::directory_iterator(d)) ADD_FAILURE() << "left behind: " << e.path();
        }
        // Recreates the table the last case drops, with the (reserve_no, scan_type) key that Row's
        // INSERT OR REPLACE relies on.
        Sql("CREATE TABLE IF NOT EXISTS \"resume_scan\" (\"reserve_no\" INTEGER, \"progress\" TEXT, "
            "\"scan_type\" INTEGER, PRIMARY KEY (\"reserve_no\", \"scan_type\"));");
    }
}

TEST_F(ScanResumeTest, WideResumeFolderIsClosedDown) {
    (void)RunningSchedule();
    fs::create_directories(m_resume);
    // The folder starts wider than owner-only. The save narrows an existing folder back to 0700
    // instead of leaving it as found.
    ASSERT_EQ(0, ::chmod(m_resume.c_str(), 0755));
    InitJob(SCAN_KIND_RESERVE);
    ASSERT_EQ(RESUME_OK, m_scan.SaveScanState());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_resume.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST_F(ScanResumeTest, DeleteRemovesTheFileOrReportsNine) {
    InitJob(SCAN_KIND_MANAGER);
    StateFile("scan_management", "S");
    EXPECT_EQ(RESUME_OK, m_scan.DeleteScanState());
    EXPECT_FALSE(fs::exists(m_resume + "scan_management"));
    const size_t mark = m_log.Mark("event.log");
    // The file is already gone, so the second delete reports RESUME_ERR_REMOVE and logs the path
    // it tried.
    EXPECT_EQ(RESUME_ERR_REMOVE, m_scan.DeleteScanState());
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark),
                                     "Failed to remove state file:" + m_resume + "scan_management"));
}

TEST_F(ScanResumeTest, ManualScanNeverLoadsAndRemovesALeftoverFile) {
    Row(0, SCAN_KIND_MANUAL, "3/9");
    StateFile("scan_manual", "OLD");
    // A manual job ignores both the stored row and the leftover file at set-up, even though they
    // exist.
    InitJob(SCAN_KIND_MANUAL, 0);
    EXPECT_EQ(1, m_engine.nFresh);
    EXPECT_TRUE(m_engine.strLoaded.empty());
    EXPECT_EQ(0, m_scan.GetDirDone());
    ASSERT_EQ(0, m_scan.ScanStart());
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_FALSE(fs::exists(m_resume + "scan_manual"));

    // With no file left the start logs the failed removal and goes on.
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_END));
    Drain();
    const size_t mark = m_log.Mark("event.log");
    InitJob(SCAN_KIND_MANUAL, 0);
    ASSERT_EQ(0, m_scan.ScanStart());
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark), "Failed to remove state file:"));
    // The failed removal is only logged: the start item still moves the job to scanning.
    EXPECT_EQ(SCAN_ING, m_scan.GetStatus());
}

// ---- the period limit ----

// Waits (bounded) until the job leaves scanning; the state met.
int AwaitStop(CScan& scan) {
    // Polls once per millisecond at most 10000 times, about ten seconds. A lost stop then fails
    // the test with the status met rather than hanging it.
    for (int i = 0; i < 10000 && scan.GetStatus() == SCAN_ING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return scan.GetStatus();
}

// The period thread and the scan thread race: the stop lands either while the
// engine scans /first (the engine waits for it there) or before the scan
// thread takes /first, and then no path reaches the engine. Both are right and
// each has its own outcome; the last case makes the second order certain.
TEST_F(ScanResumeTest, PeriodLimitStopsTheJobAndItsEndSavesTheState) {
    struct Case {
        const char* name;
        int period;
        std::chrono::milliseconds unit;
        bool stopBeforeFirst;  // the job is stopped before the scan thread goes on
    };
    const Case cases[] = {
        {"a short period", 1, std::chrono::milliseconds(5), false},
        {"period 0 stops at once", 0, std::chrono::minutes(1), false},
        {"period 0, stopped before the first path", 0, std::chrono::minutes(1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(m_resume, ec);
        Sql("DELETE FROM reserve; DELETE FROM resume_scan;");
        m_engine.vecAdded.clear();
        m_engine.vecRuns.clear();
        m_store.vecEvents.clear();
        // The period limit is period times this unit: 1 times 5 ms in the first case, or 0, which
        // stops the job at once whatever the unit.
        m_scan.SetPeriodUnit(c.unit);
        int nMet = 0;
        // The engine stays in Run until the job leaves scanning, and it records the state it met
        // there.
        m_engine.fnOnRun = [&] { nMet = AwaitStop(m_scan); };
        QueueReserved(1, c.period, {"/first", "/second"});
        // Sets the total to 0 before the start item.
        Progress(0, 0);
        const size_t mark = m_log.Mark("event.log");
        ASSERT_TRUE(m_scan.RunOne());  // start item: the period thread runs
        EXPECT_TRUE(m_scan.HasPeriodThread());
        if (c.stopBeforeFirst) {
            // Waiting here for the stop means the first path item is taken by a job that is
            // already stopped.
            ASSERT_EQ(SCAN_STOP, AwaitStop(m_scan));
        }
        Drain();

        // Which order happened decides what the saved traverse must hold.
        if (m_engine.vecRuns.empty()) {
            // Stopped before /first was taken: nothing was scanned and both
            // paths stay in the saved traverse.
            EXPECT_EQ((std::vector<std::string>{"/first", "/second"}), m_engine.vecAdded);
        } else {
            EXPECT_FALSE(c.stopBeforeFirst) << "a stopped job scanned a path";
            // Stopped while /first was scanned: the engine saw the stop there,
            // and the path not reached stays in the saved traverse.
            EXPECT_EQ(std::vector<std::string>{"/first"}, m_engine.vecRuns);
            EXPECT_EQ(SCAN_STOP, nMet);
            EXPECT_EQ(std::vector<std::string>{"/second"}, m_engine.vecAdded);
        }
        EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
        EXPECT_FALSE(m_scan.HasPeriodThread());
        // After a stop the end item saves the state: the resume flag is set, one event is raised,
        // the file holds the engine's bytes, and one reserved row exists.
        EXPECT_TRUE(m_scan.GetResumeFlag());
        EXPECT_EQ(std::vector<int>{33}, m_store.vecEvents);
        EXPECT_EQ("STATE-BYTES", ReadAll(m_resume + m_scan.GetResumeFile()));
        EXPECT_EQ("1", One("SELECT COUNT(*) FROM resume_scan WHERE scan_type = 2;"));
        const auto lines = m_log.Since("event.log", mark);
        for (const char* text : {"==> Scan Period TH, Wakeup Time", "==> Scan Period TH, Scan Stop",
                                 "Scan Period Thread is Finalized", "==> Scan Period TH, Finalize"}) {
            EXPECT_TRUE(CLogCapture::Has(lines, text)) << text;
        }
    }
}

TEST_F(ScanResumeTest, JobEndingFirstWakesThePeriodThread) {
    // A 60-unit period cannot pass before the single path ends. The end item then wakes the period
    // thread, which finishes without stopping the job.
    QueueReserved(1, 60, {"/only"});
    const size_t mark = m_log.Mark("event.log");
    Drain();
    EXPECT_FALSE(m_scan.HasPeriodThread());
    EXPECT_FALSE(m_scan.GetResumeFlag());
    EXPECT_EQ(std::vector<int>{6}, m_store.vecEvents);
    // The job ended normally, so nothing is saved and no state file exists for the schedule.
    EXPECT_FALSE(fs::exists(m_resume + m_scan.GetResumeFile()));
    const auto lines = m_log.Since("event.log", mark);
    EXPECT_TRUE(CLogCapture::Has(lines, "Scan Period Thread is Finalized"));
    EXPECT_FALSE(CLogCapture::Has(lines, "==> Scan Period TH, Scan Stop"));
}

TEST_F(ScanResumeTest, NoPeriodThreadWithoutALimitOrForAManualJob) {
    // With period_use 0 the reserved start item starts no period thread.
    QueueReserved(0, 0, {});
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_FALSE(m_scan.HasPeriodThread());
    Drain();

    InitJob(SCAN_KIND_MANUAL);
    ASSERT_EQ(0, m_scan.ScanStart());
    SCAN_OPTION st{};
    st.period_use = 1;
    // Even with period_use set, a manual job starts no period thread.
    st.period = 0;
    ASSERT_EQ(0, m_scan.SetScanOption(st));
    m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_FALSE(m_scan.HasPeriodThread());
}

TEST_F(ScanResumeTest, ShutdownEndsAWaitingPeriodThread) {
    QueueReserved(1, 60, {"/only"});
    // The scan thread is told to end while it scans the path: it takes no
    // further item, and the period thread must not outlive it.
    m_engine.fnOnRun = [&] { m_scan.StopRun(); };
    m_scan.StartRun();
    const size_t mark = m_log.Mark("event.log");
    m_scan.Run(1);
    EXPECT_FALSE(m_scan.HasPeriodThread());
    // The job is left scanning, and the period thread ended without stopping it or setting the
    // resume flag.
    EXPECT_EQ(SCAN_ING, m_scan.GetStatus());
    EXPECT_FALSE(m_scan.GetResumeFlag());
    const auto lines = m_log.Since("event.log", mark);
    EXPECT_TRUE(CLogCapture::Has(lines, "Scan Period Thread is Finalized"));
    EXPECT_FALSE(CLogCapture::Has(lines, "==> Scan Period TH, Scan Stop"));
}

// ---- reserved scans through the scheduler ----

class CFakeEnv final : public IReserveScanEnv {
public:
    time_t Now() override { return tNow; }
    // A fixed update state, so the scheduler's check always sees the same value.
    int GetUpdateState() override { return 14; }
    void Event(int, const std::vector<std::string>&) override {}
    time_t tNow = 0;
};

class ReservedSetUpTest : public ScanResumeTest {
protected:
    void SetUp() override {
        ScanResumeTest::SetUp();
        // The host's TZ is kept so that TearDown can restore it or unset it again.
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_oldTz = tz;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // Now lies 30 seconds past the cure_time that DueSchedule writes.
        m_env.tNow = CTimeUtil::GetInstance()->ToTime("2026-03-10 09:00:30");
        m_folder = m_tmp / "data";
        fs::create_directories(m_folder + "/a");
        // The data folder, a, b and b/c make four folders for the counter to find.
        fs::create_directories(m_folder + "/b/c");
        // resume_use on scan option 1 lets the scheduler try a saved state before queuing paths.
        Sql("UPDATE scan_option SET resume_use = 1 WHERE no = 1;");
    }
    void TearDown() override {
        if (m_hadTz) {
            ::setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A due schedule over the data folder; its number.
    int DueSchedule() {
        RawDb raw(m_path);
        // Status 0 leaves the schedule not yet running. The dir row gives the scheduler the data
        // folder as the path to queue.
        raw.Exec("INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) VALUES "
                 "(1, 'nightly', 1, '2026-01-01 09:00:00', '2026-03-10 09:00:00', 0, 1);");
        const int no = std::stoi(raw.One("SELECT MAX(no) FROM reserve;"));
        raw.Exec("INSERT INTO dir (reserve_no, path) VALUES (" + std::to_string(no) + ", '" + m_folder + "');");
        return no;
    }
    std::vector<int> ScanCodes() {
        // Pops every queued item, which empties the job's queue, and keeps each item's first byte
        // as its code.
        std::vector<int> v;
        SCAN_QUEUE_ITEM item;
        while (m_scan.PopCommand(item)) v.push_back(static_cast<unsigned char>(item[0]));
        return v;
    }

    CCountTarget m_target;
    CScanCount m_count{m_target};
    CReserveScanJob m_job{m_scan, m_count};
    CFakeEnv m_env;
    std::string m_folder;
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(ReservedSetUpTest, SavedStateIsLoadedAndNothingIsCounted) {
    const int no = DueSchedule();
    Row(no, SCAN_KIND_RESERVE, "4/8");
    StateFile("scan_reserve_" + std::to_string(no), "SAVED");
    CReserveScan sched(Db(), m_job, m_env);
    // Check sets up the due schedule through the job. Here it finds the row and the file and
    // resumes.
    sched.Check();
    EXPECT_EQ("SAVED", m_engine.strLoaded);
    EXPECT_EQ((std::vector<int>{ITEM_RESV_SCAN_START, ITEM_SCAN_RESUME_PATH, ITEM_RESERVE_END}), ScanCodes());
    EXPECT_TRUE(m_count.IsCommandEmpty());
    // The loaded row says 4 of 8: 4 * 100 / 8 = 50.
    EXPECT_EQ(50, m_scan.GetProgress());
}

TEST_F(ReservedSetUpTest, WithoutUsableStateThePathsAreQueuedAndCounted) {
    const int no = DueSchedule();
    // A row without a file fails the load, so the scheduler falls back to queuing the folder to
    // both the scan and the counter.
    Row(no, SCAN_KIND_RESERVE, "4/8");  // the file is missing
    CReserveScan sched(Db(), m_job, m_env);
    sched.Check();
    EXPECT_TRUE(m_engine.strLoaded.empty());
    EXPECT_EQ((std::vector<int>{ITEM_RESV_SCAN_START, ITEM_RESV_SCAN_PATH, ITEM_RESERVE_END}), ScanCodes());
    // Drains the counter's own queue, which the scheduler filled alongside the scan's.
    while (m_count.RunOne()) {
    }
    // Reset at the start item, then the folder with a, b and b/c.
    EXPECT_EQ((std::vector<int>{0, 4}), m_target.vecTotals);
}

}  // namespace
