#include "daemon/msg/msg_kol_scan_start.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"
#include "daemon/scan/vupdate.h"

namespace {

// Codes of the reply.
constexpr int32_t KOL_SCAN_QUEUED = 0;
constexpr int32_t KOL_SCAN_INIT_FAILED = 1;
constexpr int32_t KOL_SCAN_NO_OPTION = 16;
constexpr int32_t KOL_SCAN_NOT_STANDBY = 32;
constexpr int32_t KOL_SCAN_NOT_AVAILABLE = 33;
constexpr int32_t KOL_SCAN_UPDATING = 48;

constexpr size_t AUTO_CURE_OFFSET = 1048;  // auto_cure of the SCAN_OPTION body
constexpr int SCAN_OPTION_ROW = 1;
constexpr const char* FULL_SCAN_PATH = "/";

constexpr int EVENT_SCAN_NOT_AVAILABLE = 2;
constexpr int EVENT_SCAN_START = 18;
constexpr int EVENT_KOL_SCAN_BUSY = 37;
constexpr int EVENT_KOL_SCAN_UPDATING = 38;

}  // namespace

// Request 100: the console starts a full scan of "/" with the local scan
// options and its own automatic-cure choice.
int CMsgKolScanStart::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    const SCAN_QUEUE_ITEM itemStart = MakeScanItem(ITEM_SCAN_START);
    const SCAN_QUEUE_ITEM itemPath = MakeScanItem(ITEM_SCAN_PATH, FULL_SCAN_PATH);
    const SCAN_QUEUE_ITEM itemEnd = MakeScanItem(ITEM_SCAN_END);

    bool bAvailable = false;  // kept when the row cannot be read
    (void)DBAccess()->select_scan_available(bAvailable);
    if (!bAvailable) {
        (void)Log()->Event(EVENT_SCAN_NOT_AVAILABLE, {});
        Q8_LOG_EVENT(LOGLV_DEBUG, "CMsgKolScanStart SCAN NOT AVAILABLE(need update)");
        MsgReplyInt(pReq, pRep, KOL_SCAN_NOT_AVAILABLE);
        return 0;
    }

    CScan* pScan = Scan();
    // One set-up at a time: from the standby test to the last queued item.
    auto setUp = pScan->LockSetUp();
    if (pScan->GetStatus() != SCAN_STANDBY) {
        (void)Log()->Event(EVENT_KOL_SCAN_BUSY, {});
        Q8_LOG_EVENT(LOGLV_DEBUG, "CMsgKolScanStart STATUS NOT SCAN_STANDBY");
        MsgReplyInt(pReq, pRep, KOL_SCAN_NOT_STANDBY);
        return 0;
    }
    if (CVUpdate::GetInstance()->GetState() != VUPDATE_IDLE) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "CMsgKolScanStart Updating...");
        (void)Log()->Event(EVENT_KOL_SCAN_UPDATING, {});
        MsgReplyInt(pReq, pRep, KOL_SCAN_UPDATING);
        return 0;
    }
    int nResume = 0;  // a console scan never resumes an earlier one
    const int nInit = pScan->Init(SCAN_KIND_MANAGER, nResume);
    if (nInit != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to Initialize Scan [%02X]", static_cast<unsigned>(nInit));
        MsgReplyInt(pReq, pRep, KOL_SCAN_INIT_FAILED);
        return 0;
    }
    if (pScan->ScanStart() != 0) {
        // Only a state change outside the set-up lock could get here.
        (void)Log()->Event(EVENT_KOL_SCAN_BUSY, {});
        MsgReplyInt(pReq, pRep, KOL_SCAN_NOT_STANDBY);
        return 0;
    }

    SCAN_OPTION stOption{};
    stOption.no = SCAN_OPTION_ROW;
    const int nSelect = DBAccess()->select_SCAN_OPTION(SCAN_OPTION_ROW, &stOption);
    if (nSelect != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get scan_option values [%02X]", static_cast<unsigned>(nSelect));
        // Nothing was queued: without this the job would wait in state 2 for a
        // start item that never comes and refuse every later scan.
        pScan->AbandonSetUp();
        MsgReplyInt(pReq, pRep, KOL_SCAN_NO_OPTION);
        return 0;
    }
    stOption.auto_cure = PacketGetInt(pReq, AUTO_CURE_OFFSET);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] szPath : %s", FULL_SCAN_PATH);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nTarget : %d", stOption.target);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nExtensionOn : %d", stOption.extension_on);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] szExtension : %s", stOption.extension);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nCureOption : %d", stOption.cure_option);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nCompressOption : %d", stOption.compress_option);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nCompressUse : %d", stOption.compress_use);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nAutoCure : %d", stOption.auto_cure);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nMoveQuarantine : %d", stOption.move_quarantine);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolScanStart::Run] nCpuUsage : %d", stOption.cpu_usage);

    (void)Log()->Event(EVENT_SCAN_START, {});
    (void)pScan->SetScanOption(stOption);
    CScanCount* pCount = CScanCount::GetInstance();
    for (const SCAN_QUEUE_ITEM* pItem : {&itemStart, &itemPath, &itemEnd}) {
        pScan->PushCommand(*pItem);
        pCount->PushCommand(*pItem);
    }
    (void)pCount->ScanCountStart();
    MsgReplyInt(pReq, pRep, KOL_SCAN_QUEUED);
    return 0;
}
