#include "daemon/msg/msg_event_log.h"

#include "daemon/core/log.h"
#include "daemon/core/time_util.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// stEventLogReq: int32 level, char[8] type, char[8] code, then the argument
// text to the end of the body.
constexpr size_t EVENT_TYPE_OFFSET = 4;
constexpr size_t EVENT_CODE_OFFSET = 12;
constexpr size_t EVENT_ARGS_OFFSET = 20;
constexpr size_t EVENT_FIELD_WIDTH = 8;

// The text of a field: at most nWidth bytes from nOffset, within the received
// body, up to the first NUL (the peer need not have sent one).
std::string Field(const _packet* pReq, size_t nOffset, size_t nWidth) {
    const int32_t nRaw = pReq->size;  // a copy: the packed member may be misaligned
    const size_t nSize = static_cast<size_t>(std::clamp<int32_t>(nRaw, 0, PACKET_MAX_BODY));
    if (nOffset >= nSize) return {};
    std::string_view field(pReq->body + nOffset, std::min(nWidth, nSize - nOffset));
    return std::string(field.substr(0, field.find('\0')));
}

}  // namespace

// Request 61: any local client writes one event row; the reply is 0 whatever
// the database answered (its failures are logged there).
int CMsgEventLog::Run(_packet* pReq, _packet* pRep) {
    const int32_t nLevel = PacketGetInt(pReq, 0);
    const std::string strType = Field(pReq, EVENT_TYPE_OFFSET, EVENT_FIELD_WIDTH);
    const std::string strCode = Field(pReq, EVENT_CODE_OFFSET, EVENT_FIELD_WIDTH);
    const std::string strArgs = Field(pReq, EVENT_ARGS_OFFSET, PACKET_MAX_BODY);
    Q8_LOG_EVENT(LOGLV_DEBUG, "eventLog: [%d][%s][%s][%s]", nLevel, strType.c_str(), strCode.c_str(),
                 strArgs.c_str());
    char szTime[TIME_TEXT_SIZE] = "";
    (void)CTimeUtil::GetInstance()->GetCurrentTime(szTime);
    (void)CLog::GetInstance()->DB(nLevel, strType.c_str(), strCode.c_str(), strArgs.c_str(), szTime);
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, 0);
    return 0;
}
