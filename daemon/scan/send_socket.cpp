#include "daemon/scan/send_socket.h"

#include "daemon/core/command_id.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

void CSendSocket::SetError(const std::string& strWhy, bool bErrno) {
    m_strError = bErrno ? strWhy + ": " + std::strerror(errno) : strWhy;
}

int CSendSocket::Open(const char* szPath) {
    if (m_nFd >= 0 || m_bFailed) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError("no socket");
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
        // A connect waits while the agent's queue of connections is full (it
        // is stopped or hung, and clients that gave up on it are still
        // queued): no longer than for an answer.
        const timeval tv{m_nTimeoutMs / 1000, (m_nTimeoutMs % 1000) * 1000};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        } while (rc < 0 && errno == EINTR);
    } else {
        errno = ENAMETOOLONG;
    }
    if (rc != 0) {
        if (errno == EAGAIN) {
            SetError(std::string("the agent at ") + szPath + " did not take the connection within " +
                         std::to_string(m_nTimeoutMs / 1000) + " s (it is stopped or hung)",
                     false);
        } else {
            // No socket at the name, or none that listens: no agent runs.
            SetError(std::string("no agent takes connections at ") + szPath);
        }
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "connect() Error = [%d]", rc);
        return -1;  // the descriptor stays for Close
    }
    // Only root may run the agent: anyone else who took its socket name would
    // be handed the daemon's update requests.
    ucred cred{};
    socklen_t credLen = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != m_serverUid) {
        SetError(std::string(szPath) + " is held by uid " + std::to_string(cred.uid) + " (pid " +
                     std::to_string(cred.pid) + "), not by root's agent: nothing was sent",
                 false);
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "server refused : uid %d pid %d", static_cast<int>(cred.uid),
               static_cast<int>(cred.pid));
        (void)Close();
        return -1;
    }
    return 0;
}

int CSendSocket::Write(_packet* pPacket) {
    if (m_nFd < 0) {
        SetError("not connected", false);
        return -1;
    }
    if (pPacket->size < 0 || pPacket->size > PACKET_MAX_BODY) {
        SetError("body size " + std::to_string(pPacket->size) + " out of range", false);
        Q8_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "Body size %d out of range", pPacket->size);
        return -1;
    }
    if (SendAll(m_nFd, pPacket, PACKET_HEADER_SIZE, m_nTimeoutMs) != 0) {
        SetError("the request could not be sent");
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
        SetError("the request could not be sent");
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
    if (m_nFd < 0) {
        SetError("not connected", false);
        return -1;
    }
    // The header may arrive in pieces; only a whole one is a header.
    size_t nGot = 0;
    while (nGot < PACKET_HEADER_SIZE) {
        ssize_t n = ReadSome(m_nFd, reinterpret_cast<char*>(pPacket) + nGot, PACKET_HEADER_SIZE - nGot,
                             m_nTimeoutMs);
        if (n <= 0) {
            if (n == 0) {
                // An agent whose client slots are all held closes a connection it cannot take.
                SetError("the agent closed the connection unanswered", false);
            } else if (errno == ETIMEDOUT) {
                SetError("the agent did not answer within " + std::to_string(m_nTimeoutMs / 1000) + " s", false);
            } else {
                SetError("the answer could not be read");
            }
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
        SetError("the agent's answer is no frame", false);
        Q8_LOG(LOGCAT_EVENT, LOGLV_ERROR, "'#' Flag is not started");
        Fail();
        return -1;
    }
    if (pPacket->size <= 0) return 0;
    if (pPacket->size > PACKET_MAX_BODY) {
        SetError("the agent's answer is no frame", false);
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
            SetError(n == 0 ? "the agent closed the connection within its answer" : "the answer could not be read",
                     n != 0);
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

namespace {

// A request of type nType to the agent, its body the int32 nBody when
// bBody.
std::unique_ptr<_packet> AgentPacket(int nType, bool bBody = false, int32_t nBody = 0) {
    auto pkt = std::make_unique<_packet>();
    std::memset(pkt.get(), 0, sizeof(_packet));
    pkt->start = PACKET_START;
    pkt->type = nType;
    pkt->size = 0;
    if (bBody) {
        PacketPutInt(pkt.get(), 0, nBody);
        pkt->size = 4;
    }
    return pkt;
}

// The why an answer of the agent carries after its result, bounded and
// printable; "" when it carries none.
std::string AnswerWhy(const _packet* pRep) {
    const int32_t nSize = pRep->size;
    if (nSize <= 4) return "";
    const size_t nText = std::min<size_t>(static_cast<size_t>(nSize) - 4, AGENT_COPY_WHY_MAX);
    std::string strWhy(pRep->body + 4, strnlen(pRep->body + 4, nText));
    for (char& c : strWhy) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return strWhy;
}

}  // namespace

int AgentRequest(const char* szPath, int nType, int nTimeoutMs, std::string* pWhy) {
    CSendSocket sock;
    sock.SetTimeoutMs(nTimeoutMs);
    auto req = AgentPacket(nType);
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0, sizeof(_packet));
    if (sock.Open(szPath) != 0 || sock.Write(req.get()) != 0 || sock.Read(rep.get()) != 0) {
        if (pWhy != nullptr) *pWhy = sock.Error();
        return -1;
    }
    // A reply too short to hold the result must not read as "started".
    if (rep->type != nType + 1 || rep->size < 4) {
        if (pWhy != nullptr) *pWhy = "the agent's answer is not one to request " + std::to_string(nType);
        return -1;
    }
    const int nResult = PacketGetInt(rep.get(), 0);
    if (nResult == -1 && pWhy != nullptr) {
        *pWhy = AnswerWhy(rep.get());
        if (pWhy->empty()) *pWhy = "the agent could not start the downloader (see agent.log)";
    }
    return nResult;
}

EAgentCopy AgentHandOver(const char* szPath, std::string& strWhy, int nTimeoutMs) {
    strWhy.clear();
    CSendSocket sock;
    sock.SetTimeoutMs(nTimeoutMs);
    auto req = AgentPacket(COMMAND_VUPDATE_START_DOVRIN_COPY_REQ);
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0, sizeof(_packet));
    if (sock.Open(szPath) != 0 || sock.Write(req.get()) != 0 || sock.Read(rep.get()) != 0) {
        strWhy = sock.Error();
        return EAgentCopy::kNotTaken;
    }
    if (rep->type != COMMAND_VUPDATE_START_DOVRIN_COPY_REQ + 1 || rep->size < 4) {
        strWhy = "the agent's answer is not one to request 47";
        return EAgentCopy::kNotTaken;
    }
    if (const int nResult = PacketGetInt(rep.get(), 0); nResult != 0) {
        strWhy = AnswerWhy(rep.get());
        if (strWhy.empty()) strWhy = "the agent answered " + std::to_string(nResult) + " (see agent.log)";
        return EAgentCopy::kNotTaken;
    }
    auto go = AgentPacket(COMMAND_VUPDATE_START_DOVRIN_COPY_REQ, true, AGENT_COPY_GO);
    if (sock.Write(go.get()) != 0) {
        strWhy = "the agent went before it was told to go (" + sock.Error() + ")";
        return EAgentCopy::kGoLost;
    }
    return EAgentCopy::kHanded;
}
