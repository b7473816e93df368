// What the walk tells its clients about what it opened: the begin events
// carry the status of the folder or file as the walk's descriptor gave it,
// so that a client's skip, size limit or link check holds for the object
// that is read, even when the tree changes between the open and the event.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/tests/test_support.h"
#include "platform/oxa_mmgr/tests/trace_scan.h"

using namespace oxa_mm_test;

namespace {

struct SBegin {
    uint32_t id;
    std::string object, top;
    bool has = false;
    oxa_mm::SCbObjectStat st{};
};

std::vector<SBegin> Begins(CTraceScan& scan, const std::string& root) {
    std::vector<SBegin> out;
    scan.answer = [&](uint32_t id, const oxa_mm::SCbData& d) -> TResult {
        if (id == oxa_mm::kCbBeginDir || id == oxa_mm::kCbBeginEntry)
            out.push_back({id, d.path.objectPath, d.path.topPath, d.hasObject, d.object});
        return 0;
    };
    EXPECT_EQ(scan.Scan(root), 0u);
    scan.answer = nullptr;
    return out;
}

const SBegin* Find(const std::vector<SBegin>& begins, uint32_t id, const std::string& object) {
    for (const SBegin& b : begins)
        if (b.id == id && b.object == object) return &b;
    return nullptr;
}

TEST(WalkRecord, BeginEventsCarryWhatTheWalkOpened) {
    CTempDir dir;
    const std::string root = dir / "root";
    WriteFile(root + "/a.txt", "twelve bytes");
    WriteFile(root + "/empty", "");
    WriteFile(root + "/sub/b.tar", CTarBuilder().File("in.com", Eicar()).Finish());
    fs::create_directories(dir / "elsewhere");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (root + "/link").c_str()), 0);
    CTraceScan scan("");
    const std::vector<SBegin> begins = Begins(scan, root);
    struct Case {
        uint32_t id;
        std::string object;
        std::string statOf;  // the path whose lstat the record must be
    } cases[] = {
        {oxa_mm::kCbBeginDir, root, root},
        {oxa_mm::kCbBeginDir, root + "/sub", root + "/sub"},
        {oxa_mm::kCbBeginEntry, root + "/a.txt", root + "/a.txt"},
        {oxa_mm::kCbBeginEntry, root + "/empty", root + "/empty"},
        {oxa_mm::kCbBeginEntry, root + "/sub/b.tar", root + "/sub/b.tar"},
        {oxa_mm::kCbBeginEntry, root + "/sub/b.tar/in.com", root + "/sub/b.tar"},  // a member: its file's
        {oxa_mm::kCbBeginDir, root + "/link", root + "/link"},                    // passed over: the link's own
    };
    for (const Case& c : cases) {
        const SBegin* b = Find(begins, c.id, c.object);
        ASSERT_NE(b, nullptr) << c.object;
        ASSERT_TRUE(b->has) << c.object;
        struct stat st {};
        ASSERT_EQ(lstat(c.statOf.c_str(), &st), 0);
        EXPECT_EQ(b->st.id, oxa_mm::kDataObjectStat);
        EXPECT_EQ(b->st.mode, static_cast<uint32_t>(st.st_mode)) << c.object;
        EXPECT_EQ(b->st.dev, static_cast<uint64_t>(st.st_dev)) << c.object;
        EXPECT_EQ(b->st.ino, static_cast<uint64_t>(st.st_ino)) << c.object;
        EXPECT_EQ(b->st.size, static_cast<uint64_t>(st.st_size)) << c.object;
        EXPECT_EQ(b->st.allocated, static_cast<uint64_t>(st.st_blocks) * 512) << c.object;
        EXPECT_EQ(b->st.uid, static_cast<uint32_t>(st.st_uid)) << c.object;
        struct statfs fs {};
        ASSERT_EQ(statfs(c.statOf.c_str(), &fs), 0);
        EXPECT_EQ(b->st.fsType, static_cast<uint64_t>(fs.f_type)) << c.object;
    }
    // A virtual file system is told by what was opened, folder or file.
    for (const char* proc : {"/proc/self/fdinfo", "/proc/self/status"}) {
        const std::vector<SBegin> procBegins = Begins(scan, proc);
        ASSERT_FALSE(procBegins.empty()) << proc;
        ASSERT_TRUE(procBegins.front().has) << proc;
        EXPECT_EQ(procBegins.front().st.fsType, static_cast<uint64_t>(PROC_SUPER_MAGIC)) << proc;
    }
}

