#include "filemon/netdbaccess.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "daemon/core/string_util.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr int32_t REQ_REALTIME_CONFIG = 140;
constexpr int32_t REQ_DMZ = 142;
constexpr int32_t REQ_QUARANTINE_PATH = 144;
constexpr int32_t REQ_EVENT_LOG = 146;
constexpr int32_t REQ_VIRUS_LOG = 148;
constexpr int32_t REQ_QUARANTINE = 150;
constexpr int32_t REQ_STATISTICS = 152;
constexpr int32_t REQ_REALTIME_STATE = 154;
constexpr int32_t REQ_ALLOWED_MALWARE = 156;
constexpr int32_t REQ_SCAN_AVAILABLE = 158;
constexpr int32_t REQ_SYSTEM_INFO = 180;

constexpr size_t NAME_FIELD = 1024;
constexpr size_t PATH_FIELD = 4096;
// Request 150: status, name, path, then the file's device and inode.
constexpr size_t QUARANTINE_IDENTITY_OFFSET = 4 + NAME_FIELD + PATH_FIELD;  // 5124
constexpr size_t QUARANTINE_IDENTITY_SIZE = 16;
// Then the descriptor (int32) this process holds a file by that no name
// leads to any more.
constexpr size_t QUARANTINE_HELD_FD_SIZE = 4;
constexpr size_t SYSTEM_INFO_NAME_FIELD = 64;
constexpr size_t SYSTEM_INFO_NAME_MAX = 62;
constexpr size_t SYSTEM_INFO_VALUE_FIELD = 128;
// "%Y-%m-%d %H:%M:%S", sent with its NUL.
constexpr size_t STATISTICS_TIME_LEN = 19;
constexpr size_t LIST_OFFSET = 12;
// Reply 143: the text holds part of the list, more entries follow.
constexpr int32_t DMZ_STATUS_MORE = 64;
// Parts of one exclusion list read at most (each up to 19,998 bytes).
constexpr int DMZ_PARTS_MAX = 64;
// A list text that fills its whole field (19,999 bytes) was cut where it
// reached the end, maybe inside an entry: q8mdd's parts of whole entries are
// one byte shorter at most.
constexpr size_t DMZ_TEXT_FIELD = 19999;

struct SPackets {
    _packet req;
    _packet rep;
};

std::unique_ptr<SPackets> NewPackets(int32_t nType, int32_t nSize) {
    auto p = std::make_unique<SPackets>();
    std::memset(p.get(), 0, sizeof(SPackets));
    p->req.start = PACKET_START;
    p->req.type = nType;
    p->req.size = nSize;
    return p;
}

int32_t BodyInt(const _packet& p, size_t nOffset) {
    int32_t n = 0;
    const int32_t nBody = p.size;  // a packed field: read by value, never bound to a reference
    if (nOffset + sizeof n <= static_cast<size_t>(std::max<int32_t>(nBody, 0)))
        std::memcpy(&n, p.body + nOffset, sizeof n);
    return n;
}

void PutInt(_packet& p, size_t nOffset, int32_t n) { std::memcpy(p.body + nOffset, &n, sizeof n); }

// A text of the reply body from nOffset, within the received size.
std::string BodyText(const _packet& p, size_t nOffset, size_t nField) {
    const int32_t nBody = p.size;  // a packed field: read by value
    const size_t nSize = static_cast<size_t>(std::max<int32_t>(nBody, 0));
    if (nOffset >= nSize) return {};
    const size_t nMax = std::min(nField, nSize - nOffset);
    return std::string(p.body + nOffset, strnlen(p.body + nOffset, nMax));
}

// Whether the calling thread's last request failed for want of an answer,
// and the id of that request when q8mdd took all of it and its answer is late.
thread_local bool t_bUnreachable = false;
thread_local uint64_t t_nUnanswered = 0;

// What the calling thread learns of a request starts anew with each one.
void NewRequest() {
    t_bUnreachable = false;
    t_nUnanswered = 0;
}

// Late answers settled and not yet asked for, at most. Only the backlog asks,
// for the one row it has in flight; the others age out.
constexpr size_t LATE_REPLIES_KEPT = 16;

}  // namespace

bool CNetDBAccess::LastRequestUnreachable() { return t_bUnreachable; }

