#include "daemon/msg/msg_filemon_set_virus_log.h"

#include <cstring>
#include <string>

#include "daemon/core/db_records.h"
#include "daemon/core/hand_over.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/string_util.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t NAME_OFFSET = 0;
constexpr size_t NAME_FIELD = 1024;
constexpr size_t PATH_OFFSET = 1024;
constexpr size_t PATH_FIELD = 4096;
constexpr size_t STATUS_OFFSET = 5120;
// The monitor's id of the row, after the status; an older monitor sends none.
constexpr size_t HAND_OVER_OFFSET = 5124;
constexpr int32_t SCAN_TYPE_REALTIME = 4;

}  // namespace

// Request 148: one virus-log row of the real-time monitor, written before
// the reply: the monitor lets go of a row once it is answered 0, so a kill of
// the daemon right after must not take it. A database that does not take it
// now gets it through the batch writer. The monitor sends a row again when
// its answer never came, also when the row was written and only the answer
// was lost: the row's id, written with it, keeps it from a second row.
int CMsgFileMonSetVirusLog::Run(_packet* pReq, _packet* pRep) {
    const std::string strName = MsgFieldText(pReq, NAME_OFFSET, NAME_FIELD);
    const std::string strPath = MsgFieldText(pReq, PATH_OFFSET, PATH_FIELD);
    if (strName.empty() || strPath.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set viruslog");
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    // Every path the monitor can name (up to 4095 bytes) gets its row: one
    // longer than the row's field is stored cut, with a mark, never refused.
    const std::string strStored = CutTextWithMark(strPath, sizeof(stScanResult::path) - 1);
    if (strStored.size() != strPath.size())
        Q8_LOG_EVENT(LOGLV_NORMAL, "Virus log path of %zu bytes stored cut : %s", strPath.size(),
                     strStored.c_str());
    stScanResult stResult{};
    stResult.code = PacketGetInt(pReq, STATUS_OFFSET);
    std::memcpy(stResult.name, strName.data(), std::min(strName.size(), sizeof stResult.name - 1));
    std::memcpy(stResult.path, strStored.data(), strStored.size());
    stResult.scan_type = SCAN_TYPE_REALTIME;
    CQueuePool* pPool = m_pQueuePool != nullptr ? m_pQueuePool : CQueuePool::GetInstance();
    if (!pPool->WriteVirusLogNow(m_pDBAccess, stResult, PacketGetHandOverId(pReq, HAND_OVER_OFFSET).Text()))
        Q8_LOG_EVENT(LOGLV_ERROR, "Virus log row queued, not written at once : %s", strStored.c_str());
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
