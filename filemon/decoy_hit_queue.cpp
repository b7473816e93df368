#include "filemon/decoy_hit_queue.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/process.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool CDecoyHitQueue::ToEnd(SDecoyHit& hit) {
    SDecoyWriter& w = hit.writer;
    if (w.eEnd != EDecoyEnd::kNotYet) return false;
    // Only a process of root's can be a protected daemon: a user's writer is
    // signalled with nothing read.
    if (!w.pidfd || w.nPid <= 1 || w.nPid == getpid() ||
        (DS_RunsAsRoot(w) && CUtil::GetInstance()->IsProtectedPid(w.nPid))) {
        w.eEnd = EDecoyEnd::kFailed;
        return false;
    }
    if (PidfdSendSignal(w.pidfd.get(), 0) != 0) {
        // ESRCH: it has ended by itself meanwhile.
        w.eEnd = errno == ESRCH ? EDecoyEnd::kEnded : EDecoyEnd::kFailed;
        w.pidfd.reset();
        return false;
    }
    return true;
}

void CDecoyHitQueue::EndRound(std::vector<SDecoyHit>& vecHits, Clock::time_point deadline,
                              std::vector<SEnding>& vecEnding) {
    if (vecHits.empty()) return;
    // Looked for while the writers are held: a process that shares a
    // writer's memory is told by it only while the writer's memory is there.
    std::vector<SDecoyEnding> vecEnds(vecHits.size());
    for (size_t i = 0; i < vecHits.size(); ++i) vecEnds[i].nPid = vecHits[i].writer.nPid;
    DE_StopSharers(vecEnds, getpid(), [](pid_t nPid) {
        // A daemon of the suite's that runs as root is never signalled.
        return CUtil::GetInstance()->IsProtectedPid(nPid);
    });
    for (size_t i = 0; i < vecHits.size(); ++i) {
        SDecoyHit& hit = vecHits[i];
        hit.sharers = std::move(vecEnds[i].sharers);
        hit.bSharersUntold = vecEnds[i].bUntold;
        // (Opened while it is there: a memory gone by then is not told.)
        if (!DE_WitnessMemory(hit.writer.nPid, hit.memory)) hit.bSharersUntold = true;
        // Killed while stopped: none of them runs another instruction,
        // whatever it does with signals, and a pid-namespace init (whose
        // SIGTERM the kernel drops when it has no handler) ends all the same.
        if (PidfdSendSignal(hit.writer.pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) not killed (%d)",
                   static_cast<int>(hit.writer.nPid), errno);
            hit.writer.pidfd.reset();
            hit.bSharersUntold = true;  // (its end is not awaited: reported as failed)
        }
        for (SDecoySharer& s : hit.sharers) {
            FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] pid %d shares the memory of writer "
                      "(pid:%d): killed with it",
                   static_cast<int>(s.nPid), static_cast<int>(hit.writer.nPid));
            if (PidfdSendSignal(s.pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
                s.pidfd.reset();
                hit.bSharersUntold = true;
            }
        }
        if (hit.bSharersUntold)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] what shares the memory of writer "
                      "(pid:%d) could not be told whole",
                   static_cast<int>(hit.writer.nPid));
        vecEnding.push_back(SEnding{std::move(hit), deadline});
    }
    vecHits.clear();
}

void CDecoyHitQueue::FinishEnd(SDecoyHit& hit, bool bGone) {
    SDecoyWriter& w = hit.writer;
    if (!bGone)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) not gone %d ms after its kill",
               static_cast<int>(w.nPid), DECOY_END_WAIT_MS);
    // Ended only once it and every process that shares its memory are gone:
    // one the looks missed (made in the instant before the kill) still uses
    // the memory.
    if (bGone && !hit.bSharersUntold) {
        const EDecoyMemoryLeft eLeft = DE_MemoryLeft(hit.memory.get());
        if (eLeft != EDecoyMemoryLeft::kGone) {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] the memory of writer (pid:%d) %s",
                   static_cast<int>(w.nPid),
                   eLeft == EDecoyMemoryLeft::kInUse ? "is still used by a process not found" : "could not be told gone");
            hit.bSharersUntold = true;
        }
    }
    hit.memory.reset();
    w.eEnd = bGone && !hit.bSharersUntold ? EDecoyEnd::kEnded : EDecoyEnd::kFailed;
    // Nothing later needs the processes: their descriptors go now, so that a
    // crowd of writers does not hold descriptors while their hits wait.
    w.pidfd.reset();
    hit.sharers.clear();
}

namespace {

// Whether the process that started at nStartTime (clock ticks after boot)
// as nPid is gone (ended, a zombie at most), waiting up to nWaitMs for it;
// false while it runs, or when that cannot be told (start unknown).
bool GoneByStart(pid_t nPid, unsigned long long nStartTime, int nWaitMs) {
    if (nStartTime == 0) return false;
    const auto until = Clock::now() + std::chrono::milliseconds(nWaitMs);
    for (;;) {
        const std::string strStat = "/proc/" + std::to_string(nPid) + "/stat";
        q8::UniqueFd fd(open(strStat.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return errno == ENOENT;
        char buf[1024];
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) return false;
        const std::string_view text(buf, static_cast<size_t>(n));
        unsigned long long nStart = 0;
        if (!q8::ParseProcStartTime(text, nStart)) return false;
        if (nStart != nStartTime) return true;  // its pid is another's now
        const size_t close = text.rfind(')');
        if (close != std::string_view::npos && close + 2 < text.size() &&
            (text[close + 2] == 'Z' || text[close + 2] == 'X'))
            return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One wait on the processes of the writers being ended (and nWakeFd, when
// >= 0): a pidfd that shows its process gone is closed; a writer whose
// processes are all gone, or whose wait is over, moves from vecEnding to
// vecEnded.
template <typename TEnding>
void WaitForEnds(std::vector<TEnding>& vecEnding, int nWakeFd, std::vector<SDecoyHit>& vecEnded,
                 void (*fnFinish)(SDecoyHit&, bool)) {
    std::vector<pollfd> vecPoll;
    std::vector<q8::UniqueFd*> vecOwner;  // the descriptor each entry (past the wake's) is
    if (nWakeFd >= 0) vecPoll.push_back(pollfd{nWakeFd, POLLIN, 0});
    const size_t nFirst = vecPoll.size();
    auto earliest = Clock::time_point::max();
    for (TEnding& e : vecEnding) {
        if (e.hit.writer.pidfd) {
            vecPoll.push_back(pollfd{e.hit.writer.pidfd.get(), POLLIN, 0});
            vecOwner.push_back(&e.hit.writer.pidfd);
        }
        for (SDecoySharer& s : e.hit.sharers) {
            if (!s.pidfd) continue;
            vecPoll.push_back(pollfd{s.pidfd.get(), POLLIN, 0});
            vecOwner.push_back(&s.pidfd);
        }
        earliest = std::min(earliest, e.deadline);
    }
    int nTimeout = -1;
    if (!vecEnding.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        nTimeout = static_cast<int>(std::clamp<long long>(left, 0, DECOY_END_WAIT_MS));
    }
    if (poll(vecPoll.data(), vecPoll.size(), nTimeout) < 0 && errno != EINTR) {
        // Nothing to wait on is usable: the waits are taken as over.
        for (pollfd& p : vecPoll) p.revents = 0;
        for (TEnding& e : vecEnding) e.deadline = Clock::time_point::min();
    }
    if (nWakeFd >= 0 && (vecPoll[0].revents & POLLIN) != 0) {
        uint64_t n = 0;
        (void)!read(nWakeFd, &n, sizeof n);  // reset; the queue tells what came
    }
    // A pidfd turns readable once its whole process is gone.
    for (size_t i = nFirst; i < vecPoll.size(); ++i)
        if ((vecPoll[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) vecOwner[i - nFirst]->reset();
    const auto now = Clock::now();
    std::vector<TEnding> vecLeft;
    for (TEnding& e : vecEnding) {
        const bool bGone = !e.hit.writer.pidfd &&
                           std::none_of(e.hit.sharers.begin(), e.hit.sharers.end(),
                                        [](const SDecoySharer& s) { return static_cast<bool>(s.pidfd); });
        if (bGone || now >= e.deadline) {
            fnFinish(e.hit, bGone);
            vecEnded.push_back(std::move(e.hit));
        } else {
            vecLeft.push_back(std::move(e));
        }
    }
    vecEnding = std::move(vecLeft);
}

}  // namespace

void CDecoyHitQueue::Cure(SDecoyHit& hit) {
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // Killed with no descriptor to wait on: ended once its pid no longer
    // shows the process that started then; what shared its memory was not
    // looked for.
    if (hit.bKilledUnheld && hit.writer.eEnd == EDecoyEnd::kEnded &&
        (!GoneByStart(hit.writer.nPid, hit.writer.nStartTime, DECOY_END_WAIT_MS) || hit.bSharersUntold))
        hit.writer.eEnd = EDecoyEnd::kFailed;
    // Every name logged, copied or removed by is the monitor's.
    DS_NameInMonitorsMounts(hit.writer);
    (void)pScanner->DS_LogWrite(hit.strFile.c_str(), hit.writer, hit.match);
    bool bDone = false;
    (void)pScanner->DS_CleanFile(hit.writer, bDone);
}

int CDecoyHitQueue::Start() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bRunning) return 0;
        m_wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_wake) {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] eventfd fail (%d)", errno);
            return -1;
        }
        m_bStop = false;
        m_bEnderDone = false;
    }
    try {
        m_ender = std::thread([this] { EnderLoop(); });
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] writer thread creation failed (%d)",
               e.code().value());
        return -1;
    }
    try {
        m_curer = std::thread([this] { CureLoop(); });
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] cure thread creation failed (%d)",
               e.code().value());
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bStop = true;
        }
        Wake();
        m_ender.join();
        // What the ender passed on is handled by the next Drain.
        std::lock_guard<std::mutex> lock(m_lock);
        for (SDecoyHit& hit : m_cure) m_in.push_back(std::move(hit));
        m_cure.clear();
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_bRunning = true;
    return 0;
}

