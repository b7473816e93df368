/*
 * Tests CProdHelper, which loads a product library and wraps its calls. The library is loaded from
 * a copy whose inventory file and call log are redirected into a per-test folder through
 * environment variables. Init must come first: it refuses a library path that is not absolute, a
 * library lacking tvnprod_free, or one that others could change, and then sets up a token. The
 * later calls shown are refused without that token. The call log records each library entry point
 * that ran, with its arguments and result, and the tests compare it line by line. The ProdJson
 * readers turn the library's JSON answers into lists of paths.
 */
#include "daemon/core/prod_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Both libraries are built into the build tree, but the tests only ever load copies of them made
// by InstallCopy.
const std::string BUILT_STAND_IN = std::string(Q8_BINARY_DIR) + "/lib/libtvnprod.so";
const std::string BUILT_STAND_IN_WITHOUT_FREE = std::string(Q8_BINARY_DIR) + "/tests/libtvnprod_nofree.so";

// Whether the process has the file mapped (a library loaded from it).
bool Mapped(const std::string& strPath) {
    // Lines of /proc/self/maps end with the mapped path after a space. Matching " " plus the full
    // path keeps a longer path that merely ends the same way from counting.
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        if (line.size() > strPath.size() && line.ends_with(" " + strPath)) return true;
    }
    return false;
}

// How many of the process's descriptors are open on the file.
int DescriptorsOn(const std::string& strPath) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Each /proc/self/fd entry is a link to what the descriptor is open on. With the
        // error_code overload, an unreadable entry yields an empty path that matches nothing
        // instead of throwing.
        if (fs::read_symlink(e.path(), ec) == strPath) ++n;
    }
    return n;
}

