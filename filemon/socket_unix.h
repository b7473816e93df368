#pragma once
// The monitor's client socket to q8mdd: a Unix stream connection that reads
// and writes whole _packet frames. The server must run as root (checked on
// every connect); reads and writes time out, so a server that never answers
// cannot hold the monitor's threads for ever.

#include <sys/types.h>

#include <string>

#include "daemon/core/packet.h"

namespace fbmon {

constexpr size_t SOCKET_PATH_MAX = 107;
constexpr int SOCKET_TIMEOUT_SEC_DEFAULT = 30;

class CSocketUnix {
public:
    static CSocketUnix* GetInstance();

    // Connects; 0 or -1. Refuses a server that does not run as the allowed uid.
    int Open(const char* szPath);
    int Close();
    bool IsOpen() const { return m_fd >= 0; }

    ssize_t Read(void* pBuffer, size_t nSize);
    ssize_t Write(const void* pBuffer, size_t nSize);
    // Until nSize bytes came or the peer closed (a short count); -1 on failure.
    ssize_t ReadAll(void* pBuffer, size_t nSize);
    ssize_t WriteAll(const void* pBuffer, size_t nSize);
    // One whole frame: 0, or -1 for a failed read, a wrong start byte, a body
    // size outside 0..20480 or a body cut short.
    int ReadPacketData(_packet* pPacket);
    // After a ReadPacketData that failed: true when the time-out passed before
    // any byte of the frame came, the connection still open (the peer may
    // still answer on it).
    bool LastReadTimedOut() const { return m_bReadTimedOut; }
    int WritePacketData(const _packet* pPacket);

    static void GetType2Name(int nType, char* szOut);

    // Tests: a server running as another uid, shorter time-outs.
    void SetAllowedUid(uid_t uid) { m_allowedUid = uid; }
    void SetTimeout(int nSeconds) { m_nTimeoutSec = nSeconds; }

private:
    int m_fd = -1;
    char m_szPath[SOCKET_PATH_MAX + 1] = {};
    uid_t m_allowedUid = 0;
    int m_nTimeoutSec = SOCKET_TIMEOUT_SEC_DEFAULT;
    // Set by ReadAll: its last failure was the time-out, after this many bytes.
    bool m_bTimedOut = false;
    size_t m_nTimedOutAfter = 0;
    bool m_bReadTimedOut = false;
};

}  // namespace fbmon
