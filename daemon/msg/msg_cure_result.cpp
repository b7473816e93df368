#include "daemon/msg/msg_cure_result.h"

#include <cstdint>
#include <string>

#include "daemon/msg/msg_cure_list.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

namespace {

constexpr int CURED_BY_REQUEST = 3;
constexpr size_t RESULT_HEADER_SIZE = 4;
// The reply stays within one packet body: the list ends where the next entry
// would not fit.
constexpr size_t RESULT_TEXT_MAX = PACKET_MAX_BODY - RESULT_HEADER_SIZE;

// Leading decimal digits; a text without digits reads as 0; false when the
// number is beyond any index.
bool ReadIndex(std::string_view text, unsigned& nOut) {
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT32_MAX) return false;
    }
    nOut = static_cast<unsigned>(n);
    return true;
}

}  // namespace

// Request 21: which of the listed detections a cure request has cured, up to
// the first one that it has not.
int CMsgCureResult::Run(_packet* pReq, _packet* pRep) {
    CScan* pScan = Scan();
    std::string strText;
    int nCount = 0;
    ForEachCureIndex(pReq, [&](std::string_view index) {
        stScanResult st{};
        unsigned nIndex = 0;
        if (index.size() > CURE_INDEX_MAX_CHARS || !ReadIndex(index, nIndex) || !pScan->GetScanResult(nIndex, st)) {
            return false;
        }
        if (st.status != CURED_BY_REQUEST) return false;
        std::string strEntry(index);
        strEntry += '#';
        if (st.code >= 1 && st.code <= 9) strEntry += static_cast<char>('0' + st.code);
        strEntry += '|';
        if (strText.size() + strEntry.size() > RESULT_TEXT_MAX) return false;
        strText += strEntry;
        ++nCount;
        return true;
    });
    MsgReplyList(pReq, pRep, {nCount}, strText);
    return 0;
}