// A root is reached without following a link a user could have planted, on
// the way or as its own name: such a root is reported not scanned and
// nothing it leads to is read; links of root's in folders only root can
// change are followed, to folders and to files.
TEST(WalkRecord, ARootThroughAUsersLinkIsNotScanned) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of another owner needs root";
    CTempDir dir;  // root's, 0700: root's links in it are vouched for
    WriteFile(dir / "real/e.com", Eicar());
    const auto link = [&](const std::string& target, const std::string& name, uid_t uid) {
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        ASSERT_EQ(lchown((dir / name).c_str(), uid, uid), 0);
    };
    link(dir / "real", "users", 65534);
    link(dir / "real", "roots", 0);
    link(dir / "real/e.com", "rootsfile", 0);
    link(dir / "users/e.com", "viausers", 0);
    struct Case {
        std::string root;
        std::vector<std::string> results;  // "path result"
    } cases[] = {
        {dir / "users", {dir / "users 0x32100009"}},
        {dir / "users/e.com", {dir / "users/e.com 0x32100009"}},
        {dir / "viausers", {dir / "viausers 0x32100009"}},
        {dir / "roots", {dir / "roots/e.com 0x30100001"}},
        {dir / "rootsfile", {dir / "rootsfile 0x30100001"}},
    };
    CTraceScan scan("");
    for (const Case& c : cases) {
        EXPECT_EQ(scan.Scan(c.root), 0u) << c.root;
        std::vector<std::string> got;
        for (const SReported& r : scan.results) {
            char code[16];
            std::snprintf(code, sizeof code, " 0x%08X", r.result);
            if (r.result != 0) got.push_back(r.path + code);
        }
        EXPECT_EQ(got, c.results) << c.root;
    }
}

// A folder swapped for a link to it between the walk's open and its begin
// event: the event still says what was opened (a folder, and which), and
// every file in it is read.
TEST(WalkRecord, AFolderSwappedAtItsOpenIsReportedAsOpened) {
    CTempDir dir;
    const std::string root = dir / "root";
    for (int i = 0; i < 5; ++i) WriteFile(root + "/d/e" + std::to_string(i) + ".com", Eicar());
    struct stat before {};
    ASSERT_EQ(stat((root + "/d").c_str(), &before), 0);
    q8::UniqueFd in(inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(in);
    ASSERT_GE(inotify_add_watch(in.get(), (root + "/d").c_str(), IN_OPEN | IN_ONLYDIR), 0);
    std::atomic<bool> swapped{false};
    std::thread racer([&] {
        alignas(struct inotify_event) char buffer[4096];
        if (read(in.get(), buffer, sizeof buffer) <= 0) return;
        // The walk holds the folder open and waits before its event.
        swapped = rename((root + "/d").c_str(), (dir / "moved").c_str()) == 0 &&
                  symlink((dir / "moved").c_str(), (root + "/d").c_str()) == 0;
    });
    CTraceScan scan("", 100);
    const std::vector<SBegin> begins = Begins(scan, root);
    racer.join();
    ASSERT_TRUE(swapped);
    const SBegin* b = Find(begins, oxa_mm::kCbBeginDir, root + "/d");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->has);
    EXPECT_TRUE(S_ISDIR(b->st.mode));
    EXPECT_EQ(b->st.ino, static_cast<uint64_t>(before.st_ino));
    size_t found = 0;
    for (const SReported& r : scan.results) found += r.result == OXA_RESULT_DETECTED ? 1 : 0;
    EXPECT_EQ(found, 5u);
}

}  // namespace
