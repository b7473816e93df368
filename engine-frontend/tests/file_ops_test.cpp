/*
 * Tests the file layer. It covers opening with type and existence checks, and reading, writing,
 * seeking, sizing and truncating through a handle. It also covers path calls for attributes, type,
 * saved status, times, rename and remove, the current directory, the table that maps external
 * result numbers to internal codes, and installing an external table of functions. Tests work
 * inside a fresh TempDir. The external table is tried in a child process because, once installed,
 * the layer keeps an adapter that calls it.
 */
#include "engine-frontend/support/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/scope.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

using test::TempDir;

// One Fs_Open case: a name under the temp dir, the open flags and the expected code.
struct OpenCase {
    const char* name;  // relative to the temp dir; "" = the dir itself
    uint32_t flags;
    uint32_t result;
};

TEST(FileOpsTest, OpenChecksTypeAndExistence) {
    TempDir dir;
    test::WriteText(dir / "file", "data");
    // Both the directory and the FIFO must be refused with kErrNotRegular, whatever the flags.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const OpenCase cases[] = {
        {"file", kOpenRead, kOk},
        {"", kOpenRead, kErrNotRegular},
        {"missing", kOpenRead, kErrNotFound},
        {"missing/deeper", kOpenRead, kErrNotFound},
        {"fifo", kOpenRead, kErrNotRegular},
        {"fifo", kOpenWrite, kErrNotRegular},
        // Creating skips the type question: the descriptor check must catch the FIFO without blocking.
        {"fifo", kOpenCreate, kErrNotRegular},
        {"file", kOpenCreate | kOpenExclusive, kErrExists},
        {"new", kOpenCreate | kOpenExclusive, kOk},
    };
    for (const auto& c : cases) {
        // An empty name stands for the temp dir itself.
        const std::string path = *c.name ? dir / c.name : dir.path();
        FileHandle h = nullptr;
        EXPECT_EQ(Fs_Open(path.c_str(), c.flags, &h), c.result) << c.name << " flags " << c.flags;
        // Only successful opens leave a handle to close.
        if (c.result == kOk) {
            EXPECT_EQ(Fs_Close(h), kOk);
        }
    }
    FileHandle h = nullptr;
    EXPECT_EQ(Fs_Open(nullptr, kOpenRead, &h), kErrInvalidArg);
    // A file created with kOpenCreate gets mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOpsTest, ReadWriteSeekSizeTruncate) {
    TempDir dir;
    const std::string path = dir / "rw";
    FileHandle h = nullptr;
    // The handle created here is used for both the writes and the reads below.
    ASSERT_EQ(Fs_Open(path.c_str(), kOpenCreate | kOpenReadLock, &h), kOk);
    uint32_t count = 0;
    ASSERT_EQ(Fs_Write(h, "0123456789", 10, &count), kOk);
    EXPECT_EQ(count, 10u);
    // A negative length is refused with kErrInvalidArg.
    EXPECT_EQ(Fs_Write(h, "x", -1, &count), kErrInvalidArg);

    struct SeekCase {
        int64_t offset;
        uint32_t origin;
        uint32_t result;
        uint64_t position;
    };
    // Origin 1 and origin 7 both move from the current position (5 - 1 = 4). Seeks before the
    // start fail with kErrSeekArg and leave the position at 7: both 7 - 8 and 10 - 11 give -1.
    const SeekCase seeks[] = {
        {2, kSeekStart, kOk, 2},  {3, 1, kOk, 5},          {-1, 7, kOk, 4},   {-3, kSeekEnd, kOk, 7},
        {-8, 1, kErrSeekArg, 7},  {-11, kSeekEnd, kErrSeekArg, 7},
    };
    for (const auto& s : seeks) {
        uint64_t pos = 12345;
        EXPECT_EQ(Fs_Seek(h, s.offset, s.origin, &pos), s.result) << s.offset << "/" << s.origin;
        uint64_t now = 0;
        ASSERT_EQ(Fs_Tell(h, &now), kOk);
        EXPECT_EQ(now, s.position);
    }
    uint64_t size = 0;
    ASSERT_EQ(Fs_Size(h, &size), kOk);
    EXPECT_EQ(size, 10u);
    uint64_t now = 0;
    ASSERT_EQ(Fs_Tell(h, &now), kOk);
    EXPECT_EQ(now, 7u) << "size leaves the position where it was";
    char buf[8] = {};
    // From position 7 of a 10-byte file only 3 bytes are read. A second read at the end answers
    // kOk with a count of 0.
    ASSERT_EQ(Fs_Read(h, buf, sizeof buf, &count), kOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    ASSERT_EQ(Fs_Read(h, buf, sizeof buf, &count), kOk);
    EXPECT_EQ(count, 0u);
    // A negative size is refused; the file is then cut to 4 bytes.
    EXPECT_EQ(Fs_Truncate(h, -1), kErrInvalidArg);
    ASSERT_EQ(Fs_Truncate(h, 4), kOk);
    ASSERT_EQ(Fs_Size(h, &size), kOk);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Fs_Close(h), kOk);

    // A freed or foreign handle is refused, not used.
    uint32_t notAHandle[4] = {142, 0, 0, 0};
    EXPECT_EQ(Fs_Read(notAHandle, buf, 1, &count), kErrBadObject);
    // A null handle gives kErrBadObject, not kErrInvalidArg, for each call.
    EXPECT_EQ(Fs_Close(nullptr), kErrBadObject);
    EXPECT_EQ(Fs_Tell(nullptr, &now), kErrBadObject);
}