uint64_t CNetDBAccess::LastRequestUnanswered() { return t_nUnanswered; }

CNetDBAccess* CNetDBAccess::GetInstance() {
    static CNetDBAccess access;
    return &access;
}

CNetDBAccess::CNetDBAccess() : m_pSocket(CSocketUnix::GetInstance()) {}

void CNetDBAccess::Disconnect() {
    std::lock_guard<std::mutex> lock(m_requestLock);
    DisconnectLocked();
}

void CNetDBAccess::DisconnectLocked() {
    m_pSocket->Close();
    m_bConnected = false;
    // The answer owed on this connection can no longer come.
    if (m_owed.nId != 0) SettleLocked(m_owed.nId, ELateReply::NONE);
    m_owed = {};
}

void CNetDBAccess::SettleLocked(uint64_t nId, ELateReply eReply) {
    std::lock_guard<std::mutex> lock(m_lateLock);
    m_late[nId] = eReply;
    while (m_late.size() > LATE_REPLIES_KEPT) m_late.erase(m_late.begin());
}

int CNetDBAccess::CheckSocketConnectedIfNotConnect() {
    if (m_bConnected) return 0;
    FB_LOG(3, "[CNetDBAccess::CheckSocketConnectedIfNotConnect] Socket is not connected yet");
    if (m_pSocket->Open(m_strPath.c_str()) == 0) {
        m_bConnected = true;
        FB_LOG(8, "[CNetDBAccess::CheckSocketConnectedIfNotConnect] I've got the connection finally ^^");
    } else {
        FB_LOG(3, "[CNetDBAccess::CheckSocketConnectedIfNotConnect] Open fail");
    }
    return 0;
}

int CNetDBAccess::ReadOwedReplyLocked() {
    auto p = std::make_unique<_packet>();
    std::memset(p.get(), 0, sizeof(_packet));
    if (m_pSocket->ReadPacketData(p.get()) != 0) {
        // Twice the time-out without a word: q8mdd is given up on, and what
        // it owes is taken as never coming.
        FB_LOG(3, "[CNetDBAccess] no answer to request %llu : connection given up",
               static_cast<unsigned long long>(m_owed.nId));
        DisconnectLocked();
        return NETDB_FAILED;
    }
    const int32_t nType = p->type;
    if (nType != m_owed.nReplyType) {
        FB_LOG(3, "[CNetDBAccess] late answer to request %llu of type %d, not %d",
               static_cast<unsigned long long>(m_owed.nId), nType, m_owed.nReplyType);
        DisconnectLocked();
        return NETDB_FAILED;
    }
    const int32_t nSize = p->size;
    const bool bDone = nSize >= 4 && BodyInt(*p, 0) == 0;
    FB_LOG(5, "[CNetDBAccess] late answer to request %llu : %s", static_cast<unsigned long long>(m_owed.nId),
           bDone ? "success" : "not success");
    SettleLocked(m_owed.nId, bDone ? ELateReply::ANSWERED : ELateReply::REFUSED);
    m_owed = {};
    return 0;
}

ELateReply CNetDBAccess::TakeLateReply(uint64_t nRequest) {
    std::lock_guard<std::mutex> lock(m_requestLock);
    if (nRequest != 0 && m_owed.nId == nRequest) (void)ReadOwedReplyLocked();
    std::lock_guard<std::mutex> lateLock(m_lateLock);
    const auto it = m_late.find(nRequest);
    // Not settled here (aged out, or never owed): no answer will come for it.
    if (it == m_late.end()) return ELateReply::NONE;
    const ELateReply eReply = it->second;
    m_late.erase(it);
    return eReply;
}