void CDecoyHitQueue::SetHeldMax(size_t nMax) { m_nHeldMax.store(nMax); }

void CDecoyHitQueue::Release(SDecoyHit& hit) {
    hit.writer.pidfd.reset();
    if (!hit.bHeld) return;
    hit.bHeld = false;
    m_nHeld.fetch_sub(1);
}

void CDecoyHitQueue::Push(SDecoyHit hit) {
    SDecoyWriter& w = hit.writer;
    if (w.pidfd && w.eEnd != EDecoyEnd::kNotYet) {
        w.pidfd.reset();  // never signalled again
    } else if (w.pidfd) {
        size_t nMax = m_nHeldMax.load();
        if (nMax == 0) {
            struct rlimit lim {};
            nMax = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > DECOY_DESCRIPTOR_RESERVE
                       ? std::max<size_t>(1, static_cast<size_t>(lim.rlim_cur - DECOY_DESCRIPTOR_RESERVE) / 2)
                       : 1;
            m_nHeldMax.store(nMax);
        }
        if (m_nHeld.load() >= nMax) {
            // No descriptor to spare for the wait on its end: killed now
            // (held since its event, it has not run again), its pidfd
            // closed, its hit handled as any other's; what shares its memory
            // is not looked for, and its end is reported as failed unless
            // its pid shows it gone before its hit is handled.
            const bool bKilled = w.nPid > 1 && PidfdSendSignal(w.pidfd.get(), SIGKILL) == 0;
            w.eEnd = bKilled || errno == ESRCH ? EDecoyEnd::kEnded : EDecoyEnd::kFailed;
            hit.bKilledUnheld = bKilled;
            hit.bSharersUntold = true;
            w.pidfd.reset();
            FB_LOG(4, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) killed at once: "
                      "%zu writers held",
                   static_cast<int>(w.nPid), m_nHeld.load());
        } else {
            m_nHeld.fetch_add(1);
            hit.bHeld = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_in.push_back(std::move(hit));
    }
    Wake();
}

