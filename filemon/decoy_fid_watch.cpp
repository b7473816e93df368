#include "filemon/decoy_fid_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "filemon/decoy_open_watch.h"
#include "filemon/logger.h"
#include "filemon/util.h"

#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200  // the id form of a handle (kernels from 6.5)
#endif

namespace fbmon {
namespace {

constexpr unsigned kInitFlags =
    FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS | FAN_REPORT_FID;
constexpr uint64_t kMarkMask = FAN_MODIFY;
// The opens, in a group of their own without pidfds (the kernel would make
// one for each open read): read by the look thread, at the service's
// priority, so that a user's opens cost the threads that read writes
// nothing. Without that group its opens are marked in the other.
constexpr unsigned kOpenInitFlags =
    FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS | FAN_REPORT_FID;
constexpr uint64_t kOpenMask = FAN_OPEN;
constexpr size_t kEventBuffer = 8192;
// Reads of the queue one call makes at most; the rest is read on the next
// pass of the loop (the descriptor stays readable), after the other group's
// writes.
constexpr int kBatchesMax = 4;
// Handles are at most this long (the kernel's own limit).
constexpr size_t kHandleMax = 128;
// An event at its longest: its metadata, a file id record with the longest
// handle, and a pidfd record.
constexpr size_t kEventMax = sizeof(fanotify_event_metadata) + sizeof(fanotify_event_info_fid) +
                             sizeof(file_handle) + kHandleMax + sizeof(fanotify_event_info_pidfd);
// Reads of the opens' queue one call makes at most: all of a pause's opens
// are read at once (each costs the copy of a few dozen bytes; the wake that
// reads them is what costs), however many processes made them.
constexpr int kOpensBatchesMax = 16;

// Reads the events queued in a group reporting file ids (at most nBatches
// reads, and no more once one has emptied the queue; the rest is read on
// the next call, the descriptor staying readable) and calls f(event) for
// each of this version, its pidfd record f's to close. szWho names the
// caller in the logs. Whether anything was read.
template <typename F>
bool ReadGroup(int nGroup, const char* szWho, int nBatches, F&& f) {
    bool bAny = false;
    for (int nBatch = 0; nBatch < nBatches; ++nBatch) {
        alignas(fanotify_event_metadata) char buffer[kEventBuffer];
        const ssize_t nRead = read(nGroup, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead < 0 && errno == EAGAIN) break;  // the queue is empty
        if (nRead <= 0) {
            // Not an empty queue: the events stay queued, and are read again
            // on the next pass (the descriptor stays readable).
            FB_LOG(3, "[%s] read fail (%d)", szWho, nRead < 0 ? errno : 0);
            break;
        }
        // Room left for another event of the longest kind: the queue was
        // emptied (a read fills the buffer with all the whole events it can).
        const bool bEmptied = static_cast<size_t>(nRead) + kEventMax <= sizeof buffer;
        bAny = true;
        std::span<const char> rest(buffer, static_cast<size_t>(nRead));
        SDecoyFidEvent event;  // (its handle's room kept from one event to the next)
        while (!rest.empty()) {
            size_t nLen = 0;
            if (!DW_ParseFidEvent(rest, event, nLen)) {
                FB_LOG(3, "[%s] malformed event record", szWho);
                break;
            }
            fanotify_event_metadata meta;
            std::memcpy(&meta, rest.data(), sizeof meta);
            rest = rest.subspan(nLen);
            if (meta.vers != FANOTIFY_METADATA_VERSION) {
                if (event.nPidfd >= 0) (void)close(event.nPidfd);
                FB_LOG(3, "[%s] Mismatch of fanotify metadata version.", szWho);
                continue;
            }
            f(event);
        }
        if (bEmptied) break;
    }
    return bAny;
}

}  // namespace

int DW_HandleOfFd(int nFd, SDecoyHandle& out) {
    struct {
        file_handle head;
        unsigned char bytes[kHandleMax];
    } fh{};
    int nMount = 0;
    fh.head.handle_bytes = kHandleMax;
    int r = name_to_handle_at(nFd, "", &fh.head, &nMount, AT_EMPTY_PATH | AT_HANDLE_FID);
    if (r != 0 && errno == EINVAL) {
        // A kernel without the id form: the full handle is the same for files.
        fh.head.handle_bytes = kHandleMax;
        r = name_to_handle_at(nFd, "", &fh.head, &nMount, AT_EMPTY_PATH);
    }
    if (r != 0) return errno;
    if (fh.head.handle_bytes > kHandleMax) return EOVERFLOW;
    struct statfs sfs {};
    if (fstatfs(nFd, &sfs) != 0) return errno;
    SDecoyHandle handle;
    static_assert(sizeof handle.fsid == sizeof sfs.f_fsid);
    std::memcpy(handle.fsid, &sfs.f_fsid, sizeof handle.fsid);
    handle.nType = fh.head.handle_type;
    handle.bytes.assign(reinterpret_cast<const char*>(fh.head.f_handle), fh.head.handle_bytes);
    out = std::move(handle);
    return 0;
}

bool DW_ParseFidEvent(std::span<const char> rec, SDecoyFidEvent& out, size_t& nLen) {
    // (Field by field: the handle's bytes keep their room for the next event.)
    out.nMask = 0;
    out.nPid = 0;
    out.bHandle = false;
    std::memset(out.handle.fsid, 0, sizeof out.handle.fsid);
    out.handle.nType = 0;
    out.handle.bytes.clear();
    out.nPidfd = -1;
    fanotify_event_metadata meta;
    if (rec.size() < sizeof meta) return false;
    std::memcpy(&meta, rec.data(), sizeof meta);
    if (meta.event_len < sizeof meta || meta.event_len > rec.size() || meta.metadata_len < sizeof meta ||
        meta.metadata_len > meta.event_len)
        return false;
    nLen = meta.event_len;
    out.nMask = meta.mask;
    out.nPid = meta.pid;
    for (size_t off = meta.metadata_len; off + sizeof(fanotify_event_info_header) <= meta.event_len;) {
        fanotify_event_info_header head;
        std::memcpy(&head, rec.data() + off, sizeof head);
        if (head.len < sizeof head || off + head.len > meta.event_len) break;
        const char* p = rec.data() + off;
        if (head.info_type == FAN_EVENT_INFO_TYPE_PIDFD && head.len >= sizeof(fanotify_event_info_pidfd)) {
            fanotify_event_info_pidfd info;
            std::memcpy(&info, p, sizeof info);
            out.nPidfd = info.pidfd >= 0 ? info.pidfd : -1;
        } else if (head.info_type == FAN_EVENT_INFO_TYPE_FID && !out.bHandle) {
            // The header, the file system id, then a file_handle: its length
            // and type, and that many bytes, all within the record.
            constexpr size_t kFsid = sizeof(fanotify_event_info_header);
            constexpr size_t kHandle = kFsid + sizeof(__kernel_fsid_t);
            constexpr size_t kBytes = kHandle + sizeof(file_handle);
            if (head.len >= kBytes) {
                file_handle fh;
                std::memcpy(&fh, p + kHandle, sizeof fh);
                if (fh.handle_bytes <= kHandleMax && fh.handle_bytes <= head.len - kBytes) {
                    std::memcpy(out.handle.fsid, p + kFsid, sizeof out.handle.fsid);
                    out.handle.nType = fh.handle_type;
                    out.handle.bytes.assign(p + kBytes, fh.handle_bytes);
                    out.bHandle = true;
                }
            }
        }
        off += head.len;
    }
    return true;
}

int CDecoyFidWatch::Open() {
    Close();
    // Pidfds name the writer even after its pid was reused (from 5.15).
    bool bPidfd = true;
    q8::UniqueFd group(fanotify_init(kInitFlags | FAN_REPORT_PIDFD, O_RDONLY | O_CLOEXEC));
    if (!group && errno == EINVAL) {
        bPidfd = false;
        group.reset(fanotify_init(kInitFlags, O_RDONLY | O_CLOEXEC));
    }
    if (!group) {
        const int nErr = errno;
        FB_LOG(3, "[CDecoyFidWatch::Open] fanotify_init fail (%d)", nErr);
        return nErr;
    }
    q8::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) {
        const int nErr = errno;
        FB_LOG(3, "[CDecoyFidWatch::Open] epoll fail (%d)", nErr);
        return nErr;
    }
    for (int nFd : {group.get(), m_looks.ReadyFd()}) {
        if (nFd < 0) continue;  // (logged) the openers found are still taken on each pass
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = nFd;
        if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, nFd, &ev) != 0) {
            const int nErr = errno;
            FB_LOG(3, "[CDecoyFidWatch::Open] epoll_ctl fail (%d)", nErr);
            return nErr;
        }
    }
    q8::UniqueFd opens(fanotify_init(kOpenInitFlags, O_RDONLY | O_CLOEXEC));
    if (!opens) FB_LOG(3, "[CDecoyFidWatch::Open] fanotify_init of the opens fail (%d)", errno);
    std::lock_guard<std::mutex> lock(m_lock);
    m_openGroup = std::move(opens);
    m_group = std::move(group);
    m_epoll = std::move(ep);
    m_bPidfd = bPidfd;
    return 0;
}

