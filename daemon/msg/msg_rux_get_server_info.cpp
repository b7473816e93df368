/*
 * Fills the fixed 217-byte server information reply for request 200. The body is zeroed first, and
 * then each piece is written at its own offset: versions, company and user name, last scan date,
 * real-time state, site key, engine type and port. Any piece that cannot be read leaves its bytes
 * zero, or a fixed fallback value for the int fields. The real-time state is reported only when
 * scanning is available, the system info and real-time rows read, and a supported monitor is found
 * running.
 */
#include "daemon/msg/msg_rux_get_server_info.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/log_mask.h"
#include "daemon/core/proc_util.h"
#include "common/process.h"
#include "daemon/scan/engine.h"

namespace {

// The server information record (217 bytes).
constexpr int32_t RUX_SERVER_INFO_SIZE = 217;
// Each text field is written with at most width - 1 bytes, so its last byte keeps the zero from
// the memset.
constexpr size_t ENGINE_VERSION_OFFSET = 0, ENGINE_VERSION_WIDTH = 16;
// The product version covers bytes 16 to 40. Bytes 41 to 72 are not written here and stay zero.
constexpr size_t PRODUCT_VERSION_OFFSET = 16, PRODUCT_VERSION_WIDTH = 25;
constexpr size_t COMPANY_OFFSET = 73, COMPANY_WIDTH = 32;
constexpr size_t USER_NAME_OFFSET = 105, USER_NAME_WIDTH = 32;
constexpr size_t LAST_SCAN_OFFSET = 137, LAST_SCAN_WIDTH = 32;
constexpr size_t SITE_KEY_OFFSET = 169, SITE_KEY_WIDTH = 32;
// The key is limited to 30 characters, passed to PutText as width 31.
constexpr size_t SITE_KEY_CHARS = 30;
constexpr size_t REALTIME_ON_OFFSET = 201;
constexpr size_t REALTIME_MODE_OFFSET = 205;
constexpr size_t ENGINE_TYPE_OFFSET = 209;
constexpr size_t PORT_OFFSET = 213;

// These are the values placed in the mode field, and MODE_NONE means no running monitor was found.
constexpr int32_t MODE_NONE = -1;
constexpr int32_t MODE_DRIVER = 0;
constexpr int32_t MODE_FANOTIFY = 1;
constexpr int32_t MODE_URGENT_OFF = 2;
// When filemon_urgent_off holds this value, it overrides the stored real-time setting.
constexpr int URGENT_OFF = 2;
// This value is sent when the engine type cannot be read or lies outside -1 to 1.
constexpr int32_t ENGINE_TYPE_UNKNOWN = 10;

constexpr const char* FANOTIFY_MONITOR = "q8fbmond";
constexpr const char* DRIVER_MONITOR = "q8dbmond";

// A null text leaves the field zero. No terminator is written, because the body was zeroed
// beforehand. For example, width 16 with "1.2.3" copies 5 bytes.
void PutText(_packet* pRep, size_t nOffset, size_t nWidth, const char* szText) {
    if (szText == nullptr) return;
    std::memcpy(pRep->body + nOffset, szText, strnlen(szText, nWidth - 1));
}

// A missing name gives an empty string, which never equals "support".
std::string Value(const std::map<std::string, std::string>& map, const char* szName) {
    const auto it = map.find(szName);
    return it == map.end() ? std::string() : it->second;
}

// A monitor runs while its pid file names a process that runs its program of
// the install pConfig names, as root: a pid file outlives a killed monitor, and
// its pid may go to any process, a user's too.
bool MonitorRuns(const char* szName, const CConfig* pConfig) {
    int nPid = 0;
    // A result other than 1 from check_pid_file, or a pid of 0 or 1, counts as not running.
    if (pConfig == nullptr || check_pid_file(szName, &nPid) != 1 || nPid <= 1) return false;
    // The process must run the program at the install path + "/bin/" + szName under the daemon's
    // effective uid.
    return q8::RunsProgramAs(nPid, std::string(pConfig->GetInstallPath()) + "/bin/" + szName, ::geteuid());
}

}  // namespace