// Copies a library into a folder of its own, both with the modes a library
// the process may load has, wherever the build folder lies.
std::string InstallCopy(const std::string& strFrom, const fs::path& dir) {
    // The modes are set to 0755 explicitly so Init's owner and mode checks see the same result
    // whatever the umask.
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path to = dir / "libtvnprod.so";
    fs::copy_file(strFrom, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
}

// Points the stand-in's inventory and call log into a private folder, and
// loads copies of it from there.
class ProdHelperTest : public ::testing::Test {
protected:
    // Both paths are set before the test body loads any library. Clearing the other two variables
    // keeps a value left by an earlier test from changing this one.
    void SetUp() override {
        ::setenv("TVNPROD_CONF", (m_dir / "tvnprod.conf").c_str(), 1);
        ::setenv("TVNPROD_CALL_LOG", (m_dir / "calls").c_str(), 1);
        ::unsetenv("TVNPROD_FAIL");
        ::unsetenv("TVNPROD_LOG_LOAD");
    }
    // All four are cleared so later tests in this binary, including the ProdJson ones outside the
    // fixture, start without them.
    void TearDown() override {
        ::unsetenv("TVNPROD_CONF");
        ::unsetenv("TVNPROD_CALL_LOG");
        ::unsetenv("TVNPROD_FAIL");
        ::unsetenv("TVNPROD_LOG_LOAD");
    }

    // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix returns every line. A
    // missing log gives an empty vector.
    std::vector<std::string> Calls(const std::string& strPrefix = "") const {
        std::ifstream in(m_dir / "calls");
        std::vector<std::string> vec;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(strPrefix, 0) == 0) vec.push_back(line);
        }
        return vec;
    }

    // WriteStore seeds the inventory the library answers from, and ReadStore shows what
    // registration left in it.
    void WriteStore(const std::string& strJson) const { std::ofstream(m_dir / "tvnprod.conf") << strJson; }

    std::string ReadStore() const {
        std::ifstream in(m_dir / "tvnprod.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Members initialise in declaration order, so m_tmp must come first: m_dir and both copies are
    // built from it.
    q8test::TempDir m_tmp;
    const fs::path m_dir = m_tmp.path();
    const std::string STAND_IN = InstallCopy(BUILT_STAND_IN, m_dir / "lib");
    // Both copies are named libtvnprod.so, so each needs its own folder.
    const std::string STAND_IN_WITHOUT_FREE = InstallCopy(BUILT_STAND_IN_WITHOUT_FREE, m_dir / "lib-nofree");
};

TEST_F(ProdHelperTest, LoadFailures) {
    struct Case {
        const char* szName;
        std::string strLibrary;
        int nResult;
        const char* szErrorPart;
    } cases[] = {
        {"bare name", "libtvnprod.so", PRODHELPER_ERR_LOAD, "not absolute"},
        {"relative path", "lib/libtvnprod.so", PRODHELPER_ERR_LOAD, "not absolute"},
        {"missing file", "/nonexistent/libtvnprod.so", PRODHELPER_ERR_LOAD, "/nonexistent/libtvnprod.so"},
        {"without tvnprod_free", STAND_IN_WITHOUT_FREE, PRODHELPER_ERR_NO_ENTRY, "tvnprod_free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        CProdHelper helper(c.strLibrary);
        std::string strError;
        EXPECT_EQ(c.nResult, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
        // The error text must name the cause: the path for a missing file and the symbol for a
        // missing entry point.
        EXPECT_NE(std::string::npos, strError.find(c.szErrorPart)) << strError;
        EXPECT_FALSE(helper.HasToken());
        // A failed Init leaves no token, so registration is refused without reaching the library.
        EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.RegisterProduct("1", "/opt/q8md"));
    }
    // The interface was never asked for: the library's entry points were not run.
    EXPECT_TRUE(Calls("helper").empty());
}

// The library runs as root in q8mdd: one that someone else could have put
// there or changed is refused before any of its code runs, with the reason.
// The checked file is what is loaded, and its descriptor lives as long as the
// library stays loaded.
TEST_F(ProdHelperTest, LoadsOnlyALibraryOthersCannotChange) {
    ::setenv("TVNPROD_LOG_LOAD", "1", 1);
    {
        // With TVNPROD_LOG_LOAD set, the single expected "load" line carrying the effective uid
        // shows the library was loaded once.
        CProdHelper helper(STAND_IN);
        std::string strError;
        ASSERT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError)) << strError;
        EXPECT_EQ(std::vector<std::string>{"load\t" + std::to_string(geteuid())}, Calls("load"));
        EXPECT_TRUE(Mapped(STAND_IN));
        // Exactly one descriptor shows the checked file was neither closed nor opened a second
        // time.
        EXPECT_EQ(1, DescriptorsOn(STAND_IN));
    }
    // The stand-in cannot be unloaded (the loader keeps a C++ library with
    // unique symbols): the name it was loaded by must then keep naming it.
    EXPECT_EQ(Mapped(STAND_IN) ? 1 : 0, DescriptorsOn(STAND_IN));

    struct Case {
        const char* szName;
        std::function<void(const fs::path& dir, const std::string& strLibrary)> change;
        std::string strWhy;
        bool bNeedsRoot;
    } const cases[] = {
        {"owned by another user",
         [](const fs::path&, const std::string& strLibrary) {
             ASSERT_EQ(0, ::chown(strLibrary.c_str(), 65534, 65534));
         },
         "owned by uid 65534, not root", true},
        {"writable by its group",
         [](const fs::path&, const std::string& strLibrary) { fs::permissions(strLibrary, fs::perms(0775)); },
         "writable by group or others (mode 0775)", false},
        {"in a folder others may write",
         [](const fs::path& dir, const std::string&) { fs::permissions(dir, fs::perms(01777)); },
         "its folder " + (m_dir / "in a folder others may write").string() +
             " is writable by group or others (mode 1777)", false},
        {"a link to a library that may be loaded",
         [](const fs::path& dir, const std::string& strLibrary) {
             // The link keeps the checked name but points at an untouched copy with correct modes,
             // so only its being a link can cause the refusal.
             fs::rename(strLibrary, dir / "real.so");
             fs::create_symlink(dir / "real.so", strLibrary);
         },
         "a symbolic link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // Changing the owner needs root, so that case is skipped otherwise.
        if (c.bNeedsRoot && geteuid() != 0) continue;
        // Clearing the log for each case lets Calls().empty() prove this case's library ran no
        // code.
        fs::remove(m_dir / "calls");
        const fs::path dir = m_dir / c.szName;
        const std::string strLibrary = InstallCopy(BUILT_STAND_IN, dir);
        c.change(dir, strLibrary);
        CProdHelper helper(strLibrary);
        std::string strError;
        EXPECT_EQ(PRODHELPER_ERR_LOAD, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
        // The whole message is compared: "Refusing", the path as given, then the reason. The
        // folder case shows that mode 01777 is printed as 1777.
        EXPECT_EQ("Refusing " + strLibrary + ": " + c.strWhy, strError);
        EXPECT_FALSE(helper.HasToken());
        EXPECT_TRUE(Calls().empty()) << "the library ran";
        // Neither the named file nor a link's target may be mapped, so the refusal came before
        // loading.
        EXPECT_FALSE(Mapped(strLibrary));
        EXPECT_FALSE(Mapped((dir / "real.so").string()));
    }
}

// Each TVNPROD_FAIL value makes a different setup step fail with 5. The options are released after
// every failure that follows their creation, but not when creating them failed.
TEST_F(ProdHelperTest, TokenSetupFailuresReleaseTheOptions) {
    struct Case {
        const char* szFail;
        int nResult;
        bool bReleased;
    } cases[] = {
        {"0:5", PRODHELPER_ERR_NO_OPTIONS, false},
        {"2:5", PRODHELPER_ERR_SET_CODE, true},
        {"1:5", PRODHELPER_ERR_SET_NAME, true},
        {"3:5", PRODHELPER_ERR_OPEN_TOKEN, true},
        {"4:5", 0, true},  // a failed release does not matter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szFail);
        fs::remove(m_dir / "calls");
        ::setenv("TVNPROD_FAIL", c.szFail, 1);
        CProdHelper helper(STAND_IN);
        std::string strError;
        EXPECT_EQ(c.nResult, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
        EXPECT_EQ(c.nResult == 0, helper.HasToken());
        EXPECT_EQ(c.bReleased ? 1u : 0u, Calls("release_options").size());
    }
}

// TVNPROD_FAIL=helper leaves the library without an interface. Init still returns 0 but holds no
// token.
TEST_F(ProdHelperTest, NoInterfaceMeansNoToken) {
    ::setenv("TVNPROD_FAIL", "helper", 1);
    CProdHelper helper(STAND_IN);
    std::string strError;
    EXPECT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
    EXPECT_FALSE(helper.HasToken());
    EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.RegisterProduct("1", "/opt/q8md"));
    EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.SubmitProgramFiles("/opt/q8md"));
    // The pre-filled vector shows a refused call leaves its output as it was. ListProcesses
    // reports the missing token as text rather than as a code.
    std::vector<std::string> vec{"kept"};
    EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.GetSelfProtectProcesses(vec));
    EXPECT_EQ(std::vector<std::string>{"kept"}, vec);
    EXPECT_EQ("invalid token", helper.ListProcesses());
    EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.SetProductFlags(1));
}

