#include "daemon/msg/msg_filemon_get_quarantine.h"

#include <cstring>

#include "daemon/core/db_access.h"

namespace {

constexpr int QUARANTINE_PATH_BUFFER = 4096;  // at most 4094 characters are read

}  // namespace

// Request 144: the quarantine folder of info row 1 with its terminator; an
// empty text (size 1) when it cannot be read.
int CMsgFileMonGetQuarantine::Run(_packet* pReq, _packet* pRep) {
    char szPath[QUARANTINE_PATH_BUFFER] = "";
    if (m_pDBAccess == nullptr || m_pDBAccess->select_INFO_quarantine_path(1, szPath, sizeof szPath) != 0)
        szPath[0] = '\0';
    const size_t nLength = strnlen(szPath, sizeof szPath - 1);
    std::memcpy(pRep->body, szPath, nLength);
    pRep->body[nLength] = '\0';
    PacketSetReply(pRep, pReq->type, static_cast<int32_t>(nLength + 1));
    return 0;
}
