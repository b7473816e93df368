#include "daemon/msg/msg_filemon_get_dmz.h"

#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_FAILED = 16;
// The text holds the entries from the first asked for that fit; the rest
// follow on a request that starts after them.
constexpr int32_t STATUS_MORE = 64;
// The text field holds 19,999 bytes (12 + 19999 stays inside the 20480-byte
// body); whole entries fill at most one byte less, so a text that fills the
// field is known to be a peer's cut inside an entry.
constexpr size_t LIST_TEXT_MAX = 19998;
constexpr size_t FIRST_ENTRY_OFFSET = 4;

}  // namespace

// Request 142: the use flag and one exclusion list of the requested type, its
// entries joined by '|' (folders) or '/' (extensions, files). The text is cut
// only between whole entries: a piece of an entry ("/" of "/usr/x") would be
// another exclusion. The count is that of the entries in the text; with
// status 64 more entries follow, and a body of 8 bytes asks for the list from
// the entry named at offset 4 on (a body of 4 bytes starts at the first).
int CMsgFileMonGetDMZ::Run(_packet* pReq, _packet* pRep) {
    const int32_t nType = PacketGetInt(pReq, 0);
    int32_t nFirst = MsgBodySize(pReq) >= FIRST_ENTRY_OFFSET + sizeof(int32_t) ? PacketGetInt(pReq, FIRST_ENTRY_OFFSET)
                                                                               : 0;
    if (nFirst < 0) nFirst = 0;
    int nUse = 0;
    if (m_pDBAccess == nullptr || m_pDBAccess->select_INFO_dmz_use(nUse) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get dmz use");
        MsgReplyList(pReq, pRep, {STATUS_FAILED, 0, 0}, {});
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "DMZ nType REQ from q8fbmond: %d", nType);
    const char cSep = (nType == 2 || nType == 3) ? '/' : '|';
    // Entries the receiver could not split back out whole are left out: an
    // empty one, one holding the separator, one longer than a whole reply.
    std::vector<std::string> vecEntries;
    const int nRead = m_pDBAccess->select_DMZ(nType, [&](int, const char* szValue) {
        const std::string_view value(szValue);
        if (value.empty() || value.find(cSep) != std::string_view::npos || value.size() > LIST_TEXT_MAX) {
            if (nFirst == 0) Q8_LOG_EVENT(LOGLV_WARNING, "DMZ[%d] entry left out : %s", nType, szValue);
            return;
        }
        vecEntries.emplace_back(value);
    });
    if (nRead != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get dmz list : %d", nType);
        MsgReplyList(pReq, pRep, {STATUS_FAILED, 0, 0}, {});
        return 0;
    }
    std::string strText;
    size_t nNext = static_cast<size_t>(nFirst);
    for (; nNext < vecEntries.size(); ++nNext) {
        const size_t nWith = strText.size() + (strText.empty() ? 0 : 1) + vecEntries[nNext].size();
        if (nWith > LIST_TEXT_MAX) break;
        if (!strText.empty()) strText += cSep;
        strText += vecEntries[nNext];
    }
    const int32_t nCount = nNext > static_cast<size_t>(nFirst) ? static_cast<int32_t>(nNext - nFirst) : 0;
    const int32_t nStatus = nNext < vecEntries.size() ? STATUS_MORE : STATUS_OK;
    Q8_LOG_EVENT(LOGLV_DEBUG, "DMZ[%d] : %s", nType, strText.c_str());
    if (nStatus == STATUS_MORE)
        Q8_LOG_EVENT(LOGLV_DEBUG, "DMZ[%d] entries %d to %zu of %zu sent, more follow", nType, nFirst + 1, nNext,
                     vecEntries.size());
    MsgReplyList(pReq, pRep, {nStatus, nUse, nCount}, strText);
    return 0;
}
