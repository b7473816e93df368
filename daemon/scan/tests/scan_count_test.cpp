// The directory counter: its item table, its states and the recursive walk
// over real trees in a temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/scan/scan_count.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

namespace fs = std::filesystem;
using scan_test::CLogCapture;

// A job that records the totals handed to it and excludes listed folders;
// bStopOnExcludeCheck lets a test request a stop in the middle of a walk.
class CFakeTarget final : public IScanCountTarget {
public:
    void SetDirCount(int nCount) override { m_vecTotals.push_back(nCount); }
    bool IsSameDMZDir(const char* szPath) override {
        if (m_pStopDuringWalk != nullptr) (void)m_pStopDuringWalk->ScanCountStop();
        if (m_fnOnCheck) m_fnOnCheck(szPath);
        for (const std::string& s : m_vecExcluded) {
            if (s == szPath) return true;
        }
        return false;
    }
    std::vector<int> m_vecTotals;
    std::vector<std::string> m_vecExcluded;
    CScanCount* m_pStopDuringWalk = nullptr;
    std::function<void(const std::string&)> m_fnOnCheck;  // a user's hand between a folder's check and its walk
};

class ScanCountTest : public ::testing::Test {
protected:
    ScanCountTest() : m_count(m_target) {
        m_root = m_log.Dir() + "/tree";
        fs::create_directories(m_root);
    }
    void MakeDirs(const std::vector<std::string>& vecRel) {
        for (const std::string& r : vecRel) fs::create_directories(m_root + "/" + r);
    }
    void RunAll() {
        while (m_count.RunOne()) {
        }
    }
    void QueueJob(const std::vector<std::string>& vecPaths, unsigned char nStart = ITEM_SCAN_START,
                  unsigned char nPath = ITEM_SCAN_PATH, unsigned char nEnd = ITEM_SCAN_END) {
        m_count.PushCommand(MakeScanItem(nStart));
        for (const std::string& p : vecPaths) m_count.PushCommand(MakeScanItem(nPath, p));
        m_count.PushCommand(MakeScanItem(nEnd));
    }

    CLogCapture m_log;
    CFakeTarget m_target;
    CScanCount m_count;
    std::string m_root;
};

TEST_F(ScanCountTest, TotalsOfPreparedTrees) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;       // made below the root
        std::vector<std::string> files;      // made below the root
        std::vector<std::string> excluded;   // below the root
        std::vector<std::string> paths;      // queued, below the root ("" is the root)
        int total;
    };
    const std::vector<Case> cases = {
        {"a file path counts itself only", {}, {"f"}, {}, {"f"}, 1},
        {"a missing path still counts itself", {}, {}, {}, {"missing"}, 1},
        {"an empty folder", {}, {}, {}, {""}, 1},
        {"files are not counted", {"a"}, {"a/x", "y"}, {}, {""}, 2},
        {"an excluded folder takes its sub-folders with it",
         {"a", "b", "c/c1", "c/c2"}, {}, {"c"}, {""}, 3},
        {"nested folders", {"a/b/c/d"}, {}, {}, {""}, 5},
        {"each path adds itself", {"a/b", "c"}, {}, {}, {"a", "c"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        MakeDirs(c.dirs);
        for (const std::string& f : c.files) std::ofstream(m_root + "/" + f) << "x";
        m_target.m_vecExcluded.clear();
        for (const std::string& e : c.excluded) m_target.m_vecExcluded.push_back(m_root + "/" + e);
        m_target.m_vecTotals.clear();
        std::vector<std::string> vecPaths;
        for (const std::string& p : c.paths) vecPaths.push_back(p.empty() ? m_root : m_root + "/" + p);
        QueueJob(vecPaths);
        RunAll();
        ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
        EXPECT_EQ(m_target.m_vecTotals[0], 0);  // reset at the start item
        EXPECT_EQ(m_target.m_vecTotals[1], c.total);
        EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_IDLE);
    }
}

TEST_F(ScanCountTest, SymbolicLinksAreNeitherCountedNorFollowed) {
    MakeDirs({"real/sub"});
    ASSERT_EQ(symlink("/usr", (m_root + "/usr_link").c_str()), 0);
    ASSERT_EQ(symlink((m_root + "/real").c_str(), (m_root + "/real_link").c_str()), 0);
    QueueJob({m_root});
    RunAll();
    ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
    EXPECT_EQ(m_target.m_vecTotals[1], 3);  // root, real, real/sub
}

// A folder swapped for a link to a large tree after the count met it is
// counted as the folder it opened (now empty and gone), never through the link.
TEST_F(ScanCountTest, AFolderSwappedForALinkIsCountedAsOpened) {
    MakeDirs({"real"});
    const std::string other = m_log.Dir() + "/other";
    for (const char* d : {"o1", "o2", "o3", "o4", "o5"}) fs::create_directories(other + "/" + d);
    m_target.m_fnOnCheck = [&](const std::string& path) {
        if (path != m_root + "/real") return;
        ASSERT_EQ(0, rmdir(path.c_str()));
        ASSERT_EQ(0, symlink(other.c_str(), path.c_str()));
    };
    QueueJob({m_root});
    RunAll();
    ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
    EXPECT_EQ(m_target.m_vecTotals[1], 2);  // the root and the folder met
}

