/*
 * Maps the numeric command ids of the local protocol to the names used in log lines. Two tables
 * list request ids in order with their names, and Find scans a table linearly. Lookup derives a
 * reply's name from the request one below it by swapping the "REQ" suffix for "REP".
 * GetCommandName and GetAgentCommandName differ only in which table they search. IsDaemonRequestId
 * checks membership of the daemon table alone, counting rows whose name is nullptr.
 */
#include "daemon/core/command_id.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

// One table row; every non-null name ends in "_REQ", which the reply renaming depends on.
struct CommandName {
    int id;
    const char* name;  // request name ending in "_REQ"; nullptr where the id has none
};

// The requests of the daemon's own socket, in id order.
constexpr CommandName kDaemonCommands[] = {
    {1, "COMMAND_SCAN_START_REQ"},
    {3, "COMMAND_SCAN_STOP_REQ"},
    {5, "COMMAND_SCAN_PAUSE_REQ"},
    {7, "COMMAND_SCAN_RESTART_REQ"},
    {9, "COMMAND_SCAN_DIR_REQ"},
    {11, "COMMAND_SCAN_STATUS_REQ"},
    {13, "COMMAND_SCAN_RESULT_REQ"},
    {15, "COMMAND_LOW_DIR_REQ"},
    {17, "COMMAND_CURE_START_REQ"},
    {19, "COMMAND_CURE_STOP_REQ"},
    {21, "COMMAND_CURE_RESULT_REQ"},
    {31, "COMMAND_VUPDATE_START_REQ"},
    {33, "COMMAND_VUPDATE_STOP_REQ"},
    {35, "COMMAND_VUPDATE_STATUS_REQ"},
    {37, "COMMAND_VUPDATE_FILE_REQ"},
    {39, "COMMAND_VUPDATE_AUTOCOPY_REQ"},
    {41, "COMMAND_MANAGER_AUTO_START_REQ"},
    {43, "COMMAND_MANAGER_CHANGE_SERVER_INFO_REQ"},
    {61, "COMMAND_EVENT_LOG_REQ"},
    {81, "COMMAND_QUARANTINE_RESTORE_REQ"},
    {100, "COMMAND_KOL_SCAN_START_REQ"},
    {102, "COMMAND_KOL_SCAN_RESERVE_REQ"},
    {104, "COMMAND_KOL_VUPDATE_START_REQ"},
    {106, "COMMAND_KOL_VUPDATE_SET_REQ"},
    {108, "COMMAND_KOL_EVENT_LOG_REQ"},
    {110, "COMMAND_KOL_VIRUS_LOG_REQ"},
    {112, "COMMAND_KOL_SERVER_INFO_REQ"},
    {114, "COMMAND_KOL_SCAN_RESERVE_CLEAN_REQ"},
    {116, "COMMAND_KOL_SCAN_OPTION_SET_REQ"},
    {118, "COMMAND_KOL_REALTIME_OPTION_SET_REQ"},
    {120, nullptr},
    {122, nullptr},
    {124, nullptr},
    {126, nullptr},
    {130, "COMMAND_CONFIG_UPDATE_PROXY_SET_REQ"},
    {132, nullptr},
    {134, nullptr},
    {140, "COMMAND_FILEMON_GET_REALTIME_CONFIG_REQ"},
    {142, "COMMAND_FILEMON_GET_DMZ_REQ"},
    {144, "COMMAND_FILEMON_GET_QUARANTINE_REQ"},
    {146, "COMMAND_FILEMON_SET_EVENTLOG_REQ"},
    {148, "COMMAND_FILEMON_SET_VIRUSLOG_REQ"},
    {150, "COMMAND_FILEMON_SET_QUARANTINE_REQ"},
    {152, "COMMAND_FILEMON_SET_STATISTICS_REQ"},
    {154, "COMMAND_FILEMON_SET_REALTIME_STATE_REQ"},
    {156, nullptr},
    {158, nullptr},
    {180, "COMMAND_SYSTEM_INFO_GET_REQ"},
    {200, "COMMAND_RUX_GET_SERVER_INFO_REQ"},
    {202, "COMMAND_RUX_GET_SAK_REQ"},
    {204, "COMMAND_RUX_SET_SAK_REQ"},
    {206, "COMMAND_RUX_EVENT_LOG_REQ"},
    {208, "COMMAND_RUX_GET_AGENT_UID_REQ"},
    {210, "COMMAND_RUX_SET_AGENT_UID_REQ"},
    {212, nullptr},
    {214, nullptr},
    {216, nullptr},
    {224, nullptr},
    {300, nullptr},
    {302, nullptr},
    {304, nullptr},
    {306, nullptr},
    {308, nullptr},
    {310, nullptr},
    {312, nullptr},
    {314, nullptr},
    {316, nullptr},
    {400, nullptr},
    {402, nullptr},
    {404, nullptr},
    {406, nullptr},
    {408, nullptr},
};
// Pins the count that IsDaemonRequestId is described as accepting, so adding or removing a row
// must update both.
static_assert(std::size(kDaemonCommands) == 72, "the daemon serves 72 request ids");

// Kept apart from the daemon table, so ids 45 and 47 are neither named by GetCommandName nor
// accepted by IsDaemonRequestId.
constexpr CommandName kAgentCommands[] = {
    {45, "COMMAND_VUPDATE_START_DOVRIN_DOWN_REQ"},
    {47, "COMMAND_VUPDATE_START_DOVRIN_COPY_REQ"},
};

template <size_t N>
const CommandName* Find(const CommandName (&table)[N], int nId) {
    auto it = std::find_if(std::begin(table), std::end(table),
                           [nId](const CommandName& c) { return c.id == nId; });
    // The returned pointer points into the static table and stays valid for the whole process.
    return it == std::end(table) ? nullptr : it;
}

// A reply id is its request plus 1 and is named with "_REP" in place of "_REQ".
template <size_t N>
void Lookup(const CommandName (&table)[N], int nId, char* szName, size_t nSize) {
    if (szName == nullptr || nSize == 0) return;
    bool bReply = false;
    // An exact hit is taken as a request even if its name is nullptr; only a miss falls back to
    // nId - 1, so id 14 finds 13 and logs COMMAND_SCAN_RESULT_REP.
    const CommandName* pEntry = Find(table, nId);
    // The lowest id has no request before it (and nId - 1 would overflow).
    if (pEntry == nullptr && nId != std::numeric_limits<int>::min()) {
        pEntry = Find(table, nId - 1);
        bReply = true;
    }
    // Ids with no row, and rows without a name, leave szName as the caller had it; id 121 finds
    // row 120 and stops here.
    if (pEntry == nullptr || pEntry->name == nullptr) return;
    std::string name = pEntry->name;
    // Replaces the last three characters, so "..._REQ" becomes "..._REP".
    if (bReply) name.replace(name.size() - 3, 3, "REP");
    // Copies at most nSize - 1 bytes and writes no terminator, relying on the caller's zeroed
    // buffer; with nSize 1 nothing is copied.
    std::memcpy(szName, name.data(), std::min(name.size(), nSize - 1));
}

}  // namespace

void GetCommandName(int nId, char* szName, size_t nSize) {
    Lookup(kDaemonCommands, nId, szName, nSize);
}

void GetAgentCommandName(int nId, char* szName, size_t nSize) {
    Lookup(kAgentCommands, nId, szName, nSize);
}

bool IsDaemonRequestId(int nId) { return Find(kDaemonCommands, nId) != nullptr; }
