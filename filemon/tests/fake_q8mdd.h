#pragma once
// A stand-in for q8mdd on a socket in a test's folder, for the monitor's
// unit tests: the process's daemon client is pointed at it while it lives.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/io.h"
#include "daemon/core/packet.h"
#include "filemon/netdbaccess.h"
#include "filemon/socket_unix.h"

namespace q8test {

// A socket listening at strPath, with the process's daemon client pointed at
// it and taking this process's user as q8mdd's.
inline int ListenAsQ8mdd(const std::string& strPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, strPath.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) << strPath;
    EXPECT_EQ(0, listen(fd, 4));
    fbmon::CSocketUnix::GetInstance()->SetAllowedUid(geteuid());
    fbmon::CNetDBAccess::GetInstance()->Disconnect();
    fbmon::CNetDBAccess::GetInstance()->SetSocketPath(strPath);
    return fd;
}

// One whole request frame from fd into p; false when the connection ended or
// the frame is not one q8mdd would take.
inline bool ReadRequestFrame(int fd, _packet& p) {
    if (q8::ReadAll(fd, &p, PACKET_HEADER_SIZE) != static_cast<ssize_t>(PACKET_HEADER_SIZE)) return false;
    const int32_t nSize = p.size;  // a packed field: read by value
    return nSize >= 0 && nSize <= PACKET_MAX_BODY &&
           q8::ReadAll(fd, p.body, static_cast<size_t>(nSize)) == static_cast<ssize_t>(nSize);
}

// The daemon client as it was before ListenAsQ8mdd.
inline void RestoreQ8mddClient() {
    fbmon::CNetDBAccess::GetInstance()->Disconnect();
    fbmon::CNetDBAccess::GetInstance()->SetSocketPath(fbmon::NETDB_SOCKET_PATH);
    fbmon::CSocketUnix::GetInstance()->SetAllowedUid(0);
}

// A stand-in for q8mdd: records every request frame and answers 0, or the set
// value to a quarantine copy (150).
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& strPath) {
        m_listen = ListenAsQ8mdd(strPath);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeDaemon() {
        RestoreQ8mddClient();
        (void)shutdown(m_listen, SHUT_RDWR);  // ends the accept
        m_thread.join();
        (void)close(m_listen);
    }
    void SetQuarantineReply(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nQuarantineReply = n;
    }
    std::vector<std::pair<int, std::string>> TakeRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_requests, {});
    }

private:
    static bool ReadAll(int fd, char* p, size_t n) {
        while (n > 0) {
            const ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void Serve() {
        for (;;) {
            const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char head[9];
            while (ReadAll(c, head, sizeof head)) {
                int32_t type = 0, size = 0;
                std::memcpy(&type, head + 1, 4);
                std::memcpy(&size, head + 5, 4);
                std::string body(static_cast<size_t>(size), '\0');
                if (size < 0 || size > 20480 || !ReadAll(c, body.data(), body.size())) break;
                int32_t result = 0;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.emplace_back(type, body);
                    if (type == 150) result = m_nQuarantineReply;
                }
                char reply[13] = {'#'};
                const int32_t replyType = type + 1, replySize = 4;
                std::memcpy(reply + 1, &replyType, 4);
                std::memcpy(reply + 5, &replySize, 4);
                std::memcpy(reply + 9, &result, 4);
                if (write(c, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
            }
            (void)close(c);
        }
    }

    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_requests;
    int m_nQuarantineReply = 0;
};

}  // namespace q8test
