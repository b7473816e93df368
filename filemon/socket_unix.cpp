/*
 * Connects a Unix stream socket to a server at a given path and moves whole _packet frames over
 * it. A peer is refused when its credentials do not show the allowed uid. Each frame is a
 * fixed-size header followed by a body whose length the header gives. ReadAll and WriteAll loop
 * over partial transfers. ReadAll also records whether its last failure was the socket time-out,
 * so ReadPacketData can report a time-out that came before any byte of a frame. Open must succeed
 * before any read or write, and the singleton holds the one descriptor.
 */
#include "filemon/socket_unix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filemon/logger.h"

namespace fbmon {
namespace {

struct STypeName {
    int nType;
    const char* szName;
};

// Type numbers mapped to the names GetType2Name writes; any other type has no name here.
constexpr STypeName kTypeNames[] = {
    {140, "COMMAND_FILEMON_GET_REALTIME_CONFIG_REQ"}, {141, "COMMAND_FILEMON_GET_REALTIME_CONFIG_REP"},
    {142, "COMMAND_FILEMON_GET_DMZ_REQ"},             {143, "COMMAND_FILEMON_GET_DMZ_REP"},
    {144, "COMMAND_FILEMON_GET_QUARANTINE_REQ"},      {145, "COMMAND_FILEMON_GET_QUARANTINE_REP"},
    {146, "COMMAND_FILEMON_SET_EVENTLOG_REQ"},        {147, "COMMAND_FILEMON_SET_EVENTLOG_REP"},
    {148, "COMMAND_FILEMON_SET_VIRUSLOG_REQ"},        {149, "COMMAND_FILEMON_SET_VIRUSLOG_REP"},
    {150, "COMMAND_FILEMON_SET_QUARANTINE_REQ"},      {151, "COMMAND_FILEMON_SET_QUARANTINE_REP"},
    {152, "COMMAND_FILEMON_SET_STATISTICS_REQ"},      {153, "COMMAND_FILEMON_SET_STATISTICS_REP"},
    {154, "COMMAND_FILEMON_SET_REALTIME_STATE_REQ"},  {155, "COMMAND_FILEMON_SET_REALTIME_STATE_REP"},
    {156, "COMMAND_FILEMON_GET_ALLOWED_MALWARE_REQ"}, {157, "COMMAND_FILEMON_GET_ALLOWED_MALWARE_REP"},
    {158, "COMMAND_FILEMON_GET_SCAN_AVAILABLE_REQ"},  {159, "COMMAND_FILEMON_GET_SCAN_AVAILABLE_REP"},
    {180, "COMMAND_SYSTEM_INFO_GET_REQ"},             {181, "COMMAND_SYSTEM_INFO_GET_REP"},
};

}  // namespace

CSocketUnix* CSocketUnix::GetInstance() {
    static CSocketUnix socket;
    return &socket;
}

// szOut must hold 128 bytes, since the name is cut to 127 characters plus the NUL. An unknown type
// gives a placeholder name and a log line.
void CSocketUnix::GetType2Name(int nType, char* szOut) {
    if (szOut == nullptr) return;
    for (const STypeName& t : kTypeNames) {
        if (t.nType == nType) {
            std::snprintf(szOut, 128, "%s", t.szName);
            return;
        }
    }
    std::snprintf(szOut, 128, "%s", "Idon'tknowyou");
    FB_LOG(3, "[CSocketUnix::GetType2Name] a requested type is not supported : %d", nType);
}

int CSocketUnix::Open(const char* szPath) {
    const size_t nLength = szPath != nullptr ? std::strlen(szPath) : 0;
    // The limit of 107 leaves room for the NUL in sun_path. A path of 108 characters is refused
    // before the current connection is closed, so that connection stays open.
    if (szPath == nullptr || nLength > SOCKET_PATH_MAX) {
        FB_LOG(3, "[CSocketUnix::Open] Length of socket name is too large (%lu)", static_cast<unsigned long>(nLength));
        return -1;
    }
    (void)Close();
    std::memcpy(m_szPath, szPath, nLength + 1);
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process execs.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FB_LOG(3, "[CSocketUnix::Open] socket fail (%d)", errno);
        return -1;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_szPath, nLength + 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        FB_LOG(3, "[CSocketUnix::Open] connect fail (%d)", errno);
        (void)close(fd);
        return -1;
    }
    // Settings, exclusions and quarantine requests go to this peer: it must be
    // the daemon (root), not whatever bound the path in the shared /tmp.
    ucred cred {};
    socklen_t nCred = sizeof cred;
    // SO_PEERCRED gives the credentials the server had when it listened. Its uid is compared with
    // m_allowedUid, which is 0 unless SetAllowedUid changed it. A failed getsockopt is refused
    // before cred is looked at.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 || cred.uid != m_allowedUid) {
        FB_LOG(3, "[CSocketUnix::Open] server refused: uid %d (%d)", static_cast<int>(cred.uid), errno);
        (void)close(fd);
        return -1;
    }
    // Reads and sends blocked longer than m_nTimeoutSec seconds then fail with EAGAIN or
    // EWOULDBLOCK; a time-out of 0 seconds would mean no time-out.
    const timeval tv {m_nTimeoutSec, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // without them the calls only lose their time-out
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    m_fd = fd;
    return 0;
}

