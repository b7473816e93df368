#include "daemon/core/socket.h"

#include "common/io.h"
#include "daemon/core/log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Lines of this class go to whichever log the program attached (none: dropped).
#define SOCKET_LOG(cat, lvl, fmt, ...) \
    SinkWrite(m_pLog, (cat), (lvl), __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SOCKET_DUMP(title, data, len)                                                                     \
    do {                                                                                                  \
        if (m_pLog != nullptr)                                                                            \
            m_pLog->Dump(LOGCAT_NETWORK, LOGLV_DEBUG, __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, (title), \
                         (data), (len));                                                                  \
    } while (0)

CSocket* CSocket::GetInstance() {
    static CSocket instance;
    return &instance;
}

CSocket::CSocket() {
    for (int& c : m_clients) c = -1;
}

CSocket::~CSocket() {
    if (m_nWakeFd >= 0) (void)::close(m_nWakeFd);
}

int CSocket::Open(const char* szPath) {
    if (m_nListener.load() > 0 || szPath == nullptr) return -1;
    if (std::strlen(szPath) >= sizeof(m_addr.sun_path)) return -1;

    // A socket file left by an earlier run would make bind fail.
    if (::unlink(szPath) != 0 && errno != ENOENT) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "unlink() Error : [%d]", errno);
        return -1;
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "socket() Error : [%d]", errno);
        return -1;
    }
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sun_family = AF_UNIX;
    std::strncpy(m_addr.sun_path, szPath, sizeof(m_addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof(m_addr)) != 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "bind() Error : [%d]", errno);
        (void)::close(fd);
        return -1;
    }
    // Only root may connect; the mode is fixed before listen so no one connects earlier.
    if (::chmod(szPath, 0600) != 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "chmod() Error : [%d]", errno);
        (void)::close(fd);
        return -1;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {  // advisory only
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "setsockopt() Error : [%d]", errno);
    }
    // A backlog of one slot per client: with none, a client that connects while
    // another connection is still pending is refused with EAGAIN.
    // Remembered so that Close removes this socket file and never a newer
    // server's file at the same path.
    struct stat stBound {};
    if (::lstat(szPath, &stBound) == 0) {
        m_strBoundPath = szPath;
        m_boundDev = stBound.st_dev;
        m_boundIno = stBound.st_ino;
    }
    if (::listen(fd, MAX_CLIENTS) != 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "listen() Error : [%d]", errno);
        (void)::close(fd);
        return -1;
    }
    if (m_nWakeFd < 0) {
        m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    m_ready.clear();
    m_nListener.store(fd);
    return 0;
}

int CSocket::Wait() {
    int nListener = m_nListener.load();
    if (nListener <= 0) return 2;

    if (m_ready.empty()) {
        pollfd fds[MAX_CLIENTS + 2];
        int nSlots[MAX_CLIENTS + 2];
        nfds_t n = 0;
        fds[n] = {nListener, POLLIN, 0};
        nSlots[n++] = -1;
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            if (m_clients[i] >= 0) {
                fds[n] = {m_clients[i], POLLIN, 0};
                nSlots[n++] = i;
            }
        }
        const nfds_t nWake = n;
        if (m_nWakeFd >= 0) fds[n++] = {m_nWakeFd, POLLIN, 0};

        int rc = ::poll(fds, n, -1);
        if (rc <= 0) return 2;  // interrupted: the next call waits again
        if (m_nListener.load() <= 0) return 2;
        if (nWake < n && (fds[nWake].revents & POLLIN)) {
            uint64_t v;
            (void)!::read(m_nWakeFd, &v, sizeof(v));  // drained; the open state decides
        }
        for (nfds_t i = 0; i < nWake; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) m_ready.push_back(nSlots[i]);
        }
    }
    if (m_ready.empty()) return 2;

    // The listener is served first, then clients by slot order.
    int nSlot = m_ready.front();
    m_ready.erase(m_ready.begin());
    if (nSlot < 0) return 0;
    if (m_clients[nSlot] < 0) return 2;
    m_nCurrent = nSlot;
    return 1;
}

bool CSocket::PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == m_allowedUid || cred.uid == 0;
}

int CSocket::Accept() {
    int nListener = m_nListener.load();
    if (nListener <= 0) return -1;
    int fd;
    do {
        socklen_t len = sizeof(m_addr);
        fd = ::accept4(nListener, reinterpret_cast<sockaddr*>(&m_addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "accept() Error : [%d]", errno);
        return -1;
    }
    if (!PeerAllowed(fd)) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.uid = static_cast<uid_t>(-1);
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "peer refused : uid %d pid %d", static_cast<int>(cred.uid),
                   static_cast<int>(cred.pid));
        (void)::close(fd);
        errno = EACCES;
        return -1;
    }
    int nSlot = -1;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (m_clients[i] < 0) {
            nSlot = i;
            break;
        }
    }
    if (nSlot < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "no free client slot (%d in use) : connection closed", MAX_CLIENTS);
        // No free slot: a descriptor without a slot would never be read.
        (void)::close(fd);
        errno = EMFILE;
        return -1;
    }
    timeval tv{CLIENT_READ_TIMEOUT_SEC, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    m_clients[nSlot] = fd;
    return 0;
}

