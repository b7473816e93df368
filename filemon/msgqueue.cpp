#include "filemon/msgqueue.h"

namespace fbmon {

CMsgQueue* CMsgQueue::GetInstance() {
    static CMsgQueue queue;
    return &queue;
}

int CMsgQueue::MQ_PutMsgForScanTarget(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_targets.push_back(strPath);
    return MQ_OK;
}

int CMsgQueue::MQ_GetMsgForScanTarget(std::string& strOut) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    if (m_targets.empty()) return MQ_EMPTY;
    strOut = std::move(m_targets.front());
    m_targets.pop_front();
    return MQ_OK;
}

void CMsgQueue::MQ_ClearMsgForScanTarget() {
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_targets.clear();
}

int CMsgQueue::MQ_EmptyCheckMsgForScanTarget(bool& bEmpty) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    bEmpty = m_targets.empty();
    return MQ_OK;
}

int CMsgQueue::PutMsg_ScanResult(const std::string& strResult) {
    std::lock_guard<std::mutex> lock(m_resultLock);
    m_results.push_back(strResult);
    return MQ_OK;
}

int CMsgQueue::GetMsg_ScanResult(std::string& strOut) {
    std::lock_guard<std::mutex> lock(m_resultLock);
    if (m_results.empty()) return MQ_EMPTY;
    strOut = std::move(m_results.front());
    m_results.pop_front();
    return MQ_OK;
}

int CMsgQueue::MQ_EmptyCheckMsgForScanResult(bool& bEmpty) {
    std::lock_guard<std::mutex> lock(m_resultLock);
    bEmpty = m_results.empty();
    return MQ_OK;
}

int CMsgQueue::MQ_PutMsgForScanTarget(void* pArg) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_pointers.push_back(pArg);
    return MQ_OK;
}

int CMsgQueue::MQ_GetMsgForScanTarget(void** ppArg) {
    if (ppArg == nullptr) return MQ_EMPTY;
    std::lock_guard<std::mutex> lock(m_targetLock);
    if (m_pointers.empty()) return MQ_EMPTY;
    *ppArg = m_pointers.front();
    m_pointers.pop_front();
    return MQ_OK;
}

void CMsgQueue::MQ_ClearPointers() {
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_pointers.clear();
}

}  // namespace fbmon
