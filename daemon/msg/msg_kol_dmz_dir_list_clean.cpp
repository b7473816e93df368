#include "daemon/msg/msg_kol_dmz_dir_list_clean.h"

// Request 302: answers with its 4-byte reply body.
int CMsgKolDmzDirListClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