TEST(FileOpsTest, PathOperations) {
    TempDir dir;
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    test::WriteText(a, "x");
    ASSERT_EQ(::chmod(a.c_str(), 0400), 0);
    // Attribute bits add to the current mode: 0 leaves 0400 as it is, and kAttrOwnerWrite turns
    // 0400 into 0600.
    EXPECT_EQ(Fs_SetAttributes(a.c_str(), 0), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u) << "bits 0 change nothing";
    EXPECT_EQ(Fs_SetAttributes(a.c_str(), kAttrOwnerWrite), kOk);
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Fs_SetAttributes((dir / "none").c_str(), kAttrOwnerRead), kErrNotFound);

    uint64_t type = 99;
    // Regular files, directories and other nodes such as /dev/null give three different type
    // values. A missing path gives kErrNotFound.
    EXPECT_EQ(Fs_GetType(a.c_str(), &type), kOk);
    EXPECT_EQ(type, kPathRegular);
    EXPECT_EQ(Fs_GetType(dir.path().c_str(), &type), kOk);
    EXPECT_EQ(type, kPathDirectory);
    EXPECT_EQ(Fs_GetType("/dev/null", &type), kOk);
    EXPECT_EQ(type, kPathOther);
    EXPECT_EQ(Fs_GetType((dir / "none").c_str(), &type), kErrNotFound);

    void* status = nullptr;
    // A status object keeps the mode of a path as read. After a chmod to 0644, SetModeFromStatus
    // restores the saved 0600.
    ASSERT_EQ(Fs_NewStatus(&status), kOk);
    ASSERT_EQ(Fs_Status(a.c_str(), status), kOk);
    ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
    EXPECT_EQ(Fs_SetModeFromStatus(a.c_str(), status), kOk);
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Fs_Status((dir / "none").c_str(), status), kErrStatus);
    EXPECT_EQ(Fs_FreeStatus(status), kOk);
    // Freeing a null status is accepted.
    EXPECT_EQ(Fs_FreeStatus(nullptr), kOk);

    // The first time field is 0 and is not checked; the access and modify times read back as
    // written.
    const FileTimes set{0, 1000000, 2000000};
    EXPECT_EQ(Fs_SetTimes(a.c_str(), &set), kOk);
    FileTimes got{};
    EXPECT_EQ(Fs_GetTimes(a.c_str(), &got), kOk);
    EXPECT_EQ(got.accessTime, 1000000);
    EXPECT_EQ(got.modifyTime, 2000000);

    // Rename and remove each give their own error code when the source is already gone.
    EXPECT_EQ(Fs_Rename(a.c_str(), b.c_str()), kOk);
    EXPECT_EQ(Fs_Rename(a.c_str(), b.c_str()), kErrRename);
    EXPECT_EQ(Fs_Remove(b.c_str()), kOk);
    EXPECT_EQ(Fs_Remove(b.c_str()), kErrRemove);
}