// Request 200: the product and server state for the endpoint platform.
int CMsgRuxGetServerInfo::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    PacketSetReply(pRep, pReq->type, RUX_SERVER_INFO_SIZE);
    // The zeroing supplies every text field's terminator and the value of any field skipped below.
    std::memset(pRep->body, 0, RUX_SERVER_INFO_SIZE);
    PutText(pRep, ENGINE_VERSION_OFFSET, ENGINE_VERSION_WIDTH, CEngine::GetInstance()->GetEngineVersion());
    if (Config() != nullptr) {
        PutText(pRep, PRODUCT_VERSION_OFFSET, PRODUCT_VERSION_WIDTH, Config()->GetVersion());
        PutText(pRep, COMPANY_OFFSET, COMPANY_WIDTH, Config()->GetCompany());
        PutText(pRep, USER_NAME_OFFSET, USER_NAME_WIDTH, Config()->GetUserName());
    }
    CDBAccess* pDB = DBAccess();
    char szLastScan[LAST_SCAN_WIDTH] = {};
    if (pDB->select_SERVER_INFO_last_scan_date(szLastScan, sizeof(szLastScan)) == 0) {
        PutText(pRep, LAST_SCAN_OFFSET, LAST_SCAN_WIDTH, szLastScan);
    }

    int32_t nOn = 0;
    int32_t nMode = MODE_NONE;
    bool bAvailable = false;
    (void)pDB->select_scan_available(bAvailable);
    std::map<std::string, std::string> mapSystem;
    if (!bAvailable) {
        // The engine cannot scan: real-time scanning counts as off.
    } else if (pDB->select_SYSTEMINFO_all(mapSystem) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get system info");
    } else {
        const std::string strFanotify = Value(mapSystem, "support_fanotify");
        const std::string strDriver = Value(mapSystem, "support_linux_file_filter_driver_realtime");
        Q8_LOG_EVENT(LOGLV_DEBUG, "fanotify [%s]", strFanotify.c_str());
        Q8_LOG_EVENT(LOGLV_DEBUG, "driver [%s]", strDriver.c_str());
        // A failed read is treated as 0, so it does not force urgent off.
        int nUrgentOff = 0;
        if (pDB->select_NAME_VALUE_Int("info_ex", "filemon_urgent_off", nUrgentOff) != 0) {
            nUrgentOff = 0;
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get filemon_urgent_off");
        } else {
            Q8_LOG_EVENT(LOGLV_DEBUG, "Urgent Off :%d", nUrgentOff);
        }
        REALTIME_CONFIG stRealtime{};
        if (pDB->select_REALTIME(&stRealtime) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get realtime info");
        } else {
            // Both monitors are checked, and when both run, the driver mode is the one reported.
            int32_t nFound = MODE_NONE;
            if (strFanotify == "support" && MonitorRuns(FANOTIFY_MONITOR, Config())) nFound = MODE_FANOTIFY;
            // The driver-based monitor is tested second and wins.
            if (strDriver == "support" && MonitorRuns(DRIVER_MONITOR, Config())) nFound = MODE_DRIVER;
            if (nFound != MODE_NONE) {
                // With urgent off at 2, on is 0 and the mode is 2 even when realtime_on is set.
                // Otherwise on is realtime_on and the mode is the monitor found.
                nOn = nUrgentOff == URGENT_OFF ? 0 : stRealtime.realtime_on;
                nMode = nUrgentOff == URGENT_OFF ? MODE_URGENT_OFF : nFound;
                Q8_LOG_EVENT(LOGLV_DEBUG, "realtime info : [%d, %d]", nOn, nMode);
            }
        }
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "realtime on[%d], mode[%d]", nOn, nMode);
    PacketPutInt(pRep, REALTIME_ON_OFFSET, nOn);
    PacketPutInt(pRep, REALTIME_MODE_OFFSET, nMode);

    // The key is a secret: it goes to the platform, never to a log in clear.
    char szKey[SITE_KEY_WIDTH] = {};
    // When the read fails, the key field stays zero. When it succeeds, at most 30 characters are
    // copied.
    if (pDB->select_KEYINFO("site_auth_key", szKey, sizeof(szKey)) == 0) {
        PutText(pRep, SITE_KEY_OFFSET, SITE_KEY_CHARS + 1, szKey);
    }
    // Only the masked form goes to the log.
    Q8_LOG_EVENT(LOGLV_DEBUG, "site_auth_key [%s]", LogMaskSecret(szKey));

    int nEngineType = ENGINE_TYPE_UNKNOWN;
    if (pDB->select_VUPDATE_EX_engine_type(nEngineType) != 0) {
        nEngineType = ENGINE_TYPE_UNKNOWN;
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get engine type");
    } else if (nEngineType != 0 && nEngineType != 1 && nEngineType != -1) {
        Q8_LOG_EVENT(LOGLV_ERROR, "invalid engine type : %d", nEngineType);
        nEngineType = ENGINE_TYPE_UNKNOWN;
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG, "EngineType : [%d]", nEngineType);
    }
    PacketPutInt(pRep, ENGINE_TYPE_OFFSET, nEngineType);

    int nPort = 0;
    // A port that cannot be read is sent as 0.
    if (pDB->select_SERVER_INFO_port(nPort) != 0) nPort = 0;
    PacketPutInt(pRep, PORT_OFFSET, nPort);
    return 0;
}