void CDecoyFidWatch::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_marked.clear();  // closing the group drops its marks
    m_looks.Clear();
    m_epoll.reset();
    m_group.reset();
    m_openGroup.reset();
    m_bPidfd = false;
}

bool CDecoyFidWatch::IsOpen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_group.valid();
}

int CDecoyFidWatch::Mark(int nDecoyFd, const std::string& strPath, std::optional<uid_t> owner) {
    SMarked marked;
    marked.owner = owner;
    struct stat st {};
    int nErr = fstat(nDecoyFd, &st) == 0 ? DW_HandleOfFd(nDecoyFd, marked.handle) : errno;
    if (nErr == 0) nErr = DW_OpenTargetOf(nDecoyFd, marked.target);
    if (nErr == 0) {
        marked.fd.reset(fcntl(nDecoyFd, F_DUPFD_CLOEXEC, 0));
        if (!marked.fd) nErr = errno;
    }
    // Without it, each opener is looked at.
    if (const int nTest = nErr == 0 ? DW_WriteTestFdOf(nDecoyFd, marked.target, marked.testFd,
                                                        &marked.bMappingsCounted)
                                    : 0;
        nTest != 0)
        FB_LOG(4, "[CDecoyFidWatch::Mark] no test for writers of : '%s' (%d)", strPath.c_str(), nTest);
    else if (nErr == 0 && !marked.bMappingsCounted)
        FB_LOG(4, "[CDecoyFidWatch::Mark] test for writers of : '%s' counts descriptors alone", strPath.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_group) return EBADF;
    // The inode of the open decoy is marked, never whatever its path names.
    const uint64_t nMask = m_openGroup ? kMarkMask : kMarkMask | kOpenMask;
    if (nErr == 0 && fanotify_mark(m_group.get(), FAN_MARK_ADD, nMask, nDecoyFd, nullptr) != 0) nErr = errno;
    if (nErr == 0 && m_openGroup &&
        fanotify_mark(m_openGroup.get(), FAN_MARK_ADD, kOpenMask, nDecoyFd, nullptr) != 0) {
        nErr = errno;
        (void)fanotify_mark(m_group.get(), FAN_MARK_REMOVE, nMask, nDecoyFd, nullptr);  // none of it, then
    }
    if (nErr != 0) {
        FB_LOG(3, "[CDecoyFidWatch::Mark] Couldn't add monitor : '%s' (%d)", strPath.c_str(), nErr);
        return nErr;
    }
    marked.nSize = st.st_size;
    marked.strPath = strPath;
    m_marked.push_back(std::move(marked));
    return 0;
}

