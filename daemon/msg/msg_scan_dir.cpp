#include "daemon/msg/msg_scan_dir.h"

#include <string>

#include "daemon/core/charset.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

namespace {

constexpr size_t SCAN_DIR_TEXT_LIMIT = 19999;

}  // namespace

// Request 9: the recently scanned paths (drained), the state and the progress.
int CMsgScanDir::Run(_packet* pReq, _packet* pRep) {
    CScan* pScan = Scan();
    const CCharsetConverter* pCharset = CCharsetConverter::GetInstance();
    std::string strText;
    int nCount = 0;
    // The scan thread adds no path while the queue is drained.
    pScan->SetScanDirBusy(1);
    std::string strPath;
    while (pScan->PopScanDir(strPath)) {
        std::string strUtf8;
        (void)pCharset->ToUtf8(strPath.c_str(), strUtf8);
        if (strText.size() + strUtf8.size() + 1 > SCAN_DIR_TEXT_LIMIT) break;  // that path is dropped
        if (strUtf8.empty()) continue;
        strText += strUtf8;
        strText += '|';
        ++nCount;
    }
    pScan->ClearScanDir();
    pScan->SetScanDirBusy(0);
    MsgReplyList(pReq, pRep, {nCount, pScan->GetStatus(), pScan->GetProgress()}, strText);
    return 0;
}
