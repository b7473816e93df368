#include "daemon/msg/msg_kol_dmz_mal_list_set.h"

#include <string>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

// Request 316: allowed-malware names separated by '|', stored as console rows
// without the 50-name limit of request 122. A failed insert keeps the names
// inserted before it.
int CMsgKolDmzMalListSet::Run(_packet* pReq, _packet* pRep) {
    const std::string strText = MsgBodyText(pReq, 0);
    std::vector<std::string> vecNames;
    SplitString(vecNames, strText, "|");
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolDmzMalListSet::Run] Requested Allowed Malware Lists : %s (%zu)",
                 strText.c_str(), vecNames.size());
    const int rc = DBAccess()->insert_DMZ(vecNames, DMZ_TYPE_ALLOWED_MALWARE, DMZ_WHOSET_CONSOLE);
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzMalListSet::Run] insert_DMZ : %s (%d)", strText.c_str(), rc);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolDmzMalListSet::Run] Allowed Malware Lists Inserted : %s", strText.c_str());
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