int CNetDBAccess::Exchange(const char* szTag, _packet* pReq, _packet* pRep, int32_t nMinReply, int32_t nMaxReply) {
    // Every failure below leaves it open whether q8mdd got the request.
    t_bUnreachable = true;
    t_nUnanswered = 0;
    (void)CheckSocketConnectedIfNotConnect();
    if (!m_bConnected) {
        FB_LOG(3, "[%s] WritePacketData fail", szTag);
        return NETDB_FAILED;
    }
    // q8mdd answers every request it read, in order: an answer it still owes
    // for an earlier one comes first on the connection.
    if (m_owed.nId != 0 && ReadOwedReplyLocked() != 0) {
        FB_LOG(3, "[%s] WritePacketData fail", szTag);
        return NETDB_FAILED;
    }
    const uint64_t nId = ++m_nRequests;
    if (m_pSocket->WritePacketData(pReq) != 0) {
        FB_LOG(3, "[%s] WritePacketData fail", szTag);
        DisconnectLocked();
        return NETDB_FAILED;
    }
    std::memset(pRep, 0, sizeof(_packet));
    if (m_pSocket->ReadPacketData(pRep) != 0) {
        FB_LOG(3, "[%s] ReadPacketData fail", szTag);
        if (m_pSocket->LastReadTimedOut()) {
            // q8mdd holds the whole request and may still carry it out: the
            // connection stays, and its answer is read before the next
            // request, so that a row is not sent a second time for want of it.
            m_owed = SOwed{nId, pReq->type + 1};
            t_nUnanswered = nId;
            return NETDB_FAILED;
        }
        DisconnectLocked();
        return NETDB_FAILED;
    }
    const int32_t nType = pRep->type;
    const int32_t nSize = pRep->size;
    if (nType != pReq->type + 1) {
        FB_LOG(3, "[%s] invalid header type : %d", szTag, nType);
        // Whatever follows in the stream belongs to some other exchange.
        DisconnectLocked();
        return NETDB_FAILED;
    }
    if (nSize < nMinReply || nSize > nMaxReply) {
        FB_LOG(3, "[%s] invalid body size : %d", szTag, nSize);
        DisconnectLocked();
        return NETDB_FAILED;
    }
    t_bUnreachable = false;
    return 0;
}

int CNetDBAccess::select_REALTIME_INFO(REALTIME_CONFIG* pst) {
    NewRequest();
    if (pst == nullptr) return NETDB_FAILED;
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_REALTIME_CONFIG, 0);
    if (Exchange("select_REALTIME_INFO", &p->req, &p->rep, 0, sizeof(REALTIME_CONFIG)) != 0) return NETDB_FAILED;
    // q8mdd answers a row it could not read with no body: that is a failed
    // read, never a row of zeros that would switch everything off.
    const int32_t nSize = p->rep.size;
    if (nSize != static_cast<int32_t>(sizeof(REALTIME_CONFIG))) {
        FB_LOG(3, "[select_REALTIME_INFO] q8mdd could not read the settings (%d)", nSize);
        return NETDB_STATUS_FAILED;
    }
    std::memcpy(pst, p->rep.body, sizeof(REALTIME_CONFIG));
    return 0;
}

int CNetDBAccess::select_DMZ(int nType, std::vector<std::string>& vecOut) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    FB_LOG(8, "[select_DMZ] type : %d", nType);
    // A list too long for one reply comes in parts of whole entries: status
    // 64 says more follow, asked for from the entry after the last one got.
    std::vector<std::string> vecAll;
    int32_t nFirst = 0;
    for (int nPart = 0;; ++nPart) {
        if (nPart == DMZ_PARTS_MAX) {
            FB_LOG(3, "[select_DMZ] list of more than %d parts", DMZ_PARTS_MAX);
            return NETDB_STATUS_FAILED;
        }
        auto p = NewPackets(REQ_DMZ, 8);
        PutInt(p->req, 0, nType);
        PutInt(p->req, 4, nFirst);
        if (Exchange("select_DMZ", &p->req, &p->rep, LIST_OFFSET, PACKET_MAX_BODY) != 0) return NETDB_FAILED;
        const int32_t nStatus = BodyInt(p->rep, 0);
        if (nStatus != 0 && nStatus != DMZ_STATUS_MORE) {
            FB_LOG(8, "[select_DMZ] select fail : %d", nStatus);
            return NETDB_STATUS_FAILED;
        }
        const int32_t nUse = BodyInt(p->rep, 4);
        const int32_t nCount = BodyInt(p->rep, 8);
        if (nPart == 0 && (nCount <= 0 || nUse != 1)) {
            FB_LOG(8, "[select_DMZ] no entry exists");
            return NETDB_NO_ENTRY;
        }
        if (nType < 1 || nType > 3) return 0;
        const std::string strList = BodyText(p->rep, LIST_OFFSET, PACKET_MAX_BODY);
        std::vector<std::string> vecPieces;
        SplitString(vecPieces, strList, nType == 1 ? "|" : "/");
        // A text that fills its field, or holds another number of entries than
        // it says, may have been cut inside one: no piece of it becomes an
        // exclusion, and the list held stays.
        const size_t nCounted = static_cast<size_t>(std::max<int32_t>(nCount, 0));
        if (strList.size() >= DMZ_TEXT_FIELD || vecPieces.size() != nCounted ||
            (nStatus == DMZ_STATUS_MORE && nCount <= 0)) {
            FB_LOG(3, "[select_DMZ] list of %d entries holds %lu pieces : not taken", nCount,
                   static_cast<unsigned long>(vecPieces.size()));
            return NETDB_STATUS_FAILED;
        }
        for (std::string& s : vecPieces) vecAll.push_back(std::move(s));
        if (nStatus == 0) break;
        nFirst += nCount;
    }
    for (std::string& s : vecAll) {
        FB_LOG(8, nType == 1 ? "[select_DMZ] DMZ Directory : %s" : "[select_DMZ] DMZ File : %s", s.c_str());
        vecOut.push_back(std::move(s));
    }
    return 0;
}

