#pragma once
// What the monitor tells whoever looks besides q8mdd (q8md.sh status) about
// real-time scanning: a small file of root's beside its start-up lock
// ("/var/run/q8md/q8fbmond.state"), written whole (a temporary name, then one
// rename) when the state changes, and removed when the monitor stops:
//
//   pid=<the monitor's pid>
//   realtime=on|off|starting|waiting
//   reason=<why it waits>            (with waiting only)
//
// "waiting" is real-time scanning that the setting asks for but that cannot
// run yet (no scan engine ready, say); the setting itself is left as it is.
// The folder is the start-up lock's, root's and mode 0700: no other user can
// put anything at the name. A file whose pid is not the running monitor's is
// one a killed monitor left.
//
// Only the control thread calls these.

#include <string>

namespace fbmon {

enum class ERealTimeState { UNKNOWN, ON, OFF, STARTING, WAITING };

class CRealTimeState {
public:
    static CRealTimeState* GetInstance();

    // Where the file goes; nothing is written before this is set.
    void SetPath(const std::string& strPath) { m_strPath = strPath; }
    const std::string& Path() const { return m_strPath; }
    // Writes the file when the state or the reason differs from what was last
    // written. 0, or an errno value (logged; the next change tries again).
    int Publish(ERealTimeState eState, const std::string& strReason = {});
    // The file goes (at the monitor's stop).
    void Remove();

private:
    std::string m_strPath;
    ERealTimeState m_eWritten = ERealTimeState::UNKNOWN;
    std::string m_strWrittenReason;
};

}  // namespace fbmon
