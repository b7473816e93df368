#include "filemon/pid_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "common/unique_fd.h"

namespace fbmon {
namespace {

// Where the cursor starts again once it has reached pid_max.
constexpr uint64_t kReservedPids = 300;

// The number of a sysctl file kept open (read again from its start).
std::optional<uint64_t> ReadNumber(const q8::UniqueFd& fd) {
    if (!fd) return std::nullopt;
    char text[32];
    ssize_t r;
    do r = pread(fd.get(), text, sizeof text, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0 || static_cast<size_t>(r) >= sizeof text) return std::nullopt;
    return PR_ParseNumber(std::string_view(text, static_cast<size_t>(r)));
}

}  // namespace

std::optional<uint64_t> PR_ParseNumber(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

CPidReuse::CPidReuse() {
    // Opened once: a sample costs two reads.
    auto last = std::make_shared<q8::UniqueFd>(open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
    auto max = std::make_shared<q8::UniqueFd>(open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    m_read = [last, max]() -> std::optional<SPidCursor> {
        const auto nLast = ReadNumber(*last);
        const auto nMax = ReadNumber(*max);
        if (!nLast || !nMax) return std::nullopt;
        return SPidCursor{*nLast, *nMax};
    };
}

CPidReuse::CPidReuse(Reader read) : m_read(std::move(read)) {}

void CPidReuse::Sample() {
    const std::optional<SPidCursor> now = m_read();
    if (!now || now->nMax == 0 || now->nLast > now->nMax) {
        // Unread: whatever was given out meanwhile is not counted.
        if (m_bRead) ++m_nBreaks;
        m_bRead = false;
        return;
    }
    if (m_bRead) {
        // Forward, or round the end and on from the bottom (counted from 0:
        // more than were given out, never fewer).
        m_nGiven += now->nLast >= m_last.nLast ? now->nLast - m_last.nLast
                                               : (now->nMax - std::min(m_last.nLast, now->nMax)) + now->nLast;
    }
    m_last = *now;
    m_bRead = true;
}

CPidReuse::SMark CPidReuse::Mark() {
    Sample();
    return SMark{m_nGiven, m_last.nLast, m_nBreaks, m_bRead};
}

bool CPidReuse::MayBeReused(pid_t nPid, const SMark& mark) {
    Sample();
    if (!mark.bRead || !m_bRead || m_nBreaks != mark.nBreaks || nPid <= 0) return true;
    const auto nWanted = static_cast<uint64_t>(nPid);
    // How far the cursor had to go from the mark to give nPid out again: up
    // to it, or round the end and up from where it starts again (fewer than
    // it would, never more).
    const uint64_t nMax = m_last.nMax;
    const uint64_t nDistance = nWanted > mark.nCursor
                                   ? nWanted - mark.nCursor
                                   : (nMax > mark.nCursor ? nMax - mark.nCursor : 0) +
                                         (nWanted > kReservedPids ? nWanted - kReservedPids : 0);
    return m_nGiven - mark.nGiven >= nDistance;
}

}  // namespace fbmon
