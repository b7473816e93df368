// Keeps every test's trace records out of the shared default trace folder.

#include <gtest/gtest.h>

#include "report/base/tests/test_util.h"
#include "report/base/trace.h"

namespace {

class TraceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_dir = new xeltest::TempDir();
        CXelTrace::GetInstance().SetPath(m_dir->file("xel.log").c_str());
    }
    void TearDown() override {
        CXelTrace::GetInstance().SetPath(nullptr);
        delete m_dir;
        m_dir = nullptr;
    }

private:
    xeltest::TempDir* m_dir = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TraceEnvironment);

}  // namespace
