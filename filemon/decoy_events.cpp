// The decoy handler's reading of its event queue: each record taken apart,
// its file told a decoy or not, and a hit's writer handed to the hit queue.
#include "filemon/fanotify_decoy_fileeventhandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "filemon/decoy_handler_internal.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

constexpr size_t kEventBuffer = 8192;
// How long a failed read of the event queue waits before it is tried again.
constexpr std::chrono::milliseconds kReadRetryPause{10};

}  // namespace

int CFanDecoyFileEvtHandler::FanDecoy_GetFilePathFromFD(int nFd, char* szOut, size_t nSize) {
    return FanPathOfDescriptor("CFanDecoyFileEvtHandler::FanDecoy_GetFilePathFromFD", nFd, szOut, nSize);
}

int CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize) {
    return FanProgramOfProcess("CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID", nPid, szOut, nSize, true);
}

int CFanDecoyFileEvtHandler::FanDecoy_SignalEventsHandler(pollfd* pEntries) { return FanReadSignal("CFanDecoyFileEvtHandler::FanDecoy_SignalEventsHandler", pEntries[0], m_nSigFd); }

int CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler(pollfd* pEntries) {
    // (Entry 2 is the file-id group's, read with the other.)
    if (!(pEntries[1].revents & POLLIN) && !(pEntries[2].revents & POLLIN)) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] event is not handled");
        return -1;
    }
    return FanDecoy_ReadEvents();
}

int CFanDecoyFileEvtHandler::FanDecoy_ReadEvents() {
    // A writer is judged once however many of its events are read, while it
    // runs the same program: those judged lately are remembered, the others
    // forgotten.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_seenWriters, [&](const auto& seen) { return now - seen.second.tFirst >= kSeenWriterWindow; });
    // One that still runs as seen stays remembered however long the looks
    // that find it holding its decoy take to come round (a busy machine, a
    // user whose share they wait for): its hold is logged once.
    for (auto it = m_seenOthers.begin(); it != m_seenOthers.end();)
        it = now - it->second.tLast >= kSeenWriterWindow && !OtherStillRuns(it->first, it->second)
                 ? ForgetOther(it)
                 : std::next(it);
    // The writes first: each writer is held there with the least work. An
    // open in the file-id group needs a look at the opener's descriptors,
    // which a writer held by then is spared.
    const int nResult = ReadEventBatches();
    m_fidWatch.Handle(
        m_nOwnPid,
        [this](q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd, uint64_t nMask, std::optional<uid_t> fsUid) {
            FanDecoy_HandleDecoyWriter(std::move(decoyFd), nPid, std::move(pidfd), nMask, fsUid);
        },
        [this](pid_t nPid, int nPidfd) { return HeldAlready(nPid, nPidfd); });
    // Read by a caller without the loop's threads: the hits are handled here.
    if (!m_hits.Running()) m_hits.Drain();
    // (After the writers were held: the count of pids may wait.)
    SamplePids();
    return nResult;
}

