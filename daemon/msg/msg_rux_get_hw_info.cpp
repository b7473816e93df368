#include "daemon/msg/msg_rux_get_hw_info.h"

#include <cstring>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 214: the hardware record from rux_info. Each value keeps at most
// its field's width - 1 characters, so it ends inside its field and a value
// that request 216 stored whole (a 64-character hash in its 65-byte field)
// comes back whole. The first value that cannot be read leaves the whole
// record zero; the reply is always the 751-byte record.
int CMsgRuxGetHwInfo::Run(_packet* pReq, _packet* pRep) {
    stRuxSetHwInfoReq st{};
    struct Field {
        const char* szName;
        char* pField;
        size_t nWidth;
        const char* szGot;
        const char* szFailed;
    };
    const Field fields[] = {
        {"OsPlatform", st.OsPlatform, sizeof(st.OsPlatform), "get os platform: %s", "Failed to get os platform"},
        {"OsName", st.OsName, sizeof(st.OsName), "get os name: %s", "Failed to get os name"},
        {"OsRelease", st.OsRelease, sizeof(st.OsRelease), "get os release: %s", "Failed to get os release"},
        {"CpuName", st.CpuName, sizeof(st.CpuName), "get cpu name: %s", "Failed to get cpu name"},
        {"TotalMem", st.TotalMem, sizeof(st.TotalMem), "get total memory size: %s", "Failed to get total memory size"},
        {"TotalSwp", st.TotalSwp, sizeof(st.TotalSwp), "get swap memory size: %s", "Failed to get swap memory size"},
        {"HostName", st.HostName, sizeof(st.HostName), "get host name: %s", "Failed to get host name"},
        {"AgentHwHash", st.AgentHwHash, sizeof(st.AgentHwHash), "get agent hw hash: %s",
         "Failed to get agent hw hash"},
    };
    PacketSetReply(pRep, pReq->type, static_cast<int32_t>(sizeof(st)));
    if (DBAccess() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "db is not ready");
        return 0;  // the zeroed buffer is the reply
    }
    // All eight are read before any is copied: a failure leaves the record zero.
    std::vector<std::vector<char>> values;
    for (const Field& f : fields) {
        // The reader keeps size - 2 characters: one byte more than the field.
        std::vector<char> buf(f.nWidth + 1, '\0');
        if (DBAccess()->select_RUX_INFO(f.szName, buf.data(), static_cast<int>(buf.size())) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "%s", f.szFailed);
            return 0;
        }
        buf[f.nWidth - 1] = '\0';
        Q8_LOG_EVENT(LOGLV_DEBUG, f.szGot, buf.data());
        values.push_back(std::move(buf));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i][0] != '\0') std::memcpy(fields[i].pField, values[i].data(), fields[i].nWidth);
    }
    std::memcpy(pRep->body, &st, sizeof(st));
    return 0;
}
