#include "daemon/msg/msg_kol_dmz_file_list_set.h"

#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

// Request 312: one excluded file name set by the console; the whole body text is the value.
// A value already on the list is stored again.
int CMsgKolDmzFileListSet::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzAddTexts kTexts = {
        "[CMsgKolDmzFileListSet::Run] Requested DMZ File : %s",
        "[CMsgKolDmzFileListSet::Run] insert_DMZ : %s (%d)",
        "[CMsgKolDmzFileListSet::Run] DMZ File Inserted : %s",
    };
    const int nResult = KolDmzAddOne(DBAccess(), DMZ_TYPE_FILE, MsgBodyText(pReq, 0), kTexts, __PRETTY_FUNCTION__);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
