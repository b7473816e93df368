#include "daemon/msg/msg_filemon_get_scan_available.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"

namespace {

constexpr int32_t REPLY_BODY = 4096;

}  // namespace

// Request 158: byte 0 is scan_vailable of info row 1 (1 while the scan thread
// has a working engine). The reply has no status field, and a 0 read as
// "engine not ready" makes the monitor switch real-time protection off: when
// the flag cannot be read (no database, a lock that outlasted the busy
// handler) the reply has no body at all, which the monitor takes as a failed
// read and keeps what it knew.
int CMsgFileMonGetScanAvailable::Run(_packet* pReq, _packet* pRep) {
    bool bAvailable = false;
    if (m_pDBAccess == nullptr || m_pDBAccess->select_scan_available(bAvailable) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to select_scan_available");
        PacketSetReply(pRep, pReq->type, 0);
        return 0;
    }
    PacketSetReply(pRep, pReq->type, REPLY_BODY);
    pRep->body[0] = bAvailable ? 1 : 0;
    return 0;
}
