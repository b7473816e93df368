#include "daemon/scan/send_socket.h"

#include "daemon/core/command_id.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Waits until fd is ready for events; false on time-out or error.
bool WaitReady(int fd, short events, int nTimeoutMs) {
    pollfd pfd{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, nTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) errno = ETIMEDOUT;
    return rc > 0;
}

// One read of at most len bytes once data is there; -1 on time-out or error.
ssize_t ReadSome(int fd, void* buf, size_t len, int nTimeoutMs) {
    if (!WaitReady(fd, POLLIN, nTimeoutMs)) return -1;
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// All of len bytes; 0, or -1 on time-out, a closed peer or an error.
int SendAll(int fd, const void* buf, size_t len, int nTimeoutMs) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        if (!WaitReady(fd, POLLOUT, nTimeoutMs)) return -1;
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

std::string AgentName(int nType) {
    char szName[COMMAND_NAME_SIZE] = {};
    GetAgentCommandName(nType, szName, sizeof(szName) - 1);
    return szName;
}

}  // namespace

CSendSocket::CSendSocket() : m_pConfig(CConfig::GetInstance()), m_pLog(CLog::GetInstance()) {}

CSendSocket::~CSendSocket() { (void)Close(); }

int CSendSocket::Open(const char* szPath) {
    if (m_nFd >= 0 || m_bFailed) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "socket() Error = [%d]", fd);
        return -1;
    }
    m_nFd = fd;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A longer path would be cut and name some other socket: refuse it.
    const size_t nLen = std::strlen(szPath);
    int rc = -1;
    if (nLen <= AGENT_SOCKET_PATH_MAX) {
        std::memcpy(addr.sun_path, szPath, nLen);
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        } while (rc < 0 && errno == EINTR);
    } else {
        errno = ENAMETOOLONG;
    }
    if (rc != 0) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "connect() Error = [%d]", rc);
        return -1;  // the descriptor stays for Close
    }
    // Only root may run the agent: anyone else who took its socket name would
    // be handed the daemon's update requests.
    ucred cred{};
    socklen_t credLen = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != m_serverUid) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "server refused : uid %d pid %d", static_cast<int>(cred.uid),
               static_cast<int>(cred.pid));
        (void)Close();
        return -1;
    }
    return 0;
}

int CSendSocket::Write(_packet* pPacket) {
    if (m_nFd < 0) return -1;
    if (pPacket->size < 0 || pPacket->size > PACKET_MAX_BODY) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "Body size %d out of range", pPacket->size);
        return -1;
    }
    if (SendAll(m_nFd, pPacket, PACKET_HEADER_SIZE, m_nTimeoutMs) != 0) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "write() Error = [%d]", errno);
        return -1;
    }
    if (m_pLog->Enabled(LOGLV_DEBUG)) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Header) start:%c size:%d type:%s]", pPacket->start, pPacket->size,
               AgentName(pPacket->type).c_str());
        Q8_DUMP(LOGCAT_NETWORK, LOGLV_DEBUG, "[Header]", pPacket, static_cast<int>(PACKET_HEADER_SIZE));
    }
    if (pPacket->size > 0 &&
        SendAll(m_nFd, pPacket->body, static_cast<size_t>(pPacket->size), m_nTimeoutMs) != 0) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "write() Error = [%d]", errno);
        return -1;
    }
    Q8_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv size:%d]", pPacket->size);
    Q8_DUMP(LOGCAT_NETWORK, LOGLV_DEBUG, "[Body]", pPacket->body, pPacket->size);
    return 0;
}

void CSendSocket::Fail() {
    (void)Close();
    m_bFailed = true;
}

int CSendSocket::Read(_packet* pPacket) {
    if (m_nFd < 0) return -1;
    // The header may arrive in pieces; only a whole one is a header.
    size_t nGot = 0;
    while (nGot < PACKET_HEADER_SIZE) {
        ssize_t n = ReadSome(m_nFd, reinterpret_cast<char*>(pPacket) + nGot, PACKET_HEADER_SIZE - nGot,
                             m_nTimeoutMs);
        if (n <= 0) {
            Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "read() Error = [%d] after %zu header bytes",
                   n < 0 ? errno : 0, nGot);
            Fail();
            return -1;
        }
        nGot += static_cast<size_t>(n);
    }
    if (m_pLog->Enabled(LOGLV_DEBUG)) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Header) start:%c size:%d type:%s]", pPacket->start, pPacket->size,
               AgentName(pPacket->type).c_str());
        Q8_DUMP(LOGCAT_NETWORK, LOGLV_DEBUG, "(Header)", pPacket, static_cast<int>(PACKET_HEADER_SIZE));
    }
    // After a framing error the rest of the stream cannot be trusted.
    if (pPacket->start != PACKET_START) {
        Q8_LOG(LOGCAT_EVENT, LOGLV_ERROR, "'#' Flag is not started");
        Fail();
        return -1;
    }
    if (pPacket->size <= 0) return 0;
    if (pPacket->size > PACKET_MAX_BODY) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "Body size %d exceeds %d", pPacket->size, PACKET_MAX_BODY);
        Fail();
        return -1;
    }
    const int nSize = pPacket->size;
    int nRead = 0;
    while (nRead < nSize) {
        Q8_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv Rest:%d]", nSize - nRead);
        ssize_t n = ReadSome(m_nFd, pPacket->body + nRead, static_cast<size_t>(nSize - nRead), m_nTimeoutMs);
        Q8_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv size:%d]", static_cast<int>(n));
        if (n <= 0) {
            Fail();
            return -1;
        }
        nRead += static_cast<int>(n);
    }
    Q8_DUMP(LOGCAT_NETWORK, LOGLV_DEBUG, "(Body)", pPacket->body, nSize);
    return 0;
}

int CSendSocket::Close() {
    if (m_nFd >= 0) {
        (void)::close(m_nFd);  // nothing is pending on a socket we only read from last
        m_nFd = -1;
    }
    return 0;
}

int AgentRequest(const char* szPath, int nType, int nTimeoutMs) {
    CSendSocket sock;
    sock.SetTimeoutMs(nTimeoutMs);
    if (sock.Open(szPath) != 0) return -1;
    auto req = std::make_unique<_packet>();
    std::memset(req.get(), 0, sizeof(_packet));
    req->start = PACKET_START;
    req->type = nType;
    req->size = 0;
    if (sock.Write(req.get()) != 0) return -1;
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0, sizeof(_packet));
    if (sock.Read(rep.get()) != 0) return -1;
    // A reply too short to hold the result must not read as "started".
    if (rep->type != nType + 1 || rep->size < 4) return -1;
    return PacketGetInt(rep.get(), 0);
}
