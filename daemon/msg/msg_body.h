#pragma once
// Fixed text fields of request bodies, read within the bytes received.

#include <cstddef>
#include <string>

#include "daemon/core/packet.h"

// The text of the field of nWidth bytes at nOffset: up to its first NUL, or up
// to the end of the received body when that comes first (what lies beyond it
// reads as zero). False when the field holds nWidth text bytes with no
// terminator: the text does not fit its field and cutting it would make it
// another text.
bool MsgBodyText(const _packet* pReq, size_t nOffset, size_t nWidth, std::string& strOut);
