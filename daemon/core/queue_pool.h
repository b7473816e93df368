#pragma once
// The queue pool: producers on any thread push quarantine, virus-log and
// statistics rows and return at once; the worker thread thread_queue_pool
// writes them in batches of up to 1000 rows each, one transaction per batch,
// and sleeps on a condition while all three queues are empty.
//
// Lock order: the worker takes a queue's mutex inside m_wakeMutex only for the
// emptiness test; producers never hold the two together.

#include "daemon/core/db_records.h"
#include "daemon/core/row_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CDBAccess;

class CQueuePool {
public:
    static constexpr int BATCH_ROWS = 1000;
    static constexpr int PASS_SLEEP_MS = 1000;  // before each pass: rows of one second share a batch
    static constexpr int STEP_PAUSE_MS = 100;   // between the three batches of a pass

    static CQueuePool* GetInstance();

    CQueuePool() = default;
    CQueuePool(const CQueuePool&) = delete;
    CQueuePool& operator=(const CQueuePool&) = delete;

    void PushQuarantine(const st_QUARANTINE& stQuarantine);
    // Stamps the record's time with the local time of the push. A row with
    // its sender's id (SHandOverId::Text) is written with it, once.
    void PushVirusLog(const stScanResult& stResult, const std::string& strHandOver = {});
    void PushStatistics(const std::string& strTime, const std::string& strHandOver = {});
    // For a producer that may make rows faster than they are written (the
    // scan job): waits while the virus-log or the statistics queue holds
    // nBacklog rows or more, as long as the worker writes rows at all
    // (nStallMs without a batch written ends the wait, so that a database
    // that refuses rows stops no scan). False when it gave up.
    bool WaitForVirusLogRoom(size_t nBacklog, int nStallMs);
    // A row whose sender is told it is kept: written at once (true), so that
    // a kill of the daemon right after cannot take it, or found written
    // before under its sender's id (true, nothing written); queued as by the
    // two above when the database does not take it now (false).
    bool WriteVirusLogNow(CDBAccess* pDBAccess, const stScanResult& stResult, const std::string& strHandOver = {});
    bool WriteStatisticsNow(CDBAccess* pDBAccess, const std::string& strTime, const std::string& strHandOver = {});

    // The worker loop on the process-wide database object; never returns.
    [[noreturn]] void Run();

    // One pass of the loop without its sleeps: the three batches (with the
    // pauses between them unless bBacklog). True when a queue still holds a
    // whole batch or more after it: the next pass then starts at once.
    bool WritePass(CDBAccess& dbAccess, bool bBacklog = false);
    // Waits on the condition while all three queues are empty; true when it waited.
    bool WaitWhileEmpty();

    CRowQueue<st_QUARANTINE>& QuarantineQueue() { return m_quarantine; }
    CRowQueue<stScanResult>& VirusLogQueue() { return m_virusLog; }
    CRowQueue<std::string>& StatisticsQueue() { return m_statistics; }

private:
    void Wake();
    // The record with the local time of now.
    static stScanResult Stamped(const stScanResult& stResult);

    CRowQueue<st_QUARANTINE> m_quarantine;
    CRowQueue<stScanResult> m_virusLog;
    CRowQueue<std::string> m_statistics;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    // Producers waiting for room (WaitForVirusLogRoom); told after each batch.
    std::mutex m_roomMutex;
    std::condition_variable m_room;
    uint64_t m_nBatches = 0;  // m_roomMutex: batches written, for a waiter to see progress
    // Producers waiting for room: the worker writes pass after pass meanwhile.
    std::atomic<int> m_nRoomWaiters{0};
};

void* thread_queue_pool(void*);
