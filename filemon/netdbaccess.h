#pragma once
// The monitor's client of q8mdd: each request is one frame out and one reply
// frame back on the shared connection, under one request lock so that a reply
// is read by the thread that asked. Any transport or framing fault drops the
// connection (the stream is out of step then); the next request reconnects.
// A reply that does not come within the time-out is the exception: q8mdd
// holds the whole request and answers it in its turn, so the connection stays
// and that answer is read before the next request is written.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/db_records.h"
#include "daemon/core/hand_over.h"
#include "daemon/scan/share/scanned_file.h"
#include "filemon/socket_unix.h"

namespace fbmon {

constexpr const char* NETDB_SOCKET_PATH = "/tmp/.q8mdd.sock";
constexpr int NETDB_FAILED = -1;
constexpr int NETDB_NO_ENTRY = -2;
constexpr int NETDB_STATUS_FAILED = -3;

// What became of a request whose answer did not come within the time-out.
enum class ELateReply {
    ANSWERED,  // it came later, its int32 result 0
    REFUSED,   // it came later, another result
    NONE,      // none will come: the connection ended or was given up first
};

class CNetDBAccess {
public:
    static CNetDBAccess* GetInstance();

    int select_REALTIME_INFO(REALTIME_CONFIG* pst);
    int select_DMZ(int nType, std::vector<std::string>& vecOut);
    int select_INFO_quarantine_path(std::vector<std::string>& vecOut);
    int insert_EVENT_LOG(int nIndex);
    // A row with an id (the backlog's rows) is sent with it, after the row's
    // fields: q8mdd writes a row sent again under the same id once.
    int insert_VIRUS_LOG(const char* szName, const char* szPath, int nStatus, const SHandOverId& id = {});
    // With pFile, the request also names the file's identity, and q8mdd copies
    // only the file at szPath that is still that very file.
    // nHeldFd (0 or more): the descriptor this process holds the file by,
    // one no name leads to any more; q8mdd reads the copy through it.
    int insert_QUARANTINE(const char* szName, const char* szPath, int nStatus, const SScannedFile* pFile = nullptr,
                          int nHeldFd = -1);
    // A statistics row of now, or of the given local time ("%Y-%m-%d %H:%M:%S",
    // a cure whose row waited for q8mdd).
    int insert_STATISTICS();
    int insert_STATISTICS(const char* szTime, const SHandOverId& id = {});
    int update_REALTIME(int nValue);
    int select_AllowedMalwareLists(std::vector<std::string>& vecOut);
    // NETDB_STATUS_FAILED, cOut untouched, when q8mdd could not read the flag.
    int select_INFO_scan_available(unsigned char& cOut);
    int select_SYSTEMINFO(const char* szName, std::string& strOut);

    // True when the calling thread's last request failed because q8mdd could
    // not be reached or gave no fitting answer (so it may never have got it);
    // false after a request that q8mdd answered or that was refused here.
    static bool LastRequestUnreachable();
    // The calling thread's last request when q8mdd took the whole of it and
    // did not answer within the time-out (its id), else 0.
    static uint64_t LastRequestUnanswered();
    // What became of such a request. Its answer is read now when it is still
    // owed (waiting up to the time-out once more); a settled answer is told
    // once.
    ELateReply TakeLateReply(uint64_t nRequest);

    void Disconnect();
    int CheckSocketConnectedIfNotConnect();
    bool IsConnected() const { return m_bConnected; }

    // Tests: another socket path (the default is q8mdd's).
    void SetSocketPath(const std::string& strPath) { m_strPath = strPath; }

private:
    CNetDBAccess();

    // One exchange under the request lock: pReq out, the reply into pRep.
    // The reply must be of type +1 and its body size within [nMin, nMax].
    int Exchange(const char* szTag, _packet* pReq, _packet* pRep, int32_t nMinReply, int32_t nMaxReply);
    // Under the request lock.
    void DisconnectLocked();
    // The answer owed for an earlier request; a failure drops the connection.
    int ReadOwedReplyLocked();
    void SettleLocked(uint64_t nId, ELateReply eReply);

    struct SOwed {
        uint64_t nId = 0;  // 0: no answer owed
        int32_t nReplyType = 0;
    };

    CSocketUnix* m_pSocket;
    std::mutex m_requestLock;  // the connection, the request ids and the owed answer
    bool m_bConnected = false;
    std::string m_strPath = NETDB_SOCKET_PATH;
    uint64_t m_nRequests = 0;
    SOwed m_owed;
    std::mutex m_lateLock;  // innermost: the settled answers
    std::map<uint64_t, ELateReply> m_late;
};

}  // namespace fbmon
