/*
 * Tests the network module that is loaded on first use. NetMod_Prepare takes a module path from a
 * module file list, and each Net_ forwarder loads that module through NetMod_EnsureLoaded before
 * it binds the call. NetMod_Reset and NetMod_Shutdown unload it again. The helpers check whether
 * the library is mapped by calling dlopen with RTLD_NOLOAD, which never loads it, and they read
 * the counters that the test module exports. The fixture sends the init log to a temporary
 * directory. Its TearDown requires shutdown to succeed and the libc-backed module to be unmapped,
 * so every test starts with nothing loaded.
 */
#include "engine-frontend/support/netmod.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/module_start.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

// A value the module recorded, read from the loaded module itself; -1 when
// the module is not loaded.
long ModuleCounter(const char* path, const char* name) {
    // With RTLD_NOLOAD the handle is non-null only if the library is already mapped, so this probe
    // never loads it, and the dlclose below only drops the reference this call added.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) {
        return -1;
    }
    // The symbol is read as an int, and -2 tells a loaded module that lacks the symbol apart from
    // -1 for a module that is not mapped.
    const auto* v = static_cast<const int*>(::dlsym(h, name));
    const long value = v != nullptr ? *v : -2;
    ::dlclose(h);
    return value;
}

bool Loaded(const char* path) {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        ::dlclose(h);
    }
    return h != nullptr;
}

class NetModTest : public ::testing::Test {
protected:
    // The log directory is set before any prepare, so module logging during the test lands in the
    // temporary directory.
    void SetUp() override { Log_SetInitLogDir(m_logDir.path().c_str()); }
    void TearDown() override {
        EXPECT_EQ(NetMod_Shutdown(), kOk);
        // Only the libc-backed path is checked here, so tests that load a copy under another path
        // must shut it down themselves.
        EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC));
        Log_SetInitLogDir(nullptr);
    }
    uint32_t Prepare(const char* path) {
        // The type 1 entry comes before the network entry, so Prepare has to skip it. The entries
        // and the list are fields, so the list and its strings stay alive for the whole test and
        // not just for this call.
        m_entries = {{1, "/etc/q8/engine.cfg"}, {0x10000, path}};
        m_list = {static_cast<int32_t>(m_entries.size()), m_entries.data()};
        return NetMod_Prepare(&m_list);
    }
    test::TempDir m_logDir;
    std::vector<STModuleFileEntry> m_entries;
    STModuleFileList m_list{};
};

// Trace: 0x0FFFF is skipped, the 0x10000 entry has no path and is skipped, so 0x1FFFF is taken
// ahead of the later 0x10001 entry.
TEST_F(NetModTest, PrepareTakesFirstNetworkEntryWithPath) {
    const STModuleFileEntry entries[] = {
        {0x0FFFF, "/conf/a.cfg"}, {0x10000, nullptr}, {0x1FFFF, "/lib/net1.so"}, {0x10001, "/lib/net2.so"},
        {0x20000, "/lib/other.so"},
    };
    const STModuleFileList list{5, entries};
    ASSERT_EQ(NetMod_Prepare(&list), kOk);
    ASSERT_NE(NetMod_Path(), nullptr);
    EXPECT_STREQ(NetMod_Path(), "/lib/net1.so");

    // A count of 1 exposes only the first entry. Prepare still returns kOk but clears the path,
    // and a forwarder then reports kErrSymbol.
    const STModuleFileList none{1, entries};
    ASSERT_EQ(NetMod_Prepare(&none), kOk);
    EXPECT_EQ(NetMod_Path(), nullptr);
    uint32_t a = 0;
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kErrSymbol) << "no module named";
}

// With no prepared path the forwarders report kErrSymbol (as an ssize_t for Net_Recv) and leave
// their out values as they were, while NetMod_EnsureLoaded itself reports kErrLoad.
TEST_F(NetModTest, ForwardersAnswerWithoutPrepare) {
    uint32_t a = 7;
    int fd = 7;
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kErrSymbol);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(Net_Socket(AF_INET, SOCK_STREAM, 0, &fd), kErrSymbol);
    EXPECT_EQ(Net_Recv(0, nullptr, 0, 0), static_cast<ssize_t>(kErrSymbol));
    EXPECT_EQ(NetMod_EnsureLoaded(), kErrLoad);
}

