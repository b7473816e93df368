#include "daemon/msg/msg_rux_event_log.h"

#include <cstring>
#include <string>

#include "daemon/core/base64.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_log_walk.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t ARGS_BASE64_MAX = 1024;            // characters of the encoded args
constexpr size_t ARGS_PLAIN_MAX = ARGS_BASE64_MAX / 4 * 3;  // 768 bytes encode to 1024

// The level word of a row; other levels (request 61 stores any) have none.
const char* LevelWord(int nLevel) {
    switch (nLevel) {
        case 1: return "INFO";
        case 2: return "ERROR";
        case 3: return "WARNING";
        default: return "";
    }
}

}  // namespace

// Request 206: the platform collects the event rows written since the last
// collection (its own or the console's) as "time#level#type#code#args|"
// entries, args in Base64.
int CMsgRuxEventLog::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    std::string strText;
    const EventWalkTexts texts{__PRETTY_FUNCTION__, "[CMsgRuxEventLog::Run] Fail to get event_log2_code max",
                               "[CMsgRuxEventLog::Run] Fail to get event_log2_code_index",
                               "[CMsgRuxEventLog::Run] Fail to update event_log2_code_index"};
    const int nCount = WalkEventLog(*DBAccess(), strText, texts, [&](const EVENT_LOG2_CODE& stRow) {
        char szArgs[ARGS_BASE64_MAX + 1] = {};
        const size_t nArgs = strnlen(stRow.args, sizeof(stRow.args));
        // Longer args do not fit the field and are sent as an empty one.
        if (nArgs <= ARGS_PLAIN_MAX &&
            Base64Encode(stRow.args, nArgs, szArgs, sizeof(szArgs)) == BASE64_ENCODE_NO_ROOM) {
            szArgs[0] = '\0';
        }
        strText += stRow.time;
        strText += '#';
        strText += LevelWord(stRow.level);
        strText += '#';
        strText += stRow.type;
        strText += '#';
        strText += stRow.code;
        strText += '#';
        strText += szArgs;
        strText += '|';
        return true;
    });
    MsgReplyList(pReq, pRep, {nCount}, strText);
    return 0;
}