void CSocket::DumpBody(const char* szTitle, const _packet* pPacket) {
    const int nSize = pPacket->size < 0 ? 0 : (pPacket->size > PACKET_MAX_BODY ? PACKET_MAX_BODY : pPacket->size);
    if (LogPacketHasSecret(pPacket->type)) {
        // Bodies that carry a secret (site_auth_key, a proxy address with credentials) stay out of the log.
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "%s %d bytes not dumped : the body carries a secret", szTitle, nSize);
        return;
    }
    SOCKET_DUMP(szTitle, pPacket->body, nSize);
}

void CSocket::DropClient(int nSlot) {
    if (nSlot < 0 || nSlot >= MAX_CLIENTS || m_clients[nSlot] < 0) return;
    (void)::close(m_clients[nSlot]);
    m_clients[nSlot] = -1;
    std::erase(m_ready, nSlot);
}

int CSocket::Read(_packet* pPacket, const char* /*szLabel*/) {
    if (m_nListener.load() <= 0) return -1;
    int fd = m_clients[m_nCurrent];
    if (fd < 0) return -1;

    char* pRaw = reinterpret_cast<char*>(pPacket);
    ssize_t n = q8::ReadAll(fd, pRaw, PACKET_HEADER_SIZE);
    if (n != static_cast<ssize_t>(PACKET_HEADER_SIZE)) {
        DropClient(m_nCurrent);
        return -1;
    }
    char szName[COMMAND_NAME_SIZE] = {};
    m_fnName(pPacket->type, szName, sizeof(szName));
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Header) start:%c size:%d type:%s]", pPacket->start, pPacket->size,
               szName);
    SOCKET_DUMP("(Header)", pRaw, static_cast<int>(PACKET_HEADER_SIZE));

    if (pPacket->start != PACKET_START) {
        SOCKET_LOG(LOGCAT_EVENT, LOGLV_ERROR, "'#' Flag is not started");
        return -1;
    }
    // A size past the buffer cannot be framed; the stream position is lost, so
    // the connection goes.
    if (pPacket->size > PACKET_MAX_BODY || pPacket->size < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "body size %d out of range (0~%d) : connection closed",
                   pPacket->size, PACKET_MAX_BODY);
        DropClient(m_nCurrent);
        return -1;
    }
    if (pPacket->size == 0) return 0;
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv Rest:%d]", pPacket->size);
    n = q8::ReadAll(fd, pPacket->body, static_cast<size_t>(pPacket->size));
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv size:%d]", static_cast<int>(n));
    if (n != pPacket->size) {
        DropClient(m_nCurrent);
        return -1;
    }
    DumpBody("(Body)", pPacket);
    return 0;
}

int CSocket::Write(_packet* pPacket) {
    if (m_nListener.load() <= 0) return 0;
    int fd = m_clients[m_nCurrent];
    if (fd < 0) return 0;
    int32_t nSize = pPacket->size;
    if (nSize < 0) nSize = 0;
    if (nSize > PACKET_MAX_BODY) nSize = PACKET_MAX_BODY;
    char szName[COMMAND_NAME_SIZE] = {};
    m_fnName(pPacket->type, szName, sizeof(szName));
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Header) start:%c size:%d type:%s]", pPacket->start, pPacket->size,
               szName);
    SOCKET_DUMP("[Header]", pPacket, static_cast<int>(PACKET_HEADER_SIZE));
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv size:%d]", nSize);
    DumpBody("[Body]", pPacket);
    // One write for header and body, so a reader sees the frame at once.
    if (q8::WriteAll(fd, pPacket, PACKET_HEADER_SIZE + static_cast<size_t>(nSize)) != 0) {
        DropClient(m_nCurrent);
    }
    return 0;
}

int CSocket::Close() {
    int fd = m_nListener.exchange(0);
    if (fd > 0) {
        if (m_nWakeFd >= 0) {
            uint64_t one = 1;
            (void)!::write(m_nWakeFd, &one, sizeof(one));
        }
        ::sleep(1);  // lets the receive thread leave its wait before the descriptor goes
        (void)::close(fd);
        struct stat st {};
        if (!m_strBoundPath.empty() && ::lstat(m_strBoundPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_dev == m_boundDev && st.st_ino == m_boundIno) {
            (void)::unlink(m_strBoundPath.c_str());  // clients now fail at once instead of hanging
        }
        m_strBoundPath.clear();
    }
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (m_clients[i] >= 0) {
            (void)::close(m_clients[i]);
            m_clients[i] = -1;
        }
    }
    m_ready.clear();
    return 1;
}