TEST_F(NetModTest, LoadRunsStartOnceAndBindsEveryFunction) {
    ASSERT_EQ(Prepare(OXA_NETMOD_LIBC), kOk);
    // Prepare only records the path; the library is mapped by the first forwarder call.
    EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC)) << "loaded on first use, not at prepare";
    uint32_t a = 0;
    ASSERT_EQ(Net_InetAddr("127.0.0.1", &a), kOk);
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
    // An unparsable address is still a successful call, and the output holds kNetNoAddress.
    ASSERT_EQ(Net_InetAddr("not an address", &a), kOk);
    EXPECT_EQ(a, kNetNoAddress);
    EXPECT_EQ(ModuleCounter(OXA_NETMOD_LIBC, "g_netmodStarts"), 1);

    struct hostent* h = nullptr;
    ASSERT_EQ(Net_GetHostByName("localhost", &h), kOk);
    ASSERT_NE(h, nullptr);
    // A null result pointer still runs the lookup in the module, so the lookup counter reaches 2
    // while nothing is stored.
    EXPECT_EQ(Net_GetHostByName("elsewhere", nullptr), kOk);
    EXPECT_EQ(ModuleCounter(OXA_NETMOD_LIBC, "g_netmodLookups"), 2) << "the result is stored only when asked";

    int fd = -1;
    // A null out pointer is refused with kErrInvalidArg.
    EXPECT_EQ(Net_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr), kErrInvalidArg);
    ASSERT_EQ(Net_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &fd), kOk);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Net_CloseLinger(fd), 0);
    // Several different forwarders were used after the first load, yet the start entry ran once.
    EXPECT_EQ(ModuleCounter(OXA_NETMOD_LIBC, "g_netmodStarts"), 1) << "the start entry runs once per load";
}

TEST_F(NetModTest, OperationsWithoutFixedRoleReachTheModuleUnchanged) {
    ASSERT_EQ(Prepare(OXA_NETMOD_LIBC), kOk);
    ASSERT_EQ(NetMod_EnsureLoaded(), kOk);
    void* h = ::dlopen(OXA_NETMOD_LIBC, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    // The test module records the type and the five arguments of the last forwarded call in these
    // exports.
    const auto* seen = static_cast<const uintptr_t*>(::dlsym(h, "g_netmodForwarded"));
    const auto* type = static_cast<const int*>(::dlsym(h, "g_netmodForwardedType"));
    ASSERT_NE(seen, nullptr);
    ASSERT_NE(type, nullptr);

    int x[4] = {};
    // u turns a pointer into the integer form that the module records, so expected and recorded
    // arguments compare directly.
    const auto u = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    struct Case {
        int type;
        std::function<int()> call;
        int result;
        std::array<uintptr_t, 5> args;
    };
    // -5 and -2 are expected sign-extended to uintptr_t. The 12610 case passes 64-bit values whose
    // high words must arrive intact, and 0xFFFFFFFF00000001 exposes any truncation to 32 bits.
    // Each result is the value the module returns for that type.
    const Case cases[] = {
        {12606, [&] { return Net_Forward12606(-5, &x[0], &x[1], nullptr, &x[3]); }, 6606,
         {static_cast<uintptr_t>(-5), u(&x[0]), u(&x[1]), 0, u(&x[3])}},
        {12608, [&] { return Net_Forward12608(1, -2, 3, &x[2], nullptr); }, 6608,
         {1, static_cast<uintptr_t>(-2), 3, u(&x[2]), 0}},
        {12610, [] { return Net_Forward12610(9, 0x1122334455667788ULL, 0xFFFFFFFF00000001ULL); }, 6610,
         {9, 0x1122334455667788ULL, 0xFFFFFFFF00000001ULL, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.type;
        EXPECT_EQ(*type, c.type);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(seen[i], c.args[i]) << c.type << " argument " << i;
        }
    }
    ::dlclose(h);
}

TEST_F(NetModTest, IncompleteModuleIsUnloadedAndRefused) {
    ASSERT_EQ(Prepare(OXA_NETMOD_INCOMPLETE), kOk);
    // A module without every function is refused with kErrSymbol and unmapped, so later forwarders
    // also fail and leave fd at -1.
    EXPECT_EQ(NetMod_EnsureLoaded(), kErrSymbol);
    EXPECT_FALSE(Loaded(OXA_NETMOD_INCOMPLETE));
    int fd = -1;
    EXPECT_EQ(Net_Socket(AF_INET, SOCK_STREAM, 0, &fd), kErrSymbol);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(Net_Connect(0, nullptr, 0), static_cast<int>(kErrSymbol));
}

// A failed load is not remembered: each forwarder call tries again with the same path.
TEST_F(NetModTest, FailedLoadIsRetriedOnTheNextCall) {
    test::TempDir dir;
    const std::string path = dir.path() + "/netmod.so";
    ASSERT_EQ(Prepare(path.c_str()), kOk);
    uint32_t a = 0;
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kErrSymbol) << "no file yet";

    std::filesystem::copy_file(OXA_NETMOD_INCOMPLETE, path);
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kErrSymbol) << "a module without every function";
    EXPECT_FALSE(Loaded(path.c_str()));

    // The incomplete copy is removed first, because copy_file without options fails when the
    // destination exists.
    std::filesystem::remove(path);
    std::filesystem::copy_file(OXA_NETMOD_LIBC, path);
    ASSERT_EQ(Net_InetAddr("127.0.0.1", &a), kOk);
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ModuleCounter(path.c_str(), "g_netmodStarts"), 1);
    // The copy lives at a path that TearDown does not check, so it is shut down and checked here.
    EXPECT_EQ(NetMod_Shutdown(), kOk);
    EXPECT_FALSE(Loaded(path.c_str()));
}