int CNetDBAccess::select_INFO_quarantine_path(std::vector<std::string>& vecOut) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_QUARANTINE_PATH, 0);
    if (Exchange("select_INFO_quarantine_path", &p->req, &p->rep, 1, PATH_FIELD) != 0) return NETDB_FAILED;
    const std::string strPath = BodyText(p->rep, 0, PATH_FIELD);
    if (!strPath.empty()) {
        FB_LOG(8, "[select_INFO_quarantine_path] Quarantine Path : %s", strPath.c_str());
        vecOut.push_back(strPath);
    }
    return 0;
}

int CNetDBAccess::insert_EVENT_LOG(int nIndex) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    FB_LOG(8, "[insert_EVENT_LOG] Log Number : %d", nIndex);
    auto p = NewPackets(REQ_EVENT_LOG, 24);
    PutInt(p->req, 0, nIndex);
    if (Exchange("insert_EVENT_LOG", &p->req, &p->rep, 4, 4) != 0) return NETDB_FAILED;
    if (BodyInt(p->rep, 0) != 0) {
        FB_LOG(3, "[insert_EVENT_LOG] Return Value is not success");
        return NETDB_FAILED;
    }
    return 0;
}

int CNetDBAccess::insert_VIRUS_LOG(const char* szName, const char* szPath, int nStatus, const SHandOverId& id) {
    NewRequest();
    if (szName == nullptr || szPath == nullptr) return NETDB_FAILED;
    const size_t nName = std::strlen(szName), nPath = std::strlen(szPath);
    if (nName > NAME_FIELD - 1) {
        FB_LOG(3, "[insert_VIRUS_LOG] invalid size of Virus Name : '%s'(%d)", szName, static_cast<int>(nName));
        return NETDB_FAILED;
    }
    if (nPath > PATH_FIELD - 1) {
        FB_LOG_NAMED(3, "[insert_VIRUS_LOG] invalid size of File Path: '%s'(%d)", szPath, static_cast<int>(nPath));
        return NETDB_FAILED;
    }
    std::lock_guard<std::mutex> lock(m_requestLock);
    constexpr size_t nFields = NAME_FIELD + PATH_FIELD + 4;
    auto p = NewPackets(REQ_VIRUS_LOG, nFields + (id.Empty() ? 0 : HAND_OVER_ID_SIZE));
    std::memcpy(p->req.body, szName, nName);
    std::memcpy(p->req.body + NAME_FIELD, szPath, nPath);
    PutInt(p->req, NAME_FIELD + PATH_FIELD, nStatus);
    if (!id.Empty()) PacketPutHandOverId(&p->req, nFields, id);
    FB_LOG_NAMED(8, "[insert_VIRUS_LOG]  %s | %s | %d ", szPath, szName, nStatus);
    if (Exchange("insert_VIRUS_LOG", &p->req, &p->rep, 4, 4) != 0) return NETDB_FAILED;
    if (BodyInt(p->rep, 0) != 0) {
        FB_LOG(3, "[insert_VIRUS_LOG] Return Value is not success");
        return NETDB_FAILED;
    }
    return 0;
}

