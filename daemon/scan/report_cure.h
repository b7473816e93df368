#pragma once
// Cure decisions while no cleaning is installed: every detection is recorded
// in the job (and so in the virus log) as found, with the code the
// attributes give (1 curable, 2 not curable), and the engine is told to go
// on. Nothing is cleaned, deleted or quarantined; the infected counter counts
// each file once and each archive or container once.

#include <string>

#include "daemon/scan/scan_services.h"

class CScan;

// Clean attributes are curable when not 0 and none of these bits is set.
constexpr unsigned CLEAN_ATTR_UNCURABLE_BITS = 0x100003;

bool IsCurableAttributes(unsigned nAttributes);

class CReportOnlyCure final : public ICureHelper {
public:
    explicit CReportOnlyCure(CScan& scan) : m_scan(scan) {}

    TResult CureFileNomal(const char* szPath, char* szName, unsigned nCleanAttrs) override;
    TResult CureFileArichive(const char* szArchive, const char* szMember, char* szName) override;
    TResult CureFileMacro(const char* szContainer, const char* szMember, char* szName) override;
    int IsArchiveName(const char* szPath) override;
    void SetArchiveName(const char* szPath) override;
    void Reset() override;

private:
    // Records one detection of the running job.
    void Record(const char* szPath, const char* szName, int nCode);

    CScan& m_scan;
    std::string m_strArchive;          // last archive the engine reported with a detection
    std::string m_strRecordedArchive;  // archive already recorded in this run
    std::string m_strContainer;        // container already recorded in this run
};
