#pragma once
// Small pieces every handler of the local protocol shares: the received body
// size, one-int replies and list replies behind a header of int32 fields.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "daemon/core/packet.h"

// The body bytes actually received: the size field bounded by the buffer.
size_t MsgBodySize(const _packet* pReq);

// A reply of one int32.
void MsgReplyInt(const _packet* pReq, _packet* pRep, int32_t nValue);

// A reply of int32 header fields followed by text (without its terminator).
// The caller keeps header + text within the body; a longer text is cut.
void MsgReplyList(const _packet* pReq, _packet* pRep, std::initializer_list<int32_t> header, std::string_view text);

