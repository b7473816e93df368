/*
 * Answers the console's request to start an update. Run refuses while a scan is not on standby or
 * an update is not idle, then checks the update type and hands the start to
 * CVUpdate::PrepareAndStart. That call reports whether the updater was idle, the init result and
 * the start result, and Run maps these to one reply code and an event. The state tests are
 * repeated there, so a start that arrives in between is still caught.
 */
#include "daemon/msg/msg_kol_vupdate_start.h"

#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/vupdate.h"

namespace {

// Codes of the reply.
constexpr int32_t KOL_UPDATE_REQUESTED = 0;
constexpr int32_t KOL_UPDATE_BAD_TYPE = 2;
constexpr int32_t KOL_UPDATE_SCANNING = 32;
constexpr int32_t KOL_UPDATE_UPDATING = 48;
constexpr int32_t KOL_UPDATE_INIT_FAILED = 49;

constexpr int32_t UPDATE_TYPE_ENGINE_AND_PATCH = 0;
constexpr int32_t UPDATE_TYPE_ENGINE_ONLY = 1;

constexpr int EVENT_UPDATE_FAILED = 11;
constexpr int EVENT_UPDATE_SCAN_BUSY = 16;
constexpr int EVENT_UPDATE_NOT_IDLE = 17;
constexpr int EVENT_KOL_UPDATE_SCANNING = 39;
constexpr int EVENT_KOL_UPDATE_UPDATING = 40;

}  // namespace

// Request 104: the console asks for an update of the engine, or of the engine
// and the patch.
int CMsgKolVUpdateStart::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    CVUpdate* pUpdate = CVUpdate::GetInstance();
    // Tested before the update state, so a request during a scan gets 32 even if an update is also
    // running.
    if (Scan()->GetStatus() != SCAN_STANDBY) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Scanning...");
        (void)Log()->Event(EVENT_KOL_UPDATE_SCANNING, {});
        MsgReplyInt(pReq, pRep, KOL_UPDATE_SCANNING);
        return 0;
    }
    if (pUpdate->GetState() != VUPDATE_IDLE) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Updating...");
        (void)Log()->Event(EVENT_KOL_UPDATE_UPDATING, {});
        MsgReplyInt(pReq, pRep, KOL_UPDATE_UPDATING);
        return 0;
    }
    // The type is the first 4 bytes of the body; only 0 and 1 are accepted, and any other value is
    // answered with 2 and starts nothing.
    const int32_t nType = PacketGetInt(pReq, 0);
    if (nType == UPDATE_TYPE_ENGINE_AND_PATCH) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "KOL Update Command - Updatetype : engine + patch");
    } else if (nType == UPDATE_TYPE_ENGINE_ONLY) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "KOL Update Command - Updatetype : engine only");
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG, "KOL Update Command - Updatetype : Invalid updatetype.");
        MsgReplyInt(pReq, pRep, KOL_UPDATE_BAD_TYPE);
        return 0;
    }
    // The preparation and the start are one step: no other start can come
    // between them.
    const VUpdateRequest request =
        pUpdate->PrepareAndStart(VUPDATE_KIND_CONSOLE, nType == UPDATE_TYPE_ENGINE_ONLY ? 1 : 0);
    // Stays 0 when the updater was idle, init returned 0, and the start result is neither
    // VUPDATE_START_SCAN_BUSY nor VUPDATE_START_NOT_IDLE.
    int32_t nReply = KOL_UPDATE_REQUESTED;
    if (!request.bIdle) {
        // Another start came between the test above and this one.
        (void)Log()->Event(EVENT_UPDATE_NOT_IDLE, {});
        nReply = KOL_UPDATE_UPDATING;
    } else if (request.nInit != 0) {
        (void)Log()->Event(EVENT_UPDATE_FAILED, {});
        nReply = KOL_UPDATE_INIT_FAILED;
    } else if (request.nStart == VUPDATE_START_SCAN_BUSY) {
        (void)Log()->Event(EVENT_UPDATE_SCAN_BUSY, {});
        nReply = KOL_UPDATE_SCANNING;
    } else if (request.nStart == VUPDATE_START_NOT_IDLE) {
        (void)Log()->Event(EVENT_UPDATE_NOT_IDLE, {});
        nReply = KOL_UPDATE_UPDATING;
    }
    MsgReplyInt(pReq, pRep, nReply);
    return 0;
}
