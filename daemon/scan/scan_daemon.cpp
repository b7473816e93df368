#include "daemon/scan/scan_daemon.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/callback.h"
#include "daemon/scan/engine.h"
#include "daemon/scan/cure_helper.h"
#include "daemon/scan/quarantine.h"

namespace {

class CDaemonScanEngine final : public IScanEngine {
public:
    bool Start(IScanJob& job) override {
        CCallback* pCallback = CCallback::GetInstance();
        pCallback->SetScanJob(&job);
        if (dynamic_cast<CScan*>(&job) == CScan::GetInstance()) pCallback->SetCureHelper(CCureHelper::GetInstance());
        CDBEngineStatusStore store;
        return EngineStartForScanThread(*CEngine::GetInstance(), *pCallback, store);
    }
    void Stop() override { (void)CEngine::GetInstance()->Final(); }
    // Every job and every cure run starts here: the quarantine folder is read
    // again, so a changed path takes effect with the next job.
    int CreateTraverse() override {
        if (CQuarantine::GetInstance()->MakeQuarantineDir() != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to make quarantine directory");
        }
        return CEngine::GetInstance()->CreateTraverse(nullptr, 0);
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
        if (Db().select_RESERVE_by_status(1, &st) != 0) return {};
        st.name[sizeof(st.name) - 1] = '\0';
        return st.name;
    }
    int ResetReserveStatus() override { return Db().update_RESERVE_set_status_zero(); }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override {
        (void)CLog::GetInstance()->Event(nIndex, vecArgs);  // failures are logged by the logger
    }

private:
    static CDBAccess& Db() { return *CDBAccess::GetInstance(); }
};

}  // namespace

IScanEngine& DaemonScanEngine() {
    static CDaemonScanEngine s_engine;
    return s_engine;
}

IScanStore& DaemonScanStore() {
    static CDaemonScanStore s_store;
    return s_store;
}
