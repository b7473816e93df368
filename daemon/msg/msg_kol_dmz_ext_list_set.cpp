#include "daemon/msg/msg_kol_dmz_ext_list_set.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

// Request 308: one excluded extension set by the console; the whole body text is the value.
// A value already on the list is stored again.
int CMsgKolDmzExtListSet::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzAddTexts kTexts = {
        "[CMsgKolDmzExtListSet::Run] Requested DMZ Extension : %s",
        "[CMsgKolDmzExtListSet::Run] insert_DMZ : %s (%d)",
        "[CMsgKolDmzExtListSet::Run] DMZ Extension Inserted : %s",
    };
    const int nResult = KolDmzAddOne(DBAccess(), DMZ_TYPE_EXT, MsgBodyText(pReq, 0), kTexts, __PRETTY_FUNCTION__);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