int CFanDecoyFileEvtHandler::ReadEventBatches() {
    for (int nBatch = 0; nBatch < DECOY_EVENT_BATCHES_MAX; ++nBatch) {
        alignas(fanotify_event_metadata) char buffer[kEventBuffer] = {};
        const ssize_t nRead = read(m_nFanFd, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A failed read is no empty queue (EMFILE: no descriptor for the
            // next event): logged, and read again after a short pause, so
            // that what is queued is still read while its writers run.
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] read fail (%d)", errno);
            std::this_thread::sleep_for(kReadRetryPause);
            continue;
        }
        if (nRead <= 0) return 0;  // the queue is empty (the group does not block)
        size_t nLeft = static_cast<size_t>(nRead);
        const char* p = buffer;
        bool bVersionOk = true;
        while (nLeft >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, p, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > nLeft) break;
            // The pidfd record, when the group reports one.
            int nPidfd = -1;
            for (size_t off = meta.metadata_len; off + sizeof(fanotify_event_info_header) <= meta.event_len;) {
                fanotify_event_info_header head;
                std::memcpy(&head, p + off, sizeof head);
                if (head.len < sizeof head || off + head.len > meta.event_len) break;
                if (head.info_type == FAN_EVENT_INFO_TYPE_PIDFD && head.len >= sizeof(fanotify_event_info_pidfd)) {
                    fanotify_event_info_pidfd info;
                    std::memcpy(&info, p + off, sizeof info);
                    nPidfd = info.pidfd;
                }
                off += head.len;
            }
            q8::UniqueFd eventFd(meta.fd >= 0 ? meta.fd : -1);
            q8::UniqueFd pidfd(nPidfd >= 0 ? nPidfd : -1);
            if (!bVersionOk || meta.vers != FANOTIFY_METADATA_VERSION) {
                // The descriptors of this record and the ones behind it are closed.
                if (bVersionOk)
                    FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] Mismatch of fanotify metadata "
                              "version.");
                bVersionOk = false;
            } else if (meta.pid != m_nOwnPid) {
                FanDecoy_HandleEvent(meta, std::move(eventFd), std::move(pidfd));
            }
            p += meta.event_len;
            nLeft -= meta.event_len;
        }
        if (!bVersionOk) return -1;
    }
    return 0;
}

void CFanDecoyFileEvtHandler::FanDecoy_HandleEvent(const fanotify_event_metadata& meta, q8::UniqueFd eventFd,
                                                   q8::UniqueFd pidfd) {
    char szPath[kPathBuffer];
    struct stat st {};
    if (!eventFd || FanDecoy_GetFilePathFromFD(eventFd.get(), szPath, sizeof szPath) != 0 ||
        fstat(eventFd.get(), &st) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] GetFilePathFromFD fail for  '%d' ", meta.fd);
        return;
    }
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // A decoy of a generation no longer kept (a link to it kept elsewhere, a
    // descriptor handed on) is no decoy any more: its mark goes, so that it
    // raises nothing more (a forgotten generation's marks are removed as it is
    // forgotten; this is one that was still being written then). A replaced
    // decoy keeps its mark for as long as its generation is kept, whoever
    // writes it: a write by somebody it does not count against must not disarm
    // it for its own user, who may hold it open to write it next.
    if (!pScanner->DS_IsDecoy(SDecoyFileId{st.st_dev, st.st_ino})) {
        FB_LOG_NAMED(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler]  File :  %s (pid:%d) (evt : 0x%lx)",
                     szPath, static_cast<int>(meta.pid), static_cast<unsigned long>(meta.mask));
        if (fanotify_mark(m_nFanFd, FAN_MARK_REMOVE, kEventMask, eventFd.get(), nullptr) == 0)
            FB_LOG_NAMED(8,
                         "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] replaced decoy no longer watched : %s",
                         szPath);
        else if (errno != ENOENT)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] Couldn't remove monitor : '%s' (%d)",
                   szPath, errno);
        return;
    }
    FB_LOG_NAMED(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler]  File :  %s (pid:%d) (evt : 0x%lx)", szPath,
                 static_cast<int>(meta.pid), static_cast<unsigned long>(meta.mask));
    // A close for writing: a writable shared mapping made through that
    // descriptor may outlive it, in the closer or a process it made, where
    // the test for writers may not count it. (Looked for after the closer
    // is judged: its hold comes first.)
    const bool bClosed = (meta.mask & FAN_CLOSE_WRITE) != 0;
    q8::UniqueFd closer(bClosed && pidfd ? fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    FanDecoy_DecoyWritten(szPath, st, meta.pid, std::move(pidfd), (meta.mask & FAN_MODIFY) != 0);
    if (bClosed) m_fidWatch.ClosedForWriting(SDecoyFileId{st.st_dev, st.st_ino}, meta.pid, closer.get());
}

