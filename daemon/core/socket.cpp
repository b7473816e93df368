#include "daemon/core/socket.h"

#include "common/fixed_name.h"
#include "daemon/core/log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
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

CSocket::CSocket() = default;

CSocket::~CSocket() {
    if (m_nWakeFd >= 0) (void)::close(m_nWakeFd);
}

int CSocket::Open(const char* szPath) {
    if (m_nListener.load() > 0 || szPath == nullptr) return -1;
    const std::string strPath = szPath;
    // The socket is bound under a new name beside the fixed one, which must fit as well.
    if (q8::FreshNameBeside(strPath).size() >= sizeof(m_addr.sun_path)) return -1;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "socket() Error : [%d]", errno);
        return -1;
    }
    // What an earlier run killed between its bind and the take below left
    // beside the name: its socket, root's, which nothing else removes. A
    // second server of this name never runs beside this one (the daemons'
    // start-up lock), so none of them is in use.
    for (const std::string& strStale : q8::RemoveStaleFreshNames(strPath, {S_IFSOCK})) {
        SOCKET_LOG(LOGCAT_EVENT, LOGLV_WARNING, "%s: stale socket of an earlier start removed", strStale.c_str());
    }
    // Bound under a name no one can guess, so that no one can take it first
    // (a clash is only another name, within the time the take is given).
    std::string strFresh;
    const auto deadline = std::chrono::steady_clock::now() + q8::kFixedNameTakeTime;
    for (;;) {
        strFresh = q8::FreshNameBeside(strPath);
        std::memset(&m_addr, 0, sizeof(m_addr));
        m_addr.sun_family = AF_UNIX;
        std::memcpy(m_addr.sun_path, strFresh.c_str(), strFresh.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof(m_addr)) == 0) break;
        if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
            SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "bind() Error : [%d]", errno);
            (void)::close(fd);
            return -1;
        }
    }
    // The socket file has the process's mask until here; connections wait
    // for listen (a socket that does not listen refuses them), so the mode
    // that lets only root connect is set before it. In a sticky folder no one
    // else can rename or replace root's entry meanwhile.
    struct stat stBound {};
    if (::chmod(strFresh.c_str(), 0600) != 0 || ::lstat(strFresh.c_str(), &stBound) != 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "chmod() Error : [%d]", errno);
        (void)::unlink(strFresh.c_str());
        (void)::close(fd);
        return -1;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {  // advisory only
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "setsockopt() Error : [%d]", errno);
    }
    // Listening before the socket gets its name: a client that finds the
    // name connects at once. A backlog of one slot per client: with none, a
    // client that connects while another connection is still pending is
    // refused with EAGAIN.
    if (::listen(fd, SLOT_COUNT) != 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "listen() Error : [%d]", errno);
        (void)::unlink(strFresh.c_str());
        (void)::close(fd);
        return -1;
    }
    // The name is never free for a user to take: one rename puts the socket
    // there, exchanging it with whatever stood there, which is then moved
    // aside (or removed when it was our own stale socket or an empty folder).
    // A socket is reached through its inode: the renamed file still leads to
    // this listener.
    if (!TakePath(strPath, strFresh)) {
        // Still under the new name (the take moves nothing else there): ours.
        struct stat st {};
        if (::lstat(strFresh.c_str(), &st) == 0 && st.st_dev == stBound.st_dev && st.st_ino == stBound.st_ino) {
            (void)::unlink(strFresh.c_str());
        }
        (void)::close(fd);
        return -1;
    }
    // Remembered so that Close removes this socket file and never a newer
    // server's file, or a user's entry, at the same path.
    m_strBoundPath = strPath;
    m_boundDev = stBound.st_dev;
    m_boundIno = stBound.st_ino;
    if (m_nWakeFd < 0) {
        m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    m_ready.clear();
    m_nListener.store(fd);
    return 0;
}

bool CSocket::TakePath(const std::string& strPath, const std::string& strFresh) {
    // A stale socket of this server's user (root) is its own from an earlier
    // run; anything else is someone else's and is kept under another name.
    const q8::STakenName taken = q8::TakeFixedName(strPath, strFresh, {S_IFSOCK});
    for (const q8::SFreedName& displaced : taken.vecDisplaced) {
        const std::string strWhat = q8::DescribeFreedName(strPath, displaced);
        if (strWhat.empty()) continue;
        SOCKET_LOG(LOGCAT_EVENT, displaced.eResult == q8::EFreeName::kFailed ? LOGLV_ERROR : LOGLV_WARNING, "%s",
                   strWhat.c_str());
    }
    if (!taken.bTaken) {
        SOCKET_LOG(LOGCAT_EVENT, LOGLV_ERROR, "%s: cannot be taken: %s", strPath.c_str(),
                   std::strerror(taken.nErrno));
    }
    return taken.bTaken;
}

