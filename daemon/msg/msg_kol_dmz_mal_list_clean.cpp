/*
 * Request 314 clears allowed-malware rows by the packet's setter mask; unlike request 120, it can
 * also clear local rows.
 */
#include "daemon/msg/msg_kol_dmz_mal_list_clean.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"

// Request 314: removes allowed-malware rows by setter mask (2 console, 1 local).
int CMsgKolDmzMalListClean::Run(_packet* pReq, _packet* pRep) {
    // The texts fill the error, done, error, done slots of DmzCleanTexts in order: console first,
    // then local.
    static constexpr DmzCleanTexts kTexts = {
        "Cleaning Allowed Malware List of KOL Error (%d)",
        "Allowed Malware List of KOL Cleaned",
        "Cleaning Allowed Malware List of Agent Error (%d)",
        "Allowed Malware List of Agnet Cleaned",
    };
    MsgReplyInt(pReq, pRep,
                KolDmzClean(DBAccess(), DMZ_TYPE_ALLOWED_MALWARE, PacketGetInt(pReq, 0), kTexts, __PRETTY_FUNCTION__));
    return 0;
}
