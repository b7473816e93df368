/*
 * Request 310 clears excluded-file rows through KolDmzClean, with the setter mask taken from the
 * first int of the packet.
 */
#include "daemon/msg/msg_kol_dmz_file_list_clean.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"

// Request 310: removes excluded-file rows by setter mask (2 console, 1 local).
int CMsgKolDmzFileListClean::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzCleanTexts kTexts = {
        "Deleting Dmz File List of KOL Error (%d)",
        "Dmz File List of KOL Cleaned",
        "Deleting Dmz File List of Agent Error (%d)",
        "Dmz File List of Agent Cleaned",
    };
    // With mask 3, a failed console delete answers -1 before any local row is touched.
    MsgReplyInt(pReq, pRep, KolDmzClean(DBAccess(), DMZ_TYPE_FILE, PacketGetInt(pReq, 0), kTexts, __PRETTY_FUNCTION__));
    return 0;
}
