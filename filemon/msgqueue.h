#pragma once
// The scan-target queue: file paths from the real-time event thread to the
// five scan workers, first in first out, unbounded. Nothing waits for an
// entry: an empty queue answers at once and the workers poll.
//
// The target lock guards the path queue and the pointer queue; the result
// queue has its own lock. Log lines are written under a queue lock only on a
// lock failure (the default mutex kind reports none).

#include <deque>
#include <mutex>
#include <string>

namespace fbmon {

constexpr int MQ_OK = 0;
constexpr int MQ_EMPTY = 0x10001019;
constexpr int MQ_LOCK_FAILED = 0x1000101A;
constexpr int MQ_UNLOCK_FAILED = 0x1000101B;

class CMsgQueue {
public:
    static CMsgQueue* GetInstance();

    int MQ_PutMsgForScanTarget(const std::string& strPath);
    // The oldest path; MQ_EMPTY leaves strOut as it was.
    int MQ_GetMsgForScanTarget(std::string& strOut);
    void MQ_ClearMsgForScanTarget();
    int MQ_EmptyCheckMsgForScanTarget(bool& bEmpty);

    int PutMsg_ScanResult(const std::string& strResult);
    int GetMsg_ScanResult(std::string& strOut);
    int MQ_EmptyCheckMsgForScanResult(bool& bEmpty);

    int MQ_PutMsgForScanTarget(void* pArg);
    int MQ_GetMsgForScanTarget(void** ppArg);
    void MQ_ClearPointers();

private:
    std::mutex m_targetLock;
    std::mutex m_resultLock;
    std::deque<std::string> m_targets;
    std::deque<std::string> m_results;
    std::deque<void*> m_pointers;
};

}  // namespace fbmon