void CSocket::SetTimeouts(std::chrono::milliseconds frame, std::chrono::milliseconds idle) {
    const std::chrono::milliseconds least{1};
    m_frameDeadline = frame < least ? least : frame;
    m_idleTimeout = idle < least ? least : idle;
}

size_t CSocket::Missing(const Client& c) const {
    if (c.have < PACKET_HEADER_SIZE) return PACKET_HEADER_SIZE - c.have;
    _packet* p = reinterpret_cast<_packet*>(c.buf.get());
    // A header that cannot start a frame is served as it is: Read reports it.
    if (p->start != PACKET_START || p->size < 0 || p->size > PACKET_MAX_BODY) return 0;
    return PACKET_HEADER_SIZE + static_cast<size_t>(p->size) - c.have;
}

bool CSocket::Fill(int nSlot, Clock::time_point now) {
    Client& c = m_clients[nSlot];
    for (size_t need = Missing(c); need > 0; need = Missing(c)) {
        const ssize_t n = ::recv(c.fd, c.buf.get() + c.have, need, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // The peer closed or failed: a partial request gets no reply.
            DropClient(nSlot);
            return false;
        }
        if (c.have == 0) c.frameStart = now;
        c.have += static_cast<size_t>(n);
        c.lastActive = now;
    }
    c.ready = true;
    return true;
}

void CSocket::Expire(Clock::time_point now) {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        const Client& c = m_clients[i];
        if (c.fd < 0 || c.ready) continue;
        if (c.have > 0 && now - c.frameStart >= m_frameDeadline) {
            SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR,
                       "frame not complete within %lld ms (%zu bytes received) : connection closed",
                       static_cast<long long>(m_frameDeadline.count()), c.have);
            DropClient(i);
        } else if (c.have == 0 && now - c.lastActive >= m_idleTimeout) {
            SOCKET_LOG(LOGCAT_NETWORK, LOGLV_NORMAL, "connection idle for %lld ms : closed",
                       static_cast<long long>(m_idleTimeout.count()));
            DropClient(i);
        }
    }
}

int CSocket::NextTimeout(Clock::time_point now) const {
    bool bAny = false;
    Clock::time_point next = Clock::time_point::max();
    for (const Client& c : m_clients) {
        if (c.fd < 0 || c.ready) continue;
        const Clock::time_point due = c.have > 0 ? c.frameStart + m_frameDeadline : c.lastActive + m_idleTimeout;
        if (!bAny || due < next) next = due;
        bAny = true;
    }
    if (!bAny) return -1;
    if (next <= now) return 0;
    // Rounded up, so the wait does not end just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int CSocket::Wait() {
    int nListener = m_nListener.load();
    if (nListener <= 0) return 2;

    if (m_ready.empty()) {
        pollfd fds[SLOT_COUNT + 2];
        int nSlots[SLOT_COUNT + 2];
        nfds_t n = 0;
        fds[n] = {nListener, POLLIN, 0};
        nSlots[n++] = -1;
        // A client whose frame waits for Read is not read further: one frame at a time.
        for (int i = 0; i < SLOT_COUNT; ++i) {
            if (m_clients[i].fd >= 0 && !m_clients[i].ready) {
                fds[n] = {m_clients[i].fd, POLLIN, 0};
                nSlots[n++] = i;
            }
        }
        const nfds_t nWake = n;
        if (m_nWakeFd >= 0) fds[n++] = {m_nWakeFd, POLLIN, 0};

        const int rc = ::poll(fds, n, NextTimeout(Clock::now()));
        if (rc < 0) return 2;  // interrupted: the next call waits again
        if (m_nListener.load() <= 0) return 2;
        if (nWake < n && (fds[nWake].revents & POLLIN)) {
            uint64_t v;
            (void)!::read(m_nWakeFd, &v, sizeof(v));  // drained; the open state decides
        }
        const Clock::time_point now = Clock::now();
        if (fds[0].revents & POLLIN) m_ready.push_back(-1);
        for (nfds_t i = 1; i < nWake; ++i) {
            const int nSlot = nSlots[i];
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) && Fill(nSlot, now) &&
                m_clients[nSlot].ready) {
                m_ready.push_back(nSlot);
            }
        }
        Expire(now);
    }
    if (m_ready.empty()) return 2;

    // The listener is served first, then clients by slot order.
    int nSlot = m_ready.front();
    m_ready.erase(m_ready.begin());
    if (nSlot < 0) return 0;
    if (m_clients[nSlot].fd < 0 || !m_clients[nSlot].ready) return 2;
    m_nCurrent = nSlot;
    return 1;
}

