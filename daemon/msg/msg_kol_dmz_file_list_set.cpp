#include "daemon/msg/msg_kol_dmz_file_list_set.h"

// Request 312: answers with its 4-byte reply body.
int CMsgKolDmzFileListSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
