#include "daemon/msg/msg_scan_result.h"

#include <string>

#include "daemon/core/charset.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

namespace {

constexpr size_t RESULT_TEXT_LIMIT = 20000;  // no entry is begun past this
constexpr size_t RESULT_HEADER_SIZE = 12;
// The whole reply stays within the body: an entry that would not fit ends the
// list there, and the client asks again from that index.
constexpr size_t RESULT_TEXT_MAX = PACKET_MAX_BODY - RESULT_HEADER_SIZE;

}  // namespace

// Request 13: the detections of the current job from the requested index.
int CMsgScanResult::Run(_packet* pReq, _packet* pRep) {
    CScan* pScan = Scan();
    const CCharsetConverter* pCharset = CCharsetConverter::GetInstance();
    const int32_t nFirst = PacketGetInt(pReq, 0);
    const int nTotal = pScan->GetScanResultCount();
    std::string strText;
    int nCount = 0;
    for (int i = nFirst < 0 ? nTotal : nFirst; i < nTotal && strText.size() <= RESULT_TEXT_LIMIT; ++i) {
        stScanResult st{};
        if (!pScan->GetScanResult(static_cast<unsigned>(i), st)) break;
        if (st.status != 2) break;
        st.name[sizeof(st.name) - 1] = '\0';
        st.path[sizeof(st.path) - 1] = '\0';
        std::string strPath;
        (void)pCharset->ToUtf8(st.path, strPath);
        std::string strEntry = std::to_string(i) + "#";
        if (st.code >= 1 && st.code <= 9) strEntry += static_cast<char>('0' + st.code);
        strEntry += "#";
        strEntry += st.name;
        strEntry += "#";
        strEntry += strPath;
        strEntry += "|";
        if (strText.size() + strEntry.size() > RESULT_TEXT_MAX) break;
        strText += strEntry;
        ++nCount;
    }
    MsgReplyList(pReq, pRep, {pScan->GetInfectedCount(), pScan->GetRepairedCount(), nCount}, strText);
    return 0;
}
