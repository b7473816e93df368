#include "daemon/msg/msg_filemon_set_quarantine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/escape.h"
#include "common/unique_fd.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"
#include "daemon/scan/cure_helper.h"
#include "daemon/scan/quarantine.h"

namespace {

constexpr size_t STATUS_OFFSET = 0;
constexpr size_t NAME_OFFSET = 4;
constexpr size_t NAME_FIELD = 1024;
constexpr size_t PATH_OFFSET = 1028;
constexpr size_t PATH_FIELD = 4096;
// The file's device and inode (two 64-bit numbers), in requests that carry
// them; the older, shorter request names the file by its path alone.
constexpr size_t IDENTITY_OFFSET = PATH_OFFSET + PATH_FIELD;  // 5124
constexpr size_t IDENTITY_SIZE = 16;
// Then, for a file no name leads to any more, the descriptor (int32) through
// which the monitor holds it: the copy is read from that file.
constexpr size_t HELD_FD_OFFSET = IDENTITY_OFFSET + IDENTITY_SIZE;  // 5140
constexpr size_t HELD_FD_SIZE = 4;

}  // namespace

// Request 150: the real-time monitor's quarantine copy of a detected file,
// made before the reply. With the file's identity, only the file at the path
// that is still that very file is copied (the monitor may see another tree
// than q8mdd does, or the path may lead elsewhere by now); anything else is
// refused and nothing is copied. With a held descriptor as well (a file no
// name leads to), the copy is read from the file the sending process holds
// through it, when that process is root's and the file is the one named by
// the identity; the path is only recorded.
int CMsgFileMonSetQuarantine::Run(_packet* pReq, _packet* pRep) {
    const int32_t nStatus = PacketGetInt(pReq, STATUS_OFFSET);
    const std::string strName = MsgFieldText(pReq, NAME_OFFSET, NAME_FIELD);
    const std::string strPath = MsgFieldText(pReq, PATH_OFFSET, PATH_FIELD);
    SScannedFile file;
    const int32_t nBody = pReq->size;  // a packed field: read by value
    if (nBody >= static_cast<int32_t>(IDENTITY_OFFSET + IDENTITY_SIZE)) {
        uint64_t nIds[2] = {};
        std::memcpy(nIds, pReq->body + IDENTITY_OFFSET, sizeof nIds);
        file = SScannedFile{true, static_cast<dev_t>(nIds[0]), static_cast<ino_t>(nIds[1])};
    }
    // A request cut inside the identity names no file for sure.
    const bool bCutIdentity = nBody > static_cast<int32_t>(IDENTITY_OFFSET) && !file.bKnown;
    // Nor one cut inside the held descriptor.
    const bool bHeld = nBody > static_cast<int32_t>(HELD_FD_OFFSET);
    const bool bCutHeld = bHeld && nBody < static_cast<int32_t>(HELD_FD_OFFSET + HELD_FD_SIZE);
    if (strName.empty() || strPath.empty() || bCutIdentity || bCutHeld) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set quarantine");
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    SHeldFile held;
    if (bHeld) {
        held.nFd = PacketGetInt(pReq, HELD_FD_OFFSET);
        held.nHolder = Peer().nPid;
        held.nHolderFd = Peer().nProcessFd;
        // Only root's process may have root read what it holds; and who that
        // is must be known, as the process itself.
        if (!Peer().bKnown || Peer().nUid != 0 || held.nHolderFd < 0 || held.nFd < 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set quarantine : a held file from a peer not known to be root's (%s)",
                         q8::EscapeName(strPath).c_str());
            MsgReplyInt(pReq, pRep, -1);
            return 0;
        }
        // Refused before the database is asked for anything: a held file
        // that cannot be copied (no longer that file, or recorded in a
        // folder that is not its owner's to name it in) must not keep the
        // requests behind it waiting on a database another holds.
        q8::UniqueFd probe;
        std::string strWhy;
        if (OpenHeldFile(held, file, strPath.c_str(), probe, strWhy) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to set quarantine : %s (%s)", q8::EscapeName(strPath).c_str(),
                         q8::EscapeName(strWhy).c_str());
            MsgReplyInt(pReq, pRep, -1);
            return 0;
        }
    }
    CQuarantine* pQuarantine = m_pQuarantine != nullptr ? m_pQuarantine : CQuarantine::GetInstance();
    // A folder that cannot be made leaves the member empty: the copy then fails.
    (void)pQuarantine->MakeQuarantineDir();
    const int nResult = pQuarantine->CopyFile(strPath.c_str(), strName.c_str(), nStatus, QUAR_TARGET_FILE, file, 0,
                                              nullptr, bHeld ? &held : nullptr);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
