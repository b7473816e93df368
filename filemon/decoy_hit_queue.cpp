#include "filemon/decoy_hit_queue.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool CDecoyHitQueue::BeginEnd(SDecoyHit& hit) {
    SDecoyWriter& w = hit.writer;
    if (w.eEnd != EDecoyEnd::kNotYet) return false;
    // Only a process of root's can be a protected daemon: a user's writer is
    // signalled with nothing read.
    if (!w.pidfd || w.nPid <= 1 || w.nPid == getpid() ||
        (DS_RunsAsRoot(w) && CUtil::GetInstance()->IsProtectedPid(w.nPid))) {
        w.eEnd = EDecoyEnd::kFailed;
        return false;
    }
    if (PidfdSendSignal(w.pidfd.get(), SIGTERM) != 0) {
        // ESRCH: it has ended by itself meanwhile.
        w.eEnd = errno == ESRCH ? EDecoyEnd::kEnded : EDecoyEnd::kFailed;
        w.pidfd.reset();
        return false;
    }
    // Held since its event was read: a SIGTERM it does not catch has ended it
    // already; one it catches or ignores runs once it goes on, for the grace.
    if (w.bStopped) (void)PidfdSendSignal(w.pidfd.get(), SIGCONT);  // (its end is awaited either way)
    return true;
}

void CDecoyHitQueue::FinishEnd(SDecoyHit& hit, bool bExited) {
    SDecoyWriter& w = hit.writer;
    w.eEnd = EDecoyEnd::kEnded;
    if (!bExited && PidfdSendSignal(w.pidfd.get(), SIGKILL) != 0 && errno != ESRCH) w.eEnd = EDecoyEnd::kFailed;
    // Nothing later needs the process: its descriptor goes now, so that a
    // crowd of writers does not hold descriptors while their hits wait.
    w.pidfd.reset();
}

namespace {

// One wait on the writers being ended (and nWakeFd, when >= 0): those that
// ended, or whose grace is over (killed), move from vecEnding to vecEnded.
template <typename TEnding>
void WaitForEnds(std::vector<TEnding>& vecEnding, int nWakeFd, std::vector<SDecoyHit>& vecEnded,
                 void (*fnFinish)(SDecoyHit&, bool)) {
    std::vector<pollfd> vecPoll;
    vecPoll.reserve(vecEnding.size() + 1);
    if (nWakeFd >= 0) vecPoll.push_back(pollfd{nWakeFd, POLLIN, 0});
    const size_t nFirst = vecPoll.size();
    auto earliest = Clock::time_point::max();
    for (const TEnding& e : vecEnding) {
        vecPoll.push_back(pollfd{e.hit.writer.pidfd.get(), POLLIN, 0});
        earliest = std::min(earliest, e.deadline);
    }
    int nTimeout = -1;
    if (!vecEnding.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        nTimeout = static_cast<int>(std::clamp<long long>(left, 0, DECOY_WRITER_TERM_GRACE_MS));
    }
    if (poll(vecPoll.data(), vecPoll.size(), nTimeout) < 0 && errno != EINTR) {
        // Nothing to wait on is usable: the graces are taken as over.
        for (pollfd& p : vecPoll) p.revents = 0;
        earliest = Clock::time_point::min();
        for (TEnding& e : vecEnding) e.deadline = earliest;
    }
    if (nWakeFd >= 0 && (vecPoll[0].revents & POLLIN) != 0) {
        uint64_t n = 0;
        (void)!read(nWakeFd, &n, sizeof n);  // reset; the queue tells what came
    }
    const auto now = Clock::now();
    std::vector<TEnding> vecLeft;
    for (size_t i = 0; i < vecEnding.size(); ++i) {
        const bool bExited = (vecPoll[nFirst + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (bExited || now >= vecEnding[i].deadline) {
            fnFinish(vecEnding[i].hit, bExited);
            vecEnded.push_back(std::move(vecEnding[i].hit));
        } else {
            vecLeft.push_back(std::move(vecEnding[i]));
        }
    }
    vecEnding = std::move(vecLeft);
}

}  // namespace

void CDecoyHitQueue::Cure(SDecoyHit& hit) {
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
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
                       ? static_cast<size_t>(lim.rlim_cur - DECOY_DESCRIPTOR_RESERVE)
                       : 1;
            m_nHeldMax.store(nMax);
        }
        if (m_nHeld.load() >= nMax) {
            // No descriptor to spare for its grace: killed now, its pidfd
            // closed, its hit handled as any other's.
            const bool bKilled = w.nPid > 1 && PidfdSendSignal(w.pidfd.get(), SIGKILL) == 0;
            w.eEnd = bKilled || errno == ESRCH ? EDecoyEnd::kEnded : EDecoyEnd::kFailed;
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
        const auto deadline = Clock::now() + std::chrono::milliseconds(DECOY_WRITER_TERM_GRACE_MS);
        for (SDecoyHit& hit : fresh) {
            if (BeginEnd(hit)) {
                vecEnding.push_back(SEnding{std::move(hit), deadline});
            } else {
                Release(hit);
                vecEnded.push_back(std::move(hit));
            }
        }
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
    const auto deadline = Clock::now() + std::chrono::milliseconds(DECOY_WRITER_TERM_GRACE_MS);
    for (SDecoyHit& hit : fresh) {
        if (BeginEnd(hit))
            vecEnding.push_back(SEnding{std::move(hit), deadline});
        else
            vecEnded.push_back(std::move(hit));
    }
    while (!vecEnding.empty()) WaitForEnds(vecEnding, -1, vecEnded, &CDecoyHitQueue::FinishEnd);
    for (SDecoyHit& hit : vecEnded) Release(hit);
    for (SDecoyHit& hit : vecEnded) Cure(hit);
}

}  // namespace fbmon
