/*
 * Writes the server information row at start-up. SetServerInfo fetches the configuration and
 * database singletons and passes them to WriteServerInfo. WriteServerInfo writes the server name,
 * install path and date, the version text, the product type and name, and the key-use setting with
 * the current time, then calls the reserve status reset. Each update's result is discarded, so one
 * failed write does not stop the rest, and the call returns 0 once both objects exist.
 */
#include "daemon/core/startup_info.h"

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/time_util.h"

#include <string>

namespace {

// Lines of this unit carry the start-up function's tag.
constexpr const char* SET_SERVER_INFO_SIGNATURE = "int SetServerInfo()";

}  // namespace

int WriteServerInfo(CDBAccess& dbAccess, const CConfig& config) {
    (void)dbAccess.update_SERVER_INFO_servername(config.GetServerName());
    (void)dbAccess.update_SERVER_INFO_install_path(config.GetInstallPath());
    (void)dbAccess.update_SERVER_INFO_install_date(config.GetInstallDate());
    // Version and build are joined as, for example, "3.1(Build 42)", the same form that
    // RegisterQ8ProductToTvnprod sends to the inventory library.
    const std::string strVersion = std::string(config.GetVersion()) + "(Build " + config.GetBuild() + ")";
    (void)dbAccess.update_SERVER_INFO_product_version(strVersion.c_str());
    (void)dbAccess.update_SERVER_INFO_product_type("64");
    // A product type that matches neither constant leaves product_name as it was.
    if (config.GetProductType() == PRODUCT_TYPE_MERIDEL) {
        (void)dbAccess.update_SERVER_INFO_product_name("Q8 Meridel");
    } else if (config.GetProductType() == PRODUCT_TYPE_ONDREL) {
        (void)dbAccess.update_SERVER_INFO_product_name("Q8 Ondrel");
    }
    int nQuarantineUpdate = 0;
    // The quarantine path is rewritten only when the select succeeded and the flag reads 1.
    // Clearing the flag afterwards means this runs once per request rather than at every start.
    if (dbAccess.select_INFO_quarantine_update(nQuarantineUpdate) == 0 && nQuarantineUpdate == 1) {
        const std::string strPath = std::string(config.GetInstallPath()) + "/quarantine";
        (void)dbAccess.update_INFO_quarantine_path(strPath.c_str());
        (void)dbAccess.update_INFO_quarantine_update(0);
    }
    // The buffer is one larger than TIME_TEXT_SIZE to hold the terminator. It is zero-filled, so
    // if GetCurrentTime fails an empty text is passed on.
    char szTime[TIME_TEXT_SIZE + 1] = {};
    (void)CTimeUtil::GetInstance()->GetCurrentTime(szTime);
    (void)dbAccess.update_SERVER_INFO_kol_use(config.GetKolUse(), szTime);
    (void)dbAccess.update_RESERVE_set_status_zero();
    return 0;
}

int SetServerInfo() {
    CConfig* pConfig = CConfig::GetInstance();
    // A missing singleton returns -1 before any row is touched.
    if (!pConfig) {
        Q8_LOG_AS(SET_SERVER_INFO_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR, "[SetServerInfo] pConfig is NULL");
        return -1;
    }
    CDBAccess* pDBAccess = CDBAccess::GetInstance();
    if (!pDBAccess) {
        Q8_LOG_AS(SET_SERVER_INFO_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR, "[SetServerInfo] pDBAccess is NULL");
        return -1;
    }
    return WriteServerInfo(*pDBAccess, *pConfig);
}
