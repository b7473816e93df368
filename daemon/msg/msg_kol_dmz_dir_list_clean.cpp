/*
 * Request 302 passes the packet's first int to KolDmzClean as the setter mask for folder rows.
 */
#include "daemon/msg/msg_kol_dmz_dir_list_clean.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"

// Request 302: removes excluded-folder rows by setter mask (2 console, 1 local).
int CMsgKolDmzDirListClean::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzCleanTexts kTexts = {
        "Deleting Dmz Dir List of KOL Error (%d)",
        "Dmz Dir List of KOL Cleaned",
        "Deleting Dmz Dir List of Agent Error (%d)",
        "Dmz Dir List of Agent Cleaned",
    };
    // Mask 3 deletes console rows, then local ones; mask 0 deletes nothing and answers 0.
    MsgReplyInt(pReq, pRep, KolDmzClean(DBAccess(), DMZ_TYPE_DIR, PacketGetInt(pReq, 0), kTexts, __PRETTY_FUNCTION__));
    return 0;
}