void CDecoyFidWatch::Unmark(int nDecoyFd) {
    struct stat st {};
    if (fstat(nDecoyFd, &st) != 0) return;
    const SDecoyFileId id{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it =
        std::find_if(m_marked.begin(), m_marked.end(), [&](const SMarked& m) { return m.target.id == id; });
    if (it == m_marked.end()) return;
    if (m_openGroup && fanotify_mark(m_openGroup.get(), FAN_MARK_REMOVE, kOpenMask, it->fd.get(), nullptr) != 0 &&
        errno != ENOENT)
        FB_LOG(3, "[CDecoyFidWatch::Unmark] Couldn't remove monitor of opens : '%s' (%d)", it->strPath.c_str(),
               errno);
    const uint64_t nMask = m_openGroup ? kMarkMask : kMarkMask | kOpenMask;
    if (m_group && fanotify_mark(m_group.get(), FAN_MARK_REMOVE, nMask, it->fd.get(), nullptr) != 0 &&
        errno != ENOENT)
        FB_LOG(3, "[CDecoyFidWatch::Unmark] Couldn't remove monitor : '%s' (%d)", it->strPath.c_str(), errno);
    m_marked.erase(it);
}

void CDecoyFidWatch::UnmarkAll() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_group && fanotify_mark(m_group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0)
        FB_LOG(3, "[CDecoyFidWatch::UnmarkAll] Couldn't flush monitor (%d)", errno);
    if (m_openGroup && fanotify_mark(m_openGroup.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0)
        FB_LOG(3, "[CDecoyFidWatch::UnmarkAll] Couldn't flush monitor of opens (%d)", errno);
    m_marked.clear();
}

int CDecoyFidWatch::PollFd() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_epoll.get();
}