// Open descriptors of this process.
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// A chain of folders deeper than the scan's walk goes: the count stops where
// the walk does, and holds no more folders open than that depth, so that a
// user's deep tree cannot take the descriptors the job's cures need.
TEST_F(ScanCountTest, ADeepChainIsCountedToTheWalksDepthWithBoundedDescriptors) {
    struct Case {
        const char* name;
        int levels;  // folders below the root
        int total;
    };
    const std::vector<Case> cases = {
        {"one level short of the bound", SCAN_COUNT_DEPTH_MAX - 1, SCAN_COUNT_DEPTH_MAX},
        {"at the bound", SCAN_COUNT_DEPTH_MAX, SCAN_COUNT_DEPTH_MAX + 1},
        {"one past it", SCAN_COUNT_DEPTH_MAX + 1, SCAN_COUNT_DEPTH_MAX + 1},
        {"far past it", 700, SCAN_COUNT_DEPTH_MAX + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        std::string chain = m_root;
        for (int i = 0; i < c.levels; ++i) chain += "/a";
        fs::create_directories(chain);
        const size_t nBefore = OpenDescriptors();
        size_t nMost = 0;
        m_target.m_fnOnCheck = [&](const std::string&) { nMost = std::max(nMost, OpenDescriptors()); };
        m_target.m_vecTotals.clear();
        QueueJob({m_root});
        RunAll();
        m_target.m_fnOnCheck = nullptr;
        ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
        EXPECT_EQ(m_target.m_vecTotals[1], c.total);
        // The root, each level's folder above the deepest, and the directory
        // iterator's own one while it counts.
        EXPECT_LE(nMost, nBefore + SCAN_COUNT_DEPTH_MAX + 2);
    }
}

TEST_F(ScanCountTest, ReservedItemsCountLikeManualOnes) {
    MakeDirs({"a", "b"});
    QueueJob({m_root}, ITEM_RESV_SCAN_START, ITEM_RESV_SCAN_PATH, ITEM_RESERVE_END);
    RunAll();
    ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
    EXPECT_EQ(m_target.m_vecTotals[1], 3);
}

TEST_F(ScanCountTest, OtherItemsAreIgnored) {
    MakeDirs({"a"});
    for (unsigned char nCode : {ITEM_CURE_START, ITEM_CURE_INDEX, ITEM_CURE_STOP, ITEM_SCAN_RESUME_PATH}) {
        m_count.PushCommand(MakeScanItem(nCode, m_root));
    }
    m_count.PushCommand(std::string());  // an empty item is dropped, not read
    RunAll();
    EXPECT_TRUE(m_target.m_vecTotals.empty());
    EXPECT_EQ(m_count.GetCount(), 0);
    EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_IDLE);
}

TEST_F(ScanCountTest, PathItemsOutsideACountDoNothing) {
    MakeDirs({"a"});
    m_count.PushCommand(MakeScanItem(ITEM_SCAN_PATH, m_root));
    RunAll();
    EXPECT_EQ(m_count.GetCount(), 0);
}

TEST_F(ScanCountTest, AStopDuringTheWalkHandsOverThePartialCount) {
    MakeDirs({"a/a1", "a/a2", "b"});
    m_target.m_pStopDuringWalk = &m_count;  // the first directory met asks for the stop
    QueueJob({m_root, m_root + "/b"});
    RunAll();
    ASSERT_EQ(m_target.m_vecTotals.size(), 2u);
    // The walk of the first path is cut short below the first folder; the
    // second path item does nothing; the total is small and partial.
    EXPECT_LT(m_target.m_vecTotals[1], 4);
    EXPECT_GE(m_target.m_vecTotals[1], 1);
    EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_IDLE);
}

TEST_F(ScanCountTest, StartAndStopMoveOnlyFromTheirStates) {
    EXPECT_EQ(m_count.ScanCountStop(), -1);   // idle
    EXPECT_EQ(m_count.ScanCountStart(), 0);   // idle -> start requested
    EXPECT_EQ(m_count.ScanCountStart(), -1);
    EXPECT_EQ(m_count.ScanCountStop(), -1);   // not counting yet
    m_count.PushCommand(MakeScanItem(ITEM_SCAN_START));
    RunAll();
    EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_ING);
    EXPECT_EQ(m_count.ScanCountStop(), 0);
    EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_STOP);
    EXPECT_EQ(m_count.ScanCountStop(), -1);
    m_count.PushCommand(MakeScanItem(ITEM_SCAN_END));
    RunAll();
    EXPECT_EQ(m_count.GetStatus(), SCAN_COUNT_IDLE);
}

TEST_F(ScanCountTest, TheWalkLogsTheSpecifiedLines) {
    MakeDirs({"a", "skip"});
    m_target.m_vecExcluded = {m_root + "/skip"};
    const size_t nMark = m_log.Mark("event.log");
    QueueJob({m_root});
    RunAll();
    const auto lines = m_log.Since("event.log", nMark);
    EXPECT_TRUE(CLogCapture::HasPart(lines, "POP SCAN_COUNT START !!!"));
    EXPECT_TRUE(CLogCapture::Has(lines, "CountFilesDir call [" + m_root + "]"));
    EXPECT_TRUE(CLogCapture::Has(lines, "SKIP DIR COUNT!!!!!!!!!!!!!!!!! [" + m_root + "/skip]"));
    EXPECT_TRUE(CLogCapture::Has(lines, "POP SCAN_COUNT Count [2]"));
    EXPECT_TRUE(CLogCapture::HasPart(lines, "POP SCAN_COUNT END !!!"));
}

TEST_F(ScanCountTest, TheThreadLoopEndsAfterStopRun) {
    m_count.StopRun();
    m_count.Run(1);  // returns at once instead of waiting forever
    EXPECT_FALSE(m_count.IsRunning());
}

}  // namespace
