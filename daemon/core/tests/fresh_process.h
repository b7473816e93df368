#pragma once
// Runs part of a test in a fresh process of the test binary, for code that
// works on process-wide singletons (the database object, the update client,
// the charset converter): another test of the same binary may have made them
// already, with its own folder or settings, in whatever order the tests run.
//
// The "threadsafe" death-test style starts the binary again with only this
// test selected, so the body meets no state that another test left. Failures
// inside the body are reported by the child and make this test fail.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/core/tests/temp_dir.h"

namespace q8test {

// The child's part: runs the body, writes its failures to stderr (which the
// parent shows with its own failure, as "Actual msg") and exits 0 or 1.
template <typename Body>
[[noreturn]] void RunBodyAndExit(Body& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();  // an ASSERT_ returns from the body, not from the test
    }
    int nFailed = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        ++nFailed;
        std::fprintf(stderr, "%s:%d: %s\n", r.file_name() != nullptr ? r.file_name() : "?", r.line_number(),
                     r.message());
    }
    // _Exit runs no destructor: the folders this process made for its test go here.
    LiveTempDirs::RemoveAllFromDisk();
    std::_Exit(nFailed == 0 ? 0 : 1);
}

template <typename Body>
void RunInFreshProcess(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunBodyAndExit(body), ::testing::ExitedWithCode(0), "") << "the test body failed in its own process";
}

}  // namespace q8test
