#pragma once
// Drives a CSocket server with a byte stream, as a client connected to it would
// send it: the stream is written into a real connection to a server socket in
// the scratch folder, then the server reads frames from it, hands each to the
// caller's dispatcher and writes the reply, until it drops the connection.
// Every reply is read back and checked: a whole frame with '#', the request's
// type + 1 and a body of at most 20480 bytes.
//
// Single-threaded: the server and the client are the same thread, so the
// client's side is made non-blocking and drained after every frame.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/packet.h"
#include "daemon/core/socket.h"

namespace q8fuzz {

class CFrameStream {
public:
    using Dispatch = std::function<void(_packet* pReq, _packet* pRep)>;

    // Opens the server socket; aborts when it cannot (nothing would be tested).
    explicit CFrameStream(CSocket& server) : m_server(server) {
        m_path = ScratchDir() + "/frames.sock";
        m_server.SetAllowedUid(::geteuid());
        if (m_server.Open(m_path.c_str()) != 0) ::abort();
    }

    void Run(const uint8_t* data, size_t size, const Dispatch& dispatch) {
        q8::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::abort();
        // The server's descriptor of this client (its slot is private): the
        // socket the accept added. Handlers may start threads that open files,
        // so descriptor numbers alone do not tell; sockets and inodes do.
        const std::set<int> before = OpenSockets();
        if (m_server.Wait() != 0 || m_server.Accept() != 0) ::abort();
        int nServerFd = -1;
        for (int fd : OpenSockets()) {
            if (fd != client.get() && before.count(fd) == 0) nServerFd = fd;
        }
        struct stat st {};
        if (nServerFd < 0 || ::fstat(nServerFd, &st) != 0) ::abort();
        const ino_t serverIno = st.st_ino;

        // The whole stream goes in before the server reads: a socket buffer holds
        // far more than the fuzzer's largest inputs.
        if (q8::WriteAll(client.get(), data, size) != 0) ::abort();
        (void)::shutdown(client.get(), SHUT_WR);
        (void)::fcntl(client.get(), F_SETFL, O_NONBLOCK);

        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        // The server drops the connection at the end of the stream (or at a
        // framing error), which closes its descriptor.
        while (IsSocket(nServerFd, serverIno)) {
            // 2: no whole frame yet, or the server has just dropped the
            // connection (the loop test sees that); 1: a frame to serve.
            const int nWait = m_server.Wait();
            if (nWait == 2) continue;
            if (nWait != 1) ::abort();
            std::memset(req.get(), 0, sizeof(_packet));
            std::memset(rep.get(), 0, sizeof(_packet));
            if (m_server.Read(req.get(), "fuzz") != 0) continue;
            dispatch(req.get(), rep.get());
            const int32_t nType = req->type;
            (void)m_server.Write(rep.get());
            CheckReply(client.get(), nType);
        }
    }

private:
    // Reads the one reply the server wrote for a request of type nType.
    static void CheckReply(int fd, int32_t nType) {
        _packet reply;
        size_t nHave = 0;
        // The reply was written in one call before this read: it is all there.
        while (nHave < PACKET_HEADER_SIZE) {
            const ssize_t n = ::read(fd, reinterpret_cast<char*>(&reply) + nHave, PACKET_HEADER_SIZE - nHave);
            if (n <= 0) return;  // none: the server dropped the client on a failed write
            nHave += static_cast<size_t>(n);
        }
        const int32_t nSize = reply.size;
        if (nSize < 0 || nSize > PACKET_MAX_BODY) __builtin_trap();
        // Types without a handler get the zeroed reply buffer back.
        if (reply.start != PACKET_START && !(reply.start == 0 && reply.type == 0)) __builtin_trap();
        if (reply.start == PACKET_START && int64_t{reply.type} != int64_t{nType} + 1) __builtin_trap();
        size_t nBody = 0;
        while (nBody < static_cast<size_t>(nSize)) {
            const ssize_t n = ::read(fd, reply.body + nBody, static_cast<size_t>(nSize) - nBody);
            if (n <= 0) __builtin_trap();  // a frame cut short
            nBody += static_cast<size_t>(n);
        }
    }

    // The descriptors of this process that are sockets.
    static std::set<int> OpenSockets() {
        std::set<int> fds;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            const int fd = std::atoi(entry.path().filename().c_str());
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
        }
        return fds;
    }

    // Still the same open socket (a closed number may have been reused).
    static bool IsSocket(int fd, ino_t ino) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
    }

    CSocket& m_server;
    std::string m_path;
};

}  // namespace q8fuzz
