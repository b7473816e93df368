// Keeping every other writer out of a file that is rewritten in place.
//
// A write lease (fcntl F_SETLEASE, F_WRLCK) is granted only while no other
// open file description of the file exists, in this process or any other,
// so no descriptor opened earlier (an O_APPEND log writer, a mapping) can
// write into the file while it is held. Every later open() or truncate() of
// the file by path then waits until the lease is given up, or until the
// kernel breaks it, /proc/sys/fs/lease-break-time after that opener came.
// Whoever rewrites the file writes only while Exclusive() says so, and gives
// the lease up as soon as the rewrite is done or undone. Root may take a lease
// on any file (CAP_LEASE); another user only on a file of its own.
//
// The kernel signals the lease's holder when an opener comes; the signal is
// made one whose default is to be ignored (SIGURG), since a library cannot
// take over its host program's signal handling and the default SIGIO would end
// the process. The holder asks instead (F_GETLEASE) before each write.
#pragma once

#include <cstdint>

namespace oxa_mm {

class CWriteLease {
public:
    CWriteLease() = default;
    ~CWriteLease() { Release(); }
    CWriteLease(const CWriteLease&) = delete;
    CWriteLease& operator=(const CWriteLease&) = delete;

    // Takes the lease on fd, which stays this object's to use (not to close)
    // until Release. Another open of the file is waited out for up to waitMs
    // (a scanner that has it open for a moment, say); false with errno EAGAIN
    // after that, or with the kernel's errno when the file system grants no
    // leases or the caller may not take one.
    bool Take(int fd, uint32_t waitMs);
    // Whether the file is still this holder's alone to write: the lease holds,
    // or an opener waits for it with more than kMarginMs of its wait left
    // (counted from the last time the lease was seen whole, before the opener
    // came). Once false it stays false.
    bool Exclusive();
    // Gives the lease up: openers waiting for it go on. The descriptor stays open.
    void Release();
    bool Held() const { return m_fd >= 0; }

    // What a write in progress may still need once Exclusive() said yes.
    static constexpr int64_t kMarginMs = 1000;

private:
    int m_fd = -1;
    int64_t m_breakMs = 0;   // the kernel's wait for a lease holder
    int64_t m_wholeAt = 0;   // when the lease was last seen unbroken (monotonic ms)
    bool m_lost = false;
};

}  // namespace oxa_mm