TEST_F(ProdHelperTest, RegistersTheProductUnderItsName) {
    {
        CProdHelper helper(STAND_IN);
        EXPECT_EQ(PRODHELPER_ERR_NO_TOKEN, helper.RegisterProduct("1.0(Build 5)", "/opt/q8md"));
        EXPECT_TRUE(Calls().empty());  // nothing called before Init

        std::string strError;
        ASSERT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError)) << strError;
        ASSERT_TRUE(helper.HasToken());
        EXPECT_EQ(0, helper.RegisterProduct("1.0(Build 5)", "/opt/q8md"));
    }
    // Each log line is the call name, its tab-separated arguments, then "=" and the result.
    // Registration sets option 1 to 129 and option 2 to "Q8 Meridel".
    EXPECT_EQ((std::vector<std::string>{"set_option_int\t1\t129\t=0", "set_option_text\t2\tQ8 Meridel\t=0"}),
              (std::vector<std::string>{Calls("set_option_int")[0], Calls("set_option_text")[0]}));
    // register_product receives the code, the name, the version and the install path, then three
    // empty fields and a 0.
    EXPECT_EQ(std::vector<std::string>{"register_product\t129\tQ8 Meridel\t1.0(Build 5)\t/opt/q8md\t\t\t\t0\t=0"},
              Calls("register_product"));
    ASSERT_FALSE(Calls().empty());
    // Leaving the block destroyed the helper, so the destructor's call is the last logged.
    EXPECT_EQ("free", Calls().back());  // the interface object is released with the client
    EXPECT_NE(std::string::npos, ReadStore().find("\"Q8 Meridel\""));
}

