#include "daemon/msg/msg_kol_dmz_allowed_mal_set.h"

#include <string>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t NAMES_OFFSET = 4;  // after an int32 that is not read
constexpr int ALLOWED_MALWARE_LIMIT = 50;

}  // namespace

// Request 122: allowed-malware names separated by '|', stored as console rows
// within the limit of 50 names of all setters. Room is made by deleting the
// oldest console names first, then the oldest local ones.
//
// Every pass of the room-making loop must delete a row; when one cannot (more
// names than the limit, rows of an unknown setter, a lookup or delete that
// fails) the request answers -1 and inserts nothing, instead of looping.
// Rows deleted before that point stay deleted, as they do when the insert
// itself fails.
int CMsgKolDmzAllowedMalSet::Run(_packet* pReq, _packet* pRep) {
    const std::string strText = MsgBodyText(pReq, NAMES_OFFSET);
    std::vector<std::string> vecNames;
    SplitString(vecNames, strText, "|");
    const int nInsert = static_cast<int>(vecNames.size());
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolDmzAllowedMalSet::Run] Allowed Malware Lists : %s (%d)",
                 strText.c_str(), nInsert);
    const auto reply = [&](int nResult) {
        MsgReplyInt(pReq, pRep, nResult);
        return 0;
    };
    if (nInsert > ALLOWED_MALWARE_LIMIT) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] Too many names : %d (limit %d)", nInsert,
                     ALLOWED_MALWARE_LIMIT);
        return reply(-1);
    }

    CDBAccess* pDB = DBAccess();
    int nRoom = ALLOWED_MALWARE_LIMIT;
    int nPrevAll = -1;
    for (;;) {
        int nAll = 0, nLocal = 0, nConsole = 0;
        const int rc = pDB->select_AllowedMalwareCount(nAll, nLocal, nConsole);
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] select_AllowedMalwareCount Error (%d)", rc);
            nAll = nLocal = nConsole = 0;
        } else {
            Q8_LOG_EVENT(LOGLV_DEBUG,
                         "[CMsgKolDmzAllowedMalSet::Run] Allowed select_AllowedMalwareCount : %d (%d) / %d (%d) / "
                         "%d (%d)",
                         nAll, ALLOWED_MALWARE_LIMIT - nAll, nLocal, ALLOWED_MALWARE_LIMIT - nLocal, nConsole,
                         ALLOWED_MALWARE_LIMIT - nConsole);
        }
        nRoom = ALLOWED_MALWARE_LIMIT - nAll;
        if (nRoom >= nInsert) break;
        // The previous pass deleted a row, yet the count did not drop.
        if (nPrevAll >= 0 && nAll >= nPrevAll) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] No room made : %d of %d", nAll,
                         ALLOWED_MALWARE_LIMIT);
            return reply(-1);
        }
        nPrevAll = nAll;

        bool bDeleted = false;
        const struct {
            int nWhoSet;
            int nCount;
            const char* szName;
        } setters[] = {{DMZ_WHOSET_CONSOLE, nConsole, "Mgmt"}, {DMZ_WHOSET_LOCAL, nLocal, "Web"}};
        for (const auto& s : setters) {
            if (s.nCount <= 0) continue;
            int nNo = 0;
            // No row at all reads as no 0.
            int rcOld = pDB->select_AllowedMalware_oldno(s.nWhoSet, nNo);
            if (rcOld == 0 && nNo <= 0) rcOld = -1;
            if (rcOld != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] select_AllowedMalware_oldno of %s Error (%d)",
                             s.szName, rcOld);
                continue;
            }
            // A failed delete ends the pass: the oldest row stays the one to go.
            const int rcDelete = pDB->delete_AllowedMalware_no(nNo);
            if (rcDelete != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR,
                             "[CMsgKolDmzAllowedMalSet::Run] delete_AllowedMalware_no(%d) of %s Error (%d)", nNo,
                             s.szName, rcDelete);
            } else {
                Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolDmzAllowedMalSet::Run] delete_AllowedMalware_no(%d) of %s )", nNo,
                             s.szName);
                bDeleted = true;
            }
            break;
        }
        if (!bDeleted) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] No room made : %d of %d", nAll,
                         ALLOWED_MALWARE_LIMIT);
            return reply(-1);
        }
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolDmzAllowedMalSet::Run] Break : nLefTotalCount(%d) <-> nCountToInsert(%d)",
                 nRoom, nInsert);

    const int rc = pDB->insert_DMZ(vecNames, DMZ_TYPE_ALLOWED_MALWARE, DMZ_WHOSET_CONSOLE);
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalSet::Run] Inserting Allowed Malware Lists Error (%d)", rc);
        return reply(-1);
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolDmzAllowedMalSet::Run] Allowed Malware Lists Inserted");
    return reply(0);
}
