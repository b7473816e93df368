/*
 * Looks up one system_info value by name and answers with a fixed 132-byte reply: an int32 result
 * at offset 0 and the value text in the 128 bytes after it. Value bytes are copied only when the
 * lookup succeeds; every other outcome sends just a result code.
 */
#include "daemon/msg/msg_system_info_get.h"

#include <cstring>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t NAME_FIELD = 64;
constexpr size_t VALUE_OFFSET = 4;
constexpr int VALUE_FIELD = 128;  // at most 126 characters are read
constexpr int32_t REPLY_BODY = VALUE_OFFSET + VALUE_FIELD;  // 132 in every case
constexpr int32_t RESULT_OK = 0;
constexpr int32_t RESULT_EMPTY_NAME = 2;
constexpr int32_t RESULT_FAILED = 16;

}  // namespace

// Request 180: one system_info value by name ("support_fanotify", ...).
int CMsgSystemInfoGet::Run(_packet* pReq, _packet* pRep) {
    // The reply size is set before any check, so failure replies keep the same 132-byte layout as
    // a success.
    PacketSetReply(pRep, pReq->type, REPLY_BODY);
    int32_t nResult = RESULT_FAILED;
    // The name field is 64 bytes wide, so at most 63 characters are taken, and never past the
    // received body.
    const std::string strName = MsgFieldText(pReq, 0, NAME_FIELD);
    // A missing database is tested before the name, so it wins: both cases give a result code with
    // no value text.
    if (m_pDBAccess == nullptr) {
        nResult = RESULT_FAILED;
    } else if (strName.empty()) {
        nResult = RESULT_EMPTY_NAME;
    } else {
        // Zero-filled, so a value shorter than the buffer stays terminated.
        char szValue[VALUE_FIELD] = "";
        if (m_pDBAccess->select_SYSTEMINFO(strName.c_str(), szValue, sizeof szValue) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get system_info");
        } else {
            Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgSystemInfoGet::Run] Name : [%s], Value : [%s]", strName.c_str(),
                         szValue);
            // strnlen is bounded at 127, so at most 127 text bytes are copied and the terminator
            // is not copied.
            std::memcpy(pRep->body + VALUE_OFFSET, szValue, strnlen(szValue, sizeof szValue - 1));
            nResult = RESULT_OK;
        }
    }
    // The result is written last, at offset 0: 0 on success, 2 for an empty name, 16 for no
    // database or a failed lookup.
    PacketPutInt(pRep, 0, nResult);
    return 0;
}
