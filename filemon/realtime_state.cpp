/*
 * Writes the monitor's real-time scanning state to a small file and removes it at stop. One
 * instance keeps the path and the state and reason last written. Publish builds the text (pid,
 * state word, and a reason only while waiting) and writes it with ConfWriteFileAtomic, mode 0600.
 * It records what it wrote only after a successful write, so a failed write is tried again on the
 * next call. Remove unlinks the file and forgets the record.
 */
#include "filemon/realtime_state.h"

#include <unistd.h>

#include <cerrno>

#include "daemon/core/conf_file.h"
#include "filemon/logger.h"

namespace fbmon {

namespace {

const char* StateWord(ERealTimeState eState) {
    switch (eState) {
        case ERealTimeState::ON: return "on";
        case ERealTimeState::OFF: return "off";
        case ERealTimeState::STARTING: return "starting";
        case ERealTimeState::WAITING: return "waiting";
        case ERealTimeState::UNKNOWN: break;
    }
    return "unknown";
}

std::string StateText(long nPid, ERealTimeState eState, const std::string& strReason) {
    std::string strText = "pid=" + std::to_string(nPid) + "\nrealtime=" + StateWord(eState) + "\n";
    // For example, pid 1234 waiting with reason R gives "pid=1234\nrealtime=waiting\nreason=R\n".
    // Any other state drops the reason, even a non-empty one.
    if (eState == ERealTimeState::WAITING && !strReason.empty()) strText += "reason=" + strReason + "\n";
    return strText;
}

}  // namespace

CRealTimeState* CRealTimeState::GetInstance() {
    static CRealTimeState state;
    return &state;
}

int CRealTimeState::Publish(ERealTimeState eState, const std::string& strReason) {
    if (m_strPath.empty()) return 0;
    // Nothing is written when both state and reason match the last successful write, so repeated
    // calls for the same state cost no I/O.
    if (eState == m_eWritten && strReason == m_strWrittenReason) return 0;
    // A reason is one line of the file.
    if (!ConfValueIsSafe(strReason)) return EINVAL;
    const std::string strText = StateText(static_cast<long>(getpid()), eState, strReason);
    const int nErr = ConfWriteFileAtomic(m_strPath.c_str(), strText, 0600);
    if (nErr != 0) {
        FB_LOG(3, "[CRealTimeState::Publish] %s cannot be written (%d)", m_strPath.c_str(), nErr);
        return nErr;
    }
    m_eWritten = eState;
    m_strWrittenReason = strReason;
    return 0;
}

void CRealTimeState::Remove() {
    if (m_strPath.empty()) return;
    if (unlink(m_strPath.c_str()) != 0 && errno != ENOENT)
        FB_LOG(3, "[CRealTimeState::Remove] %s cannot be removed (%d)", m_strPath.c_str(), errno);
    // After the reset, the next Publish writes the file even when the state is the same as before.
    m_eWritten = ERealTimeState::UNKNOWN;
    m_strWrittenReason.clear();
}

}  // namespace fbmon
