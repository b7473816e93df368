#include "filemon/decoy_opener_looks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <system_error>
#include <utility>

#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

// An opener that showed nothing writable is looked at again this much later:
// its descriptor is installed only after its open event was queued.
constexpr std::chrono::milliseconds kSecondLookDelay{50};
// How long the thread waits at most when nothing is due (a stop is told at once).
constexpr std::chrono::milliseconds kIdleWait{10000};
// While opens keep coming past the reading's share, they are read no more
// often than this: meanwhile the kernel merges a process's repeated opens of
// a decoy into one event.
constexpr std::chrono::milliseconds kOpensPause{5};

// The looks whose thread this is (none on any other thread): a look queued
// on a look thread is taken by that thread next, and wakes nobody.
thread_local const CDecoyOpenerLooks* t_pLooksThread = nullptr;

std::chrono::nanoseconds ThreadCpuTime() {
    timespec ts{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);  // cannot fail for the calling thread
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

CDecoyProcessList::CDecoyProcessList(uid_t nUid, pid_t nOwnPid) : m_nUid(nUid), m_nOwnPid(nOwnPid) {}

CDecoyProcessList::~CDecoyProcessList() {
    if (m_pDir != nullptr) (void)closedir(static_cast<DIR*>(m_pDir));
}

bool CDecoyProcessList::Step(std::chrono::steady_clock::time_point until) {
    if (m_bDone) return true;
    if (m_pDir == nullptr) {
        m_nProc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_pDir = m_nProc >= 0 ? fdopendir(m_nProc) : nullptr;
        if (m_pDir == nullptr) {
            FB_LOG(3, "[CDecoyOpenerLooks::Sweep] /proc unreadable (%d)", errno);
            if (m_nProc >= 0) (void)close(m_nProc);
            m_bDone = true;
            return true;
        }
    }
    DIR* const pDir = static_cast<DIR*>(m_pDir);
    const bool bEvery = m_nUid == DECOY_EVERY_USER;
    // Each entry's time (its reading from the list, its stat, its status)
    // is kept by the user whose process it is.
    auto last = std::chrono::steady_clock::now();
    uid_t nPayer = m_nUid;
    const auto keep = [&] {
        const auto now = std::chrono::steady_clock::now();
        m_costs[nPayer] += now - last;
        last = now;
    };
    for (unsigned nDone = 1;; ++nDone) {
        if (nDone % 64 == 0 && last >= until) return false;
        nPayer = m_nUid;
        const dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) break;
        char* pEnd = nullptr;
        const long nPid = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0' || nPid <= 0 || nPid == m_nOwnPid) {
            keep();
            continue;
        }
        struct stat st {};
        if (fstatat(m_nProc, pEntry->d_name, &st, 0) != 0) {  // ended
            keep();
            continue;
        }
        uid_t nReal = st.st_uid;
        // Shown as root's: its status tells whose it is (another user's
        // not-dumpable process reads at that user's cost). Root's own,
        // listed for root alone, need none.
        if (st.st_uid == 0 && m_nUid != 0 && !DW_RealUidOf(static_cast<pid_t>(nPid), nReal)) {
            keep();
            continue;
        }
        if (nReal != 0) nPayer = nReal;
        if (bEvery || nReal == m_nUid) {
            m_pids.push_back(static_cast<pid_t>(nPid));
            m_uids.push_back(nReal);
        }
        keep();
    }
    (void)closedir(pDir);
    m_pDir = nullptr;
    m_bDone = true;
    return true;
}

CDecoyOpenerLooks::CDecoyOpenerLooks() : CDecoyOpenerLooks(WritersTest{}) {}

CDecoyOpenerLooks::CDecoyOpenerLooks(WritersTest writers)
    : m_writersTest(std::move(writers)),
      m_nOwnPid(getpid()),
      m_ready(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!m_ready) FB_LOG(3, "[CDecoyOpenerLooks] eventfd fail (%d)", errno);
    m_looked.reserve(2 * DECOY_LOOKS_REMEMBERED);  // (never grown while the opens are read)
}

CDecoyOpenerLooks::~CDecoyOpenerLooks() { Stop(); }

bool CDecoyOpenerLooks::Start(int nOpensFd, std::function<EDecoyOpensRead()> readOpens) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = false;
    }
    // The caller's priority as it starts the threads (before the decoy
    // thread raises its own): set again by each, whatever it inherited.
    errno = 0;
    const int nNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    const bool bNice = errno == 0;
    // (Made before any thread runs: Wake reads the list unlocked.)
    m_wakes.clear();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_idle.clear();
    }
    for (size_t n = 0; n < DECOY_LOOK_THREADS; ++n) {
        q8::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake) {
            FB_LOG(3, "[CDecoyOpenerLooks::Start] eventfd fail (%d)", errno);
            break;
        }
        m_wakes.push_back(std::move(wake));
    }
    const auto shared = std::make_shared<std::function<EDecoyOpensRead()>>(std::move(readOpens));
    for (size_t n = 0; n < m_wakes.size(); ++n) {
        try {
            m_threads.emplace_back([this, n, nNice, bNice, nOpensFd, shared] {
                Loop(n, nNice, bNice, nOpensFd, *shared);
            });
        } catch (const std::system_error& e) {
            FB_LOG(3, "[CDecoyOpenerLooks::Start] look thread creation failed (%d)", e.code().value());
            break;
        }
    }
    return !m_threads.empty();
}

