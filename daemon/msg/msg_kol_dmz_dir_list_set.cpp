#include "daemon/msg/msg_kol_dmz_dir_list_set.h"

// Request 304: answers with its 4-byte reply body.
int CMsgKolDmzDirListSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
