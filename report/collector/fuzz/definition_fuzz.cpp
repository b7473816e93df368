// libFuzzer target: condition expressions and definition files (the YAML reader, the
// node access and the loader) over arbitrary text.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/base/error.h"
#include "report/base/fuzz/trace_scratch.h"
#include "report/collector/condition.h"
#include "report/collector/context.h"
#include "report/collector/definition_file.h"
#include "report/collector/xel_class.h"

namespace {

// CreateClassByName matches these names in any letter case, and each class built from a row keeps
// the row's address, which stays valid because the array lives for the whole run; "Test" reuses
// the second row.
const XelClassRow kRows[] = {
    {0, "Summary", 0x1, 0, 0, 0, nullptr},
    {0, "Network", 0x600, 0, 0, 0, nullptr},
    {0, "Disks", 0x500, 0, 0, 0, nullptr},
};

// A definition target that builds classes on its own context and only counts the files and
// problems the loader reports, so only the loader itself is under test.
class CFuzzTarget : public IXelDefinitionTarget {
public:
    CXelClass* CreateClassByName(const char* name) override {
        for (const XelClassRow& r : kRows) {
            if (strcasecmp(r.name, name) == 0) return new CXelClass(&m_context, &r);
        }
        if (strcasecmp(name, "Test") == 0) return CXelTestClass::Create(&m_context, &kRows[1]);
        // A name that matches neither a row nor "Test" ends in XelThrow, so the loader meets an
        // error for it instead of a null class.
        XelThrow(1, 0, name);
    }
    CXelClass* CreateSummaryClass() override {
        // The wrapper holds the new class while AddSubclass runs, and Release then hands the raw
        // pointer back to the loader.
        CXelClassWrapPtr summary(new CXelClass(&m_context, &kRows[0]), true);
        m_context.AddSubclass(nullptr, summary.Get());
        return summary.Release();
    }
    void AddClass(CXelClass* parent, CXelClass* cls) override { m_context.AddSubclass(parent, cls); }
    void AddFiles(const char*, const char*) override { ++m_nFiles; }
    void LogProblem(const char*, const XelErrorInfo&) override { ++m_nProblems; }

    // Every class built here is given this context's address, so the context has to outlive the
    // classes, which it does as a member of the target.
    CXelContext m_context{1};
    int m_nFiles = 0;
    int m_nProblems = 0;
};

}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XelErrorInfo error;
    (void)EvaluateCondition(text.c_str(), &error);  // only crashes and leaks matter here
    CFuzzTarget target;
    try {
        // The length is passed explicitly, so NUL bytes in the input reach the loader, while
        // EvaluateCondition above sees the text only up to its first NUL through c_str.
        LoadDefinitionText(text.data(), static_cast<int64_t>(text.size()), target);
    } catch (CXelException& e) {
        // The error info carried by the caught exception is released with XelErrorInfo::Free, as
        // the other fuzz targets do with a caught report error.
        XelErrorInfo::Free(e.m_pInfo);
    }
    return 0;
}
