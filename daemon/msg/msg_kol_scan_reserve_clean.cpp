#include "daemon/msg/msg_kol_scan_reserve_clean.h"

#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"

namespace {
constexpr int RESERVE_TYPE_KOL = 2;
}

// Request 114: every console schedule goes, with its rows and resume files;
// the user's own schedules stay. The reply is the deletion's result.
int CMsgKolScanReserveClean::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    Q8_LOG_EVENT(LOGLV_NORMAL, "reserve scan clean all");
    CDBAccess* pDB = DBAccess();
    std::vector<st_RESERVE> vecSchedules;
    // A list that cannot be read only costs the resume files; the rows go all
    // the same.
    if (pDB->select_RESERVE_list_by_manager(vecSchedules) == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "size:%ld", static_cast<long>(vecSchedules.size()));
        const char* szInstall = Config() != nullptr ? Config()->GetInstallPath() : nullptr;
        for (const st_RESERVE& st : vecSchedules) {
            RemoveScheduleResumeFile(szInstall, st.no, UnlinkText::Tryint, __PRETTY_FUNCTION__);
        }
    }
    MsgReplyInt(pReq, pRep, pDB->delete_RESERVE_type(RESERVE_TYPE_KOL));
    return 0;
}