// Init succeeds even for a code with no known name. The name is looked up only at registration,
// which then fails with PRODHELPER_ERR_NO_NAME before calling the library.
TEST_F(ProdHelperTest, RegistrationResults) {
    struct Case {
        const char* szName;
        int nCode;
        const char* szFail;
        int nResult;
        bool bCalled;
    } cases[] = {
        {"unlisted code", 4242, "", PRODHELPER_ERR_NO_NAME, false},
        {"library refuses", PRODUCT_CODE_Q8_MERIDEL, "8:0x6100", 0x6100, true},
        {"other edition", 207, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        fs::remove(m_dir / "calls");
        CProdHelper helper(STAND_IN);
        std::string strError;
        ASSERT_EQ(0, helper.Init(c.nCode, strError));
        ::setenv("TVNPROD_FAIL", c.szFail, 1);
        // The failure is armed only after Init, so it hits the registration alone. The library's
        // own code, 0x6100, is passed back unchanged.
        EXPECT_EQ(c.nResult, helper.RegisterProduct("2.0(Build 1)", "/opt/q8md"));
        ::unsetenv("TVNPROD_FAIL");
        EXPECT_EQ(c.bCalled ? 1u : 0u, Calls("register_product").size());
    }
}

TEST_F(ProdHelperTest, SubmitProgramFilesStopsAtTheFirstRefusal) {
    WriteStore(R"({"products":[{"product_nid":129,"install_path":"/opt/q8md"}]})");
    for (const char* szDir : {"bin", "tools"}) fs::create_directories(m_dir / szDir);
    // Only the first file exists, so the second submission is refused and no third one is tried.
    std::ofstream(m_dir / "bin/q8fbmond") << "x";  // the second file, bin/q8dbmond, is missing

    CProdHelper helper(STAND_IN);
    std::string strError;
    ASSERT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
    EXPECT_NE(0, helper.SubmitProgramFiles(m_dir.string()));
    auto vecCalls = Calls("add_program_file");
    ASSERT_EQ(2u, vecCalls.size());
    EXPECT_EQ("add_program_file\t129\t" + (m_dir / "bin/q8fbmond").string() + "\t=0", vecCalls[0]);
    EXPECT_NE(std::string::npos, vecCalls[1].find("bin/q8dbmond"));

    for (const char* szFile : {"bin/q8dbmond", "bin/q8prescan", "bin/q8netd", "tools/q8fbfel", "tools/q8dbfel"}) {
        std::ofstream(m_dir / szFile) << "x";
    }
    EXPECT_EQ(0, helper.SubmitProgramFiles(m_dir.string()));
    // With all six files present, all six are submitted, on top of the two calls logged earlier.
    EXPECT_EQ(2u + 6u, Calls("add_program_file").size());
}

TEST_F(ProdHelperTest, ListsFromTheLibrary) {
    // The library's answers are built from this inventory. Relative process names come back joined
    // to their product's install path, and a product without a path keeps them bare.
    WriteStore(R"({"products":[
        {"product_nid":129,"install_path":"/opt/q8md","processes":["/opt/q8md/bin/q8fbmond"]},
        {"product_nid":300,"install_path":"/opt/other","processes":["bin/otherd","/usr/sbin/helperd"]},
        {"product_nid":301,"processes":["bare"]}]})");
    CProdHelper helper(STAND_IN);
    std::string strError;
    ASSERT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));

    std::vector<std::string> vec{"stale"};
    ASSERT_EQ(0, helper.GetSelfProtectProcesses(vec));
    EXPECT_EQ((std::vector<std::string>{"/opt/q8md/bin/q8fbmond", "/opt/other/bin/otherd", "/usr/sbin/helperd",
                                        "bare"}),
              vec);
    ASSERT_EQ(0, helper.GetOtherProductProcesses(vec));
    // Code 129 is the caller's own product and is left out. Product 301 has no install path, so it
    // adds no process and no path.
    EXPECT_EQ((std::vector<std::string>{"/opt/other/bin/otherd", "/usr/sbin/helperd"}), vec);
    ASSERT_EQ(0, helper.GetOtherProductPaths(vec));
    EXPECT_EQ(std::vector<std::string>{"/opt/other"}, vec);

    const std::string strText = helper.ListProcesses();
    EXPECT_EQ('{', strText.front());
    EXPECT_EQ('}', strText.back());  // the text ends where the JSON ends, no zero bytes

    ::setenv("TVNPROD_FAIL", "19:9", 1);
    // "19:9" makes list_processes return 9. ListProcesses turns that into text, while the list
    // readers return 9 and leave the vector untouched.
    EXPECT_EQ("Failed to list_processes : 9", helper.ListProcesses());
    vec = {"kept"};
    EXPECT_EQ(9, helper.GetSelfProtectProcesses(vec));
    EXPECT_EQ(std::vector<std::string>{"kept"}, vec);
}

