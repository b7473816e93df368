/*
 * Turns each cure request of the engine into a found-only result on the running scan job through
 * Record, and returns 0 so the engine goes on. m_strRecordedArchive keeps an archive to one record
 * until SetArchiveName brings a new archive name or Reset runs; m_strContainer holds the last
 * container recorded.
 */
#include "daemon/scan/report_cure.h"

#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/scan/scan.h"

bool IsCurableAttributes(unsigned nAttributes) {
    // With the mask 0x100003, 0x4 is curable, while 0x1, 0x2, 0x100000 and 0 are not.
    return nAttributes != 0 && (nAttributes & CLEAN_ATTR_UNCURABLE_BITS) == 0;
}

void CReportOnlyCure::Record(const char* szPath, const char* szName, int nCode) {
    // Outside a running scan the detection is dropped and the infected counter is left alone.
    if (m_scan.GetStatus() != SCAN_ING) return;
    stScanResult st{};
    st.code = nCode;
    st.status = 2;  // final: nothing further happens to it
    (void)StrCopyBounded(szName != nullptr ? szName : "", st.name, sizeof(st.name));
    (void)StrCopyBounded(szPath != nullptr ? szPath : "", st.path, sizeof(st.path));
    m_scan.IncInfected();
    m_scan.ScanResultPush(st);
}

TResult CReportOnlyCure::CureFileNomal(const char* szPath, char* szName, unsigned nCleanAttrs) {
    const bool bCurable = IsCurableAttributes(nCleanAttrs);
    Q8_LOG(LOGCAT_VIRUS, LOGLV_DEBUG,
           "RESULT : Can Try to Cure : ATTR CURE (path: \"%s\")(unCleanAttr: 0x%08x)(isCurable: %d)",
           szPath != nullptr ? szPath : "", nCleanAttrs, bCurable ? 1 : 0);
    Record(szPath, szName, bCurable ? 1 : 2);
    return 0;
}

TResult CReportOnlyCure::CureFileArichive(const char* szArchive, const char* szMember, char* szName) {
    // Only the first detection in the current archive is recorded; later members find the name set
    // and add nothing.
    if (szArchive != nullptr && m_strRecordedArchive.empty()) {
        m_strRecordedArchive = szArchive;
        Q8_LOG(LOGCAT_VIRUS, LOGLV_NORMAL, "RESULT : ATTR CURE POSSIBLE");
        Record(szArchive, szName, 1);
    }
    (void)szMember;
    return 0;
}

TResult CReportOnlyCure::CureFileMacro(const char* szContainer, const char* szMember, char* szName) {
    (void)szMember;
    // Only the last container is compared, so members in a row give one record, but A, B, A gives
    // three.
    if (szContainer != nullptr && m_strContainer != szContainer) {
        m_strContainer = szContainer;
        Q8_LOG(LOGCAT_VIRUS, LOGLV_NORMAL, "RESULT : ARCHIVE NOT ZIP");
        Record(szContainer, szName, 1);
    }
    return 0;
}

int CReportOnlyCure::IsArchiveName(const char* szPath) {
    return szPath != nullptr && m_strArchive == szPath ? 0 : -1;
}

void CReportOnlyCure::SetArchiveName(const char* szPath) {
    // Skipping the archive already recorded keeps it from being recorded twice.
    if (szPath == nullptr || m_strRecordedArchive == szPath) return;
    m_strArchive = szPath;
    m_strRecordedArchive.clear();
}

void CReportOnlyCure::Reset() {
    m_strArchive.clear();
    m_strRecordedArchive.clear();
    m_strContainer.clear();
}
