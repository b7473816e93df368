#include "filemon/msgqueue.h"

#include <utility>

namespace fbmon {

CMsgQueue* CMsgQueue::GetInstance() {
    static CMsgQueue queue;
    return &queue;
}

int CMsgQueue::MQ_PutMsgForScanTarget(SScanTarget&& target) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    auto it = m_users.find(target.nUid);
    const size_t nHave = it == m_users.end() ? 0 : it->second.targets.size();
    if (nHave >= MQ_ENTRIES_PER_USER || m_nEntries >= MQ_ENTRIES_MAX) return MQ_FULL;
    if (it == m_users.end()) {
        it = m_users.emplace(target.nUid, SUserQueue{}).first;
        m_turns.push_back(target.nUid);
    }
    SUserQueue& user = it->second;
    // Past her share of descriptors a user's file waits by its name and
    // identity: the worker opens it again and scans it only if it is the same
    // file. A file with no name left keeps its descriptor (nothing else leads
    // to it) within the bound of all users.
    if (target.fd && (user.nFds >= MQ_FDS_PER_USER || m_nFds >= m_nFdsMax)) {
        if (m_nFds >= m_nFdsMax || !target.bNameless) target.fd.reset();
    }
    if (target.fd) {
        ++user.nFds;
        ++m_nFds;
    }
    user.targets.push_back(std::move(target));
    ++m_nEntries;
    return MQ_OK;
}

int CMsgQueue::MQ_GetMsgForScanTarget(SScanTarget& out, size_t nWorkers) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    auto turn = m_turns.begin();
    if (nWorkers > 0) {
        // The user with the fewest files being scanned goes first (the
        // turns decide among equals): a user none of whose files is being
        // scanned takes the next free worker. A user who has one already
        // never takes the last free worker, which is kept for such a user.
        auto best = m_turns.end();
        size_t nBest = 0;
        for (auto it = m_turns.begin(); it != m_turns.end(); ++it) {
            const auto busy = m_busy.find(*it);
            const size_t n = busy == m_busy.end() ? 0 : busy->second;
            if (best == m_turns.end() || n < nBest) {
                best = it;
                nBest = n;
                if (n == 0) break;
            }
        }
        if (best != m_turns.end() && nBest > 0 && m_nBusy + 1 >= nWorkers) best = m_turns.end();
        turn = best;
    }
    if (turn == m_turns.end()) return MQ_EMPTY;
    const uid_t nUid = *turn;
    m_turns.erase(turn);
    auto it = m_users.find(nUid);
    SUserQueue& user = it->second;
    out = std::move(user.targets.front());
    user.targets.pop_front();
    --m_nEntries;
    if (out.fd) {
        --user.nFds;
        --m_nFds;
    }
    if (nWorkers > 0) {
        ++m_busy[nUid];
        ++m_nBusy;
    }
    // Her next file waits for her next turn, behind every other user's.
    if (user.targets.empty())
        m_users.erase(it);
    else
        m_turns.push_back(nUid);
    return MQ_OK;
}

void CMsgQueue::MQ_ScanDone(uid_t nUid) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    const auto busy = m_busy.find(nUid);
    if (busy == m_busy.end()) return;
    --m_nBusy;
    if (--busy->second == 0) m_busy.erase(busy);
}

int CMsgQueue::MQ_PutMsgForScanTarget(const std::string& strPath) {
    SScanTarget target;
    target.strPath = strPath;
    return MQ_PutMsgForScanTarget(std::move(target));
}

int CMsgQueue::MQ_GetMsgForScanTarget(std::string& strOut) {
    SScanTarget target;
    const int n = MQ_GetMsgForScanTarget(target);
    if (n == MQ_OK) strOut = std::move(target.strPath);
    return n;
}

void CMsgQueue::MQ_ClearMsgForScanTarget() {
    std::unordered_map<uid_t, SUserQueue> gone;  // descriptors closed outside the lock
    {
        std::lock_guard<std::mutex> lock(m_targetLock);
        gone.swap(m_users);
        m_turns.clear();
        m_nEntries = 0;
        m_nFds = 0;
    }
}

int CMsgQueue::MQ_EmptyCheckMsgForScanTarget(bool& bEmpty) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    bEmpty = m_nEntries == 0;
    return MQ_OK;
}

size_t CMsgQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_targetLock);
    return m_nEntries;
}

size_t CMsgQueue::SizeOf(uid_t nUid) const {
    std::lock_guard<std::mutex> lock(m_targetLock);
    const auto it = m_users.find(nUid);
    return it == m_users.end() ? 0 : it->second.targets.size();
}

bool CMsgQueue::Full(uid_t nUid) const {
    std::lock_guard<std::mutex> lock(m_targetLock);
    if (m_nEntries >= MQ_ENTRIES_MAX) return true;
    const auto it = m_users.find(nUid);
    return it != m_users.end() && it->second.targets.size() >= MQ_ENTRIES_PER_USER;
}

void CMsgQueue::SetFdsMax(size_t nMax) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_nFdsMax = nMax < MQ_FDS_MAX ? nMax : MQ_FDS_MAX;
}

size_t CMsgQueue::HeldFds() const {
    std::lock_guard<std::mutex> lock(m_targetLock);
    return m_nFds;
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