bool CSocket::PeerAllowed(const ucred& cred) const { return cred.uid == m_allowedUid || cred.uid == 0; }

bool CSocket::IsReservedPeer(const ucred& cred) const {
    if (m_strReservedProgram.empty() || !PeerAllowed(cred)) return false;
    // The file itself, not its name: a link in the install path resolves to
    // the same inode, and a program merely named alike does not.
    struct stat stExe {}, stProgram {};
    const std::string strExe = "/proc/" + std::to_string(cred.pid) + "/exe";
    if (::stat(strExe.c_str(), &stExe) != 0 || ::stat(m_strReservedProgram.c_str(), &stProgram) != 0) return false;
    return S_ISREG(stProgram.st_mode) && stExe.st_dev == stProgram.st_dev && stExe.st_ino == stProgram.st_ino;
}

int CSocket::Accept() {
    int nListener = m_nListener.load();
    if (nListener <= 0) return -1;
    int fd;
    do {
        socklen_t len = sizeof(m_addr);
        fd = ::accept4(nListener, reinterpret_cast<sockaddr*>(&m_addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "accept() Error : [%d]", errno);
        return -1;
    }
    ucred cred{};
    socklen_t nCredLen = sizeof(cred);
    // Credentials that cannot be read let no one in.
    const bool bCred = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCredLen) == 0;
    if (!bCred) cred.uid = static_cast<uid_t>(-1);
    if (!bCred || !PeerAllowed(cred)) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "peer refused : uid %d pid %d", static_cast<int>(cred.uid),
                   static_cast<int>(cred.pid));
        (void)::close(fd);
        errno = EACCES;
        return -1;
    }
    int nSlot = -1;
    if (m_clients[RESERVED_SLOT].fd < 0 && IsReservedPeer(cred)) {
        nSlot = RESERVED_SLOT;
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "reserved client slot taken by %s", m_strReservedProgram.c_str());
    }
    for (int i = 0; nSlot < 0 && i < MAX_CLIENTS; ++i) {
        if (m_clients[i].fd < 0) nSlot = i;
    }
    if (nSlot < 0) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "no free client slot (%d in use) : connection closed", MAX_CLIENTS);
        // No free slot: a descriptor without a slot would never be read.
        (void)::close(fd);
        errno = EMFILE;
        return -1;
    }
    Client& c = m_clients[nSlot];
    if (!c.buf) c.buf = std::make_unique<char[]>(PACKET_BUFFER_SIZE);
    c.fd = fd;
    c.have = 0;
    c.ready = false;
    c.badStarts = 0;
    c.lastActive = Clock::now();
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

void CSocket::EndBadStartRun(Client& c) {
    if (c.badStarts > 1) {
        SOCKET_LOG(LOGCAT_EVENT, LOGLV_ERROR, "'#' Flag is not started : %u more such headers on this connection",
                   c.badStarts - 1);
    }
    c.badStarts = 0;
}

void CSocket::DropClient(int nSlot) {
    if (nSlot < 0 || nSlot >= SLOT_COUNT || m_clients[nSlot].fd < 0) return;
    Client& c = m_clients[nSlot];
    EndBadStartRun(c);
    (void)::close(c.fd);
    c.fd = -1;
    c.have = 0;
    c.ready = false;
    std::erase(m_ready, nSlot);
}

bool CSocket::CurrentPeer(ucred& cred) const {
    const int fd = m_clients[m_nCurrent].fd;
    socklen_t nLen = sizeof cred;
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nLen) == 0;
}

int CSocket::CurrentPeerProcess() const {
#ifndef SO_PEERPIDFD
    constexpr int SO_PEERPIDFD = 77;  // (headers older than the kernels that have it)
#endif
    const int fd = m_clients[m_nCurrent].fd;
    int nPidFd = -1;
    socklen_t nLen = sizeof nPidFd;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &nPidFd, &nLen) != 0) return -1;
    return nPidFd;
}

