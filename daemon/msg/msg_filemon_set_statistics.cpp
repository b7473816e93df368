#include "daemon/msg/msg_filemon_set_statistics.h"

#include <string>

#include "daemon/core/hand_over.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/time_util.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t TIME_FIELD = 20;  // "%Y-%m-%d %H:%M:%S" and its terminator
// The monitor's id of the row, after the time; an older monitor sends none.
constexpr size_t HAND_OVER_OFFSET = TIME_FIELD;

}  // namespace

// Request 152: one statistics row with the monitor's detection time, written
// before the reply and once under its id, as the virus-log row of 148 is. Only a real date-time is
// stored: the rows are counted by day, and a text of any other shape would be
// a row no day ever finds.
int CMsgFileMonSetStatistics::Run(_packet* pReq, _packet* pRep) {
    const std::string strTime = MsgFieldText(pReq, 0, TIME_FIELD);
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgFileMonSetStatistics] szTime : %s", strTime.c_str());
    if (strTime.empty() || !CTimeUtil::IsDateTimeText(strTime)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set statistics");
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    CQueuePool* pPool = m_pQueuePool != nullptr ? m_pQueuePool : CQueuePool::GetInstance();
    if (!pPool->WriteStatisticsNow(m_pDBAccess, strTime, PacketGetHandOverId(pReq, HAND_OVER_OFFSET).Text()))
        Q8_LOG_EVENT(LOGLV_ERROR, "Statistics row queued, not written at once : %s", strTime.c_str());
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