TEST_F(ProdHelperTest, PassThroughCallsReachTheLibrary) {
    WriteStore(R"({"products":[{"product_nid":129,"install_path":"/opt/q8md"}]})");
    CProdHelper helper(STAND_IN);
    std::string strError;
    ASSERT_EQ(0, helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError));
    EXPECT_EQ(0, helper.SetProductFlags(6));
    EXPECT_EQ(0, helper.SetProductState(PRODUCT_CODE_Q8_MERIDEL, 2, 1700000000));
    EXPECT_EQ(0, helper.UnregisterProduct(PRODUCT_CODE_Q8_MERIDEL));
    EXPECT_NE(0, helper.UnregisterProduct(PRODUCT_CODE_Q8_MERIDEL));  // no longer registered
    // The pass-through calls log code 129 with their other arguments exactly as given.
    EXPECT_EQ(std::vector<std::string>{"set_product_flags\t129\t6\t=0"}, Calls("set_product_flags"));
    EXPECT_EQ(std::vector<std::string>{"set_product_state\t129\t2\t1700000000\t=0"}, Calls("set_product_state"));
}

// Parse failures and non-object answers must still clear the vector, and "{}" succeeds with an
// empty list.
TEST(ProdJson, MalformedAnswersEmptyTheList) {
    struct Case {
        const char* szJson;
        int nResult;
    } cases[] = {
        {"", PRODHELPER_ERR_JSON_PARSE},
        {"{\"products\":[", PRODHELPER_ERR_JSON_PARSE},
        {"[1,2]", PRODHELPER_ERR_JSON_NOT_OBJECT},
        {"\"text\"", PRODHELPER_ERR_JSON_NOT_OBJECT},
        {"{}", 0},
    };
    using Reader = int (*)(std::string_view, std::vector<std::string>&);
    // All three readers share one signature, so a loop over function pointers runs them through
    // the same table.
    for (Reader read : {ProdJsonSelfProtectProcesses, ProdJsonOtherProductProcesses, ProdJsonOtherProductPaths}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.szJson);
            std::vector<std::string> vec{"stale"};
            EXPECT_EQ(c.nResult, read(c.szJson, vec));
            EXPECT_TRUE(vec.empty());
        }
    }
}