void CFanDecoyFileEvtHandler::FanDecoy_HandleDecoyWriter(q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd,
                                                         uint64_t nMask, std::optional<uid_t> lookedFsUid) {
    char szPath[kPathBuffer];
    struct stat st {};
    if (!decoyFd || FanDecoy_GetFilePathFromFD(decoyFd.get(), szPath, sizeof szPath) != 0 ||
        fstat(decoyFd.get(), &st) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] decoy of pid %d unreadable (%d)",
               static_cast<int>(nPid), errno);
        return;
    }
    FB_LOG_NAMED(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler]  File :  %s (pid:%d) (evt : 0x%lx, file id)",
                 szPath, static_cast<int>(nPid), static_cast<unsigned long>(nMask));
    // Both a truncation and an open that can write show a write, even of a
    // writer gone by now; the latter a hold, no write of its own.
    FanDecoy_DecoyWritten(szPath, st, nPid, std::move(pidfd), (nMask & FAN_MODIFY) != 0, lookedFsUid,
                          (nMask & FAN_OPEN) != 0);
}

void CFanDecoyFileEvtHandler::FanDecoy_DecoyWritten(const char* szPath, const struct stat& st, pid_t nPid,
                                                    q8::UniqueFd pidfd, bool bWriteSeen,
                                                    std::optional<uid_t> lookedFsUid, bool bOpen) {
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // Only what tells a hit is read before the writer is held: its user. What
    // it runs is pinned once it is stopped, so that a queue of one user's
    // writers costs another's stop as little as can be.
    SDecoyWriter writer;
    TakeWriterUser(nPid, pidfd.release(), writer);
    // An opener that ended after its look found it able to write: its user
    // as the look read it, so that a decoy it could write only as a user it
    // does not count against (one handed on to another's process, say) is
    // no hit of an unknown writer.
    if (!writer.fsUid.has_value()) writer.fsUid = lookedFsUid;
    // One gone that wrote a decoy it does not count against lately: its
    // user as it was then (its decoy closed as it ended), unless another
    // process may have had its pid since (whose user is unknown).
    if (const auto other = m_seenOthers.find(nPid);
        !writer.fsUid.has_value() && other != m_seenOthers.end() && !m_pids.MayBeReused(nPid, other->second.pidMark))
        writer.fsUid = other->second.nFsUid;
    // The file's identity and the writer's user decide, before anything
    // acts, whether this is a hit.
    const SDecoyMatch match = pScanner->DS_ClassifyFile(st, writer);
    // A decoy closed by a writer gone before it could be told (closed for
    // writing, or its last writable shared mapping let go, as it ended) is a
    // hit of an unknown writer like a write seen: it may have been written
    // through a mapping, which raises no event of its own. Every process
    // that held one open for writing closes it as it ends: a writer judged
    // already (a stopped hit, a spared one) is known by its pid.
    if (!writer.fsUid.has_value() && !bWriteSeen)
        FB_LOG_NAMED(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] decoy closed by pid %d, gone : %s",
                     static_cast<int>(nPid), szPath);
    if (match.eWrite == EDecoyWrite::kNotItsUser) {
        RememberOther(nPid, SSeenOther{*writer.fsUid, std::chrono::steady_clock::now(), m_pids.Mark(),
                                       writer.nStartTime});
        PinProgram(writer, false);
        (void)pScanner->DS_LogWrite(szPath, writer, match);
    } else if (match.eWrite == EDecoyWrite::kHit && !SeenWriter(writer, bWriteSeen && !bOpen)) {
        // Held at once; ended, logged and cured off this thread, which goes
        // on reading the events behind it.
        writer.strDecoyFile = match.strDecoy;
        HoldWriter(writer);
        RememberWriter(writer);
        SDecoyHit hit;
        hit.writer = std::move(writer);
        hit.strFile = szPath;
        hit.match = match;
        m_hits.Push(std::move(hit));
    }
    // A current decoy written, or aimed at another user, is replaced; nobody
    // is acted against for the latter.
    // (The generation is read after the write was told: one planted
    // meanwhile only makes the request ask for one re-arm too many.)
    if (match.bCurrent && match.eWrite != EDecoyWrite::kNone) RequestRearm(m_nGeneration.load());
}


}  // namespace fbmon
