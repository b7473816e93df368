/*
 * Reads the usable request body size and builds reply bodies inside the packet's fixed buffer.
 */
#include "daemon/msg/msg_reply.h"

#include <algorithm>
#include <cstring>

size_t MsgBodySize(const _packet* pReq) {
    // A zero or negative size field gives 0, and a larger one is clamped to the buffer.
    if (pReq->size <= 0) return 0;
    return std::min(static_cast<size_t>(pReq->size), static_cast<size_t>(PACKET_MAX_BODY));
}

void MsgReplyInt(const _packet* pReq, _packet* pRep, int32_t nValue) {
    PacketSetReply(pRep, pReq->type, sizeof(int32_t));
    PacketPutInt(pRep, 0, nValue);
}

void MsgReplyList(const _packet* pReq, _packet* pRep, std::initializer_list<int32_t> header, std::string_view text) {
    size_t nOffset = 0;
    for (int32_t n : header) {
        PacketPutInt(pRep, nOffset, n);
        nOffset += sizeof(int32_t);
    }
    // The text is cut to whatever room the header leaves.
    const size_t nText = std::min(text.size(), static_cast<size_t>(PACKET_MAX_BODY) - nOffset);
    // An empty view may carry no pointer at all, which memcpy must not get.
    if (nText > 0) std::memcpy(pRep->body + nOffset, text.data(), nText);
    // The size is the header bytes plus the text bytes. For example, header {3} with text "ab"
    // gives 6.
    PacketSetReply(pRep, pReq->type, static_cast<int32_t>(nOffset + nText));
}