void CDecoyOpenerLooks::Stop() {
    if (m_threads.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    Wake();
    for (std::thread& thread : m_threads) thread.join();
    m_threads.clear();
    m_wakes.clear();
    Clear();
}

void CDecoyOpenerLooks::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_users.clear();
    m_turns.clear();
    m_queued.clear();
    m_looked.clear();
    m_writers.clear();
    m_sweeps.clear();
    m_listNext.clear();
    m_listing.clear();
    m_bListQueued = false;
    // (A look being made meanwhile charges its user anew: she is in the
    // turns again, and forgotten once her budget is whole.)
}

size_t CDecoyOpenerLooks::SweepCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sweeps.size();
}

std::optional<std::chrono::nanoseconds> CDecoyOpenerLooks::BudgetOf(uid_t nUid) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_users.find(nUid);
    if (it == m_users.end()) return std::nullopt;
    return it->second.budget;
}

size_t CDecoyOpenerLooks::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued.size();
}

size_t CDecoyOpenerLooks::QueuedByPidCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued.size() - HeldCount();
}

size_t CDecoyOpenerLooks::HeldCount() const {
    size_t n = 0;
    for (const auto& [uid, user] : m_users) n += user.nHeld;
    return n;
}

CDecoyOpenerLooks::LookId CDecoyOpenerLooks::IdOf(pid_t nPid, const SDecoyHandle& handle) {
    std::string key(reinterpret_cast<const char*>(handle.fsid), sizeof handle.fsid);
    key.append(reinterpret_cast<const char*>(&handle.nType), sizeof handle.nType);
    key += handle.bytes;
    return {nPid, std::move(key)};
}

void CDecoyOpenerLooks::MakeDue(uid_t nUid, SUser& user, SLook look) {
    const uint64_t nRank = look.nLast != 0 ? look.nLast + 1 : look.bAgain ? 1 : 0;
    const LookKey key{nRank, ++m_nDue};
    // (A sweep itself is known by its user and decoy instead.)
    if (look.opener.nPid > 0) m_queued[IdOf(look.opener.nPid, look.opener.handle)] = SQueued{nUid, true, key};
    user.ages.emplace(key.second, key.first);
    user.due.emplace(key, std::move(look));
}

void CDecoyOpenerLooks::Enqueue(uid_t nUid, SLook look) {
    // A sweep's looks wait by pid.
    const bool bRoom = !look.bSweep && MakeRoom(nUid);
    SUser& user = UserOf(nUid);
    if (!look.bSecond || look.bSweep) {
        const auto it = m_looked.find(look.opener.nPid);
        look.nLast = it == m_looked.end() || !it->second.bLooked ? 0 : it->second.nAt;
        // Only tested before: as one seen opening again.
        if (it != m_looked.end() && !it->second.bLooked) look.bAgain = true;
    }
    look.bHeld = bRoom;
    if (bRoom)
        ++user.nHeld;
    else
        look.opener.pidfd.reset();
    if (look.bSweep && look.opener.nPid > 0) {
        m_queued[IdOf(look.opener.nPid, look.opener.handle)] = SQueued{nUid, false, {}};
        user.sweeping.push_back(std::move(look));
    } else if (look.bSecond) {
        if (look.opener.nPid > 0) m_queued[IdOf(look.opener.nPid, look.opener.handle)] = SQueued{nUid, false, {}};
        // In the order they become due (a later sweep waits longer than a
        // second look).
        const auto at = std::upper_bound(user.second.begin(), user.second.end(), look.due,
                                         [](const auto& due, const SLook& l) { return due < l.due; });
        user.second.insert(at, std::move(look));
    } else {
        MakeDue(nUid, user, std::move(look));
    }
}

bool CDecoyOpenerLooks::OpensAgain(pid_t nPid, const SDecoyHandle& handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queued.empty()) return false;  // (the common case: no key made)
    const auto it = m_queued.find(IdOf(nPid, handle));
    if (it == m_queued.end()) return false;
    SQueued& queued = it->second;
    // Only a look of the first rank moves (behind those that opened once);
    // a second look waiting for its time keeps its place.
    if (!queued.bDue || queued.key.first != 0) return true;
    SUser& user = m_users[queued.nUid];
    auto node = user.due.extract(queued.key);
    if (node.empty()) return true;  // (not reached: kept together)
    node.key().first = 1;
    node.mapped().bAgain = true;
    queued.key = node.key();
    user.ages[queued.key.second] = 1;
    user.due.insert(std::move(node));
    return true;
}

void CDecoyOpenerLooks::Remember(pid_t nPid, bool bForget, bool bTested) {
    if (bForget) {
        m_looked.erase(nPid);
        return;
    }
    SLooked& looked = m_looked[nPid];
    if (bTested && looked.bLooked) {
        looked.nAt = ++m_nLooks;  // (its rank kept; forgotten no sooner than the others)
    } else {
        looked = SLooked{++m_nLooks, !bTested};
    }
    // Each look remembers one pid at most: of twice the bound, those older
    // than the last DECOY_LOOKS_REMEMBERED looks go, and at most that many
    // are left.
    if (m_looked.size() < 2 * DECOY_LOOKS_REMEMBERED) return;
    for (auto it = m_looked.begin(); it != m_looked.end();)
        it = it->second.nAt + DECOY_LOOKS_REMEMBERED <= m_nLooks ? m_looked.erase(it) : std::next(it);
}

void CDecoyOpenerLooks::Tested(const std::vector<pid_t>& pids) {
    if (pids.empty()) return;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const pid_t nPid : pids) Remember(nPid, false, true);
}

bool CDecoyOpenerLooks::ClaimRead(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bReading || now < m_nextRead) return false;
    m_bReading = true;
    return true;
}