TEST(FileOpsTest, CurrentDirectory) {
    char cwd[4096];
    uint32_t needed = 0;
    // needed counts the terminating zero. When the buffer is too small, the call fails but still
    // reports the full length needed.
    ASSERT_EQ(Fs_GetCurrentDir(cwd, sizeof cwd, &needed), kOk);
    EXPECT_EQ(needed, std::strlen(cwd) + 1);
    char tiny[2];
    uint32_t neededTiny = 0;
    EXPECT_EQ(Fs_GetCurrentDir(tiny, sizeof tiny, &neededTiny), kErrBufferTooSmall);
    EXPECT_EQ(neededTiny, needed);
    EXPECT_EQ(Fs_ChangeDir("/nonexistent-dir-for-test"), kErrChdir);
}

TEST(FileOpsTest, ExternalResultMap) {
    // Index i is the external result number. Both 0 and 5 map to 0, and numbers from 22 up to the
    // largest uint32_t also map to 0.
    const uint32_t expected[] = {0,          0x22100003, 0x22100002, 0x2210004D, 0x22100004, 0,          0x2210002E,
                                 0x22100005, 0x22100006, 0x22100007, 0x22100008, 0x2210003B, 0x2210003C, 0x2210003D,
                                 0x22100031, 0x22100032, 0x22100033, 0x22100034, 0x22100035, 0x22100036, 0x22100037,
                                 0x22100038};
    for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        EXPECT_EQ(Fs_MapExternalResult(i), expected[i]) << i;
    }
    EXPECT_EQ(Fs_MapExternalResult(22), 0u);
    EXPECT_EQ(Fs_MapExternalResult(0xFFFFFFFF), 0u);
}

// External functions that record their context and answer a set code.
void* g_seenContext = nullptr;
uint32_t g_answer = 0;
// Reports a regular file and returns g_answer as the external result.
uint32_t ExtGetType(void* ctx, const char*, uint64_t* type) {
    g_seenContext = ctx;
    *type = kPathRegular;
    return g_answer;
}
uint32_t ExtRemove(void* ctx, const char*) {
    g_seenContext = ctx;
    return g_answer;
}

// The adapter cannot be switched back, so it is tried in a child process.
TEST(FileOpsDeathTest, ExternalTableReplacesTheBuiltinOnce) {
    // A table with kind 1999 is refused and leaves the built-in table in place.
    ExternalFileOps wrong{};
    wrong.kind = 1999;
    EXPECT_EQ(Fs_SetExternalIO(&wrong), kErrInvalidArg);
    EXPECT_EQ(Fs_CurrentTable()->kind, kFileOpsBuiltin) << "a refused table leaves the built-in one";
    // In the child, the installed table reports the adapter kind. The adapter passes slot 9 of the
    // global scope's contexts to the external functions and maps their results through the same
    // external map: 5 becomes kOk and 14 becomes kErrRemove.
    EXPECT_EXIT(
        {
            static ExternalFileOps ext{};
            ext.kind = kFileOpsExternal;
            ext.getType = ExtGetType;
            ext.remove = ExtRemove;
            if (Fs_SetExternalIO(&ext) != kOk || Fs_CurrentTable()->kind != kFileOpsAdapter) {
                // Each exit code names the check that failed in the child.
                std::exit(10);
            }
            int context = 0;
            VntScope_Global()->contexts[9] = &context;
            g_answer = 5;
            uint64_t type = 0;
            if (Fs_GetType("/whatever", &type) != kOk || type != kPathRegular || g_seenContext != &context) {
                std::exit(11);
            }
            g_answer = 14;
            if (Fs_Remove("/whatever") != kErrRemove) {
                std::exit(12);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxa
