#pragma once
// Texts of request bodies: read within the received bytes, checked for
// characters that must not reach a one-line setting.

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/core/packet.h"

// The text at nOffset of the body: up to its first NUL, the received size or
// nWidth bytes, whichever comes first. Empty when nOffset lies beyond the body.
std::string MsgBodyText(const _packet* pReq, size_t nOffset, size_t nWidth = PACKET_MAX_BODY);

// The text of a fixed field of nField bytes at nOffset: up to its NUL, at most
// nField - 1 characters, and never past the received body (the peer need not
// have sent the terminator).
std::string MsgFieldText(const _packet* pReq, size_t nOffset, size_t nField);

// The text of a field of nWidth bytes that must hold its text whole: up to its
// first NUL, or up to the end of the received body when that comes first
// (what lies beyond it reads as zero). False when the field holds nWidth text
// bytes with no terminator: the text does not fit its field and cutting it
// would make it another text.
bool MsgFieldWhole(const _packet* pReq, size_t nOffset, size_t nWidth, std::string& strOut);

// True when the text holds a control character (below 0x20, or 0x7F).
bool MsgHasControlChar(std::string_view strText);

