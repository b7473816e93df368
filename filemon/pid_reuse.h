#pragma once
// Whether a pid seen at one time may have been given to another process
// since. A process that has ended is known by its pid alone (an event of its
// after it was reaped brings no pidfd, and its start cannot be read any
// more), and the kernel gives pids out again: what was remembered of the
// process that had one is its own only while no other has had it. Pids are
// given out in turn (the kernel's cursor goes up to pid_max, then starts again
// from RESERVED_PIDS), so a pid is given again only once the cursor has come
// round to it again: the pids given out since a mark are counted from the
// cursor's moves between samples, and a pid may be another's once as many
// were given out as lie between the cursor at the mark and that pid. A count
// the cursor could not be read for tells nothing (any pid may be another's).
//
// Samples are taken by the caller, at least every DECOY_PID_SAMPLE while a
// mark is kept: between two of them the cursor could go a whole round
// unseen only at a rate of hundreds of thousands of processes a second.
//
// Threads: one owner (the decoy thread).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace fbmon {

// The longest pause between two samples while marks are kept.
constexpr std::chrono::milliseconds DECOY_PID_SAMPLE{100};

// The kernel's pid cursor (the pid last given out in this process's pid
// namespace) and pid_max, as read.
struct SPidCursor {
    uint64_t nLast = 0;
    uint64_t nMax = 0;
};
// The number of a sysctl text ("4194304\n"); nullopt for anything else.
std::optional<uint64_t> PR_ParseNumber(std::string_view text);

class CPidReuse {
public:
    using Reader = std::function<std::optional<SPidCursor>()>;
    // Reads /proc/sys/kernel/ns_last_pid and pid_max.
    CPidReuse();
    // Reads through read (tests).
    explicit CPidReuse(Reader read);

    // Where the count stands at a time: taken while the process whose pid
    // is asked about later was known to run.
    struct SMark {
        uint64_t nGiven = 0;   // pids given out until then, as counted
        uint64_t nCursor = 0;  // the cursor then
        uint64_t nBreaks = 0;  // samples that failed until then
        bool bRead = false;    // the cursor was read then
    };
    // Reads the cursor and counts the pids given out since the last sample.
    void Sample();
    // A sample, and where the count stands.
    SMark Mark();
    // Whether nPid may have been given to another process since mark (a
    // sample first): once the cursor may have come round to it, or when the
    // count was broken since.
    bool MayBeReused(pid_t nPid, const SMark& mark);

private:
    Reader m_read;
    bool m_bRead = false;  // the last sample was read
    SPidCursor m_last;
    uint64_t m_nGiven = 0;
    uint64_t m_nBreaks = 0;
};

}  // namespace fbmon
