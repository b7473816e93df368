#include "daemon/msg/msg_cure_start.h"

#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_cure_list.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

namespace {

constexpr int SCAN_OPTION_ROW = 1;

}  // namespace

// Request 17: cures the picked detections of the last job on the scan thread.
int CMsgCureStart::Run(_packet* pReq, _packet* pRep) {
    const SCAN_QUEUE_ITEM itemStart = MakeScanItem(ITEM_CURE_START);
    const SCAN_QUEUE_ITEM itemStop = MakeScanItem(ITEM_CURE_STOP);
    CScan* pScan = Scan();

    auto setUp = pScan->LockSetUp();
    const int nState = pScan->GetStatus();
    if (nState != SCAN_STANDBY) {
        Q8_LOG_EVENT(LOGLV_ERROR, "CURE START ERROR !!!  STATUS NOT SCAN_STANDBY");
        MsgReplyInt(pReq, pRep, nState);
        return 0;
    }
    SCAN_OPTION stOption{};
    stOption.no = SCAN_OPTION_ROW;
    if (DBAccess()->select_SCAN_OPTION(SCAN_OPTION_ROW, &stOption) != 0) {
        // Nothing is queued; the client hears of the failure.
        Q8_LOG_EVENT(LOGLV_ERROR, "CMsgCureStart Failed to read scan option [%d]", SCAN_OPTION_ROW);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    // Every picked detection is cured whatever the stored option says.
    stOption.auto_cure = 1;
    // The detection list the indexes point into stays as the last job left it.
    if (pScan->InitTraverse() != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to Initialize Cure");
        MsgReplyInt(pReq, pRep, pScan->GetStatus());
        return 0;
    }
    // Curing from here on, not when the scan thread takes CURE_START: a job
    // set up in between would clear the detections the indexes point into.
    const int nCure = pScan->CureStart();
    if (nCure != 0) {
        MsgReplyInt(pReq, pRep, nCure);
        return 0;
    }
    (void)pScan->SetScanOption(stOption);
    pScan->PushCommand(itemStart);
    ForEachCureIndex(pReq, [pScan](std::string_view index) {
        if (index.size() > CURE_INDEX_MAX_CHARS) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Cure index too long, not queued [%zu bytes]", index.size());
            return true;
        }
        pScan->PushCommand(MakeScanItem(ITEM_CURE_INDEX, index));
        return true;
    });
    pScan->PushCommand(itemStop);
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
