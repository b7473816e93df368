// The definition loader's target for a collection.

#include "report/collector/definition_target.h"

#include "report/base/error.h"
#include "report/collector/context.h"
#include "report/collector/file_gather.h"

CXelClass* CXelContextDefinitionTarget::CreateClassByName(const char* name) {
    return m_context.CreateClassByName(name, 0);
}

// Summary is created by registry id 1 with a null parent.
CXelClass* CXelContextDefinitionTarget::CreateSummaryClass() { return m_context.CreateSubclassById(nullptr, 1, 0); }

void CXelContextDefinitionTarget::AddClass(CXelClass* parent, CXelClass* cls) { m_context.AddSubclass(parent, cls); }

void CXelContextDefinitionTarget::AddFiles(const char* path, const char* folder) {
    m_files.AddFiles(path, folder, 0, &m_context);
}

// The loader passes errors that it frees or drops right afterwards, such as a local XelErrorInfo
// or a caught exception's info, so a heap copy is what goes to the file log.
void CXelContextDefinitionTarget::LogProblem(const char* label, const XelErrorInfo& error) {
    XelErrorInfo* copy = XelErrorInfo::Create();
    copy->CopyFrom(&error);
    m_files.AddLogError(label, copy);
}
