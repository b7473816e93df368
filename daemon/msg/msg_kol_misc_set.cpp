/*
 * Applies request 126's console settings in order: the cloud switches, three size codes turned
 * into info-row limits, then the KolUse line of the daemon configuration file under the install
 * path. A failed step is logged and does not stop later ones. A bad agent value answers 0 early; a
 * missing configuration answers with the size result. Otherwise the reply tells only whether
 * KolUse reached the file.
 */
#include "daemon/msg/msg_kol_misc_set.h"

#include <string>

#include "daemon/core/common_config.h"
#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_kol_cloud_scan_set.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t OFF_CLOSED_NETWORK_USE = 0;
constexpr size_t OFF_CLOUD_SCAN_USE = 4;
// Bytes 8 to 11 lie between the cloud switch and the quarantine size and are not read.
constexpr size_t OFF_QUARANTINE_SIZE = 12;
constexpr size_t OFF_VIRUS_LOG_SIZE = 16;
constexpr size_t OFF_EVENT_LOG_SIZE = 20;
constexpr size_t OFF_AGENT_IN_USE = 24;
constexpr const char* DAEMON_CONF_RELATIVE_PATH = "/conf/q8mdd.conf";
// This is the buffer size for the old KolUse value, which is read only to log it.
constexpr unsigned KOL_USE_VALUE_SIZE = 255;

// The value the info row stores for a size code 1 to 4; 0 for any other code.
unsigned SizeOfCode(int32_t nCode) {
    // Example: code 2 gives 1200000, while code 5 or 0 gives 0, which Run treats as invalid and
    // skips.
    static constexpr unsigned kSizes[] = {400000, 1200000, 2000000, 4000000};
    return nCode >= 1 && nCode <= 4 ? kSizes[nCode - 1] : 0;
}

}  // namespace

// Request 126: cloud switches, the three size limits and whether the console
// agent is in use (KolUse of the daemon configuration, read at the next start).
int CMsgKolMiscSet::Run(_packet* pReq, _packet* pRep) {
    const int32_t nClosed = PacketGetInt(pReq, OFF_CLOSED_NETWORK_USE);
    const int32_t nCloud = PacketGetInt(pReq, OFF_CLOUD_SCAN_USE);
    const int32_t nQuarSize = PacketGetInt(pReq, OFF_QUARANTINE_SIZE);
    const int32_t nVirusLogSize = PacketGetInt(pReq, OFF_VIRUS_LOG_SIZE);
    const int32_t nEventLogSize = PacketGetInt(pReq, OFF_EVENT_LOG_SIZE);
    const int32_t nAgentInUse = PacketGetInt(pReq, OFF_AGENT_IN_USE);
    const auto reply = [&](int nResult) {
        MsgReplyInt(pReq, pRep, nResult);
        return 0;
    };

    Q8_LOG_EVENT(LOGLV_DEBUG, "%s", "");  // the method tag alone
    Q8_LOG_EVENT(LOGLV_NORMAL, "closed_network_use : %d", nClosed);
    Q8_LOG_EVENT(LOGLV_NORMAL, "cloud_scan_use : %d", nCloud);
    Q8_LOG_EVENT(LOGLV_NORMAL, "QuarantineSize : %d", nQuarSize);
    Q8_LOG_EVENT(LOGLV_NORMAL, "VirusLogSize : %d", nVirusLogSize);
    Q8_LOG_EVENT(LOGLV_NORMAL, "EventLogSize : %d", nEventLogSize);
    Q8_LOG_EVENT(LOGLV_NORMAL, "AgentInQ8Use : %d", nAgentInUse);

    (void)KolWriteCloudSwitches(DBAccess(), nClosed, nCloud);

    // nResult keeps the result of the last size update attempted and stays -1 when no code is
    // valid; it is sent only on the early returns after the agent check.
    int nResult = -1;
    // An invalid code skips only its own update; the other limits are still written.
    if (const unsigned n = SizeOfCode(nQuarSize); n != 0) {
        nResult = DBAccess()->update_INFO_quarsize(n);
        if (nResult != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] update_INFO_quarsize fail : %d", nResult);
        else
            Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolMiscSet::Run] update_INFO_quarsize : %u", n);
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] Invalid Quarantine Size : %d", nQuarSize);
    }
    if (const unsigned n = SizeOfCode(nVirusLogSize); n != 0) {
        nResult = DBAccess()->update_INFO_viruslogsize(n);
        if (nResult != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] update_INFO_viruslogsize fail : %d", nResult);
        else
            Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolMiscSet::Run] update_INFO_viruslogsize : %u", n);
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] Invalid Virus Log Size : %d", nVirusLogSize);
    }
    if (const unsigned n = SizeOfCode(nEventLogSize); n != 0) {
        nResult = DBAccess()->update_INFO_eventlogsize(n);
        if (nResult != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] update_INFO_eventlogsize fail : %d", nResult);
        else
            Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolMiscSet::Run] update_INFO_eventlogsize : %u", n);
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolMiscSet::Run] Invalid Event Log Size : %d", nEventLogSize);
    }

    // An agent value other than 0 or 1 answers 0 before the file is read, whatever the size
    // updates returned.
    if (nAgentInUse != 0 && nAgentInUse != 1) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Invalid pstMSRQ->nAgentInQ8Use : %d", nAgentInUse);
        return reply(0);
    }
    if (Config() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to get instance for Config");
        return reply(nResult);
    }
    const std::string strInstallPath = Config()->GetInstallPath();
    if (strInstallPath.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to get install path");
        return reply(nResult);
    }
    // The file is replaced through a temporary file and rename(), every other
    // line kept byte for byte; a value is never more than one line.
    const std::string strPath = strInstallPath + DAEMON_CONF_RELATIVE_PATH;
    // The configuration object is loaded, changed, saved and unloaded in that order; every path
    // after a successful LoadConf passes through UnLoadConf.
    CCommonConfig conf;
    int rc = conf.LoadConf(strPath.c_str());
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to load conf file : %s (%d)", strPath.c_str(), rc);
        return reply(nResult);
    }
    char szOld[KOL_USE_VALUE_SIZE] = {};
    // A failed read of the old value is only logged; the new value is still set.
    rc = conf.GetValue("KolUse", szOld, sizeof(szOld));
    if (rc == 0)
        Q8_LOG_EVENT(LOGLV_NORMAL, "GetValue for 'KolUse' : %s", szOld);
    else
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to GetValue for 'KolUse' : %s (%d)", strPath.c_str(), rc);
    // A setting that did not reach the file is not reported as stored.
    bool bStored = true;
    // The file stores the switch as "Yes" or "No", not as the number received.
    const char* szNew = nAgentInUse == 1 ? "Yes" : "No";
    rc = conf.SetValue("KolUse", szNew);
    if (rc == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "SetValue for 'KolUse' : %s", szNew);
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to SetValue for 'KolUse' : %s (%d)", szNew, rc);
        bStored = false;
    }
    // The file is saved even when SetValue failed; either failure makes the reply -1.
    rc = conf.SaveConf(strPath.c_str());
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to SaveConf for 'KolUse' : %s (%d)", strPath.c_str(), rc);
        bStored = false;
    }
    rc = conf.UnLoadConf();
    // An unload failure is logged but does not change the reply.
    if (rc != 0) Q8_LOG_EVENT(LOGLV_ERROR, "failed to unload conf file : %s (%d)", strPath.c_str(), rc);
    // Here the reply ignores the cloud and size results, so a request whose size updates all
    // failed still answers 0 when KolUse was stored.
    return reply(bStored ? 0 : -1);
}
