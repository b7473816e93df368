#pragma once
// The scanner's callback table: prints detections, asks before each cure
// (or cures without asking, or never cures), removes what the engine asks to
// remove, handles an infected archive as one file with -c, and counts the
// top-level objects. An object the engine could not scan, or one passed over
// on purpose (a /proc or /sys entry), is printed as not scanned and counted
// apart: it is never counted normal. Names are printed escaped.

#include <sys/types.h>

#include <string>
#include <vector>

#include "daemon/scan/share/callback_table.h"
#include "daemon/scan/share/oxa_api.h"
#include "daemon/scan/share/scanned_file.h"

namespace q8scan {

class CCmdOption;

constexpr size_t PROMPT_LINE_MAX = 127;
constexpr uint32_t CLEAN_METHOD_NO_CURE = 27;  // answered 0 and not shown
// Objects not scanned listed at the end of a run; beyond this they are only counted.
constexpr size_t NOT_SCANNED_LIST_MAX = 100000;
// What the list's lines hold in all: a path can be long (an archive member's
// below a long name), and no file's names may cost more than this.
constexpr size_t NOT_SCANNED_LIST_BYTES = 64u << 20;

class CCallback : public CCallbackTable {
public:
    CCallback(CCmdOption* pOptions, const SOxaApi& api = OxaLibraryApi());

    // Before each scan of szPath (the path given): forgets the current and
    // the last removed archive, and that the path was counted.
    void BeginScan(const char* szPath = "");
    // Whether what the engine said of the path given to the scan counts it
    // (as an entry, or not scanned) or walked it as a folder, so that the
    // scanner counts it itself only when the engine said nothing of it.
    bool GivenPathCounted() const { return m_bGivenCounted; }

    int GetScanCount() { return UInfo().nEntries; }
    int GetMaliciousCount() { return UInfo().nInfectedEntries; }
    int GetNormalCount() { return UInfo().nCleanEntries; }
    int GetNotScannedCount() const { return m_nNotScanned; }

    // Lists "Not Scanned: PATH (REASON)" and counts the object.
    void NotScanned(const char* szPath, const std::string& strReason);
    // After the scan: the listed objects, each on a line of its own, behind
    // an empty line (nothing when there are none). They are kept for the end
    // so that the engine's output (-l lists every object) stays as it comes.
    void PrintNotScanned();

    // "Do you Want cure? (y or n): " until a line holds exactly one of
    // y, Y, n, N. The end of the input counts as no.
    static bool AskCure();

    static TResult ScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult CleanRequest(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult CleanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult BeginEntry(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult EndEntry(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult BeginDir(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult EndDir(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);

    // The current archive (the infected archive being handled with -c) and
    // the last archive removed (or declined); each is asked about once.
    static std::string& CurrentArchive();
    static std::string& LastRemovedArchive();

private:
    // The handlers are static (the engine's table holds plain functions); the
    // one table of the process serves them.
    static CCallback* Active();
    TResult OnScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    TResult OnCleanRequest(ECallbackId nId, TCallbackData pData);
    TResult OnCleanResult(ECallbackId nId, TCallbackData pData);
    // pFile: the file as the engine's walk opened it (null when it did not say).
    TResult OnBeginEntry(const STCbPathInfoA& stPath, const STCbObjectStat* pFile, STUInfo* pInfo);
    void OnEndEntry(const STCbPathInfoA& stPath, STUInfo* pInfo);
    // pDir: the folder as the engine's walk opened it (null when it did not say).
    TResult OnBeginDir(const STCbPathInfoA& stPath, const STCbObjectStat* pDir);
    void ListNotScanned(const char* szPath, const std::string& strReason);
    // Notes that szPath was counted.
    void Counted(const char* szPath);
    // Removes the file a link named on the command line leads to, when it is
    // still the file scanned in this entry, then the link; false (printed)
    // when the target was not removed.
    bool RemoveLinkTarget(const char* szLink, const SScannedFile& file);

    CCmdOption* m_pOptions;
    const SOxaApi& m_api;
    // The top-level entry in progress (empty between entries) and whether
    // some object of it could not be scanned.
    std::string m_strEntry;
    // The file the engine removes itself, from its clean's request to its result.
    CNotifiedRemoval m_notified;
    bool m_bEntryNotScanned = false;
    int m_nNotScanned = 0;
    std::string m_strGiven;  // the path given to the scan
    bool m_bGivenCounted = false;
    std::vector<std::string> m_vecNotScanned;  // at most NOT_SCANNED_LIST_MAX, NOT_SCANNED_LIST_BYTES
    size_t m_nListedBytes = 0;
    size_t m_nNotListed = 0;
};

}  // namespace q8scan
