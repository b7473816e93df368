#include "daemon/msg/msg_filemon_get_dmz.h"

#include <string>
#include <string_view>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_FAILED = 16;
constexpr size_t LIST_TEXT_MAX = 19999;  // 12 + 19999 stays inside the 20480-byte body

}  // namespace

// Request 142: the use flag and one exclusion list of the requested type, its
// entries joined by '|' (folders) or '/' (extensions, files).
int CMsgFileMonGetDMZ::Run(_packet* pReq, _packet* pRep) {
    const int32_t nType = PacketGetInt(pReq, 0);
    int nUse = 0;
    if (m_pDBAccess == nullptr || m_pDBAccess->select_INFO_dmz_use(nUse) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get dmz use");
        MsgReplyList(pReq, pRep, {STATUS_FAILED, 0, 0}, {});
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "DMZ nType REQ from q8fbmond: %d", nType);
    std::string strList;
    int nCount = 0;
    if (m_pDBAccess->select_DMZ(nType, strList, nCount) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get dmz list : %d", nType);
        MsgReplyList(pReq, pRep, {STATUS_FAILED, 0, 0}, {});
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "DMZ[%d] : %s", nType, strList.c_str());
    const std::string_view text = std::string_view(strList).substr(0, LIST_TEXT_MAX);
    MsgReplyList(pReq, pRep, {STATUS_OK, nUse, nCount}, text);
    return 0;
}
