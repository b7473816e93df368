/*
 * Checks three functions. ScanOutcome sorts an engine result into clean, detected or not scanned.
 * NotScannedReason words a not-scanned result with its code as eight uppercase hex digits.
 * IsVirtualFileSystem judges a statfs file system type.
 */
#include "daemon/scan/share/scan_outcome.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

namespace {

TEST(ScanOutcome, ErrorCodesAreNotScannedAndNamedWithTheirCode) {
    struct Case {
        uint32_t nResult;
        EScanOutcome eOutcome;
        const char* szReason;
    } cases[] = {
        {0, EScanOutcome::kClean, nullptr},
        {OXA_RESULT_DETECTED, EScanOutcome::kDetected, nullptr},
        {0x30100002, EScanOutcome::kClean, nullptr},  // another result of the engine, not an error
        {ERR_OXA_CANNOT_READ_TARGET, EScanOutcome::kNotScanned, "cannot be read, ErrCode=[32100009]"},
        {ERR_OXA_TARGET_NOT_EXIST, EScanOutcome::kNotScanned, "does not exist, ErrCode=[32100008]"},
        {ERR_OXA_OUT_OF_MEMORY, EScanOutcome::kNotScanned, "out of memory, ErrCode=[32100005]"},
        {ERR_OXA_NOT_SUPPORTED, EScanOutcome::kNotScanned, "over a scan limit or not supported, ErrCode=[3210001C]"},
        {ERR_OXA_FAILED, EScanOutcome::kNotScanned, "engine error, ErrCode=[32100000]"},
        {0x3210002A, EScanOutcome::kNotScanned, "engine error, ErrCode=[3210002A]"},  // a limit code
        {0x00000005, EScanOutcome::kNotScanned, "engine error, ErrCode=[00000005]"},
    };
    // Reasons are checked only for error results; an unknown error code still gets the general
    // "engine error" text.
    for (const Case& c : cases) {
        EXPECT_EQ(ScanOutcome(c.nResult), c.eOutcome) << std::hex << c.nResult;
        if (c.szReason != nullptr) {
            EXPECT_EQ(NotScannedReason(c.nResult), c.szReason);
        }
    }
}

}  // namespace

TEST(ScanOutcome, VirtualFileSystemsByTheirType) {
    struct Case {
        const char* path;
        bool virtualFs;
    } cases[] = {{"/proc", true}, {"/proc/self", true}, {"/sys", true}, {"/", false}};
    for (const Case& c : cases) {
        struct statfs fs {};
        // Comparing with the type statfs reports keeps the test free of fixed magic numbers for
        // proc and sys.
        if (statfs(c.path, &fs) != 0) continue;  // a machine without it
        EXPECT_EQ(c.virtualFs, IsVirtualFileSystem(static_cast<uint64_t>(fs.f_type))) << c.path;
    }
    EXPECT_FALSE(IsVirtualFileSystem(0));  // not known
    // tmpfs lives in memory yet is not counted as virtual.
    EXPECT_FALSE(IsVirtualFileSystem(TMPFS_MAGIC));
    EXPECT_FALSE(IsVirtualFileSystem(EXT4_SUPER_MAGIC));
}