int CSocket::Read(_packet* pPacket, const char* /*szLabel*/) {
    if (m_nListener.load() <= 0) return -1;
    Client& c = m_clients[m_nCurrent];
    if (c.fd < 0 || !c.ready || c.have < PACKET_HEADER_SIZE) return -1;

    char* pRaw = reinterpret_cast<char*>(pPacket);
    std::memcpy(pRaw, c.buf.get(), PACKET_HEADER_SIZE);
    // The frame leaves the buffer now; the connection is read again after the reply.
    const size_t nHave = c.have;
    c.have = 0;
    c.ready = false;

    // A stream of garbage is a stream of bad headers: the first is logged and
    // dumped, the rest of the run only counted.
    const bool bBadStart = pPacket->start != PACKET_START;
    if (!bBadStart || c.badStarts == 0) {
        char szName[COMMAND_NAME_SIZE] = {};
        m_fnName(pPacket->type, szName, sizeof(szName));
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Header) start:%c size:%d type:%s]", pPacket->start,
                   pPacket->size, szName);
        SOCKET_DUMP("(Header)", pRaw, static_cast<int>(PACKET_HEADER_SIZE));
    }
    if (bBadStart) {
        // The rest of such a message stays in the stream; the connection stays open.
        if (c.badStarts++ == 0) SOCKET_LOG(LOGCAT_EVENT, LOGLV_ERROR, "'#' Flag is not started");
        return -1;
    }
    EndBadStartRun(c);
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
    const size_t nBody = nHave - PACKET_HEADER_SIZE;
    std::memcpy(pPacket->body, c.buf.get() + PACKET_HEADER_SIZE, nBody);
    SOCKET_LOG(LOGCAT_NETWORK, LOGLV_DEBUG, "[(Body) Recv size:%d]", static_cast<int>(nBody));
    DumpBody("(Body)", pPacket);
    return 0;
}

bool CSocket::SendFrame(int fd, const void* pData, size_t nLen) {
    const char* p = static_cast<const char*>(pData);
    const Clock::time_point deadline = Clock::now() + m_frameDeadline;
    while (nLen > 0) {
        // No SIGPIPE for a client that has gone: the failed send says it.
        const ssize_t n = ::send(fd, p, nLen, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            nLen -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A client that does not take its reply holds the thread at most until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

int CSocket::Write(_packet* pPacket) {
    if (m_nListener.load() <= 0) return 0;
    Client& c = m_clients[m_nCurrent];
    if (c.fd < 0) return 0;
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
    // One send for header and body, so a reader sees the frame at once.
    if (!SendFrame(c.fd, pPacket, PACKET_HEADER_SIZE + static_cast<size_t>(nSize))) {
        SOCKET_LOG(LOGCAT_NETWORK, LOGLV_ERROR, "reply not taken within %lld ms : connection closed",
                   static_cast<long long>(m_frameDeadline.count()));
        DropClient(m_nCurrent);
        return 0;
    }
    c.lastActive = Clock::now();
    return 0;
}

int CSocket::AwaitCurrent(std::chrono::milliseconds within) {
    if (m_nListener.load() <= 0) return -1;
    const int nSlot = m_nCurrent;
    const Clock::time_point deadline = Clock::now() + within;
    while (m_clients[nSlot].fd >= 0 && !m_clients[nSlot].ready) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd pfd{m_clients[nSlot].fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc > 0 && !Fill(nSlot, Clock::now())) return -1;  // closed or failed: the slot is free
    }
    if (m_clients[nSlot].fd < 0) return -1;
    // Taken by the caller's Read now, not by the next Wait.
    std::erase(m_ready, nSlot);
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
        // Only while the name is still this socket's (not a newer server's,
        // nor what a user put there after someone removed it). In a sticky
        // folder no one but root can replace root's entry between the check
        // and the unlink.
        struct stat st {};
        if (!m_strBoundPath.empty() && ::lstat(m_strBoundPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_dev == m_boundDev && st.st_ino == m_boundIno) {
            (void)::unlink(m_strBoundPath.c_str());  // clients now fail at once instead of hanging
        }
        m_strBoundPath.clear();
    }
    for (Client& c : m_clients) {
        if (c.fd >= 0) {
            (void)::close(c.fd);
            c.fd = -1;
            c.have = 0;
            c.ready = false;
        }
    }
    m_ready.clear();
    return 1;
}