void CDecoyOpenerLooks::ReadDone(bool bClaimed, EDecoyOpensRead eRead, std::chrono::nanoseconds spent) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_lock);
    if (!bClaimed) return;
    m_bReading = false;
    // (A wake for them that found none: the next ones are read as they come.)
    if (eRead == EDecoyOpensRead::kNothing) return;
    // (A reading due after the longest pause comes a little later still.)
    const bool bFlow = now - m_lastRead < 2 * DECOY_OPENS_PAUSE_MAX;
    m_lastRead = now;
    if (eRead == EDecoyOpensRead::kLooks) {
        // A decoy held for writing: its next opener is looked at soon.
        m_nextRead = now + kOpensPause;
    } else if (!bFlow) {
        // The first in a while: the next are read as they come.
        m_nextRead = now;
    } else {
        // Opens that keep coming: read again once this reading's cost (its
        // wake included) is within the share.
        const auto pause = std::chrono::nanoseconds(
            static_cast<long long>(static_cast<double>(spent.count()) / DECOY_OPENS_READ_SHARE));
        m_nextRead = now + std::clamp<std::chrono::nanoseconds>(pause, kOpensPause, DECOY_OPENS_PAUSE_MAX);
    }
}

bool CDecoyOpenerLooks::IsQueued(pid_t nPid) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_queued.lower_bound(LookId{nPid, std::string()});
    return it != m_queued.end() && it->first.first == nPid;
}

void CDecoyOpenerLooks::Queue(uid_t nUid, SDecoyOpener opener) {
    // One look serves every open made before it.
    if (OpensAgain(opener.nPid, opener.handle)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // (Queued meanwhile by another thread.)
        if (m_queued.count(IdOf(opener.nPid, opener.handle)) != 0) return;
        Enqueue(nUid, SLook{std::move(opener), false, 0, false, std::chrono::steady_clock::now()});
        // One of the threads that may be waiting takes it; queued by a look
        // thread, that thread takes it next.
        if (t_pLooksThread != this) WakeOne();
    }
}

void CDecoyOpenerLooks::WakeOne() {
    if (m_idle.empty()) return;
    const size_t nThread = m_idle.back();
    m_idle.pop_back();
    const uint64_t nOne = 1;
    if (write(m_wakes[nThread].get(), &nOne, sizeof nOne) != sizeof nOne && errno != EAGAIN)
        FB_LOG(3, "[CDecoyOpenerLooks::Wake] eventfd write fail (%d)", errno);
}

double CDecoyOpenerLooks::UserShare() const {
    // The users who look now: one only owing (charged for her processes in
    // another's sweep) shares nothing of the pool meanwhile.
    size_t nUsers = 0;
    for (const auto& [uid, user] : m_users)
        if (user.bBusy || !user.Empty()) ++nUsers;
    return std::min(DECOY_LOOK_SHARE, DECOY_LOOK_POOL_SHARE / static_cast<double>(std::max<size_t>(1, nUsers)));
}

std::chrono::nanoseconds CDecoyOpenerLooks::BurstAt(double dShare) {
    return std::chrono::nanoseconds(static_cast<long long>(
        static_cast<double>(std::chrono::nanoseconds(DECOY_LOOK_BURST).count()) * dShare / DECOY_LOOK_SHARE));
}

CDecoyOpenerLooks::SUser& CDecoyOpenerLooks::UserOf(uid_t nUid, bool bLooks) {
    const auto [it, bNew] = m_users.try_emplace(nUid);
    SUser& user = it->second;
    if (bNew) {
        user.refilled = std::chrono::steady_clock::now();
        // Her budget whole at the share each user gets among those who look now.
        user.budget = BurstAt(UserShare());
    }
    // A user who has not looked for a while (forgotten once her budget was
    // whole again, or with nothing of hers queued or under way, such as one
    // only charged for her processes in another's sweep) goes ahead of
    // those whose looks go on: her first look, or her first sweep, is the
    // next one taken.
    const bool bIdle = bNew || (!user.bBusy && user.Empty());
    if (!user.bInTurns) {
        if (bLooks && bIdle)
            m_turns.push_front(nUid);
        else
            m_turns.push_back(nUid);
        user.bInTurns = true;
    } else if (bLooks && bIdle && (m_turns.empty() || m_turns.front() != nUid)) {
        const auto at = std::find(m_turns.begin(), m_turns.end(), nUid);
        if (at != m_turns.end()) m_turns.erase(at);
        m_turns.push_front(nUid);
    }
    return user;
}

void CDecoyOpenerLooks::Charge(uid_t nUid, std::chrono::nanoseconds spent) { UserOf(nUid, false).budget -= spent; }

bool CDecoyOpenerLooks::MoreDue(std::chrono::steady_clock::time_point now) const {
    for (const uid_t uid : m_turns) {
        const auto it = m_users.find(uid);
        if (it == m_users.end()) continue;
        const SUser& user = it->second;
        if (user.bBusy || user.budget.count() <= 0) continue;
        if (user.resume || !user.due.empty() || !user.sweeping.empty() ||
            (!user.second.empty() && user.second.front().due <= now))
            return true;
    }
    return false;
}

void CDecoyOpenerLooks::Wake() {
    const uint64_t nOne = 1;
    for (const q8::UniqueFd& wake : m_wakes)
        if (write(wake.get(), &nOne, sizeof nOne) != sizeof nOne && errno != EAGAIN)
            FB_LOG(3, "[CDecoyOpenerLooks::Wake] eventfd write fail (%d)", errno);
}

