/*
 * Builds the console's 164-byte installation summary: engine and product versions, company, user
 * name, last scan date, and whether real-time scanning is on. The body is zeroed first, and
 * PutText copies each text at most one byte short of its field, so every field stays NUL-ended.
 * Bytes 32 to 63 are never written and stay zero.
 */
#include "daemon/msg/msg_kol_server_info.h"

#include <cstdio>
#include <cstring>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/engine.h"

namespace {

// stKolServerInfoRep (164 bytes).
constexpr int32_t SERVER_INFO_SIZE = 164;
constexpr size_t ENGINE_VERSION_OFFSET = 0, ENGINE_VERSION_WIDTH = 16;
constexpr size_t PRODUCT_VERSION_OFFSET = 16, PRODUCT_VERSION_WIDTH = 16;
constexpr size_t COMPANY_OFFSET = 64, COMPANY_WIDTH = 32;
constexpr size_t USER_NAME_OFFSET = 96, USER_NAME_WIDTH = 32;
constexpr size_t LAST_SCAN_OFFSET = 128, LAST_SCAN_WIDTH = 32;
constexpr size_t REALTIME_ON_OFFSET = 160;

constexpr int SYSTEM_INFO_VALUE_SIZE = 16;

// A text into a zeroed field: at most nWidth - 1 bytes, so it stays NUL-ended.
void PutText(_packet* pRep, size_t nOffset, size_t nWidth, const char* szText) {
    if (szText == nullptr) return;
    // strnlen bounds the copy: a 20-character version in the 16-byte field keeps its first 15
    // characters, and the field's last byte stays zero from the memset in Run.
    std::memcpy(pRep->body + nOffset, szText, strnlen(szText, nWidth - 1));
}

}  // namespace

// Request 112: a short description of the installation for the console.
int CMsgKolServerInfo::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    PacketSetReply(pRep, pReq->type, SERVER_INFO_SIZE);
    std::memset(pRep->body, 0, SERVER_INFO_SIZE);

    PutText(pRep, ENGINE_VERSION_OFFSET, ENGINE_VERSION_WIDTH, CEngine::GetInstance()->GetEngineVersion());
    if (Config() != nullptr) {
        PutText(pRep, PRODUCT_VERSION_OFFSET, PRODUCT_VERSION_WIDTH, Config()->GetVersion());
        PutText(pRep, COMPANY_OFFSET, COMPANY_WIDTH, Config()->GetCompany());
        PutText(pRep, USER_NAME_OFFSET, USER_NAME_WIDTH, Config()->GetUserName());
    }
    CDBAccess* pDB = DBAccess();
    char szLastScan[LAST_SCAN_WIDTH] = {};
    // The date is placed only when the read succeeded; otherwise its field stays empty.
    if (pDB->select_SERVER_INFO_last_scan_date(szLastScan, sizeof(szLastScan)) == 0) {
        PutText(pRep, LAST_SCAN_OFFSET, LAST_SCAN_WIDTH, szLastScan);
    }

    // Real-time scanning counts as on only where the fanotify monitor can run.
    int32_t nRealtimeOn = 0;
    char szFanotify[SYSTEM_INFO_VALUE_SIZE] = {};
    // A failed read, or any value other than "support", leaves 0 in the reply whatever the
    // realtime row holds.
    if (pDB->select_SYSTEMINFO("support_fanotify", szFanotify, sizeof(szFanotify)) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolServerInfo::Run] Failed to get system info");
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolServerInfo::Run] fanotify [%s]", szFanotify);
        if (std::strcmp(szFanotify, "support") == 0) {
            REALTIME_CONFIG stRealtime{};
            if (pDB->select_REALTIME(&stRealtime) != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolServerInfo::Run] Failed to get realtime info");
            } else {
                nRealtimeOn = stRealtime.realtime_on;
                Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolServerInfo::Run] realtime info : [%d]", nRealtimeOn);
            }
        }
    }
    PacketPutInt(pRep, REALTIME_ON_OFFSET, nRealtimeOn);
    return 0;
}
