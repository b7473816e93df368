#include "daemon/msg/msg_kol_dmz_file_list_clean.h"

// Request 310: answers with its 4-byte reply body.
int CMsgKolDmzFileListClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