std::vector<SDecoyOpener> CDecoyOpenerLooks::TakeWriters() {
    if (m_ready) {
        uint64_t n = 0;
        (void)read(m_ready.get(), &n, sizeof n);  // EAGAIN when none was signalled: the list tells
    }
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_writers, {});
}

bool CDecoyOpenerLooks::MakeRoom(uid_t nUid) {
    const auto it = m_users.find(nUid);
    const size_t nOwn = it == m_users.end() ? 0 : it->second.nHeld;
    if (nOwn >= DECOY_LOOKS_QUEUED_PER_USER_MAX) return false;
    if (HeldCount() < DECOY_LOOKS_QUEUED_MAX) return true;
    // Full: the last in line of the user with the most queued gives way
    // (its look waits by its pid, in its place), when she has more than
    // this one's user.
    SUser* pMost = nullptr;
    for (auto& [uid, user] : m_users)
        if (pMost == nullptr || user.nHeld > pMost->nHeld) pMost = &user;
    if (pMost == nullptr || pMost->nHeld <= nOwn + 1) return false;
    const auto giveWay = [&](SLook& look) {
        if (!look.bHeld) return false;
        look.bHeld = false;
        look.opener.pidfd.reset();
        --pMost->nHeld;
        return true;
    };
    for (auto look = pMost->second.rbegin(); look != pMost->second.rend(); ++look)
        if (giveWay(*look)) return true;
    for (auto look = pMost->due.rbegin(); look != pMost->due.rend(); ++look)
        if (giveWay(look->second)) return true;
    return false;  // (not reached: she holds some)
}

bool CDecoyOpenerLooks::TakeNext(std::chrono::steady_clock::time_point now, SLook& look, uid_t& nUid,
                                 std::chrono::steady_clock::time_point& wait) {
    wait = now + kIdleWait;
    // Each user's share as the users looking now split the pool's.
    const double dShare = UserShare();
    const std::chrono::nanoseconds burst = BurstAt(dShare);
    // Each user in turn: one look, then she goes to the back of the line.
    for (size_t nTried = 0, nTurns = m_turns.size(); nTried < nTurns; ++nTried) {
        const uid_t uid = m_turns.front();
        m_turns.pop_front();
        SUser& user = m_users[uid];
        // Her budget grows with the time gone by, up to a burst.
        const auto gained = std::chrono::duration_cast<std::chrono::nanoseconds>(now - user.refilled);
        user.refilled = now;
        user.budget = std::min<std::chrono::nanoseconds>(
            burst, user.budget + std::chrono::nanoseconds(
                                     static_cast<long long>(static_cast<double>(gained.count()) * dShare)));
        if (user.Empty() && !user.bBusy) {
            // Nothing of hers waits: forgotten once her budget is whole again
            // (a user looking again after that goes first); until then she
            // stays among those who share the pool.
            if (user.budget >= burst)
                m_users.erase(uid);
            else
                m_turns.push_back(uid);
            continue;
        }
        m_turns.push_back(uid);
        // A look of hers is being made by another thread: hers wait for it.
        if (user.bBusy || user.Empty()) continue;
        if (user.budget.count() <= 0) {
            // Spent: her looks wait until it has grown back above nothing.
            const auto left = std::chrono::nanoseconds(
                static_cast<long long>(static_cast<double>(-user.budget.count()) / dShare) + 1);
            wait = std::min(wait, now + left);
            continue;
        }
        // Her look under way goes on first, a slice at a time within her
        // budget like any other look of hers: however long a look at a
        // process of hers lasts, it costs the machine no more than her share.
        if (user.resume) {
            look = std::move(*user.resume);
            user.resume.reset();
            user.bBusy = true;
            nUid = uid;
            return true;
        }
        while (!user.second.empty() && user.second.front().due <= now) {
            MakeDue(uid, user, std::move(user.second.front()));
            user.second.pop_front();
        }
        // A sweep's look, every other look while others are due.
        if (!user.sweeping.empty() && (user.bSweepNext || user.due.empty())) {
            user.bSweepNext = false;
            look = std::move(user.sweeping.front());
            user.sweeping.pop_front();
            user.bBusy = true;
            nUid = uid;
            m_queued.erase(IdOf(look.opener.nPid, look.opener.handle));
            return true;
        }
        user.bSweepNext = true;
        if (user.due.empty()) {
            wait = std::min(wait, user.second.front().due);
            continue;
        }
        // The front of her queue; but the look waiting longest once
        // DECOY_LOOKS_FRONT_IN_ROW were taken from the front while it waited.
        auto from = user.due.begin();
        if (user.due.size() == 1) {
            user.nFrontInRow = 0;
        } else if (user.nFrontInRow >= DECOY_LOOKS_FRONT_IN_ROW) {
            const auto oldest = user.ages.begin();
            const auto found = user.due.find(LookKey{oldest->second, oldest->first});
            if (found != user.due.end()) from = found;  // (always: the two are kept together)
            user.nFrontInRow = 0;
        } else {
            ++user.nFrontInRow;
        }
        user.ages.erase(from->first.second);
        look = std::move(from->second);
        user.due.erase(from);
        if (look.bHeld) --user.nHeld;
        user.bBusy = true;
        nUid = uid;
        if (look.opener.nPid > 0) m_queued.erase(IdOf(look.opener.nPid, look.opener.handle));
        return true;
    }
    return false;
}

void CDecoyOpenerLooks::Look(uid_t nUid, SLook look, SDecoyLookBuffer& buffer) {
    // Her next look may be made by any thread once this one is.
    struct SDone {
        CDecoyOpenerLooks& self;
        uid_t nUid;
        ~SDone() {
            std::lock_guard<std::mutex> lock(self.m_lock);
            const auto it = self.m_users.find(nUid);
            if (it != self.m_users.end()) it->second.bBusy = false;
        }
    } done{*this, nUid};
    if (look.bSweep && look.opener.nPid <= 0) {
        if (look.bList)
            ReadList(nUid, std::move(look));
        else
            Sweep(nUid, std::move(look));
        return;
    }
    const bool bSweep = look.bSweep;
    const uid_t nOf = look.nOf;
    SDecoyOpener decoy;  // (its decoy alone)
    decoy.target = look.opener.target;
    decoy.handle = look.opener.handle;
    const std::optional<uid_t> decoyUser = look.opener.decoyUser;
    bool bPaused = false;
    const EDecoyWriters eTest = LookAt(nUid, std::move(look), buffer, bPaused);
    if (bPaused) return;
    // Somebody holds the decoy for writing: whoever it is, a process of
    // hers, or of the user the decoy was planted for, that never opened it
    // among them, is looked for.
    if (bSweep) {
        SweepLookMade(nOf, decoy);
    } else if (eTest == EDecoyWriters::kSome || (m_writersTest && eTest == EDecoyWriters::kUnknown)) {
        // (A test that could not tell is no "nobody": her processes are
        // looked at, once.)
        QueueSweep(nUid, decoy, 0);
        if (decoyUser && *decoyUser != nUid) QueueSweep(*decoyUser, decoy, 0);
    }
}

void CDecoyOpenerLooks::QueueGone(uid_t nOwner, const SDecoyOpenTarget& target, const SDecoyHandle& handle) {
    SDecoyOpener decoy;
    decoy.target = target;
    decoy.handle = handle;
    // (Whether anybody holds it is asked when the sweep is due: a sweep
    // already under way serves meanwhile.) Charged to her, as every sweep of
    // her processes is.
    QueueSweep(nOwner, decoy, 0);
}

void CDecoyOpenerLooks::SweepFor(uid_t nUid, const SDecoyOpenTarget& target, const SDecoyHandle& handle) {
    SDecoyOpener decoy;
    decoy.target = target;
    decoy.handle = handle;
    QueueSweep(nUid, decoy, 0, true);
}

void CDecoyOpenerLooks::QueueSweep(uid_t nOf, const SDecoyOpener& opener, unsigned nRound, bool bForced) {
    std::lock_guard<std::mutex> lock(m_lock);
    // (One under way serves: it looks at all her processes. But it may have
    // looked at some before what a forced one is for was made: a writable
    // mapping left by a closer that has ended, in a process that shares its
    // memory. That one then starts again once it is over.)
    const auto [it, bNew] = m_sweeps.emplace(std::pair{nOf, IdOf(0, opener.handle).second}, SSweep{0, nRound, nOf});
    if (!bNew) {
        if (bForced) it->second.bAgain = true;
        return;
    }
    SLook marker;
    marker.opener.target = opener.target;
    marker.opener.handle = opener.handle;
    marker.bSweep = true;
    marker.nOf = nOf;
    marker.bForced = bForced;
    marker.due = std::chrono::steady_clock::now() + (nRound > 0 ? DECOY_SWEEP_PAUSE : std::chrono::milliseconds(0));
    marker.bSecond = nRound > 0;
    Enqueue(nOf, std::move(marker));
    if (t_pLooksThread != this) WakeOne();
}

void CDecoyOpenerLooks::EndSweepLocked(std::map<std::pair<uid_t, std::string>, SSweep>::iterator it,
                                       const SDecoyOpenTarget& target, const SDecoyHandle& handle) {
    if (!it->second.bAgain) {
        m_sweeps.erase(it);
        return;
    }
    const uid_t nOf = it->second.nOf;
    it->second = SSweep{0, 0, nOf};
    SLook marker;
    marker.opener.target = target;
    marker.opener.handle = handle;
    marker.bSweep = true;
    marker.nOf = nOf;
    marker.bForced = true;
    marker.due = std::chrono::steady_clock::now();
    Enqueue(nOf, std::move(marker));
    if (t_pLooksThread != this) WakeOne();
}

void CDecoyOpenerLooks::PutBack(uid_t nUid, SLook look) {
    // (Back in the turns when she was cleared meanwhile.)
    UserOf(nUid).resume.emplace(std::move(look));
}

void CDecoyOpenerLooks::Sweep(uid_t nUid, SLook marker) {
    const auto cpuBefore = ThreadCpuTime();
    // Nobody holds it (any more): nothing to look for. (A test that cannot
    // tell is no "nobody"; nor one that does not count the mapping looked
    // for.)
    const bool bHeld =
        marker.bForced || (m_writersTest && m_writersTest(marker.opener.handle) != EDecoyWriters::kNone);
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(ThreadCpuTime() - cpuBefore);
    std::lock_guard<std::mutex> lock(m_lock);
    Charge(nUid, spent);
    const auto it = m_sweeps.find(std::pair{marker.nOf, IdOf(0, marker.opener.handle).second});
    if (it == m_sweeps.end()) return;  // (dropped meanwhile)
    if (!bHeld) {
        EndSweepLocked(it, marker.opener.target, marker.opener.handle);
        return;
    }
    m_listNext.push_back(SListWait{nUid, std::move(marker)});
    if (m_bListQueued) return;
    m_bListQueued = true;
    SLook list;
    list.bSweep = true;
    list.bList = true;
    list.due = std::chrono::steady_clock::now();
    Enqueue(DECOY_EVERY_USER, std::move(list));
    if (t_pLooksThread != this) WakeOne();
}