size_t CDecoyFidWatch::MarkedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_marked.size();
}

bool CDecoyFidWatch::Find(const SDecoyHandle& handle, q8::UniqueFd& fd, SDecoyOpenTarget& target, off_t& nSize,
                          std::optional<uid_t>& owner) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SMarked& m : m_marked) {
        if (!(m.handle == handle)) continue;
        // Duplicated under the lock: the mark may be removed meanwhile.
        fd.reset(fcntl(m.fd.get(), F_DUPFD_CLOEXEC, 0));
        target = m.target;
        nSize = m.nSize;
        owner = m.owner;
        return fd.valid();
    }
    return false;
}

void CDecoyFidWatch::Handle(pid_t nOwnPid, const Handover& handover, const Held& held) {
    int nGroup = -1;
    bool bPidfd = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_group) return;
        nGroup = m_group.get();
        bPidfd = m_bPidfd;
    }
    ReadGroup(nGroup, "CDecoyFidWatch::Handle", kBatchesMax, [&](SDecoyFidEvent& event) {
        if (!bPidfd && event.nPid > 0 && event.nPid != nOwnPid) event.nPidfd = PidfdOpen(event.nPid);
        OnEvent(event, nOwnPid, handover, held);
    });
    // Without the look thread the opens are read and the looks due made here.
    if (!m_looks.Running()) {
        ReadOpens(nOwnPid);
        m_looks.RunDue();
    }
    for (SDecoyOpener& opener : m_looks.TakeWriters()) {
        q8::UniqueFd decoyFd;
        SDecoyOpenTarget target;
        off_t nSize = 0;
        std::optional<uid_t> owner;
        // A writer held meanwhile is acted on already; a decoy no longer
        // marked (forgotten meanwhile) is no decoy.
        if (held && held(opener.nPid, opener.pidfd.get())) continue;
        if (Find(opener.handle, decoyFd, target, nSize, owner))
            handover(std::move(decoyFd), opener.nPid, std::move(opener.pidfd), FAN_OPEN | FAN_MODIFY, opener.fsUid);
    }
}

