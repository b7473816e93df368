#include "daemon/msg/msg_kol_dmz_dir_list_set.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

// Request 304: one excluded folder set by the console; the whole body text is the value.
// A value already on the list is stored again.
int CMsgKolDmzDirListSet::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzAddTexts kTexts = {
        "[CMsgKolDmzDirListSet::Run] Requested DMZ Directory : %s",
        "[CMsgKolDmzDirListSet::Run] insert_DMZ : %s (%d)",
        "[CMsgKolDmzDirListSet::Run] DMZ Directory Inserted : %s",
    };
    const int nResult = KolDmzAddOne(DBAccess(), DMZ_TYPE_DIR, MsgBodyText(pReq, 0), kTexts, __PRETTY_FUNCTION__);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
