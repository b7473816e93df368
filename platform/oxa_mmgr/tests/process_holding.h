// A child process that holds a file open, as another user's program would:
// it opens the file (waited for with Open, or only begun with Start, for an
// open the parent expects to wait), writes through its descriptor on request
// and ends, closing it, when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace oxa_mm_test {

class CProcessHolding {
public:
    CProcessHolding() = default;
    ~CProcessHolding() { Stop(); }
    CProcessHolding(const CProcessHolding&) = delete;
    CProcessHolding& operator=(const CProcessHolding&) = delete;

    bool Start(const std::string& path, int flags) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0) return false;
        if (pipe2(up, O_CLOEXEC) != 0) {
            close(down[0]), close(down[1]);
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(down[1]);
            close(up[0]);
            Child(path, flags, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        m_to = down[1];
        m_from = up[0];
        return m_pid > 0;
    }
    bool Open(const std::string& path, int flags) { return Start(path, flags) && WaitOpened(); }
    // Whether the child's open has returned (successfully) by now.
    bool Opened() { return m_opened || Reply(0); }
    bool WaitOpened() { return m_opened || Reply(60000); }
    bool Write(const std::string& data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        char command = 'w';
        if (!Send(&command, 1) || !Send(&n, sizeof(n)) || !Send(data.data(), n)) return false;
        char ack = 0;
        return Receive(&ack, 60000) && ack == 'k';
    }
    // Ends the child, its descriptor closed.
    void Stop() {
        if (m_to >= 0) close(m_to);
        if (m_from >= 0) close(m_from);
        m_to = m_from = -1;
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);  // one still waiting in its open
            (void)waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    [[noreturn]] static void Child(const std::string& path, int flags, int in, int out) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        char c = fd >= 0 ? 'o' : 'e';
        if (write(out, &c, 1) != 1 || fd < 0) _exit(1);
        for (;;) {
            uint32_t n = 0;
            if (read(in, &c, 1) != 1 || c != 'w' || read(in, &n, sizeof(n)) != sizeof(n)) _exit(0);
            std::string data(n, '\0');
            for (size_t got = 0; got < n;) {
                const ssize_t r = read(in, data.data() + got, n - got);
                if (r <= 0) _exit(1);
                got += static_cast<size_t>(r);
            }
            c = write(fd, data.data(), n) == static_cast<ssize_t>(n) ? 'k' : 'e';
            if (write(out, &c, 1) != 1) _exit(1);
        }
    }
    bool Send(const void* p, size_t n) { return write(m_to, p, n) == static_cast<ssize_t>(n); }
    bool Receive(char* c, int timeoutMs) {
        pollfd p{m_from, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1 && read(m_from, c, 1) == 1;
    }
    bool Reply(int timeoutMs) {
        char c = 0;
        m_opened = Receive(&c, timeoutMs) && c == 'o';
        return m_opened;
    }

    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    bool m_opened = false;
};

}  // namespace oxa_mm_test
