#include "daemon/msg/msg_vupdate_file.h"

// Request 37: answers with its 16-byte reply body.
int CMsgVUpdateFile::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 16);
    return 0;
}
