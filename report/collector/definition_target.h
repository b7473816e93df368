#pragma once
// The definition loader's target for a collection: classes come from the context's
// registry and go into its class tree; extra files go into a file-gathering list,
// whose log also takes the loader's problems.

#include "report/collector/definition_file.h"

class CXelContext;
class CXelFileToCompressArray;

class CXelContextDefinitionTarget : public IXelDefinitionTarget {
public:
    CXelContextDefinitionTarget(CXelContext& context, CXelFileToCompressArray& files)
        : m_context(context), m_files(files) {}
    CXelClass* CreateClassByName(const char* name) override;
    CXelClass* CreateSummaryClass() override;
    void AddClass(CXelClass* parent, CXelClass* cls) override;
    void AddFiles(const char* path, const char* folder) override;
    void LogProblem(const char* label, const XelErrorInfo& error) override;

private:
    CXelContext& m_context;
    CXelFileToCompressArray& m_files;
};
