#include "platform/oxa_mmgr/write_lease.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/unique_fd.h"

namespace oxa_mm {
namespace {

constexpr int64_t kRetryMs = 10;
constexpr int64_t kMaxBreakSeconds = 1 << 20;

int64_t NowMs() {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's wait for a lease holder before it breaks the lease; 0 when it
// cannot be read, so that an opener then ends the holder's writes at once.
int64_t LeaseBreakMs() {
    q8::UniqueFd fd(open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
    char buf[32];
    const ssize_t n = fd ? read(fd.get(), buf, sizeof(buf)) : -1;
    if (n <= 0) return 0;
    const char* end = buf + n;
    while (end > buf && (end[-1] == '\n' || end[-1] == ' ')) --end;
    int64_t seconds = 0;
    const auto r = std::from_chars(buf, end, seconds);
    if (r.ec != std::errc() || r.ptr != end || seconds < 0 || seconds > kMaxBreakSeconds) return 0;
    return seconds * 1000;
}

}  // namespace

bool CWriteLease::Take(int fd, uint32_t waitMs) {
    Release();
    // Before the lease exists: an opener may come the moment it does.
    if (fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    const int64_t until = NowMs() + waitMs;
    while (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        if (errno != EAGAIN || NowMs() >= until) return false;
        const struct timespec pause = {0, kRetryMs * 1000000};
        (void)nanosleep(&pause, nullptr);
    }
    // No signal at all from here on: the holder asks.
    (void)fcntl(fd, F_SETOWN, 0);  // the ignored SIGURG stays if this fails
    m_fd = fd;
    m_breakMs = LeaseBreakMs();
    m_wholeAt = NowMs();
    m_lost = false;
    return true;
}

bool CWriteLease::Exclusive() {
    if (m_fd < 0 || m_lost) return false;
    const int type = fcntl(m_fd, F_GETLEASE);
    const int64_t now = NowMs();
    if (type == F_WRLCK) {
        m_wholeAt = now;
        return true;
    }
    // Being broken (the type an opener asks for), or broken and gone: an
    // opener came after m_wholeAt and waits until m_wholeAt + m_breakMs at
    // the earliest.
    if (type < 0 || now + kMarginMs >= m_wholeAt + m_breakMs) m_lost = true;
    return !m_lost;
}

void CWriteLease::Release() {
    if (m_fd < 0) return;
    (void)fcntl(m_fd, F_SETLEASE, F_UNLCK);  // gone anyway once the descriptor closes
    m_fd = -1;
}

}  // namespace oxa_mm