void CDecoyFidWatch::OnEvent(SDecoyFidEvent& event, pid_t nOwnPid, const Handover& handover, const Held& held) {
    q8::UniqueFd pidfd(event.nPidfd);
    // This process's own opens and truncations (making, emptying). An open
    // alone by a process whose look at this decoy is queued already costs no
    // more: that look sees what this open gave it.
    if (event.nPid == nOwnPid || !event.bHandle) return;
    if (!(event.nMask & FAN_MODIFY) && m_looks.OpensAgain(event.nPid, event.handle)) return;
    q8::UniqueFd decoyFd;
    SDecoyOpenTarget target;
    off_t nMarkedSize = 0;
    // Decoys no longer marked (forgotten since the event was queued).
    std::optional<uid_t> owner;
    if (!Find(event.handle, decoyFd, target, nMarkedSize, owner)) return;
    struct stat st {};
    // A truncation changed its size; a write (the other group's event too)
    // did not.
    if ((event.nMask & FAN_MODIFY) && (fstat(decoyFd.get(), &st) != 0 || st.st_size != nMarkedSize)) {
        handover(std::move(decoyFd), event.nPid, std::move(pidfd), FAN_MODIFY, std::nullopt);
        return;
    }
    if (!(event.nMask & FAN_OPEN)) return;
    // A writer already held is acted on; a burst of them reopening the
    // decoy costs no look at their descriptors.
    if (held && held(event.nPid, pidfd.get())) return;
    QueueOpener(event.nPid, std::move(pidfd), target, std::move(event.handle), owner);
}

void CDecoyFidWatch::QueueOpener(pid_t nPid, q8::UniqueFd pidfd, const SDecoyOpenTarget& target,
                                 SDecoyHandle handle, std::optional<uid_t> owner) {
    // Ended (an opener whose user cannot be read has too): whatever it wrote
    // shows as its decoy is closed; but what it handed on (its descriptor
    // passed over a socket, or shared with a process it made) may hold the
    // decoy for writing still, and only her processes could count. Of a
    // decoy planted for nobody, whose the opener was cannot be told: every
    // user's processes are swept, each user's part at her own cost.
    uid_t nUid = 0;
    if (!pidfd || !DW_RealUidOf(nPid, nUid)) {
        m_looks.QueueGone(owner ? *owner : DECOY_EVERY_USER, target, handle);
        return;
    }
    // Its looks wait with its user's.
    m_looks.Queue(nUid, SDecoyOpener{nPid, std::move(pidfd), target, std::move(handle), std::nullopt, owner});
}