int CNetDBAccess::insert_QUARANTINE(const char* szName, const char* szPath, int nStatus, const SScannedFile* pFile,
                                    int nHeldFd) {
    NewRequest();
    if (szName == nullptr || szPath == nullptr) return NETDB_FAILED;
    const size_t nName = std::strlen(szName), nPath = std::strlen(szPath);
    // Every path the kernel can open fits the field; q8mdd records a path too
    // long for its row cut, and copies the file whatever its length.
    if (nPath > PATH_FIELD - 1) {
        FB_LOG_NAMED(3, "[insert_QUARANTINE] invalid size of File Path: '%s'(%d)", szPath, static_cast<int>(nPath));
        return NETDB_FAILED;
    }
    // The name must keep its terminator inside its field; a cut name would
    // quarantine under another detection.
    if (nName > NAME_FIELD - 1) {
        FB_LOG(3, "[insert_QUARANTINE] invalid size of Virus Name : '%s'(%d)", szName, static_cast<int>(nName));
        return NETDB_FAILED;
    }
    const bool bIdentity = pFile != nullptr && pFile->bKnown;
    // A held file is known to q8mdd by its identity alone.
    if (nHeldFd >= 0 && !bIdentity) {
        FB_LOG_NAMED(3, "[insert_QUARANTINE] a held file without its identity : '%s'", szPath);
        return NETDB_FAILED;
    }
    const bool bHeld = nHeldFd >= 0;
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_QUARANTINE,
                        static_cast<int32_t>(QUARANTINE_IDENTITY_OFFSET + (bIdentity ? QUARANTINE_IDENTITY_SIZE : 0) +
                                             (bHeld ? QUARANTINE_HELD_FD_SIZE : 0)));
    PutInt(p->req, 0, nStatus);
    std::memcpy(p->req.body + 4, szName, nName);
    std::memcpy(p->req.body + 4 + NAME_FIELD, szPath, nPath);
    if (bIdentity) {
        // Device and inode as two 64-bit numbers after the path field; a
        // request without them is the older, shorter one.
        const uint64_t nIds[2] = {static_cast<uint64_t>(pFile->nDev), static_cast<uint64_t>(pFile->nIno)};
        std::memcpy(p->req.body + QUARANTINE_IDENTITY_OFFSET, nIds, sizeof nIds);
    }
    if (bHeld) PutInt(p->req, QUARANTINE_IDENTITY_OFFSET + QUARANTINE_IDENTITY_SIZE, nHeldFd);
    FB_LOG_NAMED(8, "[insert_QUARANTINE] szFilePath : %s", szPath);
    if (Exchange("insert_QUARANTINE", &p->req, &p->rep, 4, 4) != 0) return NETDB_FAILED;
    const int32_t nResult = BodyInt(p->rep, 0);
    if (nResult != 0) {
        FB_LOG(3, "[insert_QUARANTINE] Return Value is not success : %d", nResult);
        return NETDB_FAILED;
    }
    return 0;
}

int CNetDBAccess::insert_STATISTICS() {
    NewRequest();
    char szTime[20] = {};
    if (CDateTime::GetInstance()->GetLocalTimeYYYYMMDDHH24MISS(szTime) != 0) {
        FB_LOG(3, "[insert_STATISTICS] GetLocalTimeYYYYMMDDHH24MISS fail");
        return NETDB_FAILED;
    }
    return insert_STATISTICS(szTime);
}

int CNetDBAccess::insert_STATISTICS(const char* szTime, const SHandOverId& id) {
    NewRequest();
    if (szTime == nullptr || std::strlen(szTime) != STATISTICS_TIME_LEN) {
        FB_LOG(3, "[insert_STATISTICS] invalid time : '%s'", szTime != nullptr ? szTime : "");
        return NETDB_FAILED;
    }
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_STATISTICS, STATISTICS_TIME_LEN + 1 + (id.Empty() ? 0 : HAND_OVER_ID_SIZE));
    std::memcpy(p->req.body, szTime, STATISTICS_TIME_LEN);
    if (!id.Empty()) PacketPutHandOverId(&p->req, STATISTICS_TIME_LEN + 1, id);
    FB_LOG(8, "[insert_STATISTICS] szTime : %s", szTime);
    if (Exchange("insert_STATISTICS", &p->req, &p->rep, 4, 4) != 0) return NETDB_FAILED;
    if (BodyInt(p->rep, 0) != 0) {
        FB_LOG(3, "[insert_STATISTICS] Return Value is not success");
        return NETDB_FAILED;
    }
    return 0;
}