void CDecoyOpenerLooks::ReadList(uid_t nUid, SLook look) {
    const auto cpuBefore = ThreadCpuTime();
    if (!look.pList) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listing = std::exchange(m_listNext, {});
        look.pList = std::make_unique<CDecoyProcessList>(DECOY_EVERY_USER, m_nOwnPid);
    }
    const bool bWhole = look.pList->Step(std::chrono::steady_clock::now() + DECOY_LOOK_SLICE);
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(ThreadCpuTime() - cpuBefore);
    const auto now = std::chrono::steady_clock::now();
    // The next rounds of the sweeps of every user's processes, asked once
    // the lock is let go.
    std::vector<std::pair<SDecoyOpener, unsigned>> nextRounds;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The slice's time split as its entries took it, each user's part
        // charged to her; root's own processes' is the pool's.
        const std::map<uid_t, std::chrono::nanoseconds> costs = look.pList->TakeCosts();
        std::chrono::nanoseconds total{0};
        for (const auto& [nPayer, cost] : costs) total += cost;
        for (const auto& [nPayer, cost] : costs) {
            if (nPayer == DECOY_EVERY_USER || total.count() <= 0) continue;
            Charge(nPayer, std::chrono::nanoseconds(static_cast<long long>(
                               static_cast<double>(spent.count()) * static_cast<double>(cost.count()) /
                               static_cast<double>(total.count()))));
        }
        if (!bWhole) {
            PutBack(nUid, std::move(look));
            return;
        }
        const std::vector<pid_t>& all = look.pList->Pids();
        const std::vector<uid_t>& uids = look.pList->Uids();
        for (SListWait& wait : std::exchange(m_listing, {})) {
            std::vector<pid_t> pids;
            std::vector<uid_t> whose;
            for (size_t n = 0; n < all.size(); ++n) {
                if (wait.marker.nOf != DECOY_EVERY_USER && uids[n] != wait.marker.nOf) continue;
                pids.push_back(all[n]);
                whose.push_back(uids[n]);
            }
            SDecoyOpener decoy;
            decoy.target = wait.marker.opener.target;
            decoy.handle = wait.marker.opener.handle;
            std::optional<unsigned> nextRound;
            SweepWith(wait.nUid, std::move(wait.marker), pids, whose, now, nextRound);
            if (nextRound) nextRounds.emplace_back(std::move(decoy), *nextRound);
        }
        if (m_listNext.empty()) {
            m_bListQueued = false;
        } else {
            // (Those that came while it was read: read again, for them.)
            SLook again;
            again.bSweep = true;
            again.bList = true;
            again.due = now;
            Enqueue(DECOY_EVERY_USER, std::move(again));
        }
    }
    for (const auto& [decoy, nRound] : nextRounds)
        if (m_writersTest && m_writersTest(decoy.handle) == EDecoyWriters::kSome)
            QueueSweep(DECOY_EVERY_USER, decoy, nRound);
}

void CDecoyOpenerLooks::SweepWith(uid_t nUid, SLook marker, const std::vector<pid_t>& pids,
                                  const std::vector<uid_t>& uids, std::chrono::steady_clock::time_point now,
                                  std::optional<unsigned>& nextRound) {
    const auto it = m_sweeps.find(std::pair{marker.nOf, IdOf(0, marker.opener.handle).second});
    if (it == m_sweeps.end()) return;  // (dropped meanwhile)
    std::unordered_map<pid_t, uid_t> whose;
    for (size_t n = 0; n < pids.size(); ++n) whose.emplace(pids[n], uids[n]);
    // Those of her processes that opened no decoy of late first (a holder
    // that never opened one is among them; her readers, however many, are
    // not), the newest first (pids are given in turn), then the others.
    std::vector<pid_t> order(pids.rbegin(), pids.rend());
    std::stable_partition(order.begin(), order.end(), [&](pid_t nPid) { return m_looked.count(nPid) == 0; });
    size_t nQueued = 0;
    for (const pid_t nPid : order) {
        // A look at it waits already: that one tells.
        if (m_queued.count(IdOf(nPid, marker.opener.handle)) != 0) continue;
        SLook look;
        look.opener.nPid = nPid;
        look.opener.target = marker.opener.target;
        look.opener.handle = marker.opener.handle;
        look.bSweep = true;
        look.nOf = marker.nOf;
        look.bForced = marker.bForced;
        look.due = now;
        // A sweep of everybody's: each look waits in its user's own queue,
        // charged to her.
        Enqueue(marker.nOf == DECOY_EVERY_USER ? whose[nPid] : nUid, std::move(look));
        ++nQueued;
    }
    // (Said as it begins, and now and then while it lasts.)
    if (it->second.nRound % 100 == 0)
        FB_LOG(8, "[CDecoyOpenerLooks::Sweep] decoy held for writing: %zu processes of uid %d to look at (round %u)",
               nQueued, marker.nOf == DECOY_EVERY_USER ? -1 : static_cast<int>(marker.nOf), it->second.nRound);
    it->second.nLeft = nQueued;
    if (marker.nOf == DECOY_EVERY_USER) {
        // Over as its looks are queued; its next round while the decoy is
        // still held for writing.
        const unsigned nRound = it->second.nRound;
        EndSweepLocked(it, marker.opener.target, marker.opener.handle);
        if (!marker.bForced) nextRound = nRound + 1;
        return;
    }
    if (nQueued == 0) EndSweepLocked(it, marker.opener.target, marker.opener.handle);
}

