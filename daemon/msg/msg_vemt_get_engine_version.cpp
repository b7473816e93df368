#include "daemon/msg/msg_vemt_get_engine_version.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr int32_t VERSION_FIELD = 16;  // a longer text is cut, without a NUL

}  // namespace

// Request 408: the engine version as server_info keeps it, 16 bytes (zero
// before any engine ran).
int CMsgVemtGetEngineVersion::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    std::string strVersion;
    if (DBAccess() != nullptr && DBAccess()->select_SERVER_INFO_engine_version(strVersion) == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "select_SERVER_INFO_engine_version : %s", strVersion.c_str());
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "select_SERVER_INFO_engine_version fail");
        strVersion.clear();
    }
    PacketSetReply(pRep, pReq->type, VERSION_FIELD);
    std::memcpy(pRep->body, strVersion.data(), std::min(strVersion.size(), static_cast<size_t>(VERSION_FIELD)));
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");
    return 0;
}
