/*
 * Drives CXelDll through symbol lookups with nothing loaded, after a load, and after a second
 * library is loaded in place of the first. A failed load leaves nothing loaded, makes lookups
 * return null, and leaves an error text that names the path.
 */
#include "report/base/dll.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "report/base/string8.h"

namespace {

TEST(Dll, LoadLookUpAndFail) {
    CXelDll dll;
    EXPECT_EQ(dll.GetProcAddress("cos"), nullptr);  // nothing loaded
    ASSERT_TRUE(dll.Load("libm.so.6", RTLD_LAZY));
    EXPECT_NE(dll.GetProcAddress("cos"), nullptr);
    EXPECT_EQ(dll.GetProcAddress("no_such_symbol_here"), nullptr);
    ASSERT_TRUE(dll.Load("libz.so.1", RTLD_LAZY));  // the first one is closed before
    EXPECT_NE(dll.GetProcAddress("deflate"), nullptr);
    EXPECT_FALSE(dll.Load("/nonexistent/libnothing.so", RTLD_LAZY));
    CXelString8 why;
    CXelDll::GetErrorText(why);
    EXPECT_NE(why.Find('/'), -1) << why.c_str();
    EXPECT_FALSE(dll.IsLoaded());
    EXPECT_EQ(dll.GetProcAddress("deflate"), nullptr);
    dll.Unload();  // nothing to do
}

}  // namespace
