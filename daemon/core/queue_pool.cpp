// The queue pool and its worker loop.

#include "daemon/core/queue_pool.h"

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"
#include "daemon/core/time_util.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The worker's lines carry the loop's tag, whichever helper writes them.
constexpr const char* RUN_SIGNATURE = "void CQueuePool::Run()";

}  // namespace

CQueuePool* CQueuePool::GetInstance() {
    static CQueuePool* s_pInstance = new CQueuePool();
    return s_pInstance;
}

void CQueuePool::Wake() {
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wake.notify_one();
}

void CQueuePool::PushQuarantine(const st_QUARANTINE& stQuarantine) {
    m_quarantine.Push(stQuarantine);
    Wake();
}

stScanResult CQueuePool::Stamped(const stScanResult& stResult) {
    stScanResult stCopy = stResult;
    char szTime[TIME_TEXT_SIZE] = {};
    (void)CTimeUtil::GetInstance()->GetCurrentTime(szTime);
    static_assert(sizeof(stCopy.time) >= TIME_TEXT_CHARS + 1);
    std::snprintf(stCopy.time, sizeof(stCopy.time), "%s", szTime);
    return stCopy;
}

void CQueuePool::PushVirusLog(const stScanResult& stResult, const std::string& strHandOver) {
    // A record pushed again (a cure result of the same detection) gets the
    // time of this push.
    m_virusLog.Push(Stamped(stResult), strHandOver);
    Wake();
}

void CQueuePool::PushStatistics(const std::string& strTime, const std::string& strHandOver) {
    m_statistics.Push(strTime, strHandOver);
    Wake();
}

bool CQueuePool::WriteVirusLogNow(CDBAccess* pDBAccess, const stScanResult& stResult,
                                  const std::string& strHandOver) {
    if (pDBAccess != nullptr && pDBAccess->insert_VIRUS_LOG(Stamped(stResult), strHandOver) >= 0) return true;
    PushVirusLog(stResult, strHandOver);
    return false;
}

bool CQueuePool::WriteStatisticsNow(CDBAccess* pDBAccess, const std::string& strTime,
                                    const std::string& strHandOver) {
    if (pDBAccess != nullptr && pDBAccess->insert_STATISTICS(strTime, strHandOver) >= 0) return true;
    PushStatistics(strTime, strHandOver);
    return false;
}

bool CQueuePool::WritePass(CDBAccess& dbAccess, bool bBacklog) {
    const auto pause = std::chrono::milliseconds(bBacklog ? 0 : STEP_PAUSE_MS);
    if (dbAccess.insert_QUARANTINE(m_quarantine, BATCH_ROWS) != 0) {
        DB_EVENT_LOG_AS(RUN_SIGNATURE, 8, "Failed to insert quarantine list");
    }
    std::this_thread::sleep_for(pause);
    const size_t nBefore = m_virusLog.Size();
    if (dbAccess.insert_VIRUS_LOG(m_virusLog, BATCH_ROWS) != 0) {
        DB_EVENT_LOG_AS(RUN_SIGNATURE, 8, "Failed to insert virusLog");
    } else if (nBefore > 0) {
        {
            std::lock_guard<std::mutex> lock(m_roomMutex);
            ++m_nBatches;
        }
        m_room.notify_all();
    }
    std::this_thread::sleep_for(pause);
    const size_t nStatistics = m_statistics.Size();
    if (dbAccess.insert_STATISTICS(m_statistics, BATCH_ROWS) != 0) {
        DB_EVENT_LOG_AS(RUN_SIGNATURE, 8, "Failed to insert statistics");
    } else if (nStatistics > 0) {
        {
            std::lock_guard<std::mutex> lock(m_roomMutex);
            ++m_nBatches;
        }
        m_room.notify_all();
    }
    const size_t nWhole = static_cast<size_t>(BATCH_ROWS);
    return m_quarantine.Size() >= nWhole || m_virusLog.Size() >= nWhole || m_statistics.Size() >= nWhole;
}

bool CQueuePool::WaitForVirusLogRoom(size_t nBacklog, int nStallMs) {
    const auto full = [&] { return m_virusLog.Size() >= nBacklog || m_statistics.Size() >= nBacklog; };
    if (!full()) return true;
    // Counted while it waits: the worker then writes pass after pass, its
    // sleep between passes cut short.
    struct SWaiter {
        std::atomic<int>& n;
        explicit SWaiter(std::atomic<int>& count) : n(count) { n.fetch_add(1); }
        ~SWaiter() { n.fetch_sub(1); }
    } waiter(m_nRoomWaiters);
    Wake();
    std::unique_lock<std::mutex> lock(m_roomMutex);
    uint64_t nSeen = m_nBatches;
    while (full()) {
        if (!m_room.wait_for(lock, std::chrono::milliseconds(nStallMs), [&] { return m_nBatches != nSeen; }))
            return false;  // nothing written for that long
        nSeen = m_nBatches;
    }
    return true;
}

bool CQueuePool::WaitWhileEmpty() {
    auto allEmpty = [this] { return m_quarantine.Empty() && m_virusLog.Empty() && m_statistics.Empty(); };
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (!allEmpty()) return false;
    // The test runs under the wake-up mutex, which every push takes to
    // signal, so a push between the test and the wait still wakes us.
    m_wake.wait(lock, [&] { return !allEmpty(); });
    return true;
}

void CQueuePool::Run() {
    CDBAccess* pDBAccess = CDBAccess::GetInstance();
    bool bBacklog = false;
    for (;;) {
        // Rows that come faster than a batch a pass, or a producer waiting
        // for room, are written pass after pass, without the sleeps that
        // gather the rows of a quiet second.
        if (!bBacklog) {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(PASS_SLEEP_MS), [this] { return m_nRoomWaiters.load() > 0; });
        }
        bBacklog = WritePass(*pDBAccess, bBacklog || m_nRoomWaiters.load() > 0) || m_nRoomWaiters.load() > 0;
        if (!bBacklog && WaitWhileEmpty()) DB_EVENT_LOG_AS(RUN_SIGNATURE, 8, "Queue pool wakeup");
    }
}

void* thread_queue_pool(void*) { CQueuePool::GetInstance()->Run(); }