void CDecoyOpenerLooks::SweepLookMade(uid_t nOf, const SDecoyOpener& opener) {
    // (A sweep of everybody's was over as its looks were queued.)
    if (nOf == DECOY_EVERY_USER) return;
    unsigned nRound = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_sweeps.find(std::pair{nOf, IdOf(0, opener.handle).second});
        if (it == m_sweeps.end()) return;
        if (it->second.nLeft > 1) {
            --it->second.nLeft;
            return;
        }
        nRound = it->second.nRound;
        const bool bAgain = it->second.bAgain;
        EndSweepLocked(it, opener.target, opener.handle);
        if (bAgain) return;  // (started again: that one tells)
    }
    // Still held for writing once every process of hers was looked at: one
    // may have been forked since her list was read, or have taken back a
    // descriptor parked in a socket. (The next sweep asks again as it starts.)
    if (m_writersTest && m_writersTest(opener.handle) == EDecoyWriters::kSome) QueueSweep(nOf, opener, nRound + 1);
}

EDecoyWriters CDecoyOpenerLooks::LookAt(uid_t nUid, SLook look, SDecoyLookBuffer& buffer, bool& bPaused) {
    bPaused = false;
    const auto cpuBefore = ThreadCpuTime();
    SDecoyOpener& opener = look.opener;
    if (!look.pLook) {
        // Nobody holds its decoy open for writing now: whatever it holds was
        // opened for reading alone, and any later open for writing is an
        // open of its own, with a look of its own (the test's reasons:
        // DW_WritersOf). No look, no second look; its next look goes behind
        // those of her new openers, as one seen opening again (a loop of her
        // readers never goes ahead of a new writer).
        // (A sweep made whatever the test says looks whatever it says.)
        look.eTest = m_writersTest && !look.bForced ? m_writersTest(opener.handle) : EDecoyWriters::kUnknown;
        if (look.eTest == EDecoyWriters::kNone) {
            const auto spent = ThreadCpuTime() - cpuBefore;
            std::lock_guard<std::mutex> lock(m_lock);
            Charge(nUid, spent);
            Remember(opener.nPid, false, true);
            return look.eTest;
        }
        if (!opener.pidfd) {
            // Waited by its pid: the process that has it now, if it is still
            // this user's (another's is no opener of hers; its writes show as
            // written). What it is found holding tells, whatever event named it.
            opener.pidfd.reset(PidfdOpen(opener.nPid));
            uid_t nNow = 0;
            const uid_t nWhose = look.bSweep && look.nOf != DECOY_EVERY_USER ? look.nOf : nUid;
            if (opener.pidfd && (!DW_RealUidOf(opener.nPid, nNow) || nNow != nWhose)) opener.pidfd.reset();
        }
        // Ended: whatever it wrote shows as its decoy is closed. What
        // /proc/<pid> showed is the pinned process's only while it runs (the
        // look holds its folder open from here on).
        if (opener.pidfd && PidfdSendSignal(opener.pidfd.get(), 0) == 0)
            look.pLook = std::make_unique<CDecoyLook>(opener.nPid, opener.target);
    }
    const EDecoyWriters eTest = look.eTest;
    EDecoyOpener eAccess = EDecoyOpener::kGone;
    if (look.pLook) {
        const std::optional<EDecoyOpener> result =
            look.pLook->Step(buffer, std::chrono::steady_clock::now() + DECOY_LOOK_SLICE);
        if (!result) {
            // Not over: charged for its slice, it goes on in her next turn
            // (the others' looks meanwhile).
            const auto spent = ThreadCpuTime() - cpuBefore;
            std::lock_guard<std::mutex> lock(m_lock);
            Charge(nUid, spent);
            PutBack(nUid, std::move(look));
            bPaused = true;
            return eTest;
        }
        look.pLook.reset();
        eAccess = *result;
        // A writer's user is read while it runs: once it has ended, it
        // still tells whom its write counts against.
        uid_t nFsUid = 0;
        if (eAccess == EDecoyOpener::kWrites && DW_FsUidOf(opener.nPid, nFsUid)) opener.fsUid = nFsUid;
        if (PidfdSendSignal(opener.pidfd.get(), 0) != 0) eAccess = EDecoyOpener::kGone;
    }
    const auto spent = ThreadCpuTime() - cpuBefore;
    std::unique_lock<std::mutex> lock(m_lock);
    // Charged to her even when she is gone from the list meanwhile.
    Charge(nUid, spent);
    Remember(opener.nPid, eAccess == EDecoyOpener::kWrites || eAccess == EDecoyOpener::kGone);
    switch (eAccess) {
        case EDecoyOpener::kWrites: {
            FB_LOG(8, "[CDecoyOpenerLooks::Look] decoy opened for writing by pid %d", static_cast<int>(opener.nPid));
            m_writers.push_back(std::move(opener));
            lock.unlock();
            const uint64_t nOne = 1;
            if (m_ready && write(m_ready.get(), &nOne, sizeof nOne) != sizeof nOne && errno != EAGAIN)
                FB_LOG(3, "[CDecoyOpenerLooks::Look] eventfd write fail (%d)", errno);
            return eTest;
        }
        case EDecoyOpener::kUnknown:
            // Could not tell: no hit. Its writes still show as written, and
            // its close after an open for writing too.
            FB_LOG(4, "[CDecoyOpenerLooks::Look] decoy opener pid %d could not be looked at whole: no hit",
                   static_cast<int>(opener.nPid));
            break;
        case EDecoyOpener::kGone:
            return eTest;
        case EDecoyOpener::kReadOnly:
            break;
    }
    // Its second look, unless a look at it is queued again meanwhile (an
    // open of its since), which serves as well. A sweep's look has none: the
    // next round is its.
    if (look.bSecond || look.bSweep || m_queued.count(IdOf(opener.nPid, opener.handle)) != 0) return eTest;
    Enqueue(nUid, SLook{std::move(opener), true, look.nLast, look.bAgain,
                        std::chrono::steady_clock::now() + kSecondLookDelay});
    return eTest;
}

