#pragma once
// Fuzz targets of the report code keep its trace in a scratch folder of their
// own (under TMPDIR when set), never in the shared default trace folder; the
// folder goes when the target ends normally.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "report/base/trace.h"

namespace xelfuzz {

class TraceScratch {
public:
    TraceScratch() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xel-fuzz-trace-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        m_folder = tmpl;
        CXelTrace::GetInstance().SetPath((m_folder + "/xel.log").c_str());
    }
    ~TraceScratch() {
        CXelTrace::GetInstance().SetPath(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    TraceScratch(const TraceScratch&) = delete;
    TraceScratch& operator=(const TraceScratch&) = delete;

private:
    std::string m_folder;
};

}  // namespace xelfuzz
