#include "daemon/msg/msg_rux_rearrange_reserve_scan.h"

#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t NAMES_OFFSET = 4;  // after the int32 name count
constexpr char NAME_SEPARATOR = '\x02';

// The names after the count, up to the first NUL or the end of the received
// body, split at every 0x02 with empty pieces dropped.
std::vector<std::string> ListedNames(const _packet* pReq) {
    std::vector<std::string> vecNames;
    const size_t nSize = MsgBodySize(pReq);
    if (nSize <= NAMES_OFFSET) return vecNames;
    std::string_view text(pReq->body + NAMES_OFFSET, nSize - NAMES_OFFSET);
    text = text.substr(0, text.find('\0'));
    while (!text.empty()) {
        const size_t nEnd = text.find(NAME_SEPARATOR);
        const std::string_view piece = text.substr(0, nEnd);
        if (!piece.empty()) vecNames.emplace_back(piece);
        if (nEnd == std::string_view::npos) break;
        text.remove_prefix(nEnd + 1);
    }
    return vecNames;
}

}  // namespace

// Request 224: the platform names the console schedules it still has; every
// other console schedule is deleted with its rows and its resume file. A count
// of 0 or less keeps them all. The reply is 0 in every case.
int CMsgRuxRearrangeReserveScan::Run(_packet* pReq, _packet* pRep) {
    MsgReplyInt(pReq, pRep, 0);
    CDBAccess* pDB = DBAccess();
    std::vector<st_RESERVE> vecSchedules;
    if (pDB->select_RESERVE_list_by_manager(vecSchedules) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to select_RESERVE_list_by_manager");
        return 0;
    }
    if (PacketGetInt(pReq, 0) <= 0) return 0;
    const std::vector<std::string> vecNames = ListedNames(pReq);
    const char* szInstall = Config() != nullptr ? Config()->GetInstallPath() : nullptr;
    for (const st_RESERVE& st : vecSchedules) {
        bool bListed = false;
        for (const std::string& strName : vecNames) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "%s, %s", strName.c_str(), st.name);
            if (strName == st.name) {
                bListed = true;
                break;
            }
        }
        if (bListed) continue;
        RemoveScheduleResumeFile(szInstall, st.no, UnlinkText::Trying, __PRETTY_FUNCTION__);
        if (pDB->delete_RESERVE_no(st.no) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to delete_RESERVE_no_%d", st.no);
        }
    }
    return 0;
}
