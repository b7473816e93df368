/*
 * Splits the index list on '|' after the head, cuts each piece at its first NUL, and passes pieces
 * on until the callback returns false.
 */
#include "daemon/msg/msg_cure_list.h"

#include "daemon/msg/msg_reply.h"

void ForEachCureIndex(const _packet* pReq, const std::function<bool(std::string_view)>& fnIndex) {
    const size_t nSize = MsgBodySize(pReq);
    size_t nBegin = CURE_LIST_OFFSET;
    for (size_t i = CURE_LIST_OFFSET; i < nSize; ++i) {
        if (pReq->body[i] != '|') continue;
        std::string_view text(pReq->body + nBegin, i - nBegin);
        nBegin = i + 1;
        text = text.substr(0, text.find('\0'));
        if (!fnIndex(text)) return;
    }
}