TEST_F(NetModTest, RelativePathIsNotSearched) {
    // A bare file name would be searched along the library path by dlopen; kErrLoad and the
    // unmapped library show that no search happens.
    ASSERT_EQ(Prepare(std::filesystem::path(OXA_NETMOD_LIBC).filename().c_str()), kOk);
    EXPECT_EQ(NetMod_EnsureLoaded(), kErrLoad);
    EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC));
}

TEST_F(NetModTest, ResetUnloadsAndTheNextCallLoadsAgain) {
    ASSERT_EQ(Prepare(OXA_NETMOD_LIBC), kOk);
    ASSERT_EQ(NetMod_EnsureLoaded(), kOk);
    ASSERT_TRUE(Loaded(OXA_NETMOD_LIBC));
    EXPECT_EQ(NetMod_Reset(), kOk);
    EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC));
    EXPECT_STREQ(NetMod_Path(), OXA_NETMOD_LIBC) << "reset keeps the path";
    ASSERT_EQ(NetMod_EnsureLoaded(), kOk);
    // The counter reads 1 again because it lives in the freshly mapped image.
    EXPECT_EQ(ModuleCounter(OXA_NETMOD_LIBC, "g_netmodStarts"), 1) << "a fresh load";
}

TEST_F(NetModTest, ConcurrentFirstCallsLoadOnce) {
    ASSERT_EQ(Prepare(OXA_NETMOD_LIBC), kOk);
    constexpr int kThreads = 8;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ok] {
            uint32_t a = 0;
            if (Net_InetAddr("10.1.2.3", &a) == kOk && a == htonl(0x0A010203)) {
                ++ok;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(ModuleCounter(OXA_NETMOD_LIBC, "g_netmodStarts"), 1);
}

TEST_F(NetModTest, ModuleStartPreparesAndModuleStopUnloads) {
    const STModuleFileEntry entries[] = {{0x10000, OXA_NETMOD_LIBC}};
    const STModuleFileList list{1, entries};
    // A module start with a network entry prepares the path without mapping the library; the stop
    // below unmaps it and clears the path.
    ASSERT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_START, &list, nullptr), kOk);
    EXPECT_STREQ(NetMod_Path(), OXA_NETMOD_LIBC);
    EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC));
    uint32_t a = 0;
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kOk);
    EXPECT_TRUE(Loaded(OXA_NETMOD_LIBC));
    EXPECT_EQ(ModuleMain(nullptr, MODULE_MAIN_REASON_MODULE_STOP, nullptr, nullptr), kOk);
    EXPECT_FALSE(Loaded(OXA_NETMOD_LIBC));
    EXPECT_EQ(NetMod_Path(), nullptr);
    EXPECT_EQ(Net_InetAddr("127.0.0.1", &a), kErrSymbol) << "nothing to load after the stop";
}

TEST(NetOrder, SwapsSixteenBits) {
    uint16_t v = 0;
    // Trace: 0x1234 comes back as 0x3412. The module is never loaded for this conversion, and a
    // null out pointer is tolerated.
    Net_ToNetworkOrder16(0x1234, &v);
    EXPECT_EQ(v, 0x3412);
    Net_ToNetworkOrder16(80, &v);
    EXPECT_EQ(v, htons(80));
    Net_ToNetworkOrder16(1, nullptr);
    EXPECT_EQ(Net_NoOpA(), kOk);
    EXPECT_EQ(Net_NoOpB(), kOk);
}

}  // namespace
}  // namespace oxa