int CNetDBAccess::update_REALTIME(int nValue) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    FB_LOG(8, "[update_REALTIME] RealTimeState : %d", nValue);
    auto p = NewPackets(REQ_REALTIME_STATE, 4);
    PutInt(p->req, 0, nValue);
    if (Exchange("update_REALTIME", &p->req, &p->rep, 4, 4) != 0) return NETDB_FAILED;
    if (BodyInt(p->rep, 0) != 0) {
        FB_LOG(3, "[update_REALTIME] Return Value is not success");
        return NETDB_FAILED;
    }
    return 0;
}

int CNetDBAccess::select_AllowedMalwareLists(std::vector<std::string>& vecOut) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_ALLOWED_MALWARE, 0);
    if (Exchange("select_AllowedMalwareLists", &p->req, &p->rep, LIST_OFFSET, PACKET_MAX_BODY) != 0)
        return NETDB_FAILED;
    const int32_t nStatus = BodyInt(p->rep, 0);
    if (nStatus != 0) {
        FB_LOG(3, "[select_AllowedMalwareLists] select fail : %d", nStatus);
        return NETDB_STATUS_FAILED;
    }
    if (BodyInt(p->rep, 4) == 0) {
        FB_LOG(8, "[select_AllowedMalwareLists] dmz use is not set");
        return 0;
    }
    if (BodyInt(p->rep, 8) == 0) {
        FB_LOG(8, "[select_AllowedMalwareLists] no entry exists");
        return 0;
    }
    const std::string strList = BodyText(p->rep, LIST_OFFSET, PACKET_MAX_BODY);
    std::vector<std::string> vecNames;
    SplitString(vecNames, strList, "|");
    for (std::string& s : vecNames) {
        FB_LOG(8, "[select_AllowedMalwareLists] Allowed Malware : %s", s.c_str());
        vecOut.push_back(std::move(s));
    }
    return 0;
}

int CNetDBAccess::select_INFO_scan_available(unsigned char& cOut) {
    NewRequest();
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto p = NewPackets(REQ_SCAN_AVAILABLE, 0);
    if (Exchange("select_INFO_scan_available", &p->req, &p->rep, 0, PACKET_MAX_BODY) != 0) return NETDB_FAILED;
    // q8mdd answers a flag it could not read with no body: no answer, never
    // "not available", and the caller keeps what it knew.
    const int32_t nSize = p->rep.size;
    if (nSize == 0) {
        FB_LOG(3, "[select_INFO_scan_available] q8mdd could not read the engine state");
        return NETDB_STATUS_FAILED;
    }
    cOut = static_cast<unsigned char>(p->rep.body[0]);
    FB_LOG(5, "[select_INFO_scan_available] bAvailable : %s", cOut != 0 ? "true" : "false");
    return 0;
}

int CNetDBAccess::select_SYSTEMINFO(const char* szName, std::string& strOut) {
    NewRequest();
    if (szName == nullptr) return NETDB_FAILED;
    std::lock_guard<std::mutex> lock(m_requestLock);
    const size_t nName = std::strlen(szName);
    if (nName > SYSTEM_INFO_NAME_MAX) {
        FB_LOG(3, "[select_SYSTEMINFO] requested key size is larger than allowed : %s ( %lu)", szName,
               static_cast<unsigned long>(nName));
        return NETDB_FAILED;
    }
    auto p = NewPackets(REQ_SYSTEM_INFO, SYSTEM_INFO_NAME_FIELD);
    std::memcpy(p->req.body, szName, nName);
    if (Exchange("select_SYSTEMINFO", &p->req, &p->rep, 4 + SYSTEM_INFO_VALUE_FIELD, 4 + SYSTEM_INFO_VALUE_FIELD) != 0)
        return NETDB_FAILED;
    const int32_t nResult = BodyInt(p->rep, 0);
    if (nResult != 0) {
        FB_LOG(3, "[select_SYSTEMINFO] Return Value is not success : %d", nResult);
        return NETDB_STATUS_FAILED;
    }
    strOut = BodyText(p->rep, 4, SYSTEM_INFO_VALUE_FIELD - 1);
    return 0;
}

}  // namespace fbmon
