/*
 * Request 306 answers with KolDmzClean's result for extension rows, with the mask read from the
 * packet's first int.
 */
#include "daemon/msg/msg_kol_dmz_ext_list_clean.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"

// Request 306: removes excluded-extension rows by setter mask (2 console, 1 local).
int CMsgKolDmzExtListClean::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzCleanTexts kTexts = {
        "Deleting Dmz Ext List of KOL Error (%d)",
        "Dmz Ext List of KOL Cleaned",
        "Deleting Dmz Ext List of Agent Error (%d)",
        "Dmz Ext List of Agent Cleaned",
    };
    // A mask with neither bit 1 nor bit 2, such as 4, touches no row and still answers 0.
    MsgReplyInt(pReq, pRep, KolDmzClean(DBAccess(), DMZ_TYPE_EXT, PacketGetInt(pReq, 0), kTexts, __PRETTY_FUNCTION__));
    return 0;
}