void CDecoyOpenerLooks::RunDue() {
    for (;;) {
        SLook look;
        uid_t nUid = 0;
        std::chrono::steady_clock::time_point wait;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!TakeNext(std::chrono::steady_clock::now(), look, nUid, wait)) return;
        }
        Look(nUid, std::move(look), m_buffer);
    }
}

void CDecoyOpenerLooks::Loop(size_t nThread, int nNice, bool bNice, int nOpensFd,
                             const std::function<EDecoyOpensRead()>& readOpens) {
    t_pLooksThread = this;
    // The service's own priority: a look costs what one user's processes
    // make it cost, and competes with them as an equal.
    if (bNice && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nNice) != 0)
        FB_LOG(4, "[CDecoyOpenerLooks::Loop] priority not set (%d)", errno);
    SDecoyLookBuffer buffer;  // this thread's
    const int nWake = m_wakes[nThread].get();
    using Clock = std::chrono::steady_clock;
    // Whether the opens' group has events to read, asked without waiting
    // (one that cannot be asked is read at every pause's end).
    const auto opensReady = [nOpensFd] {
        pollfd entry{nOpensFd, POLLIN, 0};
        return nOpensFd < 0 || poll(&entry, 1, 0) > 0;
    };
    // The first thread waits on the opens and for looks due later; the
    // others only for a wake (a look queued, or one more due as a thread
    // took one).
    const bool bWaiter = nThread == 0;
    bool bOpensReady = bWaiter;  // (read once as the first thread starts)
    // Whether the first thread's last wait ended for the opens (their
    // descriptor, or the time they may be read again). Its time outside the
    // looks (its waits and wakes, the readings) is the reading's, charged
    // as it reads or wakes for it, from cpuMark on; another thread's
    // reading costs the reading itself.
    bool bReadWake = false;
    std::chrono::nanoseconds cpuMark = ThreadCpuTime();
    for (;;) {
        // The opens read since the last look first: a process seen opening
        // again while its look waits costs nothing more. Only when there are
        // any: an idle thread sleeps until an open or a look wakes it. One
        // thread reads them once the pool may read them again; the others
        // go on.
        if (readOpens) {
            bool bClaimed = ClaimRead(Clock::now());
            EDecoyOpensRead eRead = EDecoyOpensRead::kNothing;
            const auto cpuFrom = bWaiter ? cpuMark : bClaimed ? ThreadCpuTime() : std::chrono::nanoseconds(0);
            // (Woken to read them, it reads at once: a queue found empty
            // costs that read.)
            if (bClaimed && (bOpensReady || bReadWake || opensReady())) eRead = readOpens();
            if (bClaimed || bReadWake) {
                const auto cpuNow = ThreadCpuTime();
                ReadDone(bClaimed, eRead, cpuNow - cpuFrom);
                if (bWaiter) cpuMark = cpuNow;
            }
            bOpensReady = false;
            bReadWake = false;
        }
        SLook look;
        uid_t nUid = 0;
        std::chrono::steady_clock::time_point wait;
        bool bLook = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_bStop) return;
            const auto now = std::chrono::steady_clock::now();
            bLook = TakeNext(now, look, nUid, wait);
            // More looks due than this one: one more thread for them (which
            // wakes the next as it takes one), else it waits for a wake.
            if (bLook) {
                if (MoreDue(now)) WakeOne();
            } else if (std::find(m_idle.begin(), m_idle.end(), nThread) == m_idle.end()) {
                m_idle.push_back(nThread);
            }
        }
        if (bLook) {
            Look(nUid, std::move(look), buffer);
            if (bWaiter) cpuMark = ThreadCpuTime();  // (the look's time is its user's)
            continue;
        }
        // The opens' group is waited on by the first thread alone, and only
        // while they may be read, so that an open wakes one thread, not the
        // pool, and a flow of them one wake per pause; the others read them
        // as they go on from a look.
        const auto now = Clock::now();
        Clock::time_point nextRead;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            nextRead = m_nextRead;
        }
        const bool bMayRead = now >= nextRead;
        const bool bReadTimer = bWaiter && readOpens && !bMayRead && nextRead <= wait;
        if (bReadTimer) wait = nextRead;
        pollfd entries[2] = {{nWake, POLLIN, 0}, {nOpensFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait - now);
        const int nMs =
            bWaiter ? static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kIdleWait.count())) : -1;
        const bool bOpens = bWaiter && readOpens && nOpensFd >= 0 && bMayRead;
        const int nReady = poll(entries, bOpens ? 2 : 1, nMs);
        if (nReady > 0) {
            if (entries[0].revents & POLLIN) {
                uint64_t n = 0;
                (void)read(nWake, &n, sizeof n);  // (nonblocking; emptied)
            }
            if (bOpens && entries[1].revents != 0) bOpensReady = bReadWake = true;
        } else if (nReady == 0 && bReadTimer) {
            bReadWake = true;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it = std::find(m_idle.begin(), m_idle.end(), nThread);
            if (it != m_idle.end()) m_idle.erase(it);
        }
    }
}

}  // namespace fbmon
