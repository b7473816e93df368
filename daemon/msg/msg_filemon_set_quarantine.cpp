#include "daemon/msg/msg_filemon_set_quarantine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"
#include "daemon/scan/cure_helper.h"
#include "daemon/scan/quarantine.h"

namespace {

constexpr size_t STATUS_OFFSET = 0;
constexpr size_t NAME_OFFSET = 4;
constexpr size_t NAME_FIELD = 1024;
constexpr size_t PATH_OFFSET = 1028;
constexpr size_t PATH_FIELD = 4096;

}  // namespace

// Request 150: the real-time monitor's quarantine copy of a detected file,
// made before the reply.
int CMsgFileMonSetQuarantine::Run(_packet* pReq, _packet* pRep) {
    const int32_t nStatus = PacketGetInt(pReq, STATUS_OFFSET);
    const std::string strName = MsgFieldText(pReq, NAME_OFFSET, NAME_FIELD);
    const std::string strPath = MsgFieldText(pReq, PATH_OFFSET, PATH_FIELD);
    if (strName.empty() || strPath.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set quarantine");
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    CQuarantine* pQuarantine = m_pQuarantine != nullptr ? m_pQuarantine : CQuarantine::GetInstance();
    // A folder that cannot be made leaves the member empty: the copy then fails.
    (void)pQuarantine->MakeQuarantineDir();
    const int nResult = pQuarantine->CopyFile(strPath.c_str(), strName.c_str(), nStatus, QUAR_TARGET_FILE);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
