#include "daemon/msg/msg_scan_start.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"

namespace {

constexpr size_t PATH_LIST_OFFSET = 8;   // after the int32 head and the int32 path count
constexpr size_t PATH_COUNT_OFFSET = 4;
constexpr int SCAN_OPTION_ROW = 1;
constexpr int EVENT_SCAN_START = 18;

}  // namespace

// Request 1: a manual scan of the '|'-ended paths of the body.
int CMsgScanStart::Run(_packet* pReq, _packet* pRep) {
    const SCAN_QUEUE_ITEM itemStart = MakeScanItem(ITEM_SCAN_START);
    const SCAN_QUEUE_ITEM itemEnd = MakeScanItem(ITEM_SCAN_END);
    CScan* pScan = Scan();

    // One set-up at a time: the standby test and every step up to the last
    // queued item happen under the set-up lock.
    auto setUp = pScan->LockSetUp();
    const int nState = pScan->GetStatus();
    if (nState != SCAN_STANDBY) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "CMsgScanStart STATUS NOT SCAN_STANDBY");
        MsgReplyInt(pReq, pRep, nState);
        return 0;
    }
    int nResume = 0;  // a job started here never resumes an earlier one
    const int nInit = pScan->Init(SCAN_KIND_MANUAL, nResume);
    if (nInit != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to Initialize Scan [%02X]", static_cast<unsigned>(nInit));
        MsgReplyInt(pReq, pRep, pScan->GetStatus());
        return 0;
    }
    SCAN_OPTION stOption{};
    stOption.no = SCAN_OPTION_ROW;
    if (DBAccess()->select_SCAN_OPTION(SCAN_OPTION_ROW, &stOption) != 0) {
        // Nothing is queued and the job stays in standby; the client is told.
        Q8_LOG_EVENT(LOGLV_ERROR, "CMsgScanStart Failed to read scan option [%d]", SCAN_OPTION_ROW);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    stOption.resume_use = nResume;
    (void)Log()->Event(EVENT_SCAN_START, {});

    const int nStart = pScan->ScanStart();
    if (nStart != 0) {
        MsgReplyInt(pReq, pRep, nStart);
        return 0;
    }
    (void)pScan->SetScanOption(stOption);
    CScanCount* pCount = CScanCount::GetInstance();
    pScan->PushCommand(itemStart);
    pCount->PushCommand(itemStart);

    // Each '|' ends one path; bytes after the last '|' are not a path.
    const size_t nSize = MsgBodySize(pReq);
    int nPushed = 0;
    size_t nBegin = PATH_LIST_OFFSET;
    for (size_t i = PATH_LIST_OFFSET; i < nSize; ++i) {
        if (pReq->body[i] != '|') continue;
        const std::string_view path(pReq->body + nBegin, i - nBegin);
        nBegin = i + 1;
        const std::string strPath(path.substr(0, path.find('\0')));
        if (strPath.size() > SCAN_PATH_MAX) {
            // Cutting it would scan another path: leave it out.
            Q8_LOG_EVENT(LOGLV_ERROR, "Path too long, not scanned [%zu bytes]", strPath.size());
            continue;
        }
        const SCAN_QUEUE_ITEM itemPath = MakeScanItem(ITEM_SCAN_PATH, strPath);
        pScan->PushCommand(itemPath);
        pCount->PushCommand(itemPath);
        Q8_LOG_EVENT(LOGLV_NORMAL, "Push [%s]", strPath.c_str());
        ++nPushed;
    }
    pScan->PushCommand(itemEnd);
    pCount->PushCommand(itemEnd);
    (void)pCount->ScanCountStart();
    Q8_LOG_EVENT(LOGLV_DEBUG, "Paths pushed [%d] of [%d]", nPushed, PacketGetInt(pReq, PATH_COUNT_OFFSET));
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
