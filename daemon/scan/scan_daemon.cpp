/*
 * Puts the process's engine and database behind the scan job's IScanEngine and IScanStore.
 * CDaemonScanEngine forwards each call to the CEngine singleton. Its Start also records, in the
 * engine-status store and in an engine note, whether an engine was loaded. CDaemonScanStore
 * forwards each call to one CDBAccess: the one it was given, or else the calling thread's. The
 * file-scope strings are set through HoldDaemonEngine and NoteDaemonEngineIn before the scan
 * thread starts, and Start reads them on that thread without a lock.
 */
#include "daemon/scan/scan_daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/callback.h"
#include "daemon/scan/cpu_usage.h"
#include "daemon/scan/engine.h"
#include "daemon/scan/engine_note.h"
#include "daemon/scan/cure_helper.h"
#include "daemon/scan/quarantine.h"

namespace {

// A failure here is only logged: the traverse is still created, so a job can run without a
// quarantine folder.
void MakeQuarantineDir() {
    if (CQuarantine::GetInstance()->MakeQuarantineDir() != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to make quarantine directory");
    }
}

// Set by main before the scan thread starts; read by it.
std::string g_strEngineHeld;
std::string g_strEngineNoteFolder;
std::string g_strEngineNoteInstall;

// Notes what the scan thread loaded: the engine of strFiles, or none.
void NoteEngine(EEngineNote eNote, const std::string& strFiles = "") {
    // With no note folder set, nothing is written and no error is logged.
    if (g_strEngineNoteFolder.empty()) return;
    const pid_t pid = ::getpid();
    // The note names this process by its pid together with that pid's start time, along with which
    // engine, if any, was loaded.
    if (!WriteEngineNote(g_strEngineNoteFolder, EngineNoteText(pid, q8::ProcessStartTime(pid), eNote, strFiles))) {
        Q8_LOG_EVENT(LOGLV_ERROR, "The note of the engine files loaded cannot be written into %s: %s (the service "
                                  "script cannot tell which engine this daemon runs, and says so)",
                     g_strEngineNoteFolder.c_str(), std::strerror(errno));
    }
}

class CDaemonScanEngine final : public IScanEngine {
public:
    bool Start(IScanJob& job) override {
        // A non-empty hold reason refuses every load for the process's life. Scanning is marked
        // unavailable, the engine version is cleared, and the note says held.
        if (!g_strEngineHeld.empty()) {
            Q8_LOG_EVENT(LOGLV_ERROR, "The engine is not loaded: %s", g_strEngineHeld.c_str());
            CDBEngineStatusStore store;
            (void)store.SetScanAvailable(0);  // the accessors log their own failures
            (void)store.SetEngineVersion("");
            NoteEngine(EEngineNote::kHeld);
            return false;
        }
        // The files as they are before the engine reads them: one changed
        // while it loads differs from the note.
        const std::string strFiles =
            g_strEngineNoteFolder.empty() ? "" : EngineFilesText(g_strEngineNoteInstall, OwnMapsText());
        CCallback* pCallback = CCallback::GetInstance();
        pCallback->SetScanJob(&job);
        if (dynamic_cast<CScan*>(&job) == CScan::GetInstance()) {
            pCallback->SetCureHelper(CCureHelper::GetInstance());
            pCallback->SetCpuThrottle(CCpuUsage::GetInstance());
        }
        CDBEngineStatusStore store;
        const bool bLoaded = EngineStartForScanThread(*CEngine::GetInstance(), *pCallback, store);
        // kNone records a load that was tried and failed, as distinct from kHeld.
        NoteEngine(bLoaded ? EEngineNote::kLoaded : EEngineNote::kNone, strFiles);
        return bLoaded;
    }
    // The result of Final is dropped, so the job cannot see a failed unload.
    void Stop() override { (void)CEngine::GetInstance()->Final(); }
    // Every job and every cure run starts here: the quarantine folder is read
    // again, so a changed path takes effect with the next job.
    int CreateTraverse() override {
        MakeQuarantineDir();
        return CEngine::GetInstance()->CreateTraverse(nullptr, 0);
    }
    int CreateTraverseFromState(const void* pState, int nSize) override {
        MakeQuarantineDir();
        return CEngine::GetInstance()->CreateTraverse(pState, nSize);
    }
    int GetTraverseState(std::vector<unsigned char>& vecOut) override {
        void* pState = nullptr;
        int nSize = 0;
        const int r = CEngine::GetInstance()->GetTraverseState(&pState, nSize);
        if (r != 0) return r;
        // No state, or a size of zero or less, counts as success with an empty vector.
        // SaveScanState then writes an empty file, which LoadScanState refuses as empty.
        if (pState == nullptr || nSize <= 0) {
            vecOut.clear();
            return 0;
        }
        // The bytes stay the engine's: the job keeps a copy.
        const auto* p = static_cast<const unsigned char*>(pState);
        // The bytes are copied before returning, so the vector does not depend on the engine's
        // buffer staying alive.
        vecOut.assign(p, p + nSize);
        return 0;
    }
    int AddTraversePath(const char* szPath) override {
        return static_cast<int>(CEngine::GetInstance()->AddTraversePath(szPath));
    }
    int DestroyTraverse() override { return CEngine::GetInstance()->DestroyTraverse(); }
    int Run(const char* szPath) override { return static_cast<int>(CEngine::GetInstance()->Run(szPath)); }
    int SetScanOption(int nTarget, int nExtensionOn, int nCompressUse, int nCureOption, const std::string& strInclude,
                      const std::string& strExclude, bool bCloud) override {
        return static_cast<int>(CEngine::GetInstance()->SetScanOption(nTarget, nExtensionOn, nCompressUse,
                                                                      nCureOption, strInclude, strExclude, bCloud));
    }
};

class CDaemonScanStore final : public IScanStore {
public:
    // Null: the calling thread's connection of the process-wide database.
    explicit CDaemonScanStore(CDBAccess* pDb = nullptr) : m_pDb(pDb) {}
    int SelectDmz(int nType, const DmzSink& fnAdd) override { return Db().select_DMZ(nType, fnAdd); }
    int SelectDmzList(int nType, std::string& strList, int& nCount) override {
        return Db().select_DMZ(nType, strList, nCount);
    }
    int SelectDmzUse(int& nUse) override { return Db().select_INFO_dmz_use(nUse); }
    int SelectScanOptionAdvAll(std::map<std::string, std::string>& mapOut) override {
        return Db().select_SCAN_OPTION_ADV_all(mapOut);
    }
    int UpdateLastScanDate() override { return Db().update_SERVER_INFO_last_scan_date(); }
    std::string RunningReserveName() override {
        RESERVE st{};
        // Any failed select gives an empty name. The terminator is forced in case the stored name
        // fills the whole field.
        if (Db().select_RESERVE_by_status(1, &st) != 0) return {};
        st.name[sizeof(st.name) - 1] = '\0';
        return st.name;
    }
    int RunningReserveNo(int& nNo) override {
        RESERVE st{};
        // nNo is zeroed first, so a failed select leaves 0 behind together with -1.
        nNo = 0;
        if (Db().select_RESERVE_by_status(1, &st) != 0) return -1;
        nNo = st.no;
        return 0;
    }
    int ReplaceResumeScan(const RESUME_SCAN& stRow) override { return Db().replace_RESUME_SCAN(&stRow); }
    int SelectResumeScan(int nKind, int nReserveNo, RESUME_SCAN& stRow) override {
        return Db().select_RESUME_SCAN(nKind, nReserveNo, &stRow);
    }
    int ResetReserveStatus() override { return Db().update_RESERVE_set_status_zero(); }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override {
        (void)CLog::GetInstance()->Event(nIndex, vecArgs);  // failures are logged by the logger
    }
    int InsertScanResults(size_t nFirst, const std::vector<stScanResult>& vecRows) override {
        // Result indexes are size_t in the job and int64_t in the database layer.
        return Db().insert_SCAN_RESULTS(static_cast<int64_t>(nFirst), vecRows);
    }
    int SelectScanResult(size_t nIndex, stScanResult& stOut) override {
        return Db().select_SCAN_RESULT(static_cast<int64_t>(nIndex), stOut);
    }
    int UpdateScanResult(size_t nIndex, int nCode, int nStatus) override {
        return Db().update_SCAN_RESULT(static_cast<int64_t>(nIndex), nCode, nStatus);
    }
    int DeleteScanResults() override { return Db().delete_SCAN_RESULTS(); }

private:
    // With no database given, the lookup runs on every call, so each thread uses its own
    // connection.
    CDBAccess& Db() const { return m_pDb != nullptr ? *m_pDb : *CDBAccess::GetInstance(); }
    CDBAccess* m_pDb;
};

}  // namespace

void HoldDaemonEngine(const std::string& strWhy) { g_strEngineHeld = strWhy; }

void NoteDaemonEngineIn(const std::string& strFolder, const std::string& strInstall) {
    g_strEngineNoteFolder = strFolder;
    g_strEngineNoteInstall = strInstall;
}

IScanEngine& DaemonScanEngine() {
    // Built on the first call and shared by every caller after it.
    static CDaemonScanEngine s_engine;
    return s_engine;
}

IScanStore& DaemonScanStore() {
    // This store was built with no database, so it always uses the calling thread's connection.
    static CDaemonScanStore s_store;
    return s_store;
}

// The caller owns the store, which only borrows db. db must outlive it.
std::unique_ptr<IScanStore> MakeScanStore(CDBAccess& db) { return std::make_unique<CDaemonScanStore>(&db); }