EDecoyOpensRead CDecoyFidWatch::ReadOpens(pid_t nOwnPid) {
    int nGroup = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_openGroup) return EDecoyOpensRead::kNothing;
        nGroup = m_openGroup.get();
    }
    // The opens read, each by the decoy it opened (its place among this
    // reading's decoys): the handles are copied once per decoy, into room
    // kept from one reading to the next.
    SReading& r = m_reading;
    r.opens.clear();
    r.nDecoys = 0;
    const bool bRead = ReadGroup(nGroup, "CDecoyFidWatch::ReadOpens", kOpensBatchesMax, [&](SDecoyFidEvent& event) {
        if (event.nPidfd >= 0) (void)close(event.nPidfd);  // (the group reports none)
        // This process's own opens, and openers whose look at this decoy
        // waits already (it sees what this open gave them).
        if (event.nPid == nOwnPid || event.nPid <= 0 || !event.bHandle || m_looks.OpensAgain(event.nPid, event.handle))
            return;
        size_t nAt = 0;
        while (nAt < r.nDecoys && !(r.decoys[nAt].handle == event.handle)) ++nAt;
        if (nAt == r.nDecoys) {
            if (nAt == r.decoys.size()) r.decoys.emplace_back();
            SDecoyHandle& handle = r.decoys[nAt].handle;
            std::memcpy(handle.fsid, event.handle.fsid, sizeof handle.fsid);
            handle.nType = event.handle.nType;
            handle.bytes.assign(event.handle.bytes);
            ++r.nDecoys;
        }
        r.opens.emplace_back(event.nPid, nAt);
    });
    // Whether anybody holds each decoy open for writing, asked once for all
    // the opens just read (they were all made before it is asked): while
    // nobody does, none of its openers can write it through anything it
    // holds (a later open for writing is an open of its own), and none is
    // looked at, pinned or even has its user read. So a read of a decoy by a
    // new process costs the monitor its share of one reading of the queue,
    // and no call of its own. (However many decoys a reading holds opens
    // of, a test costs less than what an opener queued for a look would.)
    for (size_t n = 0; n < r.nDecoys; ++n) r.decoys[n].eTest = WritersOf(r.decoys[n].handle);
    r.harmless.clear();
    bool bLooks = false;
    for (const auto& [nPid, nAt] : r.opens) {
        const SReading::SDecoy& decoy = r.decoys[nAt];
        if (decoy.eTest == EDecoyWriters::kNone) {
            r.harmless.push_back(nPid);
            continue;
        }
        SDecoyOpenTarget target;
        std::optional<uid_t> owner;
        if (!FindTarget(decoy.handle, target, owner)) continue;
        // The pid is pinned as it is read: a process that has ended before
        // is not looked at.
        QueueOpener(nPid, q8::UniqueFd(PidfdOpen(nPid)), target, SDecoyHandle(decoy.handle), owner);
        bLooks = true;
    }
    m_looks.Tested(r.harmless);
    return bLooks ? EDecoyOpensRead::kLooks : bRead ? EDecoyOpensRead::kHarmless : EDecoyOpensRead::kNothing;
}

void CDecoyFidWatch::ClosedForWriting(const SDecoyFileId& id, pid_t nPid, int nPidfd) {
    SDecoyOpenTarget target;
    SDecoyHandle handle;
    std::optional<uid_t> owner;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it =
            std::find_if(m_marked.begin(), m_marked.end(), [&](const SMarked& m) { return m.target.id == id; });
        if (it == m_marked.end() || !it->testFd || it->bMappingsCounted) return;
        target = it->target;
        handle = it->handle;
        owner = it->owner;
    }
    // Its user as long as the pidfd shows that what /proc told was its: a
    // mapping it made is inherited by its own processes alone. One that has
    // ended cannot be known: the user the decoy counts against is looked at,
    // and every user's processes (each at her own cost) for a decoy planted
    // for nobody.
    uid_t nUid = 0;
    if (nPidfd >= 0 && DW_RealUidOf(nPid, nUid) && PidfdSendSignal(nPidfd, 0) == 0)
        m_looks.SweepFor(nUid, target, handle);
    else
        m_looks.SweepFor(owner ? *owner : DECOY_EVERY_USER, target, handle);
}

bool CDecoyFidWatch::FindTarget(const SDecoyHandle& handle, SDecoyOpenTarget& target, std::optional<uid_t>& owner) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SMarked& m : m_marked) {
        if (!(m.handle == handle)) continue;
        target = m.target;
        owner = m.owner;
        return true;
    }
    return false;
}

EDecoyWriters CDecoyFidWatch::WritersOf(const SDecoyHandle& handle) {
    // Under the lock: the descriptor is closed as its decoy is forgotten,
    // and the lease is held for two calls.
    ++m_nWriterTests;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SMarked& m : m_marked)
        if (m.handle == handle)
            return m.testFd ? DW_WritersOf(m.testFd.get(), true) : EDecoyWriters::kUnknown;  // (made so)
    return EDecoyWriters::kUnknown;
}

bool CDecoyFidWatch::StartLooks() {
    int nOpenGroup = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        nOpenGroup = m_openGroup.get();
    }
    return m_looks.Start(nOpenGroup, [this] { return ReadOpens(m_nLooksOwnPid); });
}

}  // namespace fbmon
