#include "report/base/lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// Whether another thread can take the section right now.
bool FreeForOthers(CXelCriticalSection& cs) {
    bool taken = false;
    std::thread t([&] {
        if (cs.TryLock() == 0) {
            taken = true;
            cs.Unlock();
        }
    });
    t.join();
    return taken;
}

TEST(Lock, RecursiveFromOneThread) {
    CXelCriticalSection cs;
    ASSERT_EQ(cs.Lock(), 0);
    ASSERT_EQ(cs.Lock(), 0);  // would deadlock on a plain mutex
    cs.Unlock();
    EXPECT_FALSE(FreeForOthers(cs));
    cs.Unlock();
    EXPECT_TRUE(FreeForOthers(cs));
}

TEST(Lock, ScopeLockReleasedEarlyUnlocksOnce) {
    CXelCriticalSection cs;
    ASSERT_EQ(cs.Lock(), 0);  // an outer hold the scope lock must not take away
    {
        CXelCriticalSectionLock lock(&cs);
        EXPECT_EQ(lock.Unlock(), 0);
        EXPECT_EQ(lock.Unlock(), 0);  // nothing held any more
    }
    EXPECT_FALSE(FreeForOthers(cs));  // the outer hold is still there
    cs.Unlock();
    EXPECT_TRUE(FreeForOthers(cs));
    {
        CXelCriticalSectionLock lock(&cs);
        EXPECT_FALSE(FreeForOthers(cs));
    }
    EXPECT_TRUE(FreeForOthers(cs));
    CXelCriticalSectionLock none(nullptr);
    EXPECT_EQ(none.Unlock(), 0);
}

TEST(Lock, ReleasedWhenAnExceptionLeavesTheScope) {
    CXelCriticalSection cs;
    try {
        CXelCriticalSectionLock lock(&cs);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(FreeForOthers(cs));
}

}  // namespace