int CSocketUnix::Close() {
    if (m_fd >= 0) {
        (void)close(m_fd);  // nothing is buffered on our side
        m_fd = -1;
    }
    return 0;
}

// A single read, so the count may be shorter than nSize; a whole block needs ReadAll.
ssize_t CSocketUnix::Read(void* pBuffer, size_t nSize) {
    const ssize_t n = read(m_fd, pBuffer, nSize);
    if (n < 0) FB_LOG(3, "[CSocketUnix::Read] read fail (%d)", errno);
    return n;
}

ssize_t CSocketUnix::Write(const void* pBuffer, size_t nSize) {
    const ssize_t n = send(m_fd, pBuffer, nSize, MSG_NOSIGNAL);
    if (n < 0) FB_LOG(3, "[CSocketUnix::Write] write fail (%d)", errno);
    return n;
}

ssize_t CSocketUnix::ReadAll(void* pBuffer, size_t nSize) {
    m_bTimedOut = false;
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = read(m_fd, static_cast<char*>(pBuffer) + nDone, nSize - nDone);
        // A closed peer ends the loop, and the short count is returned rather than -1.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Records how many bytes had come before the time-out. With 0 bytes ReadPacketData
            // reports a time-out; with 3 bytes the stream is out of step and it does not.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_bTimedOut = true;
                m_nTimedOutAfter = nDone;
            }
            FB_LOG(3, "[CSocketUnix::ReadAll] read fail (%d)", errno);
            return -1;
        }
        nDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nDone);
}

ssize_t CSocketUnix::WriteAll(const void* pBuffer, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a process-wide SIGPIPE.
        const ssize_t n = send(m_fd, static_cast<const char*>(pBuffer) + nDone, nSize - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that returns 0 is taken as a failure, so the loop cannot spin without progress.
        if (n <= 0) {
            FB_LOG(3, "[CSocketUnix::WriteAll] write fail (%d)", errno);
            return -1;
        }
        nDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nDone);
}

int CSocketUnix::WritePacketData(const _packet* pPacket) {
    if (WriteAll(pPacket, PACKET_HEADER_SIZE) != static_cast<ssize_t>(PACKET_HEADER_SIZE)) {
        FB_LOG(3, "[CSocketUnix::WritePacketData] WriteAll for header fail");
        return -1;
    }
    char szName[128];
    GetType2Name(pPacket->type, szName);
    const int32_t nSize = pPacket->size;
    // The caller's body length must lie in 0..PACKET_MAX_BODY before any body byte is sent.
    if (nSize < 0 || nSize > PACKET_MAX_BODY ||
        WriteAll(pPacket->body, static_cast<size_t>(nSize)) != static_cast<ssize_t>(nSize)) {
        FB_LOG(3, "[CSocketUnix::WritePacketData] WriteAll for data fail");
        return -1;
    }
    return 0;
}

int CSocketUnix::ReadPacketData(_packet* pPacket) {
    m_bReadTimedOut = false;
    // Whole headers only: a short header leaves the stream out of step.
    if (ReadAll(pPacket, PACKET_HEADER_SIZE) != static_cast<ssize_t>(PACKET_HEADER_SIZE)) {
        // Only a header read that timed out before its first byte counts. A closed peer, another
        // error or a partial header leaves the flag false.
        m_bReadTimedOut = m_bTimedOut && m_nTimedOutAfter == 0;
        FB_LOG(3, "[CSocketUnix::ReadPacketData] ReadAll for header fail");
        return -1;
    }
    char szName[128];
    GetType2Name(pPacket->type, szName);
    // The start byte is checked before the size field is trusted.
    if (pPacket->start != PACKET_START) {
        FB_LOG(3, "[CSocketUnix::ReadPacketData] a sign of header is not match (%c)", pPacket->start);
        return -1;
    }
    const int32_t nSize = pPacket->size;
    // Checked before reading, so the body read never puts more than PACKET_MAX_BODY bytes into
    // pPacket->body.
    if (nSize < 0 || nSize > PACKET_MAX_BODY) {
        FB_LOG(3, "[CSocketUnix::ReadPacketData] body size out of range (%d)", nSize);
        return -1;
    }
    if (ReadAll(pPacket->body, static_cast<size_t>(nSize)) != static_cast<ssize_t>(nSize)) {
        FB_LOG(3, "[CSocketUnix::ReadPacketData] ReadAll for data fail");
        return -1;
    }
    return 0;
}

}  // namespace fbmon