void CDecoyHitQueue::Wake() {
    int nFd;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        nFd = m_wake.get();
    }
    const uint64_t n = 1;
    if (nFd >= 0) (void)!write(nFd, &n, sizeof n);  // a full counter still wakes the ender
}

bool CDecoyHitQueue::Running() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bRunning;
}

void CDecoyHitQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bRunning) return;
        m_bStop = true;
    }
    Wake();
    m_ender.join();
    m_curer.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bRunning = false;
    }
    Drain();  // (nothing, unless pushed after the ender had finished)
}

void CDecoyHitQueue::EnderLoop() {
    // It ends the writers the event thread stopped, at that thread's
    // priority; the cure thread it hands them to keeps the service's own.
    const CScopedThreadNice nice(DECOY_THREAD_NICE);
    if (nice.Error() != 0)
        FB_LOG(4, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] writer thread priority not raised (%d)", nice.Error());
    std::vector<SEnding> vecEnding;
    for (;;) {
        std::deque<SDecoyHit> fresh;
        bool bStop;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            fresh.swap(m_in);
            bStop = m_bStop;
        }
        std::vector<SDecoyHit> vecEnded;
        std::vector<SDecoyHit> vecRound;
        for (SDecoyHit& hit : fresh) {
            if (ToEnd(hit)) {
                vecRound.push_back(std::move(hit));
            } else {
                Release(hit);
                vecEnded.push_back(std::move(hit));
            }
        }
        EndRound(vecRound, Clock::now() + std::chrono::milliseconds(DECOY_END_WAIT_MS), vecEnding);
        if (!vecEnded.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (SDecoyHit& hit : vecEnded) m_cure.push_back(std::move(hit));
            }
            m_cureCv.notify_one();
            vecEnded.clear();
        }
        if (bStop && vecEnding.empty()) {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_in.empty()) break;
            continue;
        }
        WaitForEnds(vecEnding, m_wake.get(), vecEnded, &CDecoyHitQueue::FinishEnd);
        for (SDecoyHit& hit : vecEnded) Release(hit);
        if (!vecEnded.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (SDecoyHit& hit : vecEnded) m_cure.push_back(std::move(hit));
            }
            m_cureCv.notify_one();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bEnderDone = true;
    }
    m_cureCv.notify_one();
}

void CDecoyHitQueue::CureLoop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_cureCv.wait(lock, [this] { return !m_cure.empty() || m_bEnderDone; });
        if (m_cure.empty()) break;  // the ender is done, and so is every hit
        SDecoyHit hit = std::move(m_cure.front());
        m_cure.pop_front();
        lock.unlock();
        Cure(hit);
        lock.lock();
    }
}

void CDecoyHitQueue::Drain() {
    std::deque<SDecoyHit> fresh;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bRunning) return;  // the threads' own
        fresh.swap(m_cure);
        for (SDecoyHit& hit : m_in) fresh.push_back(std::move(hit));
        m_in.clear();
    }
    std::vector<SDecoyHit> vecEnded;
    std::vector<SEnding> vecEnding;
    std::vector<SDecoyHit> vecRound;
    for (SDecoyHit& hit : fresh) {
        if (ToEnd(hit))
            vecRound.push_back(std::move(hit));
        else
            vecEnded.push_back(std::move(hit));
    }
    EndRound(vecRound, Clock::now() + std::chrono::milliseconds(DECOY_END_WAIT_MS), vecEnding);
    while (!vecEnding.empty()) WaitForEnds(vecEnding, -1, vecEnded, &CDecoyHitQueue::FinishEnd);
    for (SDecoyHit& hit : vecEnded) Release(hit);
    for (SDecoyHit& hit : vecEnded) Cure(hit);
}

}  // namespace fbmon