// Only the first selfprotect entry with product_nid 129 is used. Each of its products' relative
// names is joined to the install path of the top-level product with that nid, so in the third case
// "d1" becomes "/p5/d1". Non-string names are skipped, and a product with no matching path keeps
// its names bare.
TEST(ProdJson, SelfProtectProcesses) {
    struct Case {
        const char* szName;
        const char* szJson;
        std::vector<std::string> vecExpected;
    } cases[] = {
        {"missing selfprotect", R"({"products":[{"product_nid":129,"processes":["/a"]}]})", {}},
        {"empty selfprotect", R"({"products":[],"selfprotect":[]})", {}},
        {"first entry of 129 only",
         R"({"products":[{"product_nid":5,"install_path":"/p5"}],
             "selfprotect":[{"product_nid":7,"products":[{"product_nid":5,"processes":["x"]}]},
                            {"product_nid":129,"products":[{"product_nid":5,"processes":["d1","/abs",3,"d2"]},
                                                           {"product_nid":6,"processes":["bare"]}]},
                            {"product_nid":129,"products":[{"product_nid":5,"processes":["later"]}]}]})",
         {"/p5/d1", "/abs", "/p5/d2", "bare"}},
        {"numbers compared as int",
         R"({"products":[{"product_nid":5.0,"install_path":"/p5"}],
             "selfprotect":[{"product_nid":129.0,"products":[{"product_nid":5,"processes":["d"]}]}]})",
         {"/p5/d"}},
        {"out-of-range number counts as 0",
         R"({"selfprotect":[{"product_nid":1e300,"products":[{"processes":["d"]}]}]})", {}},
        {"text after the first zero byte is ignored",
         "{\"selfprotect\":[{\"product_nid\":129,\"products\":[{\"processes\":[\"d\"]}]}]}\0garbage", {"d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        std::string_view strJson(c.szJson);
        // The literal holds a zero byte, so the view is widened by the 8 bytes of "\0garbage" to
        // hand them to the reader, which must stop at the zero.
        if (std::string(c.szName).find("zero byte") != std::string::npos) {
            strJson = std::string_view(c.szJson, strJson.size() + 8);
        }
        std::vector<std::string> vec{"stale"};
        EXPECT_EQ(0, ProdJsonSelfProtectProcesses(strJson, vec));
        EXPECT_EQ(c.vecExpected, vec);
    }
}

// Other-product processes skip code 129, skip products without install_path, skip non-object
// entries and skip non-string names. An empty path keeps only absolute names. Paths come from
// every other object that has install_path, even an empty one, and an entry without product_nid
// still counts. Reusing vec shows the second reader clears it first.
TEST(ProdJson, OtherProductsAndPaths) {
    const char* szJson = R"({"products":[
        {"product_nid":129,"install_path":"/opt/q8md","processes":["q8mdd","/opt/q8md/bin/x"]},
        {"product_nid":1,"install_path":"/opt/one","processes":["a","/usr/bin/b",{"x":1}]},
        {"product_nid":2,"install_path":"","processes":["dropped","/kept"]},
        {"product_nid":3,"processes":["dropped too"]},
        "not an object",
        {"install_path":"/opt/zero"}]})";
    std::vector<std::string> vec;
    ASSERT_EQ(0, ProdJsonOtherProductProcesses(szJson, vec));
    EXPECT_EQ((std::vector<std::string>{"/opt/one/a", "/usr/bin/b", "/kept"}), vec);
    ASSERT_EQ(0, ProdJsonOtherProductPaths(szJson, vec));
    EXPECT_EQ((std::vector<std::string>{"/opt/one", "", "/opt/zero"}), vec);
}

}  // namespace
